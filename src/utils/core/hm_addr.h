// Network addresses: the printing, parsing, masking and comparing of IPv4
// and IPv6 addresses, the address families of interface records and the
// text sizes of printed addresses.
//
// Pure functions over caller buffers and socket address records; they call
// nothing of the network. Misuse by our own code (short buffers, prefixes
// out of range, texts without '/', unknown families) is an assertion: text
// from outside must be checked (hm_check_ip_addr_text) before it reaches
// the parsing helpers.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

// Address families of interface records and of the preferred family.
#define PROTO_NONE 100
#define PROTO_IPV4 101
#define PROTO_IPV6 102
#define PROTO_BOTH 103

#define BITS_PER_BYTE 8
#define HM_ADDR_TEXT_MIN 46        // buffers of hm_addr_ntop and the like
#define HM_SOCKADDR_TEXT_MIN 58    // buffers of hm_sockaddr_to_string

typedef uint8_t hm_addr6_t[16];

// Flags of hm_is_address_loopback.
#define HM_LOOPBACK_MAPPED 1 // ::ffff:127.0.0.1 counts as loopback
#define HM_LOOPBACK_UNIX 2   // the local-session marker (AF_UNIX) counts

#ifdef __cplusplus
extern "C" {
#endif

extern const hm_addr6_t zero_ip6_addr;
extern const struct in6_addr ipv4_mapped_loopback_addr;

// ---- address text

const char *hm_inet_ntop(int af, const void *src, char *dst, socklen_t size);
int hm_inet_pton(int af, const char *src, void *dst);
// Numeric host text of the address; size >= 46.
const char *hm_addr_ntop(const struct sockaddr *sa, socklen_t salen, char *buf, size_t size);
// "a.b.c.d:port", "[v6]:port", the Unix path or "<unknown>"; size >= 58.
char *hm_sockaddr_to_string(const struct sockaddr *sa, char *buf, size_t size);
char *hm_sockaddr_to_string_without_port(const struct sockaddr *sa, char *buf, size_t size);
// Port in network order.
in_port_t hm_sockaddr_port(const struct sockaddr *sa);
// The length of the family's own structure, to pass or copy with the
// address: 110 for AF_UNIX, 16 for AF_INET, 28 for AF_INET6; any other
// family 128 (the caller holds it in a sockaddr_storage).
socklen_t hm_sockaddr_len(const struct sockaddr *sa);
// 0 when text is "address/prefix" with an address and a prefix that fit
// its family; -1 (EINVAL) otherwise. Outside text is checked with it
// before hm_parse_ip_addr.
int hm_check_ip_addr_text(const char *text);
// New zero-filled socket address (28 or 16 bytes) from "address/prefix";
// the caller frees it with hm_free. A bad text is an assertion failure.
struct sockaddr *hm_parse_ip_addr(const char *text, in_port_t port, socklen_t *len, int *prefix);
// IPv4 address (network order) of a dotted text, optionally with "/n";
// all ones when it is not one.
in_addr_t hm_get_ip_addr(const char *text);
in_addr_t hm_get_netmask(const char *text);
in_addr_t hm_calculate_subnet(const char *text);
int hm_convert_mac_address_to_string(char *buf, const uint8_t *bytes, uint32_t len_be);
const uint8_t *hm_get_ipv4_protocol_header(const uint8_t *packet);

// ---- masks and comparisons

in_addr_t hm_prefix_to_in_mask(int prefix);
void hm_prefix_to_netmask6(int prefix, uint8_t *mask);
void hm_prefix_to_in6_mask(int prefix, uint16_t *mask_words);
int hm_netmask_to_prefix(in_addr_t netmask);
int hm_netmask6_to_prefix(const uint8_t *netmask);
struct sockaddr *hm_new_netmask(const struct sockaddr *sa, int prefix);
int hm_same_subnet(const struct sockaddr *a, const struct sockaddr *b, const struct sockaddr *mask);
int hm_same_addr4(in_addr_t a, in_addr_t b, in_addr_t mask);
int hm_same_addr6(const uint8_t *a, const uint8_t *b, const uint8_t *mask);
int hm_same_ip(const struct sockaddr *a, const struct sockaddr *b);
int hm_is_address_loopback(const struct sockaddr *sa, int flags);
int hm_is_address_site_local(const char *text);
int hm_is_address_link_local(const char *text);

#ifdef __cplusplus
}
#endif
