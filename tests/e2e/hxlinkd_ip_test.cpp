// The network monitor's IP layer on harness nodes, with the real address
// calls: a package address added on a node is an alias another node
// reaches, its move between nodes updates the other's neighbour entry, the
// refusals, the lowest free alias around one the system holds, removal;
// an IPv6 address written non-canonically; a detached halt, the take-back
// at the next start and hxlinkd_sweep. The status database is a recording
// one; the cluster record a fixture of the three nodes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "e2e/support/harness.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/support/ip_world.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/msg/cl_icmp.h"
#include "utils/core/cl_map.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

// A failed check inside a node's child: the line becomes its exit status.
#define CHECK(cond)                                                                                                    \
    do {                                                                                                               \
        if (!(cond)) {                                                                                                 \
            fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #cond);                                         \
            return __LINE__ % 250 + 1;                                                                                 \
        }                                                                                                              \
    } while (0)

class HxlinkdIpNodes : public ::testing::Test {
  protected:
    TestCluster c{3};

    std::vector<ipworld::Node> nodes()
    {
        std::vector<ipworld::Node> out;
        for (int i = 0; i < c.size(); i++)
            out.push_back({c.hostname(i), {{1, "eth0", c.addr4(i), 24, true, {c.addr6(i) + "/64"}}}});
        return out;
    }
    std::string net(int host) { return c.subnet4().substr(0, c.subnet4().rfind('.') + 1) + std::to_string(host); }

    // Runs body on the node with the IP layer started there (real address
    // calls, the fixture record, a recording database).
    int with_layer(int node, const std::function<int(ipworld::World &)> &body)
    {
        return c.run_in_node(
            node,
            [&] {
                ipworld::World w;
                w.cluster = ipworld::make_cluster(nodes());
                ipworld::install(&w, false);
                if (hxlinkd_ip_init("hxlinkd") != 0)
                    return 250;
                int rc = body(w);
                hxlinkd_ip_reset();
                cf_destroy_cluster(&w.cluster);
                return rc;
            },
            60s);
    }

    // An echo from node `from` to address answered within the bound.
    bool reaches(int from, const std::string &address, std::chrono::seconds bound = 10s)
    {
        int ipv6 = address.find(':') != std::string::npos;
        int rc = c.run_in_node(
            from,
            [&] {
                int s = cl_icmp_setup(ipv6, nullptr, nullptr);
                if (s < 0)
                    return 2;
                auto deadline = std::chrono::steady_clock::now() + bound;
                while (std::chrono::steady_clock::now() < deadline) {
                    cl_icmp_send(s, ipv6, address.c_str(), "probe", 5, nullptr);
                    auto until = std::chrono::steady_clock::now() + 500ms;
                    while (std::chrono::steady_clock::now() < until) {
                        pollfd p{s, POLLIN, 0};
                        if (poll(&p, 1, 100) != 1)
                            continue;
                        char from_text[CL_ICMP_ADDR_TEXT] = {};
                        char data[8] = {};
                        int reply = 0;
                        if (cl_icmp_recv(s, ipv6, from_text, &reply, data, sizeof data, nullptr) > 0 && reply &&
                            address == from_text) {
                            close(s);
                            return 0;
                        }
                    }
                }
                close(s);
                return 1;
            },
            bound + 5s);
        return rc == 0;
    }

    std::string sh(int node, const std::vector<std::string> &argv) { return c.run(node, argv).output; }
    std::string mac(int node)
    {
        std::string m = sh(node, {"cat", "/sys/class/net/eth0/address"});
        return m.substr(0, m.find('\n'));
    }
    // Whether the node's neighbour entry for address holds the MAC (works
    // from inside another node's child too).
    bool neighbour_is(int node, const std::string &address, const std::string &mac)
    {
        int rc = c.run_in_node(node, [&] {
            std::string n = hmtest::run_command({"ip", "neigh", "show", address, "dev", "eth0"}).output;
            return n.find(mac) != std::string::npos ? 0 : 1;
        });
        return rc == 0;
    }
};

int request(int (*fn)(const cl_map *), const char *op, const std::string &address, const std::string &subnet,
            const char *package = "pkgA")
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", op);
    cl_map_set_value(m, "address", address.c_str());
    cl_map_set_value(m, "subnet", subnet.c_str());
    cl_map_set_value(m, "package", package);
    int rc = fn(m);
    cl_map_delete(&m);
    return rc;
}
int add(const std::string &a, const std::string &s, const char *p = "pkgA")
{
    return request(hxlinkd_add_or_test_ip, "add", a, s, p);
}
int remove_ip(const std::string &a, const std::string &s) { return request(hxlinkd_remove_ip, "remove", a, s); }

