// The command server on the daemon's real status store: the halt watch is
// a priority-0 callback on this node's cluster status entry, its events
// are handed back, and remote port 3 follows the membership the entry
// shows.
#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdint>
#include <map>
#include <vector>

#include "cmdsrv/support/cs_fixture.h"
#include "lcomm/sdbapi_msg.h"
#include "statdb/support/st_consumer.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"

using namespace hmtest;

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

class CsStatus : public ::testing::Test {
  protected:
    void SetUp() override
    {
        h = new CsHarness;
        env = cs_recording_env();
        env.cluster_status = cs_default_env.cluster_status;
        env.free_status = cs_default_env.free_status;
        env.get_status = cs_default_env.get_status;
        env.status_callback_set = cs_default_env.status_callback_set;
        env.status_callback_delete = cs_default_env.status_callback_delete;
        env.status_done = cs_default_env.status_done;
        cs_set_env(&env);
        h->w.privileges["root"] = 40;
        h->w.nodes = {{"n2", 2}, {"n3", 3}};
        ASSERT_EQ(st_create(0, ST_CLUSTER, CLUSTER_STATUS_NAME), 0);
        publish({{1, 1}, {2, 1}, {3, 1}});
    }
    void TearDown() override { delete h; }
    void publish(const std::map<uint32_t, int> &states)
    {
        std::vector<uint8_t> v = cluster_status_value(states);
        ASSERT_EQ(st_set_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, uint32_t(v.size()), v.data(), 0, nullptr), 0);
    }
    void deliver()
    {
        for (int i = 0; i < 100 && cl_deliver_events(); i++) {
        }
    }
    sttest::StatusDb db;
    CsHarness *h = nullptr;
    cs_env env{};
};

TEST_F(CsStatus, HaltWaitEndsWhenTheStoreShowsTheNodeGone)
{
    cs_data d;
    cs_init_data(&d);
    snprintf(d.node_name, sizeof d.node_name, "n2");
    h->local(cs_request_bytes(NODE_DISABLE_REQ, d));
    ASSERT_EQ(h->w.sent.size(), 1u);
    h->reply_to(h->w.sent[0], [] {
        std::vector<uint8_t> m(CS_HDR_LEN);
        cs_build_hdr(m.data(), NODE_ACK, 0, 0, 0, 0);
        return m;
    }());
    publish({{1, 1}, {2, 1}, {3, 0}});   // another node left: still waiting
    deliver();
    EXPECT_TRUE(h->answers().empty());
    publish({{1, 1}, {2, 0}, {3, 0}});
    deliver();
    ASSERT_EQ(h->answers().size(), 1u);
    EXPECT_EQ(word(h->answers()[0], 0), uint32_t(NODE_ACK));
    EXPECT_EQ(word(h->answers()[0], 5), 0u);
    // The callback is gone: later changes reach nobody, and a new
    // registration on the entry works again.
    publish({{1, 1}, {2, 1}, {3, 1}});
    deliver();
    EXPECT_EQ(h->answers().size(), 1u);
    EXPECT_EQ(st_set_callback_e(0, ST_CLUSTER, CLUSTER_STATUS_NAME, 0, nullptr, cs_queue(), 0), 0);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, CLUSTER_STATUS_NAME, cs_queue(), 0), 0);
}

TEST_F(CsStatus, RemotePortThreeFollowsTheMembershipInTheStore)
{
    cs_data d;
    cs_init_data(&d);
    d.node_id = 1;
    snprintf(d.status_name, sizeof d.status_name, "%s", CLUSTER_STATUS_NAME);
    d.status_type = ST_CLUSTER;
    std::vector<uint8_t> req = cs_request_bytes(GET_HEALTH_REQ, d);
    h->remote(req, 3);
    ASSERT_EQ(h->w.remote_replies.size(), 1u);
    EXPECT_EQ(word(h->w.remote_replies[0], 0), uint32_t(GET_HEALTH_ACK));
    EXPECT_EQ(word(h->w.remote_replies[0], 5), 0u);
    publish({{1, 1}, {2, 1}, {3, 0}});
    h->remote(req, 3);
    ASSERT_EQ(h->w.remote_replies.size(), 2u);
    EXPECT_EQ(word(h->w.remote_replies[1], 0), uint32_t(GENERAL_ACK));
    EXPECT_EQ(word(h->w.remote_replies[1], 5), 1u);
}

} // namespace
