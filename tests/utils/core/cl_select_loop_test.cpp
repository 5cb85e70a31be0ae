// The select loop: wake-up from other threads, handler order and priorities,
// changes of the descriptor lists from inside handlers, descriptors closed
// behind the loop's back, descriptor numbers, regular files and fork(),
// descriptors whose owners hold input read ahead (marked ready), and the
// end of a run of one user's handler calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <errno.h>
#include <mutex>
#include <string>
#include <thread>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;
using hmtest::wait_until;

const bool threaded = (hm_thread_set_threaded(1), true);

std::atomic<int> turns;
void count_turn() { turns++; }

struct pipe_pair {
    int rd = -1, wr = -1;
    pipe_pair()
    {
        int fds[2];
        if (pipe(fds) == 0) {
            rd = fds[0];
            wr = fds[1];
        }
    }
    ~pipe_pair()
    {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
    void put() { EXPECT_EQ(1, write(wr, "x", 1)); }
    void drain()
    {
        char c;
        EXPECT_EQ(1, read(rd, &c, 1));
    }
};

std::mutex seen_lock;
std::vector<std::pair<std::string, int>> seen; // (what, turn)

void note(const std::string &what)
{
    std::lock_guard<std::mutex> g(seen_lock);
    seen.push_back({what, turns.load()});
}

std::vector<std::pair<std::string, int>> take_seen()
{
    std::lock_guard<std::mutex> g(seen_lock);
    std::vector<std::pair<std::string, int>> s;
    s.swap(seen);
    return s;
}

class SelectLoop : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool once = (hmtest::events_init_once(), cl_select_init_threadedness(), true);
        (void)once;
    }
    void SetUp() override { take_seen(); }
    void start()
    {
        turns = 0;
        cl_select_add_pre_select_function(count_turn);
        loop = std::thread(cl_select_loop);
        ASSERT_TRUE(wait_until(10s, [] { return turns >= 1; }));
    }
    void stop()
    {
        cl_select_stop(nullptr, nullptr);
        loop.join();
    }
    void TearDown() override
    {
        if (loop.joinable())
            stop();
    }
    std::thread loop;
};

// ---- wake-up from another thread ----

std::atomic<bool> delivered;
std::thread::id handler_thread;

void on_event(cl_event *ev)
{
    handler_thread = std::this_thread::get_id();
    delivered = true;
    cl_delete_event(ev);
}

// With no descriptor, timer or event the loop sleeps in select without a
// time-out: only the wake-up pipe can bring the event to its handler.
TEST_F(SelectLoop, EnqueueFromAnotherThreadWakesTheSleepingLoop)
{
    cl_event_queue *q = cl_create_event_queue("wake", on_event, CL_EVENT_QUEUE_HI_PRIORITY);
    hmtest::LogCapture log;
    start();
    // Past its delivery step and into select (or about to enter it): from
    // here only a byte on the wake-up pipe can get the event delivered.
    ASSERT_TRUE(wait_until(10s, [&] { return log.count("Entering select") > log.count("Select returned"); }));
    delivered = false;
    cl_enqueue_event(q, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return delivered.load(); }));
    EXPECT_EQ(loop.get_id(), handler_thread);
    stop();
    cl_delete_event_queue(q);
}

// ---- handlers and the descriptor lists ----

pipe_pair *p1, *p2;

void read_drop_self(int fd, void *)
{
    note("first");
    p1->drain();
    cl_select_drop_read_fd("first", fd);
}

void read_second(int fd, void *data)
{
    note(std::string("second:") + static_cast<const char *>(data));
    p2->drain();
    cl_select_drop_read_fd("second", fd);
}

TEST_F(SelectLoop, HandlerDroppingItsDescriptorEndsTheTurn)
{
    pipe_pair a, b;
    p1 = &a;
    p2 = &b;
    cl_select_add_fd_user("first", read_drop_self, nullptr, nullptr);
    cl_select_add_fd_user("second", read_second, nullptr, nullptr);
    cl_select_add_read_fd("first", a.rd, nullptr);
    cl_select_add_read_fd("second", b.rd, const_cast<char *>("data"));
    a.put();
    b.put();
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() == 2;
    }));
    auto s = take_seen();
    EXPECT_EQ("first", s[0].first);
    EXPECT_EQ("second:data", s[1].first); // the data pointer reaches the handler
    EXPECT_EQ(s[0].second + 1, s[1].second); // served on the next turn
    stop();
    cl_select_drop_fd_user("first");
    cl_select_drop_fd_user("second");
}

