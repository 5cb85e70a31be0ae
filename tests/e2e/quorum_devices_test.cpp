// Ties settled by a cluster lock between real hxcored daemons, under the
// real hxcfgd, on harness nodes: the test quorum server on a third node
// (on its own network), and a lock LUN on a loop device every node opens,
// arbitrated by the test lock daemon. A node cut off from its peer either
// takes the lock and forms alone or loses and is stopped.
//
// Timings: member timeout 2 s, the lock acquisition ratio raised so the
// lock step fits on a loaded machine; the waits allow several reformation
// times.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/cl_list.h"
#include "utils/yo.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const auto kForm = 90s;   // first formation
const auto kChange = 60s; // one membership change with the lock step

std::string bin(const std::string &rel)
{
    const char *b = getenv("HM_TEST_BIN_DIR");
    return std::string(b ? b : ".") + "/" + rel;
}

std::string formed(int n, int seq)
{
    return std::to_string(n) + " nodes have formed a new cluster, sequence #" + std::to_string(seq) + "\n";
}

std::string lock_id() { return std::string("/hm/") + HxcoredNodes::kClusterName; }

// A loop device over a small file, detached (and the file removed) at the
// end whatever the outcome.
class LoopDevice {
public:
    LoopDevice()
    {
        file_ = "/tmp/hm_quorum_lun_" + std::to_string(getpid()) + ".img";
        std::ofstream(file_, std::ios::trunc).close();
        if (truncate(file_.c_str(), 1 << 20) != 0)
            throw std::runtime_error("cannot size " + file_);
        auto r = hmtest::run_command({"losetup", "--find", "--show", file_});
        if (r.status != 0)
            throw std::runtime_error("losetup: " + r.output);
        device_ = r.output.substr(0, r.output.find('\n'));
        attached_ = true;
    }
    ~LoopDevice()
    {
        if (attached_)
            hmtest::run_command({"losetup", "-d", device_});
        unlink(file_.c_str());
    }
    const std::string &device() const { return device_; }
    bool detach()
    {
        attached_ = hmtest::run_command({"losetup", "-d", device_}).status != 0;
        return !attached_;
    }
    bool reattach()
    {
        attached_ = hmtest::run_command({"losetup", device_, file_}).status == 0;
        return attached_;
    }

private:
    std::string file_, device_;
    bool attached_ = false;
};

// The real configuration daemons of both members, each up before any
// cluster daemon, then the cluster daemons.
void start_members(HxcoredNodes &h)
{
    h.use_hxcfgd();
    h.start_all(2);
}

TEST(QuorumDevices, ServerSettlesTheTieForTheNodeHoldingTheLock)
{
    // Nodes 1 and 2 are members with heartbeats on bridge 0; the server
    // runs on node 3 and is reached over bridge 1.
    TestCluster c(3, 2);
    const std::string server = c.addr4(2, 1);
    c.spawn(2, {bin("tests/qs_test_server"), "--addr", server, "--on-eof", "serve"}, "qs_server");
    ASSERT_TRUE(hmtest::wait_until(10s, [&] {
        return c.output_of(2, "qs_server").find("READY") != std::string::npos;
    })) << c.output_of(2, "qs_server");

    HxcoredNodes h(c, {{"quorum_method", "server"}});
    h.set_members(2);
    h.set_map_editor([&](yo *map, int) {
        yo *addrs = yo_list_create();
        yo_list_append(addrs, yo_string_create(server.c_str()));
        yo_map_set(map, "quorum_ip_addresses", addrs);
    });
    c.set_platform_var_all("HXCORED_LOCK_ACQUISITION_RATIO", "4");
    c.set_platform_var_all("HXCORED_QRM_LOG_LEVEL", "2");
    start_members(h);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 1), kForm)) << "node " << i << "\n" << h.log(i);
    // The coordinator of the new cluster sets the lock at the server.
    const std::string set_ok = "Attempt to set quorum server lock " + lock_id() + " at " + server + " succeeded";
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] { return h.count_log(0, set_ok) + h.count_log(1, set_ok) > 0; }))
        << h.log(0) << h.log(1);

    // Node 2 cut from the heartbeat network: both sides ask for the lock;
    // node 1 holds it and forms alone, node 2 is denied and stops.
    pid_t second = h.pid(1);
    c.cut(1, 0);
    const std::string get_ok = "Attempt to get quorum server lock " + lock_id() + " at " + server + " succeeded";
    ASSERT_TRUE(h.wait_log(0, get_ok, kChange)) << h.log(0);
    ASSERT_TRUE(h.wait_log(0, formed(1, 2), kChange)) << h.log(0);
    ASSERT_TRUE(h.wait_log(1, "Attempt to get quorum server lock " + lock_id() + " at " + server +
                                  " failed. Lock denied",
                           kChange))
        << h.log(1);
    EXPECT_NE(std::string::npos, c.output_of(2, "qs_server").find("stat=lock_denied"))
        << c.output_of(2, "qs_server");
    ASSERT_TRUE(h.wait_log(1, "Deamon suspended as it lost the quorum.", kChange)) << h.log(1);
    // The software safety device ends the suspended daemon.
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(second); })) << h.log(1);
    EXPECT_EQ(0u, h.count_log(1, "nodes have formed a new cluster, sequence #2")) << h.log(1);
}

