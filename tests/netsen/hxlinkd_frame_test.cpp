// The network monitor's frame against an in-memory system and a recording
// status database: which shutdown removes, keeps or hands over the package
// addresses (requests of hxcored, the loss of hxcored with and without
// another node up), the shutdown reply, an unknown request type (ignored), node
// counts and configuration changes after a shutdown, and when a changed
// polling interval applies.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_run.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "netsen/hxlinkd.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/support/ip_world.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/cl_map.h"
#include "utils/core/cl_timer.h"
#include "utils/msg/hm_net.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

using ipworld::Net;
using ipworld::Node;

using ipworld::local_name;

// The local node and `others` more, each with eth0 on 10.1.0.0/24.
std::vector<Node> nodes(int others)
{
    std::vector<Node> out{Node{local_name(), {Net{1, "eth0", "10.1.0.5", 24, true, {}}}}};
    for (int i = 0; i < others; i++)
        out.push_back(Node{"peer" + std::to_string(i), {Net{1, "eth0", "10.1.0." + std::to_string(6 + i), 24, true, {}}}});
    return out;
}

int add_address(const char *address)
{
    return ipworld::request(hxlinkd_add_or_test_ip, "add", address, "10.1.0.0");
}

// Microseconds until the next timer, or -1 when none runs.
long long pending_us()
{
    timeval tv{};
    if (cl_timer2_check(&tv) != 1)
        return -1;
    return (long long)tv.tv_sec * 1000000 + tv.tv_usec;
}

class HxlinkdFrame : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { cl_timer2_init(-1, 0); }
    static void TearDownTestSuite() { cl_timer2_shutdown(); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
    }
    void TearDown() override
    {
        cl_timer2_stop(HXLINKD_POLLING_TIMER);
        hxlinkd_frame_set_cluster_source(nullptr);
        hxlinkd_ip_set_sys(nullptr);
        hxlinkd_sdb_set_ops(nullptr);
        if (w.cluster != nullptr)
            cf_destroy_cluster(&w.cluster);
    }
    // A world of the local node and `others`; the nodes whose index is
    // in up have the up flag (the local node is index 0).
    void world(int others, const std::vector<int> &up)
    {
        if (w.cluster != nullptr)
            cf_destroy_cluster(&w.cluster);
        w.cluster = ipworld::make_cluster(nodes(others));
        set_up(up);
        ipworld::install(&w);
        hxlinkd_frame_set_cluster_source(ipworld::sys_cluster);
        hxlinkd_ip_update_config();
    }
    void set_up(const std::vector<int> &up)
    {
        int i = 0;
        for (cf_node *n : cf_each<cf_node>(w.cluster->nodes)) {
            n->flags &= ~uint32_t(CF_NODE_UP);
            for (int u : up)
                if (u == i)
                    n->flags |= CF_NODE_UP;
            i++;
        }
    }
    bool detach_file() { return access((dir + "/.hxlinkd.detached_ips").c_str(), F_OK) == 0; }
    ipworld::World w;
    hmtest::ScratchRun scratch{"hxlinkd_frame.", hmtest::ScratchRun::swept};
    const std::string dir = scratch.dir();
};

TEST_F(HxlinkdFrame, ShutdownRemovesKeepsOrHandsOverThePackageAddresses)
{
    struct Case {
        const char *what;
        int others;
        std::vector<int> up;
        int from_hxcored, detach;
        bool removed, file;
    };
    const Case cases[] = {
        {"halt requested by hxcored", 1, {0, 1}, 1, 0, true, false},
        {"detached halt requested by hxcored", 1, {0, 1}, 1, 1, false, true},
        {"hxcored requests it on the last node up", 1, {0}, 1, 0, true, false},
        {"hxcored lost with another node up", 2, {0, 2}, 0, 0, true, false},
        {"hxcored lost on the last node up", 2, {0}, 0, 0, false, false},
        {"hxcored lost in a one-node cluster", 0, {0}, 0, 0, false, false},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        world(k.others, k.up);
        hxlinkd_refresh_node_counts();
        ASSERT_EQ(0, add_address("10.1.0.50"));
        ASSERT_EQ("10.1.0.50", w.lifs["eth0:1"]);
        do_shutdown(k.from_hxcored, k.detach);
        EXPECT_EQ(k.removed, w.lifs.count("eth0:1") == 0);
        EXPECT_EQ(k.file, detach_file());
        EXPECT_EQ(1, hxlinkd_frame_get_state().shutting_down);
        EXPECT_EQ(-1, pending_us());
        unlink((dir + "/.hxlinkd.detached_ips").c_str());
        w.lifs.clear();
    }
}

TEST_F(HxlinkdFrame, TheLossOfHxcoredEndsTheDaemonWithStatusOne)
{
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            hxlinkd_handle_dead_hxcored();
        },
        ::testing::ExitedWithCode(1), "The cluster daemon aborted our connection");
}