void record_read(int, void *data) { note(data ? static_cast<const char *>(data) : "read"); }

// High-priority descriptors are served first (the last added in front);
// low-priority ones in the order they were added.
TEST_F(SelectLoop, HighPriorityDescriptorsAreServedFirst)
{
    pipe_pair lo1, lo2, hi1, hi2;
    cl_select_add_fd_user("low", record_read, nullptr, nullptr);
    cl_select_add_high_priority_fd_user("high", record_read, nullptr, nullptr);
    cl_select_add_read_fd("low", lo1.rd, const_cast<char *>("lo1"));
    cl_select_add_read_fd("high", hi1.rd, const_cast<char *>("hi1"));
    cl_select_add_read_fd("low", lo2.rd, const_cast<char *>("lo2"));
    cl_select_add_read_fd("high", hi2.rd, const_cast<char *>("hi2"));
    for (pipe_pair *p : {&lo1, &lo2, &hi1, &hi2})
        p->put();
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() >= 4;
    }));
    cl_select_drop_all_fds_for_user("low");
    cl_select_drop_all_fds_for_user("high");
    stop();
    auto s = take_seen();
    std::vector<std::string> first4;
    for (size_t i = 0; i < 4; i++)
        first4.push_back(s[i].first);
    EXPECT_EQ((std::vector<std::string>{"hi2", "hi1", "lo1", "lo2"}), first4);
    EXPECT_EQ(s[0].second, s[3].second); // all in one turn
    cl_select_drop_fd_user("low");
    cl_select_drop_fd_user("high");
}

void write_ready(int fd, void *)
{
    note("write");
    cl_select_drop_write_fd("writer", fd);
}

// A write-ready descriptor of a user without write function is ignored.
TEST_F(SelectLoop, WriteReadyDescriptorsReachOnlyWriteFunctions)
{
    pipe_pair a, b;
    cl_select_add_fd_user("nowrite", record_read, nullptr, nullptr);
    cl_select_add_fd_user("writer", record_read, write_ready, nullptr);
    cl_select_add_write_fd("nowrite", a.wr, nullptr);
    cl_select_add_write_fd("writer", b.wr, nullptr);
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return !seen.empty();
    }));
    cl_select_drop_write_fd("nowrite", a.wr);
    stop();
    auto s = take_seen();
    ASSERT_EQ(1u, s.size());
    EXPECT_EQ("write", s[0].first);
    cl_select_drop_fd_user("nowrite");
    cl_select_drop_fd_user("writer");
}

std::atomic<int> error_fd{-1}, error_turn{0};

void on_error(int fd, void *)
{
    error_fd = fd;
    error_turn = turns.load();
    cl_select_drop_read_fd("closed", fd);
}

// A descriptor closed without being dropped leaves the kernel's interest
// list unnoticed; the loop finds it (also when its number went to a new
// file meanwhile), tells its owner and goes on serving.
TEST_F(SelectLoop, DescriptorClosedBehindTheLoopReachesTheErrorFunction)
{
    for (bool reuse : {false, true}) {
        SCOPED_TRACE(reuse ? "number reused" : "closed");
        error_fd = -1;
        error_turn = 0;
        pipe_pair a;
        cl_select_add_fd_user("closed", record_read, nullptr, on_error);
        cl_select_add_read_fd("closed", a.rd, nullptr);
        pipe_pair other; // not the loop's
        start();
        int fd = a.rd;
        close(a.rd);
        a.rd = -1;
        if (reuse) {
            ASSERT_EQ(fd, dup2(other.rd, fd));
            other.put();
        }
        cl_select_wakeup();
        ASSERT_TRUE(wait_until(10s, [] { return error_fd >= 0; }));
        EXPECT_EQ(fd, error_fd.load());
        // The loop goes on serving.
        int t = turns;
        cl_select_wakeup();
        ASSERT_TRUE(wait_until(10s, [&] { return turns > t; }));
        stop();
        // The wait in progress when the descriptor was closed may still have
        // reported it readable; after the error function dropped it, never.
        for (auto &e : take_seen())
            EXPECT_LT(e.second, error_turn.load());
        if (reuse)
            close(fd);
        cl_select_drop_fd_user("closed");
    }
}

