// Address text, masks and comparisons (hm_addr.h). Pure functions over
// caller buffers.
#include "utils/core/hm_addr.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <strings.h>
#include <sys/un.h>

const hm_addr6_t zero_ip6_addr = {0};
const struct in6_addr ipv4_mapped_loopback_addr = {
    {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1}}};

namespace {

// An assertion whose logged text is given apart from the test (the test
// needs casts that the text does not show).
#define NET_ASSERT(cond, text)                                                \
    do {                                                                      \
        if (!(cond))                                                          \
            cl_cassfail(nullptr, CL_MOD_UTL, text, HM_FILE, __LINE__);        \
    } while (0)

bool all_digits(const char *s)
{
    if (!*s)
        return false;
    for (; *s; s++)
        if (!isdigit((unsigned char)*s))
            return false;
    return true;
}

int leading_ones(const uint8_t *p, size_t len)
{
    int n = 0;
    for (size_t i = 0; i < len; i++) {
        for (int bit = 7; bit >= 0; bit--) {
            if (!(p[i] & (1u << bit)))
                return n;
            n++;
        }
    }
    return n;
}

} // namespace

const char *hm_inet_ntop(int af, const void *src, char *dst, socklen_t size)
{
    return inet_ntop(af, src, dst, size);
}

int hm_inet_pton(int af, const char *src, void *dst) { return inet_pton(af, src, dst); }

const char *hm_addr_ntop(const struct sockaddr *sa, socklen_t salen, char *buf, size_t size)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, size >= HM_ADDR_TEXT_MIN);
    // A link-local IPv6 peer carries its scope ("%eth0") past the 46 bytes
    // of the caller's buffer: format in full, then cut, so that an address
    // from the network cannot make the lookup fail.
    char host[NI_MAXHOST];
    int r = getnameinfo(sa, salen, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    CL_CASSERT(nullptr, CL_MOD_UTL, r == 0);
    snprintf(buf, size, "%s", host);
    return buf;
}

char *hm_sockaddr_to_string(const struct sockaddr *sa, char *buf, size_t size)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, size >= HM_SOCKADDR_TEXT_MIN);
    char addr[INET6_ADDRSTRLEN];
    switch (sa->sa_family) {
    case AF_INET: {
        auto *in = reinterpret_cast<const sockaddr_in *>(sa);
        inet_ntop(AF_INET, &in->sin_addr, addr, sizeof addr);
        snprintf(buf, HM_SOCKADDR_TEXT_MIN, "%s:%d", addr, ntohs(in->sin_port));
        break;
    }
    case AF_INET6: {
        auto *in6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        inet_ntop(AF_INET6, &in6->sin6_addr, addr, sizeof addr);
        snprintf(buf, HM_SOCKADDR_TEXT_MIN, "[%s]:%d", addr, ntohs(in6->sin6_port));
        break;
    }
    case AF_UNIX: {
        auto *un = reinterpret_cast<const sockaddr_un *>(sa);
        // At most 57 characters of the path.
        size_t n = strnlen(un->sun_path, sizeof un->sun_path);
        if (n > HM_SOCKADDR_TEXT_MIN - 1)
            n = HM_SOCKADDR_TEXT_MIN - 1;
        if (n) {
            memcpy(buf, un->sun_path, n);
            buf[n] = 0;
        } else {
            strcpy(buf, "<unknown>");
        }
        break;
    }
    default:
        CL_CABORT(CL_MOD_UTL, "unexpected socket address family");
    }
    return buf;
}

char *hm_sockaddr_to_string_without_port(const struct sockaddr *sa, char *buf, size_t size)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, size >= HM_ADDR_TEXT_MIN);
    if (sa->sa_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, buf,
                  (socklen_t)size);
    else if (sa->sa_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, buf,
                  (socklen_t)size);
    else
        CL_CABORT(CL_MOD_UTL, "unexpected socket address family");
    return buf;
}

