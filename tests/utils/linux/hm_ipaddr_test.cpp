// Adding and removing relocatable addresses, in a pair of network
// namespaces: the first holds the interface, the second captures what the
// announcements put on the wire.
#include "utils/linux/hm_ipaddr.h"

#include "utils/linux/hm_net_sys.h"
#include "utils/linux/hm_intf.h"
#include "utils/support/frame_capture.h"
#include "utils/support/log_capture.h"
#include "utils/support/netns.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <linux/if_ether.h>
#include <net/if.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using hmtest::FrameCapture;
using hmtest::NetnsPair;
using hmtest::NetnsScope;
using namespace std::chrono_literals;

namespace {

in_addr_t ip4(const char *t) { return inet_addr(t); }

std::vector<uint8_t> ip6(const char *text)
{
    std::vector<uint8_t> a(16);
    EXPECT_EQ(inet_pton(AF_INET6, text, a.data()), 1) << text;
    return a;
}

std::vector<uint8_t> hwaddr(int s, const char *ifname)
{
    ifreq ifr{};
    strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
    EXPECT_EQ(ioctl(s, SIOCGIFHWADDR, &ifr), 0);
    return std::vector<uint8_t>(ifr.ifr_hwaddr.sa_data, ifr.ifr_hwaddr.sa_data + 6);
}

// The IPv4 field of one SIOCGIF* request on a name, or "" when it fails.
std::string if_field(int s, const char *name, unsigned long req)
{
    ifreq ifr{};
    strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(s, req, &ifr) < 0)
        return "";
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &((sockaddr_in *)&ifr.ifr_addr)->sin_addr, t, sizeof t);
}

bool has_ip6(int s, const char *text)
{
    return hm_get_interface6_info_from_ip6(s, ip6(text).data(), nullptr) == 0;
}

ssize_t refuse_sendto(int, const void *, size_t, int, const sockaddr *, socklen_t)
{
    errno = EPERM;
    return -1;
}

class AddrTest : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(ns.ok()) << "cannot make network namespaces";
        ASSERT_TRUE(ns.ip(ns.a(), "addr add 10.0.0.1/24 brd + dev vA"));
        ASSERT_TRUE(ns.ip(ns.a(), "addr add 2001:db8::5/64 dev vA nodad"));
    }
    void TearDown() override { hm_net_sys = hm_net_sys_default; }
    NetnsPair ns;
};

TEST_F(AddrTest, NextIndexAndSubnetSearch)
{
    const std::string a = ns.a();
    ASSERT_TRUE(ns.ip(a, "link add xvA type veth peer name vD"));
    ASSERT_TRUE(ns.ip(a, "addr add 10.0.0.3/24 dev vA label vA:1"));
    ASSERT_TRUE(ns.ip(a, "addr add 10.0.0.4/24 dev vA label vA:3"));
    NetnsScope in(a);
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int idx = -1;
    ASSERT_EQ(hm_get_next_if_index(s, "vA", &idx), 0);
    EXPECT_EQ(idx, 2);
    // An alias of another interface whose name holds "vA:" counts too.
    ASSERT_TRUE(ns.ip(a, "addr add 10.5.0.1/24 dev xvA label xvA:2"));
    ASSERT_EQ(hm_get_next_if_index(s, "vA", &idx), 0);
    EXPECT_EQ(idx, 4);
    // No IPv4 address and no alias: the physical interface itself.
    ASSERT_EQ(hm_get_next_if_index(s, "vD", &idx), 0);
    EXPECT_EQ(idx, 0);
    ASSERT_TRUE(ns.ip(a, "addr add 10.6.0.1/24 dev vD"));
    ASSERT_EQ(hm_get_next_if_index(s, "vD", &idx), 0);
    EXPECT_EQ(idx, 1);

    char name[IFNAMSIZ];
    in_addr_t mask = 0;
    ASSERT_EQ(hm_find_interface_by_subnet(s, ip4("10.0.0.0"), name, sizeof name, &mask), 0);
    EXPECT_STREQ(name, "vA");
    EXPECT_EQ(mask, ip4("255.255.255.0"));
    EXPECT_EQ(hm_find_interface_by_subnet(s, ip4("10.9.0.0"), name, sizeof name, &mask), ENOENT);
    // 10.5.0.0 exists only on an alias: never a match.
    EXPECT_EQ(hm_find_interface_by_subnet(s, ip4("10.5.0.0"), name, sizeof name, &mask), ENOENT);

    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    uint8_t mask6[16];
    ASSERT_EQ(hm_find_interface6_by_subnet6(s6, ip6("2001:db8::").data(), name, sizeof name, mask6), 0);
    EXPECT_STREQ(name, "vA");
    EXPECT_EQ(hm_netmask6_to_prefix(mask6), 64);
    EXPECT_EQ(hm_find_interface6_by_subnet6(s6, ip6("2001:db9::").data(), name, sizeof name, mask6),
              ENOENT);
    close(s6);
    close(s);
}

