// The network monitor daemon hxlinkd on harness nodes.
//
// Stand-alone (-S, next to the real configuration daemon, no hxcored): a
// bad option is refused with status 1; the daemon comes up on the
// configuration, opens its proxy fifo, and serves an address request
// without any status entry (a status-database write would end it).
//
// Started by real cluster daemons on two nodes (hxlinkd installed in each
// node's $HMLBIN, quorum "always" so that a node stays up alone): each
// publishes its interface and subnet entries, and a package address added
// through hxnetset its entry with the package id; a halt of a node is answered
// with the shutdown reply (status 0), after which the network monitor's
// link of the halt completes, and removes its package address while the
// stationary address stays; the node comes back, then a cluster daemon
// killed while another node is up takes the package address with it, and
// one killed on the last node up leaves it in place. In both kills hxlinkd
// ends after logging the loss of hxcored.
//
// A detached halt (hxnodedown -d) of a one-node cluster is answered the
// same way, keeps the package address and hands it over in the detach
// file; the next start takes it back, so that it can be removed through
// the new daemon.
//
// The network status entries against a real cluster daemon's status
// database (one node, no hxlinkd): a client publishing as hxlinkd does sets
// an interface up twice, then down, and a subnet up twice, then makes the
// same calls stand-alone. The daemon logs each set request it serves (its
// status-database module at level 2), which is the count: the database
// itself reports only changed values, so a second set of the same subnet
// would be invisible to a subscriber. Interface: one set for the two ups
// and one for the down; subnet: two; stand-alone: nothing reaches the
// daemon. The values read back are the layouts the recording-database
// test (tests/netsen/hxlinkd_sdb_test.cpp) checks byte for byte.
//
// (The monitoring itself on harness nodes: hxlinkd_monitor_test.cpp.)
//
// Timings: member timeout 2 s; each wait allows a formation (90 s) or a
// change (60 s) with a wide margin.
#include <gtest/gtest.h>

#include <ctype.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/hxlinkd_nodes.h"
#include "e2e/support/node_client.h"
#include "e2e/support/status_entry.h"
#include "netsen/hxlinkd_sdb.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/proc_stat.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_map.h"
#include "utils/core/hm_be.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;
const auto kChange = 60s;
constexpr uint32_t kPkgA = 7; // pkgA's id where the cluster has it

std::string bin(const std::string &name) { return hmtest::program_path(name); }

struct Node {
    TestCluster &c;
    int i;
    std::string log_path() const { return c.logdir(i) + "/hxlinkd.log"; }
    std::string log() const { return hmtest::slurp(log_path()); }
    bool wait_log(const std::string &needle, std::chrono::milliseconds limit, size_t n = 1) const
    {
        return hmtest::wait_until(limit, [&] { return hmtest::count_of(log(), needle) >= n; });
    }
    // Its "Ready" lines, one per start.
    size_t ready_lines() const { return hmtest::count_log_lines(log(), "Ready"); }
    bool wait_ready(std::chrono::milliseconds limit, size_t n = 1) const
    {
        return hmtest::wait_until(limit, [&] { return ready_lines() >= n; });
    }
    pid_t pid() const { return pid_t(atol(hmtest::slurp(c.hmrun(i) + "/hxlinkd.pid").c_str())); }
    hmtest::CommandResult netset(const std::vector<std::string> &args) const
    {
        std::vector<std::string> argv{bin("hxnetset")};
        argv.insert(argv.end(), args.begin(), args.end());
        return c.run(i, argv, 30s, {{"PACKAGE", "pkgA"}});
    }
    bool has_address(const std::string &address) const
    {
        return c.run(i, {"ip", "-4", "addr", "show", "dev", "eth0"}).output.find(address + "/24") !=
               std::string::npos;
    }
};

void log_to(TestCluster &c, int i)
{
    c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
    c.set_platform_var(i, "HXLINKD_LOG_LEVEL", "3");
}

