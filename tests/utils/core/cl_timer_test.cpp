// Timers: pop order, restarts, lateness warnings and hang events, stop with
// flush, long delays, and timers driven by a running select loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string.h>
#include <sys/time.h>
#include <string>
#include <thread>
#include <vector>

#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/linux/deadman.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;
using hmtest::wait_until;

const bool threaded = (hm_thread_set_threaded(1), true);

std::vector<std::string> popped;
std::thread::id pop_thread;

void pop(const char *name, void *data)
{
    pop_thread = std::this_thread::get_id();
    popped.push_back(std::string(name) + (data ? std::string("/") + static_cast<const char *>(data) : ""));
}

class Timers : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        hmtest::events_init_once();
    }
    void SetUp() override
    {
        popped.clear();
        cl_timer2_init(6, 0);
        q = cl_create_event_queue("timer events", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    }
    void TearDown() override
    {
        cl_timer2_shutdown();
        cl_delete_event_queue(q);
    }
    // Runs checks until nothing more is due now.
    int check()
    {
        timeval tv{};
        return cl_timer2_check(&tv);
    }
    // Waits until the clock has passed a whole tick, so that timers started
    // with delay 0 before the call are due.
    void next_tick()
    {
        tsb start;
        cl_kepd_query_current_time(&start);
        ASSERT_TRUE(wait_until(10s, [&] {
            tsb now;
            cl_kepd_query_current_time(&now);
            return tsb_cmp(now, start) > 0;
        }));
    }
    std::vector<std::string> queued()
    {
        std::vector<std::string> out;
        for (cl_event *e = cl_first_event(q); e; e = cl_next_event(e)) {
            auto *te = static_cast<cl_timer2_event *>(cl_get_event(e));
            out.push_back(std::string(te->name) + "#" + std::to_string(te->index));
        }
        return out;
    }
    hmtest::SoftDeadman dev;
    cl_event_queue *q = nullptr;
};

TEST_F(Timers, EqualPopTimesPopInStartOrder)
{
    static char a[] = "a", b[] = "b";
    cl_timer2_start("t1", 0, pop, a);
    cl_timer2_start("t2", 0, pop, b);
    cl_timer2_start_e("t3", 0, q, nullptr);
    cl_timer2_start("t4", 0, pop, nullptr);
    EXPECT_EQ(4, cl_timer2_count());
    next_tick();
    EXPECT_EQ(0, check()); // nothing left pending
    EXPECT_EQ((std::vector<std::string>{"t1/a", "t2/b", "t4"}), popped);
    EXPECT_EQ((std::vector<std::string>{"t3#0"}), queued());
    EXPECT_EQ(0, cl_timer2_count());
}

TEST_F(Timers, RestartedTimerPopsOnceAtItsNewTime)
{
    cl_timer2_start_secs("moved", 30, pop, nullptr);
    cl_timer2_start("other", 0, pop, nullptr);
    cl_timer2_start("moved", 0, pop, nullptr); // brought forward
    EXPECT_EQ(2, cl_timer2_count());
    next_tick();
    EXPECT_EQ(0, check());
    EXPECT_EQ((std::vector<std::string>{"other", "moved"}), popped); // moved behind "other"
    EXPECT_EQ(0, check());
    EXPECT_EQ(2u, popped.size());

    // Pushed back: the old, earlier time is forgotten.
    cl_timer2_start("later", 0, pop, nullptr);
    cl_timer2_start_secs("later", 30, pop, nullptr);
    next_tick();
    timeval tv{};
    EXPECT_EQ(1, cl_timer2_check(&tv));
    EXPECT_EQ(2u, popped.size());
    EXPECT_GE(tv.tv_sec, 29);
    EXPECT_LE(tv.tv_sec, 30);
}

// Each start lists every running timer at level 4. A daemon with a timer
// per peer restarts one of them per heartbeat received, so the listing is
// built only for an output that keeps such lines; one that does gets it
// whole, line for line as before.
TEST_F(Timers, ListingOfRunningTimersIsBuiltOnlyWhenAnOutputKeepsIt)
{
    hmtest::LogCapture log;
    const int peers = 40;
    for (int i = 0; i < peers; i++)
        cl_timer2_start_indexed_secs_e("peer", i, 30, q, nullptr);
    const struct {
        const char *name;
        cl_clog_keeps_fn keeps;
        int listed; // "dumping" lines kept
    } cases[] = {
        {"an output that keeps levels up to 3", +[](int, int level, int) { return level <= 3; }, 0},
        {"an output that keeps level 4", +[](int, int level, int) { return level <= 4; }, peers},
        {"an output without a filter", nullptr, peers},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        log.keep_only(c.keeps);
        log.clear();
        cl_timer2_start_indexed_secs_e("peer", 7, 30, q, nullptr); // a restart
        EXPECT_EQ(c.listed, log.count("dumping timer: name=peer,"));
        // Not built and thrown away either.
        EXPECT_EQ(0, log.dropped_count("dumping timer"));
    }
    // The listing is the running timers in pop order, the restarted one last.
    std::vector<std::string> listed;
    for (const hmtest::LoggedLine &l : log.lines())
        if (l.text.rfind("dumping timer: ", 0) == 0)
            listed.push_back(l.text.substr(0, l.text.find(", pop_time")));
    ASSERT_EQ(size_t(peers), listed.size());
    EXPECT_EQ("dumping timer: name=peer, index:0", listed.front());
    EXPECT_EQ("dumping timer: name=peer, index:7", listed.back());
    for (int i = 0; i < peers; i++)
        cl_timer2_stop_indexed("peer", i);
}