// Any descriptor number is served (select stopped at FD_SETSIZE); a
// negative one is refused, logged, and nothing is registered.
TEST_F(SelectLoop, HighDescriptorNumbersAreServedNegativeOnesRefused)
{
    rlimit rl;
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &rl));
    const int high = FD_SETSIZE + 500;
    if (rl.rlim_cur <= rlim_t(high)) {
        rlimit raised = rl;
        raised.rlim_cur = std::min<rlim_t>(rl.rlim_max, high + 1);
        if (raised.rlim_cur <= rlim_t(high))
            GTEST_SKIP() << "the open-file limit stops at " << rl.rlim_max;
        ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &raised));
    }
    hmtest::LogCapture log;
    cl_select_add_fd_user("big", record_read, nullptr, nullptr);
    errno = 0;
    EXPECT_EQ(-1, cl_select_add_read_fd("big", -1, nullptr));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(-1, cl_select_add_write_fd("big", -1, nullptr));
    EXPECT_EQ(EBADF, errno);
    EXPECT_EQ(1, log.count("Refusing read fd -1 for user big"));

    pipe_pair a;
    ASSERT_EQ(high, dup2(a.rd, high));
    EXPECT_EQ(0, cl_select_add_read_fd("big", high, const_cast<char *>("high")));
    a.put();
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return !seen.empty();
    }));
    cl_select_drop_read_fd("big", high);
    stop();
    EXPECT_EQ("high", take_seen().at(0).first);
    close(high);
    cl_select_drop_fd_user("big");
    setrlimit(RLIMIT_NOFILE, &rl);
}

void read_file(int fd, void *)
{
    note("file");
    cl_select_drop_read_fd("file", fd);
}

// A regular file cannot be waited for; as select had it, it is ready.
TEST_F(SelectLoop, RegularFileIsAlwaysReady)
{
    char path[] = "/tmp/select_loop_file_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    cl_select_add_fd_user("file", read_file, nullptr, nullptr);
    cl_select_add_read_fd("file", fd, nullptr);
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return !seen.empty();
    }));
    stop();
    EXPECT_EQ("file", take_seen().at(0).first);
    close(fd);
    cl_select_drop_fd_user("file");
}

// A child of fork() that drops a descriptor (as one does before it runs
// another program) changes nothing for the parent's loop.
TEST_F(SelectLoop, ChildDroppingADescriptorLeavesTheParentsLoopAlone)
{
    pipe_pair a;
    cl_select_add_fd_user("shared", record_read, nullptr, nullptr);
    cl_select_add_read_fd("shared", a.rd, const_cast<char *>("parent"));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        cl_select_drop_read_fd("shared", a.rd);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    a.put();
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return !seen.empty();
    }));
    cl_select_drop_read_fd("shared", a.rd);
    stop();
    EXPECT_EQ("parent", take_seen().at(0).first);
    cl_select_drop_fd_user("shared");
}

// ---- descriptors marked ready by their owners ----

// A reader that, like a socket read ahead, takes everything the pipe holds
// at its first call (one byte standing for `held` items) and hands out at
// most two items a call; while items are left it marks its descriptor.
struct ahead_reader {
    pipe_pair pipe;
    std::atomic<int> held{0}, handled{0}, calls{0}, calls_with_pipe_empty{0};
    std::atomic<int> first_turn{-1}, last_turn{-1};
    std::chrono::steady_clock::time_point first_at, last_at;
};
ahead_reader *reader;

bool pipe_readable(int fd)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    struct timeval zero = {0, 0};
    return select(fd + 1, &set, nullptr, nullptr, &zero) == 1;
}

void read_ahead_handler(int fd, void *)
{
    ahead_reader *r = reader;
    const auto now = std::chrono::steady_clock::now();
    if (r->calls++ == 0) {
        r->first_turn = turns.load();
        r->first_at = now;
    }
    r->last_turn = turns.load();
    r->last_at = now;
    if (pipe_readable(fd))
        r->pipe.drain();
    else
        r->calls_with_pipe_empty++;
    const int take = std::min(2, r->held.load());
    r->held -= take;
    r->handled += take;
    if (r->held > 0)
        cl_select_mark_read_ready("ahead", fd);
}

