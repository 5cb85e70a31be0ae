// Events and event queues: round-robin delivery order and limits, the event
// thread running low-priority handlers beside the high-priority ones, and the
// independent queues' mailbox operations.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/text.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;
using hmtest::wait_until;

const bool threaded = (hm_thread_set_threaded(1), true);

std::mutex trace_lock;
std::vector<std::string> trace;

// Handler: notes "<queue name>" and deletes the event.  The queue's name is
// carried in the event's data (not owned).
void note_handler(cl_event *ev)
{
    {
        std::lock_guard<std::mutex> g(trace_lock);
        trace.push_back(static_cast<const char *>(cl_get_event(ev)));
    }
    cl_set_event(ev, nullptr, nullptr);
    cl_delete_event(ev);
}

void put(cl_event_queue *q, int n)
{
    for (int i = 0; i < n; i++)
        cl_enqueue_event(q, cl_create_event(CL_PRIVATE_EVENT, const_cast<char *>(cl_get_event_queue_name(q)),
                                             [](void *) {}));
}

std::vector<std::string> take_trace()
{
    std::lock_guard<std::mutex> g(trace_lock);
    std::vector<std::string> t;
    t.swap(trace);
    return t;
}

class Events : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        static bool done = (cl_event_init(), true); // once per process
        (void)done;
    }
    void TearDown() override
    {
        for (cl_event_queue *q : queues)
            cl_delete_event_queue(q);
        take_trace();
        EXPECT_EQ(0, cl_event_current_count());
    }
    cl_event_queue *make(const char *name, int prio, cl_event_handler h = note_handler)
    {
        queues.push_back(cl_create_event_queue(name, h, prio));
        return queues.back();
    }
    std::vector<cl_event_queue *> queues;
};

typedef std::vector<std::string> names;

