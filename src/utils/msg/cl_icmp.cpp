// ICMP and ICMPv6 echo over raw sockets; see cl_icmp.h.
//
// A received packet is read only inside the bytes that arrived: an IPv4
// header length or an ICMP header that would reach past them makes the
// packet "not ours", never a read beyond the buffer.
#include "utils/msg/cl_icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"

namespace {

constexpr uint8_t ECHO_REQUEST4 = 8, ECHO_REPLY4 = 0;
constexpr uint8_t ECHO_REQUEST6 = 128, ECHO_REPLY6 = 129;
constexpr size_t ICMP_HEADER = 8;
constexpr size_t IPV4_HEADER_MIN = 20; // header length field 5, no options

#define ILOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_UTL, __VA_ARGS__)

// The text as a socket address of the family: true, or false when it is
// not an address of it.
bool to_sockaddr(int ipv6, const char *text, sockaddr_storage *ss, socklen_t *len)
{
    memset(ss, 0, sizeof *ss);
    if (ipv6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(ss);
        a->sin6_family = AF_INET6;
        *len = sizeof *a;
        return hm_inet_pton(AF_INET6, text, &a->sin6_addr) == 1;
    }
    auto *a = reinterpret_cast<sockaddr_in *>(ss);
    a->sin_family = AF_INET;
    *len = sizeof *a;
    return hm_inet_pton(AF_INET, text, &a->sin_addr) == 1;
}

} // namespace

uint16_t icmp_checksum(const void *data, size_t len)
{
    hm_cksum_range r = {data, len};
    return in_cksum(&r, 1);
}

uint16_t icmp6_checksum(const uint8_t *message, const uint8_t *destination, const uint8_t *source,
                        cl_clogh *log)
{
    uint8_t pseudo[40] = {};
    if (source != nullptr) {
        memcpy(pseudo, source, 16);
    } else {
        ILOG(log, CL_LOG_ACTION, 4, "No source address for the ICMPv6 checksum; using ::1\n");
        pseudo[15] = 1;
    }
    memcpy(pseudo + 16, destination, 16);
    hm_put_be32(pseudo + 32, CL_ICMP_REQUEST_LEN);
    pseudo[39] = IPPROTO_ICMPV6;
    uint8_t msg[CL_ICMP_REQUEST_LEN];
    memcpy(msg, message, sizeof msg);
    msg[2] = msg[3] = 0;
    hm_cksum_range ranges[2] = {{pseudo, sizeof pseudo}, {msg, sizeof msg}};
    return in_cksum(ranges, 2);
}

void cl_icmp_build_request(int ipv6, const void *data, size_t data_len,
                           uint8_t out[CL_ICMP_REQUEST_LEN])
{
    memset(out, 0, CL_ICMP_REQUEST_LEN);
    out[0] = ipv6 ? ECHO_REQUEST6 : ECHO_REQUEST4;
    hm_put_be16(out + 4, CL_ICMP_ID);
    hm_put_be16(out + 6, CL_ICMP_SEQUENCE);
    if (data_len > CL_ICMP_DATA_MAX)
        data_len = CL_ICMP_DATA_MAX;
    if (data_len > 0)
        memcpy(out + ICMP_HEADER, data, data_len);
}

int cl_icmp_setup(int ipv6, const char *local_address, cl_clogh *log)
{
    int s = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_RAW | SOCK_CLOEXEC,
                   ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    if (s < 0) {
        ILOG(log, CL_LOG_EXTERNAL_ERROR, 0, "socket creation failed: %s\n", strerror(errno));
        return -1;
    }
    if (ipv6) {
        // Only echo requests and replies: the neighbour advertisement that
        // answers the kernel's own solicitation before the first echo to a
        // new neighbour would otherwise be the packet a caller reads.
        icmp6_filter filter;
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REQUEST, &filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
        if (setsockopt(s, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) != 0)
            ILOG(log, CL_LOG_ACTION, 1, "Unable to filter ICMPv6 types: %s\n", strerror(errno));
    }
    if (local_address == nullptr)
        return s;
    sockaddr_storage ss;
    socklen_t len;
    if (!to_sockaddr(ipv6, local_address, &ss, &len)) {
        ILOG(log, CL_LOG_INTERNAL_ERROR, 0, "icmp_setup received a bad local_address: %s\n",
             local_address);
        close(s);
        errno = EINVAL;
        return -1;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        int e = errno;
        ILOG(log, CL_LOG_EXTERNAL_ERROR, 0, "bind to %s failed: %s\n", local_address, strerror(e));
        close(s);
        errno = e;
        return -1;
    }
    return s;
}

