// Network status entries: what the network monitor publishes in the status
// database of hxcored about this node's interfaces, subnets and package
// addresses, with a local copy of what was published.
//
// Entries (type, key, value = a pass-through container whose global part
// has the size given and no items; numbers 32-bit big-endian; status 1
// down, 2 up; every value starts with: 0, layout version, 1, 0):
//   1  interface       hardware path   80 bytes, version 4: 16 name (16),
//                                      32 status, 36 and 52 peer names
//                                      (empty), 68 0, 72 disabled,
//                                      76 failure bits (1 IP, 2 link)
//   4  IPv4 subnet     subnet text     28 bytes, version 4: 16 interface
//   13 IPv6 subnet     subnet text        id, 20 status, 24 0
//   7  IPv4 address    address text    44 bytes, version 1: 16 text (16),
//                                      32 address, 36 package id, 40 status
//   14 IPv6 address    address text    88 bytes, version 1: 16 text (46),
//                                      62 address, 80 package id, 84 status
// An address key is the canonical text of the address (a prefix length
// cut off), so an add and a remove written differently meet in one entry.
// The package id is the current cluster's id of the request's package, 0
// for none, an unknown one or "_HM_SHUTDOWN".
//
// An interface published with the status it already has sends nothing; a
// subnet is set every time. While stand-alone (set at start in stand-alone
// mode and when hxcored goes away) nothing reaches the database and every
// operation succeeds. A database failure is the loss of hxcored: logged,
// then the process ends (the seam's dead call).
//
// libhmbase; one thread.
#pragma once

#include <stdint.h>

#include <string>

struct cl_com_handle;
struct cl_map;

#define HXLINKD_SDB_INTF 1
#define HXLINKD_SDB_SUBNET 4
#define HXLINKD_SDB_SUBNET6 13
#define HXLINKD_SDB_IP 7
#define HXLINKD_SDB_IP6 14
#define HXLINKD_SDB_INTF_SIZE 80
#define HXLINKD_SDB_SUBNET_SIZE 28
#define HXLINKD_SDB_IP_SIZE 44
#define HXLINKD_SDB_IP6_SIZE 88
#define HXLINKD_STATUS_DOWN 1
#define HXLINKD_STATUS_UP 2
#define HXLINKD_FAIL_IP 1
#define HXLINKD_FAIL_LINK 2
#define HXLINKD_SHUTDOWN_PACKAGE "_HM_SHUTDOWN"

// The database and the world behind the entries; the defaults use the
// status-database client on the handle of hxlinkd_sdb_set_handle, the
// status proxy's current cluster, and end the process.
struct hxlinkd_sdb_ops {
    int (*create)(uint32_t type, const char *key);
    int (*set)(uint32_t type, const char *key, uint32_t len, const void *value);
    int (*create_and_set)(uint32_t type, const char *key, uint32_t len, const void *value);
    int (*remove)(uint32_t type, const char *key);
    uint32_t (*package_id)(const char *package); // 0 when unknown
    void (*dead)(void);                          // does not return in the daemon
};
// Installs ops (null: the defaults) and forgets every local entry.
void hxlinkd_sdb_set_ops(const hxlinkd_sdb_ops *ops);
void hxlinkd_sdb_set_handle(cl_com_handle *node);

int hxlinkd_sdb_init(const char *daemon_name);
void hxlinkd_sdb_hxcored_is_down(void);
void hxlinkd_sdb_set_standalone(int on);

void hxlinkd_sdb_set_intf_status_up(const char *name, const char *key);
void hxlinkd_sdb_set_intf_status_down(const char *name, const char *key);
void hxlinkd_sdb_set_intf_failure_type(const char *name, uint32_t bits);
void hxlinkd_sdb_clear_intf_failure_type(const char *name, uint32_t bits);
void hxlinkd_sdb_set_intf_disabled(const char *name);
void hxlinkd_sdb_set_intf_enabled(const char *name);
void hxlinkd_sdb_delete_intf_entry(const char *name);

void hxlinkd_sdb_set_subnet_status_up(uint32_t intf_id, const char *subnet);
void hxlinkd_sdb_set_subnet_status_down(uint32_t intf_id, const char *subnet);
void hxlinkd_sdb_delete_subnet_entry(const char *subnet);

// request: "address" (text, an IPv6 one may end in /prefix), "package".
// 0, or EINVAL for an address that does not parse (nothing published).
int hxlinkd_sdb_create_and_set_ip_entry(const cl_map *request);
int hxlinkd_sdb_set_and_delete_ip_entry(const cl_map *request);

// The canonical key of an address text ("" when it does not parse).
std::string hxlinkd_sdb_ip_key(const char *address);
// The values as published (for tests and the fuzz targets).
std::string hxlinkd_sdb_intf_value(const char *name, uint32_t status, uint32_t disabled, uint32_t failure);
std::string hxlinkd_sdb_subnet_value(uint32_t intf_id, uint32_t status);
// Empty when the key is not an address.
std::string hxlinkd_sdb_ip_value(const char *key, uint32_t package_id, uint32_t status);
// Local copies: whether an entry is kept, and an address's package.
int hxlinkd_sdb_has_intf(const char *name);
int hxlinkd_sdb_has_subnet(const char *subnet);
int hxlinkd_sdb_has_ip(const char *key);
