// The owner's handling of the coordinator's requests: who may ask
// (coordinator, incarnation), what waits (node shutdown), what each state
// admits, the environment a halt carries, and the successor-halt timer.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/scratch_run.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> two = {{1, 1}, {2, 2}};

std::string env_text(const std::vector<std::string> &vars)
{
    yo *m = yo_map_create();
    yo *l = yo_map_set(m, "env_vars", yo_list_create());
    for (const auto &v : vars)
        yo_list_append(l, yo_string_create(v.c_str()));
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    std::string out = t;
    hm_free(t);
    yo_delete(&m);
    return out;
}

std::vector<uint8_t> with_text(std::vector<uint8_t> req, const std::string &text)
{
    req.resize(PM_REQ_LEN);
    req.insert(req.end(), text.begin(), text.end());
    req.push_back(0);
    hm_put_be32(req.data() + 36, uint32_t(text.size() + 1));
    hm_put_be32(req.data() + 40, PM_REQ_ATTACH_OFFSET);
    return req;
}

struct PmOwnerReq : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        m = pm_find_pkg(8);
        hmtest::pm_make_coordinator();
        for (pm_package *p : {a, m})
            for (p_node *n : cf_each<p_node>(p->p_nodes))
                n->owner_eval_status = 1;
    }
    void TearDown() override
    {
        active_coordinator = 0;
        pm_node_shutdown_in_progress = 0;
        pkg_incarnation = 0;
    }
    void set_ostate(pm_package *p, uint32_t s) { pm_set_w(p->p_owner_info[PO_STATE], s); }
    uint32_t ostate(pm_package *p) { return pm_w(p->p_owner_info[PO_STATE]); }
    // Sends op from node, delivered as group messaging delivers it (flags
    // 0; the coordinator waits for the answer all the same); the status
    // answered, or -1 when none was.
    int64_t ask(uint32_t op, pm_package *p, uint32_t from = 1, uint32_t sub_op = 0, const std::string &env = "",
                uint32_t incarnation = 0)
    {
        auto req = hmtest::pm_request(op, p->id, {}, sub_op);
        if (!env.empty())
            req = with_text(req, env);
        hm_put_be32(req.data() + 16, incarnation);
        size_t before = rec.calls.replies.size();
        pm_event_handler(hmtest::pm_msg_event(from, false, req));
        if (rec.calls.replies.size() == before)
            return -1;
        return hmtest::pm_answer(rec.calls.replies.back()).status;
    }
    int acts(const std::string &what) const
    {
        int n = 0;
        for (const auto &s : rec.calls.acts)
            n += s == what;
        return n;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, two, ""}, {"pkgM", 8, P_MULTI_NODE, two, ""}}};
    pm_package *a = nullptr, *m = nullptr;
};

TEST_F(PmOwnerReq, AStartIsTakenOnlyFromTheCoordinatorOfThisIncarnationByAnEligibleNode)
{
    hmtest::LogCapture log;
    struct Row {
        const char *what;
        uint32_t from, incarnation, state, local_flags;
        int64_t status;
        bool runs;
    } rows[] = {
        {"not the coordinator", 2, 0, P_NOT_OWNED, P_NODE_ENABLED, ETXTBSY, false},
        {"older incarnation", 1, 5, P_NOT_OWNED, P_NODE_ENABLED, ETXTBSY, false},
        {"not eligible", 1, 0, P_NOT_OWNED, 0, EINVAL, false},
        {"already running here", 1, 0, P_RUNNING, P_NODE_ENABLED, EACCES, false},
        {"eligible", 1, 0, P_NOT_OWNED, P_NODE_ENABLED | P_NODE_HALTED | P_NODE_FAILED, 0, true},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        rec.calls.acts.clear();
        set_ostate(a, r.state);
        a->p_local_flags = r.local_flags;
        EXPECT_EQ(r.status, ask(START_REQ, a, r.from, 0, "", r.incarnation));
        EXPECT_EQ(r.runs ? 1 : 0, acts("run PKG*7"));
        EXPECT_EQ(r.runs ? uint32_t(P_STARTING) : r.state, ostate(a));
    }
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_OWNER]));
    EXPECT_EQ(0u, a->p_local_flags & (P_NODE_HALTED | P_NODE_FAILED));
    EXPECT_EQ(1, log.count("Request from node node1 to start package pkgA on node node1."));
    // A request for a package this node does not know.
    size_t before = rec.calls.replies.size();
    pm_event_handler(hmtest::pm_msg_event(1, false, hmtest::pm_request(START_REQ, 99)));
    ASSERT_EQ(before + 1, rec.calls.replies.size());
    EXPECT_EQ(uint32_t(ENOENT), hmtest::pm_answer(rec.calls.replies.back()).status);
}

