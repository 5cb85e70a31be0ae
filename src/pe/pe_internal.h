// Helpers shared by the engine's own sources; not for other subsystems.
//
// Assertions and the fatal stop log in the engine's module; list walks hide
// the two list kinds' layouts behind typed helpers.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "pe/pe_types.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

// Whether a line of this level and category is kept anywhere
// (cl_clog_wanted): through the caller's own output, or by the global
// output. The evaluation's per-record lines are skipped when not (their
// arguments cost more than the filtered call).
static inline bool pe_log_on(const cl_clogh *log, int level, int category = CL_LOG_ACTION)
{
    return cl_clog_wanted(log, category, level, PE_LOG_MODULE);
}

// An action line of the evaluation: neither the call nor its arguments
// (state names, lookups) cost anything while no output would take it.
#define PLOG(log, lvl, ...)                                                   \
    do {                                                                      \
        if (pe_log_on((log), (lvl)))                                          \
            cl_clog((log), CL_LOG_ACTION, (lvl), PE_LOG_MODULE, __VA_ARGS__); \
    } while (0)

// Misuse by our own code: log the expression text and stop.
#define PE_ASSERT_TEXT(cond, text, log)                                       \
    do {                                                                      \
        if (!(cond))                                                          \
            cl_cassfail((log), PE_LOG_MODULE, (text), HM_FILE, __LINE__);    \
    } while (0)
#define PE_ASSERT(cond, log) PE_ASSERT_TEXT(cond, #cond, log)

// An impossible state: "Aborting: file line (reason)" and the fatal stop.
#define PE_FATAL(reason) cl_cabort(PE_LOG_MODULE, (reason), HM_FILE, __LINE__)

// Frees a block that came from hm_alloc or hm_strdup.
static inline void pe_free(void *p)
{
    hm_free(p);
}

// An owned copy of a name, or NULL for no name.
static inline char *pe_strdup(const char *s)
{
    return s ? hm_strdup(s) : nullptr;
}

// Walks of an intrusive list: first record, or NULL when empty.
// Records begin with their two links, so a list node is the record.
template <class T> static inline T *pe_first(const cl_list &head)
{
    return reinterpret_cast<T *>(head.first);
}

// Walk of a cl_list2: calls fn(T *) for each element's data, in order.
template <class T, class F> static inline void pe_each2(cl_list2 *list, F fn)
{
    for (cl_list2_element *e = cl_list2_first(list); e; e = cl_list2_next(e))
        fn(static_cast<T *>(cl_list2_element_get_data(e)));
}

// Number of records of an intrusive list.
static inline int pe_count(const cl_list &head)
{
    return head.count;
}

// The sum of the first weights of pkg and of all its required successors,
// each counted once, in depth-first order (needs a set-up handle).
float pe_succ_weight_sum(pe_pkg *pkg);

// The package index of a set-up handle: the first package of each id in
// list order, as a walk of the list finds it, sorted by id. pe_setup_handle
// stores it, the handle's destruction frees it (pe_free_pkg_index).
struct pe_pkg_index {
    std::vector<std::pair<int32_t, pe_pkg *>> by_id;
    pe_pkg *find(int32_t id) const;
};
pe_pkg_index *pe_index_pkgs(const pe_handle *handle);
void pe_free_pkg_index(pe_handle *handle);