TEST(HxlinkdDaemon, StandAloneServesRequestsWithoutStatusEntries)
{
    TestCluster c(1);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    h.prepare(0);
    log_to(c, 0);
    Node n{c, 0};

    hmtest::CommandResult r = c.run(0, {bin("hxlinkd"), "-S", "-x"}, 30s);
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_NE(std::string::npos, n.log().find("Unexpected argument: x\n")) << n.log();
    EXPECT_EQ(std::string::npos, n.log().find("Initializing")) << n.log();

    c.spawn(0, {bin("hxlinkd"), "-S"}, "hxlinkd");
    ASSERT_TRUE(n.wait_ready(60s)) << n.log();
    pid_t pid = n.pid();
    ASSERT_GT(pid, 1);
    // The proxy without hxcored: its notification fifo.
    struct stat st{};
    EXPECT_EQ(0, stat((c.hmrun(0) + "/proxies/hxlinkd." + std::to_string(pid)).c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    const std::string a50 = c.subnet4().substr(0, c.subnet4().rfind('.') + 1) + "50";
    r = n.netset({"-a", "-i", a50, c.subnet4()});
    EXPECT_EQ(0, r.status) << r.output << n.log();
    EXPECT_TRUE(n.has_address(a50));
    r = n.netset({"-r", "-i", a50, c.subnet4()});
    EXPECT_EQ(0, r.status) << r.output << n.log();
    EXPECT_FALSE(n.has_address(a50));
    EXPECT_TRUE(n.has_address(c.addr4(0)));
    // Still running: no status entry was tried.
    EXPECT_FALSE(hmtest::process_ended(pid)) << n.log();
    EXPECT_EQ(std::string::npos, n.log().find("aborted our connection")) << n.log();
}

// Node i's own status entry (type, key) read through its cluster daemon;
// the status word at the end of the value's global part in *status.
int read_entry(TestCluster &c, int i, uint32_t type, const std::string &key, uint32_t status_at, uint32_t *status)
{
    std::string out;
    int rc = c.run_in_node(i, [&] {
        cl_com_handle *self = nullptr;
        cl_com_handle *clh = hmtest::node_client_start("hxlinkd_daemon_test", uint32_t(i + 1), &self);
        if (clh == nullptr)
            return 100;
        uint32_t size = 0;
        void *value = nullptr;
        int g = cl_sdb_get_status(self, type, key.c_str(), &size, &value);
        int result = 101;
        if (g == 0 && value != nullptr && size >= 48 + status_at + 4)
            result = int(hm_get_be32(static_cast<const uint8_t *>(value) + 48 + status_at));
        else
            fprintf(stderr, "entry %u %s: %d (%u bytes)\n", type, key.c_str(), g, size);
        cl_sdb_free_data(&value);
        return result;
    });
    *status = uint32_t(rc);
    return rc == HXLINKD_STATUS_UP || rc == HXLINKD_STATUS_DOWN ? 0 : -1;
}

// The network monitor's link of node i's halt, in hxcored's log: the
// request (detach or not), hxlinkd's reply with status 0, the daemon's
// shutdown with its time-out, and the link completed, in that order.
void expect_link_exchange(const HxcoredNodes &h, int i, bool detach)
{
    const std::string log = h.log(i);
    size_t at = 0;
    for (const std::string &step :
         {std::string(detach ? "send detach shutdown to hxlinkd." : "send regular shutdown to hxlinkd."),
          std::string("0 value reply type HXLINKD_SHUTDOWN_REPLY"),
          std::string(detach ? "finish chain with detach shutdown timeout." : "finish chain with regular shutdown timeout."),
          std::string("Completed link netsen in chain shutdown")}) {
        size_t next = log.find(step, at);
        EXPECT_NE(std::string::npos, next) << step << "\n" << log;
        if (next == std::string::npos)
            return;
        at = next;
    }
}

int halt(TestCluster &c, int i, int mode = CLN_NODE_DISABLE_NORMAL)
{
    std::string host = c.hostname(i);
    return c.run_in_node(
        i,
        [&] {
            cl_com_handle *self = nullptr;
            cl_com_handle *clh = hmtest::node_client_start("hxlinkd_daemon_test", uint32_t(i + 1), &self);
            if (clh == nullptr)
                return 3;
            return cln_node_disable(clh, host.c_str(), mode, nullptr, nullptr);
        },
        60s);
}

TEST(HxlinkdDaemon, StartedByHxcoredPublishesAndLeavesWithItsNode)
{
    TestCluster c(2);
    HxcoredNodes h(c, {{"quorum_method", "always"}});
    h.use_hxcfgd();
    h.set_hw_path("lan/eth0");
    h.set_packages({{"pkgA", kPkgA, {0, 1}, {}, 0}}); // not started by itself
    const std::string net = c.subnet4().substr(0, c.subnet4().rfind('.') + 1);
    const std::string pkg_addr[2] = {net + "50", net + "51"};
    Node n[2] = {{c, 0}, {c, 1}};
    for (int i = 0; i < 2; i++) {
        ASSERT_EQ(0, symlink(bin("hxlinkd").c_str(), (c.lbin(i) + "/hxlinkd").c_str()));
        log_to(c, i);
        c.set_platform_var(i, "HXCORED_NET_LOG_LEVEL", "1");
        c.set_platform_var(i, "HXCORED_UTL_LOG_LEVEL", "3"); // the chains' links
    }
    h.start_all(2);
    for (int i = 0; i < 2; i++) {
        ASSERT_TRUE(h.wait_log(i, "2 nodes have formed a new cluster", kForm)) << h.log(i);
        ASSERT_TRUE(n[i].wait_ready(kChange)) << n[i].log() << h.log(i);
        ASSERT_TRUE(h.wait_log(i, "hxlinkd is now up.", kChange)) << h.log(i);
    }

    // The entries of each node: its interface and its subnet, both up.
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE("node " + std::to_string(i));
        uint32_t status = 0;
        EXPECT_EQ(0, read_entry(c, i, HXLINKD_SDB_INTF, "lan/eth0", 32, &status));
        EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), status);
        EXPECT_EQ(0, read_entry(c, i, HXLINKD_SDB_SUBNET, c.subnet4(), 20, &status));
        EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), status);
    }

    // A halt: the shutdown request is answered, the package address goes,
    // the stationary one stays.
    hmtest::CommandResult r = n[0].netset({"-a", "-i", pkg_addr[0], c.subnet4()});
    ASSERT_EQ(0, r.status) << r.output << n[0].log();
    ASSERT_TRUE(n[0].has_address(pkg_addr[0]));
    // Its entry (type 7) carries pkgA's id, and is up.
    EXPECT_EQ(kPkgA, hmtest::net_entry_word(c, 0, HXLINKD_SDB_IP, pkg_addr[0], 36)) << n[0].log();
    EXPECT_EQ(uint32_t(HXLINKD_STATUS_UP), hmtest::net_entry_word(c, 0, HXLINKD_SDB_IP, pkg_addr[0], 40));
    pid_t first = n[0].pid();
    // The monitors log their node counts when they change ("Nodes: ..."):
    // the counts before each step tell its own lines from earlier ones.
    const std::string one_up = "Nodes: 2 configured, 1 up.", both_up = "Nodes: 2 configured, 2 up.";
    size_t one_up_before = hmtest::count_of(n[1].log(), one_up);
    halt(c, 0);
    EXPECT_TRUE(h.wait_log(0, "value reply type HXLINKD_SHUTDOWN_REPLY", kChange)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(0)); })) << h.log(0);
    expect_link_exchange(h, 0, false);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::process_ended(first); })) << n[0].log();
    EXPECT_FALSE(n[0].has_address(pkg_addr[0]));
    EXPECT_TRUE(n[0].has_address(c.addr4(0)));
    EXPECT_NE(std::string::npos, n[0].log().find("Shutting down; removing the package addresses.")) << n[0].log();
    EXPECT_EQ(0u, h.count_log(0, "Aborting")) << h.log(0);

    // Node 0 comes back (as node 1's monitor sees) and both carry a
    // package address.
    ASSERT_TRUE(n[1].wait_log(one_up, kChange, one_up_before + 1)) << n[1].log();
    size_t ready = n[0].ready_lines();
    size_t up_before[2] = {hmtest::count_of(n[0].log(), both_up), hmtest::count_of(n[1].log(), both_up)};
    h.start(0);
    ASSERT_TRUE(n[0].wait_ready(kForm, ready + 1)) << n[0].log() << h.log(0);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(n[i].wait_log(both_up, kChange, up_before[i] + 1)) << n[i].log();
    for (int i = 0; i < 2; i++) {
        r = n[i].netset({"-a", "-i", pkg_addr[i], c.subnet4()});
        ASSERT_EQ(0, r.status) << r.output << n[i].log();
    }

    // hxcored of node 1 killed while node 0 is up: the address goes.
    pid_t second = n[1].pid();
    const std::string alone = "1 nodes have formed a new cluster";
    size_t alone_before = h.count_log(0, alone);
    one_up_before = hmtest::count_of(n[0].log(), one_up);
    kill(h.pid(1), SIGKILL);
    EXPECT_TRUE(n[1].wait_log("The cluster daemon aborted our connection", kChange)) << n[1].log();
    // Ended: gone, or a zombie its new parent has not reaped yet (hxlinkd
    // outlives hxprocd when hxcored is killed).
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::process_ended(second); })) << n[1].log();
    EXPECT_FALSE(n[1].has_address(pkg_addr[1]));
    EXPECT_TRUE(n[1].has_address(c.addr4(1)));

    // Then node 0's, on the last node up (once its monitor has seen node 1
    // go): the address stays.
    ASSERT_TRUE(h.wait_log(0, alone, kChange, alone_before + 1)) << h.log(0);
    ASSERT_TRUE(n[0].wait_log(one_up, kChange, one_up_before + 1)) << n[0].log();
    pid_t third = n[0].pid();
    kill(h.pid(0), SIGKILL);
    EXPECT_TRUE(n[0].wait_log("The cluster daemon aborted our connection", kChange)) << n[0].log();
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::process_ended(third); })) << n[0].log();
    EXPECT_TRUE(n[0].has_address(pkg_addr[0]));
    EXPECT_NE(std::string::npos, n[0].log().find("Shutting down on the last node up; the package addresses stay."))
        << n[0].log();
}

