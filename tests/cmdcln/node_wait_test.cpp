// The wait for nodes on an injected millisecond clock: within its 3-second
// steps it looks again soon, so it returns soon after the nodes became
// stable, while its dots, its texts and its bound stay those of plain
// 3-second pauses.
#include <errno.h>

#include <gtest/gtest.h>
#include <stddef.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "cmdcln/cf_node_wait.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"

namespace {

// The clock: sleeping moves it, nothing sleeps. The poll is stable from
// stable_from ms on (never when negative), except for the calls listed in
// flicker, which answer stable whatever the time; unverified_at marks the
// call that finds a node it cannot check.
long long now = 0;
long long stable_from = -1;
std::vector<int> flicker;
int unverified_at = -1;
int poll_cost_ms = 0;         // how long each poll takes
std::vector<long long> calls; // the time of every poll and look

long long fake_now()
{
    return now;
}
void fake_sleep(int ms)
{
    now += ms;
}
int fake_poll(cl *, const char *const *, int, int, int *unverified, cl_clogh *)
{
    int n = int(calls.size());
    calls.push_back(now);
    now += poll_cost_ms;
    if (n == unverified_at)
        *unverified = 1;
    for (int f : flicker)
        if (f == n)
            return 1;
    return stable_from >= 0 && now >= stable_from ? 1 : 0;
}

struct MsClock {
    MsClock(long long stable, std::vector<int> flick = {}, int unverified = -1)
    {
        now = 0;
        stable_from = stable;
        flicker = std::move(flick);
        unverified_at = unverified;
        poll_cost_ms = 0;
        calls.clear();
        cf_wait_seam s = {nullptr, fake_poll};
        cf_set_wait_seam_for_test(&s);
        cf_wait_clock k = {fake_now, fake_sleep};
        cf_set_wait_clock_for_test(&k);
    }
    ~MsClock()
    {
        cf_set_wait_seam_for_test(nullptr);
        cf_set_wait_clock_for_test(nullptr);
    }
};

std::string text_of(const hmtest::LogCapture &log)
{
    std::string t;
    for (const auto &l : log.lines())
        t += l.text;
    return t;
}

TEST(NodeWait, SeesTheChangeSoonWithTheStepsOfPlainPauses)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    struct Row {
        const char *what;
        int direction, seconds;
        long long stable_from;
        int rc;
        long long ends_by; // the clock when the wait returned, at most
        const char *text;
    } rows[] = {
        // The first poll comes before the daemons have formed; the looks
        // see the cluster a few tens of milliseconds after it formed.
        {"formed 300 ms after the start", CF_WAIT_FOR_START_CLUSTER, 600, 300, 0, 300 + 10 + 300 / 16 + 1,
         "Waiting for cluster to form .... done\n"},
        {"halted in the second step: a dot per step", CF_WAIT_FOR_HALT, 60, 3100, 0, 3100 + 10 + 3100 / 16 + 1,
         "Waiting for nodes to halt ..... done\n"},
        {"stable at the first poll: no look", CF_WAIT_FOR_START_NODE, 60, 0, 0, 0,
         "Waiting for nodes to join ... done\n"},
        // The bound is that of plain pauses: 5 s take two steps, 0 s one.
        {"5 s never stable", CF_WAIT_FOR_START_CLUSTER, 5, -1, -1, 6000,
         "Waiting for cluster to form ..... timed out\n"},
        {"0 s never stable", CF_WAIT_FOR_START_NODE, 0, -1, -1, 3000, "Waiting for nodes to join .... timed out\n"},
        {"0 s, joined within its one step", CF_WAIT_FOR_START_NODE, 0, 1000, 0, 1000 + 10 + 1000 / 16 + 1,
         "Waiting for nodes to join .... done\n"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.what);
        MsClock clock(r.stable_from);
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, r.direction, r.seconds, 0, nullptr), r.rc);
        EXPECT_LE(now, r.ends_by);
        if (r.rc == 0)
            EXPECT_GE(now, r.stable_from);
        else
            EXPECT_EQ(now, r.ends_by) << "gave up before its bound";
        EXPECT_EQ(text_of(log), r.text);
        EXPECT_EQ(errno, r.rc == 0 || r.direction == CF_WAIT_FOR_HALT ? 0 : ETIMEDOUT);
        ASSERT_FALSE(calls.empty());
        EXPECT_EQ(calls.front(), 0);
        EXPECT_LT(calls.back(), r.rc == 0 ? r.ends_by + 1 : r.ends_by) << "looked past the bound";
    }
    fx::free_cluster(c);
}

