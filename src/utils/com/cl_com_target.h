// Target connections of the node access layer: which node of a handle
// serves the configuration daemon (offline target) or the cluster daemon
// (online target), opening and sharing those connections by reference
// count, added connections, give-back, reopen and shutdown.
//
// Callers: commands and daemons through handles (cl_com_handle.h), the
// role set-ups (cl_com_online.cpp) and the handle release. Every entry
// point takes com_lock for its whole run, connects and token exchanges
// included. The role set-ups that allow and refuse targets are in
// cl_com_online.h.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/time.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CL_COM_NEW_CONNECTION 0x1 // open a further connection beside the primary

// How a connection is given back.
#define CL_COM_RELEASE_KEEP 1  // drop one reference, keep for reuse
#define CL_COM_RELEASE_CLOSE 2 // drop one reference and close

// The token exchange's wait for each reply when the caller gave no
// time-out.
#define CL_COM_EXCHANGE_TIMEOUT_S 30

#define CL_COM_CFG_PORT 5302
#define CL_COM_LOCAL_PORT 5304

struct cl_com_target_entry {
    uint32_t target;
    uint32_t valid;
    char service[20];
    uint16_t port; // network order
};

#ifdef __cplusplus
extern "C" {
#endif

extern struct cl_com_target_entry target_table[3];
extern uint32_t invalid_target_mask;
extern int cache_targets;

// Sets the ports of both targets. Always 0.
int cl_com_p_target_init(int local_only, cl_clogh *log);

// Opens or shares the connection of the node chosen for target (handle
// NULL: the local node) with the preferred address family; the fd comes
// back in *fd. timeout NULL: one connect attempt, and each reply of the
// token exchange awaited at most CL_COM_EXCHANGE_TIMEOUT_S. 0, or -1 with
// errno: EINVAL (bad target or handle), ENOENT (target not allowed or not
// valid for the node), ENODEV (no local node, no online hook), ENOMEM, or
// the errno of the connect, token exchange (ETIMEDOUT) or hook.
int cl_com_open_target(cl_com_handle *h, int target, int flags, int *fd,
                       const struct timeval *timeout, cl_clogh *log);
// The same without flags, connecting to ip4 (network order, 0: none) or
// ip6 (all zero or NULL: none) with the address family af (PROTO_IPV4/6).
int cl_com_open_target_ip(cl_com_handle *h, int target, int *fd, const struct timeval *timeout,
                          uint32_t ip4, const uint8_t *ip6, int af, cl_clogh *log);
// Gives fd back: how CL_COM_RELEASE_KEEP or CL_COM_RELEASE_CLOSE (any
// other value: EINVAL before anything else). EEXIST when the primary is
// not open. Giving back an unknown or closed added connection stops the
// process.
int cl_com_close_target(cl_com_handle *h, int target, int fd, int how, cl_clogh *log);
// Replaces an unreferenced primary connection (*fd its fd, or -1) by a new
// one, whose fd comes back in *fd. EINVAL for another fd, EBUSY when it is
// referenced.
int cl_com_reopen_target(cl_com_handle *h, int target, int *fd, const struct timeval *timeout,
                         cl_clogh *log);
// Closes the primary connection whatever its references: 0, or -1 when no
// node can be chosen.
int cl_com_shutdown_target(cl_com_handle *h, int target, cl_clogh *log);
// 1 when a node can be chosen and has the target valid, else 0.
int cl_com_target_available(cl_com_handle *h, int target);
// 1 when, in addition, its primary connection is open.
int cl_com_target_is_ready(cl_com_handle *h, int target);
// Copies the chosen node's name: 0; -1 with the choice's errno, or ENOSPC
// when it does not fit (the first size characters copied, unterminated).
int cl_com_get_target_name(cl_com_handle *h, int target, char *buf, size_t size);
// The chosen node's name (owned by its pnode), or NULL.
const char *cl_com_see_target_name(cl_com_handle *h, int target);
// Adds the fds of every open connection (primary and added) of target to
// set and raises *highest: the node of a node handle or (no handle) the
// local node; for a cluster handle every node with the target valid. 0, or
// -1 with EINVAL (bad target or handle), ENODEV (no local node), ENOENT
// (target valid for no such node).
int cl_com_load_fd_set(cl_com_handle *h, int target, fd_set *set, int *highest, cl_clogh *log);
// On handle release: closes unreferenced target connections of its nodes
// whose pnode has a single reference, unless cache_targets is set.
void cl_com_p_check_and_disconnect_handle(cl_com_handle *h, cl_clogh *log);
// Targets allowed or refused in this process, once for its life
// (contradicting an earlier choice stops the process).
void cl_com_p_allow_offline_target(cl_clogh *log);
void cl_com_p_disallow_offline_target(cl_clogh *log);
void cl_com_p_allow_online_target(cl_clogh *log);
void cl_com_p_disallow_online_target(cl_clogh *log);
// Keep connections open after the last handle of their node goes.
void cl_com_p_cache_targets(void);
// "offline", "online" or "unknown".
const char *cl_com_p_get_target_name(int target);

// Test seams: the port (host order) a target connects to; the exchange's
// wait without a time-out (0: the default).
void cl_com_p_set_target_port_for_test(int target, uint16_t port);
void cl_com_p_set_exchange_wait_for_test(int seconds);

#ifdef __cplusplus
}
#endif
