// The small operations the node, cluster and package commands use around
// their main work: asking a node's cluster daemon to halt, logging an
// audit message on a node, checking the caller's role and whether it runs
// as root, and naming a lock device state. cf_install_halt_requests hands
// these and the package wrappers to the configuration library's node halt
// (config/model/cf_halt.h).
//
// Messages go through cl_clog with the caller's handle, module CNF.
#pragma once

#include <stddef.h>

#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

// Roles of the access-control policies.
enum {
    CF_ACCESS_MONITOR = 10,
    CF_ACCESS_PACKAGE_ADMIN = 20,
    CF_ACCESS_FULL_ADMIN = 30,
    CF_ACCESS_ROOT = 40,
};

#define CF_NOT_ROOT_TEXT "Must be super-user to run this command.\n"

// 0 for the super-user; else 1 with CF_NOT_ROOT_TEXT (and its NUL, 41
// bytes) copied to msg when one is given.
int query_is_root(char *msg);
// The commands' signal set-up hook: nothing to set up; 0.
int cmd_sig_init(void);

// Asks n's cluster daemon to halt (force wins over detach): 0, or 1 after
// printing why not.
int cf_private_halt_node(cl_com_handle *h, cl *c, cf_node *n, int force, int detach,
                         const char *audit, cl_clogh *log);
// Logs audit on node's command server: 0 (also for failures that are only
// reported), 26 (the cluster re-formed: retry), 6 (not an active member)
// or 1.
int cf_log_audit_msg(cl_com_handle *h, const char *node, const char *audit, cl_clogh *log);

// The level command_id needs (the command frame's table).
int cf_access_level_needed(int command_id);
// 0 when the caller's role reaches the level command_id needs, else 1
// with the refusal on standard error. object and kind go to the
// role-based privilege lookup as given (package commands: the package,
// kind 2; node commands: a node or null, kind 1).
int cf_check_access_level(cl_com_handle *h, int command_id, const char *command,
                          const char *object, int kind);

// "unknown", "up" or "down" (states 0-2; others are logged and read
// "unknown").
const char *convert_dev_status(int state);

// A command-server result as the node reported it: 235 reads 107 (not
// connected) when h's operating-system release is known and is neither
// "Windows" nor "Linux".
int cf_peer_result(cl_com_handle *h, int result);

// Fills the client requests of the node halt (cf_halt_requests) with this
// library's wrappers.
void cf_install_halt_requests(void);
