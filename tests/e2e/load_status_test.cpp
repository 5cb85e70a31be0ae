// Loading status into a cluster record from the real cluster daemons of
// three harness nodes (tests/load_status prints what it loaded). The
// record's configuration (tests' own file) holds two packages the daemons
// do not configure, so that the test, not the package manager, owns their
// status entries. A running
// cluster, a load of packages only that reads the first answering node and
// then the coordinator alone, a package entry on the coordinator, and a
// cluster whose daemons are all stopped, with and without a node that
// cannot be reached.
//
// Timings: member timeout 2 s; formation within 90 s; a node cut off costs
// the node search's wait, 4 s here (the test variable; the product's 30 s).
#include <signal.h>

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdlib.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "cmdutils/support/status_values.h"
#include "config/support/cf_cdb_builder.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

// The words of the first line that begins with key ({} when none).
std::vector<std::string> line(const std::string &out, const std::string &key)
{
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
        if (l.compare(0, key.size(), key) != 0)
            continue;
        std::istringstream w(l.substr(key.size()));
        std::vector<std::string> words;
        for (std::string x; w >> x;)
            words.push_back(x);
        return words;
    }
    return {};
}

// Word i of that line ("" when there is none).
std::string field(const std::string &out, const std::string &key, size_t i = 0)
{
    std::vector<std::string> w = line(out, key);
    return i < w.size() ? w[i] : "";
}

unsigned long hex(const std::string &s) { return strtoul(s.c_str(), nullptr, 16); }

// In the coordinator's node: pkgA's entry, up (3) and owned by node id 2.
int set_pkg_entry(uint32_t node_id)
{
    cl_com_handle *self = nullptr;
    cl_com_handle *clh = hmtest::node_client_start("load_status_test", node_id, &self);
    if (clh == nullptr)
        return 90;
    sv::Value v = sv::pkg_status(2, 3, 0, {{1, 0x1, 1}, {2, 0x1, 3}, {3, 0x1, 1}});
    const char token[] = "load_test";
    int rc = cl_sdb_create_and_set_status(clh, 5, "pkgA", uint32_t(v.bytes().size()), v.bytes().data(),
                                          sizeof token, token, SDBAPI_FLAG_PERMANENT);
    return rc == 0 ? 0 : 91;
}

TEST(LoadStatus, FromTheDaemonsOfThreeNodes)
{
    TestCluster c(3);
    c.set_named_search_seconds();
    HxcoredNodes h(c, {{"member_timeout", "2"}});
    h.use_hxcfgd();
    std::string record = c.node_dir(0) + "/record.db";
    ASSERT_EQ(0, c.run_in_node(0, [&] {
        cdbfx::Builder b(record);
        b.cluster(HxcoredNodes::kClusterId, HxcoredNodes::kClusterName);
        for (int n = 0; n < 3; n++) {
            b.node(c.hostname(n), uint32_t(n + 1));
            b.lan(c.hostname(n), "eth0", 1, 1);
            b.ip(c.hostname(n), 1, c.addr4(n), "255.255.255.0", BCONFIG_HB_NET);
        }
        b.subnet(c.subnet4(), "255.255.255.0");
        for (const char *p : {"pkgA", "pkgB"}) {
            b.pkg(p, p[3] == 'A' ? 1 : 2);
            for (int n = 0; n < 3; n++)
                b.pkg_node(p, c.hostname(n), uint32_t(n + 1), uint32_t(n + 1));
        }
        b.detached(c.hostname(0), {"pkgB"});
        return b.commit() == 0 ? 0 : 1;
    }));
    h.start_all(3);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "3 nodes have formed a new cluster", 90s)) << h.log(i);
    std::string tool = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/load_status";
    auto load = [&](const std::vector<std::string> &args, std::chrono::milliseconds limit = 60s) {
        std::vector<std::string> argv{tool};
        argv.insert(argv.end(), args.begin(), args.end());
        if (argv.size() == 2)
            argv.push_back("-");
        argv.push_back(record);
        return c.run(0, argv, limit);
    };

    // The running cluster: up, the coordinator and incarnation published,
    // every node up.
    hmtest::CommandResult r = load({"0x400"});
    ASSERT_EQ(0, r.status) << r.output;
    std::string coordinator = field(r.output, "published coordinator ");
    ASSERT_FALSE(coordinator.empty()) << r.output;
    EXPECT_EQ(0x4ul, hex(field(r.output, "cluster ")) & 0x3f) << r.output;
    EXPECT_EQ(coordinator, field(r.output, "cluster ", 2)) << r.output;
    EXPECT_EQ(field(r.output, "published coordinator ", 2), field(r.output, "cluster ", 4)) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(0x40ul, hex(field(r.output, "node " + c.hostname(i) + " ")) & 0x70) << r.output;

    // Packages only, the record's nodes in reverse order: the last node is
    // read whole, then only the coordinator; pkgA's entry on the
    // coordinator makes it up there, owned by node id 2.
    int coord = atoi(coordinator.c_str()) - 1;
    ASSERT_GE(coord, 0);
    ASSERT_EQ(0, c.run_in_node(coord, [&] { return set_pkg_entry(uint32_t(coord + 1)); }, 60s));
    r = load({"0x1000", "reverse"});
    ASSERT_EQ(0, r.status) << r.output;
    for (int i = 0; i < 3; i++) {
        size_t want = i == 2 || i == coord ? 1 : 0;
        EXPECT_EQ(want, hmtest::count_of(r.output, "status database entries on node " + c.hostname(i) + "\n"))
            << i << "\n" << r.output;
    }
    EXPECT_EQ(0x4ul | 0x20000ul, hex(field(r.output, "pkg pkgA ")) & (0x8027fful | 0x20000ul)) << r.output;
    EXPECT_EQ("2", field(r.output, "pkg pkgA ", 1)) << r.output;

    // Every daemon stopped: the cluster down, pkgA down and halted, the
    // detached pkgB left as it is.
    for (int i = 0; i < 3; i++)
        kill(h.pid(i), SIGKILL);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(hmtest::wait_until(30s, [&] { return HxcoredNodes::gone(h.pid(i)); }));
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        r = load({"0x1000"});
        return r.status == 0 && (hex(field(r.output, "cluster ")) & 0x3f) == 0x2;
    })) << r.output;
    EXPECT_EQ(0x2ul | 0x1000ul, hex(field(r.output, "pkg pkgA ")) & (0x8027fful | 0x1000ul)) << r.output;
    unsigned long b = hex(field(r.output, "pkg pkgB "));
    EXPECT_TRUE(b & 0x2000) << r.output;
    EXPECT_FALSE(b & 0x1000) << r.output;

    // A node that cannot be reached makes the cluster unknown.
    c.cut(2);
    r = load({"0x1000"}, 120s);
    ASSERT_EQ(0, r.status) << r.output;
    EXPECT_EQ(0x8ul, hex(field(r.output, "cluster ")) & 0x3f) << r.output;
    EXPECT_EQ(0x10ul, hex(field(r.output, "node " + c.hostname(2) + " ")) & 0x70) << r.output;
}

} // namespace
