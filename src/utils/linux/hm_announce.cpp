// Address announcements on the local network (hm_intf.h): one gratuitous
// ARP reply for an IPv4 address and one unsolicited neighbour advertisement
// for an IPv6 address, sent once to the interface through the process's
// packet socket. Frames are built byte by byte in network order.
#include "utils/linux/hm_intf.h"

#include "utils/core/cl_log_modules.h"
#include "utils/linux/hm_net_retry.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

namespace {

const uint8_t ETHER_BROADCAST[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
const int HW_ADDR_LEN = 6;

void put16(uint8_t *p, uint16_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

// The packet socket the announcements go out on, kept open: closing a
// packet socket waits for the kernel's network-wide synchronisation (tens
// of milliseconds on a busy host), once for every address a package would
// add. It has no protocol, so it receives nothing. A socket belongs to the
// network namespace it was opened in: a thread in another one (the tests
// move between namespaces) gets one of its own, the previous one closed.
// -1 with errno when none can be opened.
int packet_socket()
{
    static std::mutex m;
    static int fd = -1;
    static ino_t ns = 0;
    static dev_t ns_dev = 0;
    struct stat st;
    if (stat("/proc/thread-self/ns/net", &st) != 0)
        return -1;
    std::lock_guard<std::mutex> g(m);
    if (fd >= 0 && st.st_ino == ns && st.st_dev == ns_dev)
        return fd;
    if (fd >= 0)
        close(fd);
    fd = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ns = st.st_ino;
    ns_dev = st.st_dev;
    return fd;
}

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

sockaddr_ll link_addr(int ifindex, uint16_t protocol)
{
    sockaddr_ll ll;
    memset(&ll, 0, sizeof ll);
    ll.sll_family = AF_PACKET;
    ll.sll_protocol = htons(protocol);
    ll.sll_ifindex = ifindex;
    ll.sll_hatype = 1; // Ethernet
    ll.sll_pkttype = 0;
    ll.sll_halen = HW_ADDR_LEN;
    memcpy(ll.sll_addr, ETHER_BROADCAST, HW_ADDR_LEN);
    return ll;
}

int fail(const char *fmt, const char *a, int err)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, fmt, a, strerror(err));
    return err;
}

int fail(const char *fmt, int err)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, fmt, strerror(err));
    return err;
}

} // namespace

void hm_build_arp_payload(uint8_t *buf, in_addr_t addr, const uint8_t *hw)
{
    memset(buf, 0, HM_ARP_PAYLOAD_LEN);
    put16(buf + 0, 1);      // Ethernet
    put16(buf + 2, 0x0800); // IPv4
    buf[4] = HW_ADDR_LEN;
    buf[5] = 4;
    put16(buf + 6, 2); // reply
    memcpy(buf + 8, hw, HW_ADDR_LEN);
    memcpy(buf + 14, &addr, 4); // already network order
    memcpy(buf + 18, hw, HW_ADDR_LEN);
    memcpy(buf + 24, &addr, 4);
}

void hm_build_na_frame(uint8_t *buf, const uint8_t *addr, const uint8_t *hw)
{
    memset(buf, 0, HM_NA_FRAME_LEN);
    buf[0] = 0x60;
    put16(buf + 4, 32); // payload length
    buf[6] = 58;        // ICMPv6
    buf[7] = 255;       // hop limit
    memcpy(buf + 8, addr, 16);
    memcpy(buf + 24, mcast_ip6_addr, 16);
    buf[40] = 136; // neighbour advertisement
    buf[41] = 0;
    buf[44] = 0x20; // override
    memcpy(buf + 48, addr, 16);
    buf[64] = 2; // target link-layer address
    buf[65] = 1;
    memcpy(buf + 66, hw, HW_ADDR_LEN);
    put16(buf + 42, calculate_icmpv6_checksum(buf));
}

uint16_t in_cksum(const hm_cksum_range *ranges, int count)
{
    // Words are taken big-endian across range boundaries, as if the
    // ranges were one string.
    uint32_t sum = 0;
    bool odd = false;
    uint8_t hi = 0;
    for (int r = 0; r < count; r++) {
        auto *p = static_cast<const uint8_t *>(ranges[r].data);
        for (size_t i = 0; i < ranges[r].len; i++) {
            if (!odd) {
                hi = p[i];
            } else {
                sum += (uint32_t)hi << 8 | p[i];
            }
            odd = !odd;
        }
    }
    if (odd)
        sum += (uint32_t)hi << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)~sum;
}

