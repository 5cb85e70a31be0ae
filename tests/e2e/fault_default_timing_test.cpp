// The default timing (member timeout 14 s, the value the configuration
// gives a cluster that sets none) on three harness nodes with real hxcfgd
// and hxcored:
//  - at the harness's ratios for a short member timeout: kill -9 of a
//    member's daemon, the survivors re-form after the member timeout and
//    not before, its safety timer fires, and it rejoins after a restart;
//  - at the product's defaults untouched (its ratios, no timing variable,
//    FailoverCluster with service and relocatable address): kill -9 of the
//    package owner's daemon, its reset complete (service ended, address
//    off) before the survivors form, the package answering on the next
//    node.
// Then the product's own membership ratios (no platform variable names
// them) with a member timeout of 3 s, as the demonstration and an
// administrator who sets no ratio meet them ("Max reformation duration is
// 4.65 seconds"):
//  - kill -9 of a member that is not the coordinator, then of the
//    coordinator, each rejoining after its reset, then SIGSTOP of a member:
//    each time the survivors form without the lost node, and its reset was
//    complete (processes ended) before they formed;
//  - a package's owner killed (FailoverCluster: service and relocatable
//    address): the package runs on the next node, the old owner's reset
//    (service and address gone) came before the others formed, its
//    service intervals never overlap, the address was never on two nodes
//    at once, and the client is answered by the new one.
// And the shortest ratios the platform variables take at 3 s (heartbeat
// interval 0.05, aggressive member timeout 0.03): a package's owner
// killed, the survivors form and run it without either one's safety timer
// acting, the lost node's reset before they formed.
// They run when HM_SLOW_E2E=1, which ctest sets in the gcc tree (CI runs
// them there, not again under the sanitizers).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::ClusterStatus;
using hmtest::Cm2Ratios;
using hmtest::FailoverCluster;
using hmtest::FaultCluster;

const int kMemberTimeout = 3;
const char *const kReformation = "Max reformation duration is 4.65 seconds.";
// At the product's defaults (member timeout 14 s, three members).
const char *const kDefaultReformation = "Max reformation duration is 19.20 seconds.";

bool slow_runs()
{
    const char *slow = getenv("HM_SLOW_E2E");
    return slow && std::string(slow) == "1";
}

TEST(FaultDefaultTiming, CrashReformRejoin)
{
    if (!slow_runs())
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the default-timing scenario (the gcc tree does)";
    const int mt = 14;
    FaultCluster f(3, -1, mt);
    f.start_all();
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 1, 300s)) << f.h.log(0);
    const int victim = 2;
    pid_t pid = f.h.pid(victim);
    deadman_soft_state before{};
    ASSERT_TRUE(f.safety(victim, &before));
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    double killed = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    std::vector<size_t> marks = f.log_marks();
    ASSERT_EQ(0, kill(pid, SIGKILL));
    ASSERT_TRUE(f.wait_formed({0, 1}, 2, 2, 120s)) << f.h.log(0);
    EXPECT_TRUE(f.safe_change({victim}, {before.resets}, {0, 1}, marks, 120s));
    // Not before the member timeout: the survivors wait for the victim's
    // safety timer.
    for (int i : {0, 1}) {
        double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_line(2, 2));
        ASSERT_GT(formed, 0);
        EXPECT_GE(formed - killed, double(mt)) << f.h.log(i);
    }
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
    std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
    f.h.start(victim);
    ASSERT_TRUE(f.wait_formed({0, 1, 2}, 3, 3, 300s)) << f.h.log(victim);
}


// The member timeouts an administrator meets at the product's ratios: the
// demonstration's 3 s and the shortest whole second, where the safety
// time leaves the survivors least room before their own deadline.
struct RatioCase {
    int member_timeout;
    const char *reformation;
};

class FaultProductRatios : public ::testing::TestWithParam<RatioCase> {};

