// The status relay daemon hxrelayd, which answers a package's environment
// from the cluster record its status proxy keeps: the text environment of
// a legacy package or the attributes of a modular one; and its client.
//
// The daemon is reached over its role-based Unix socket. When no socket
// answers, the client asks the local configuration daemon to check the
// relay daemon and restart it (a RELAY_CHECK_REQ datagram, op 74, to
// 127.0.0.1 or ::1 port 5302), waits for its answer and connects once more.
// Every call blocks the caller's thread.
//
// The reply is one framed message of NUL-terminated parts: the result (an
// errno value as decimal text), then on success the kind ("LEGACY" or
// "UPCC") and the payload. A reply whose parts do not fit in its body, or
// of another kind, is refused with EPROTO.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct cl;
struct yo;
struct cl_clogh;

#define HXRELAYD_NAME "hxrelayd"
#define HXRELAYD_OP_GET_PKG_ENV "get_pkg_env_yo"
// Clients served at once over every socket of the daemon.
#define HXRELAYD_CLIENT_THRESHOLD 40
// Seconds a client may take to send the rest of a request it began.
#define HXRELAYD_READ_TIMEOUT_SECS 10

#define HXRELAYD_KIND_LEGACY 0
#define HXRELAYD_KIND_UPCC 1

// 0 with *kind HXRELAYD_KIND_LEGACY and *text (freed with hm_free), or
// HXRELAYD_KIND_UPCC and *map (freed with yo_delete); -1 with errno:
// ECOMM no socket accepts before and after the restart check, ENOLINK the
// request could not be sent or the reply not received, EPROTO an
// unreadable reply, EINVAL no name, else the daemon's result.
int hxrelayd_client_get_pkg_env(const char *package_name, int *kind, yo **map, char **text, cl_clogh *log);

// The steps (0 or -1 with errno as above).
int hxrelayd_client_connect(int *fd, cl_clogh *log);
int hxrelayd_client_send(int fd, const yo *request, cl_clogh *log);
int hxrelayd_client_receive(int fd, int *kind, yo **map, char **text, cl_clogh *log);
// Decodes a reply body (what hxrelayd_client_receive does with it).
int hxrelayd_client_decode(const void *body, uint32_t len, int *kind, yo **map, char **text, cl_clogh *log);
// Sends the restart-check datagram to the local configuration daemon
// (127.0.0.1, or ::1 when no IPv4 socket binds or the IPv4 send fails)
// and waits for its answer (at most hxrelayd_restart_wait_secs).
void hxrelayd_check_for_restart(void);

// Seconds the restart check waits for the configuration daemon (30).
extern int hxrelayd_restart_wait_secs;

// ---- the daemon's answer (hxrelayd_server.cpp)

// The reply body to one request body (len bytes, yo text with its NUL)
// from the cluster record c (NULL while there is no view):
//   {op "get_pkg_env_yo", package_name N}, N configured and modular:
//       "0", "UPCC", the yo text of {attributes, prefixes (when it has
//       them)}, each ending in its NUL;
//   N configured, legacy: "0", "LEGACY", its environment text ("" none);
//   no view, or N unknown: "2";
//   anything else (not one yo text with its NUL, not a map, another op,
//   no name, a name of 1024 characters or more): "22".
std::string hxrelayd_reply(cl *c, const void *body, size_t len);
