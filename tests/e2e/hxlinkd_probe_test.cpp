// The network monitor's probe sockets on two harness nodes: with IP
// monitoring on, node 1's local IPv4 and IPv6 addresses have bound raw
// sockets; probes to node 0 come back as replies from node 0 to the bound
// address; node 0's echo requests with the probe payload reach the monitor
// as requests, those with another identifier or another payload never do;
// monitoring switched off closes the sockets, an address leaving the
// configuration drops its record.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "e2e/support/harness.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/support/ip_world.h"
#include "utils/msg/cl_icmp.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                         \
            return __LINE__ % 250 + 1;                                                                                 \
        }                                                                                                              \
    } while (0)

struct Seen {
    std::string payload, source, local;
    int reply;
};
std::vector<Seen> seen;
void on_probe(const uint8_t *payload, int reply, const char *source, const char *local)
{
    seen.push_back({std::string(reinterpret_cast<const char *>(payload), HXLINKD_ICMP_PAYLOAD_LEN), source, local, reply});
}

// Reads the probe socket of local for a while, handing each packet over.
void pump(const std::string &local, std::chrono::milliseconds bound)
{
    auto deadline = std::chrono::steady_clock::now() + bound;
    while (std::chrono::steady_clock::now() < deadline) {
        const icmp_ip *r = hxlinkd_icmp_lookup(local.c_str());
        if (r == nullptr || r->socket < 0)
            return;
        pollfd p{r->socket, POLLIN, 0};
        if (poll(&p, 1, 50) == 1)
            handle_icmp_fd(r->socket, nullptr);
    }
}

// An IPv4 echo request from this node to destination: identifier id, data.
bool echo4(const std::string &destination, uint16_t id, const char *data)
{
    uint8_t m[CL_ICMP_REQUEST_LEN];
    cl_icmp_build_request(0, data, strlen(data), m);
    m[4] = uint8_t(id >> 8);
    m[5] = uint8_t(id);
    m[2] = m[3] = 0;
    uint16_t sum = icmp_checksum(m, sizeof m);
    memcpy(m + 2, &sum, 2);
    int s = socket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    inet_pton(AF_INET, destination.c_str(), &to.sin_addr);
    bool ok = s >= 0 && sendto(s, m, sizeof m, 0, reinterpret_cast<sockaddr *>(&to), sizeof to) == sizeof m;
    if (s >= 0)
        close(s);
    return ok;
}

TEST(HxlinkdProbe, ProbesAndTheirRepliesReachTheMonitorOnlyWhenTheyAreProbes)
{
    TestCluster c(2);
    auto nodes = [&](bool with_v6) {
        std::vector<ipworld::Node> out;
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> v6;
            if (with_v6)
                v6.push_back(c.addr6(i) + "/64");
            out.push_back({c.hostname(i), {{1, "eth0", c.addr4(i), 24, true, v6}}});
        }
        return out;
    };
    in6_addr sub6;
    inet_pton(AF_INET6, c.addr6(0).c_str(), &sub6);
    memset(sub6.s6_addr + 8, 0, 8);
    char sub6_text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &sub6, sub6_text, sizeof sub6_text);
    const std::set<std::string> on = {c.subnet4(), sub6_text};
    const std::string me4 = c.addr4(1), me6 = c.addr6(1), peer4 = c.addr4(0), peer6 = c.addr6(0);

    int rc = c.run_in_node(
        1,
        [&] {
            ipworld::World w;
            w.cluster = ipworld::make_cluster(nodes(true), 0, on);
            ipworld::install(&w);
            CHECK(hxlinkd_icmp_init(on_probe) == 0);
            CHECK(hxlinkd_icmp_lookup(me4.c_str()) != nullptr && hxlinkd_icmp_lookup(me4.c_str())->socket >= 0);
            CHECK(hxlinkd_icmp_lookup(me6.c_str()) != nullptr && hxlinkd_icmp_lookup(me6.c_str())->socket >= 0);
            uint8_t probe[HXLINKD_ICMP_PAYLOAD_LEN];
            hxlinkd_icmp_payload(probe);
            const std::string expect(reinterpret_cast<const char *>(probe), sizeof probe);
            // Probes to the peer come back as replies to the bound address.
            for (const auto &[local, peer] : {std::pair{me4, peer4}, std::pair{me6, peer6}}) {
                seen.clear();
                bool replied = false;
                for (int i = 0; i < 10 && !replied; i++) {
                    CHECK(hxlinkd_icmp_send(peer.c_str(), local.c_str(), probe, sizeof probe) == 64);
                    pump(local, 500ms);
                    for (const Seen &s : seen)
                        replied = replied || (s.reply == 1 && s.source == peer && s.local == local && s.payload == expect);
                }
                CHECK(replied);
            }
            // The peer's requests: only the one with our identifier and the
            // probe payload arrives, as a request.
            seen.clear();
            CHECK(c.run_in_node(0, [&] {
                return echo4(me4, 0x1234, "IPMON") && echo4(me4, CL_ICMP_ID, "OTHER") &&
                               echo4(me4, CL_ICMP_ID, "IPMON")
                           ? 0
                           : 1;
            }) == 0);
            pump(me4, 1500ms);
            CHECK(seen.size() == 1);
            CHECK(seen[0].reply == 0 && seen[0].source == peer4 && seen[0].payload == expect);
            // Monitoring off: the sockets close, the records stay.
            cf_destroy_cluster(&w.cluster);
            w.cluster = ipworld::make_cluster(nodes(true), 0, {});
            hxlinkd_icmp_update_config_from(w.cluster);
            CHECK(hxlinkd_icmp_lookup(me4.c_str()) != nullptr && hxlinkd_icmp_lookup(me4.c_str())->socket < 0);
            CHECK(hxlinkd_icmp_lookup(me6.c_str()) != nullptr && hxlinkd_icmp_lookup(me6.c_str())->socket < 0);
            // A send opens one on demand.
            CHECK(hxlinkd_icmp_send(peer4.c_str(), me4.c_str(), probe, sizeof probe) == 64);
            CHECK(hxlinkd_icmp_lookup(me4.c_str())->socket >= 0);
            // The IPv6 address leaves the configuration: its record goes.
            cf_destroy_cluster(&w.cluster);
            w.cluster = ipworld::make_cluster(nodes(false), 0, on);
            hxlinkd_icmp_update_config_from(w.cluster);
            CHECK(hxlinkd_icmp_lookup(me6.c_str()) == nullptr);
            CHECK(hxlinkd_icmp_lookup(me4.c_str()) != nullptr);
            hxlinkd_icmp_shutdown();
            cf_destroy_cluster(&w.cluster);
            return 0;
        },
        60s);
    EXPECT_EQ(0, rc);
}

} // namespace
