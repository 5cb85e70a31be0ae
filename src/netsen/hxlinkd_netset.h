// The network monitor's request protocol on its role-based sockets: a
// request is a cl_map text {"op", "address", "subnet", "package"} or
// {"op", "interface"} in one framed message; the reply a cl_map {"result"}
// holding an errno value (0 success). Address requests need root for add
// and test and package administration for remove (checked against the
// package the address was added for); interface requests need root.
//
// Daemon side: handle_modnet_msg is the socket server's client function; a
// request must arrive whole within the server's read time, and the client
// is dropped 10 s after its reply. Client side: send_to_hxlinkd.
#pragma once

struct cl_map;

#define HXLINKD_NAME "hxlinkd"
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

// Client side: 0, or -1 with errno (the daemon's result, or 12 ENOMEM, 70
// ECOMM no connection, 67 ENOLINK the exchange failed).
int send_to_hxlinkd(cl_map *request);
int hxlinkd_client_add_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_test_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_remove_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_enable_interface(const char *interface);
int hxlinkd_client_disable_interface(const char *interface);