std::string run_here(const std::vector<std::string> &argv) { return hmtest::run_command(argv).output; }
bool on_label(const std::string &label, const std::string &address)
{
    return run_here({"ip", "-4", "addr", "show", "label", label}).find(address + "/24") != std::string::npos;
}

TEST_F(HxlinkdIpNodes, PackageAddressesOnRealInterfaces)
{
    const std::string subnet = c.subnet4();
    const std::string a50 = net(50);
    // The address moves from node `before` to node `home`; node `peer`
    // watches.
    const int home = 1, before = 2, peer = 0;
    // The watching node takes every neighbour update, however recent.
    ASSERT_EQ(0, c.run(peer, {"sysctl", "-qw", "net.ipv4.neigh.eth0.locktime=0"}).status);

    // First on node `before`: the peer reaches it there and learns that
    // node's MAC.
    ASSERT_EQ(0, with_layer(before, [&](ipworld::World &) {
                  CHECK(add(a50, subnet) == 0);
                  CHECK(reaches(peer, a50));
                  CHECK(remove_ip(a50, subnet) == 0);
                  return 0;
              }));
    ASSERT_TRUE(neighbour_is(peer, a50, mac(before)));
    const std::string home_mac = mac(home);

    ASSERT_EQ(0, with_layer(home, [&](ipworld::World &w) {
                  CHECK(add(a50, subnet) == 0);
                  CHECK(on_label("eth0:1", a50));
                  CHECK(w.sdb.count(a50) && w.sdb[a50].package_id == 11 &&
                        w.sdb[a50].status == HXLINKD_STATUS_UP && w.sdb[a50].type == HXLINKD_SDB_IP);
                  // The announcement moved the peer's entry to this node.
                  CHECK(hmtest::wait_until(5s, [&] { return neighbour_is(peer, a50, home_mac); }));
                  CHECK(reaches(peer, a50));
                  CHECK(add(a50, subnet) == 17);
                  // Refused: the peer's heartbeat address, one outside the
                  // subnet, a subnet on no interface; "test" adds nothing.
                  CHECK(add(c.addr4(peer), subnet) == 22);
                  CHECK(add("10.77.0.5", subnet) == 22);
                  CHECK(add("10.77.0.5", "10.77.0.0") == 22);
                  CHECK(request(hxlinkd_add_or_test_ip, "test", net(51), subnet) == 0);
                  CHECK(!on_label("eth0:2", net(51)) && w.sdb.count(net(51)) == 0);
                  // eth0:2, then eth0:1 reused; an alias held only by the
                  // system is passed over.
                  CHECK(add(net(51), subnet) == 0 && on_label("eth0:2", net(51)));
                  CHECK(remove_ip(a50, subnet) == 0);
                  CHECK(!on_label("eth0:1", a50) && w.sdb.count(a50) == 0);
                  CHECK(!reaches(peer, a50, 2s));
                  CHECK(remove_ip(a50, subnet) == 99);
                  CHECK(add(net(52), subnet) == 0 && on_label("eth0:1", net(52)));
                  run_here({"ip", "addr", "add", net(60) + "/24", "dev", "eth0", "label", "eth0:3"});
                  CHECK(add(net(53), subnet) == 0 && on_label("eth0:4", net(53)));
                  CHECK(on_label("eth0:3", net(60)));
                  run_here({"ip", "addr", "del", net(60) + "/24", "dev", "eth0"});
                  hxlinkd_ip_shutdown(0);
                  CHECK(!on_label("eth0", net(51)) && !on_label("eth0", net(52)) && !on_label("eth0", net(53)));
                  CHECK(on_label("eth0", c.addr4(home)));
                  return 0;
              }));

    // IPv6: the refusals, and an address written non-canonically with its
    // prefix length, kept and keyed canonically, removed by the same text.
    in6_addr a6;
    ASSERT_EQ(1, inet_pton(AF_INET6, c.addr6(home).c_str(), &a6));
    a6.s6_addr[15] = 0x50;
    char canon[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &a6, canon, sizeof canon);
    std::string loose;
    for (int i = 0; i < 16; i += 2) {
        char g[8];
        snprintf(g, sizeof g, "%02X%02X", a6.s6_addr[i], a6.s6_addr[i + 1]);
        loose += (i ? ":" : "") + std::string(g);
    }
    loose += "/64";
    in6_addr sub6 = a6;
    memset(sub6.s6_addr + 8, 0, 8);
    char subnet6[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &sub6, subnet6, sizeof subnet6);
    const std::string canonical = canon;
    ASSERT_EQ(0, with_layer(home, [&](ipworld::World &w) {
                  for (const char *bad : {"fe80::10", "::", "::1", "ff02::1", "::ffff:10.0.0.1"})
                      CHECK(add(bad, subnet6) == 22);
                  CHECK(add(loose, std::string(subnet6) + "/64") == 0);
                  std::string shown = run_here({"ip", "-6", "addr", "show", "dev", "eth0"});
                  CHECK(shown.find(canonical + "/64") != std::string::npos);
                  CHECK(w.sdb.count(canonical) && w.sdb[canonical].type == HXLINKD_SDB_IP6);
                  CHECK(reaches(peer, canonical));
                  CHECK(remove_ip(loose, subnet6) == 0);
                  shown = run_here({"ip", "-6", "addr", "show", "dev", "eth0"});
                  CHECK(shown.find(canonical + "/") == std::string::npos && w.sdb.count(canonical) == 0);
                  return 0;
              }));
}