bool is_arp(const std::vector<uint8_t> &f) { return f[12] == 0x08 && f[13] == 0x06; }

TEST_F(AddrTest, AddIpSetsAliasAndSendsOneGratuitousArp)
{
    FrameCapture *cap = nullptr;
    {
        NetnsScope in(ns.b());
        ASSERT_TRUE(in.ok());
        cap = new FrameCapture("vB", ETH_P_ARP);
    }
    std::unique_ptr<FrameCapture> capture(cap);
    ASSERT_TRUE(capture->ok());

    NetnsScope in(ns.a());
    ASSERT_TRUE(in.ok());
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int idx = -1;
    ASSERT_EQ(hm_get_next_if_index(s, "vA", &idx), 0);
    ASSERT_EQ(idx, 1);
    ASSERT_EQ(hm_add_ip(s, ip4("10.0.0.0"), ip4("10.0.0.50"), ip4("255.255.255.0"), "vA", idx), 0);
    EXPECT_EQ(if_field(s, "vA:1", SIOCGIFADDR), "10.0.0.50");
    EXPECT_EQ(if_field(s, "vA:1", SIOCGIFNETMASK), "255.255.255.0");
    EXPECT_EQ(if_field(s, "vA:1", SIOCGIFBRDADDR), "10.0.0.255");
    ifreq ifr{};
    strcpy(ifr.ifr_name, "vA:1");
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    EXPECT_TRUE(ifr.ifr_flags & IFF_UP);
    EXPECT_EQ(hm_verify_ip_on_intf(s, "10.0.0.50", "vA", 1), 1);
    EXPECT_EQ(hm_verify_ip_on_intf(s, "10.0.0.51", "vA", 1), 0);
    EXPECT_EQ(hm_verify_ip_on_intf(s, "10.0.0.1", "vA", 0), 1);

    auto frames = capture->collect(3000ms, 300ms, is_arp);
    ASSERT_EQ(frames.size(), 1u);
    std::vector<uint8_t> hw = hwaddr(s, "vA");
    std::vector<uint8_t> want(14 + HM_ARP_PAYLOAD_LEN, 0);
    memset(want.data(), 0xff, 6);
    memcpy(want.data() + 6, hw.data(), 6);
    want[12] = 0x08;
    want[13] = 0x06;
    const uint8_t arp_head[8] = {0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, 0x02};
    memcpy(want.data() + 14, arp_head, 8);
    memcpy(want.data() + 22, hw.data(), 6);
    const uint8_t a50[4] = {10, 0, 0, 50};
    memcpy(want.data() + 28, a50, 4);
    memcpy(want.data() + 32, hw.data(), 6);
    memcpy(want.data() + 38, a50, 4);
    EXPECT_EQ(frames[0], want);

    ASSERT_EQ(hm_delete_ip(s, ip4("10.0.0.0"), ip4("10.0.0.50"), "vA:1"), 0);
    EXPECT_EQ(if_field(s, "vA:1", SIOCGIFADDR), "");
    EXPECT_NE(hm_verify_ip_on_intf(s, "10.0.0.50", "vA", 1), 1);
    EXPECT_EQ(if_field(s, "vA", SIOCGIFADDR), "10.0.0.1"); // the primary stays
    close(s);
}

TEST_F(AddrTest, FailedAnnouncementsRemoveTheAddressAgain)
{
    NetnsScope in(ns.a());
    ASSERT_TRUE(in.ok());
    hmtest::LogCapture log;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    hm_net_sys.sendto = refuse_sendto;
    EXPECT_EQ(hm_add_ip(s, ip4("10.0.0.0"), ip4("10.0.0.60"), ip4("255.255.255.0"), "vA", 2), EPERM);
    EXPECT_EQ(if_field(s, "vA:2", SIOCGIFADDR), "");
    EXPECT_EQ(log.count("Failed to send gratuitous arp reply on interface vA\n"), 1);

    auto mask = ip6("ffff:ffff:ffff:ffff::");
    EXPECT_EQ(hm_add_ip6(s6, ip6("2001:db8::").data(), ip6("2001:db8::9").data(), mask.data(), "vA", 0),
              EPERM);
    EXPECT_FALSE(has_ip6(s6, "2001:db8::9"));
    EXPECT_EQ(log.count("Failed to send gratuitous neighbor advertisment on interface vA\n"), 1);
    hm_net_sys = hm_net_sys_default;

    // An address not on the interface: the ARP is refused before sending.
    EXPECT_EQ(hm_arp_send(ip4("10.0.0.77"), "vA"), EADDRNOTAVAIL);
    close(s);
    close(s6);
}

