// Configuration locks across three harness nodes: two cf_lock processes
// contend for the cluster lock at the real configuration daemons (refusal
// on every held node, the flag that skips held nodes, nested counts,
// release when the holder dies, the cluster handle of a node search), and
// a table of cluster locks over an unreachable node, old releases and a
// silent daemon shows what each flag lets through (there the daemon's
// stand-in injects the faults).
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/wait.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::TestCluster;

using hmtest::count_of;

namespace {

std::string bin(const std::string &name)
{
    return std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/" + name;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class LockNodes {
public:
    explicit LockNodes(TestCluster &c) : c_(c), release_(c.size(), "current") {}

    void start_server(int node, std::vector<std::string> extra = {})
    {
        std::vector<std::string> argv = {bin("cfgd_test_server")};
        argv.insert(argv.end(), extra.begin(), extra.end());
        name_[node] = "cfgd" + std::to_string(++starts_);
        hmtest::Ready up =
            c_.spawn_ready(node, argv, name_[node], hmtest::ready_port_line(TestCluster::kCfgPort), 20s);
        pid_[node] = up.pid;
        ASSERT_TRUE(up.ok) << up.why << "\n" << server(node);
    }
    void stop_server(int node) { c_.stop(pid_.at(node)); }
    std::string server(int node) const
    {
        return read_file(c_.logdir(node) + "/" + name_.at(node) + ".out");
    }
    void set_release(int node, const std::string &r) { release_[node] = r; }

    // The tool's arguments for the cluster handle of every node.
    std::vector<std::string> tool(const std::vector<std::string> &steps,
                                  const std::vector<std::string> &extra = {}) const
    {
        std::vector<std::string> argv = {bin("cf_lock"), "--sync", c_.node_dir(0)};
        for (int i = 0; i < c_.size(); i++) {
            std::string spec = c_.hostname(i) + "=" + c_.addr4(i);
            if (release_[i] != "current")
                spec += "=" + release_[i];
            argv.push_back("--node");
            argv.push_back(spec);
        }
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.insert(argv.end(), steps.begin(), steps.end());
        return argv;
    }
    void signal(const std::string &tag) const
    {
        int fd = open((c_.node_dir(0) + "/" + tag).c_str(), O_CREAT | O_WRONLY, 0644);
        if (fd >= 0)
            close(fd);
    }

private:
    TestCluster &c_;
    std::vector<std::string> release_;
    std::map<int, std::string> name_;
    std::map<int, pid_t> pid_;
    int starts_ = 0;
};

// The real configuration daemon on every node (its database names the
// three nodes as cluster "cmtest"), logging its lock lines.
class RealDaemons {
public:
    explicit RealDaemons(TestCluster &c) : c_(c), h_(c)
    {
        h_.use_hxcfgd();
        c.set_platform_var_all("HXCFGD_LOG_LEVEL", "1");
        for (int i = 0; i < c.size(); i++)
            h_.prepare(i);
    }
    std::string log(int i) const { return c_.output_of(i, "cfgd"); }

private:
    TestCluster &c_;
    hmtest::HxcoredNodes h_;
};

} // namespace