// A delay in seconds is not cut to 32-bit microseconds: 5000 s stays 5000 s.
TEST_F(Timers, LongDelaysDoNotWrap)
{
    cl_timer2_start_secs_e("long", 5000, q, nullptr);
    timeval tv{};
    EXPECT_EQ(1, cl_timer2_check(&tv));
    EXPECT_GE(tv.tv_sec, 4999);
    EXPECT_LE(tv.tv_sec, 5000);
    cl_timer2_start_indexed_secs_e("long", 2, 4295, q, nullptr); // 4295 s > 2^32 us
    cl_timer2_stop("long");
    EXPECT_EQ(1, cl_timer2_check(&tv));
    EXPECT_GE(tv.tv_sec, 4294);
}

TEST_F(Timers, CheckWithoutTimersLeavesTheTimeoutAlone)
{
    timeval tv{123, 456};
    EXPECT_EQ(0, cl_timer2_check(&tv));
    EXPECT_EQ(123, tv.tv_sec);
    EXPECT_EQ(456, tv.tv_usec);
}

TEST_F(Timers, PopFunctionWinsOverQueueAndMayRestartItself)
{
    static int restarts;
    restarts = 0;
    cl_timer2_pop_func again = [](const char *name, void *) {
        if (restarts++ == 0)
            cl_timer2_start(name, 0, pop, nullptr);
    };
    // Started through the queue variant, then restarted with a function too:
    // the identity is the same timer.
    cl_timer2_start_e("self", 0, q, nullptr);
    cl_timer2_start("self", 0, again, nullptr);
    next_tick();
    check();
    EXPECT_EQ(1, restarts);
    EXPECT_TRUE(queued().empty());
    EXPECT_EQ(1, cl_timer2_count()); // the restart made a new timer
    next_tick();
    check();
    EXPECT_EQ((std::vector<std::string>{"self"}), popped);
}

TEST_F(Timers, StopWithFlushRemovesExactlyOneQueuedPopEvent)
{
    for (int round = 0; round < 2; round++) {
        cl_timer2_start_indexed_e("a", 1, 0, q, nullptr);
        cl_timer2_start_indexed_e("a", 2, 0, q, nullptr);
        next_tick();
        check();
    }
    cl_timer2_start_e("a", 0, q, nullptr); // index 0, still running
    EXPECT_EQ((std::vector<std::string>{"a#1", "a#2", "a#1", "a#2"}), queued());

    cl_timer2_stop_indexed("a", 2); // plain stop: queued events stay
    EXPECT_EQ(4u, queued().size());
    cl_timer2_stop_indexed_with_flush(q, "a", 1);
    EXPECT_EQ((std::vector<std::string>{"a#2", "a#1", "a#2"}), queued());
    cl_timer2_stop_with_flush(q, "a"); // stops index 0; nothing of it queued
    EXPECT_EQ(3u, queued().size());
    EXPECT_EQ(0, cl_timer2_count());
    EXPECT_EQ(0, cl_timer2_stop("never started"));
}

