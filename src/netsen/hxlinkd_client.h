// The network monitor's request protocol on its role-based sockets, and
// its client side (commands and scripts: hxnetset).
//
// A request is a cl_map text {"op", "address", "subnet", "package"} or
// {"op", "interface"} in one framed message; the reply a cl_map {"result"}
// holding an errno value (0 success). Address requests need root for add
// and test and package administration for remove (checked against the
// package the address was added for); interface requests need root. The
// daemon side is in hxlinkd_netset.h.
#pragma once

#include <stdint.h>

struct cl_map;

#define HXLINKD_NAME "hxlinkd"

// A received request or reply as a map, or null when it is not one
// NUL-terminated text (outside input: checked before it is parsed).
cl_map *hxlinkd_parse_map(const void *data, uint32_t len);

// 0, or -1 with errno (the daemon's result, or 12 ENOMEM, 70 ECOMM no
// connection, 67 ENOLINK the exchange failed).
int send_to_hxlinkd(cl_map *request);
int hxlinkd_client_add_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_test_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_remove_ip(const char *address, const char *subnet, const char *package);
int hxlinkd_client_enable_interface(const char *interface);
int hxlinkd_client_disable_interface(const char *interface);