TEST_P(FaultProductRatios, CrashCoordinatorCrashAndHang)
{
    if (!slow_runs())
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the default-ratio scenarios (the gcc tree does)";
    FaultCluster f(3, -1, GetParam().member_timeout, {}, 1, Cm2Ratios::product);
    f.start_all();
    ClusterStatus st;
    ASSERT_TRUE(f.wait_status({0, 1, 2}, 0, {1, 2, 3}, 150s, &st)) << f.h.log(0);
    for (int i = 0; i < 3; i++)
        EXPECT_NE(std::string::npos, f.h.log(i).find(GetParam().reformation)) << f.h.log(i);
    struct Fault {
        const char *what;
        bool coordinator;
        int signal;
    };
    for (const Fault &fault : {Fault{"kill -9 of a member", false, SIGKILL}, Fault{"kill -9 of the coordinator", true, SIGKILL},
                               Fault{"SIGSTOP of a member", false, SIGSTOP}}) {
        SCOPED_TRACE(fault.what);
        const int coordinator = int(st.coordinator) - 1;
        ASSERT_TRUE(coordinator >= 0 && coordinator < 3) << hmtest::to_string(st);
        const int victim = fault.coordinator ? coordinator : (coordinator + 1) % 3;
        std::vector<int> others;
        std::vector<uint32_t> ids;
        for (int i = 0; i < 3; i++)
            if (i != victim) {
                others.push_back(i);
                ids.push_back(uint32_t(i + 1));
            }
        deadman_soft_state before{};
        ASSERT_TRUE(f.safety(victim, &before));
        ASSERT_EQ(1u, before.armed);
        const pid_t pid = f.h.pid(victim);
        std::vector<size_t> marks = f.log_marks();
        ASSERT_EQ(0, kill(pid, fault.signal));
        ClusterStatus after;
        ASSERT_TRUE(hmtest::wait_until(60s, [&] {
            return f.wait_status(others, 0, ids, 1s, &after) && after.incarnation > st.incarnation;
        })) << f.h.log(others[0]);
        EXPECT_TRUE(f.safe_change({victim}, {before.resets}, others, marks));
        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::HxcoredNodes::gone(pid); }));
        if (fault.signal == SIGSTOP)
            break;
        std::ofstream(f.c.hmrun(victim) + "/.hx_start_time", std::ios::trunc).close();
        f.h.start(victim);
        ASSERT_TRUE(hmtest::wait_until(150s, [&] {
            return f.wait_status({0, 1, 2}, 0, {1, 2, 3}, 1s, &st) && st.incarnation > after.incarnation;
        })) << f.h.log(victim);
    }
}

INSTANTIATE_TEST_SUITE_P(MemberTimeouts, FaultProductRatios,
                         ::testing::Values(RatioCase{kMemberTimeout, kReformation},
                                           RatioCase{1, "Max reformation duration is 1.55 seconds."}),
                         [](const ::testing::TestParamInfo<RatioCase> &i) {
                             return std::to_string(i.param.member_timeout) + "s";
                         });

TEST(FaultDefaultTiming, ProductRatiosPackageFailover)
{
    if (!slow_runs())
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the default-ratio scenarios (the gcc tree does)";
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}}, kMemberTimeout, "hxe2e-", Cm2Ratios::product);
    ASSERT_TRUE(f.start());
    EXPECT_NE(std::string::npos, f.h.log(0).find(kReformation)) << f.h.log(0);
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, 90s)) << f.history_text();
    ASSERT_EQ(0, f.answered_by("P")) << f.history_text();
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(0, SIGKILL));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, 90s)) << f.history_text() << f.h.log(1);
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks));
    EXPECT_TRUE(hmtest::no_overlap(f.history())) << f.history_text();
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
    EXPECT_TRUE(f.record_holds());
}

