// The IP layer of the network monitor: the tree of this node's primary
// interfaces, their subnets and addresses, and the relocatable package
// addresses it puts on them, takes off again, leaves in place at a detached
// halt (the detach file) and takes back at the next start.
//
// Tree: one hxlinkd_intf per interface the configuration marks primary
// (it carries an address), in configuration order; one hxlinkd_subnet per
// IPv4 subnet and one per IPv6 address of the interface; one hxlinkd_ip per
// stationary address (lif 0) and per package address added here. Standby
// interfaces are published up but get no record. Each list owns its
// records. A configuration change that gives a known interface a new
// subnet or takes its primary mark away rebuilds that interface's record;
// an interface that leaves with package addresses has them removed first.
//
// Package addresses: requests are maps {"op" add|test|remove, "address",
// "subnet", "package"}; results are errno values (0 success, 22 refused,
// 17 already added, 99 never added). IPv4 addresses go on the alias
// "<intf>:<n>" with the lowest n free in the tree and on the system; IPv6
// ones on the interface itself. Addresses are recorded, logged and keyed
// in the status database by their canonical text, so an add and a remove
// written differently find each other.
//
// Reset record: the node's safety timer takes the package addresses off
// when it resets the node, also when this daemon is hung or killed. The
// layer hands it the whole set of package addresses at every change, and
// before an address goes on the system, so that the record never misses
// one (deadman_soft.h).
//
// Detach file "$HMRUN/.hxlinkd.detached_ips" (yo text, 0600): "packages"
// [{"package_name", "ips": [{"ip_addr", "subnet", "netmask", "interface",
// "lif_index"}]}] and "primary_interfaces" [{"primary_interface",
// "primary_interface_failure"}]. It is read and rewritten under the lock
// file beside it, so hxlinkd_sweep and a starting monitor never lose each
// other's changes; a file that does not parse is renamed "<file>.bad".
//
// Everything the layer does to the system goes through hxlinkd_ip_sys (the
// address ioctls on the layer's sockets by default); the cluster comes from
// the status proxy unless a source is set. One thread; libhmbase.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <netinet/in.h>

struct cl;
struct cl_map;
struct cl_clogh;
struct deadman_soft_addr;

#define HXLINKD_DETACH_FILE "$HMRUN/.hxlinkd.detached_ips"
#define HXLINKD_PACKAGE_NAME_LEN 40
#define HXLINKD_MAX_ADDR_STR_LEN 128

struct hxlinkd_intf;
struct hxlinkd_subnet;

struct hxlinkd_ip {
    std::string address;       // canonical text
    hxlinkd_subnet *subnet = nullptr;
    int lif_index = 0;         // IPv4 alias number; 0 for lif 0 and IPv6
    int is_stationary = 0;     // 1: an address of the configuration
    char package[HXLINKD_PACKAGE_NAME_LEN] = {};
};

struct hxlinkd_subnet {
    std::string subnet;        // text
    std::string netmask;       // text (IPv6: the prefix mask as an address)
    hxlinkd_intf *interface = nullptr;
    int ipv6 = 0;
    int ip_up = 1;
    int status_up = 1;
    std::vector<std::unique_ptr<hxlinkd_ip>> ips;
};

struct hxlinkd_intf {
    uint32_t id = 0;           // interface id of the configuration
    char name[16] = {};
    char hw_path[32] = {};     // key of the interface's status entry
    int is_up = 1;
    int ip_up = 1;
    int link_up = 1;
    int disabled = 0;
    int expired = 0;
    std::vector<std::unique_ptr<hxlinkd_subnet>> subnets_on_intf;
};

extern std::vector<std::unique_ptr<hxlinkd_intf>> hxlinkd_ip_primary_intfs;
extern int hxlinkd_ip_num_ipv6_configured;
extern int hxlinkd_ip_fd4;
extern int hxlinkd_ip_fd6;

