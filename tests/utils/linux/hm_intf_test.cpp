// Interface lists, IPv6 records, the link-state ioctl and the frames of
// address announcements. The system-facing cases run in network namespaces
// made for each test.
#include "utils/linux/hm_intf.h"

#include "utils/core/hm_alloc.h"
#include "utils/linux/hm_net_sys.h"
#include "utils/support/log_capture.h"
#include "utils/support/netns.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

using hmtest::NetnsPair;
using hmtest::NetnsScope;

namespace {

std::vector<uint8_t> v6(const char *text)
{
    std::vector<uint8_t> a(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

// An independent RFC 1071 sum over the pseudo-header and the ICMPv6 bytes
// as sent: 0xffff when the checksum is right.
uint16_t icmp6_sum_with_checksum(const uint8_t *ip6_packet)
{
    uint32_t sum = 0;
    auto add = [&](const uint8_t *p, size_t n) {
        for (size_t i = 0; i + 1 < n; i += 2)
            sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    };
    add(ip6_packet + 8, 32); // source and destination
    uint16_t plen = (uint16_t)(ip6_packet[4] << 8 | ip6_packet[5]);
    sum += plen;
    sum += ip6_packet[6]; // next header
    add(ip6_packet + 40, plen);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return (uint16_t)sum;
}

TEST(Announce, InternetChecksumOverSplitRanges)
{
    // The example of RFC 1071: sum ddf2, checksum 220d.
    const uint8_t bytes[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
    hm_cksum_range one[] = {{bytes, 8}};
    hm_cksum_range split[] = {{bytes, 3}, {bytes + 3, 1}, {bytes + 4, 4}};
    EXPECT_EQ(in_cksum(one, 1), 0x220d);
    EXPECT_EQ(in_cksum(split, 3), 0x220d);
    const uint8_t odd[] = {0x01};
    hm_cksum_range r[] = {{odd, 1}};
    EXPECT_EQ(in_cksum(r, 1), (uint16_t)~0x0100);
}

TEST(Announce, FramesLaidOutByteForByte)
{
    const uint8_t hw[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    uint8_t arp[HM_ARP_PAYLOAD_LEN];
    in_addr_t a = inet_addr("192.168.1.50");
    hm_build_arp_payload(arp, a, hw);
    const uint8_t head[28] = {0x00, 0x01, 0x08, 0x00, 6,    4,    0x00, 0x02, 0x02, 0x11,
                              0x22, 0x33, 0x44, 0x55, 192,  168,  1,    50,   0x02, 0x11,
                              0x22, 0x33, 0x44, 0x55, 192,  168,  1,    50};
    EXPECT_EQ(memcmp(arp, head, 28), 0);
    EXPECT_TRUE(std::all_of(arp + 28, arp + HM_ARP_PAYLOAD_LEN, [](uint8_t b) { return b == 0; }));

    auto addr = v6("2001:db8::5");
    uint8_t na[HM_NA_FRAME_LEN];
    hm_build_na_frame(na, addr.data(), hw);
    EXPECT_EQ(na[0], 0x60);
    EXPECT_EQ(na[4] << 8 | na[5], 32);
    EXPECT_EQ(na[6], 58);
    EXPECT_EQ(na[7], 255);
    EXPECT_EQ(memcmp(na + 8, addr.data(), 16), 0);
    EXPECT_EQ(memcmp(na + 24, v6("ff02::1").data(), 16), 0);
    EXPECT_EQ(na[40], 136);
    EXPECT_EQ(na[41], 0);
    EXPECT_EQ(na[44], 0x20);
    EXPECT_EQ(na[45] | na[46] | na[47], 0);
    EXPECT_EQ(memcmp(na + 48, addr.data(), 16), 0);
    EXPECT_EQ(na[64], 2);
    EXPECT_EQ(na[65], 1);
    EXPECT_EQ(memcmp(na + 66, hw, 6), 0);
    EXPECT_EQ(icmp6_sum_with_checksum(na), 0xffff);
    EXPECT_EQ(calculate_icmpv6_checksum(na), na[42] << 8 | na[43]);
    // One flipped bit in the target breaks it.
    na[63] ^= 1;
    EXPECT_NE(icmp6_sum_with_checksum(na), 0xffff);
}

class NetnsTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(ns.ok()) << "cannot make network namespaces";
        cl_clear_interfaces();
    }
    void TearDown() override
    {
        cl_clear_interfaces();
        hm_net_sys = hm_net_sys_default;
    }
    NetnsPair ns;
};

std::string rec_text(const cl_intf &r)
{
    char a[INET6_ADDRSTRLEN], m[INET6_ADDRSTRLEN], b[INET6_ADDRSTRLEN];
    if (r.address_family == PROTO_IPV4) {
        in_addr x{htonl(r.addr.ip4)}, y{htonl(r.netmask.ip4)}, z{htonl(r.broadcast.ip4)};
        inet_ntop(AF_INET, &x, a, sizeof a);
        inet_ntop(AF_INET, &y, m, sizeof m);
        inet_ntop(AF_INET, &z, b, sizeof b);
    } else {
        inet_ntop(AF_INET6, r.addr.ip6, a, sizeof a);
        inet_ntop(AF_INET6, r.netmask.ip6, m, sizeof m);
        inet_ntop(AF_INET6, r.broadcast.ip6, b, sizeof b);
    }
    return std::string(r.name) + " " + std::to_string(r.address_family) + " " + a + " " + m +
           " " + b;
}

std::vector<std::string> get(int family, int expect_rc = 0)
{
    cl_intf *recs = nullptr;
    int n = -1;
    int rc = cl_get_interfaces(&recs, &n, family, nullptr);
    EXPECT_EQ(rc, expect_rc);
    std::vector<std::string> out;
    if (rc == 0) {
        for (int i = 0; i < n; i++)
            out.push_back(rec_text(recs[i]));
        hm_free(recs);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Only the usable addresses: not lo, not an alias, not link-local, not
// multicast; an address without broadcast is kept with broadcast 0.
TEST_F(NetnsTest, InterfaceListHoldsExactlyTheUsableAddresses)
{
    const std::string a = ns.a();
    ASSERT_TRUE(ns.ip(a, "addr add 10.0.0.1/24 brd + dev vA"));
    ASSERT_TRUE(ns.ip(a, "addr add 10.0.0.2/24 brd + dev vA label vA:1"));
    ASSERT_TRUE(ns.ip(a, "addr add 2001:db8::5/64 dev vA nodad"));
    ASSERT_TRUE(ns.ip(a, "addr add fe80::1234/64 dev vA nodad"));
    ASSERT_TRUE(ns.ip(a, "link add vC type veth peer name vD"));
    ASSERT_TRUE(ns.ip(a, "link set vC up"));
    ASSERT_TRUE(ns.ip(a, "link set vD up"));
    ASSERT_TRUE(ns.ip(a, "addr add 10.1.0.1/24 dev vC"));
    NetnsScope in(a);
    ASSERT_TRUE(in.ok());

    hmtest::LogCapture log;
    std::vector<std::string> v4 = {"vA 101 10.0.0.1 255.255.255.0 10.0.0.255",
                                   "vC 101 10.1.0.1 255.255.255.0 0.0.0.0"};
    std::vector<std::string> v6 = {"vA 102 2001:db8::5 ffff:ffff:ffff:ffff:: ff02::1"};
    std::vector<std::string> both = v4;
    both.insert(both.end(), v6.begin(), v6.end());
    std::sort(both.begin(), both.end());
    EXPECT_EQ(get(PROTO_BOTH), both);
    EXPECT_EQ(log.count("Warning: Interface vC has no broadcast address\n"), 1);

    // The second request is answered from the cache: a new address is
    // seen only after the cache is cleared.
    ASSERT_TRUE(ns.ip(a, "addr add 10.2.0.1/24 brd + dev vD"));
    EXPECT_EQ(get(PROTO_IPV4), v4);
    EXPECT_EQ(get(PROTO_IPV6), v6);
    cl_clear_interfaces();
    std::vector<std::string> v4_more = v4;
    v4_more.push_back("vD 101 10.2.0.1 255.255.255.0 10.2.0.255");
    EXPECT_EQ(get(PROTO_IPV4), v4_more);
}

TEST_F(NetnsTest, NoIpv6RecordsGivesMinusOneAndKeepsTheCache)
{
    const std::string b = ns.b();
    ASSERT_TRUE(ns.exec(b, "sysctl -qw net.ipv6.conf.vB.disable_ipv6=1"));
    ASSERT_TRUE(ns.ip(b, "addr add 10.0.0.9/24 brd + dev vB"));
    NetnsScope in(b);
    ASSERT_TRUE(in.ok());
    EXPECT_EQ(get(PROTO_IPV6, -1), std::vector<std::string>{});
    ASSERT_TRUE(ns.ip(b, "addr add 10.3.0.1/24 brd + dev vB label vB:7"));
    ASSERT_TRUE(ns.exec(b, "ip link add vE type veth peer name vF"));
    ASSERT_TRUE(ns.ip(b, "addr add 10.4.0.1/24 brd + dev vE"));
    EXPECT_EQ(get(PROTO_IPV4), std::vector<std::string>{"vB 101 10.0.0.9 255.255.255.0 10.0.0.255"});
    cl_clear_interfaces();
    EXPECT_EQ(get(PROTO_IPV4), (std::vector<std::string>{"vB 101 10.0.0.9 255.255.255.0 10.0.0.255",
                                                         "vE 101 10.4.0.1 255.255.255.0 10.4.0.255"}));
}

// Twenty-five entries: SIOCGIFCONF is asked with room for 10, 20 and 30.
std::vector<int> ifconf_rooms;
int record_ifconf(int fd, unsigned long req, void *arg)
{
    if (req == SIOCGIFCONF)
        ifconf_rooms.push_back(static_cast<ifconf *>(arg)->ifc_len / (int)sizeof(ifreq));
    return hm_net_sys_default.ioctl(fd, req, arg);
}

TEST_F(NetnsTest, InterfaceCountGrowsItsRoomByTen)
{
    const std::string a = ns.a();
    ASSERT_TRUE(ns.ip(a, "addr add 10.0.0.1/24 brd + dev vA"));
    std::vector<std::string> cmds;
    for (int i = 1; i <= 23; i++)
        cmds.push_back("addr add 10.0.1." + std::to_string(i) + "/24 dev vA label vA:" +
                       std::to_string(i));
    ASSERT_TRUE(ns.ip_batch(a, cmds));
    NetnsScope in(a);
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ifconf_rooms.clear();
    hm_net_sys.ioctl = record_ifconf;
    EXPECT_EQ(hm_get_interface_count(s), 25); // lo, vA and 23 aliases
    EXPECT_EQ(ifconf_rooms, (std::vector<int>{10, 20, 30}));
    hm_net_sys = hm_net_sys_default;
    // Aliases are counted but never become records.
    EXPECT_EQ(get(PROTO_IPV4), std::vector<std::string>{"vA 101 10.0.0.1 255.255.255.0 10.0.0.255"});
    close(s);
}

TEST_F(NetnsTest, Ipv6RecordsBySubnetAndByAddress)
{
    const std::string a = ns.a();
    ASSERT_TRUE(ns.ip(a, "addr add 2001:db8::5/64 dev vA nodad"));
    NetnsScope in(a);
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_GE(hm_get_interface6_count(s), 3); // ::1, the link-local and ours

    ip6_system_info info{};
    ASSERT_EQ(hm_get_interface6_info_from_subnet6(s, v6("2001:db8::").data(), &info), 0);
    EXPECT_STREQ(info.if_name, "vA");
    EXPECT_EQ(memcmp(info.addr, v6("2001:db8::5").data(), 16), 0);
    EXPECT_EQ(memcmp(info.netmask, v6("ffff:ffff:ffff:ffff::").data(), 16), 0);
    EXPECT_EQ(hm_get_interface6_info_from_subnet6(s, v6("2001:db9::").data(), &info), ENOENT);

    ASSERT_EQ(hm_get_interface6_info_from_ip6(s, v6("2001:db8::5").data(), &info), 0);
    EXPECT_STREQ(info.if_name, "vA");
    // Added after the first read: a miss reads the system again.
    ASSERT_TRUE(ns.ip(a, "addr add 2001:db8::7/64 dev vA nodad"));
    ASSERT_EQ(hm_get_interface6_info_from_ip6(s, v6("2001:db8::7").data(), &info), 0);
    EXPECT_STREQ(info.if_name, "vA");
    EXPECT_EQ(hm_get_interface6_info_from_ip6(s, v6("2001:db8::99").data(), nullptr), -1);
    // Removed since: no longer found.
    ASSERT_TRUE(ns.ip(a, "addr del 2001:db8::7/64 dev vA"));
    EXPECT_EQ(hm_get_interface6_info_from_ip6(s, v6("2001:db8::7").data(), nullptr), -1);
    close(s);
}

int fail_ethtool(int fd, unsigned long req, void *arg)
{
    if (req == SIOCETHTOOL) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (req == SIOCGMIIPHY) {
        errno = EOPNOTSUPP;
        return -1;
    }
    return hm_net_sys_default.ioctl(fd, req, arg);
}

TEST_F(NetnsTest, LinkStateIoctlChoice)
{
    NetnsScope in(ns.a());
    ASSERT_TRUE(in.ok());
    hmtest::LogCapture log;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(hm_get_mii_ioctl(s, "vA"), SIOCETHTOOL);
    EXPECT_EQ(log.count("Interface vA supports the SIOCETHTOOL ioctl\n"), 1);
    EXPECT_EQ(hm_get_mii_ioctl(s, "nosuch0"), -1);
    EXPECT_EQ(log.count("Interface nosuch0 received error 19 (No such device) when querying "
                        "about SIOCGMIIPHY ioctl\n"),
              1);
    hm_net_sys.ioctl = fail_ethtool;
    EXPECT_EQ(hm_get_mii_ioctl(s, "vA"), SIOCDEVPRIVATE);
    close(s);
}

} // namespace
