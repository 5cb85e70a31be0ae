// Configuration locks on nodes: the client side of the lock that a node's
// configuration daemon holds on its lock file for one connection.
//
// A command that changes the configuration, halts nodes or runs the
// database offline locks the nodes it works on first, so that two such
// commands never run at once. Locking a node sends CONF_LOCK_REQ (op 13)
// on the node's configuration-daemon connection (cl_com_target.h) and
// keeps that connection open: the daemon holds the lock for as long as
// the connection lives. Locks nest inside one process (a count kept on
// the node handle); only the last unlock sends CONF_UNLOCK_REQ (op 14).
// A cluster lock walks every node of a cluster handle; its flags decide
// which nodes may be left unprotected.
//
// State lives in handle attachments (cl_com_online.h): "LOCK_NODE_ATTACHMENT"
// on a node handle (the nesting count), "LOCK_CLUSTER_ATTACHMENT" on a
// cluster handle (flags, locked and unlocked counts). Destroying a handle
// releases what it holds.
//
// Callers: configuration-changing commands, the node halt, the offline
// database. One handle is used by one thread at a time; exclusion between
// processes and nodes comes from the daemons. Everything logs with module
// 16 (CL_MOD_CNF) to the log handle given last.
//
// Waits: every connect and every reply wait is bounded (CF_LOCK_*_TIMEOUT_S)
// so that a silent daemon cannot hang a command that holds the lock of
// other nodes.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CF_LOCK_NODE_ATTACHMENT "LOCK_NODE_ATTACHMENT"
#define CF_LOCK_CLUSTER_ATTACHMENT "LOCK_CLUSTER_ATTACHMENT"

// cf_lock_cluster flags.
#define CF_LOCK_OLD_RELEASE_FAILS 0x1 // a node before A.10.09 (or unknown) fails the lock
#define CF_LOCK_SKIP_UNREACHABLE 0x2  // a node that cannot be reached (-2) stays unlocked
#define CF_LOCK_SKIP_HELD 0x4         // a node another process holds (-5) stays unlocked

// cf_lock_node results.
#define CF_LOCK_NO_HOSTNAME (-1)
#define CF_LOCK_NO_CONNECTION (-2)
#define CF_LOCK_SEND_FAILED (-3)
#define CF_LOCK_NO_REPLY (-4)
#define CF_LOCK_REFUSED (-5)

// Lock file texts sent to the daemon, by the node's release.
#define CF_LOCK_FILE_OLD "/var/adm/hxcluster/config.lck" // before A.11.13
#define CF_LOCK_FILE "$HMCONF/config.lck"
#define CF_LOCK_FILE_RELEASE "A.11.13"
#define CF_LOCK_MIN_RELEASE "A.10.09" // older nodes cannot be locked
#define CF_LOCK_BYTE 1                // lock offset within the file

// Fixed part of a lock request: header, 0, lock offset, path offset, path
// length (with its NUL).
#define CF_LOCK_REQ_FIXED_LEN 48

#define CF_LOCK_CONNECT_TIMEOUT_S 30 // connect and token exchange
#define CF_LOCK_REPLY_TIMEOUT_S 60   // lock and unlock replies

// Lock state of a node handle.
struct cf_lock_node_data {
    int32_t lock_count; // nested locks of this process, at least 1
};

// Lock state of a cluster handle: the last cf_lock_cluster call's flags
// and counts, changed by later refreshes.
struct cf_lock_cluster_data {
    int32_t flags;
    int32_t locked;
    int32_t unlocked;
};

#ifdef __cplusplus
extern "C" {
#endif

// ---- one node

// Locks the node of nh (or adds a nesting level when this process holds
// it). 0, or a CF_LOCK_* result with errno: -1 full host name not
// resolved; -2 no connection to the daemon; -3 send failed; -4 no reply
// (ETIMEDOUT after CF_LOCK_REPLY_TIMEOUT_S); -5 the daemon refused (EAGAIN
// or EACCES: another process holds it) or failed the lock. On success the
// connection stays open with the handle.
int cf_lock_node(cl_com_handle *nh, cl_clogh *log);
// Drops one nesting level; the last one forgets the local state first and
// then asks the daemon to unlock. 0 (also when not locked), or -1 with
// errno (ENXIO: the daemon no longer held the lock; ETIMEDOUT: no reply).
int cf_unlock_node(cl_com_handle *nh, cl_clogh *log);
// 1 when this process holds the node's lock, else 0.
int cf_is_node_locked(cl_com_handle *nh, cl_clogh *log);
// Clean-up of the node attachment (handle destruction, com_lock held):
// releases every nesting level on the connection that holds the lock.
// Always 0.
int cf_lock_node_destructor(cl_com_handle *nh, cl_clogh *log);

// ---- every node of a cluster handle

// Locks every node of clh in order, leaving nodes unlocked as flags allow.
// 0, or -1 with errno (EINVAL for a null handle; otherwise the errno of
// the node where the walk stopped, after releasing one level on every node
// of the handle this process holds).
int cf_lock_cluster(cl_com_handle *clh, int flags, cl_clogh *log);
// Unlocks every locked node of clh one level and forgets the cluster
// state. 0, or -1 with the errno of the last node that failed.
int cf_unlock_cluster(cl_com_handle *clh, cl_clogh *log);
// 1 when a cluster lock exists and counts a locked node, else 0.
int cf_any_nodes_locked(cl_com_handle *clh, cl_clogh *log);
// 1 when there is no cluster lock or it counts a node left unlocked.
int cf_any_nodes_not_locked(cl_com_handle *clh, cl_clogh *log);
// Clean-up of the cluster attachment (com_lock held). Always 0.
int cf_lock_cluster_destructor(cl_com_handle *clh, cl_clogh *log);
// Cluster-change function of the cluster attachment: kind 1 (node added)
// locks the new node as the stored flags allow; kind 2 (node removed)
// releases it one level. 0, or -1 when the new node cannot be locked and
// the flags do not allow leaving it unprotected.
int cf_lock_cluster_ownership_change(cl_com_handle *clh, cl_com_handle *nh, int kind,
                                     cl_clogh *log);

// ---- the request

// The lock file text for a node of that release (NULL or empty: unknown).
const char *cf_lock_file_for_release(const char *release);
// Builds a lock request (op CONF_LOCK_REQ or CONF_UNLOCK_REQ) for path
// into a new hm_alloc buffer (*msg, freed with hm_free) with the process's
// sender names; returns its length, which is what is sent.
uint32_t cf_build_lock_req(uint32_t op, const char *path, void **msg);

// Test seam: connect and reply waits in milliseconds (0 restores the
// defaults).
void cf_lock_set_timeouts_for_test(int connect_ms, int reply_ms);

#ifdef __cplusplus
}
#endif
