// The network monitor's request protocol on its role-based sockets, daemon
// side: the protocol and its client side are in hxlinkd_client.h (included
// here).
//
// handle_modnet_msg is the socket server's client function; a request must
// arrive whole within the server's read time, and the client is dropped
// 10 s after its reply.
#pragma once

#include "netsen/hxlinkd_client.h"

struct cl_map;

#define HXLINKD_DROP_SECONDS 10

struct cl;

// Daemon side. Starts the socket server (per-user sockets from the access
// policies of source's cluster, one client at a time, a request read whole
// within the drop time): 0, or -1 with errno.
int hxlinkd_netset_start(cl *(*source)(void));
void handle_modnet_msg(int fd);
int handle_ip_command(const cl_map *request, int fd);
int handle_interface_command(const cl_map *request, int fd);
// What the handlers ask of the socket server (the server's functions by
// default; null restores them).
struct hxlinkd_netset_auth {
    int (*get_priv)(int fd, const char *package);
    int (*is_root_client)(int fd);
    const char *(*user_name)(int fd);
};
void hxlinkd_netset_set_auth(const hxlinkd_netset_auth *auth);
