// Address text, masks and comparisons, as tables of cases.
#include "utils/msg/hm_net.h"

#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

#include <arpa/inet.h>
#include <algorithm>
#include <string>
#include <errno.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

sockaddr_storage v4(const char *a, int port)
{
    sockaddr_storage ss{};
    auto *in = (sockaddr_in *)&ss;
    in->sin_family = AF_INET;
    in->sin_port = htons((uint16_t)port);
    EXPECT_EQ(inet_pton(AF_INET, a, &in->sin_addr), 1);
    return ss;
}

sockaddr_storage v6(const char *a, int port)
{
    sockaddr_storage ss{};
    auto *in6 = (sockaddr_in6 *)&ss;
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons((uint16_t)port);
    EXPECT_EQ(inet_pton(AF_INET6, a, &in6->sin6_addr), 1);
    return ss;
}

sockaddr_storage unix_addr(const char *path)
{
    sockaddr_storage ss{};
    auto *un = (sockaddr_un *)&ss;
    un->sun_family = AF_UNIX;
    strncpy(un->sun_path, path, sizeof un->sun_path - 1);
    return ss;
}

const sockaddr *sa(const sockaddr_storage &ss) { return (const sockaddr *)&ss; }

TEST(NetAddr, SockaddrToString)
{
    std::string long_path(100, 'p');
    struct row {
        sockaddr_storage addr;
        const char *with_port;
        const char *without_port; // nullptr: not an IP address
    } rows[] = {
        {v4("10.0.0.1", 5302), "10.0.0.1:5302", "10.0.0.1"},
        {v6("fe80::1", 5302), "[fe80::1]:5302", "fe80::1"},
        {v6("::ffff:127.0.0.1", 0), "[::ffff:127.0.0.1]:0", "::ffff:127.0.0.1"},
        {v6("2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff", 65535),
         "[2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff]:65535", "2001:db8:aaaa:bbbb:cccc:dddd:eeee:ffff"},
        {unix_addr("/var/run/x.sock"), "/var/run/x.sock", nullptr},
        {unix_addr(""), "<unknown>", nullptr},
        {unix_addr(long_path.c_str()), nullptr, nullptr}, // cut to 57 characters
    };
    for (const row &r : rows) {
        char buf[HM_SOCKADDR_TEXT_MIN];
        hm_sockaddr_to_string(sa(r.addr), buf, sizeof buf);
        EXPECT_EQ(std::string(buf), r.with_port ? r.with_port : long_path.substr(0, 57));
        if (r.without_port) {
            char b2[HM_ADDR_TEXT_MIN];
            EXPECT_STREQ(hm_sockaddr_to_string_without_port(sa(r.addr), b2, sizeof b2),
                         r.without_port);
            char b3[HM_ADDR_TEXT_MIN];
            EXPECT_STREQ(hm_addr_ntop(sa(r.addr), hm_sockaddr_len(sa(r.addr)) == 16
                                                      ? sizeof(sockaddr_in)
                                                      : sizeof(sockaddr_in6),
                                      b3, sizeof b3),
                         r.without_port);
        }
    }
    EXPECT_EQ(hm_sockaddr_len(sa(v4("1.2.3.4", 0))), 16u);
    EXPECT_EQ(hm_sockaddr_len(sa(unix_addr("/x"))), 110u);
    EXPECT_EQ(hm_sockaddr_len(sa(v6("::1", 0))), 28u);
    EXPECT_EQ(hm_sockaddr_port(sa(v6("::1", 5302))), htons(5302));
}

// A link-local peer with a scope id does not fit 46 bytes in full; the
// text is cut instead of failing.
TEST(NetAddr, AddrNtopScopedLinkLocalFits)
{
    sockaddr_storage ss = v6("fe80::1:2:3:4", 0);
    ((sockaddr_in6 *)&ss)->sin6_scope_id = 1; // lo
    char buf[HM_ADDR_TEXT_MIN];
    hm_addr_ntop(sa(ss), sizeof(sockaddr_in6), buf, sizeof buf);
    EXPECT_EQ(strncmp(buf, "fe80::1:2:3:4", 13), 0);
}

