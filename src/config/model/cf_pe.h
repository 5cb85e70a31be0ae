// The placement engine seen from a cluster record: building an engine model
// from the record (cluster nodes, capacities, packages with their states),
// the node availability the commands compute before they simulate, the
// command previews and the record adjustment, the validations of apply,
// run, halt and maintenance by simulation, and the package summaries.
//
// Callers: the package and node command wrappers, the configuration
// verifier, the status loader. Every handle built here is private to the
// call. Record contents never stop the process: a record the engine cannot
// model gives no handle (logged) and the callers refuse or do nothing.
// Everything logs in module 16 ("CNF") unless noted.
#pragma once

#include <cstdint>
#include <cstdio>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "pe/pe_types.h"
#include "utils/core/cl_log.h"

// ---- Model from the record ------------------------------------------------

// The distinct capacity names of the cluster (owned copies), in order of
// first appearance.
struct cf_cap_table {
    char *names[PE_MAX_NUM_CAPACITIES];
    int count;
    cf_cap_table();
    ~cf_cap_table();
    cf_cap_table(const cf_cap_table &) = delete;
    cf_cap_table &operator=(const cf_cap_table &) = delete;
};

int find_cap_in_cap_list(const char *name, const cf_cap_table *table, cl_clogh *log);
// The index of name (added when new), or -1 when the table is full.
int add_to_cap_list(const char *name, cf_cap_table *table, cl_clogh *log);
// Fills the table from every node's capacities: 0, or -1 (logged) when the
// cluster has more than PE_MAX_NUM_CAPACITIES names.
int setup_node_cap_list(cl *c, cf_cap_table *table, cl_clogh *log);
// 0, or -1 when the cluster has too many capacity names.
int cf_verify_node_capacities(cl *c, cl_clogh *log);

// The engine state of a package-node entry.
void set_per_node_state(const cf_p_node *entry, pe_pkg_node *pnode, cl_clogh *log);
// The engine package of a record, or NULL (logged) when the record cannot
// be modelled.
pe_pkg *cf_create_pe_pkg(pkg *p, cl *c, const cf_cap_table *table, cl_clogh *log);
// A handle (not set up) modelling the record, or NULL (logged).
pe_handle *cf_create_pe_handle(cl *c, cl_clogh *log, cl_clogh *log2);

// 1 when the node may run the package (resource checks with check 1).
int is_node_eligible_to_run_pkg(cl *c, pkg *p, uint32_t node_id, int check, cl_clogh *log);
// Recomputes the available bit (0x1000) of every package-node entry.
void setup_node_availability(cl *c, int check, cl_clogh *log);

// The package status bit of an engine state; an invalid state is a fatal
// stop (our own misuse).
uint32_t cf_pe_pkg_state_to_flag(int state, cl_clogh *log);

// ---- Previews and adjustment -----------------------------------------------

// Writes "package:%s|node:%s|action=%s\n" per instance action.
void cf_view_placement_report(FILE *out, cl *c, pe_handle *handle, const cl_list *actions,
                              cl_clogh *log);
// Evaluates and applies pass by pass, reporting each pass / reporting the
// last action of each package once. Both stop at the engine's settle bound.
void cf_pe_eval(cl *c, FILE *out, cl_clogh *log);
void cf_pe_eval_nonverbose(cl *c, FILE *out, cl_clogh *log);
// Brings the record's package-node bits and owners to the simulated
// outcome (bounded the same way).
void cf_adjust_c_cl(cl *c, cl_clogh *log);

// ---- Validations -----------------------------------------------------------

// 0 nothing halts, 1 some package would halt, 2 an active node would be
// removed, -1 refused.
int cf_pe_validate_applyconf(cl *new_c, cl *cur_c, cl_clogh *log);
void private_make_handle_stable(pe_handle *cur, pe_handle *next, cl_clogh *log);
// 0 acceptable, 1 another package would halt, -1 refused.
int cf_pe_validate_runpkg(cl *c, uint32_t default_node, const uint32_t *node_ids, int num_nodes,
                          const char *const *pkgs, int num_pkgs, int aflag, cl_clogh *log);
int validate_related_pkgs_for_run(pe_handle *handle, const char *const *pkgs, int num_pkgs,
                                  int aflag, cl_list **related, cl_clogh *log);
int cf_pe_validate_haltpkg(cl *c, const uint32_t *node_ids, int num_nodes,
                           const char *const *pkgs, int num_pkgs, cl_clogh *log);
// 0 allowed, 1 refused.
int cf_pe_check_maintenance_halt(cl *c, pkg *p, const char *node_name, cl_clogh *log);
char *get_reason(const pe_pkg_node *inst, char *buf, size_t size, cl_clogh *log);

// ---- Package summaries -----------------------------------------------------

void cf_private_setup_packages_summary_status(cl *c, cl_clogh *log);
void setup_summary_status_all_packages(cl *c, cl_clogh *log);
void setup_package_summary_status(cl *c, pkg *p, cl_clogh *log);

// ---- Package helpers ---------------------------------------------------------

// 1 when the package failed (halted bit 0x1000 clear), else 0.
int cf_has_pkg_failed(const pkg *p);
// 1 when name is among the first count names.
int cf_is_pkg_in_cmd_list(const char *name, const char *const *names, int count, cl_clogh *log);
// 1 when the package's entry for the node has the available bit; 0 also
// when there is no entry.
int cf_is_pkg_node_available(pkg *p, uint32_t node_id, cl_clogh *log);
