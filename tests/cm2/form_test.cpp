// Forming a cluster, the state machine and quorum answers.
#include "cm2/support/cm2_form.h"
#include "quorum/quorum.h"
#include "support/proc_stat.h"
#include "utils/support/soft_deadman.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace cm2test {
namespace {

class FormTest : public Cm2Node {};

TEST_F(FormTest, CoordinatorLeadsTwoScriptedPeersToStable)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    EXPECT_EQ(cl_cm2_reset(nullptr), -1); // not STABLE
    uint32_t seq0 = local(CM2_HB_STATE_SEQUENCE);
    ASSERT_TRUE(join_and_echo(*this, {2, 3}, CM2_STABLE)) << cm2_state_strings[cm2_local_state()];
    EXPECT_EQ(local(CM2_HB_INCARNATION), 1u);
    EXPECT_EQ(local(CM2_HB_INITIAL_INCARNATION), 1u);
    EXPECT_EQ(local(CM2_HB_COORDINATOR), 1u);
    // ALIGNED, LOCKING, LOCKED, QUIESCING, QUIESCED, STABLE: one each.
    EXPECT_EQ(local(CM2_HB_STATE_SEQUENCE), seq0 + 6);
    EXPECT_EQ(rec.resolves, (std::vector<uint32_t>{1}));
    auto ev = events();
    ASSERT_FALSE(ev.empty());
    EXPECT_EQ(ev.back(), "membership at 1 is FORMED (coordinator 1) includes: 1 2 3 excludes:");
    EXPECT_EQ(ev.front(), "membership at 0 is REFORMING (coordinator 1) includes: 1 excludes: 2 3");
    EXPECT_EQ(cl_cm2_is_cluster_stable(), 1);
    EXPECT_EQ(cl_cm2_reset(nullptr), 0);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
}

TEST_F(FormTest, RestartedLowestIdDoesNotLeadAFormedCluster)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    for (uint32_t p : {2u, 3u}) {
        PeerHb h;
        h.sender = p;
        h.state = CM2_STABLE;
        h.coordinator = 2;
        h.incarnation = 5;
        h.initial_incarnation = 1;
        h.active = {2, 3};
        h.health = {2, 3};
        deliver(h);
        deliver(h);
    }
    EXPECT_EQ(local(CM2_HB_COORDINATOR), 2u);
    // From scratch the lowest id wins.
    cl_cm2_cleanup(nullptr);
    cl_cm2_init(nullptr);
    ASSERT_EQ(configure({1, 2, 3}, 3), 0);
    start();
    PeerHb h;
    h.sender = 1;
    h.coordinator = 1;
    h.active = {1};
    deliver(h);
    deliver(h);
    EXPECT_EQ(local(CM2_HB_COORDINATOR), 1u);
}

// The lowest id starts while two others are still forming (their
// heartbeats carry incarnation 0, so it counts them as joining and leads
// itself); once they show a formed cluster it follows their coordinator
// instead of waiting out its align timer and forming alone.
TEST_F(FormTest, LowestIdThatHeardAFormingClusterFollowsItOnceFormed)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    PeerHb h;
    h.coordinator = 2;
    h.active = h.health = {2, 3};
    for (uint32_t p : {2u, 3u}) {
        h.sender = p;
        h.state = CM2_LOCKED;
        deliver(h);
        deliver(h);
    }
    ASSERT_EQ(local(CM2_HB_COORDINATOR), 1u); // nobody seemed to run a cluster yet
    ASSERT_TRUE(local_active(2) && local_active(3));
    for (uint32_t p : {3u, 2u}) {
        h.sender = p;
        h.state = CM2_STABLE;
        h.incarnation = h.initial_incarnation = 1;
        deliver(h);
    }
    EXPECT_EQ(local(CM2_HB_COORDINATOR), 2u);
    EXPECT_GE(logs.count("better coordinator during aligning"), 1);
    // Its align timer now waits for coordinator 2: the pop restarts the
    // alignment instead of forming a cluster of its own.
    fire("cm2 align");
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    EXPECT_EQ(logs.count("Timed out alignment, restarting"), 1);
    EXPECT_TRUE(local_active(2) && local_active(3));
    EXPECT_EQ(logs.count("refusing to agree"), 0);
}