// Items left behind are served on the following turns, one call a turn,
// although the pipe is empty from the first call on; and the loop does not
// wait between those turns (a wait here would last its periodic second).
TEST_F(SelectLoop, MarkedDescriptorIsServedOnTheNextTurnsUntilItsOwnerHoldsNothing)
{
    ahead_reader r;
    reader = &r;
    r.held = 9;
    cl_select_add_fd_user("ahead", read_ahead_handler, nullptr, nullptr);
    cl_select_add_read_fd("ahead", r.pipe.rd, nullptr);
    r.pipe.put();
    start();
    ASSERT_TRUE(wait_until(10s, [&] { return r.held == 0; }));
    // The mark is used up by the last call: no further calls come.
    const int turns_then = turns.load();
    cl_select_wakeup();
    ASSERT_TRUE(wait_until(10s, [&] {
        cl_select_wakeup();
        return turns.load() >= turns_then + 3;
    }));
    cl_select_drop_read_fd("ahead", r.pipe.rd);
    stop();
    EXPECT_EQ(9, r.handled.load());
    EXPECT_EQ(5, r.calls.load());
    EXPECT_EQ(4, r.calls_with_pipe_empty.load());
    EXPECT_EQ(r.first_turn + 4, r.last_turn); // on consecutive turns
    EXPECT_LT(r.last_at - r.first_at, 500ms);
    cl_select_drop_fd_user("ahead");
}

pipe_pair *modifier_pipe;
int modifier_extra_fd = -1;

void modify_lists(int fd, void *)
{
    note("modifier");
    modifier_pipe->drain();
    cl_select_drop_read_fd("modifier", fd);
    cl_select_add_read_fd("modifier", modifier_extra_fd, nullptr);
}

void marked_handler(int, void *) { note("marked"); }

// A turn whose handler calls end early (a handler changed the lists) keeps
// the marks it did not reach: the marked descriptor is served next turn.
TEST_F(SelectLoop, MarkSurvivesATurnThatEndsItsHandlerCallsEarly)
{
    pipe_pair first, marked, extra;
    modifier_pipe = &first;
    modifier_extra_fd = extra.rd;
    cl_select_add_high_priority_fd_user("modifier", modify_lists, nullptr, nullptr);
    cl_select_add_fd_user("marked", marked_handler, nullptr, nullptr);
    cl_select_add_read_fd("modifier", first.rd, nullptr);
    cl_select_add_read_fd("marked", marked.rd, nullptr);
    // Both for the first turn: the modifier readable (and served first), the
    // other marked (and never readable).
    first.put();
    cl_select_mark_read_ready("marked", marked.rd);
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() >= 2;
    }));
    cl_select_drop_all_fds_for_user("modifier");
    cl_select_drop_all_fds_for_user("marked");
    stop();
    auto s = take_seen();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("modifier", s[0].first);
    EXPECT_EQ("marked", s[1].first);
    EXPECT_EQ(s[0].second + 1, s[1].second);
    cl_select_drop_fd_user("modifier");
    cl_select_drop_fd_user("marked");
}

// A mark goes with its descriptor when it is dropped, and one asked for
// under another user's name, or for a descriptor not registered, is none.
TEST_F(SelectLoop, MarkIsForTheRegisteredDescriptorOfItsUserOnly)
{
    pipe_pair a, b;
    cl_select_add_fd_user("owner", marked_handler, nullptr, nullptr);
    cl_select_add_fd_user("other", record_read, nullptr, nullptr);
    cl_select_add_read_fd("owner", a.rd, nullptr);
    cl_select_add_read_fd("other", b.rd, const_cast<char *>("other"));
    // Before the loop runs: a dropped descriptor's mark, a wrong name's and
    // an unregistered descriptor's.
    cl_select_mark_read_ready("owner", a.rd);
    cl_select_drop_read_fd("owner", a.rd);
    cl_select_add_read_fd("owner", a.rd, nullptr);
    cl_select_mark_read_ready("owner", b.rd);
    cl_select_mark_read_ready("owner", a.wr);
    start();
    const int from = turns.load();
    ASSERT_TRUE(wait_until(10s, [&] {
        cl_select_wakeup();
        return turns.load() >= from + 3;
    }));
    cl_select_drop_all_fds_for_user("owner");
    cl_select_drop_all_fds_for_user("other");
    stop();
    EXPECT_TRUE(take_seen().empty());
    cl_select_drop_fd_user("owner");
    cl_select_drop_fd_user("other");
}

// ---- the end of a run of one user's handler calls ----

void run_a_end() { note("end a"); }
void run_b_end() { note("end b"); }

pipe_pair *dropper_pipe;

void read_and_drop(int fd, void *)
{
    note("dropper");
    dropper_pipe->drain();
    cl_select_drop_read_fd("run b", fd);
}

void drain_note(int fd, void *data)
{
    char c;
    EXPECT_EQ(1, read(fd, &c, 1));
    note(static_cast<const char *>(data));
}

