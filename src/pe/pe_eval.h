// Placement evaluation, actions and stabilisation, maintenance checks and
// the high-availability analysis: what callers do with a set-up handle.
//
// pe_eval_placement decides, from the packages' current states, the next
// state of every package on every node and returns the changes as a list
// of package actions; applying the list (pe_apply_*) makes the decisions
// the current states, so that a caller can evaluate again until nothing
// changes. Callers: the package manager's placement driver (live), the
// configuration adapter's previews and validations (what-if).
#pragma once

#include <stdint.h>

#include "pe/pe_types.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Evaluation -----------------------------------------------------------

// The list of actions that bring the handle to the placement its policies
// ask for, or NULL when nothing changes (also for a handle without
// packages). The handle must be set up (assertion). The caller frees the
// list with pe_destroy_pkg_action_list.
cl_list *pe_eval_placement(pe_handle *handle, cl_clogh *log);

// The steps of an evaluation, exported for the summary analysis.
void pe_init_placement(pe_handle *handle, cl_clogh *log);
// Priority passes over the packages without the min_package_node policy;
// with stop_pkg each placement pass ends once that package is placed and
// the startable check is skipped. Returns 0.
int pe_eval_non_minpkg_node(pe_handle *handle, pe_pkg *stop_pkg, cl_clogh *log);
void pe_eval_running_pkgs(pe_handle *handle, cl_clogh *log);
void pe_place_pkgs(pe_handle *handle, pe_pkg *stop_pkg, cl_clogh *log);
void check_for_startable_pkgs(pe_handle *handle, cl_clogh *log);
int all_pred_have_been_placed(const pe_pkg *pkg, cl_clogh *log);

// ---- Actions --------------------------------------------------------------

// Apply one instance action / a package's actions / a whole list as the
// next step of each package's life.
void pe_apply_node_action(pe_pkg *pkg, const pe_pkg_node *action, cl_clogh *log);
void pe_apply_pkg_action(pe_handle *handle, const pe_pkg_action *action, cl_clogh *log);
void pe_apply_action_list(pe_handle *handle, const cl_list *actions, cl_clogh *log);

// Apply to stable: every start taken as running, every halt as down.
void pe_apply_node_action_to_stable(pe_pkg *pkg, const pe_pkg_node *action, cl_clogh *log);

#define PE_APPLY_TO_STABLE 0
#define PE_APPLY_STOP_AT_START 1
#define PE_APPLY_STOP_AT_FAILURE 2
// 1 when a mode-1 or mode-2 stop occurred (that instance action is then
// not applied), else 0. In mode 2 the names of the packages that would fail
// are appended to buf ("%s ") when buf is given.
int pe_apply_pkg_action2(pe_pkg *pkg, const pe_pkg_action *action, int mode, cl_var_buf *buf,
                         cl_clogh *log);
int pe_apply_action_list2(pe_handle *handle, const cl_list *actions, int mode, cl_var_buf *buf,
                          cl_clogh *log);
int pe_apply_action_list_stable(pe_handle *handle, const cl_list *actions, cl_clogh *log);

// Evaluate and apply to stable until an evaluation changes nothing.
// Returns 0, or -1 when placement did not settle within packages x nodes
// + 10 passes (logged at level 0): a model that oscillates cannot hang
// the caller.
int pe_apply_action_till_done(pe_handle *handle, cl_clogh *log);
// The same, stopping at the first pass that would make a package fail:
// 0 settled, 1 a failure (buf, when given, names the packages), -1 not
// settled within the bound.
int pe_apply_action_till_failure(pe_handle *handle, cl_var_buf *buf, cl_clogh *log);
// The largest number of passes the loops above make.
int pe_settle_pass_limit(const pe_handle *handle);
// Test seam: when set, the loops above evaluate through it instead of
// pe_eval_placement (a test feeds a model that never settles).
extern cl_list *(*pe_settle_eval_hook)(pe_handle *handle, cl_clogh *log);

// Turns a handle that mirrors a live cluster (packages starting, halting)
// into a stable one, with the halts the configuration implies now taken
// as done.
void pe_make_handle_stable(pe_handle *handle, cl_clogh *log);

// ---- Maintenance ----------------------------------------------------------

// 1 when the node's capacities carry the package's weights together with
// those of the packages already in maintenance there, else 0. Sets the
// handle up first.
int pe_is_pkg_maintenance_mode_allowed(pe_handle *handle, int32_t pkg_id, int32_t node_id,
                                       cl_clogh *log);
// 1 when putting the package into (on 1) or out of (on 0) maintenance on
// the node would halt or fail packages; they are listed in buf as
// "P on node n1, Q on node n2". The handle is changed: use one built for
// this check.
int pe_check_for_maintenance_halt(pe_handle *handle, int32_t pkg_id, int32_t node_id, int on,
                                  cl_var_buf *buf, cl_clogh *log);

// ---- High availability ----------------------------------------------------

// Sets is_ha of every package: 1 when it would keep running if its node or
// the package itself failed. The handle must be built and not set up; it
// is set up here and left as its last what-if evaluation left it (which
// what-ifs run depends on the shortcuts below: read is_ha alone).
void pe_setup_ha_status_all_pkgs(pe_handle *handle, cl_clogh *log);
// Test seam: 0 runs every what-if as an evaluation, also those whose
// answer the records of the first initialisation give (1, the default).
void pe_set_ha_shortcuts(int on);

#ifdef __cplusplus
}
#endif
