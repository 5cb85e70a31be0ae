// Owner notifications to the coordinator: the owner view
// changes at once, the message goes to pkg_coordinator (flags 18), or
// waits as a CL_NOTIFY_EVENT during a reformation; eligibility
// notifications are deduplicated; fail-wait reasons and timers.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "daemon/support/daemon_loop.h"
#include "pkg/pm_owner.h"
#include "pkg/support/pm_world.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> two = {{1, 1}, {2, 2}};

struct PmNotify : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        hmtest::pm_make_coordinator();
        parts.table.pm_setup_notify_request = pm_owner_setup_notify_request;
        parts.install();
    }
    void TearDown() override
    {
        active_coordinator = 0;
        pm_reform_state = PM_NONE;
    }
    uint32_t ostate() const { return pm_w(a->p_owner_info[PO_STATE]); }
    void set_ostate(uint32_t s) { pm_set_w(a->p_owner_info[PO_STATE], s); }
    std::vector<uint32_t> sent_ops() const
    {
        std::vector<uint32_t> ops;
        for (const auto &s : rec.calls.sends)
            ops.push_back(hm_get_be32(s.data.data()));
        return ops;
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
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, two, ""}}};
    pm_package *a = nullptr;
};

TEST_F(PmNotify, ANotificationGoesToTheCoordinatorWithItsReason)
{
    hmtest::LogCapture log;
    set_ostate(P_HALTING);
    pm_setup_notify_request(a, P_NOTIFY_NOT_OWNER, 0);
    ASSERT_EQ(1u, rec.calls.sends.size());
    const auto &s = rec.calls.sends[0];
    EXPECT_EQ(PM_REQ_LEN, s.data.size());
    EXPECT_EQ(18u, s.flags);
    EXPECT_EQ(std::vector<uint32_t>{1}, s.nodes);
    EXPECT_EQ(uint32_t(P_NOTIFY_NOT_OWNER), hm_get_be32(s.data.data()));
    EXPECT_EQ(0u, hm_get_be32(s.data.data() + 20));
    EXPECT_EQ(7u, hm_get_be32(s.data.data() + 24));
    EXPECT_EQ(1, log.count("Sent notify request: \"" + std::string(pkg_notify_string(P_NOTIFY_NOT_OWNER)) +
                           "\" for package pkgA."));
    EXPECT_EQ(uint32_t(P_NOT_OWNED), ostate());
    EXPECT_NE(0u, a->halt_time) << "a halt with reason 0 is stamped";
    // With reason 4 (not eligible) no stamp.
    a->halt_time = 0;
    set_ostate(P_HALTING);
    pm_setup_notify_request(a, P_NOTIFY_NOT_OWNER, 4);
    EXPECT_EQ(0u, a->halt_time);
}

TEST_F(PmNotify, EligibilityIsToldOnceUntilItChanges)
{
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    EXPECT_EQ(std::vector<uint32_t>{P_NOTIFY_OWNERSHIP}, sent_ops());
    EXPECT_EQ(2u, a->owner_notify_state);
    pm_setup_notify_request(a, P_NOTIFY_NOT_ELIGIBLE, 9);
    pm_setup_notify_request(a, P_NOTIFY_NOT_ELIGIBLE, 9);
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    EXPECT_EQ((std::vector<uint32_t>{P_NOTIFY_OWNERSHIP, P_NOTIFY_NOT_ELIGIBLE, P_NOTIFY_OWNERSHIP}), sent_ops());
    // Lost while sending: told again next time.
    rec.calls.send_rc = ECONNABORTED;
    pm_setup_notify_request(a, P_NOTIFY_NOT_ELIGIBLE, 9);
    EXPECT_EQ(1u, a->owner_notify_state);
    rec.calls.send_rc = 0;
    pm_setup_notify_request(a, P_NOTIFY_NOT_ELIGIBLE, 9);
    EXPECT_EQ(5u, rec.calls.sends.size());
}