// What the layer asks of the system and of its surroundings. Addresses in
// network order; results errno values as in hm_ipaddr.h.
struct hxlinkd_ip_sys {
    int (*add_ip)(in_addr_t subnet, in_addr_t addr, in_addr_t netmask, const char *if_name, int lif);
    int (*add_ip6)(const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask, const char *if_name,
                   int lif);
    int (*delete_ip)(in_addr_t subnet, in_addr_t addr, const char *lif_name);
    int (*delete_ip6)(const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask, const char *if_name);
    // The IPv4 address of an interface or alias name: 0 and *addr, or an
    // errno value when it has none.
    int (*lif_addr)(const char *lif_name, in_addr_t *addr);
    // 1 when the address is on "<if_name>:<lif>" (IPv4) or on if_name (IPv6).
    int (*verify_ip)(const char *address, const char *if_name, int lif);
    int (*verify_ip6)(const char *address, const char *if_name, int lif);
    cl *(*current_cluster)(void);
    // No configuration: the process ends (status 1) by default.
    void (*no_cluster)(void);
    // Replaces the node's record of the package addresses its safety timer
    // takes off at a reset (deadman_soft_write_addresses on the node's
    // record by default): 0, or -1 with errno.
    int (*record_addresses)(const deadman_soft_addr *addrs, int count);
};
// Installs sys (null: the defaults) and forgets the tree.
void hxlinkd_ip_set_sys(const hxlinkd_ip_sys *sys);
hxlinkd_ip_sys hxlinkd_ip_default_sys(void);

// Opens the address sockets, builds the tree and takes detached addresses
// back. 0, or -1 when a socket cannot be opened (logged).
int hxlinkd_ip_init(const char *daemon_name);
// Frees the tree and closes the sockets (the system's addresses stay).
void hxlinkd_ip_reset(void);

// The tree.
void hxlinkd_ip_update_config(void);
void hxlinkd_ip_update_config_from(cl *c);
hxlinkd_intf *hxlinkd_ip_lookup_intf_by_id(uint32_t id);
hxlinkd_intf *hxlinkd_ip_lookup_intf_by_name(const char *name);
hxlinkd_subnet *hxlinkd_ip_lookup_subnet(const char *subnet);
hxlinkd_subnet *hxlinkd_ip_lookup_subnet_on_intf(hxlinkd_intf *intf, const char *subnet);
hxlinkd_ip *hxlinkd_ip_lookup_ip_by_addr_str(const char *address, const char *subnet);
// The next logical interface number from first on; ENOSPC (negated) when
// no alias name of the interface fits the interface-name limit.
int hxlinkd_ip_get_next_available_lif_index(hxlinkd_intf *intf, int first, int ipv6);

// Package addresses.
int hxlinkd_add_or_test_ip(const cl_map *request);
int hxlinkd_remove_ip(const cl_map *request);
void hxlinkd_remove_all_ips(void);
// 0 written (or nothing to write), -1 when the write failed (logged; the
// addresses stay).
int hxlinkd_write_reloc_ips_to_file(void);
// 1 when a detach file was found (and consumed), else 0.
int validate_and_reattach_ips(void);
// detach 1: the detach file; 0: every package address removed.
void hxlinkd_ip_shutdown(int detach);

// Failure state (link and IP reports, enable and disable). Reports turn
// into the records' state and the interface and subnet entries; no package
// address is ever moved for a failure. A report naming no primary
// interface or no known subnet is logged and ignored. An IP-up report that
// finds the link recorded down takes it up and clears the link bit too.
void hxlinkd_ip_intf_change_link_status(uint32_t intf_id, int up);
void hxlinkd_ip_intf_change_ip_status(const char *subnet, int up);
void hxlinkd_ip_intf_up(hxlinkd_intf *intf);
void hxlinkd_ip_intf_down(hxlinkd_intf *intf);
// 0, or EALREADY (114) when the interface is in that state already.
int hxlinkd_ip_enable_intf(hxlinkd_intf *intf);
int hxlinkd_ip_disable_intf(hxlinkd_intf *intf);
// 1 when the interface of the subnet has its link (IP layer) down; 0 also
// for a subnet not in the tree.
int hxlinkd_ip_intf_is_link_down(const char *subnet);
int hxlinkd_ip_intf_is_ip_down(const char *subnet);
// Called for each subnet of an interface whose link came back, so that its
// local addresses are judged afresh (the reachability monitor's hook; none
// while that monitor is not running).
void hxlinkd_ip_set_link_recovery_hook(void (*fn)(hxlinkd_subnet *subnet));

// The clean-up tool's work (hxlinkd_sweep): removes the package's addresses
// listed in the detach file and rewrites the file without the package. 0
// (also when there is no file or no such package), 1 when an address could
// not be removed or the file could not be read or rewritten.
int hxlinkd_sweep_package(const char *package, cl_clogh *log);

// Canonical text of an address or subnet ("" when it does not parse; an
// IPv6 text loses a "/prefix").
std::string hxlinkd_ip_canonical(const char *text);