uint16_t calculate_icmpv6_checksum(const uint8_t *frame)
{
    uint8_t pseudo[40];
    memcpy(pseudo, frame + 8, 16);   // source
    memcpy(pseudo + 16, frame + 24, 16); // destination
    put16(pseudo + 32, 0);
    put16(pseudo + 34, 32); // upper-layer length
    pseudo[36] = pseudo[37] = pseudo[38] = 0;
    pseudo[39] = 58;
    uint8_t icmp[32];
    memcpy(icmp, frame + 40, sizeof icmp);
    icmp[2] = icmp[3] = 0;
    hm_cksum_range ranges[2] = {{pseudo, sizeof pseudo}, {icmp, sizeof icmp}};
    return in_cksum(ranges, 2);
}

int hm_arp_send(in_addr_t addr, const char *if_name)
{
    // The frame's protocol and device are the destination's.
    const int raw = packet_socket();
    if (raw < 0)
        return fail("Raw socket open failed with error %s.\n", errno);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", if_name);
    if (hm_ioctl(raw, SIOCGIFINDEX, &ifr) < 0)
        return fail("SIOCGIFINDEX failed with error %s.\n", errno);
    int ifindex = ifr.ifr_ifindex;
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_UTL, "ifindex of %s is %d\n", if_name, ifindex);

    if (hm_ioctl(raw, SIOCGIFHWADDR, &ifr) < 0)
        return fail("Failed to get hardware address of interface %s: %s\n", if_name, errno);
    uint8_t hw[HW_ADDR_LEN];
    memcpy(hw, ifr.ifr_hwaddr.sa_data, HW_ADDR_LEN);

    // The address must be on the interface: a datagram socket bound to the
    // device must be able to bind to it.
    {
        fd_guard check;
        check.fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (check.fd < 0)
            return fail("datagram socket open failed with error %s.\n", errno);
        if (setsockopt(check.fd, SOL_SOCKET, SO_BINDTODEVICE, if_name,
                       (socklen_t)strlen(if_name) + 1) < 0)
            return fail("setsockopt() failed with error %s.\n", errno);
        sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = addr;
        if (bind(check.fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0)
            return fail("binding to datagram socket failed with error %s.\n", errno);
    }

    sockaddr_ll ll = link_addr(ifindex, ETH_P_ARP);
    uint8_t payload[HM_ARP_PAYLOAD_LEN];
    hm_build_arp_payload(payload, addr, hw);
    if (hm_sendto(raw, payload, sizeof payload, 0, reinterpret_cast<sockaddr *>(&ll),
                  sizeof ll) < 0)
        return fail("Send broadcast ARP request failed with error %s.\n", errno);
    return 0;
}

int hm_ndp_send(const uint8_t *addr, const char *if_name)
{
    struct addrinfo hints = {};
    hints.ai_family = AF_INET6;
    struct addrinfo *res = nullptr;
    int gr = getaddrinfo("FF02::1", nullptr, &hints, &res);
    if (gr != 0) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Error with getaddrinfo %s.\n",
                gai_strerror(gr));
        return gr;
    }
    char dest[INET6_ADDRSTRLEN] = "";
    inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6 *>(res->ai_addr)->sin6_addr, dest,
              sizeof dest);
    freeaddrinfo(res);
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "Destination address is %s\n", dest);

    const int raw = packet_socket();
    if (raw < 0)
        return fail("Raw socket open failed with error %s.\n", errno);

    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", if_name);
    if (hm_ioctl(raw, SIOCGIFINDEX, &ifr) < 0)
        return fail("SIOCGIFINDEX for interface %s failed with error %s.\n", if_name, errno);
    int ifindex = ifr.ifr_ifindex;
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_UTL, "if_index of %s is %d\n", if_name, ifindex);

    if (hm_ioctl(raw, SIOCGIFHWADDR, &ifr) < 0)
        return fail("Failed to get hardware address of interface %s: %s\n", if_name, errno);
    uint8_t hw[HW_ADDR_LEN];
    memcpy(hw, ifr.ifr_hwaddr.sa_data, HW_ADDR_LEN);

    uint8_t frame[HM_NA_FRAME_LEN];
    hm_build_na_frame(frame, addr, hw);

    sockaddr_ll ll = link_addr(ifindex, ETH_P_IPV6);
    if (hm_sendto(raw, frame, sizeof frame, 0, reinterpret_cast<sockaddr *>(&ll), sizeof ll) < 0)
        return fail("Send broadcast neighbor advertisment failed with error %s.\n", errno);
    return 0;
}
