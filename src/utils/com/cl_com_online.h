// Roles of a process in the node access layer, online access to a node's
// cluster daemon (the online target), and named attachments on handles.
//
// A process takes one role at start, for its life: the configuration
// daemon (offline target), a command (generic client), a root program on
// a cluster node talking to its own cluster daemon (local online root
// client), the cluster daemon itself (online target) or the command
// client mark. The role fills four
// hooks: how the online target is connected and disconnected and how
// status is read from the status database over that connection.
//
// A root program on the node itself reaches the cluster daemon over its
// Unix socket. Any other program listens on a TCP port on the address its
// auxiliary connection to the node's configuration daemon uses, sends
// LCOMM_CONNECT_REQ (op 60) on that connection and accepts the cluster
// daemon's connection back - only from the node it asked.
//
// Callers: program start (role set-up), target connections (online
// connect hook, under com_lock), the handle release (attachment clean-up),
// the refresh (attachment refresh and cluster-change calls), and the
// owners of attachments (configuration locks and others).
#pragma once

#include <stdint.h>
#include <sys/time.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

#define CL_COM_CONNECT_BACK_TIMEOUT_S 10
#define CL_COM_ATTACHMENT_NAME_MAX 40
#define LCOMM_CONNECT_REQ_FIXED_LEN 60
// cl_com_am_local_online_root_client flags: no status-database hooks.
#define CL_COM_NO_SDB_HOOKS 0x1
// Changes of cl_com_p_hat_cluster_change.
#define CL_COM_NODE_JOINS 1
#define CL_COM_NODE_LEAVES 2

typedef int (*cl_com_online_connect_fn)(const char *node, int *fd, int aux_fd,
                                        const struct timeval *timeout, cl_clogh *log);
typedef int (*cl_com_online_disconnect_fn)(int fd, cl_clogh *log);
typedef int (*cl_com_online_sdb_get_fn)(int fd, int type, const char *name, uint32_t *size,
                                        void **value);
typedef int (*cl_com_online_sdb_lookup_fn)(int fd, cl_list *requests, cl_list *results,
                                           cl_clogh *log);

typedef void (*cl_com_hat_cleanup_fn)(cl_com_handle *h, cl_clogh *log);
typedef int (*cl_com_hat_cluster_change_fn)(cl_com_handle *clh, cl_com_handle *nh, int change,
                                            cl_clogh *log);
typedef int (*cl_com_hat_refresh_fn)(cl_com_handle *h, cl_clogh *log);

// A named attachment on a handle.
struct cl_com_attachment {
    cl_list_node link;
    char name[CL_COM_ATTACHMENT_NAME_MAX];
    void *data;
    cl_com_hat_cleanup_fn cleanup;
    cl_com_hat_cluster_change_fn cluster_change; // cluster handles only
    cl_com_hat_refresh_fn refresh;
};

#ifdef __cplusplus
extern "C" {
#endif

// The role hooks; empty until a role set-up fills them.
extern cl_com_online_connect_fn cl_com_p_online_connect_func;
extern cl_com_online_disconnect_fn cl_com_p_online_disconnect_func;
extern cl_com_online_sdb_get_fn cl_com_p_online_sdb_get_func;
extern cl_com_online_sdb_lookup_fn cl_com_p_online_sdb_lookup_func;

// Role marks (read by the target connections and the search).
extern int cl_com_p_on_offline_target;
extern int cl_com_p_on_online_target;
extern int cl_com_p_on_local_online_root_target;
extern int cl_com_p_on_command_client;

// ---- role set-ups: 0, or the start failure (no hook is set then)

int cl_com_am_offline_target(cl_clogh *log);
int cl_com_am_generic_client(const char *progname, cl_clogh *log);
int cl_com_am_local_online_root_client(const char *progname, int flags, cl_clogh *log);
// The cluster daemon's own role: the layer started for the local node
// only, offline target allowed, online target refused (it is the online
// target), no online hooks.
int cl_com_am_online_target(cl_clogh *log);
// Marks the process a command client; starts nothing, sets no hook.
void cl_com_am_command_client(void);

// The role marks: 1 when the process took that role, else 0.
int cl_com_on_command_client(void);
int cl_com_on_offline_target(void);
int cl_com_on_online_target(void);

// Keeps target connections open after the last handle of their node goes.
// Always 0; no way back.
int cl_com_cache_targets(void *unused);

// ---- online connects (the hooks)

// Generic client: the Unix socket for root on the local node; otherwise
// op 60 on aux_fd (required, else EINVAL), the wait for its acknowledgement
// and the wait for the node's cluster daemon to connect back, each for
// *timeout or (none given) 10 s, from the address of
// aux_fd's peer (loopback when that is the local node). Other connections
// are closed and the wait goes on. 0 with *fd a local-communication
// connection, or -1 with errno (ETIMEDOUT when nothing came); the
// listening socket is closed in every outcome.
int cl_com_p_online_connect(const char *node, int *fd, int aux_fd, const struct timeval *timeout,
                            cl_clogh *log);
// The local cluster daemon's Unix socket; other arguments unused.
int cl_local_online_connect(const char *node, int *fd, int aux_fd, const struct timeval *timeout,
                            cl_clogh *log);
// Inside the configuration daemon: its own local connection; aux_fd must
// be -1 (assertion).
int cl_com_p_online_connect_configd(const char *node, int *fd, int aux_fd,
                                    const struct timeval *timeout, cl_clogh *log);

// Test seam: the effective user id the generic client's connect decides
// on (-1: geteuid()).
void cl_com_p_set_euid_for_test(int euid);

// ---- attachments

// 0, or -1 EINVAL when a cluster-change function is given for a node
// handle. Names are not checked for duplicates; the data stays the
// owner's.
int cl_com_add_attachment(cl_com_handle *h, const char *name, void *data,
                          cl_com_hat_cleanup_fn cleanup, cl_com_hat_cluster_change_fn change,
                          cl_com_hat_refresh_fn refresh, cl_clogh *log);
// Data of the first attachment of that name, or NULL.
void *cl_com_lookup_attachment(cl_com_handle *h, const char *name, cl_clogh *log);
// Removes the first attachment of that name without its clean-up; 0.
int cl_com_delete_attachment(cl_com_handle *h, const char *name, cl_clogh *log);

// Runs and removes every attachment's clean-up (handle release).
void cl_com_p_hat_cleanup(cl_com_handle *h, cl_clogh *log);
// Calls every refresh function; the first non-zero result, else 0.
int cl_com_p_hat_refresh(cl_com_handle *h, cl_clogh *log);
// Calls every cluster-change function; the first non-zero result, else 0.
int cl_com_p_hat_cluster_change(cl_com_handle *clh, cl_com_handle *nh, int change,
                                cl_clogh *log);

#ifdef __cplusplus
}
#endif

// The status reads the role set-ups put in the two status hooks: the
// status database client's requests over a connection node access opened
// (the process id as client id, no initialisation, no conversion, no
// fallback). They are the client's, defined with it in
// sdbapi/cl_sdb_client.cpp; node access only names them.
int cl_sdb_cl_com_get_status(int fd, int type, const char *name, uint32_t *size, void **value);
int cl_sdb_cl_com_lookup_status(int fd, cl_list *requests, cl_list *results, cl_clogh *log);