TEST(NodeWait, LooksThinOutAndLeaveTheStepsToThePollsLater)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    MsClock clock(-1);
    EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_HALT, 60, 0, nullptr), -1);
    EXPECT_EQ(now, 63000);
    std::vector<int> per_step(21, 0);
    for (long long t : calls)
        per_step[size_t(t / 3000)]++;
    // Many looks in the first step, fewer in each later one, and from the
    // point where the pace reaches the step only the step's own poll.
    EXPECT_GE(per_step[0], 20);
    for (size_t s = 1; s < per_step.size(); s++)
        EXPECT_LE(per_step[s], per_step[s - 1]) << "step " << s;
    for (size_t s = 16; s < per_step.size(); s++)
        EXPECT_EQ(per_step[s], 1) << "step " << s;
    // Every step begins with its poll, at the 3-second mark.
    for (int s = 0; s < 21; s++)
        EXPECT_NE(std::find(calls.begin(), calls.end(), s * 3000LL), calls.end()) << "step " << s;
    fx::free_cluster(c);
}

TEST(NodeWait, NoLookThatWouldOutlastItsPause)
{
    // A search that waits for a silent node takes longer than a step: the
    // wait then polls once a step, as with plain pauses.
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    MsClock clock(-1);
    poll_cost_ms = 33000;
    hmtest::LogCapture log;
    EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_HALT, 5, 0, nullptr), -1);
    EXPECT_EQ(calls, (std::vector<long long>{0, 36000}));
    EXPECT_EQ(now, 72000);
    EXPECT_EQ(text_of(log), "Waiting for nodes to halt ..... timed out\n");
    fx::free_cluster(c);
}

TEST(NodeWait, ALookThatCheckedEveryNodeDecides)
{
    cl *c = fx::new_cluster(3, "c");
    fx::add_node(c, 1, "n1");
    {
        // It ends the wait as the poll would, without another search.
        MsClock clock(-1, {3});
        hmtest::LogCapture log;
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_START_CLUSTER, 5, 0, nullptr), 0);
        EXPECT_EQ(calls.size(), 4u);
        EXPECT_EQ(text_of(log), "Waiting for cluster to form .... done\n");
    }
    {
        // One that could not check some node hands over to a poll; when
        // that finds the nodes changed back, the step goes on and the wait
        // keeps its bound.
        MsClock clock(-1, {3}, 3);
        hmtest::LogCapture log;
        errno = 0;
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_START_CLUSTER, 5, 0, nullptr), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(now, 6000);
        EXPECT_EQ(text_of(log), "Waiting for cluster to form ..... timed out\n");
        ASSERT_GT(calls.size(), 5u);
        EXPECT_EQ(calls[4], calls[3]) << "the poll follows the look at once";
    }
    {
        // A node that only a look could not check is not counted: the wait
        // still succeeds.
        MsClock clock(400, {}, 2);
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_HALT, 60, 0, nullptr), 0);
    }
    {
        // One that a poll could not check fails the wait, as before, also
        // when a look sees the end.
        MsClock clock(400, {}, 0);
        EXPECT_EQ(cf_private_wait_for_stable_nodes(c, nullptr, 0, CF_WAIT_FOR_HALT, 60, 0, nullptr), -1);
    }
    fx::free_cluster(c);
}

} // namespace
