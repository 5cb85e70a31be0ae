// Relocatable IP addresses on the node's interfaces: find the interface of
// a subnet, choose the next free logical interface (eth0:1, eth0:2 ...) for
// an IPv4 address, add an address with its netmask and broadcast and
// announce it, delete it, and check after a restart that it is still there.
//
// IPv4 addresses live on logical interfaces named "%s:%d" after the
// physical one (index 0 is the physical interface itself); IPv6 addresses
// go on the physical interface with a prefix length. All work is interface
// ioctls (retried by hm_ioctl) on a socket the caller owns: IPv4 datagram
// or stream for IPv4, IPv6 for IPv6. No state; the caller serialises the
// changes of one interface. Results are 0 or an error number.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// The physical interface whose primary address is on subnet, and its
// netmask; ENOENT when none.
int hm_find_interface_by_subnet(int s, in_addr_t subnet, char *if_name, size_t if_name_size,
                                in_addr_t *netmask);
// The interface holding an address on the IPv6 subnet and that address's
// netmask; ENOENT when none.
int hm_find_interface6_by_subnet6(int s, const uint8_t *subnet, char *if_name, size_t if_name_size,
                                  uint8_t *netmask);
// The lowest logical index not in use for if_name (0 when the interface
// has no IPv4 address and no logical interface).
int hm_get_next_if_index(int s, const char *if_name, int *index);
// 0: IPv6 addresses need no logical index.
int hm_get_next_if6_index(void);
// Adds address/netmask on "if_name:index" with its broadcast, brings it up
// and sends a gratuitous ARP; a failure after the address was set removes
// it again.
int hm_add_ip(int s, in_addr_t subnet, in_addr_t addr, in_addr_t netmask, const char *if_name,
              int index);
// Adds the address with the netmask's prefix and sends a neighbour
// advertisement; a failed advertisement removes it again.
int hm_add_ip6(int s, const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask,
               const char *if_name, int index);
// Removes the address of a logical interface (the name must hold ':').
int hm_delete_ip(int s, in_addr_t subnet, in_addr_t addr, const char *lif_name);
// Removes the IPv6 address, also from an interface that is down; an
// address that is not there is an error (EADDRNOTAVAIL).
int hm_delete_ip6(int s, const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask,
                  const char *if_name);
// 1 when "if_name:index" (index 0: if_name) holds expected_ip, 0 when it
// holds another; the error number when its address cannot be read.
int hm_verify_ip_on_intf(int s, const char *expected_ip, const char *if_name, int index);
// 1 when the interface holding expected_ip is if_name, else 0.
int hm_verify_ip6_on_intf(int s, const char *expected_ip, const char *if_name, int index);

#ifdef __cplusplus
}
#endif