TEST(NetAddr, UnknownFamilyIsFatal)
{
    sockaddr_storage ss{};
    ss.ss_family = AF_PACKET;
    char buf[HM_SOCKADDR_TEXT_MIN];
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            hm_sockaddr_to_string(sa(ss), buf, sizeof buf);
        },
        "unexpected socket address family");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            hm_sockaddr_to_string(sa(v4("1.2.3.4", 1)), buf, 57);
        },
        "Assertion failed");
}

TEST(NetAddr, MasksAndPrefixes)
{
    struct row {
        int prefix;
        const char *mask4; // nullptr: above 32
        const char *mask6;
    } rows[] = {
        {0, "0.0.0.0", "::"},
        {1, "128.0.0.0", "8000::"},
        {24, "255.255.255.0", "ffff:ff00::"},
        {32, "255.255.255.255", "ffff:ffff::"},
        {64, nullptr, "ffff:ffff:ffff:ffff::"},
        {127, nullptr, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:fffe"},
        {128, nullptr, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.prefix);
        if (r.mask4) {
            in_addr_t m = hm_prefix_to_in_mask(r.prefix);
            char b[INET_ADDRSTRLEN];
            EXPECT_STREQ(inet_ntop(AF_INET, &m, b, sizeof b), r.mask4);
            EXPECT_EQ(hm_netmask_to_prefix(m), r.prefix);
        }
        uint8_t m6[16];
        hm_prefix_to_netmask6(r.prefix, m6);
        char b6[INET6_ADDRSTRLEN];
        EXPECT_STREQ(inet_ntop(AF_INET6, m6, b6, sizeof b6), r.mask6);
        EXPECT_EQ(hm_netmask6_to_prefix(m6), r.prefix);
        uint16_t words[8];
        hm_prefix_to_in6_mask(r.prefix, words);
        EXPECT_EQ(memcmp(words, m6, 16), 0);
    }
    EXPECT_DEATH(hm_prefix_to_in_mask(33), "");
    EXPECT_DEATH(hm_prefix_to_netmask6(129, nullptr), "");

    sockaddr *nm = hm_new_netmask(sa(v6("2001:db8::5", 77)), 64);
    char buf[HM_SOCKADDR_TEXT_MIN];
    EXPECT_STREQ(hm_sockaddr_to_string(nm, buf, sizeof buf), "[ffff:ffff:ffff:ffff::]:77");
    hm_free(nm);
    nm = hm_new_netmask(sa(v4("10.1.2.3", 9)), 16);
    EXPECT_STREQ(hm_sockaddr_to_string(nm, buf, sizeof buf), "255.255.0.0:9");
    hm_free(nm);
}

// A netmask is allocated at its family's size; callers copy and pass it
// with hm_sockaddr_len, as a route keeps its mask. Under the sanitizers a
// length past the 28 bytes of an IPv6 mask is a heap overflow here.
TEST(NetAddr, NetmaskIsReadAtItsFamilysLength)
{
    struct row {
        sockaddr_storage addr;
        int prefix;
        socklen_t len;
        const char *text;
    } rows[] = {
        {v4("10.1.2.3", 0), 24, sizeof(sockaddr_in), "255.255.255.0"},
        {v6("2001:db8::5", 0), 64, sizeof(sockaddr_in6), "ffff:ffff:ffff:ffff::"},
        {v6("fe80::1", 0), 128, sizeof(sockaddr_in6), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        sockaddr *nm = hm_new_netmask(sa(r.addr), r.prefix);
        socklen_t len = hm_sockaddr_len(nm);
        EXPECT_EQ(len, r.len);
        sockaddr_storage kept{};
        memcpy(&kept, nm, std::min<size_t>(len, sizeof kept));
        hm_free(nm);
        char buf[HM_ADDR_TEXT_MIN];
        EXPECT_STREQ(hm_addr_ntop(sa(kept), len, buf, sizeof buf), r.text);
    }
}

TEST(NetAddr, DottedTextHelpers)
{
    struct row {
        const char *text;
        const char *addr;   // hm_get_ip_addr
        const char *mask;   // hm_get_netmask
        const char *subnet; // hm_calculate_subnet
    } rows[] = {
        {"192.168.1.10/24", "192.168.1.10", "255.255.255.0", "192.168.1.0"},
        {"10.1.2.3/8", "10.1.2.3", "255.0.0.0", "10.0.0.0"},
        {"10.1.2.3", "10.1.2.3", "0.0.0.0", "0.0.0.0"},
        {"nonsense/24", "255.255.255.255", "255.255.255.0", "255.255.255.0"},
        {"10.1.2.3/33", "10.1.2.3", "0.0.0.0", "0.0.0.0"}, // bad prefix: no mask
        {"10.1.2.3/x", "10.1.2.3", "0.0.0.0", "0.0.0.0"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        char b[INET_ADDRSTRLEN];
        in_addr_t a = hm_get_ip_addr(r.text), m = hm_get_netmask(r.text),
                  s = hm_calculate_subnet(r.text);
        EXPECT_STREQ(inet_ntop(AF_INET, &a, b, sizeof b), r.addr);
        EXPECT_STREQ(inet_ntop(AF_INET, &m, b, sizeof b), r.mask);
        EXPECT_STREQ(inet_ntop(AF_INET, &s, b, sizeof b), r.subnet);
    }
}

TEST(NetAddr, ParseIpAddrAndItsCheck)
{
    struct row {
        const char *text;
        int valid;
        int family;
        int prefix;
    } rows[] = {
        {"10.0.0.1/24", 1, AF_INET, 24},
        {"2001:db8::5/64", 1, AF_INET6, 64},
        {"::ffff:10.0.0.1/96", 1, AF_INET6, 96},
        {"10.0.0.1/32/8", 0, 0, 0}, // the address part is not one
        {"10.0.0.1", 0, 0, 0},
        {"10.0.0.1/", 0, 0, 0},
        {"10.0.0.1/33", 0, 0, 0},
        {"2001:db8::5/129", 0, 0, 0},
        {"10.0.0.256/24", 0, 0, 0},
        {"fe80::zz/64", 0, 0, 0},
        {"10.0.0.1/-1", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(hm_check_ip_addr_text(r.text), r.valid ? 0 : -1);
        if (!r.valid)
            continue;
        socklen_t len = 0;
        int prefix = -1;
        sockaddr *p = hm_parse_ip_addr(r.text, htons(5302), &len, &prefix);
        EXPECT_EQ(p->sa_family, r.family);
        EXPECT_EQ(len, r.family == AF_INET ? 16u : 28u);
        EXPECT_EQ(prefix, r.prefix);
        EXPECT_EQ(hm_sockaddr_port(p), htons(5302));
        hm_free(p);
    }
    EXPECT_EQ(hm_check_ip_addr_text(nullptr), -1);
    EXPECT_DEATH(hm_free(hm_parse_ip_addr("10.0.0.1", 0, nullptr, nullptr)), "");
}

TEST(NetAddr, ComparisonsAndLoopback)
{
    sockaddr_storage m24 = v4("255.255.255.0", 0), m64 = v6("ffff:ffff:ffff:ffff::", 0);
    EXPECT_EQ(hm_same_subnet(sa(v4("10.0.0.1", 0)), sa(v4("10.0.0.200", 1)), sa(m24)), 1);
    EXPECT_EQ(hm_same_subnet(sa(v4("10.0.0.1", 0)), sa(v4("10.0.1.1", 0)), sa(m24)), 0);
    EXPECT_EQ(hm_same_subnet(sa(v6("2001:db8::1", 0)), sa(v6("2001:db8::ffff", 0)), sa(m64)), 1);
    EXPECT_EQ(hm_same_subnet(sa(v6("2001:db8::1", 0)), sa(v6("2001:db9::1", 0)), sa(m64)), 0);
    EXPECT_EQ(hm_same_subnet(sa(v4("10.0.0.1", 0)), sa(v6("::1", 0)), sa(m24)), 0);
    EXPECT_EQ(hm_same_ip(sa(v4("10.0.0.1", 1)), sa(v4("10.0.0.1", 2))), 1);
    EXPECT_EQ(hm_same_ip(sa(v6("::1", 1)), sa(v6("::2", 1))), 0);
    EXPECT_EQ(hm_same_ip(sa(v4("0.0.0.1", 1)), sa(v6("::1", 1))), 0);

    struct row {
        sockaddr_storage addr;
        int flags;
        int loopback;
    } rows[] = {
        {v4("127.0.0.1", 0), 0, 1},
        {v4("127.0.0.2", 0), 0, 0},
        {v6("::1", 0), 0, 1},
        {v6("::ffff:127.0.0.1", 0), 0, 0},
        {v6("::ffff:127.0.0.1", 0), HM_LOOPBACK_MAPPED, 1},
        {v6("::ffff:127.0.0.2", 0), HM_LOOPBACK_MAPPED, 0},
        {unix_addr("/x"), 0, 0},
    };
    for (const row &r : rows)
        EXPECT_EQ(hm_is_address_loopback(sa(r.addr), r.flags), r.loopback);
    // The local-session marker: AF_UNIX with 127.0.0.1 where IPv4 stands.
    sockaddr_storage marker = v4("127.0.0.1", 0);
    marker.ss_family = AF_UNIX;
    EXPECT_EQ(hm_is_address_loopback(sa(marker), HM_LOOPBACK_UNIX), 1);

    struct text_row {
        const char *text;
        int site, link;
    } texts[] = {
        {"fec0::1", 1, 0}, {"fed0::fec1", 1, 0}, {"2001:db8::fec0", 0, 0},
        {"fe80::1", 0, 1}, {"feb0::1", 0, 1},    {"fe7f::1", 0, 0},
    };
    for (const text_row &t : texts) {
        EXPECT_EQ(hm_is_address_site_local(t.text), t.site) << t.text;
        EXPECT_EQ(hm_is_address_link_local(t.text), t.link) << t.text;
    }
}

TEST(NetAddr, MacTextAndIpv4Header)
{
    uint8_t mac[6] = {0x00, 0x1b, 0xa0, 0xff, 0x0c, 0x7e};
    char buf[13];
    EXPECT_EQ(hm_convert_mac_address_to_string(buf, mac, htonl(6)), 6);
    EXPECT_STREQ(buf, "001ba0ff0c7e");
    uint8_t pkt[64] = {0x46};
    EXPECT_EQ(hm_get_ipv4_protocol_header(pkt), pkt + 24);
}

TEST(NetAddr, SocketBufferSizes)
{
    hmtest::LogCapture log;
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    ASSERT_GE(s, 0);
    uint64_t size = 262144;
    EXPECT_EQ(hm_set_socket_buf_size(s, SO_RCVBUF, &size), 0);
    uint64_t shown = 0;
    EXPECT_EQ(hm_get_socket_buf_size(s, SO_RCVBUF, &shown), 0);
    EXPECT_EQ(size, shown);
    // The kernel doubles what it is given: half was passed.
    EXPECT_EQ(log.count("setsockopt for fd " + std::to_string(s) + " buf " +
                        std::to_string(SO_RCVBUF) + " - ret = 0 sz = 131072.\n"),
              1);
    uint64_t same = shown;
    log.clear();
    EXPECT_EQ(hm_set_socket_buf_size(s, SO_RCVBUF, &same), 0);
    EXPECT_EQ(log.count("setsockopt"), 0);
    close(s);
    uint64_t none = 7;
    EXPECT_EQ(hm_get_socket_buf_size(s, SO_RCVBUF, &none), EBADF);
    EXPECT_EQ(none, 0u);
}

} // namespace
