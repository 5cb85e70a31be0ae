// The status proxy: lets a long-running program of a node follow its
// cluster without polling. It keeps the cluster record (configuration and
// status) of the local node's cluster up to date and calls the program
// back with what each configuration change, status change and start or
// stop of the cluster means.
//
// It runs inside the caller's select loop and owns at most two
// descriptors, its notification fifo "$HMRUN/proxies/<name>.<pid>" and its
// connection to the local cluster daemon, which it asks the caller to
// watch through slots 0 and 1. Every callback runs from the caller's loop;
// records handed to callbacks belong to the proxy and stay valid until its
// next step. The proxy may block the loop while it waits for the local
// node, the configuration or the cluster daemon.
//
// States: HXP_NO_CLUSTER (no configured cluster), HXP_CLUSTER_CONFIGURED
// (configured, the cluster daemon not followed), HXP_LISTENING_FOR_STATUS
// (connected to the cluster daemon, status callbacks registered).
//
// Fifo messages are peer input (any local process may write): a message
// that is too short or malformed is logged and the fifo drained; the proxy
// goes on. A status event that cannot be applied is logged and dropped.
//
// One proxy per process; not thread safe. Logging: module HXP.
#pragma once

#include <stdint.h>
#include <sys/select.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

enum : int {
  HXP_NO_CLUSTER = 1,
  HXP_CLUSTER_CONFIGURED = 2,
  HXP_LISTENING_FOR_STATUS = 3,
};

// Flags of hxp_init.
enum : int {
  HXP_RUN_BY_HXCORED = 0x1,   // no fifo; configuration changes by database callback
  HXP_NO_STATUS = 0x2,        // no status callbacks: only the cluster start and stop
  HXP_CONFIG_CALLBACK = 0x4,  // the database callback too, keeping the fifo
  HXP_NOTE_HXCORED_DIED = 0x8,
};

// Event codes passed to the slots.
enum : int {
  HXP_CLUSTER_STARTING = 2,
  HXP_CLUSTER_UP = 3,
  HXP_CLUSTER_DOWN = 4,
  HXP_CLUSTER_NEW_COORDINATOR = 5,
  HXP_NODE_UP = 7,
  HXP_NODE_DOWN = 8,
  HXP_NODE_RECONFIGURING = 9,
  HXP_PKG_WAIT_START = 10,
  HXP_PKG_STARTING = 11,
  HXP_PKG_UP = 12,
  HXP_PKG_WAIT_HALT = 13,
  HXP_PKG_HALTING = 14,
  HXP_PKG_WAIT_FAIL = 15,
  HXP_PKG_FAILING = 16,
  HXP_PKG_WAIT_RELOCATE = 17,
  HXP_PKG_DOWN = 18,
  HXP_PKG_WAIT_RECONFIGURE = 19,
  HXP_PKG_RECONFIGURING = 20,
  HXP_PKG_SWITCHING_CHANGED = 21,
  HXP_PKG_DETACHED = 22,
  HXP_PKG_REATTACHED = 23,
  HXP_PKG_HALT_ABORTED = 24,
  HXP_PKG_MAINTENANCE_ON = 25,
  HXP_PKG_MAINTENANCE_OFF = 26,
  HXP_SERVICE_UP = 27,
  HXP_SERVICE_DOWN = 28,
  HXP_SERVICE_REATTACHED = 29,
  HXP_SERVICE_DETACHED = 30,
  HXP_SUBNET_UP = 32,
  HXP_SUBNET_DOWN = 33,
  HXP_IF_PEER_CHANGED = 34,
  HXP_ADDRESS_ADDED = 35,
  HXP_ADDRESS_REMOVED = 36,
};

// What slots 15-17 receive.
struct hxp_cluster_event {
  cl* previous;
  cl* current;
  int kind;
};

// The callback table: slots 0 and 1 are required, any other may be null.
struct hxp_callbacks {
  void (*add_fd)(int fd);                                                           // 0
  void (*remove_fd)(int fd);                                                        // 1
  void (*node_stopped)(int zero);                                                   // 2
  void (*config_event)(int code, cl* previous, cl* current);                        // 3
  void (*cluster_event)(int kind, cl* previous, cl* current);                       // 4
  void (*node_change)(int code, cl* previous, cl* current, cf_node* o, cf_node* n);  // 5
  void (*if_change)(int code, cl* previous, cl* current, cf_node* o, cf_node* n, cf_net* oi, cf_net* ni);  // 6
  void (*pkg_change)(int code, cl* previous, cl* current, pkg* o, pkg* n);          // 7
  void (*service_change)(int code, cl* previous, cl* current, pkg* o, pkg* n, cf_p_service* os,
                         cf_p_service* ns);  // 8
  void (*subnet_change)(int code, cl* previous, cl* current, cf_sub_net* o, cf_sub_net* n);     // 9
  void (*subnet6_change)(int code, cl* previous, cl* current, cf_sub_net6* o, cf_sub_net6* n);  // 10
  void (*ip_change)(int code, cl* previous, cl* current, pkg* o, pkg* n, cf_p_ip_addr* oa,
                    cf_p_ip_addr* na);  // 11
  void (*ip6_change)(int code, cl* previous, cl* current, pkg* o, pkg* n, cf_p_ip6_addr* oa,
                     cf_p_ip6_addr* na);  // 12
  void (*config_loaded)(cl* current);     // 13
  void (*log_request)(const char* text);  // 14
  void (*start_analytics)(hxp_cluster_event* ev);    // 15
  void (*stop_analytics)(hxp_cluster_event* ev);     // 16
  void (*restart_analytics)(hxp_cluster_event* ev);  // 17
  // 18: non-zero once the daemon has been asked to stop (a pending
  // SIGTERM): the waits for the local node then give up. Called from the
  // waits only, at most 100 ms apart.
  int (*stop_requested)(void);
};

// A second copy of the table, read by the metrics-daemon control.
extern hxp_callbacks hxp_callbacks_cntl_dmn;
// Set to 1 by the metrics daemon before hxp_init.
extern uint32_t running_analytics_daemon;

// 0, or -1 when the configuration library cannot start. Runs before the
// caller enters its loop; waits (1, 2, 4, ... 32 s apart) until the local
// node is found, or until slot 18 asks to stop: then -1 with errno EINTR.
int hxp_init(const char* name, const hxp_callbacks* callbacks, int flags, uint32_t status_scope_mask,
             int priority, void* unused);
void hxp_shutdown(void);
// The caller's loop hands readable descriptors here (others are ignored).
void hxp_fd_handler(int fd);
// For callers with their own select: the fifo first, then the connection.
void hxp_fdset_handler(fd_set* read_set);
int hxp_get_current_state(void);
cl* hxp_get_current_cluster(void);
// Type 0 adds nothing; 1-32 set bit type-1; above 32 stops the process.
void hxp_add_to_status_scope_mask(uint32_t* mask, uint32_t type);
// Removes the entries of $HMRUN/proxies whose name begins with prefix.
void hxp_clean_named_pipes(const char* prefix);

// The change detection (hxp_compare.cpp): one status entry's comparison,
// or with null every comparison.
struct cf_status_entry;
void compare_status(const cf_status_entry* e);