TEST(HxlinkdDaemon, DetachedHaltHandsThePackageAddressOver)
{
    TestCluster c(1);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    h.set_hw_path("lan/eth0");
    Node n{c, 0};
    ASSERT_EQ(0, symlink(bin("hxlinkd").c_str(), (c.lbin(0) + "/hxlinkd").c_str()));
    log_to(c, 0);
    c.set_platform_var(0, "HXCORED_NET_LOG_LEVEL", "1");
    c.set_platform_var(0, "HXCORED_UTL_LOG_LEVEL", "3");
    h.start_all(1);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", kForm)) << h.log(0);
    ASSERT_TRUE(n.wait_ready(kChange)) << n.log() << h.log(0);
    const std::string a50 = c.subnet4().substr(0, c.subnet4().rfind('.') + 1) + "50";
    hmtest::CommandResult r = n.netset({"-a", "-i", a50, c.subnet4()});
    ASSERT_EQ(0, r.status) << r.output << n.log();

    const std::string file = c.hmrun(0) + "/.hxlinkd.detached_ips";
    pid_t first = n.pid();
    r = c.run(0, {bin("hxnodedown"), "-d"}, 120s);
    EXPECT_EQ(0, r.status) << r.output << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "send detach shutdown to hxlinkd.", kChange)) << h.log(0);
    EXPECT_TRUE(h.wait_log(0, "value reply type HXLINKD_SHUTDOWN_REPLY", kChange)) << h.log(0);
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(h.pid(0)); })) << h.log(0);
    expect_link_exchange(h, 0, true);
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return hmtest::process_ended(first); })) << n.log();
    EXPECT_TRUE(n.has_address(a50));
    EXPECT_NE(std::string::npos, hmtest::slurp(file).find(a50)) << hmtest::slurp(file);

    size_t ready = n.ready_lines();
    h.start(0);
    ASSERT_TRUE(n.wait_ready(kForm, ready + 1)) << n.log() << h.log(0);
    EXPECT_NE(0, access(file.c_str(), F_OK));
    r = n.netset({"-r", "-i", a50, c.subnet4()});
    EXPECT_EQ(0, r.status) << r.output << n.log();
    EXPECT_FALSE(n.has_address(a50));
}

