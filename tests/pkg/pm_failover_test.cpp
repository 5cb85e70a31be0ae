// A failover package starts, fails and moves to the other node: this node
// is coordinator and owner (its sends come back through its own handlers),
// node 2's answers are injected, and the control scripts run for real.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> two = {{1, 1}, {2, 2}};

std::string slurp(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

struct PmFailover : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}});
        ASSERT_TRUE(scratch.ok());
        std::string run = dir + "/run", halt = dir + "/halt";
        std::ofstream(run) << "#!/bin/sh\necho \"$1 $HM_HALT_REASON $HM_LAST_RUN_NODE\" >> '" << dir << "/trace'\n";
        std::ofstream(halt) << "#!/bin/sh\necho \"$1 $HM_HALT_REASON\" >> '" << dir << "/trace'\n";
        chmod(run.c_str(), 0755);
        chmod(halt.c_str(), 0755);
        snprintf(a->p_config->pkg.run_script, sizeof a->p_config->pkg.run_script, "%s", run.c_str());
        snprintf(a->p_config->pkg.halt_script, sizeof a->p_config->pkg.halt_script, "%s", halt.c_str());
        for (p_node *n : cf_each<p_node>(a->p_nodes))
            n->owner_eval_status = 0;
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
    }
    void TearDown() override
    {
        active_coordinator = 0;
    }
    uint32_t coord_state(uint32_t node) { return pm_get_node_p_state(a, int32_t(node)); }
    int32_t owner() { return int32_t(pm_w(a->p_coord_info[PC_OWNER])); }
    uint32_t ostate() { return pm_w(a->p_owner_info[PO_STATE]); }
    std::vector<const hmtest::PmLoopSent *> sent_of(uint32_t op) const
    {
        std::vector<const hmtest::PmLoopSent *> out;
        for (const auto &s : loop.sent)
            if (hm_get_be32(s.data.data()) == op)
                out.push_back(&s);
        return out;
    }
    // Starts pkgA on node 1 from its ownership notification.
    void start_on_node1()
    {
        pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
        loop.pump();
        ASSERT_EQ(1u, sent_of(START_REQ).size());
        ASSERT_GT(loop.pid, 0);
        loop.drive();
    }
    hmtest::PmRecorder rec;
    hmtest::PmLoop loop;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, two, ""}}};
    pm_package *a = nullptr;
    hmtest::ScratchRun scratch{"pm_failover_"};
    const std::string dir = scratch.dir();
};

TEST_F(PmFailover, OwnershipLeadsToAStartByTheRunScriptAndARunningPackage)
{
    hmtest::LogCapture log;
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    loop.pump();
    // Placement chose node 1: a bare START_REQ (68 bytes and a zero).
    auto starts = sent_of(START_REQ);
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ(69u, starts[0]->data.size());
    EXPECT_EQ(std::vector<uint32_t>{1}, starts[0]->nodes);
    EXPECT_EQ(18u, starts[0]->flags);
    EXPECT_EQ(uint32_t(P_STARTING), coord_state(1));
    EXPECT_EQ(uint32_t(P_STARTING), ostate());
    EXPECT_EQ(1, owner());
    EXPECT_EQ("start", loop.action);
    loop.drive();
    EXPECT_EQ("start none -1\n", slurp(dir + "/trace"));
    EXPECT_EQ(uint32_t(P_RUNNING), coord_state(1));
    EXPECT_EQ(uint32_t(P_RUNNING), ostate());
    EXPECT_EQ(uint32_t(P_RUNNING), pm_w(a->p_coord_info[PC_STATE]));
    EXPECT_EQ(1, owner());
    EXPECT_EQ(1u, pm_w(a->p_coord_info[PC_LAST_RUN_NODE]));
    int started = 0;
    for (const auto &s : rec.calls.acts)
        started += s == "rlog Started package pkgA on node node1.\n";
    EXPECT_EQ(1, started);
    EXPECT_EQ(P_COORD_NONE, a->p_coord_state);
}

TEST_F(PmFailover, AFailureHaltsThePackageAndPlacementStartsItOnTheOtherNode)
{
    a->succ_halt_timeout = 0;
    start_on_node1();
    ASSERT_EQ(uint32_t(P_RUNNING), coord_state(1));
    pm_find_node(a, 2)->owner_eval_status = 1;
    loop.answer[2] = [](uint32_t) { return int64_t(0); };
    // A service of the package failed on node 1 for good: node 1 may no
    // longer run it.
    pm_setup_notify_request(a, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 5);
    loop.pump();
    ASSERT_EQ(1u, sent_of(FAIL_REQ).size());
    EXPECT_EQ(std::vector<uint32_t>{1}, sent_of(FAIL_REQ)[0]->nodes);
    EXPECT_EQ(uint32_t(P_FAILING), ostate());
    EXPECT_EQ("stop", loop.action);
    loop.drive();
    EXPECT_EQ("start none -1\nstop failure\n", slurp(dir + "/trace"));
    // Node 1 is down with its halt time; placement sent node 2 its start.
    EXPECT_EQ(uint32_t(P_NOT_OWNED), ostate());
    EXPECT_NE(0u, pm_w(pm_find_node(a, 1)->node_info[PN_HALT_TIME]));
    EXPECT_NE(0u, pm_w(pm_find_node(a, 1)->node_info[PN_LOCAL_FLAGS]) & P_NODE_FAILED);
    auto starts = sent_of(START_REQ);
    ASSERT_EQ(2u, starts.size());
    EXPECT_EQ(std::vector<uint32_t>{2}, starts[1]->nodes);
    EXPECT_EQ(uint32_t(P_STARTING), coord_state(2));
    EXPECT_EQ(2, owner());
    // Node 2's script ran: its notification.
    pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_request(P_NOTIFY_RUNNING, 7)));
    loop.pump();
    EXPECT_EQ(uint32_t(P_RUNNING), coord_state(2));
    EXPECT_EQ(2, owner());
    EXPECT_EQ(2u, pm_w(a->p_coord_info[PC_LAST_RUN_NODE]));
}