bool is_na(const std::vector<uint8_t> &f)
{
    return f.size() >= 14 + 72 && f[12] == 0x86 && f[13] == 0xdd && f[14 + 6] == 58 &&
           f[14 + 40] == 136;
}

TEST_F(AddrTest, AddIp6SendsAdvertisementWithValidChecksum)
{
    FrameCapture *cap = nullptr;
    {
        NetnsScope in(ns.b());
        ASSERT_TRUE(in.ok());
        cap = new FrameCapture("vB", ETH_P_IPV6);
    }
    std::unique_ptr<FrameCapture> capture(cap);
    ASSERT_TRUE(capture->ok());

    NetnsScope in(ns.a());
    ASSERT_TRUE(in.ok());
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    auto addr = ip6("2001:db8::9");
    auto mask = ip6("ffff:ffff:ffff:ffff::");
    ASSERT_EQ(hm_add_ip6(s6, ip6("2001:db8::").data(), addr.data(), mask.data(), "vA", 0), 0);
    EXPECT_EQ(hm_verify_ip6_on_intf(s6, "2001:db8::9", "vA", 0), 1);
    EXPECT_EQ(hm_verify_ip6_on_intf(s6, "2001:db8::9", "lo", 0), 0);

    auto frames = capture->collect(3000ms, 300ms, is_na);
    // Only ours carries the address as its source (the kernel's own
    // advertisements, if any, come from the link-local address).
    std::vector<std::vector<uint8_t>> ours;
    for (auto &f : frames)
        if (memcmp(f.data() + 14 + 8, addr.data(), 16) == 0)
            ours.push_back(f);
    ASSERT_EQ(ours.size(), 1u);
    const uint8_t *p = ours[0].data() + 14;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    std::vector<uint8_t> hw = hwaddr(s, "vA");
    close(s);
    EXPECT_EQ(memcmp(ours[0].data(), "\xff\xff\xff\xff\xff\xff", 6), 0);
    EXPECT_EQ(p[7], 255);
    EXPECT_EQ(memcmp(p + 24, ip6("ff02::1").data(), 16), 0);
    EXPECT_EQ(p[44], 0x20);
    EXPECT_EQ(memcmp(p + 48, addr.data(), 16), 0);
    EXPECT_EQ(memcmp(p + 66, hw.data(), 6), 0);
    // The receiver's check: the sum over pseudo-header and message is all ones.
    uint32_t sum = 0;
    for (int i = 8; i < 40; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    sum += 32 + 58;
    for (int i = 40; i < 72; i += 2)
        sum += (uint32_t)(p[i] << 8 | p[i + 1]);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    EXPECT_EQ(sum, 0xffffu);

    ASSERT_EQ(hm_delete_ip6(s6, ip6("2001:db8::").data(), addr.data(), mask.data(), "vA"), 0);
    EXPECT_FALSE(has_ip6(s6, "2001:db8::9"));
    EXPECT_EQ(hm_verify_ip6_on_intf(s6, "2001:db8::9", "vA", 0), 0);
    close(s6);
}

// On an interface that is down the address is removed all the same, and a
// delete that removes nothing says so.
TEST_F(AddrTest, DeleteIp6OnDownInterfaceReallyRemoves)
{
    const std::string a = ns.a();
    ASSERT_TRUE(ns.exec(a, "sysctl -qw net.ipv6.conf.vA.keep_addr_on_down=1"));
    ASSERT_TRUE(ns.ip(a, "addr add 2001:db8::11/64 dev vA nodad"));
    ASSERT_TRUE(ns.ip(a, "link set vA down"));
    NetnsScope in(a);
    ASSERT_TRUE(in.ok());
    int s6 = socket(AF_INET6, SOCK_DGRAM, 0);
    ASSERT_TRUE(has_ip6(s6, "2001:db8::11"));
    auto addr = ip6("2001:db8::11");
    auto mask = ip6("ffff:ffff:ffff:ffff::");
    EXPECT_EQ(hm_delete_ip6(s6, ip6("2001:db8::").data(), addr.data(), mask.data(), "vA"), 0);
    EXPECT_FALSE(has_ip6(s6, "2001:db8::11"));
    EXPECT_EQ(hm_delete_ip6(s6, ip6("2001:db8::").data(), addr.data(), mask.data(), "vA"),
              EADDRNOTAVAIL);
    close(s6);
}

TEST(AddrMisuse, DeleteIpNeedsALogicalInterface)
{
    EXPECT_DEATH(hm_delete_ip(-1, 0, inet_addr("10.0.0.5"), "eth0"), "");
    EXPECT_DEATH(hm_delete_ip(-1, 0, 0, "eth0:1"), "");
}

} // namespace