TEST_F(Timers, LatenessWarningIsLoggedOncePerCheck)
{
    hmtest::LogCapture log;
    cl_timer2_set_delay_warning_secs(1);
    cl_timer2_start("late1", 0, pop, nullptr);
    cl_timer2_start("late2", 0, pop, nullptr);
    tsb start;
    cl_kepd_query_current_time(&start);
    // Let the clock pass the pop time by more than a second.
    ASSERT_TRUE(wait_until(5s, [&] {
        tsb now;
        cl_kepd_query_current_time(&now);
        return tsb_ticks_to_usec(tsb_sub(now, start).tsb_low) >= 1100000;
    }));
    check();
    EXPECT_EQ(2u, popped.size());
    // Once, however many timers popped late; whole seconds (1, or more on a
    // stalled machine).
    int warnings = 0;
    for (const hmtest::LoggedLine &l : log.lines()) {
        if (l.text.find("unable to run") == std::string::npos)
            continue;
        warnings++;
        EXPECT_TRUE(std::regex_match(l.text, std::regex(
                        "Warning: process was unable to run for the last [1-9][0-9]* seconds\n")))
            << l.text;
        EXPECT_EQ(CL_LOG_EVENT, l.category);
        EXPECT_EQ(0, l.level);
    }
    EXPECT_EQ(1, warnings);

    // Not late enough: no warning (a threshold far above a tick, so that a
    // loaded machine does not reach it between the start and the check).
    log.clear();
    cl_timer2_set_delay_warning_secs(30);
    cl_timer2_start("prompt", 0, pop, nullptr);
    next_tick();
    check();
    EXPECT_EQ(0, log.count("unable to run"));

    // Negative thresholds turn the warning off.
    cl_timer2_set_delay_warning_secs(-1);
    cl_timer2_start("quiet", 0, pop, nullptr);
    next_tick();
    check();
    EXPECT_EQ(0, log.count("unable to run"));
}

TEST_F(Timers, LatePopBeyondTheHangThresholdReachesTheHangQueue)
{
    cl_event_queue *hang = cl_create_event_queue("hang", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_timer2_hang_subscribe(hang);
    cl_timer2_set_hang_threshhold(1); // any lateness counts
    static char tag[] = "t";
    cl_timer2_start_indexed_e("h", 4, 0, q, tag);
    cl_timer2_start("h2", 0, pop, nullptr);
    next_tick();
    check();
    ASSERT_EQ(1, cl_event_queue_size(hang)); // only the first timer of the check
    auto *te = static_cast<cl_timer2_event *>(cl_get_event(cl_first_event(hang)));
    EXPECT_STREQ("h", te->name);
    EXPECT_EQ(4, te->index);
    EXPECT_EQ(tag, te->user_data);
    EXPECT_GT(te->lateness, 0u);
    cl_timer2_set_hang_threshhold(0);
    cl_timer2_hang_unsubscribe(hang);
    cl_delete_event_queue(hang);
}

// Driven by a running select loop: a timer started on another thread pops on
// the loop's thread, and the loop sleeps only until the next timer.
TEST_F(Timers, RunningLoopPopsTimersStartedElsewhere)
{
    static bool once = (cl_select_init_threadedness(), true);
    (void)once;
    std::thread loop(cl_select_loop);
    std::thread::id loop_id = loop.get_id();
    cl_timer2_start("far", 0, pop, nullptr);
    cl_timer2_start("near", 30000, pop, nullptr);
    ASSERT_TRUE(wait_until(10s, [] { return cl_timer2_count() == 0; }));
    cl_select_stop(nullptr, nullptr);
    loop.join();
    EXPECT_EQ((std::vector<std::string>{"far", "near"}), popped);
    EXPECT_EQ(loop_id, pop_thread);
}

// A start wakes the loop only for a timer due before the one it waits for:
// one started for earlier, while the loop sleeps until a later one, still
// pops at its own time.
TEST_F(Timers, ATimerStartedBeforeTheOneTheLoopWaitsForPopsOnTime)
{
    static bool once = (cl_select_init_threadedness(), true);
    (void)once;
    std::thread loop(cl_select_loop);
    cl_timer2_start_secs("late", 8, pop, nullptr);
    cl_timer2_start("first", 0, pop, nullptr);
    ASSERT_TRUE(wait_until(10s, [] { return cl_timer2_count() == 1; }));
    // Let the loop go to sleep until "late" (should it not have yet, it
    // takes "early" into account by itself).
    std::this_thread::sleep_for(50ms);
    cl_timer2_start("later", 9000000, pop, nullptr);
    auto t0 = std::chrono::steady_clock::now();
    cl_timer2_start("early", 20000, pop, nullptr);
    EXPECT_TRUE(wait_until(4s, [] { return cl_timer2_count() == 2; }));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    cl_timer2_stop("late");
    cl_timer2_stop("later");
    cl_select_stop(nullptr, nullptr);
    loop.join();
    EXPECT_EQ((std::vector<std::string>{"first", "early"}), popped);
}

void start_twice()
{
    hmtest::death_log_to_stderr();
    cl_timer2_init(6, 0);
    cl_timer2_init(6, 0);
}

void start_without_target()
{
    hmtest::death_log_to_stderr();
    cl_timer2_init(6, 0);
    cl_timer2_start("x", 0, nullptr, nullptr);
}

TEST(TimerMisuse, IsAnAssertion)
{
    EXPECT_DEATH(start_twice(), "cl_timers == NULL");
    EXPECT_DEATH(start_without_target(), "popfunc != NULL \\|\\| event_queue != NULL");
}

} // namespace