TEST(ConfigLock, SecondProcessIsRefusedUntilNestedLocksAndTheHolderAreGone)
{
    TestCluster c(3);
    LockNodes n(c);
    RealDaemons d(c);
    std::string p1_out = c.logdir(0) + "/p1.out";
    pid_t p1 = c.spawn(0,
                       n.tool({"lock-cluster:0", "lock-cluster:0", "wait:unlock1", "unlock-cluster",
                               "wait:unlock2", "unlock-cluster", "wait:relock", "lock-cluster:0",
                               "hold"}),
                       "p1");
    const std::string all_locked = "rc=0 errno=0 any_locked=1 any_not_locked=0";
    ASSERT_TRUE(hmtest::wait_until(30s, [&] {
        return count_of(read_file(p1_out), "lock-cluster:0 " + all_locked) == 2;
    })) << read_file(p1_out);
    for (int i = 0; i < 3; i++) {
        // Nested: the second lock sent nothing.
        EXPECT_EQ(count_of(d.log(i), "Locking configuration change lock "), 1u) << d.log(i);
        EXPECT_EQ(count_of(d.log(i), "config.lck for node " + c.hostname(0) + "\n"), 1u) << d.log(i);
        EXPECT_EQ(count_of(d.log(i), "Collided on lock"), 0u) << d.log(i);
    }

    // Without flags the second process stops at the first held node.
    auto second = [&](const std::string &step) { return c.run(1, n.tool({step}), 30s); };
    hmtest::CommandResult r = second("lock-cluster:0");
    EXPECT_NE(r.output.find("lock-cluster:0 rc=-1 errno=" + std::to_string(EAGAIN) +
                            " any_locked=0 any_not_locked=1"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(count_of(d.log(0), "config.lck for node " + c.hostname(1) + "\n"), 1u) << d.log(0);
    EXPECT_EQ(count_of(d.log(0), "Collided on lock"), 1u) << d.log(0);
    for (int i : {1, 2})
        EXPECT_EQ(count_of(d.log(i), "for node " + c.hostname(1) + "\n"), 0u) << d.log(i);

    // Skipping held nodes, it walks on and is refused on every node.
    r = second("lock-cluster:4");
    EXPECT_NE(r.output.find("lock-cluster:4 rc=0 errno=0 any_locked=0 any_not_locked=1"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(count_of(r.output, "unprotected"), 3u) << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(count_of(d.log(i), "Collided on lock"), i == 0 ? 2u : 1u) << d.log(i);

    // One unlock of two nested locks: the nodes stay held, nothing is sent.
    n.signal("unlock1");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return count_of(read_file(p1_out), "unlock-cluster rc=0") == 1;
    })) << read_file(p1_out);
    EXPECT_EQ(count_of(read_file(p1_out), " locked=1\n"), 3u * 3u) << read_file(p1_out);
    r = second("lock-cluster:4");
    EXPECT_NE(r.output.find("rc=0 errno=0 any_locked=0 any_not_locked=1"), std::string::npos)
        << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(count_of(d.log(i), "Unlocking configuration change lock "), 0u) << d.log(i);

    // The last level unlocks every node.
    n.signal("unlock2");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        return count_of(read_file(p1_out), "unlock-cluster rc=0") == 2;
    })) << read_file(p1_out);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(count_of(d.log(i), "Unlocking configuration change lock "), 1u) << d.log(i);
        EXPECT_EQ(count_of(d.log(i), "config.lck for node " + c.hostname(0) + "\n"), 2u) << d.log(i);
    }
    r = second("lock-cluster:0");
    EXPECT_NE(r.output.find("lock-cluster:0 " + all_locked), std::string::npos) << r.output;
    // The second process exited holding the lock: its connections closed.
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(10s, [&] {
            return count_of(d.log(i), "Releasing configuration change lock of a closed session of " +
                                          c.hostname(1) + "\n") == 1;
        })) << d.log(i);

    // The first process locks again and dies holding it.
    n.signal("relock");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return count_of(read_file(p1_out), "holding") == 1; }))
        << read_file(p1_out);
    EXPECT_EQ(count_of(read_file(p1_out), "lock-cluster:0 " + all_locked), 3u);
    r = second("lock-cluster:0");
    EXPECT_NE(r.output.find("rc=-1 errno=" + std::to_string(EAGAIN)), std::string::npos)
        << r.output;
    kill(p1, SIGKILL);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(10s, [&] {
            return count_of(d.log(i), "Releasing configuration change lock of a closed session of " +
                                          c.hostname(0) + "\n") == 1;
        })) << d.log(i);
    r = second("lock-cluster:0");
    EXPECT_NE(r.output.find("lock-cluster:0 " + all_locked), std::string::npos) << r.output;
}

