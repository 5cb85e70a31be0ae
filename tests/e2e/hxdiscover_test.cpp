// hxdiscover as a program on three harness nodes that run the real hxcfgd
// and are in no cluster; the network tool is the recording stand-in
// tests/cmd/support/hxnetscan in node 0's $HMSBIN.
//  - the listing names the three nodes under an empty cluster name;
//  - -n with the three nodes and -C writes a template with a HEARTBEAT_IP
//    on the first bridge's subnet for every node, which the cluster-file
//    reader reads back with the three nodes;
//  - two -q words resolving to one address (the node's /etc/hosts) are
//    refused naming both, and the template stays as it was;
//  - -N file -n n0 -n n1 hands the tool "-N", "file", "-n", "n0", "-n",
//    "n1" as separate words and exits with its status;
//  - a node reporting A.11.19.00 (HM_TEST_RELEASE) is refused before the
//    tool runs.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"

namespace {

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::TestCluster;

std::string bin(const std::string &name) { return hmtest::program_path(name); }

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

int no_dup_roles(cl *) { return 0; }

class Hxdiscover : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sbin = c.node_dir(0) + "/sbin";
        ASSERT_EQ(0, mkdir(sbin.c_str(), 0755));
        ASSERT_EQ(0, symlink(hmtest::test_bin("hxnetscan").c_str(), (sbin + "/hxnetscan").c_str()));
        c.set_platform_var(0, "HMSBIN", sbin);
        for (int n = 0; n < 3; n++)
            cfgd.push_back(hmtest::start_node_cfgd(c, n));
        record = c.node_dir(0) + "/netscan.argv";
    }
    CommandResult discover(std::vector<std::string> args, const std::map<std::string, std::string> &env = {})
    {
        args.insert(args.begin(), bin("hxdiscover"));
        return c.run(0, args, 180s, env);
    }

    TestCluster c{3, 2};
    std::vector<pid_t> cfgd;
    std::string sbin, record;
};

TEST_F(Hxdiscover, ListsTemplatesAndHandsTheNetworkFileToTheTool)
{
    const std::string n0 = c.hostname(0), n1 = c.hostname(1), n2 = c.hostname(2);
    auto padded = [](const std::string &s) { return s + std::string(s.size() < 15 ? 15 - s.size() : 0, ' '); };

    // The listing: the unconfigured nodes under an empty cluster name.
    CommandResult r;
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        r = discover({});
        return has(r.output, padded("") + padded(n2) + "\n");
    })) << r.output;
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "\n" + padded("Cluster Name") + padded("Node Name") + "\n" + padded("") + "\n")) << r.output;
    for (const std::string &n : {n0, n1, n2})
        EXPECT_EQ(1u, hmtest::count_of(r.output, padded("") + padded(n) + "\n")) << r.output;

    // The template of the three nodes.
    const std::string file = c.node_dir(0) + "/cluster.ascii";
    r = discover({"-n", n0, "-n", n1, "-n", n2, "-C", file});
    ASSERT_EQ(0, r.status) << r.output;
    std::string t = hmtest::slurp(file);
    for (int n = 0; n < 3; n++)
        EXPECT_EQ(1u, hmtest::count_of(t, "  NETWORK_INTERFACE\teth0\n    HEARTBEAT_IP\t" + c.addr4(n, 0) + "\n"))
            << n << "\n" << t;
    // The reader takes it back: the three nodes with their heartbeats.
    cf_clfile_host hosts[3];
    std::vector<std::string> names = {n0, n1, n2}, addrs;
    for (int n = 0; n < 3; n++)
        addrs.push_back(c.addr4(n, 0));
    for (int n = 0; n < 3; n++)
        hosts[n] = {names[size_t(n)].c_str(), addrs[size_t(n)].c_str()};
    cf_clfile_set_hosts_for_test(hosts, 3);
    cf_clfile_set_dup_roles_for_test(no_dup_roles);
    cl *back = nullptr;
    EXPECT_EQ(0, cf_read_cluster_file(file.c_str(), &back, CF_READ_ALL, nullptr)) << t;
    if (back != nullptr) {
        EXPECT_EQ(3, back->nodes.count);
        for (int n = 0; n < 3; n++) {
            cf_node *e = cf_lookup_node_by_name(back, names[size_t(n)].c_str());
            ASSERT_NE(nullptr, e) << names[size_t(n)];
            cf_net *eth0 = cf_lookup_net_by_if_name(e, "eth0");
            ASSERT_NE(nullptr, eth0);
            EXPECT_TRUE(ntohl(eth0->net.ip_flags) & BCONFIG_HB_NET) << names[size_t(n)];
        }
        cf_destroy_cluster(&back);
    }
    cf_clfile_set_hosts_for_test(nullptr, 0);
    cf_clfile_set_dup_roles_for_test(nullptr);

    // Two quorum-server words of one address: refused naming both, the
    // template kept.
    r = discover({"-n", n0, "-n", n1, "-q", n1, c.addr4(1, 0), "-C", file});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "The Quorum Server entries " + n1 + " and " + c.addr4(1, 0) +
                                  " resolves to same IP address " + c.addr4(1, 0) + ".\n"))
        << r.output;
    EXPECT_EQ(t, hmtest::slurp(file));
    // The command-line refusals with the same template named.
    for (const std::vector<std::string> &words : std::vector<std::vector<std::string>>{
             {"-C", file, "-n", n0, "-q", "a", "b", "c"},
             {"-C", file, "-q", "x", "-L", "y", "-n", n0},
             {"-C", file, "-n", n0, "-L", "/dev/sdb", "-n", n1},
             {"-C", file, "-L", "vg:pv", "-L", "/dev/sdb", "-n", n0},
             {"-C", file, "-n", n0, "-s", "10.0.0.0"}}) {
        r = discover(words);
        EXPECT_EQ(1, r.status) << words[4] << "\n" << r.output;
        EXPECT_TRUE(has(r.output, "usage: hxdiscover")) << r.output;
    }
    EXPECT_EQ(t, hmtest::slurp(file));

    // The network file: the tool gets the words one by one, its status is
    // the command's.
    const std::map<std::string, std::string> env = {{"HXNETSCAN_RECORD", record}, {"HXNETSCAN_STATUS", "0"}};
    r = discover({"-N", "my net file", "-n", n0, "-n", n1}, env);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("-N\nmy net file\n-n\n" + n0 + "\n-n\n" + n1 + "\n", hmtest::slurp(record)) << r.output;
    unlink(record.c_str());
    r = discover({"-N", "my net file", "-n", n0, "-n", n1}, {{"HXNETSCAN_RECORD", record}, {"HXNETSCAN_STATUS", "4"}});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(hmtest::slurp(record), "my net file\n")) << r.output;

    // A node on an older release: refused, the tool not run.
    unlink(record.c_str());
    c.stop(cfgd[1]);
    c.set_platform_var(1, "HM_TEST_RELEASE", "A.11.19.00");
    cfgd[1] = hmtest::start_node_cfgd(c, 1, "cfgd-old");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] {
        r = discover({"-N", "f", "-n", n0, "-n", n1}, env);
        return r.status == 1;
    })) << r.output;
    EXPECT_TRUE(has(r.output, "All the nodes should have the same version of the hexmoor.\n")) << r.output;
    EXPECT_FALSE(access(record.c_str(), F_OK) == 0) << "the tool ran\n" << r.output;
    if (HasFailure())
        c.dump_logs();
}

} // namespace
