// The placement engine's simulation as the package wrappers use it:
// validating a start, settling the record, printing the evaluation and
// recomputing node availability. The engine's command-side simulation
// fills these hooks when it is linked in (cf_pe_set_hooks); until then a
// wrapper that needs a simulation fails with a line saying so, errno
// ENOSYS - it never reports an unchecked start as accepted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

struct cf_pe_hooks {
    // 0 when starting the named packages is acceptable, non-zero (after
    // logging why) otherwise; with any_node it sets each package's
    // viable_node_id. local_id is used when no node is named.
    int (*validate_runpkg)(cl *c, uint32_t local_id, const uint32_t *node_ids, int nnodes,
                           const char *const *pkgs, int npkgs, int any_node, cl_clogh *log);
    // Applies the evaluated actions to the record's flags until nothing changes.
    void (*adjust_c_cl)(cl *c, cl_clogh *log);
    // Prints the evaluation (the actions the engine would take) to out.
    void (*eval)(cl *c, FILE *out, cl_clogh *log);
    // Recomputes the available flag (0x1000) of every package-node entry.
    void (*setup_node_availability)(cl *c, int mode, cl_clogh *log);
    // 0 when halting the named packages (on the named nodes, or wherever
    // they run) is acceptable, non-zero (after logging why) otherwise.
    int (*validate_haltpkg)(cl *c, const uint32_t *node_ids, int nnodes, const char *const *pkgs,
                            int npkgs, cl_clogh *log);
};

// Installs the hooks (copied); null removes them.
void cf_pe_set_hooks(const cf_pe_hooks *hooks);
// Installs the command-side simulation of the configuration model
// (cf_pe.h) into the hooks.
void cf_pe_install_hooks();

// The calls through the hooks. Without the hook each logs "The placement
// engine simulation is not available: cannot <what>.\n" (External error,
// level 0, module CNF) and gives -1 with errno ENOSYS; with it, the
// validation's answer or 0.
int cf_pe_run_validate_runpkg(cl *c, uint32_t local_id, const uint32_t *node_ids, int nnodes,
                              const char *const *pkgs, int npkgs, int any_node, cl_clogh *log);
int cf_pe_run_adjust_c_cl(cl *c, cl_clogh *log);
int cf_pe_run_eval(cl *c, FILE *out, cl_clogh *log);
int cf_pe_run_setup_node_availability(cl *c, int mode, cl_clogh *log);
int cf_pe_run_validate_haltpkg(cl *c, const uint32_t *node_ids, int nnodes,
                               const char *const *pkgs, int npkgs, cl_clogh *log);