in_port_t hm_sockaddr_port(const struct sockaddr *sa)
{
    if (sa->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(sa)->sin_port;
    if (sa->sa_family == AF_INET6)
        return reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_port;
    CL_CABORT(CL_MOD_UTL, "unexpected socket address family");
}

socklen_t hm_sockaddr_len(const struct sockaddr *sa)
{
    // The family's own structure: a caller may copy or pass this many
    // bytes of an address that is no larger (a 28-byte IPv6 netmask).
    switch (sa->sa_family) {
    case AF_UNIX:
        return sizeof(struct sockaddr_un);
    case AF_INET:
        return sizeof(struct sockaddr_in);
    case AF_INET6:
        return sizeof(struct sockaddr_in6);
    default:
        return sizeof(struct sockaddr_storage);
    }
}

int hm_check_ip_addr_text(const char *text)
{
    const char *slash = text ? strrchr(text, '/') : nullptr;
    if (!slash || !all_digits(slash + 1) || strlen(slash + 1) > 3) {
        errno = EINVAL;
        return -1;
    }
    std::string addr(text, (size_t)(slash - text));
    int prefix = atoi(slash + 1);
    uint8_t buf[16];
    bool v6 = strchr(text, ':') != nullptr;
    if (inet_pton(v6 ? AF_INET6 : AF_INET, addr.c_str(), buf) != 1 || prefix > (v6 ? 128 : 32)) {
        errno = EINVAL;
        return -1;
    }
    return 0;
}

struct sockaddr *hm_parse_ip_addr(const char *text, in_port_t port, socklen_t *len, int *prefix)
{
    char *copy = hm_strdup(text);
    char *prefix_delim = strrchr(copy, '/');
    CL_CASSERT(nullptr, CL_MOD_UTL, NULL != prefix_delim);
    *prefix_delim = 0;
    int ret;
    struct sockaddr *sa;
    socklen_t sa_len;
    if (strchr(copy, ':')) {
        auto *in6 = static_cast<sockaddr_in6 *>(hm_alloc(sizeof(sockaddr_in6)));
        in6->sin6_family = AF_INET6;
        in6->sin6_port = port;
        ret = inet_pton(AF_INET6, copy, &in6->sin6_addr);
        sa = reinterpret_cast<sockaddr *>(in6);
        sa_len = sizeof(sockaddr_in6);
    } else {
        auto *in = static_cast<sockaddr_in *>(hm_alloc(sizeof(sockaddr_in)));
        in->sin_family = AF_INET;
        in->sin_port = port;
        ret = inet_pton(AF_INET, copy, &in->sin_addr);
        sa = reinterpret_cast<sockaddr *>(in);
        sa_len = sizeof(sockaddr_in);
    }
    CL_CASSERT(nullptr, CL_MOD_UTL, 0 < ret);
    if (len)
        *len = sa_len;
    if (prefix)
        *prefix = atoi(prefix_delim + 1);
    hm_free(copy);
    return sa;
}

in_addr_t hm_get_ip_addr(const char *text)
{
    const char *slash = strchr(text, '/');
    std::string addr = slash ? std::string(text, (size_t)(slash - text)) : std::string(text);
    struct in_addr a;
    if (inet_pton(AF_INET, addr.c_str(), &a) != 1)
        return INADDR_NONE;
    return a.s_addr;
}

in_addr_t hm_get_netmask(const char *text)
{
    const char *slash = strrchr(text, '/');
    if (!slash)
        return 0;
    // Prefixes come from configuration text: a bad one gives no mask
    // rather than reaching the assertion below.
    if (!all_digits(slash + 1) || strlen(slash + 1) > 2 || atoi(slash + 1) > 32)
        return 0;
    return hm_prefix_to_in_mask(atoi(slash + 1));
}

in_addr_t hm_calculate_subnet(const char *text) { return hm_get_ip_addr(text) & hm_get_netmask(text); }

int hm_convert_mac_address_to_string(char *buf, const uint8_t *bytes, uint32_t len_be)
{
    uint32_t len = ntohl(len_be);
    static const char hex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < len; i++) {
        buf[2 * i] = hex[bytes[i] >> 4];
        buf[2 * i + 1] = hex[bytes[i] & 0xf];
    }
    buf[2 * len] = 0;
    return (int)len;
}

const uint8_t *hm_get_ipv4_protocol_header(const uint8_t *packet)
{
    return packet + 4 * (packet[0] & 0x0f);
}

in_addr_t hm_prefix_to_in_mask(int prefix)
{
    NET_ASSERT(prefix >= 0 && (size_t)prefix <= sizeof(in_addr_t) * BITS_PER_BYTE,
               "prefix <= sizeof(in_addr_t) * BITS_PER_BYTE");
    if (prefix == 0)
        return 0;
    return htonl(0xffffffffu << (32 - prefix));
}

void hm_prefix_to_netmask6(int prefix, uint8_t *mask)
{
    NET_ASSERT(prefix >= 0 && (size_t)prefix <= sizeof(hm_addr6_t) * BITS_PER_BYTE,
               "prefix <= sizeof(hm_addr6_t) * BITS_PER_BYTE");
    for (int i = 0; i < 16; i++) {
        int bits = prefix - 8 * i;
        mask[i] = bits >= 8 ? 0xff : bits <= 0 ? 0 : (uint8_t)(0xff << (8 - bits));
    }
}

void hm_prefix_to_in6_mask(int prefix, uint16_t *mask_words)
{
    uint8_t m[16];
    hm_prefix_to_netmask6(prefix, m);
    memcpy(mask_words, m, sizeof m);
}

int hm_netmask_to_prefix(in_addr_t netmask)
{
    uint8_t b[4];
    memcpy(b, &netmask, 4);
    return leading_ones(b, 4);
}

int hm_netmask6_to_prefix(const uint8_t *netmask) { return leading_ones(netmask, 16); }

