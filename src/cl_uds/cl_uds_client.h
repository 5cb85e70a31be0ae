// Client side of the Unix sockets through which commands, scripts and
// daemons reach the assistant daemons and the metrics daemon.
//
// Role-based sockets: a daemon listens on "$HMRUN/.<daemon>.<user>.socket"
// for each permitted user ("root" always, "ANY_USER" for everybody, others
// from the access policies) and grants the privilege of the socket a
// client came through; a client tries root, its own user, then ANY_USER.
// Plain sockets: "<dir>/.<daemon>.<user>.socket" with a settable directory
// ("$HMRUN" by default). Platform variables are expanded when connecting.
// The directory setting is process-wide and unlocked.
#pragma once

#include <stddef.h>

#define CL_UDS_PATH_MAX 4095
#define CL_UDS_ANY_USER "ANY_USER"

// Connects to the most privileged role-based socket of daemon this
// process may use: 0 with a registered connection in *fd; -1 when the
// user name cannot be found; otherwise the last attempt's result with the
// errno of the attempt on the user's own socket.
int cl_rba_uds_client_connect(int *fd, const char *daemon);
// Formats "$HMRUN/.<daemon>.<user>.socket" into buf (CL_UDS_PATH_MAX + 1
// bytes); the formatted length.
int cl_rba_uds_get_socket_path(const char *daemon, const char *user, char *buf);

// Connects to the plain socket of user "root": the connect's result.
int cl_uds_client_connect(int *fd, const char *daemon);
// Formats the plain path into buf (CL_UDS_PATH_MAX + 1 bytes); its length.
int cl_uds_get_socket_path(const char *daemon, const char *user, char *buf);
// A directory replaces the socket directory with a copy; NULL returns to
// "$HMRUN".
void cl_uds_client_set_socket_dir(const char *dir);
void uds_set_socket_dir(const char *dir);
extern char *cl_uds_socket_dir;

// Where the user name comes from; a test may replace it.
extern const char *(*cl_uds_p_user_name_func)(void);