TEST_F(PmOwnerReq, DuringANodeShutdownOnlyStatusRequestsPass)
{
    pm_node_shutdown_in_progress = 1;
    set_ostate(a, P_NOT_OWNED);
    EXPECT_EQ(-1, ask(START_REQ, a));
    EXPECT_EQ(1, cl_event_queue_size(pm_postponed_events));
    EXPECT_EQ(0, acts("run PKG*7"));
    // An update is handled at once.
    EXPECT_EQ(0, ask(UPDATE_REQ, a));
    EXPECT_EQ(1, cl_event_queue_size(pm_postponed_events));
    // The start comes back when the shutdown ends.
    pm_node_shutdown_in_progress = 0;
    size_t before = rec.calls.replies.size();
    pm_event_handler(cl_dequeue_event(pm_postponed_events));
    ASSERT_EQ(before + 1, rec.calls.replies.size());
    EXPECT_EQ(0u, hmtest::pm_answer(rec.calls.replies.back()).status);
    EXPECT_EQ(1, acts("run PKG*7"));
}

TEST_F(PmOwnerReq, AnAnswerTheTransportCannotDeliverIsLoggedAndTheRequestGoesNoFurther)
{
    hmtest::LogCapture log;
    set_ostate(a, P_NOT_OWNED);
    a->p_local_flags = P_NODE_ENABLED;
    pm_set_w(a->p_owner_info[PO_GLOBAL_FLAGS], pm_w(a->p_owner_info[PO_GLOBAL_FLAGS]) | P_SWITCHING_ENABLED);
    // The coordinator timed out or withdrew the request while it was handled.
    rec.calls.reply_rc = ENOMSG;
    struct Row {
        uint32_t op, sub_op;
        const char *line;
    } rows[] = {
        {START_REQ, 0, "start_handler_ver2: Reply failed with 42. Ignore request"},
        {SWITCH_ENABLED_REQ, P_DISABLED, "switch_enabled_handler_ver2: Reply failed with 42. Ignore request"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.line);
        EXPECT_EQ(0, ask(r.op, a, 1, r.sub_op)) << "the answer was written";
        EXPECT_EQ(1, log.count(r.line));
    }
    EXPECT_EQ(0, acts("run PKG*7"));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), ostate(a));
    EXPECT_NE(0u, pm_w(a->p_owner_info[PO_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED);
    // Delivered again, the same requests take effect.
    rec.calls.reply_rc = 0;
    EXPECT_EQ(0, ask(START_REQ, a));
    EXPECT_EQ(1, acts("run PKG*7"));
    EXPECT_EQ(uint32_t(P_STARTING), ostate(a));
    EXPECT_EQ(0, ask(SWITCH_ENABLED_REQ, a, 1, P_DISABLED));
    EXPECT_EQ(0u, pm_w(a->p_owner_info[PO_GLOBAL_FLAGS]) & P_SWITCHING_ENABLED);
}

TEST_F(PmOwnerReq, AHaltsEnvironmentJoinsThePackagesMapUntilTheHaltScriptStarted)
{
    hmtest::PmLoop loop;
    hmtest::ScratchRun scratch("pm_owner_req_");
    ASSERT_TRUE(scratch.ok());
    std::string halt = scratch.path("halt");
    std::ofstream(halt) << "#!/bin/sh\nexit 0\n";
    chmod(halt.c_str(), 0755);
    snprintf(a->p_config->pkg.halt_script, sizeof a->p_config->pkg.halt_script, "%s", halt.c_str());
    a->env_yo = yo_unserialize(env_text({"FIRST=1"}).c_str(), 0);
    set_ostate(a, P_HALT_WAIT);
    // An environment that cannot be read: refused, nothing changed.
    EXPECT_EQ(EINVAL, ask(HALT_REQ, a, 1, 9, "{ not a map"));
    EXPECT_EQ(uint32_t(P_HALT_WAIT), ostate(a));
    EXPECT_EQ(-1, loop.pid);
    EXPECT_EQ(0, ask(HALT_REQ, a, 1, 9, env_text({"SECOND=2"})));
    EXPECT_EQ(uint32_t(P_HALTING), ostate(a));
    EXPECT_EQ(1u, a->owner_halt_reason) << "reset once the script is handed over";
    bool first = false, second = false, reason = false;
    for (const auto &e : loop.env) {
        first |= e == "FIRST=1";
        second |= e == "SECOND=2";
        reason |= e == "HM_HALT_REASON=user_halt";
    }
    EXPECT_TRUE(first && second && reason);
    EXPECT_EQ(nullptr, a->env_yo);
    EXPECT_EQ("stop", loop.action);
    ASSERT_GT(loop.pid, 0);
    int status = 0;
    EXPECT_EQ(loop.pid, waitpid(loop.pid, &status, 0));
}

TEST_F(PmOwnerReq, WhatEachStateAdmits)
{
    a->succ_halt_timeout = 30;
    m->succ_halt_timeout = 30;
    struct Row {
        const char *what;
        pm_package **p;
        uint32_t op, state, maintenance;
        int64_t status;
        uint32_t after;
        int timer;
    } rows[] = {
        {"multi halt, not owned, listed", &m, HALT_REQ, P_NOT_OWNED, 0, 0, P_NOT_OWNED, 0},
        {"failover halt in maintenance, not owned", &a, HALT_REQ, P_NOT_OWNED, P_NODE_MAINTENANCE, EACCES, P_NOT_OWNED, 0},
        {"failover halt while running (no halt wait first)", &a, HALT_REQ, P_RUNNING, 0, EACCES, P_RUNNING, 0},
        {"fail while waiting to reconfigure", &a, FAIL_REQ, P_RECONFIGURE_WAIT, 0, EACCES, P_RECONFIGURE_WAIT, 0},
        {"fail while starting", &a, FAIL_REQ, P_STARTING, 0, EACCES, P_STARTING, 0},
        {"halt wait while fail waiting", &a, HALT_WAIT_REQ, P_FAIL_WAIT, 0, EACCES, P_FAIL_WAIT, 0},
        {"halt wait while running", &a, HALT_WAIT_REQ, P_RUNNING, 0, 0, P_HALT_WAIT, 1},
        {"fail wait while running", &a, FAIL_WAIT_REQ, P_RUNNING, 0, 0, P_FAIL_WAIT, 1},
        {"fail wait while fail waiting: timer kept", &a, FAIL_WAIT_REQ, P_FAIL_WAIT, 0, 0, P_FAIL_WAIT, 0},
        {"fail wait while halting", &a, FAIL_WAIT_REQ, P_HALTING, 0, EACCES, P_HALTING, 0},
        {"a resource start, which no coordinator sends", &a, START_RES_REQ, P_RUNNING, 0, PM_STATUS_UNKNOWN_MSG,
         P_RUNNING, 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        pm_package *p = *r.p;
        rec.calls.acts.clear();
        p->p_local_flags = P_NODE_ENABLED | r.maintenance;
        set_ostate(p, r.state);
        EXPECT_EQ(r.status, ask(r.op, p, 1, 2));
        EXPECT_EQ(r.after, ostate(p));
        EXPECT_EQ(r.timer, acts("timer pkg succ halt timeout"));
    }
    EXPECT_NE(0u, m->p_local_flags & P_NODE_HALTED);
    // Without a successor timeout no timer.
    a->succ_halt_timeout = 0;
    rec.calls.acts.clear();
    set_ostate(a, P_RUNNING);
    EXPECT_EQ(0, ask(FAIL_WAIT_REQ, a, 1, 5));
    EXPECT_EQ(0, acts("timer pkg succ halt timeout"));
    EXPECT_EQ(5u, a->owner_halt_reason);
    // A fail request after a fail wait stops the timer and runs the halt
    // script with the failure.
    a->succ_halt_timer_set = 1;
    EXPECT_EQ(0, ask(FAIL_REQ, a, 1, 2));
    EXPECT_EQ(1, acts("stop pkg succ halt timeout"));
    EXPECT_EQ(1, acts("run PKG*7"));
    EXPECT_EQ(uint32_t(P_FAILING), ostate(a));
    EXPECT_NE(0u, a->p_local_flags & P_NODE_FAILED);
}

} // namespace
