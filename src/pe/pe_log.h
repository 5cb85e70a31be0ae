// Log lines and dumps of the placement engine: what a reader of the daemon
// log or a command log follows of what the engine saw and decided.
//
// Every function writes through cl_clog in module 33 ("PLE") unless its
// comment says otherwise; `level` and `category` are cl_clog's; `prefix` is
// a caller's label printed first. Nothing here changes the model.
#pragma once

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

#ifdef __cplusplus
extern "C" {
#endif

// Switches the gated evaluation-data logs on (non-zero); 0 at start.
extern unsigned int pe_node_data_log_enabled;
// The 12 blanks that indent the per-node lines of the evaluation data.
extern const char *pkg_node_blank_filler;

// Actions (category Action). The list may be NULL.
void pe_log_action_list(const char *prefix, const pe_handle *handle,
                        const cl_list *actions, int level, cl_clogh *log);
void pe_log_pkg_action(const char *prefix, const pe_pkg *pkg,
                       const pe_pkg_action *action, int level, cl_clogh *log);
void pe_log_instance_action(const char *prefix, const pe_pkg *pkg,
                            const pe_pkg_node *inst, int level, cl_clogh *log);

// The model.
void pe_log_pkgs_in_array(pe_pkg *const *pkgs, int size, int level,
                          cl_clogh *log);
void pe_dump_handle(const pe_handle *handle, int level, cl_clogh *log);
void pe_dump_handle2(const pe_handle *handle, int level, int category,
                     cl_clogh *log);
void pe_log_weight_default_list(const char *prefix, struct cl_list2 *list,
                                int level, int category, cl_clogh *log);
void pe_log_cl_node_list(const char *prefix, struct cl_list2 *list, int level,
                         int category, cl_clogh *log);
void pe_log_all_cl_nodes(const char *prefix, const pe_handle *handle,
                         int level, int category, cl_clogh *log);
void log_cl_node(const pe_cl_node *clnp, int level, int category,
                 cl_clogh *log);
void pe_log_pkg_list(const char *prefix, const cl_list *pkgs, int level,
                     int category, cl_clogh *log);
void pe_log_package_info(const pe_pkg *pkgp, int level, int category,
                         cl_clogh *log);
void log_node_info(const pe_pkg *pkg, int level, int category, cl_clogh *log);
void log_pkg_weight(const pe_pkg *pkg, int level, int category, cl_clogh *log);
void log_pkg_dependees(const pe_pkg *pkg, int level, int category,
                       cl_clogh *log);
void pe_log_a_dependee(const pe_dependee *dep, const char *prefix, int level,
                       int category, cl_clogh *log);
void log_pkg_dependents(const pe_pkg *pkg, int level, int category,
                        cl_clogh *log);

// Published dependency status. pe_log_dep_node_status_list writes its
// per-entry and "did not change" lines to the default log in module 16.
void pe_log_dep_node_status(const pe_dep_node_status *status, int level,
                            int category, cl_clogh *log);
void pe_log_dep_node_status_list(const cl_list *list, const pe_handle *handle,
                                 int level, cl_clogh *log);

// Evaluation data of packages (set-up handle). The plain, _handle_ and
// _all_ forms write only while pe_node_data_log_enabled is set; the "2"
// forms always do. Running out of memory while building the text is a
// fatal stop.
void pe_log_pe_node_data2(const char *prefix, const pe_pkg *pkg, int level,
                          int category, int with_old_state, cl_clogh *log);
void pe_log_handle_pe_node_data(const char *prefix, const pe_handle *handle,
                                int level, int category, cl_clogh *log);
void pe_log_pe_node_data(const char *prefix, const pe_pkg *pkg, int level,
                         int category, cl_clogh *log);
void pe_log_all_pe_node_data(const char *prefix, pe_pkg *const *pkgs,
                             int count, int level, int category, cl_clogh *log);
void pe_log_all_pe_node_data2(const char *prefix, pe_pkg *const *pkgs,
                              int count, int level, int category,
                              cl_clogh *log);
void pe_log_all_node_assigned_pkgs(const char *prefix, pe_pkg *const *pkgs,
                                   int count, int level, int category,
                                   cl_clogh *log);

#ifdef __cplusplus
}
#endif