TEST(QuorumDevices, LockLunSettlesTheTieAndReportsTheDisk)
{
    LoopDevice lun;
    TestCluster c(2);
    HxcoredNodes h(c, {{"quorum_method", "lun"}});
    h.set_map_editor([&](yo *map, int) {
        yo *members = yo_get_yo(map, "members");
        for (cl_list2_element *e = cl_list2_first(yo_get_list(members)); e; e = cl_list2_next(e)) {
            yo *m = static_cast<yo *>(cl_list2_element_get_data(e));
            yo_set_string(m, "quorum_disk_paths/-/name", lun.device().c_str());
            yo_set_string(m, "hxlockvold/path", bin("tests/lock_daemon_test").c_str());
        }
    });
    c.set_platform_var_all("HXCORED_LOCK_ACQUISITION_RATIO", "4");
    c.set_platform_var_all("HXCORED_QRM_LOG_LEVEL", "2");
    start_members(h);
    for (int i = 0; i < 2; i++)
        ASSERT_TRUE(h.wait_log(i, formed(2, 1), kForm)) << "node " << i << "\n" << h.log(i);

    pid_t pids[2] = {h.pid(0), h.pid(1)};
    c.cut(1);
    const std::string granted = "Disklock get resulted in granted";
    // One side takes the lock and forms alone; the other ends.
    int winner = -1;
    ASSERT_TRUE(hmtest::wait_until(kChange, [&] {
        for (int i = 0; i < 2; i++)
            if (h.count_log(i, formed(1, 2)) > 0)
                winner = i;
        return winner >= 0;
    })) << h.log(0) << h.log(1);
    int loser = 1 - winner;
    EXPECT_TRUE(hmtest::wait_until(kChange, [&] { return HxcoredNodes::gone(pids[loser]); })) << h.log(loser);
    EXPECT_EQ(1u, h.count_log(winner, granted)) << h.log(winner);
    EXPECT_EQ(0u, h.count_log(loser, granted)) << h.log(loser);
    EXPECT_EQ(0u, h.count_log(loser, "nodes have formed a new cluster, sequence #2")) << h.log(loser);
    EXPECT_FALSE(HxcoredNodes::gone(pids[winner]));

    // The lock disk goes away and comes back: the survivor reports it.
    const std::string bad = "Cluster lock disk " + lun.device() + " is bad";
    const std::string good = "Cluster lock disk " + lun.device() + " is good";
    size_t good_before = h.count_log(winner, good);
    ASSERT_TRUE(lun.detach());
    ASSERT_TRUE(h.wait_log(winner, bad, 30s)) << h.log(winner);
    ASSERT_TRUE(lun.reattach());
    ASSERT_TRUE(h.wait_log(winner, good, 30s, good_before + 1)) << h.log(winner);
}

} // namespace
