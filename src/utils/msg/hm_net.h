// Network functions: retried socket and ioctl wrappers, hm_select on the
// safety-timer clock, names under the process's IP mode, and the printing,
// parsing, masking and comparing of IPv4 and IPv6 addresses.
//
// Every program calls the socket functions through these wrappers; they
// survive interrupted and transiently failing calls (EINTR, ENOMEM,
// ENOBUFS, ENOSR) and end the process through the fatal stop when the
// kernel keeps failing a stream call (a datagram call returns its error
// instead). The system calls go through hm_net_sys (hm_net_sys.h) so that
// tests can inject failures.
//
// Misuse by our own code (short buffers, prefixes out of range, texts
// without '/', unknown families) is an assertion or a fatal stop: text from
// outside must be checked (hm_check_ip_addr_text) before it reaches the
// parsing helpers.
#pragma once

#include <netdb.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

// Address families of interface records and of the preferred family.
#define PROTO_NONE 100
#define PROTO_IPV4 101
#define PROTO_IPV6 102
#define PROTO_BOTH 103

// IP modes of the process.
#define IPMODE_IPV4 1
#define IPMODE_IPV6 2
#define IPMODE_BOTH 3

#define BITS_PER_BYTE 8
#define HM_RETRY_LIMIT 10          // retries answered "again" by check_retry
#define HM_IOCTL_RETRY_PAUSE_US 10000
#define MAX_HOST_NAME_LENGTH 64    // host-name cache, with its NUL
#define MAX_SUPPORTED_HOST_NAME 40 // local names must be shorter
#define MAX_FULL_HOST_NAME_LENGTH 65
#define HM_ADDR_TEXT_MIN 46        // buffers of hm_addr_ntop and the like
#define HM_SOCKADDR_TEXT_MIN 58    // buffers of hm_sockaddr_to_string

typedef uint8_t hm_addr6_t[16];

// Flags of hm_is_address_loopback.
#define HM_LOOPBACK_MAPPED 1 // ::ffff:127.0.0.1 counts as loopback
#define HM_LOOPBACK_UNIX 2   // the local-session marker (AF_UNIX) counts

#ifdef __cplusplus
extern "C" {
#endif

extern int hm_ipmode;                   // starts IPMODE_BOTH
extern int user_specified_override_flag; // 1: the preferred family keeps hm_ipmode
extern const hm_addr6_t zero_ip6_addr;
extern const struct in6_addr ipv4_mapped_loopback_addr;

// One socket option that a retried connect carries to its new socket.
struct hm_sock_opt {
    int level;       // 0 ends the table
    int option;
    union {
        int i;
        struct linger l;
    } value;
    socklen_t len;
};
extern struct hm_sock_opt sock_opts[];

// ---- retried system calls: each returns what the system call returns and
// leaves errno as the last call left it.

// 1 when the call should be tried again (result -1 with a transient error
// and retry <= 10; logged). Past the limit: logs it; 0 for "select" and
// "ioctl", otherwise the fatal stop.
int check_retry(int retry, const char *call_name, int result, int error);

int hm_accept(int s, struct sockaddr *addr, socklen_t *len);
ssize_t hm_sendmsg(int s, const struct msghdr *msg, int flags);
ssize_t hm_recv(int s, void *buf, size_t size, int flags);
ssize_t hm_sendto(int s, const void *data, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen);
ssize_t hm_recvfrom(int s, void *buf, size_t size, int flags, struct sockaddr *from,
                    socklen_t *fromlen);
// Retried on EINTR, ENOMEM, ENOBUFS, ENOSR with a 10 ms pause; -1 after the
// twelfth failure.
int hm_ioctl(int fd, unsigned long request, void *arg);
// Retried on EINTR, at most 11 selects; the time-out (if any) shrinks by the
// time spent on the safety-timer clock and is written back.
int hm_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
// connect; after EINTR the attempt is made again on a new socket (stored
// in *s) with the same options and flags.
int hm_connect(int *s, const struct sockaddr *addr, socklen_t len);

// ---- names and families

// 0 or a getaddrinfo error; EAI_FAIL when the IP mode refuses the family.
int hm_getaddrinfo(const char *name, const char *service, int family, int flags,
                   int socktype, struct addrinfo **result);
int hm_is_ipv6only_hostname(void);
// The local host name up to its first '.': 0, or -1 with EINVAL when it
// does not fit (with its NUL) in size bytes. The name is read once and kept.
int hm_gethostname(char *buf, size_t size);
// Forgets the kept name (for a test's child that moved to another UTS
// namespace, where the host has another name).
void hm_forget_hostname(void);
// 1 and the canonical name of name (none: the local host), else 0.
int hm_get_full_hostname(const char *name, char *buf, size_t size);
// Pointer to the first '.' of the name, or NULL.
const char *hm_get_domain_name(const char *hostname);
int hm_is_default_hostname(void);
int hm_get_preferred_af(void);
int hm_switch_preferred_af(void);
int ipv6_enabled(void);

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

// ---- socket buffers

int hm_get_socket_buf_size(int s, int option, uint64_t *size);
int hm_set_socket_buf_size(int s, int option, uint64_t *size);

#ifdef __cplusplus
}
#endif