// The shortest ratios at a member timeout of 3 s: an aggressive member
// timeout of 90 ms, whose three in the safety time are all the survivors
// of a lost member have between finding the safety sequence stopped and
// their own deadline, to re-form in and to leave a software reset its
// lead. kill -9 of a package's owner: the other two form and run the
// package, neither survivor's safety timer acts, the lost node's reset
// was complete before they formed, the service never ran twice at once,
// and the client is answered by the new owner.
TEST(FaultDefaultTiming, ShortestRatiosAtThreeSecondsSurvivorsFormAndRunThePackage)
{
    if (!slow_runs())
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the 3 s scenarios (the gcc tree does)";
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}}, kMemberTimeout, "hxe2e-", Cm2Ratios::product);
    f.c.set_platform_var_all("HXCORED_HEARTBEAT_INTERVAL_RATIO", "0.05");
    f.c.set_platform_var_all("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO", "0.03");
    ASSERT_TRUE(f.start());
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(std::string::npos, f.h.log(i).find("Overriding aggressive member timeout ratio with 0.030000.\n"))
            << f.h.log(i);
        EXPECT_NE(std::string::npos, f.h.log(i).find("Max reformation duration is 3.42 seconds.\n")) << f.h.log(i);
    }
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, 90s)) << f.history_text();
    ASSERT_EQ(0, f.answered_by("P")) << f.history_text();
    deadman_soft_state before[3] = {};
    for (int i = 0; i < 3; i++) {
        ASSERT_TRUE(f.h.safety(i, &before[i]));
        ASSERT_EQ(1u, before[i].armed) << "node " << i;
    }
    const std::vector<size_t> marks = f.log_marks();
    ASSERT_TRUE(f.signal_daemon(0, SIGKILL));
    // A survivor reset by its own timer shows below, not only as a package
    // that never moved.
    const bool moved = f.wait_running_on("P", 1, {1, 2}, 60s);
    EXPECT_TRUE(moved) << f.history_text() << f.h.log(1) << f.h.log(2);
    for (int i : {1, 2}) {
        deadman_soft_state now{};
        ASSERT_TRUE(f.h.safety(i, &now));
        EXPECT_EQ(before[i].resets, now.resets)
            << "node " << i << "\n" << hmtest::slurp(f.c.hmrun(i) + "/" DEADMAN_SOFT_STATE_NAME ".log");
        EXPECT_EQ(1u, now.armed) << "node " << i;
        EXPECT_FALSE(hmtest::HxcoredNodes::gone(f.h.pid(i))) << f.h.log(i);
    }
    if (!moved)
        return;
    EXPECT_TRUE(f.safe_change({0}, {before[0].resets}, {1, 2}, marks));
    EXPECT_TRUE(hmtest::no_overlap(f.history())) << f.history_text();
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
}

// The product's timing untouched (FailoverCluster::kProductDefaults: the
// 14 s member timeout, the product's ratios, no platform variable naming a
// ratio and no timing set by the harness): the package owner's daemon
// killed (kill -9). Its reset (service ended, address off) is complete
// before the survivors form, which is not before the member timeout; the
// package then runs on the next node and answers the client there.
TEST(FaultDefaultTiming, ProductDefaultsPackageOwnerKilled)
{
    if (!slow_runs())
        GTEST_SKIP() << "HM_SLOW_E2E=1 runs the default-timing scenario (the gcc tree does)";
    FailoverCluster f(3, {{"P", 1, {0, 1, 2}, 60}}, FailoverCluster::kProductDefaults);
    ASSERT_TRUE(f.start(300s));
    for (int i = 0; i < 3; i++) {
        EXPECT_NE(std::string::npos, f.h.log(i).find(kDefaultReformation)) << f.h.log(i);
        EXPECT_EQ(std::string::npos, f.h.log(i).find("ratio with")) << f.h.log(i);
    }
    ASSERT_TRUE(f.wait_running_on("P", 0, {0, 1, 2}, 120s)) << f.history_text();
    ASSERT_EQ(0, f.answered_by("P")) << f.history_text();
    deadman_soft_state before{};
    ASSERT_TRUE(f.h.safety(0, &before));
    const std::vector<size_t> marks = f.log_marks();
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const double killed = double(ts.tv_sec) + ts.tv_nsec / 1e9;
    ASSERT_TRUE(f.signal_daemon(0, SIGKILL));
    ASSERT_TRUE(f.wait_running_on("P", 1, {1, 2}, 150s)) << f.history_text() << f.h.log(1);
    EXPECT_TRUE(f.safe_change({0}, {before.resets}, {1, 2}, marks, 120s));
    for (int i : {1, 2}) {
        const double formed = hmtest::first_time_of(f.h.log(i), hmtest::formed_any(2), marks[size_t(i)]);
        ASSERT_GT(formed, 0) << f.h.log(i);
        EXPECT_GE(formed - killed, double(FailoverCluster::kDefaultMemberTimeout)) << f.h.log(i);
        std::printf("node %d formed %.2f s after the kill\n", i, formed - killed);
    }
    EXPECT_TRUE(hmtest::no_overlap(f.history())) << f.history_text();
    EXPECT_EQ(std::vector<std::string>{}, f.package_addresses_on(0));
    EXPECT_EQ(1, f.answered_by("P")) << f.ask("P");
    EXPECT_TRUE(f.record_holds());
}

} // namespace