TEST_F(PmFailover, WithASuccessorTimeoutTheFailWaitsForPlacementOrTheTimer)
{
    a->succ_halt_timeout = 30;
    start_on_node1();
    // Placement would fail the node once no successor runs; without a
    // model it decides nothing, so only the timer can.
    pm_destroy_pe_handle();
    pm_setup_notify_request(a, P_NOTIFY_FAIL_WAIT, 5);
    loop.pump();
    EXPECT_TRUE(sent_of(FAIL_REQ).empty());
    EXPECT_EQ(uint32_t(P_FAIL_WAIT), coord_state(1));
    EXPECT_EQ(1u, a->succ_halt_timer_set);
    // The owner's timer expires: the coordinator fails the node.
    pm_event_handler(hmtest::pm_timer_pop("pkg succ halt timeout", 7));
    loop.pump();
    ASSERT_EQ(1u, sent_of(FAIL_REQ).size());
    EXPECT_EQ(uint32_t(P_FAILING), ostate());
    loop.drive();
    EXPECT_EQ(uint32_t(P_NOT_OWNED), coord_state(1));
}

// Stand-ins for the coordinator's setting requests, as they leave the
// package (the requests themselves are not what this test is about): the
// switching flag, and a package left in relocate_wait becoming not owned.
int switching_off(pm_package *pkg, int32_t sub_op, uint32_t)
{
    uint32_t f = pm_w(pkg->p_coord_info[PC_GLOBAL_FLAGS]);
    pm_set_w(pkg->p_coord_info[PC_GLOBAL_FLAGS], sub_op == P_DISABLED ? f & ~P_SWITCHING_ENABLED : f);
    return 0;
}
int down_from_relocate_wait(pm_package *pkg, const uint32_t *ids, uint32_t n, uint32_t, int32_t state, int32_t)
{
    if (n == 1 && ids[0] == 0 && pm_w(pkg->p_coord_info[PC_STATE]) == P_RELOCATE_WAIT)
        hmtest::pm_set_global_state(pkg, uint32_t(state), -1);
    pm_set_status(pkg, 0);
    pm_end_cmd(pkg, 0, 0, 0, 0);
    return 0;
}

TEST_F(PmFailover, AHaltCommandTurnsSwitchingOffAndIsAnsweredOnlyAfterTheHaltScript)
{
    pm_parts parts = pm_default_parts;
    parts.switch_enabled_request_ver2 = switching_off;
    parts.set_package_state_request_ver2 = down_from_relocate_wait;
    pm_set_parts(&parts);
    pm_set_w(a->p_coord_info[PC_GLOBAL_FLAGS], pm_global_flags(a) | P_SWITCHING_ENABLED);
    pm_find_node(a, 2)->owner_eval_status = 1;
    start_on_node1();
    ASSERT_EQ(uint32_t(P_RUNNING), coord_state(1));
    rec.calls.replies.clear();
    hmtest::LogCapture dbg;
    pm_event_handler(hmtest::pm_msg_event(2, true, hmtest::pm_cmd_bytes(PM_CMD_HALT, 7, 0)));
    loop.pump();
    ASSERT_EQ("stop", loop.action);
    loop.drive([&] {
        // The halt script runs: the command waits.
        EXPECT_EQ(1, cl_event_queue_size(a->p_coord_running_cmds));
    });
    EXPECT_EQ("start none -1\nstop user_halt\n", slurp(dir + "/trace"));
    EXPECT_EQ(0, cl_event_queue_size(a->p_coord_running_cmds));
    ASSERT_FALSE(rec.calls.replies.empty());
    EXPECT_EQ(0u, hmtest::pm_answer(rec.calls.replies.back()).status);
    // Switching is off: the package stays down, node 2 is not asked.
    EXPECT_EQ(1u, sent_of(START_REQ).size());
    EXPECT_EQ(0u, pm_w(a->p_coord_info[PC_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED);
    EXPECT_EQ(uint32_t(P_NOT_OWNED), coord_state(1));
    pm_set_parts(nullptr);
}

} // namespace
