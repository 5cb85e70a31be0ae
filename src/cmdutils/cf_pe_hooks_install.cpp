// The package wrappers' simulation hooks, filled from the command-side
// placement simulation.
#include <stdint.h>

#include "cmdutils/cf_pe_hooks.h"
#include "config/model/cf_pe.h"

void cf_pe_install_hooks()
{
    cf_pe_hooks hooks{};
    hooks.validate_runpkg = [](cl *c, uint32_t local_id, const uint32_t *node_ids, int nnodes,
                               const char *const *pkgs, int npkgs, int any_node, cl_clogh *log) {
        return cf_pe_validate_runpkg(c, local_id, node_ids, nnodes, pkgs, npkgs, any_node, log);
    };
    hooks.adjust_c_cl = cf_adjust_c_cl;
    hooks.eval = cf_pe_eval;
    hooks.setup_node_availability = setup_node_availability;
    hooks.validate_haltpkg = cf_pe_validate_haltpkg;
    cf_pe_set_hooks(&hooks);
}
