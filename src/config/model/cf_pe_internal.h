// Shared steps of the command-side simulation (not for other callers).
#pragma once

#include "config/model/cf_cluster.h"
#include "pe/pe_eval.h"
#include "pe/pe_model.h"
#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

// A handle modelling the record, set up; NULL when it cannot be built.
pe_handle *cf_pe_build_setup(cl *c, cl_clogh *log);
// One evaluation (through the engine's settle seam when a test set it).
cl_list *cf_pe_eval_once(pe_handle *h, cl_clogh *log);
// The level-0 line of a loop that reached the settle bound.
void cf_pe_not_settled(int limit, cl_clogh *log);

// Evaluates until an evaluation has nothing left to do, at most the
// handle's settle bound of passes, handing each pass's actions to each
// (which applies them as it needs) and freeing them after. False, with the
// level-0 line, when the bound was reached.
template <typename F> bool cf_pe_settle(pe_handle *h, cl_clogh *log, F &&each)
{
    const int limit = pe_settle_pass_limit(h);
    for (int pass = 0; pass < limit; pass++) {
        cl_list *actions = cf_pe_eval_once(h, log);
        if (actions == nullptr)
            return true;
        each(actions);
        pe_destroy_pkg_action_list(actions, log);
    }
    cf_pe_not_settled(limit, log);
    return false;
}

// The first record of an engine list (records begin with their links).
template <typename T> T *cf_pe_first(const cl_list &l)
{
    return reinterpret_cast<T *>(l.first);
}
