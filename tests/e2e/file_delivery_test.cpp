// A file delivered to every node of a three-node cluster, through the
// cluster handle that the node search builds: each node's
// configuration daemon writes it under its own $HMCONF with the same
// bytes, mode and owner; a node whose daemon (the stand-in, reading
// slowly) is killed while a large file is still arriving keeps the old
// file whole, and the others get the new one.
#include <arpa/inet.h>
#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config/model/cf_file_remote.h"
#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/msg/cl_msg.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

using hmtest::slurp;

namespace {

const char kTarget[] = "$HMCONF/delivered.conf";

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(g());
    return s;
}

// In node 0: the local cluster's handle, as the node search finds it,
// delivers `source` to every node as kTarget. Returns 0, or 100 + errno.
int deliver(int nodes, const std::string &source)
{
    cl_msg_init(1, nullptr);
    if (cl_com_am_generic_client("file_delivery_test", nullptr) != 0)
        return 1;
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, nullptr);
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, nullptr);
    if (clh == nullptr)
        return 2;
    if (cl_com_get_number_of_nodes(clh) != nodes)
        return 3;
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
    // The stand-in on node n, answering for cluster c1 of the three nodes.
    auto daemon = [&](int n) {
        std::vector<std::string> argv{bin, "--cluster", "c1", "--cluster-id", "7", "--status", "1",
                                      "--node-id", std::to_string(n + 1)};
        for (int m = 0; m < 3; m++)
            argv.insert(argv.end(), {"--member", c.hostname(m) + ":" + std::to_string(m + 1) + ":1"});
        return argv;
    };
    // The real configuration daemons first.
    std::vector<pid_t> servers;
    for (int i = 0; i < 3; i++)
        servers.push_back(hmtest::start_member_cfgd(c, i, {0, 1, 2}));

    // The source lives on node 0 with its own mode and owner.
    const std::string source = c.node_dir(0) + "/source.conf";
    const std::string old_bytes = random_bytes(200 * 1024, 1);
    std::ofstream(source, std::ios::binary) << old_bytes;
    ASSERT_EQ(chmod(source.c_str(), 0640), 0);
    ASSERT_EQ(chown(source.c_str(), 1234, 2345), 0);
    ASSERT_EQ(c.run_in_node(0, [&] { return deliver(3, source); }, 30s), 0);
    for (int i = 0; i < 3; i++) {
        Seen s = seen(c, i);
        EXPECT_TRUE(s.bytes == old_bytes) << "node " << i << " has " << s.bytes.size() << " bytes";
        EXPECT_EQ(s.st.st_mode, 0100640u) << "node " << i;
        EXPECT_EQ(s.st.st_uid, 1234u) << "node " << i;
        EXPECT_EQ(s.st.st_gid, 2345u) << "node " << i;
    }

    // Node 2's daemon now reads slowly, so a large file is still arriving
    // when it is killed: the stand-in, paced and printing what arrived.
    c.stop(servers[2]);
    std::vector<std::string> slow_argv = daemon(2);
    slow_argv.insert(slow_argv.end(), {"--recv-pace-ms", "20"});
    hmtest::Ready slow_up = c.spawn_ready(2, slow_argv, "cfgd-slow", hmtest::ready_port_line(TestCluster::kCfgPort), 10s);
    ASSERT_TRUE(slow_up.ok) << slow_up.why;
    pid_t slow = slow_up.pid;
    const std::string new_bytes = random_bytes(12 * 1024 * 1024, 2);
    std::ofstream(source, std::ios::binary | std::ios::trunc) << new_bytes;
    ASSERT_EQ(chmod(source.c_str(), 0600), 0);
    int rc = -1;
    std::thread client([&] { rc = c.run_in_node(0, [&] { return deliver(3, source); }, 60s); });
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