struct sockaddr *hm_new_netmask(const struct sockaddr *sa, int prefix)
{
    if (sa->sa_family == AF_INET) {
        auto *m = static_cast<sockaddr_in *>(hm_alloc(sizeof(sockaddr_in)));
        memcpy(m, sa, sizeof *m);
        m->sin_addr.s_addr = hm_prefix_to_in_mask(prefix);
        return reinterpret_cast<sockaddr *>(m);
    }
    if (sa->sa_family == AF_INET6) {
        auto *m = static_cast<sockaddr_in6 *>(hm_alloc(sizeof(sockaddr_in6)));
        memcpy(m, sa, sizeof *m);
        hm_prefix_to_netmask6(prefix, m->sin6_addr.s6_addr);
        return reinterpret_cast<sockaddr *>(m);
    }
    CL_CABORT(CL_MOD_UTL, "Bad family");
}

int hm_same_addr4(in_addr_t a, in_addr_t b, in_addr_t mask) { return (a & mask) == (b & mask); }

int hm_same_addr6(const uint8_t *a, const uint8_t *b, const uint8_t *mask)
{
    for (int i = 0; i < 16; i++)
        if ((a[i] & mask[i]) != (b[i] & mask[i]))
            return 0;
    return 1;
}

int hm_same_subnet(const struct sockaddr *saddr_1, const struct sockaddr *saddr_2,
                   const struct sockaddr *mask)
{
    if (saddr_1->sa_family != saddr_2->sa_family)
        return 0;
    CL_CASSERT(nullptr, CL_MOD_UTL, saddr_1->sa_family == mask->sa_family);
    if (saddr_1->sa_family == AF_INET)
        return hm_same_addr4(reinterpret_cast<const sockaddr_in *>(saddr_1)->sin_addr.s_addr,
                             reinterpret_cast<const sockaddr_in *>(saddr_2)->sin_addr.s_addr,
                             reinterpret_cast<const sockaddr_in *>(mask)->sin_addr.s_addr);
    if (saddr_1->sa_family == AF_INET6)
        return hm_same_addr6(reinterpret_cast<const sockaddr_in6 *>(saddr_1)->sin6_addr.s6_addr,
                             reinterpret_cast<const sockaddr_in6 *>(saddr_2)->sin6_addr.s6_addr,
                             reinterpret_cast<const sockaddr_in6 *>(mask)->sin6_addr.s6_addr);
    CL_CABORT(CL_MOD_UTL, "Wrong family");
}

int hm_same_ip(const struct sockaddr *a, const struct sockaddr *b)
{
    if (a->sa_family != b->sa_family)
        return 0;
    if (a->sa_family == AF_INET)
        return reinterpret_cast<const sockaddr_in *>(a)->sin_addr.s_addr ==
               reinterpret_cast<const sockaddr_in *>(b)->sin_addr.s_addr;
    if (a->sa_family == AF_INET6)
        return memcmp(&reinterpret_cast<const sockaddr_in6 *>(a)->sin6_addr,
                      &reinterpret_cast<const sockaddr_in6 *>(b)->sin6_addr, 16) == 0;
    CL_CABORT(CL_MOD_UTL, "Wrong family");
}

int hm_is_address_loopback(const struct sockaddr *saddr, int flags)
{
    switch (saddr->sa_family) {
    case AF_INET:
        return reinterpret_cast<const sockaddr_in *>(saddr)->sin_addr.s_addr ==
               htonl(INADDR_LOOPBACK);
    case AF_INET6: {
        const in6_addr *a = &reinterpret_cast<const sockaddr_in6 *>(saddr)->sin6_addr;
        if (IN6_IS_ADDR_LOOPBACK(a))
            return 1;
        return (flags & HM_LOOPBACK_MAPPED) && memcmp(a, &ipv4_mapped_loopback_addr, 16) == 0;
    }
    case AF_UNIX: {
        if (!(flags & HM_LOOPBACK_UNIX))
            return 0;
        // The local-session marker: 127.0.0.1 where an IPv4 address stands.
        in_addr_t v;
        memcpy(&v, reinterpret_cast<const uint8_t *>(saddr) + offsetof(sockaddr_in, sin_addr),
               sizeof v);
        NET_ASSERT(v == htonl(INADDR_LOOPBACK), "SOCK4_ADDR(saddr) == htonl(INADDR_LOOPBACK)");
        return 1;
    }
    default:
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UNK, "Invalid IP address family. %d\n",
                saddr->sa_family);
        CL_CABORT(CL_MOD_UNK, "Invalid IP address family");
    }
}

int hm_is_address_site_local(const char *text)
{
    return strncasecmp(text, "fec", 3) == 0 || strncasecmp(text, "fed", 3) == 0 ||
           strncasecmp(text, "fee", 3) == 0 || strncasecmp(text, "fef", 3) == 0;
}

int hm_is_address_link_local(const char *text)
{
    return strncasecmp(text, "fe8", 3) == 0 || strncasecmp(text, "fe9", 3) == 0 ||
           strncasecmp(text, "fea", 3) == 0 || strncasecmp(text, "feb", 3) == 0;
}
