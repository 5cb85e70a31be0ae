// Linux side of the network functions: the bound name-service functions,
// the IPv4 interface entries (SIOCGIFCONF) and IPv6 addresses
// (/proc/net/if_inet6), the link-state ioctl choice, gratuitous ARP and
// unsolicited neighbour advertisements, and the cached list of the node's
// usable interface addresses (cl_get_interfaces) that the transport and
// node probing use to choose their own addresses.
//
// Callers: hm_net (lookups), hm_ipaddr (announcements, IPv6 lookups), the
// framed transport and node probing (interface list), the network monitor
// (link-state ioctl). The name-service slots and the interface cache are
// process wide without a lock: one thread builds and clears them. Announcements use sockets of their own and are sent once.
#pragma once

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_addr.h"

#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#define HM_IFREQ_SIZE 40          // one SIOCGIFCONF entry
#define HM_IFCONF_STEP 10         // entries added per SIOCGIFCONF attempt
#define HM_ARP_PAYLOAD_LEN 256
#define HM_NA_FRAME_LEN 72
#define HM_IF_INET6_PATH "/proc/net/if_inet6"

// One line of /proc/net/if_inet6.
struct ip6_system_info {
    char if_name[16];
    int scope;
    uint16_t if_flags;
    uint8_t addr[16];    // network order
    uint8_t netmask[16]; // network order
};

// An interface address: IPv4 words in host order, IPv6 in network order.
union cl_intf_addr {
    uint32_t ip4;
    uint8_t ip6[16];
};

// One usable interface address (68 bytes).
struct cl_intf {
    char name[16];
    union cl_intf_addr addr;
    union cl_intf_addr broadcast; // IPv6: ff02::1
    union cl_intf_addr netmask;
    int address_family;           // PROTO_IPV4 or PROTO_IPV6
};

// A byte range for in_cksum.
struct hm_cksum_range {
    const void *data;
    size_t len;
};

#ifdef __cplusplus
extern "C" {
#endif

extern const hm_addr6_t mcast_ip6_addr; // ff02::1

// Binds the name-service slots (and the password functions); called once
// at start-up. Lookups before it fail.
void hm_load_nameservice(void);
struct hostent *hm_gethostbyname(const char *name);
struct servent *hm_getservbyname(const char *name, const char *proto);
// getaddrinfo with hints of exactly these flags, family and type; EAI_FAIL
// when nothing is bound.
int hm_getaddrinfo_platform(const char *name, const char *service, int family, int flags,
                            int socktype, struct addrinfo **result);

// Number of IPv4 interface entries (aliases included), or -1.
int hm_get_interface_count(int s);
// Number of lines of /proc/net/if_inet6, or -1.
int hm_get_interface6_count(int s);
// Appends one record per IPv6 address to list: 0, or -1 when the flags of
// an interface cannot be read (the records read so far stay).
int hm_get_interface6_info(int s, cl_list2 *list);
// 0 and a copy of the first record on the subnet; ENOENT otherwise.
int hm_get_interface6_info_from_subnet6(int s, const uint8_t *subnet, struct ip6_system_info *info);
// 0 and a copy of the record holding addr (info may be NULL); -1 when none.
// Every call reads the system, so addresses added or removed since an
// earlier call are seen.
int hm_get_interface6_info_from_ip6(int s, const uint8_t *addr, struct ip6_system_info *info);

void add_ip6_system_info(cl_list2 *list, struct ip6_system_info *info);
struct ip6_system_info *lookup_subnet6_in_ip6_system_info(cl_list2 *list, const uint8_t *subnet);
struct ip6_system_info *lookup_ip6_addr_in_ip6_system_info(cl_list2 *list, const uint8_t *addr);
void delete_ip6_system_info(struct ip6_system_info *info);
// Frees every record and the list; *list becomes NULL.
void cleanup_ip6_system_info(cl_list2 **list);

// SIOCETHTOOL, SIOCGMIIPHY or SIOCDEVPRIVATE: the ioctl that reports the
// interface's link state; -1 when it cannot be told.
int hm_get_mii_ioctl(int s, const char *if_name);

// One gratuitous ARP reply for addr (network order) on the interface: 0 or
// an error number. The address must be on the interface.
int hm_arp_send(in_addr_t addr, const char *if_name);
// One unsolicited neighbour advertisement: 0, an error number, or a
// resolver error code.
int hm_ndp_send(const uint8_t *addr, const char *if_name);
// Builds the 256-byte ARP payload / 72-byte advertisement (checksum set).
void hm_build_arp_payload(uint8_t *buf, in_addr_t addr, const uint8_t *hw);
void hm_build_na_frame(uint8_t *buf, const uint8_t *addr, const uint8_t *hw);
// The ICMPv6 checksum of a 72-byte advertisement (RFC 4443 2.3, over the
// pseudo-header and the ICMPv6 bytes with the checksum field taken as 0).
uint16_t calculate_icmpv6_checksum(const uint8_t *frame);
// Internet checksum (RFC 1071) of the ranges taken as one byte string, as a
// number whose big-endian bytes go into the packet.
uint16_t in_cksum(const struct hm_cksum_range *ranges, int count);

// 0 with a new array (caller frees with hm_free) of the usable addresses
// of family PROTO_IPV4, PROTO_IPV6 or PROTO_BOTH; -1 when there are none.
// Answers from a process-wide cache after the first successful read.
int cl_get_interfaces(struct cl_intf **intfs, int *count, int family, cl_clogh *h);
// Forgets the cache.
void cl_clear_interfaces(void);

#ifdef __cplusplus
}
#endif