// Each run of one user's calls ends with that user's function, before the
// next user's handler and at the end of the turn's calls, also when a
// handler ends them early; a user without one hears nothing.
TEST_F(SelectLoop, EachRunOfOneUsersHandlerCallsEndsWithItsRunEndFunction)
{
    pipe_pair a1, a2, b1, c1, b2;
    cl_select_add_fd_user("run a", drain_note, nullptr, nullptr);
    cl_select_add_fd_user("run b", drain_note, nullptr, nullptr);
    cl_select_add_fd_user("run c", drain_note, nullptr, nullptr);
    cl_select_set_fd_user_run_end_func("run a", run_a_end);
    cl_select_set_fd_user_run_end_func("run b", run_b_end);
    // Service order a1 a2 b1 c1 b2: runs "a a", "b", "c" (no end), "b".
    cl_select_add_read_fd("run a", a1.rd, const_cast<char *>("a1"));
    cl_select_add_read_fd("run a", a2.rd, const_cast<char *>("a2"));
    cl_select_add_read_fd("run b", b1.rd, const_cast<char *>("b1"));
    cl_select_add_read_fd("run c", c1.rd, const_cast<char *>("c1"));
    cl_select_add_read_fd("run b", b2.rd, const_cast<char *>("b2"));
    for (pipe_pair *p : {&a1, &a2, &b1, &c1, &b2})
        p->put();
    start();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() >= 8;
    }));
    auto s = take_seen();
    std::vector<std::string> order;
    for (auto &e : s)
        order.push_back(e.first);
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "end a", "b1", "end b", "c1", "b2", "end b"}), order);

    // A handler that drops its descriptor ends the turn's calls: its run
    // still ends.
    cl_select_drop_all_fds_for_user("run a");
    cl_select_drop_all_fds_for_user("run b");
    cl_select_drop_all_fds_for_user("run c");
    pipe_pair d;
    dropper_pipe = &d;
    cl_select_drop_fd_user("run b");
    cl_select_add_fd_user("run b", read_and_drop, nullptr, nullptr);
    cl_select_set_fd_user_run_end_func("run b", run_b_end);
    cl_select_add_read_fd("run b", d.rd, nullptr);
    d.put();
    ASSERT_TRUE(wait_until(10s, [] {
        std::lock_guard<std::mutex> g(seen_lock);
        return seen.size() >= 2;
    }));
    stop();
    s = take_seen();
    ASSERT_EQ(2u, s.size());
    EXPECT_EQ("dropper", s[0].first);
    EXPECT_EQ("end b", s[1].first);
    cl_select_drop_fd_user("run a");
    cl_select_drop_fd_user("run b");
    cl_select_drop_fd_user("run c");
}

std::atomic<int> stop_handled{0};

void stop_from_handler(cl_event *ev)
{
    cl_delete_event(ev);
    stop_handled++;
    cl_select_stop(nullptr, nullptr);
}

TEST_F(SelectLoop, StopFromAnEventHandlerEndsTheLoop)
{
    stop_handled = 0;
    cl_event_queue *q = cl_create_event_queue("stopper", stop_from_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    start();
    std::atomic<bool> ended{false};
    std::thread joiner([&] {
        loop.join();
        ended = true;
    });
    cl_enqueue_event(q, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    // It returns by itself, once, from the handler's stop.
    bool returned = wait_until(10s, [&] { return ended.load(); });
    if (!returned)
        cl_select_stop(nullptr, nullptr); // let the joiner end the test cleanly
    joiner.join();
    EXPECT_TRUE(returned);
    EXPECT_EQ(1, stop_handled.load());
    cl_delete_event_queue(q);
}

void dup_fd()
{
    hmtest::death_log_to_stderr();
    cl_select_add_fd_user("u1", record_read, nullptr, nullptr);
    cl_select_add_fd_user("u2", record_read, nullptr, nullptr);
    cl_select_add_read_fd("u1", 5, nullptr);
    cl_select_add_read_fd("u2", 5, nullptr);
}

void drop_unknown()
{
    hmtest::death_log_to_stderr();
    cl_select_add_fd_user("u1", record_read, nullptr, nullptr);
    cl_select_drop_read_fd("u1", 7);
}

void dup_user()
{
    hmtest::death_log_to_stderr();
    cl_select_add_fd_user("u1", record_read, nullptr, nullptr);
    cl_select_add_fd_user("u1", record_read, nullptr, nullptr);
}

TEST(SelectLoopMisuse, IsFatal)
{
    EXPECT_DEATH(dup_fd(), "FALSE == cl_select_list_has_fd|false == cl_select_list_has_fd");
    EXPECT_DEATH(drop_unknown(), "Failed to find and remove the file descriptor");
    EXPECT_DEATH(dup_user(), "NULL == cl_select_find_user");
}

} // namespace