TEST(ConfigLock, FlagsDecideWhichNodesMayStayUnprotected)
{
    TestCluster c(3);
    LockNodes n(c);
    n.start_server(0);
    n.start_server(1); // node 2 runs no daemon: unreachable

    struct Row {
        const char *release1; // node 1's release ("current": this release)
        int flags;
        std::string result; // "rc=.. errno=.." and the any_* answers
        const char *path1;  // lock file text node 1 gets, or nullptr for none
        int unlocks;        // unlocks node 0 gets (locks released after a failure)
        const char *log;    // a line the lock logs
    };
    const std::string refused = std::to_string(ECONNREFUSED);
    const std::vector<Row> rows = {
        {"current", 0, "rc=-1 errno=" + refused + " any_locked=0 any_not_locked=1",
         "$HMCONF/config.lck", 1, "Unable to lock cluster config lock on node"},
        {"current", 4, "rc=-1 errno=" + refused, "$HMCONF/config.lck", 1, nullptr},
        {"current", 2, "rc=0 errno=0 any_locked=1 any_not_locked=1", "$HMCONF/config.lck", 0,
         "unprotected"},
        {"current", 6, "rc=0 errno=0 any_locked=1 any_not_locked=1", "$HMCONF/config.lck", 0,
         "unprotected"},
        {"A.11.12", 2, "rc=0 errno=0 any_locked=1 any_not_locked=1",
         "/var/adm/hxcluster/config.lck", 0, nullptr},
        {"A.10.08", 2, "rc=0 errno=0 any_locked=1 any_not_locked=1", nullptr, 0,
         "It is on a pre-10.09 release"},
        {"A.10.08", 3, "rc=-1 errno=" + std::to_string(EXDEV), nullptr, 1,
         "Unable to obtain configuration lock on node"},
        {"", 2, "rc=0 errno=0 any_locked=1 any_not_locked=1", nullptr, 0,
         "It is currently unavailable"},
        {"", 3, "rc=-1 errno=" + std::to_string(EHOSTUNREACH), nullptr, 1, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE("node 1 release '" + std::string(row.release1) + "' flags " +
                     std::to_string(row.flags));
        n.set_release(1, row.release1);
        size_t unlocks0 = count_of(n.server(0), "unlock holder=");
        std::string before1 = n.server(1);
        std::string step = "lock-cluster:" + std::to_string(row.flags);
        hmtest::CommandResult r = c.run(0, n.tool({step}), 30s);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find(step + " " + row.result), std::string::npos) << r.output;
        if (row.log != nullptr) {
            EXPECT_NE(r.output.find(row.log), std::string::npos) << r.output;
        }
        EXPECT_EQ(count_of(n.server(0), "unlock holder="), unlocks0 + row.unlocks)
            << n.server(0);
        std::string new1 = n.server(1).substr(before1.size());
        if (row.path1 != nullptr) {
            EXPECT_NE(new1.find(std::string("lock path=") + row.path1), std::string::npos) << new1;
        } else {
            EXPECT_EQ(new1.find("req op=13 "), std::string::npos) << new1;
        }
    }

    // A daemon that takes the request and never answers: the wait ends
    // and the failure is not one the flags may skip.
    n.set_release(1, "current");
    n.stop_server(1);
    n.start_server(1, {"--ignore-op", "13"});
    hmtest::CommandResult r =
        c.run(0, n.tool({"lock-cluster:6"}, {"--reply-timeout-ms", "500"}), 30s);
    EXPECT_NE(r.output.find("lock-cluster:6 rc=-1 errno=" + std::to_string(ETIMEDOUT)),
              std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find("Unable to receive lock reply from node " + c.hostname(1)),
              std::string::npos)
        << r.output;
}

// The cluster handle as the node search builds it: every node of cluster
// c1 found through the daemons, locked by the first process, refused to
// the second on each node, and free again once the first process dies.
TEST(ConfigLock, ClusterHandleFromTheSearchIsLockedOnEveryNode)
{
    TestCluster c(3);
    RealDaemons d(c);
    auto tool = [&](const std::vector<std::string> &steps) {
        std::vector<std::string> argv = {bin("cf_lock"), "--search", hmtest::HxcoredNodes::kClusterName};
        argv.insert(argv.end(), steps.begin(), steps.end());
        return argv;
    };
    std::string p1_out = c.logdir(0) + "/p1.out";
    pid_t p1 = c.spawn(0, tool({"lock-cluster:0", "hold"}), "p1");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return count_of(read_file(p1_out), "holding") == 1; }))
        << read_file(p1_out);
    EXPECT_EQ(count_of(read_file(p1_out), "lock-cluster:0 rc=0 errno=0 any_locked=1 any_not_locked=0"),
              1u)
        << read_file(p1_out);
    EXPECT_EQ(count_of(read_file(p1_out), " locked=1\n"), 3u) << read_file(p1_out);

    hmtest::CommandResult r = c.run(1, tool({"lock-cluster:4"}), 60s);
    EXPECT_NE(r.output.find("lock-cluster:4 rc=0 errno=0 any_locked=0 any_not_locked=1"),
              std::string::npos)
        << r.output;
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(count_of(d.log(i), "Collided on lock"), 1u) << d.log(i);

    kill(p1, SIGKILL);
    for (int i = 0; i < 3; i++)
        EXPECT_TRUE(hmtest::wait_until(10s, [&] {
            return count_of(d.log(i), "Releasing configuration change lock of a closed session of " +
                                          c.hostname(0) + "\n") == 1;
        })) << d.log(i);
    r = c.run(1, tool({"lock-cluster:0"}), 60s);
    EXPECT_NE(r.output.find("lock-cluster:0 rc=0 errno=0 any_locked=1 any_not_locked=0"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(count_of(r.output, " locked=1\n"), 3u) << r.output;
}