TEST(HxlinkdDaemon, StatusEntriesReachTheClusterDaemonOncePerChange)
{
    TestCluster c(1);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    c.set_platform_var(0, "HXCORED_STA_LOG_LEVEL", "2"); // a line per request served
    h.start_all(1);
    ASSERT_TRUE(h.wait_log(0, "1 nodes have formed a new cluster", kForm)) << h.log(0);

    // Keys of this test only (hxlinkd is not installed here).
    const char *intf = "probe0", *intf_key = "lan/probe0", *subnet = "192.0.2.0";
    const char *alone_intf = "probe1", *alone_key = "lan/probe1", *alone_subnet = "198.51.100.0";
    const std::string pid_file = c.logdir(0) + "/status_client.pid";
    int rc = c.run_in_node(
        0,
        [&] {
            cl_com_handle *self = nullptr;
            if (hmtest::node_client_start("hxlinkd_daemon_test", 1, &self) == nullptr)
                return 100;
            FILE *f = fopen(pid_file.c_str(), "w");
            if (f == nullptr)
                return 101;
            fprintf(f, "%d\n", int(getpid()));
            fclose(f);
            hxlinkd_sdb_set_ops(nullptr); // the real database, through self
            hxlinkd_sdb_set_handle(self);
            hxlinkd_sdb_init("hxlinkd_daemon_test");
            hxlinkd_sdb_set_intf_status_up(intf, intf_key);
            hxlinkd_sdb_set_intf_status_up(intf, intf_key);
            hxlinkd_sdb_set_intf_status_down(intf, intf_key);
            hxlinkd_sdb_set_subnet_status_up(3, subnet);
            hxlinkd_sdb_set_subnet_status_up(3, subnet);
            hxlinkd_sdb_set_standalone(1);
            hxlinkd_sdb_set_intf_status_up(alone_intf, alone_key);
            hxlinkd_sdb_set_intf_status_down(intf, intf_key);
            hxlinkd_sdb_set_subnet_status_up(3, alone_subnet);
            hxlinkd_sdb_set_subnet_status_down(3, subnet);
            cl_map *req = cl_map_create();
            cl_map_set_value(req, "address", "192.0.2.50");
            cl_map_set_value(req, "package", "pkgA");
            int ip = hxlinkd_sdb_create_and_set_ip_entry(req);
            cl_map_delete(&req);
            return ip == 0 ? 0 : 102;
        },
        60s);
    ASSERT_EQ(0, rc) << h.log(0);
    const std::string client = "for client=" + std::to_string(atol(hmtest::slurp(pid_file).c_str()));
    ASSERT_NE("for client=0", client);

    // The client waited for each acknowledgement, so every line is in.
    const std::string log = h.log(0);
    // Lines holding what and served to this client.
    auto served = [&](const std::string &what) {
        size_t n = 0;
        for (size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) {
            std::string line = log.substr(at, log.find('\n', at) - at);
            size_t id = line.find(client);
            n += id != std::string::npos && !isdigit(static_cast<unsigned char>(line[id + client.size()]));
        }
        return n;
    };
    EXPECT_EQ(1u, served(std::string("Create status 1 ") + intf_key + " ")) << log;
    EXPECT_EQ(2u, served(std::string("Set status 1 ") + intf_key + " ")) << "up, up, down: one set each way\n"
                                                                          << log;
    EXPECT_EQ(2u, served(std::string("Set status 4 ") + subnet + " ")) << "up twice: two sets\n" << log;
    // Stand-alone: none of its keys, and nothing more of this client.
    EXPECT_EQ(std::string::npos, log.find(alone_key)) << log;
    EXPECT_EQ(std::string::npos, log.find(alone_subnet)) << log;
    EXPECT_EQ(std::string::npos, log.find("192.0.2.50")) << log;
    EXPECT_EQ(4u, served("Set status ")) << log;
    EXPECT_EQ(1u, served("Create status ")) << log;

    // What the database holds: the last values published before stand-alone.
    EXPECT_EQ(hxlinkd_sdb_intf_value(intf, HXLINKD_STATUS_DOWN, 0, 0),
              hmtest::read_status_entry(c, 0, HXLINKD_SDB_INTF, intf_key));
    EXPECT_EQ(hxlinkd_sdb_subnet_value(3, HXLINKD_STATUS_UP),
              hmtest::read_status_entry(c, 0, HXLINKD_SDB_SUBNET, subnet));
    EXPECT_EQ("", hmtest::read_status_entry(c, 0, HXLINKD_SDB_INTF, alone_key));
    EXPECT_EQ("", hmtest::read_status_entry(c, 0, HXLINKD_SDB_SUBNET, alone_subnet));
}

} // namespace