TEST_F(Events, RoundRobinPassTakesQueuesInTurn)
{
    cl_event_queue *a = make("A", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *b = make("B", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *c = make("C", CL_EVENT_QUEUE_HI_PRIORITY);
    put(a, 3);
    put(c, 2);
    EXPECT_EQ(0, cl_deliver_events());
    EXPECT_EQ((names{"A", "C", "A", "C", "A"}), take_trace());
    // The next pass starts after the last queue served (A): at B.
    put(a, 1);
    put(b, 1);
    put(c, 1);
    EXPECT_EQ(0, cl_deliver_events());
    EXPECT_EQ((names{"B", "C", "A"}), take_trace());
}

TEST_F(Events, UnthreadedStepDeliversAtMostTenHighAndTwoLow)
{
    cl_event_queue *h1 = make("H1", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *h2 = make("H2", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *l1 = make("L1", CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_event_queue *l2 = make("L2", CL_EVENT_QUEUE_LOW_PRIORITY);
    for (cl_event_queue *q : {h1, h2, l1, l2})
        put(q, 6);
    EXPECT_EQ(24, cl_event_current_count());
    EXPECT_EQ(1, cl_deliver_events());
    names t = take_trace();
    ASSERT_EQ(12u, t.size());
    EXPECT_EQ((names{"H1", "H2", "H1", "H2", "H1", "H2", "H1", "H2", "H1", "H2", "L1", "L2"}), t);
    EXPECT_EQ(1, cl_deliver_events()); // H1 H2, then L1 L2 again
    t = take_trace();
    EXPECT_EQ((names{"H1", "H2", "L1", "L2"}), t);
    EXPECT_EQ(8, cl_event_current_count());
}

TEST_F(Events, TwoQueuesAndAPassOfTwoResumeWhereTheyStopped)
{
    cl_event_queue *l1 = make("L1", CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_event_queue *l2 = make("L2", CL_EVENT_QUEUE_LOW_PRIORITY);
    put(l1, 5);
    put(l2, 5);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(i < 4 ? 1 : 0, cl_deliver_events());
        EXPECT_EQ((names{"L1", "L2"}), take_trace());
    }
}

cl_event_queue *elsewhere;

void enqueue_elsewhere(cl_event *ev)
{
    cl_delete_event(ev);
    cl_enqueue_event(elsewhere, cl_create_event(CL_PRIVATE_EVENT, const_cast<char *>("elsewhere"), [](void *) {}));
}

// A handler's enqueue makes the step report work when the step delivers
// the queue it went to (the loop then polls once more), and only then: a
// mailbox's waiter is woken through its own condition, so the loop may
// sleep.
TEST_F(Events, HandlerThatEnqueuesMakesTheStepReportWorkOnlyForADeliveredQueue)
{
    struct row {
        const char *what;
        int priority;
        bool handler;
        int reported, left;
    } rows[] = {
        {"a mailbox", CL_EVENT_QUEUE_LOW_PRIORITY, false, 0, 1},
        {"a high-priority queue", CL_EVENT_QUEUE_HI_PRIORITY, true, 1, 0},
        {"a low-priority queue, no event thread", CL_EVENT_QUEUE_LOW_PRIORITY, true, 1, 0},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        elsewhere = make("elsewhere", r.priority, r.handler ? note_handler : nullptr);
        cl_event_queue *h = make("H", CL_EVENT_QUEUE_HI_PRIORITY, enqueue_elsewhere);
        cl_enqueue_event(h, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
        EXPECT_EQ(r.reported, cl_deliver_events()); // the pass emptied H
        EXPECT_EQ(0, cl_deliver_events());
        EXPECT_EQ(r.left, cl_event_queue_size(elsewhere));
        EXPECT_EQ(r.handler ? names{"elsewhere"} : names{}, take_trace());
    }
}

TEST_F(Events, DeletingTheRoundRobinQueueMovesThePosition)
{
    cl_event_queue *a = make("A", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *b = make("B", CL_EVENT_QUEUE_HI_PRIORITY);
    make("C", CL_EVENT_QUEUE_HI_PRIORITY);
    put(a, 1);
    cl_deliver_events(); // position is now B
    take_trace();
    put(b, 2); // deleted with the queue
    queues.erase(queues.begin() + 1);
    cl_delete_event_queue(b);
    put(a, 1);
    put(queues[1], 1);
    cl_deliver_events();
    EXPECT_EQ((names{"C", "A"}), take_trace());
    // A queue created now is served in turn.
    cl_event_queue *d = make("D", CL_EVENT_QUEUE_HI_PRIORITY);
    put(d, 1);
    put(a, 1);
    cl_deliver_events();
    EXPECT_EQ((names{"D", "A"}), take_trace());
}

int has_tag(cl_event *ev, void *arg) { return cl_get_event(ev) == arg; }

TEST_F(Events, MailboxLookupInsertAndRemove)
{
    cl_event_queue *q = make("box", CL_EVENT_QUEUE_HI_PRIORITY, nullptr);
    static int tags[4];
    auto mk = [](int i) { return cl_create_event(CL_PRIVATE_EVENT, &tags[i], [](void *) {}); };
    cl_event *e0 = mk(0), *e1 = mk(1), *e2 = mk(2), *e3 = mk(3);
    cl_enqueue_event(q, e1);
    cl_enqueue_event(q, e2);
    cl_insert_event(q, nullptr, e0); // front
    cl_insert_event(q, e1, e3);      // after e1
    std::vector<cl_event *> order;
    for (cl_event *e = cl_first_event(q); e; e = cl_next_event(e))
        order.push_back(e);
    EXPECT_EQ((std::vector<cl_event *>{e0, e1, e3, e2}), order);

    EXPECT_EQ(e1, cl_lookup_event(q, has_tag, &tags[1], nullptr));
    EXPECT_EQ(e1, cl_lookup_event(q, has_tag, &tags[1], e1)); // start included
    EXPECT_EQ(nullptr, cl_lookup_event(q, has_tag, &tags[1], e3));
    EXPECT_EQ(e1, cl_lookup_event(q, has_tag, &tags[1], nullptr)); // stays queued

    static int other;
    EXPECT_EQ(0, cl_remove_event_if(q, has_tag, &other)); // no match: no change
    EXPECT_EQ(4, cl_event_queue_size(q));
    EXPECT_EQ(0, cl_remove_event_if(q, has_tag, &tags[3]));
    EXPECT_EQ(3, cl_event_queue_size(q));
    EXPECT_EQ(0, cl_remove_event(q, e1));
    cl_delete_event(e1);
    EXPECT_EQ(e0, cl_dequeue_event(q));
    EXPECT_EQ(e2, cl_dequeue_event(q));
    EXPECT_EQ(0, cl_event_queue_size(q));
    cl_delete_event(e0);
    cl_delete_event(e2);
}

TEST_F(Events, BlockingDequeueWaitsForAnotherThread)
{
    cl_event_queue *q = make("box", CL_EVENT_QUEUE_LOW_PRIORITY, nullptr);
    std::atomic<cl_event *> got{nullptr};
    std::thread reader([&] { got = cl_dequeue_event(q); });
    std::this_thread::yield();
    EXPECT_EQ(nullptr, got.load());
    cl_event *ev = cl_create_event(CL_TIMER_EVENT, nullptr, nullptr);
    cl_enqueue_event(q, ev);
    reader.join();
    EXPECT_EQ(ev, got.load());
    cl_delete_event(ev);
}

TEST_F(Events, DeleteAndDataOwnership)
{
    static int calls;
    static void *seen;
    calls = 0;
    cl_event *ev = cl_create_event(CL_PRIVATE_EVENT, nullptr, [](void *d) {
        calls++;
        seen = d;
    });
    cl_delete_event(ev); // free function called even without data
    EXPECT_EQ(1, calls);
    EXPECT_EQ(nullptr, seen);

    // Detaching data keeps it from being freed with the event.
    char *data = static_cast<char *>(hm_alloc(8));
    ev = cl_create_event(CL_PRIVATE_EVENT, data, nullptr);
    cl_set_event(ev, nullptr, nullptr);
    cl_delete_event(ev);
    ev = cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr);
    cl_set_event(ev, data, nullptr); // now freed with the event
    EXPECT_EQ(data, cl_get_event(ev));
    cl_delete_event(ev);
}

TEST_F(Events, TypeNames)
{
    struct row {
        int type;
        const char *name;
    } rows[] = {{0, "Undefined"},         {1, "CL_TIMER_EVENT"},        {2, "CL_TIMER2_EVENT"},
                {8, nullptr},             {9, "CL_REMOTE_MSG_EVENT"},   {33, "CL_DISKLOCK_STATUS_EVENT"},
                {34, nullptr},            {35, nullptr},                {36, "CL_PRIVATE_EVENT"},
                {37, nullptr}};
    for (const row &r : rows) {
        cl_event *ev = cl_create_event(r.type, nullptr, nullptr);
        EXPECT_EQ(r.type, cl_get_event_type(ev));
        if (r.name)
            EXPECT_STREQ(r.name, cl_get_event_type_name(ev)) << r.type;
        else
            EXPECT_EQ(nullptr, cl_get_event_type_name(ev)) << r.type;
        cl_delete_event(ev);
    }
}

void name_of_type_38()
{
    hmtest::death_log_to_stderr();
    cl_event *ev = cl_create_event(38, nullptr, nullptr);
    cl_get_event_type_name(ev);
}

void enqueue_twice()
{
    hmtest::death_log_to_stderr();
    cl_event_init();
    cl_event_queue *q = cl_create_event_queue("q", nullptr, 1);
    cl_event *ev = cl_create_event(1, nullptr, nullptr);
    cl_enqueue_event(q, ev);
    cl_enqueue_event(q, ev);
}

void dequeue_from_handler_queue()
{
    hmtest::death_log_to_stderr();
    cl_event_init();
    cl_dequeue_event(cl_create_event_queue("q", note_handler, 2));
}

void bad_priority()
{
    hmtest::death_log_to_stderr();
    cl_event_init();
    cl_create_event_queue("q", note_handler, 3);
}

TEST(EventMisuse, IsAnAssertion)
{
    EXPECT_DEATH(name_of_type_38(), "event->type <= CL_NUM_EVENT_TYPES");
    EXPECT_DEATH(enqueue_twice(), "NULL == event->queue_list_element");
    EXPECT_DEATH(dequeue_from_handler_queue(), "queue->protection != NULL");
    EXPECT_DEATH(bad_priority(), "priority == CL_EVENT_QUEUE_HI_PRIORITY");
}

TEST(EventModule, DeliveryBeforeInitFindsNothing)
{
    EXPECT_EXIT(exit(cl_deliver_events() == 0 ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

// Threaded: the event thread runs a low-priority handler while the caller of
// cl_deliver_events runs a high-priority one.
std::atomic<bool> low_in, high_in;
std::atomic<int> low_calls;
std::thread::id low_thread, high_thread;

void low_handler(cl_event *ev)
{
    low_thread = std::this_thread::get_id();
    low_in = true;
    wait_until(10s, [] { return high_in.load(); });
    low_calls++;
    cl_delete_event(ev);
}

void high_handler(cl_event *ev)
{
    high_thread = std::this_thread::get_id();
    high_in = true;
    wait_until(10s, [] { return low_in.load(); });
    cl_delete_event(ev);
}

TEST_F(Events, ThreadedHighAndLowHandlersRunAtTheSameTime)
{
    low_in = high_in = false;
    low_calls = 0;
    cl_event_queue *low = make("low", CL_EVENT_QUEUE_LOW_PRIORITY, low_handler);
    cl_event_queue *high = make("high", CL_EVENT_QUEUE_HI_PRIORITY, high_handler);
    cl_event_thread_init();
    cl_enqueue_event(low, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return low_in.load(); }));
    cl_enqueue_event(high, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    EXPECT_EQ(0, cl_deliver_events()); // delivers only the high list
    EXPECT_TRUE(low_in && high_in);
    EXPECT_NE(low_thread, high_thread);
    EXPECT_EQ(std::this_thread::get_id(), high_thread);
    ASSERT_TRUE(wait_until(10s, [] { return low_calls == 1; }));

    // Threaded, the caller's step never touches the low list.
    low_in = high_in = true;
    for (int i = 0; i < 25; i++)
        cl_enqueue_event(low, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return low_calls == 26; }));

    // Shutdown stops the thread and forgets the lists; the queues are still
    // ours to delete (TearDown), and the module can start afresh.
    cl_event_shutdown();
    cl_event_init();
}

// The event thread sleeps through high-priority traffic: an event for the
// main thread's queues (every received heartbeat) must not wake it, while one
// on its own queues still does. Its voluntary context switches tell.
std::atomic<pid_t> event_tid{0};
std::atomic<int> tid_calls{0};

void tid_handler(cl_event *ev)
{
    event_tid = pid_t(gettid());
    tid_calls++;
    cl_delete_event(ev);
}

long voluntary_switches(pid_t tid)
{
    std::string status = hmtest::slurp("/proc/self/task/" + std::to_string(tid) + "/status");
    size_t at = status.find("voluntary_ctxt_switches:");
    return at == std::string::npos ? -1 : atol(status.c_str() + at + strlen("voluntary_ctxt_switches:"));
}

TEST_F(Events, HighPriorityEventsLeaveTheWaitingEventThreadAsleep)
{
    tid_calls = 0;
    cl_event_queue *low = make("low", CL_EVENT_QUEUE_LOW_PRIORITY, tid_handler);
    cl_event_queue *high = make("high", CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_thread_init();
    cl_enqueue_event(low, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    ASSERT_TRUE(wait_until(10s, [] { return tid_calls == 1; }));
    const pid_t tid = event_tid;
    std::this_thread::sleep_for(50ms); // back in its wait

    const long before = voluntary_switches(tid);
    ASSERT_GE(before, 0);
    const int events = 50;
    for (int i = 0; i < events; i++) {
        put(high, 1);
        EXPECT_EQ(0, cl_deliver_events());
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(names(events, "high"), take_trace());
    EXPECT_LT(voluntary_switches(tid) - before, events / 5);

    // Its own queue still wakes it.
    cl_enqueue_event(low, cl_create_event(CL_PRIVATE_EVENT, nullptr, nullptr));
    EXPECT_TRUE(wait_until(10s, [] { return tid_calls == 2; }));
    cl_event_shutdown();
    cl_event_init();
}

// The pass-end hook: after every delivery pass of the event thread (at
// most ten events), and an event queued by the hook after the last pass
// is delivered without another wake-up.
std::atomic<int> hook_calls{0};
cl_event_queue *hook_queue = nullptr;

std::vector<std::thread::id> hook_threads;

void pass_hook()
{
    {
        std::lock_guard<std::mutex> g(trace_lock);
        trace.push_back("|");
        hook_threads.push_back(std::this_thread::get_id());
    }
    // Once, when the queue has drained: the thread is about to wait.
    if (cl_event_queue_size(hook_queue) == 0 && hook_calls++ == 0)
        put(hook_queue, 1);
}

TEST_F(Events, EventThreadEndsEachPassWithTheHook)
{
    hook_calls = 0;
    hook_threads.clear();
    hook_queue = make("L", CL_EVENT_QUEUE_LOW_PRIORITY);
    put(hook_queue, 25);
    cl_event_set_pass_end_hook(pass_hook);
    cl_event_thread_init();
    auto delivered = [] {
        std::lock_guard<std::mutex> g(trace_lock);
        return std::count(trace.begin(), trace.end(), std::string("L"));
    };
    const bool all = wait_until(10s, [&] { return delivered() == 26; });
    // The caller's step delivers only the high list: it ends no pass of
    // the event thread's.
    EXPECT_EQ(0, cl_deliver_events());
    cl_event_shutdown();
    cl_event_set_pass_end_hook(nullptr);
    cl_event_init();
    ASSERT_TRUE(all) << "the event the hook queued was delivered";
    const names t = take_trace();
    ASSERT_FALSE(t.empty());
    int run = 0, longest = 0, hooks = 0;
    for (const std::string &e : t) {
        if (e == "|") {
            hooks++;
            run = 0;
        } else {
            longest = std::max(longest, ++run);
        }
    }
    EXPECT_EQ(t.at(10), "|") << "the first pass takes ten events";
    EXPECT_LE(longest, CL_EVENT_THREAD_PASS_MAX);
    EXPECT_GE(hooks, 3);
    EXPECT_EQ(t.back(), "|") << "the last pass ends with the hook too";
    std::lock_guard<std::mutex> g(trace_lock);
    for (std::thread::id id : hook_threads)
        EXPECT_NE(id, std::this_thread::get_id()) << "only the event thread ends its passes";
    hook_threads.clear();
}

} // namespace