TEST_F(PmNotify, FailWaitReasonsAndTheSuccessorTimer)
{
    struct Row {
        uint32_t reason, owner_reason;
    } rows[] = {{5, 2}, {6, 4}, {8, 3}, {12, 11}, {15, 12}, {7, 1}};
    for (const auto &r : rows) {
        set_ostate(P_RUNNING);
        pm_setup_notify_request(a, P_NOTIFY_FAIL_WAIT, r.reason);
        EXPECT_EQ(r.owner_reason, a->owner_halt_reason) << r.reason;
        EXPECT_EQ(uint32_t(P_FAIL_WAIT), ostate());
    }
    EXPECT_EQ(0, acts("timer pkg succ halt timeout")) << "succ_halt_timeout -1: no timer";
    EXPECT_EQ(0u, a->succ_halt_timer_set);
    // 25 goes out as 31, with the timer when the timeout is at least 1.
    a->succ_halt_timeout = 30;
    set_ostate(P_RUNNING);
    rec.calls.sends.clear();
    pm_setup_notify_request(a, P_NOTIFY_NODE_DISABLE_HALT, 5);
    EXPECT_EQ(std::vector<uint32_t>{P_NOTIFY_NODE_DISABLE_FAIL_WAIT}, sent_ops());
    EXPECT_EQ(uint32_t(P_FAIL_WAIT), ostate());
    EXPECT_EQ(1, acts("timer pkg succ halt timeout"));
    EXPECT_EQ(1u, a->succ_halt_timer_set);
    EXPECT_EQ(0u, a->p_local_flags & P_NODE_ENABLED);
    EXPECT_EQ(3u, a->owner_notify_state);
}

TEST_F(PmNotify, DuringAReformationTheStateChangesAtOnceAndTheMessageWaits)
{
    hmtest::LogCapture log;
    pm_reform_state = 2;
    set_ostate(P_STARTING);
    pm_set_w(a->p_owner_info[PO_OWNER], 1);
    pm_setup_notify_request(a, P_NOTIFY_RUNNING, 0);
    EXPECT_EQ(uint32_t(P_RUNNING), ostate());
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_LAST_RUN_NODE]));
    EXPECT_NE(0u, a->start_time);
    EXPECT_TRUE(rec.calls.sends.empty());
    EXPECT_EQ(1, log.count("Enqueueing notify_event until cluster reformation is completed."));
    ASSERT_EQ(1, cl_event_queue_size(pm_postponed_owner_events));
    // Replayed while still re-forming: back in the queue.
    pm_event_handler(cl_dequeue_event(pm_postponed_owner_events));
    ASSERT_EQ(1, cl_event_queue_size(pm_postponed_owner_events));
    pm_reform_state = PM_NONE;
    pm_event_handler(cl_dequeue_event(pm_postponed_owner_events));
    EXPECT_EQ(std::vector<uint32_t>{P_NOTIFY_RUNNING}, sent_ops());
    // A replay for a package deleted meanwhile.
    auto *p = static_cast<uint32_t *>(hm_alloc(12));
    p[0] = 99;
    p[1] = P_NOTIFY_RUNNING;
    pm_event_handler(cl_create_event(CL_NOTIFY_EVENT, p, [](void *q) { hm_free(q); }));
    EXPECT_EQ(1, log.count("failed for package 99: not found."));
}

TEST_F(PmNotify, TheEndOfAReconfigurationKeepsTheStartTime)
{
    a->p_config->pkg.flags = htonl(ntohl(a->p_config->pkg.flags) | P_UPCC);
    a->start_time = 1234;
    set_ostate(P_RECONFIGURING);
    pm_setup_notify_request(a, P_NOTIFY_RUNNING, 18);
    EXPECT_EQ(1234u, a->start_time);
    EXPECT_EQ(1u, pm_w(a->p_owner_info[PO_RECONFIG_FAILED]));
}

TEST_F(PmNotify, RepliesDeliverHeldOwnerEvents)
{
    hmtest::LogCapture log;
    pm_event_handler(hmtest::pm_reply_event(P_NOTIFY_RUNNING, 7, 0, {{1, 0, hmtest::pm_reply_bytes(ETXTBSY, 1)}}));
    EXPECT_EQ(1, log.count("Notify failed for package pkgA. with ret 26."));
}

} // namespace