int cl_icmp_send(int s, int ipv6, const char *destination, const void *data, size_t data_len,
                 cl_clogh *log)
{
    uint8_t msg[CL_ICMP_REQUEST_LEN];
    cl_icmp_build_request(ipv6, data, data_len, msg);
    sockaddr_storage to;
    socklen_t to_len;
    if (destination == nullptr || !to_sockaddr(ipv6, destination, &to, &to_len)) {
        ILOG(log, CL_LOG_INTERNAL_ERROR, 0, "cl_icmp_send received bad destination address: %s\n",
             destination ? destination : "(none)");
        errno = EINVAL;
        return -1;
    }
    uint16_t sum;
    if (ipv6) {
        // The source is the address the socket is bound to.
        sockaddr_in6 local = {};
        socklen_t local_len = sizeof local;
        const uint8_t *src = nullptr;
        if (getsockname(s, reinterpret_cast<sockaddr *>(&local), &local_len) == 0 &&
            local.sin6_family == AF_INET6 && !IN6_IS_ADDR_UNSPECIFIED(&local.sin6_addr))
            src = local.sin6_addr.s6_addr;
        sum = icmp6_checksum(msg, reinterpret_cast<sockaddr_in6 *>(&to)->sin6_addr.s6_addr, src, log);
    } else {
        sum = icmp_checksum(msg, sizeof msg);
    }
    hm_put_be16(msg + 2, sum);
    ssize_t n = hm_sendto(s, msg, sizeof msg, 0, reinterpret_cast<sockaddr *>(&to), to_len);
    if (n < 0)
        ILOG(log, CL_LOG_EXTERNAL_ERROR, 0, "hm_sendto failed: %s\n", strerror(errno));
    return static_cast<int>(n);
}

int cl_icmp_classify(const uint8_t *packet, size_t len, int ipv6, int *reply, void *data,
                     size_t data_len)
{
    *reply = 0;
    const uint8_t *icmp = packet;
    size_t left = len;
    if (!ipv6) {
        if (len < 1)
            return 0;
        // A header length below the fixed header would read the IP
        // header itself as the ICMP message.
        size_t ip_header = 4u * (packet[0] & 0x0f);
        if (ip_header < IPV4_HEADER_MIN || ip_header > len)
            return 0;
        icmp = hm_get_ipv4_protocol_header(packet);
        left = len - ip_header;
    }
    if (left < ICMP_HEADER || hm_get_be16(icmp + 4) != CL_ICMP_ID)
        return 0;
    const uint8_t request = ipv6 ? ECHO_REQUEST6 : ECHO_REQUEST4;
    const uint8_t answer = ipv6 ? ECHO_REPLY6 : ECHO_REPLY4;
    if (icmp[0] == answer)
        *reply = 1;
    else if (icmp[0] != request)
        return -1;
    if (data != nullptr && data_len > 0) {
        size_t have = left - ICMP_HEADER;
        size_t n = have < data_len ? have : data_len;
        memcpy(data, icmp + ICMP_HEADER, n);
        memset(static_cast<uint8_t *>(data) + n, 0, data_len - n);
    }
    return 1;
}

int cl_icmp_recv(int s, int ipv6, char *sender, int *reply, void *data, size_t data_len,
                 cl_clogh *log)
{
    *reply = 0;
    uint8_t packet[CL_ICMP_RECV_MAX];
    sockaddr_storage from = {};
    socklen_t from_len = sizeof from;
    ssize_t n = hm_recvfrom(s, packet, sizeof packet, 0, reinterpret_cast<sockaddr *>(&from),
                            &from_len);
    if (n < 0) {
        int e = errno;
        ILOG(log, CL_LOG_EXTERNAL_ERROR, 0, "hm_recvfrom failed (%d): %s\n", (int)n, strerror(e));
        errno = e;
        return static_cast<int>(n);
    }
    int ours = cl_icmp_classify(packet, static_cast<size_t>(n), ipv6, reply, data, data_len);
    if (ours != 1)
        return ours;
    if (sender != nullptr) {
        sender[0] = '\0';
        if (from.ss_family == AF_INET)
            hm_inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in *>(&from)->sin_addr, sender,
                         CL_ICMP_ADDR_TEXT);
        else if (from.ss_family == AF_INET6)
            hm_inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(&from)->sin6_addr, sender,
                         CL_ICMP_ADDR_TEXT);
        ILOG(log, CL_LOG_ACTION, 3, "cl_icmp_recv - received from %s.\n", sender);
    }
    return static_cast<int>(n);
}
