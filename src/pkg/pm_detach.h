// Sites of the packages' nodes, detached packages and the records of
// detached nodes (pm_site.cpp, pm_detach.cpp, pm_clear_detached.cpp).
//
// Sites. Each p_node takes the site id of its node from the cluster's node
// map ("/cluster_config": "sites" -> "members" -> {"id", "siteid"}). A
// cluster without sites keeps every site at -1.
//
// Detach. When this node's daemon halts with detach, the modular packages
// running here keep running and the object /detachednodes/<this node>
// lists them (a serialised yo list of package names). The object is
// written, rewritten or deleted only inside the daemon's shared auto
// transaction: the begin and commit replies come as CL_AUTO_TRANS_EVENT on
// "Package manager Main" (pm_auto_trans_event). Three users share it, told
// apart by what is in progress: the detach step of a node halt (its answer
// goes to the halt's link), a clear-detached command (answered when the
// transaction ends: 0, or 114 when it failed) and the coordinator's own
// clear after a reformation (retried every 2 seconds until it commits or
// the next reformation drops it).
//
// On the coordinator a reformation loads every detached-node object, marks
// the packages they name DETACHED on those nodes, and at its end deletes
// the objects of nodes that came back (unless they are still halting with
// detach) or failed; the packages of a failed node become NOT_OWNED there.
//
// Values read from the database (the node map, the detached-node lists)
// are checked: one that cannot be read fails its load with a line, never
// an assertion.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <utility>
#include <vector>

#include "pkg/pm_private.h"

struct cl_event;
struct cl_event_queue;
struct cl_config_handle;
struct yo;

// Seams to the daemon: the auto transaction and the end of the process.
// Unset members use the daemon's own (auto_trans_begin_trans_e,
// auto_trans_commit_trans_e, cld_exit).
struct pm_detach_hooks_t {
    // Joins the shared auto transaction (replies on queue): 0, or non-zero
    // when refused at once.
    int (*trans_begin)(cl_event_queue *queue);
    // This module is done adding operations.
    void (*trans_commit)(void);
    // Ends the daemon with status.
    void (*exit_daemon)(int status);
};
extern pm_detach_hooks_t pm_detach_hooks;

#define PM_CLEAR_DETACHED_RETRY_TIMER "pkg clear detached trans retry timer"
#define PM_CLEAR_DETACHED_RETRY_SECS 2
#define PM_DETACHED_NODES_PATH "/detachednodes"
// The answer of a detach step whose transaction is refused at begin.
#define PM_DETACH_REFUSED 38
// Room for a node name as the membership view gives it.
#define PM_NODE_NAME_ROOM 64

// ---- sites (pm_site.cpp)

// Sets the site id of every p_node of the package from the node map: 0
// (also when the cluster has no sites), or -1 after its line with errno
// set (ENOENT: the database has no node map, which the loader ignores).
int pm_load_pkg_site_config(pm_package *pkg);
// The same for a node map given as its value bytes (the reader the load
// uses; also the fuzz target's entry).
int pm_apply_site_map(pm_package *pkg, const void *value, int size);

// ---- detached packages and nodes (pm_detach.cpp)

// 1 when /detachednodes/<node_name> exists in the daemon's database.
int pm_is_node_detached(const char *node_name);
// The same for this node (cld_hooks.pm_is_node_detached).
int pm_is_local_node_detached(void);

// Builds the list of detached packages from every detached-node object:
// 0, or -1 (no object, a lookup failure, or a value that is no yo list).
int pm_load_detached_packages(void);
// Adds one node's detached-node value (the bytes as stored) to the list:
// 0, or -1 when it is no yo list of texts (the list is then left as it
// was). The reader pm_load_detached_packages uses; also the fuzz target's.
int pm_add_detached_node_value(const char *node_name, const void *value, int size);
void pm_destroy_detached_packages(void);
// Number of packages in the loaded list; the nodes of one of them.
size_t pm_detached_package_count(void);
std::vector<std::string> pm_detached_package_nodes(const char *pkg_name);
// When a loaded record names the package: each of its nodes becomes
// P_DETACHED there, and the node the package's owner (a failover package)
// or the owner 0 (multi-node). 1 when a record named it.
int match_detached_package(pm_package *pkg);
// At the end of a reformation on the coordinator, with the membership
// snapshot (node id, membership state): deletes the objects of nodes that
// failed or came back, and marks the packages of failed nodes NOT_OWNED.
void pm_check_and_clear_detached_nodes(const std::vector<std::pair<uint32_t, uint32_t>> &reconfig_nodes);

// The records of a clear: node name and the package names still detached
// there (none: the object goes).
struct pm_detached_node_rec {
    std::string node;
    std::vector<std::string> pkgs;
};
// A clear is in progress while the list is not empty.
int pm_detached_nodes_busy(void);
void pm_set_detached_nodes(std::vector<pm_detached_node_rec> recs);
void pm_destroy_detached_nodes(void);
// Applies the records to the database inside the open transaction.
void pm_clear_or_update_detached_nodes_from_cdb(cl_config_handle *trans);
// Records this node's detached packages inside the open transaction (the
// coordinator is told of each).
void pm_add_detached_nodes_to_config(cl_config_handle *trans);

// Begins a clear: with a package and a command id, that command ends with
// the transaction; without, a failure retries every 2 seconds.
void pm_begin_clear_detached_trans(pm_package *pkg, uint32_t cmd_id);
void pm_set_clear_detached_retry_timer(void);
void pm_cancel_clear_detached_retry_timer(void);
// 1 while the retry timer runs.
int pm_clear_detached_retry_pending(void);
// The retry timer fired (the event is deleted).
void pm_clear_detached_timer_event(cl_event *event);
// CL_AUTO_TRANS_EVENT (the event is deleted).
void pm_auto_trans_event(cl_event *event);

// The detach step of a node halt: answers 0 at once when nothing runs
// here, 38 when the transaction is refused at once; otherwise when the
// transaction has committed (a failed commit ends the daemon with 255).
void pm_detach_packages(cl_event_queue *queue, void *data);
// 1 while the detach step runs its transaction.
int pm_detach_in_progress(void);

// Forgets everything above (pm_reset, tests).
void pm_detach_reset(void);

// ---- the clear-detached command (pm_clear_detached.cpp; pm_parts members)
void pm_cmd_clear_detached_begin(pm_package *pkg, cl_event *command);
void pm_cmd_clear_detached_end(pm_package *pkg, cl_event *command);
