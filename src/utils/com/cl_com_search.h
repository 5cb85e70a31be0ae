// Node search of the node access layer `cl_com`: which nodes exist, which
// clusters they claim and what state their daemons are in, found by asking
// each node's configuration daemon with a node query (cl_com_query.h) by
// UDP (to named nodes, or broadcast on every local interface) or over TCP
// with the token exchange. Every answer goes to the probed-node table
// (cl_com_probed.h); a search ages the pnodes it asks first and expires
// what did not answer at its end. The refresh re-probes the nodes of a
// handle and brings the handle up to date.
//
// Callers: commands and daemons (explicit searches, refreshes), cluster
// and node handles and target connections (the default search when none
// has run yet).
//
// Locking: cl_com_search, cl_com_clear and cl_com_refresh2 take com_lock
// for their whole run, blocking waits included (seconds); callers must not
// hold it. The refresh releases it only while attachment refresh functions
// run.
//
// Answers come from the network. A UDP answer counts only when it comes
// from the daemon's port and from an address the query went to (for a
// broadcast: from the subnet of the interface it was sent on); anything
// else is logged and dropped without touching the table, and does not
// extend the wait. Every wait is bounded.
#pragma once

#include <netinet/in.h>
#include <stdint.h>

#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_query.h"
#include "utils/core/cl_log.h"

// Search scopes of cl_com_search.
#define CL_COM_SEARCH_LOCAL_NODE_ONLINE 0x1
#define CL_COM_SEARCH_LOCAL_NODE 0x2
#define CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE 0x4
#define CL_COM_SEARCH_LOCAL_CLUSTER 0x8
#define CL_COM_SEARCH_ALL 0x10

// Refresh flags of cl_com_refresh2.
#define CL_COM_REFRESH_LOCAL_TCP 0x1
#define CL_COM_REFRESH_LOCAL_UDP 0x2
#define CL_COM_REFRESH_DEFAULT 0x8
#define CL_COM_REFRESH_BROADCAST_RETRY 0x10

// Passes the search runs (probe flags) and their time-outs in seconds.
#define CL_COM_PASS_LOCAL_UDP 0x39      // UDP, LOCAL, 0x10, PROBE_LOCAL
#define CL_COM_PASS_LOCAL_TCP 0x1a      // TCP, LOCAL, 0x10
#define CL_COM_PASS_NAMED 0x31          // UDP, 0x10, PROBE_LOCAL
#define CL_COM_PASS_NAMED_STOP 0x71     // the same, stopping at a running node
#define CL_COM_PASS_BROADCAST 0x35      // UDP, BROADCAST, 0x10, PROBE_LOCAL
#define CL_COM_PASS_REFRESH_TCP 0x32    // TCP, 0x10, PROBE_LOCAL
#define CL_COM_LOCAL_TIMEOUT_S 60  // CL_COM_TEST_LOCAL_SEARCH_SECONDS shortens it for tests
#define CL_COM_NAMED_TIMEOUT_S 30  // CL_COM_TEST_NAMED_SEARCH_SECONDS shortens it for tests
#define CL_COM_BROADCAST_TIMEOUT_S 3
#define CL_COM_REFRESH_TIMEOUT_S 5
// A pass asked to wait without limit waits this long instead.
#define CL_COM_SEARCH_WAIT_MAX_S 60
// A TCP probe follows at most this many version acknowledgements.
#define CL_COM_TCP_VERSION_RETRIES 3

#ifdef __cplusplus
extern "C" {
#endif

// Number of searches run in the process (only grows, or is set to 1).
extern int cl_com_p_search_count;
// The configuration daemon's ports, network order (5302 unless changed).
extern in_port_t offline_udp_port;
extern in_port_t offline_tcp_port;

// Searches: scope (bits above; any other bit is an assertion failure),
// then the given node and cluster names (not kept). Probing failures are
// logged, never returned; nodes that did not answer end EXPIRED, and
// expired pnodes nobody references are deleted. Takes com_lock.
void cl_com_search(int scope, char **node_names, int node_count, char **cluster_names,
                   int cluster_count, cl_clogh *log);
// Scope ALL, no names.
void cl_com_search_for_nodes(cl_clogh *log);
// Makes the handle and target operations skip their default search.
void cl_com_disable_default_probing(void);
// Forgets the probe results: unreferenced pnodes expire and are deleted.
void cl_com_clear(cl_clogh *log);

// Re-probes the nodes of a node or cluster handle and updates it, then
// runs its attachment refresh functions. 0, the first non-zero result of
// those functions, the non-zero result of a cluster-change function
// (unchanged), or -1 with errno EINVAL (null handle, bad magic), ENOENT (no
// pnode claims the cluster any more; its node handles are gone). Called
// from an attachment refresh function of the same handle: process stop.
int cl_com_refresh2(cl_com_handle *h, int refresh_flags, cl_clogh *log);
int cl_com_refresh(cl_com_handle *h, cl_clogh *log);

// Records the daemon's ports (network order). Always 0.
int cl_com_p_search_init(in_port_t udp_port, in_port_t tcp_port, int local_only, cl_clogh *log);

// ---- name arrays (text pointers owned by the caller or by pnodes)

// Removes the first occurrence of name from names[0..*count) keeping the
// order; 1 when one was removed.
int remove_node_name(char **names, int *count, const char *name);
// Turns the wave into the next one: every sibling of a wave node's pnode
// not yet in *probed is aged, removed from the node names, and appended to
// *probed and to the next wave. 0, or -1 (ENOMEM) with the arrays intact.
int cl_com_adjust_probed_siblings(char ***wave, int *wave_count, char ***probed,
                                  int *probed_count, char **node_names, int *node_count,
                                  cl_clogh *log);
// New array (hm_free) of all of a, then the names of b not in a.
char **cl_com_create_union_list(char **a, int a_count, char **b, int b_count, int *count);
// New array (hm_free) of the named nodes not probed, then the unprobed
// siblings of each cluster's best pnode; NULL with *count 0 when none.
char **cl_com_find_unprobed_nodes(char **node_names, int node_count, char **cluster_names,
                                  int cluster_count, int *count, cl_clogh *log);
// Frees the arrays (not the texts); NULL arrays are ignored.
void cleanup_node_name_lists(char **a, char **b, char **c);

#ifdef __cplusplus
}
#endif
