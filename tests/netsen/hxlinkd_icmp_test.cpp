// The probe sockets' read handler with the receive injected: which
// packets reach the monitor's message function, with what. A probe reply
// or request from the peer does; a malformed IPv4 header, a cut packet,
// another identifier or payload never do; a descriptor of no address is
// dropped.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netsen/hxlinkd_icmp.h"
#include "netsen/support/ip_world.h"
#include "utils/core/hm_be.h"
#include "utils/linux/hm_net_sys.h"

namespace {

using ipworld::Net;
using ipworld::Node;

struct Seen {
    int reply;
    std::string source, local, payload;
};
std::vector<Seen> seen;
void record(const uint8_t *payload, int reply, const char *source, const char *local)
{
    seen.push_back({reply, source, local, std::string(reinterpret_cast<const char *>(payload), 5)});
}

std::vector<uint8_t> arriving;
sockaddr_storage arriving_from;
ssize_t inject(int, void *buf, size_t size, int, sockaddr *from, socklen_t *from_len)
{
    size_t n = arriving.size() < size ? arriving.size() : size;
    memcpy(buf, arriving.data(), n);
    memcpy(from, &arriving_from, *from_len < sizeof arriving_from ? *from_len : sizeof arriving_from);
    return ssize_t(n);
}
int open_plain(int, const char *) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); }

// An echo (type, identifier, 5 payload bytes) behind an IPv4 header of ihl
// words (none for ICMPv6), cut to len bytes when len >= 0.
std::vector<uint8_t> echo(int ihl, uint8_t type, uint16_t id, const char *payload, int len = -1)
{
    std::vector<uint8_t> p(size_t(ihl) * 4, 0);
    if (ihl > 0)
        p[0] = uint8_t(0x40 | ihl);
    std::vector<uint8_t> m(20, 0);
    m[0] = type;
    hm_put_be16(&m[4], id);
    hm_put_be16(&m[6], 1);
    memcpy(&m[8], payload, 5);
    p.insert(p.end(), m.begin(), m.end());
    if (len >= 0)
        p.resize(size_t(len));
    return p;
}

class HxlinkdIcmp : public ::testing::Test {
  protected:
    void SetUp() override
    {
        w.cluster = ipworld::make_cluster({Node{ipworld::local_name(), {Net{1, "eth0", "10.1.0.5", 24, true, {"2001:db8:1::5/64"}}}},
                                           Node{"peer", {Net{1, "eth0", "10.1.0.6", 24, true, {"2001:db8:1::6/64"}}}}},
                                          0, {"10.1.0.0", "2001:db8:1::"});
        ipworld::install(&w);
        hm_net_sys.recvfrom = inject;
        hxlinkd_icmp_set_open(open_plain);
        hxlinkd_icmp_init(record);
        seen.clear();
    }
    void TearDown() override
    {
        hxlinkd_icmp_shutdown();
        hxlinkd_icmp_set_open(nullptr);
        hm_net_sys = hm_net_sys_default;
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        cf_destroy_cluster(&w.cluster);
    }
    ipworld::World w;
};

TEST_F(HxlinkdIcmp, OnlyWellFormedProbesReachTheMonitor)
{
    struct Row {
        const char *what;
        const char *local;
        std::vector<uint8_t> packet;
        bool reaches;
        int reply;
    } rows[] = {
        {"probe reply", "10.1.0.5", echo(5, 0, 0x484D, "IPMON"), true, 1},
        {"probe reply behind IP options", "10.1.0.5", echo(7, 0, 0x484D, "IPMON"), true, 1},
        {"probe request", "10.1.0.5", echo(5, 8, 0x484D, "IPMON"), true, 0},
        {"ICMPv6 probe reply", "2001:db8:1::5", echo(0, 129, 0x484D, "IPMON"), true, 1},
        {"header length below the fixed header", "10.1.0.5", echo(2, 0, 0x484D, "IPMON"), false, 0},
        {"header length past the packet", "10.1.0.5", echo(15, 0, 0x484D, "IPMON", 40), false, 0},
        {"shorter than an echo", "10.1.0.5", echo(5, 0, 0x484D, "IPMON", 26), false, 0},
        {"payload cut", "10.1.0.5", echo(5, 0, 0x484D, "IPMON", 31), false, 0},
        {"another identifier", "10.1.0.5", echo(5, 0, 0x1234, "IPMON"), false, 0},
        {"another payload", "2001:db8:1::5", echo(0, 129, 0x484D, "CONFI"), false, 0},
        {"empty", "10.1.0.5", {}, false, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        const bool v6 = strchr(r.local, ':') != nullptr;
        arriving = r.packet;
        arriving_from = {};
        if (v6) {
            auto *a = reinterpret_cast<sockaddr_in6 *>(&arriving_from);
            a->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "2001:db8:1::6", &a->sin6_addr);
        } else {
            auto *a = reinterpret_cast<sockaddr_in *>(&arriving_from);
            a->sin_family = AF_INET;
            inet_pton(AF_INET, "10.1.0.6", &a->sin_addr);
        }
        const icmp_ip *ip = hxlinkd_icmp_lookup(r.local);
        ASSERT_NE(nullptr, ip);
        ASSERT_GE(ip->socket, 0);
        seen.clear();
        handle_icmp_fd(ip->socket, nullptr);
        ASSERT_EQ(r.reaches ? 1u : 0u, seen.size());
        if (r.reaches) {
            EXPECT_EQ(r.reply, seen[0].reply);
            EXPECT_EQ(v6 ? "2001:db8:1::6" : "10.1.0.6", seen[0].source);
            EXPECT_EQ(r.local, seen[0].local);
            EXPECT_EQ("IPMON", seen[0].payload);
        }
    }
    // A descriptor that belongs to no local address is dropped unread.
    seen.clear();
    arriving = echo(5, 0, 0x484D, "IPMON");
    int stray = open_plain(0, nullptr);
    ASSERT_GE(stray, 0);
    handle_icmp_fd(stray, nullptr);
    close(stray);
    EXPECT_TRUE(seen.empty());
}

} // namespace
