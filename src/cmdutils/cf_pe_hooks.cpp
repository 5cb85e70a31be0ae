// Hooks to the placement engine's simulation (see cf_pe_hooks.h).
#include "cmdutils/cf_pe_hooks.h"

#include <errno.h>

#define CNF CL_MOD_CNF

namespace {

cf_pe_hooks hooks{};

int missing(const char *what, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
            "The placement engine simulation is not available: cannot %s.\n", what);
    errno = ENOSYS;
    return -1;
}

} // namespace

void cf_pe_set_hooks(const cf_pe_hooks *h)
{
    hooks = h != nullptr ? *h : cf_pe_hooks{};
}

int cf_pe_run_validate_runpkg(cl *c, uint32_t local_id, const uint32_t *node_ids, int nnodes,
                              const char *const *pkgs, int npkgs, int any_node, cl_clogh *log)
{
    if (hooks.validate_runpkg == nullptr)
        return missing("validate the package start", log);
    return hooks.validate_runpkg(c, local_id, node_ids, nnodes, pkgs, npkgs, any_node, log);
}

int cf_pe_run_adjust_c_cl(cl *c, cl_clogh *log)
{
    if (hooks.adjust_c_cl == nullptr)
        return missing("simulate the package start", log);
    hooks.adjust_c_cl(c, log);
    return 0;
}

int cf_pe_run_eval(cl *c, FILE *out, cl_clogh *log)
{
    if (hooks.eval == nullptr)
        return missing("print the placement evaluation", log);
    hooks.eval(c, out, log);
    return 0;
}

int cf_pe_run_setup_node_availability(cl *c, int mode, cl_clogh *log)
{
    if (hooks.setup_node_availability == nullptr)
        return missing("compute node availability", log);
    hooks.setup_node_availability(c, mode, log);
    return 0;
}

int cf_pe_run_validate_haltpkg(cl *c, const uint32_t *node_ids, int nnodes,
                               const char *const *pkgs, int npkgs, cl_clogh *log)
{
    if (hooks.validate_haltpkg == nullptr)
        return missing("validate the package halt", log);
    return hooks.validate_haltpkg(c, node_ids, nnodes, pkgs, npkgs, log);
}