// A joining coordinator denied its lock (two of three nodes on a first
// formation) asks again only when its align timer pops or a new member
// joins: however many heartbeats its peer echoes meanwhile, it stays
// ALIGNING and makes no second attempt.
TEST_F(FormTest, DeniedJoiningCoordinatorRetriesAtItsAlignTimerOrAJoin)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_DENIED;
    join_and_echo(*this, {2}, CM2_STABLE); // never gets there
    EXPECT_EQ(rec.resolves, (std::vector<uint32_t>{1}));
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    EXPECT_FALSE(echo_until(*this, {2}, CM2_LOCKING, 30));
    EXPECT_EQ(rec.resolves.size(), 1u);
    // The align timer pops: one more attempt, then the same wait.
    fire("cm2 align");
    echo_until(*this, {2}, CM2_STABLE, 30);
    EXPECT_EQ(rec.resolves, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    // The third node joins: the three lock at once and form.
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {3, 2}, CM2_STABLE)) << cm2_state_strings[cm2_local_state()];
    EXPECT_EQ(rec.resolves, (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(local_active(3));
}

// Node 2 follows coordinator 1 through a formation.
TEST_F(FormTest, MemberFollowsTheCoordinatorsStates)
{
    ASSERT_EQ(configure({1, 2}, 2), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    PeerHb c;
    c.sender = 1;
    c.coordinator = 1;
    c.active = {1};
    c.health = {1};
    deliver(c);
    deliver(c);
    ASSERT_EQ(local(CM2_HB_COORDINATOR), 1u);
    c.active = c.health = {1, 2};
    struct Row {
        uint32_t coord_state;
        uint32_t expect_local;
    } rows[] = {
        {CM2_ALIGNING, CM2_ALIGNING}, {CM2_ALIGNED, CM2_ALIGNED},     {CM2_LOCKING, CM2_LOCKED},
        {CM2_LOCKED, CM2_LOCKED},     {CM2_QUIESCING, CM2_QUIESCED}, {CM2_QUIESCED, CM2_QUIESCED},
        {CM2_STABLE, CM2_STABLE},
    };
    uint32_t seq = 1;
    for (const Row &r : rows) {
        c.state = r.coord_state;
        c.state_sequence = seq++;
        c.lock_sequence = 1;
        if (r.coord_state == CM2_STABLE)
            c.incarnation = 1;
        deliver(c);
        EXPECT_EQ(cm2_local_state(), r.expect_local) << cm2_state_strings[r.coord_state];
        EXPECT_EQ(local(CM2_HB_STATE_SEQUENCE), c.state_sequence);
    }
    EXPECT_EQ(local(CM2_HB_INCARNATION), 1u);
    // A coordinator back at ALIGNED while this member is STABLE: inconsistent.
    c.state = CM2_ALIGNED;
    c.state_sequence = seq++;
    logs.clear();
    deliver(c);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    EXPECT_EQ(logs.count("inconsisent alignment"), 1);
}

class StateTest : public Cm2Node {
  protected:
    // Configured, started, then walked (as coordinator) to `s`.
    void walk_to(uint32_t s)
    {
        ASSERT_EQ(configure({1, 2}, 1), 0);
        start();
        for (uint32_t x = CM2_ALIGNED; x <= s; x++)
            cm2_set_state(x, nullptr);
    }
};

TEST_F(StateTest, AllowedTransitionsAndTheStateSequence)
{
    walk_to(CM2_STABLE);
    EXPECT_EQ(local(CM2_HB_STATE_SEQUENCE), 7u); // ALIGNING (1) and six more
    cm2_set_state(CM2_ALIGNING, nullptr);
    cm2_set_state(CM2_HALTING, nullptr);
    EXPECT_EQ(local(CM2_HB_STATE_SEQUENCE), 9u);
}

using StateDeathTest = StateTest;

TEST_F(StateDeathTest, RefusedTransitionsStopTheDaemon)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        uint32_t from, to;
    } cases[] = {{CM2_LOCKED, CM2_ALIGNED}, {CM2_STABLE, CM2_LOCKING}, {CM2_NA, CM2_HALTING}, {CM2_HALTING, CM2_ALIGNING}};
    for (const Case &c : cases) {
        EXPECT_DEATH(
            {
                hmtest::death_log_to_stderr();
                ASSERT_EQ(configure({1, 2}, 1), 0);
                if (c.from != CM2_NA) {
                    start();
                    if (c.from == CM2_HALTING)
                        cm2_set_state(CM2_HALTING, nullptr);
                    else
                        for (uint32_t x = CM2_ALIGNED; x <= c.from; x++)
                            cm2_set_state(x, nullptr);
                }
                cm2_set_state(c.to, nullptr);
            },
            "Incorrect Cluster Membership Protocol state transition")
            << c.from << "->" << c.to;
    }
}

TEST_F(StateDeathTest, QuorumResetWithASequenceStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            walk_to(CM2_ALIGNED);
            cm2_quorum_event(CL_QUORUM_NEEDS_RESET, 3, nullptr);
        },
        "quorum reset request with a sequence");
}

