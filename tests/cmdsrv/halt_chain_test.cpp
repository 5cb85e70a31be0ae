// The halted node's side of a node halt with the daemon's real shutdown
// chain over the select loop (the other modules' links are recording
// doubles): the halt request is answered when the chain reaches "cmdsrv",
// and the chain goes on only after the 3-second reply delay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cmdsrv/support/cs_fixture.h"
#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "daemon/support/daemon_doubles.h"
#include "daemon/support/daemon_loop.h"
#include "dfa/dfa.h"
#include "utils/core/cl_select_loop.h"
#include "utils/linux/deadman.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

using namespace hmtest;

namespace {

using clock_type = std::chrono::steady_clock;

int start_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    cl_select_stop(nullptr, nullptr);
    return 0;
}

// When the remote ack went out and when the link after "cmdsrv" ran; the
// latter also in ticks of the timers' clock (the safety-timer device's).
clock_type::time_point acked, next_link;
uint64_t next_link_ticks;

uint64_t device_ticks()
{
    tsb t{};
    return cl_kepd_query_current_time(&t) == 0 ? t.tsb_low : 0;
}
const cs_env *recording = nullptr;
std::vector<std::string> calls_at_ack;

int timed_reply(const cl_comm_msg_t *m, const void *data, uint32_t len)
{
    acked = clock_type::now();
    calls_at_ack = DaemonDoubles::current->calls;
    return recording->reply(m, data, len);
}

// Membership's link, the next one after "cmdsrv" that leaves a mark.
void cm_watch(cl_chain *chain, cl_chain_link *link, void *)
{
    next_link = clock_type::now();
    next_link_ticks = device_ticks();
    cl_chain_link_done(chain, link);
}

class HaltChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { daemon_loop_setup(); }
    static void TearDownTestSuite() { daemon_loop_teardown(); }
    void SetUp() override
    {
        dfa_reset();
        ns_reset();
        dfa_init();
        cl_chain *start = cl_create_chain("start");
        cl_chain_add_link(start, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_add_link(start, "netsen", ns_monitor_start, nullptr, nullptr);
        cl_chain_start(start, start_done, nullptr);
        daemon_loop_run();
        cld_hooks.cs_shutdown = cs_shutdown;
    }
    void TearDown() override
    {
        dfa_reset();
        ns_reset();
    }
    SoftDeadman deadman;
    DaemonDoubles doubles;
};

TEST_F(HaltChain, RemoteHaltIsAnsweredAtTheCmdsrvLinkAndTheChainWaitsThreeSeconds)
{
    CsHarness h(false);
    recording = &cs_recording_env();
    cs_env env = cs_recording_env();
    env.reply = timed_reply;
    env.shutdown = cs_default_env.shutdown;
    env.link_done = cs_default_env.link_done;
    env.timer_start = cs_default_env.timer_start;
    env.timer_stop = cs_default_env.timer_stop;
    cs_set_env(&env);
    cld_hooks.cm_shutdown = cm_watch;
    next_link = acked = clock_type::time_point{};
    next_link_ticks = 0;

    LogCapture log;
    cs_data d;
    cs_init_data(&d);
    d.node_id = 1;
    // Taken before the delay's timer can start, on the timers' own clock:
    // a timer pops no earlier than its whole ticks after its start tick.
    const uint64_t requested = device_ticks();
    ASSERT_NE(requested, 0u);
    h.remote(cs_request_bytes(NODE_DISABLE_REQ, d), 2);
    daemon_loop_run();
    ASSERT_EQ(h.w.remote_replies.size(), 1u);
    EXPECT_EQ(word(h.w.remote_replies[0], 0), uint32_t(NODE_ACK));
    EXPECT_EQ(word(h.w.remote_replies[0], 5), 0u);
    EXPECT_EQ(shutdown_in_progress, 0) << "the chain ran to its end";
    // The reply went out while the chain stood at "cmdsrv": after the
    // packages' and split-brain detection's links, before membership's,
    // which ran after the 3-second delay.
    ASSERT_FALSE(calls_at_ack.empty());
    EXPECT_EQ(calls_at_ack.back(), "link sbd");
    ASSERT_NE(next_link, clock_type::time_point{});
    EXPECT_GT(next_link, acked);
    EXPECT_GE(next_link_ticks - requested, 3000000u / kepd_tick_usec());
    EXPECT_EQ(h.w.links_done, 0) << "the daemon's own chain call, not the recording one";
}

} // namespace
