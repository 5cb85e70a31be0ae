// ICMP and ICMPv6 echo: the request's bytes as sent, the classification
// of received packets (a table, with packets cut short), and real echo
// exchanges between two network namespaces, where the peer's kernel
// answers and computes the ICMPv6 checksum our own must match.
#include "utils/msg/cl_icmp.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utils/core/hm_be.h"
#include "utils/linux/hm_net_sys.h"
#include "utils/support/log_capture.h"
#include "utils/support/netns.h"

namespace {

const char payload[] = "CONFIG_PROBE";

std::vector<uint8_t> sent;
ssize_t capture_sendto(int, const void *data, size_t len, int, const sockaddr *, socklen_t)
{
    sent.assign(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + len);
    return static_cast<ssize_t>(len);
}

// One's-complement sum of the 16-bit words, carries folded back.
uint16_t ones_sum(const uint8_t *p, size_t n)
{
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < n; i += 2)
        sum += uint32_t(p[i]) << 8 | p[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(sum);
}

TEST(Icmp, EchoRequestAsSent)
{
    hmtest::LogCapture logs;
    hm_net_sys.sendto = capture_sendto;
    sent.clear();
    EXPECT_EQ(64, cl_icmp_send(-1, 0, "192.0.2.7", payload, sizeof payload, nullptr));
    hm_net_sys = hm_net_sys_default;
    ASSERT_EQ(64u, sent.size());
    EXPECT_EQ(8, sent[0]);
    EXPECT_EQ(0, sent[1]);
    EXPECT_EQ(0x484D, hm_get_be16(&sent[4]));
    EXPECT_EQ(1, hm_get_be16(&sent[6]));
    EXPECT_EQ(0, memcmp(&sent[8], payload, sizeof payload));
    for (size_t i = 8 + sizeof payload; i < 64; i++)
        EXPECT_EQ(0, sent[i]) << i;
    EXPECT_EQ(0xFFFF, ones_sum(sent.data(), sent.size())) << "the 32 words with the checksum";

    // Texts that are not addresses of the family are refused.
    errno = 0;
    EXPECT_EQ(-1, cl_icmp_send(-1, 0, "not-an-address", payload, sizeof payload, nullptr));
    EXPECT_EQ(EINVAL, errno);
    errno = 0;
    EXPECT_EQ(-1, cl_icmp_setup(0, "::1", nullptr));
    EXPECT_EQ(EINVAL, errno);
    EXPECT_EQ(1, logs.count("icmp_setup received a bad local_address: ::1"));
}

// An ICMP message of 64 bytes (type, identifier, data), behind an IPv4
// header of ihl words when ipv4.
std::vector<uint8_t> packet(bool ipv4, int ihl, uint8_t type, uint16_t id, const char *data)
{
    std::vector<uint8_t> p(ipv4 ? size_t(ihl) * 4 : 0, 0);
    if (ipv4)
        p[0] = uint8_t(0x40 | ihl);
    std::vector<uint8_t> icmp(64, 0);
    icmp[0] = type;
    hm_put_be16(&icmp[4], id);
    hm_put_be16(&icmp[6], 1);
    memcpy(&icmp[8], data, strlen(data) + 1);
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

TEST(Icmp, ClassifiesOnlyWhatArrived)
{
    std::vector<uint8_t> cut = packet(true, 5, 0, 0x484D, "");
    cut.resize(26); // IP header and 6 bytes of ICMP
    struct Row {
        const char *what;
        int ipv6;
        std::vector<uint8_t> pkt;
        int result, reply;
        const char *data;
    } rows[] = {
        {"echo reply", 0, packet(true, 5, 0, 0x484D, payload), 1, 1, payload},
        {"echo reply, IP options", 0, packet(true, 7, 0, 0x484D, payload), 1, 1, payload},
        {"our own echo request", 0, packet(true, 5, 8, 0x484D, payload), 1, 0, payload},
        {"another program's reply", 0, packet(true, 5, 0, 0x1234, payload), 0, 0, ""},
        {"our identifier, other type", 0, packet(true, 5, 3, 0x484D, payload), -1, 0, ""},
        {"ICMPv6 reply", 1, packet(false, 0, 129, 0x484D, payload), 1, 1, payload},
        {"ICMPv6 request", 1, packet(false, 0, 128, 0x484D, payload), 1, 0, payload},
        {"ICMPv6 other type", 1, packet(false, 0, 136, 0x484D, payload), -1, 0, ""},
        {"header length past the packet", 0, std::vector<uint8_t>{0x4f, 0, 0, 0}, 0, 0, ""},
        // A length field of 2 words would put a well-formed reply right
        // behind 8 bytes of "header".
        {"header length below the fixed header", 0, packet(true, 2, 0, 0x484D, payload), 0, 0, ""},
        {"header length 0", 0, packet(false, 0, 0, 0x484D, payload), 0, 0, ""},
        {"ICMP header cut", 0, cut, 0, 0, ""},
        {"empty", 1, {}, 0, 0, ""},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        int reply = 7;
        char data[sizeof payload];
        memset(data, 'x', sizeof data);
        EXPECT_EQ(r.result, cl_icmp_classify(r.pkt.data(), r.pkt.size(), r.ipv6, &reply, data,
                                             sizeof data));
        EXPECT_EQ(r.reply, reply);
        if (r.result == 1) {
            EXPECT_STREQ(r.data, data);
        }
    }
    // Data past the packet's end reads as zeros.
    auto shortp = packet(true, 5, 0, 0x484D, "AB");
    shortp.resize(20 + 8 + 2);
    int reply = 0;
    char data[6];
    memset(data, 'x', sizeof data);
    EXPECT_EQ(1, cl_icmp_classify(shortp.data(), shortp.size(), 0, &reply, data, sizeof data));
    EXPECT_EQ(0, memcmp(data, "AB\0\0\0\0", 6));
}

bool readable(int fd, int ms)
{
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, ms) == 1;
}

// Namespace A pings B over a veth pair; B's kernel answers.
class IcmpExchange : public ::testing::Test {
  protected:
    hmtest::NetnsPair pair;
    void SetUp() override
    {
        ASSERT_TRUE(pair.ok());
        ASSERT_TRUE(pair.ip(pair.a(), "addr add 10.77.0.1/24 dev vA"));
        ASSERT_TRUE(pair.ip(pair.b(), "addr add 10.77.0.2/24 dev vB"));
        ASSERT_TRUE(pair.ip(pair.a(), "addr add fd77::1/64 dev vA nodad"));
        ASSERT_TRUE(pair.ip(pair.b(), "addr add fd77::2/64 dev vB nodad"));
    }
};

TEST_F(IcmpExchange, EchoAnsweredByThePeer)
{
    hmtest::NetnsScope in_a(pair.a());
    ASSERT_TRUE(in_a.ok());
    struct Row {
        int ipv6;
        const char *local, *peer;
    } rows[] = {{0, "10.77.0.1", "10.77.0.2"}, {1, "fd77::1", "fd77::2"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.peer);
        int s = cl_icmp_setup(r.ipv6, r.local, nullptr);
        ASSERT_GE(s, 0) << strerror(errno);
        // A plain raw socket beside it keeps the answer's bytes.
        int raw = socket(r.ipv6 ? AF_INET6 : AF_INET, SOCK_RAW,
                         r.ipv6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
        ASSERT_GE(raw, 0);
        // The first exchange to a new neighbour: the kernel's own
        // neighbour traffic must not be what the echo socket reads.
        EXPECT_EQ(64, cl_icmp_send(s, r.ipv6, r.peer, payload, sizeof payload, nullptr));
        ASSERT_TRUE(readable(s, 3000));
        char from[CL_ICMP_ADDR_TEXT] = {};
        char data[sizeof payload] = {};
        int reply = 0;
        int n = cl_icmp_recv(s, r.ipv6, from, &reply, data, sizeof data, nullptr);
        EXPECT_EQ(r.ipv6 ? 64 : 84, n);
        EXPECT_EQ(1, reply);
        EXPECT_STREQ(payload, data);
        EXPECT_STREQ(r.peer, from);
        if (r.ipv6) {
            // The checksum the peer's kernel wrote equals ours over the
            // same bytes from the peer to us.
            std::vector<uint8_t> got;
            for (int i = 0; i < 10 && got.empty(); i++) {
                ASSERT_TRUE(readable(raw, 3000));
                uint8_t buf[256];
                ssize_t len = recv(raw, buf, sizeof buf, 0);
                if (len == 64 && buf[0] == 129)
                    got.assign(buf, buf + len);
            }
            ASSERT_EQ(64u, got.size());
            uint8_t src[16], dst[16];
            inet_pton(AF_INET6, r.peer, src);
            inet_pton(AF_INET6, r.local, dst);
            EXPECT_EQ(hm_get_be16(&got[2]), icmp6_checksum(got.data(), dst, src, nullptr));
        }
        close(raw);
        close(s);
    }
    // A local address the namespace does not have cannot be bound.
    EXPECT_EQ(-1, cl_icmp_setup(0, "10.77.0.9", nullptr));
    EXPECT_EQ(EADDRNOTAVAIL, errno);
}

} // namespace