class QuorumAnswerTest : public Cm2Node {
  protected:
    void SetUp() override
    {
        Cm2Node::SetUp();
        ASSERT_EQ(configure({1, 2}, 1), 0);
        start();
        rec.quorum_answer = CL_QUORUM_IN_PROGRESS;
        ASSERT_TRUE(join_and_echo(*this, {2}, CM2_LOCKING));
        ASSERT_EQ(local(CM2_HB_LOCK_SEQUENCE), 1u);
    }
    void form()
    {
        cm2_quorum_event(CL_QUORUM_SATISFIED, 1, nullptr);
        ASSERT_TRUE(echo_until(*this, {2}, CM2_STABLE));
    }
};

TEST_F(QuorumAnswerTest, StaleAndMisplacedAnswers)
{
    cm2_quorum_event(CL_QUORUM_SATISFIED, 0, nullptr);
    EXPECT_EQ(cm2_local_state(), CM2_LOCKING);
    cm2_quorum_event(CL_QUORUM_SATISFIED, 1, nullptr);
    EXPECT_EQ(cm2_local_state(), CM2_LOCKED);
    cm2_quorum_event(CL_QUORUM_SATISFIED, 1, nullptr);
    EXPECT_EQ(logs.count("Quorum satisfied while LOCKED, ignoring"), 1);
}

TEST_F(QuorumAnswerTest, JoiningNodeStartsOverOnDeniedAndFailed)
{
    cm2_quorum_event(CL_QUORUM_DENIED, 1, nullptr);
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    EXPECT_TRUE(rec.halts.empty());
}

TEST_F(QuorumAnswerTest, FormedMemberHaltsOnDeniedAndRealignsOnFailed)
{
    form();
    ASSERT_EQ(local(CM2_HB_INCARNATION), 1u);
    // Back to LOCKING with lock sequence 2.
    ASSERT_EQ(cl_cm2_reset(nullptr), 0);
    ASSERT_TRUE(echo_until(*this, {2}, CM2_LOCKING));
    cm2_quorum_event(CL_QUORUM_FAILED, 2, nullptr);
    EXPECT_TRUE(rec.halts.empty());
    EXPECT_EQ(cm2_local_state(), CM2_ALIGNING);
    ASSERT_TRUE(echo_until(*this, {2}, CM2_LOCKING));
    cm2_quorum_event(CL_QUORUM_DENIED, local(CM2_HB_LOCK_SEQUENCE), nullptr);
    EXPECT_EQ(logs.count("Deamon suspended as it lost the quorum."), 1);
    EXPECT_EQ(rec.halts, (std::vector<int>{-1}));
}

// The halt itself, in a child on the software device: the device is armed
// by that child with a deadline 8 seconds on (hm_exit(-1): a real node is
// reset by then), read on the device's own clock. That the device acts at
// its deadline is the device's own tests' concern: the child is ended here.
TEST_F(QuorumAnswerTest, DeniedFormedMemberArmsTheDeviceForAResetWithinEightSeconds)
{
    form();
    ASSERT_EQ(cl_cm2_reset(nullptr), 0);
    ASSERT_TRUE(echo_until(*this, {2}, CM2_LOCKING));
    hmtest::SoftDeadman dev;
    cl_kepd_set_safety_off();
    tsb t0{};
    ASSERT_EQ(cl_kepd_query_current_time(&t0), 0);
    pid_t p = fork();
    if (p == 0) {
        rec.real_halt = true;
        cm2_quorum_event(CL_QUORUM_DENIED, local(CM2_HB_LOCK_SEQUENCE), nullptr);
        _exit(3); // never reached
    }
    deadman_soft_state st{};
    bool armed = hmtest::wait_until(std::chrono::seconds(20), [&] {
        st = dev.read();
        return st.armed == 1 && st.owner_pid == uint32_t(p);
    });
    tsb t1{};
    cl_kepd_query_current_time(&t1);
    int status = 0;
    bool still_there = waitpid(p, &status, WNOHANG) == 0;
    // The child and the log-sync helper it forked (its own session) go:
    // stopped first (and seen stopped), it forks no more.
    kill(p, SIGSTOP);
    hmtest::wait_until(std::chrono::seconds(10), [&] { return hmtest::process_state(p) == "T"; });
    for (pid_t c : hmtest::children_of(p))
        kill(c, SIGKILL);
    kill(p, SIGKILL);
    waitpid(p, &status, 0);
    ASSERT_TRUE(armed) << "the halting child never armed the device";
    EXPECT_TRUE(still_there) << "hm_exit(-1) waits for the reset";
    const uint64_t eight = 8000000 / (1000000 / uint64_t(sysconf(_SC_CLK_TCK)));
    EXPECT_EQ(st.deadline_hi, 0u);
    EXPECT_GE(st.deadline_low, t0.tsb_low + eight);
    EXPECT_LE(st.deadline_low, t1.tsb_low + eight);
}

} // namespace
} // namespace cm2test