TEST_F(HxlinkdIpNodes, DetachedAddressesAreTakenBackOrSwept)
{
    const std::string subnet = c.subnet4();
    const std::string file = c.hmrun(0) + "/.hxlinkd.detached_ips";
    ASSERT_EQ(0, with_layer(0, [&](ipworld::World &) {
                  CHECK(add(net(70), subnet) == 0 && add(net(71), subnet) == 0);
                  CHECK(add(net(72), subnet, "pkgB") == 0);
                  hxlinkd_ip_shutdown(1);
                  return 0;
              }));
    struct stat st;
    ASSERT_EQ(0, stat(file.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string text = hmtest::slurp(file);
    for (const std::string &s : {std::string("packages"), std::string("primary_interfaces"), net(70), net(72)})
        EXPECT_NE(std::string::npos, text.find(s)) << s;
    std::string shown = sh(0, {"ip", "-4", "addr", "show", "dev", "eth0"});
    for (int h : {70, 71, 72})
        EXPECT_NE(std::string::npos, shown.find(net(h) + "/24")) << shown;

    // One address removed by hand: the others are taken back, the file is
    // consumed, and the taken-back records can be removed.
    ASSERT_EQ(0, c.run(0, {"ip", "addr", "del", net(71) + "/24", "dev", "eth0"}).status);
    ASSERT_EQ(0, with_layer(0, [&](ipworld::World &w) {
                  CHECK(access(file.c_str(), F_OK) != 0);
                  hxlinkd_ip *ip = hxlinkd_ip_lookup_ip_by_addr_str(net(70).c_str(), subnet.c_str());
                  CHECK(ip != nullptr && ip->lif_index == 1 && std::string(ip->package) == "pkgA");
                  CHECK(hxlinkd_ip_lookup_ip_by_addr_str(net(71).c_str(), subnet.c_str()) == nullptr);
                  CHECK(hxlinkd_ip_lookup_ip_by_addr_str(net(72).c_str(), subnet.c_str()) != nullptr);
                  CHECK(w.sdb.count(net(70)) && w.sdb[net(70)].package_id == 11);
                  // The next address takes the alias the removed one left.
                  CHECK(add(net(73), subnet) == 0 && on_label("eth0:2", net(73)));
                  hxlinkd_ip_shutdown(1);
                  return 0;
              }));
    ASSERT_EQ(0, access(file.c_str(), F_OK));

    // The sweep takes pkgA's addresses away and leaves pkgB's.
    const std::string sweep = hmtest::installed_program("hxlinkd_sweep");
    hmtest::CommandResult r = c.run(0, {sweep, "pkgA"});
    EXPECT_EQ(0, r.status) << r.output;
    shown = sh(0, {"ip", "-4", "addr", "show", "dev", "eth0"});
    EXPECT_EQ(std::string::npos, shown.find(net(70) + "/24")) << shown;
    EXPECT_EQ(std::string::npos, shown.find(net(73) + "/24")) << shown;
    EXPECT_NE(std::string::npos, shown.find(net(72) + "/24")) << shown;
    text = hmtest::slurp(file);
    EXPECT_EQ(std::string::npos, text.find("pkgA"));
    EXPECT_NE(std::string::npos, text.find("pkgB"));

    // An entry on an interface the node does not have keeps its package.
    std::ofstream(file, std::ios::trunc)
        << "--- v1\npackages:\n  - package_name: pkgA\n    ips:\n      - ip_addr: " << net(80)
        << "\n        subnet: " << subnet << "\n        netmask: 255.255.255.0\n        interface: eth9\n"
        << "        lif_index: 1\n";
    r = c.run(0, {sweep, "pkgA"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, hmtest::slurp(file).find(net(80)));
    // No file: nothing to do.
    ASSERT_EQ(0, unlink(file.c_str()));
    EXPECT_EQ(0, c.run(0, {sweep, "pkgA"}).status);
    EXPECT_EQ(1, c.run(0, {sweep}).status);
}

} // namespace
