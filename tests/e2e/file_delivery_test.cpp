// A file delivered to every node of a three-node cluster: each node's
// configuration daemon (the stand-in) writes it under its own $HMCONF with
// the same bytes, mode and owner; a node whose daemon is killed while a
// large file is still arriving keeps the old file whole, and the others
// get the new one.
#include <arpa/inet.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "config/cf_file_remote.h"
#include "e2e/support/harness.h"
#include "utils/cl_com_init.h"
#include "utils/cl_com_msg.h"
#include "utils/cl_com_probed.h"
#include "utils/cl_com_target.h"
#include "utils/hm_net.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

namespace {

const char kTarget[] = "$HMCONF/delivered.conf";

std::string slurp(const std::string &p)
{
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(g());
    return s;
}

int no_full_name(const char *, char *, size_t)
{
    return -1;
}

// In node 0: every node of a cluster handle built from the three nodes'
// addresses gets `source` as kTarget. Returns 0, or 100 + errno.
int deliver(const TestCluster &c, const std::string &source)
{
    cf_set_full_hostname_resolver_for_test(no_full_name);
    if (cl_com_p_init(0, "file_delivery_test", nullptr) != 0)
        return 1;
    cl_com_p_allow_offline_target(nullptr);
    cl_com_handle *clh = cl_com_create_cluster("c1", 1, 0, nullptr);
    if (clh == nullptr)
        return 2;
    for (int i = 0; i < c.size(); i++) {
        pnode *p = cl_com_p_add_pnode(c.hostname(i).c_str(), nullptr, nullptr);
        p->valid_targets = CL_COM_ALL_TARGETS;
        p->cfg_msg_version = CF_MSG_VERSION;
        p->best_af = PROTO_IPV4;
        inet_pton(AF_INET, c.addr4(i).c_str(), p->best_addr);
        cl_com_handle *nh = cl_com_add_node(clh, c.hostname(i).c_str(), nullptr);
        if (nh == nullptr)
            return 3;
        cl_com_close_node(nh);
    }
    int rc = cf_private_deliver_file(clh, nullptr, CF_DELIVER_ALL_NODES, source.c_str(), kTarget,
                                     nullptr);
    int e = errno;
    cl_com_close_cluster(clh);
    return rc == 0 ? 0 : 100 + e;
}

struct Seen {
    std::string bytes;
    struct stat st {};
};

Seen seen(const TestCluster &c, int node)
{
    Seen s;
    std::string p = c.hmconf(node) + "/delivered.conf";
    s.bytes = slurp(p);
    stat(p.c_str(), &s.st);
    return s;
}

} // namespace

TEST(FileDelivery, EveryNodeGetsTheWholeFileOrKeepsTheOldOne)
{
    TestCluster c(3);
    std::string bin = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/cfgd_test_server";
    std::vector<pid_t> servers;
    for (int i = 0; i < 3; i++)
        servers.push_back(c.spawn(i, {bin}, "cfgd"));
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            return slurp(c.logdir(i) + "/cfgd.out").find("ready") != std::string::npos;
        })) << "node " << i;

    // The source lives on node 0 with its own mode and owner.
    const std::string source = c.node_dir(0) + "/source.conf";
    const std::string old_bytes = random_bytes(200 * 1024, 1);
    std::ofstream(source, std::ios::binary) << old_bytes;
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    ASSERT_EQ(chown(source.c_str(), 1234, 2345), 0);
    ASSERT_EQ(c.run_in_node(0, [&] { return deliver(c, source); }, 30s), 0);
    for (int i = 0; i < 3; i++) {
        Seen s = seen(c, i);
        EXPECT_TRUE(s.bytes == old_bytes) << "node " << i << " has " << s.bytes.size() << " bytes";
        EXPECT_EQ(s.st.st_mode, 0100640u) << "node " << i;
        EXPECT_EQ(s.st.st_uid, 1234u) << "node " << i;
        EXPECT_EQ(s.st.st_gid, 2345u) << "node " << i;
    }

    // Node 2's daemon now reads slowly, so a large file is still arriving
    // when it is killed.
    c.stop(servers[2]);
    pid_t slow = c.spawn(2, {bin, "--recv-pace-ms", "20"}, "cfgd-slow");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        return slurp(c.logdir(2) + "/cfgd-slow.out").find("ready") != std::string::npos;
    }));
    const std::string new_bytes = random_bytes(12 * 1024 * 1024, 2);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << new_bytes;
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    int rc = -1;
    std::thread client([&] { rc = c.run_in_node(0, [&] { return deliver(c, source); }, 60s); });
    bool partial = hmtest::wait_until(30s, [&] {
        return slurp(c.logdir(2) + "/cfgd-slow.out").find("partial op=4") != std::string::npos;
    });
    kill(slow, SIGKILL);
    client.join();
    ASSERT_TRUE(partial) << slurp(c.logdir(2) + "/cfgd-slow.out");
    // The delivery reports the lost node.
    EXPECT_GE(rc, 100);
    for (int i = 0; i < 2; i++) {
        Seen s = seen(c, i);
        EXPECT_TRUE(s.bytes == new_bytes) << "node " << i << " has " << s.bytes.size() << " bytes";
        EXPECT_EQ(s.st.st_mode, 0100600u) << "node " << i;
        EXPECT_EQ(s.st.st_uid, 1234u) << "node " << i;
    }
    Seen killed = seen(c, 2);
    EXPECT_TRUE(killed.bytes == old_bytes)
        << "node 2 has " << killed.bytes.size() << " bytes, neither old nor new: "
        << (killed.bytes == new_bytes ? "new" : "torn");
    EXPECT_EQ(killed.st.st_mode, 0100640u);
    EXPECT_EQ(killed.st.st_uid, 1234u);
}
