// Network functions: names under the process's IP mode, with the
// network's addresses (utils/core/hm_addr.h) and its retried system calls
// (utils/linux/hm_net_retry.h), which this header includes.
//
// Every program calls the socket functions through the retried wrappers;
// the system calls go through hm_net_sys (utils/linux/hm_net_sys.h) so
// that tests can inject failures.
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

#include "utils/core/hm_addr.h"
#include "utils/linux/hm_net_retry.h"

// IP modes of the process.
#define IPMODE_IPV4 1
#define IPMODE_IPV6 2
#define IPMODE_BOTH 3

#define MAX_HOST_NAME_LENGTH 64    // host-name cache, with its NUL
#define MAX_SUPPORTED_HOST_NAME 40 // local names must be shorter
#define MAX_FULL_HOST_NAME_LENGTH 65

#ifdef __cplusplus
extern "C" {
#endif

extern int hm_ipmode;                   // starts IPMODE_BOTH
extern int user_specified_override_flag; // 1: the preferred family keeps hm_ipmode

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

#ifdef __cplusplus
}
#endif
