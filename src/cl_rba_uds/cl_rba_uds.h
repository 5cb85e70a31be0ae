// The role-based Unix-socket server of the assistant daemons (hxprocd,
// hxgresd, hxdrilld, hxlinkd, hxrelayd): local commands and package
// scripts reach a daemon through "$HMRUN/.<daemon>.<user>.socket", and the
// socket a client came through names its user, because each socket's file
// permissions let only that user connect. The access-control policies of
// the cluster configuration give that user's role (privilege).
//
// Sockets:
//   "root"      mode 0600, the daemon's (root) own, privilege 40
//   <login>     mode 0600, then chowned to the user (group unchanged), the
//               user's role from the policies (user mode 2 only)
//   "ANY_USER"  mode 0006, the role the policies give ANY_USER (mode 2)
// User mode 1 serves the root socket only; user mode 2 derives the other
// sockets from the policies that match the local host (cl_rba_uds_setup_
// users, again after each configuration change): the last matching
// cluster policy's role for the whole cluster, raised to a higher package
// role where one is granted, the user then bound to exactly the packages
// granting it. An entry that the derivation confirms keeps its socket and
// its clients; the other changes re-create the socket and drop them.
//
// Clients: at most `threshold` at once over all sockets (0: no limit).
// When the limit is reached, a socket's listening descriptor leaves the
// select loop (its user is "pending") and later connections wait in the
// kernel's queue until a client goes; then the oldest pending user's next
// connection is accepted at once. The daemon's client function is called
// with the connection when it is readable; it reads one framed request
// (cl_rba_uds_read_request, which drops the client when that fails).
//
// Timers per client: the drop timer "DROP_TIMEOUT-<fd>" (a client that
// neither reads its reply nor closes loses its slot) and, when the daemon
// sets a read time-out, "READ_TIMEOUT-<fd>": armed at the accept and while
// a partial request is held, stopped when a whole request has been read,
// so a client that stalls in the middle of a request is dropped and never
// holds the daemon's loop.
//
// Old sockets of the daemon are removed at start by listing $HMRUN and
// unlinking the sockets named ".<daemon>.<user>.socket", without a shell:
// a blank or a quote in $HMRUN changes nothing.
//
// One server per process, on the select loop's thread (descriptor user
// "cl_rba_uds_select_id"). Our own misuse (an unknown descriptor where one
// of ours is required, a second start) is an assertion. Logging: module
// UTL. libhmbase.
#pragma once

#include <stdint.h>
#include <sys/types.h>

struct cl;

#define CL_RBA_UDS_ROOT_USER "root"
#define CL_RBA_UDS_ANY_USER "ANY_USER"
#define CL_RBA_UDS_SELECT_ID "cl_rba_uds_select_id"
#define CL_RBA_UDS_HOSTNAME_MAX 40

// User modes.
#define CL_RBA_UDS_ROOT_ONLY 1
#define CL_RBA_UDS_PER_USER 2

// Role privileges.
#define CL_RBA_PRIV_MONITOR 10
#define CL_RBA_PRIV_PACKAGE_ADMIN 20
#define CL_RBA_PRIV_FULL_ADMIN 30
#define CL_RBA_PRIV_ROOT 40

typedef void (*cl_rba_uds_client_fn)(int fd);

// Starts the server: removes the daemon's old sockets, listens on its root
// socket (0600, privilege 40) and in user mode 2 derives the other users.
// 0; -1 with errno when the local host name cannot be read (nothing is
// started then). A root socket that cannot be opened is logged by the
// transport; the server then runs without it.
int cl_rba_uds_init(const char *daemon, int user_mode, cl_rba_uds_client_fn client_msg, int threshold);
// Derives the per-user sockets from the current cluster (user mode 2; does
// nothing in mode 1).
void cl_rba_uds_setup_users(void);
// The same from the given cluster record (NULL: no configuration).
void cl_rba_uds_setup_users_from(cl *c);
// Where cl_rba_uds_setup_users takes the current cluster: the status
// proxy's record by default; NULL restores the default.
void cl_rba_uds_set_cluster_source(cl *(*source)(void));

// Logs "Dropping UDS fd %d." and deletes the client.
void cl_rba_uds_drop_fd(int fd);
// Arms the client's drop timer for seconds.
void cl_rba_uds_set_drop_timeout(int fd, int seconds);
// Read time-out of requests, for every client accepted from now on
// (0: none, the default).
void cl_rba_uds_set_read_timeout(int seconds);
// The daemon holds part of a request of fd (arms its read timer when it
// is not armed), or has read a whole one (stops it). Nothing for an
// unknown descriptor.
void cl_rba_uds_request_partial(int fd);
void cl_rba_uds_request_complete(int fd);
// Reads one framed request of a readable client without waiting (what a
// client function does first): 0 with the whole request in *data (*len
// bytes; the caller frees it with cl_msg_free) and the read timer
// stopped; 1 when only part of it has come (kept by the transport, the
// read timer armed); -1 when the read failed (the client is dropped).
int cl_rba_uds_read_request(int fd, void **data, uint32_t *len);
// Called with the descriptor whenever a client goes (before it is closed),
// so that the daemon forgets replies it owes it. NULL: none.
void cl_rba_uds_set_client_gone_func(cl_rba_uds_client_fn fn);

// The client's privilege for package (NULL: none): the higher of the
// ANY_USER socket's (10 without one) and its own user's.
int cl_rba_uds_get_priv(int fd, const char *package);
// 1 when the client came through the root socket or its user's privilege
// is 40; 0 otherwise, also for an unknown descriptor.
int cl_rba_uds_is_root_client(int fd);
// The user through whose socket the client came.
const char *cl_rba_uds_get_user_name(int fd);
// Number of clients connected now, and whether user is pending (for tests
// and dumps).
int cl_rba_uds_client_count(void);
int cl_rba_uds_user_pending(const char *user);
// The privilege of a user entry, or -1 when there is none.
int cl_rba_uds_user_priv(const char *user);

// Deletes every user entry, root included: closes every socket and client
// and unlinks the socket files. The server can then be started again.
void cl_rba_uds_shutdown(void);