TEST_F(HxlinkdFrame, ShutdownRequestsAreAnsweredAndActedOn)
{
    const struct {
        const char *type;
        bool removed;
    } cases[] = {{HXLINKD_SHUTDOWN_REQ, true}, {HXLINKD_DETACH_SHUTDOWN_REQ, false}};
    for (const auto &k : cases) {
        SCOPED_TRACE(k.type);
        world(1, {0, 1});
        ASSERT_EQ(0, add_address("10.1.0.50"));
        cl_utd_msg *req = cl_utd_request_msg_create(k.type);
        cl_utd_msg *reply = utd_message_handler(req);
        ASSERT_NE(nullptr, reply);
        EXPECT_STREQ(HXLINKD_SHUTDOWN_REPLY, cl_utd_msg_get_msg_type(reply));
        EXPECT_EQ(0u, cl_utd_reply_msg_get_status(reply));
        EXPECT_EQ(k.removed, w.lifs.count("eth0:1") == 0);
        EXPECT_EQ(!k.removed, detach_file());
        cl_utd_msg_free(&reply);
        cl_utd_msg_free(&req);
        unlink((dir + "/.hxlinkd.detached_ips").c_str());
        w.lifs.clear();
    }
}

TEST_F(HxlinkdFrame, UnknownRequestTypeIsLoggedAndIgnored)
{
    world(1, {0, 1});
    ASSERT_EQ(0, add_address("10.1.0.50"));
    set_polling_timer();
    hmtest::LogCapture log;
    cl_utd_msg *req = cl_utd_request_msg_create("HXLINKD_SOMETHING_ELSE");
    EXPECT_EQ(nullptr, utd_message_handler(req));
    cl_utd_msg_free(&req);
    EXPECT_EQ(1, log.count("Unknown message type HXLINKD_SOMETHING_ELSE from hxcored; ignored"));
    // Nothing was shut down: the address stays, the timer keeps running.
    EXPECT_EQ(0, hxlinkd_frame_get_state().shutting_down);
    EXPECT_EQ("10.1.0.50", w.lifs["eth0:1"]);
    EXPECT_NE(-1, pending_us());
}

TEST_F(HxlinkdFrame, ConfigurationChangesRecountNodesAndStopAtShutdown)
{
    world(2, {0, 1, 2});
    hxlinkd_handle_config_change();
    EXPECT_EQ(3, hxlinkd_frame_get_state().configured_nodes);
    EXPECT_EQ(3, hxlinkd_frame_get_state().up_nodes);
    set_up({0});
    hxlinkd_handle_config_change();
    EXPECT_EQ(1, hxlinkd_frame_get_state().up_nodes);

    // A new interface of the local node is taken into the tree...
    cf_destroy_cluster(&w.cluster);
    std::vector<Node> n = nodes(2);
    n[0].nets.push_back(Net{2, "eth1", "10.2.0.5", 24, true, {}});
    w.cluster = ipworld::make_cluster(n);
    set_up({0, 1, 2});
    hxlinkd_handle_config_change();
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_intf_by_name("eth1"));
    // ...but not after a shutdown, while the counts still follow.
    do_shutdown(1, 0);
    cf_destroy_cluster(&w.cluster);
    w.cluster = ipworld::make_cluster(nodes(3));
    hxlinkd_handle_config_change();
    EXPECT_NE(nullptr, hxlinkd_ip_lookup_intf_by_name("eth1"));
    EXPECT_EQ(4, hxlinkd_frame_get_state().configured_nodes);
}

TEST_F(HxlinkdFrame, ChangedPollingIntervalAppliesFromTheWaitAfterTheNextPop)
{
    world(1, {0, 1});
    w.cluster->cluster.network_polling_interval = htonl(3000000);
    set_polling_timer();
    long long first = pending_us();
    EXPECT_GT(first, 2000000);
    EXPECT_LE(first, 3000000);

    // The pending wait keeps its interval.
    w.cluster->cluster.network_polling_interval = htonl(9000000);
    EXPECT_LE(pending_us(), 3000000);
    EXPECT_EQ(3000000u, hxlinkd_frame_get_state().polling_interval);

    // The pop re-arms with the new one.
    hxlinkd_polling_timer_pop_func(HXLINKD_POLLING_TIMER, nullptr);
    EXPECT_GT(pending_us(), 8000000);
    EXPECT_EQ(9000000u, hxlinkd_frame_get_state().polling_interval);

    // No interval in the cluster: the default.
    w.cluster->cluster.network_polling_interval = 0;
    hxlinkd_polling_timer_pop_func(HXLINKD_POLLING_TIMER, nullptr);
    EXPECT_EQ(HXLINKD_DEFAULT_POLLING_INTERVAL, hxlinkd_frame_get_state().polling_interval);
    EXPECT_LE(pending_us(), (long long)HXLINKD_DEFAULT_POLLING_INTERVAL);
}

} // namespace
