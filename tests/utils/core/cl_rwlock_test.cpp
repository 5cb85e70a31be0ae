// Reader/writer lock: the ordering of queued readers, writers and intent
// holders in both waiting-order modes, conversions, misuse, and a bounded
// stress run that must end with every count back at zero.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utils/core/cl_rwlock.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;
using hmtest::wait_until;

const bool threaded = (hm_thread_set_threaded(1), true);

// A thread that runs the operations it is given, one after the other.  Lock
// operations note "<actor>:<kind>" in a shared journal while they hold the
// lock, so the journal shows the order in which holds were granted.
class actor {
  public:
    actor(const char *name, std::vector<std::string> &journal, std::mutex &jlock)
        : name_(name), journal_(journal), jlock_(jlock), t_([this] { run(); })
    {
    }
    ~actor()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            quit_ = true;
        }
        cv_.notify_one();
        t_.join();
    }
    // Runs op on the actor; its journal entry is "<actor>:<what>".
    void go(const std::string &what, std::function<void()> op)
    {
        std::lock_guard<std::mutex> g(m_);
        q_.push_back({what, std::move(op)});
        issued_++;
        cv_.notify_one();
    }
    bool idle() const { return done_ == issued_; }

  private:
    struct cmd {
        std::string what;
        std::function<void()> op;
    };
    void run()
    {
        for (;;) {
            cmd c;
            {
                std::unique_lock<std::mutex> g(m_);
                cv_.wait(g, [this] { return quit_ || !q_.empty(); });
                if (q_.empty())
                    return;
                c = std::move(q_.front());
                q_.pop_front();
            }
            c.op();
            if (c.what != "unlock") {
                std::lock_guard<std::mutex> g(jlock_);
                journal_.push_back(std::string(name_) + ":" + c.what);
            }
            done_++;
        }
    }
    const char *name_;
    std::vector<std::string> &journal_;
    std::mutex &jlock_;
    std::mutex m_;
    std::condition_variable cv_;
    std::deque<cmd> q_;
    bool quit_ = false;
    std::atomic<int> issued_{0}, done_{0};
    std::thread t_;
};

struct counts {
    int readers, writers, waiting, asleep, intent;
};

counts read_counts(cl_rw_lock *l)
{
    hm_thread_mutex_lock(&l->mutex);
    counts c{l->num_readers, l->num_writers, l->num_waiting, l->num_asleep, l->intent_reader};
    hm_thread_mutex_unlock(&l->mutex);
    return c;
}

// Waits until n threads are queued and all of them sleep.
bool settled(cl_rw_lock *l, int n)
{
    return wait_until(10s, [&] {
        counts c = read_counts(l);
        return c.waiting == n && c.asleep == n;
    });
}

class RwLock : public ::testing::TestWithParam<int> {
  protected:
    void SetUp() override { ASSERT_EQ(0, cl_rw_lock_init(&l, GetParam())); }
    void TearDown() override
    {
        counts c = read_counts(l);
        EXPECT_EQ(0, c.readers + c.writers + c.waiting + c.intent);
        cl_rw_lock_destroy(&l);
        EXPECT_EQ(nullptr, l);
    }
    std::vector<std::string> log() {
        std::lock_guard<std::mutex> g(jlock);
        return journal;
    }
    bool all_idle(std::initializer_list<actor *> as)
    {
        return wait_until(10s, [&] {
            for (actor *a : as)
                if (!a->idle())
                    return false;
            return true;
        });
    }
    cl_rw_lock *l = nullptr;
    std::vector<std::string> journal;
    std::mutex jlock;
};

bool readers_first(int mode) { return mode == CL_RW_LOCK_READERS_FIRST; }

// R1 holds; W queues; R2 arrives.  Arrival order: R2 waits behind W.
// Readers first: R2 joins R1 at once and W waits for both.
TEST_P(RwLock, ReaderWriterReaderArrivals)
{
    actor r1("R1", journal, jlock), w("W", journal, jlock), r2("R2", journal, jlock);
    r1.go("read", [&] { cl_rw_lock_read(l); });
    ASSERT_TRUE(all_idle({&r1}));
    w.go("write", [&] { cl_rw_lock_write(l); });
    ASSERT_TRUE(settled(l, 1));
    r2.go("read", [&] { cl_rw_lock_read(l); });
    if (readers_first(GetParam())) {
        ASSERT_TRUE(all_idle({&r2}));
        EXPECT_EQ(2, read_counts(l).readers);
        r1.go("unlock", [&] { cl_rw_lock_unlock(l); });
        ASSERT_TRUE(all_idle({&r1}));
        ASSERT_TRUE(settled(l, 1)); // W still waits for R2
        r2.go("unlock", [&] { cl_rw_lock_unlock(l); });
        ASSERT_TRUE(all_idle({&w, &r2}));
        EXPECT_EQ((std::vector<std::string>{"R1:read", "R2:read", "W:write"}), log());
    } else {
        ASSERT_TRUE(settled(l, 2));
        r1.go("unlock", [&] { cl_rw_lock_unlock(l); });
        ASSERT_TRUE(all_idle({&r1, &w}));
        ASSERT_TRUE(settled(l, 1)); // R2 still waits for W
        w.go("unlock", [&] { cl_rw_lock_unlock(l); });
        ASSERT_TRUE(all_idle({&w, &r2}));
        EXPECT_EQ((std::vector<std::string>{"R1:read", "W:write", "R2:read"}), log());
    }
    r2.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&r2}));
}

// Three readers queued behind one writer enter together when it unlocks.
TEST_P(RwLock, QueuedReadersEnterTogether)
{
    actor w("W", journal, jlock), a("A", journal, jlock), b("B", journal, jlock), c("C", journal, jlock);
    w.go("write", [&] { cl_rw_lock_write(l); });
    ASSERT_TRUE(all_idle({&w}));
    for (actor *r : {&a, &b, &c})
        r->go("read", [&] { cl_rw_lock_read(l); });
    ASSERT_TRUE(settled(l, 3));
    if (!readers_first(GetParam())) {
        hm_thread_mutex_lock(&l->mutex);
        EXPECT_EQ(1, l->latest_sequence); // one shared read ticket
        hm_thread_mutex_unlock(&l->mutex);
    }
    w.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&w, &a, &b, &c}));
    EXPECT_EQ(3, read_counts(l).readers);
    for (actor *r : {&a, &b, &c})
        r->go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&a, &b, &c}));
}

// The writer may read on top of its write hold, but its tryread fails.
TEST_P(RwLock, WriterReadsOnTopOfItsHold)
{
    cl_rw_lock_write(l);
    errno = 0;
    EXPECT_EQ(-1, cl_rw_lock_tryread(l));
    EXPECT_EQ(EBUSY, errno);
    cl_rw_lock_read(l);
    EXPECT_EQ(1, read_counts(l).readers);
    EXPECT_EQ(0, cl_rw_lock_unlock(l)); // the write hold goes first
    EXPECT_EQ(0, read_counts(l).writers);
    EXPECT_EQ(0, cl_rw_lock_unlock(l));
}

// Try operations: each refuses with EBUSY exactly when its hold conflicts.
TEST_P(RwLock, TryOperationsRefuseConflicts)
{
    struct row {
        const char *held;
        int read, intent, write; // 0 = granted, -1 = EBUSY
    };
    const row rows[] = {
        {"none", 0, 0, 0},
        {"read", 0, 0, -1},
        {"intent", 0, -1, -1},
        {"write", -1, -1, -1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.held);
        std::string h = r.held;
        int (*tries[])(cl_rw_lock *) = {cl_rw_lock_tryread, cl_rw_lock_tryintent, cl_rw_lock_trywrite};
        const int want[] = {r.read, r.intent, r.write};
        for (int i = 0; i < 3; i++) {
            // The hold is taken by another thread so that the writer-thread
            // rule does not apply.
            std::thread holder_take([&] {
                if (h == "read") cl_rw_lock_read(l);
                if (h == "intent") cl_rw_lock_intent(l);
                if (h == "write") cl_rw_lock_write(l);
            });
            holder_take.join();
            errno = 0;
            EXPECT_EQ(want[i], tries[i](l)) << "try #" << i;
            if (want[i] == -1)
                EXPECT_EQ(EBUSY, errno);
            else
                cl_rw_lock_unlock(l);
            if (h != "none") {
                // Release the other thread's hold (unlock does not check who).
                if (h == "write") {
                    hm_thread_mutex_lock(&l->mutex);
                    l->writer_thread = pthread_self(); // the unlock clears it
                    hm_thread_mutex_unlock(&l->mutex);
                }
                if (h == "intent") {
                    hm_thread_mutex_lock(&l->mutex);
                    l->intent_thread = pthread_self();
                    hm_thread_mutex_unlock(&l->mutex);
                }
                cl_rw_lock_unlock(l);
            }
        }
    }
}

// An intent holder upgrades while two readers hold: it becomes the writer only
// after both have left.  A reader arriving meanwhile queues in arrival order
// and joins at once when readers come first.
TEST_P(RwLock, IntentUpgradesAfterReadersLeave)
{
    actor i("I", journal, jlock), r1("R1", journal, jlock), r2("R2", journal, jlock), r3("R3", journal, jlock);
    i.go("intent", [&] { cl_rw_lock_intent(l); });
    r1.go("read", [&] { cl_rw_lock_read(l); });
    r2.go("read", [&] { cl_rw_lock_read(l); });
    ASSERT_TRUE(all_idle({&i, &r1, &r2}));
    EXPECT_EQ(3, read_counts(l).readers);
    EXPECT_EQ(1, read_counts(l).intent);

    // A second intent-taker is refused while the first holds.
    EXPECT_EQ(-1, cl_rw_lock_tryintent(l));

    i.go("upgrade", [&] { cl_rw_lock_intenttowrite(l); });
    ASSERT_TRUE(wait_until(10s, [&] { return read_counts(l).waiting == 1; }));
    r3.go("read", [&] { cl_rw_lock_read(l); });
    if (readers_first(GetParam())) {
        ASSERT_TRUE(all_idle({&r3}));
        r3.go("unlock", [&] { cl_rw_lock_unlock(l); });
    } else {
        ASSERT_TRUE(wait_until(10s, [&] { return read_counts(l).waiting == 2; }));
    }
    r1.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&r1}));
    EXPECT_FALSE(i.idle());
    r2.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&i, &r2}));
    counts c = read_counts(l);
    EXPECT_EQ(1, c.writers);
    EXPECT_EQ(0, c.intent);
    if (readers_first(GetParam())) {
        EXPECT_EQ(0, c.readers);
        EXPECT_EQ(0, c.waiting);
    } else {
        EXPECT_EQ(0, c.readers);
        ASSERT_TRUE(settled(l, 1)); // R3 waits for the new writer
        EXPECT_FALSE(r3.idle());
    }
    i.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&i, &r3}));
    if (!readers_first(GetParam())) {
        std::vector<std::string> j = log(); // the first three entered together
        ASSERT_EQ(5u, j.size());
        EXPECT_EQ("I:upgrade", j[3]);
        EXPECT_EQ("R3:read", j[4]);
        r3.go("unlock", [&] { cl_rw_lock_unlock(l); });
        ASSERT_TRUE(all_idle({&r3}));
    }
}

// Write to intent while readers are queued lets them in at once beside the
// new intent holder; intent to read then ends the intent hold.
TEST_P(RwLock, WriteToIntentAdmitsQueuedReaders)
{
    actor w("W", journal, jlock), a("A", journal, jlock), b("B", journal, jlock);
    w.go("write", [&] { cl_rw_lock_write(l); });
    ASSERT_TRUE(all_idle({&w}));
    a.go("read", [&] { cl_rw_lock_read(l); });
    b.go("read", [&] { cl_rw_lock_read(l); });
    ASSERT_TRUE(settled(l, 2));
    w.go("to intent", [&] { cl_rw_lock_writetointent(l); });
    ASSERT_TRUE(all_idle({&w, &a, &b}));
    counts c = read_counts(l);
    EXPECT_EQ(3, c.readers);
    EXPECT_EQ(0, c.writers);
    EXPECT_EQ(1, c.intent);
    w.go("to read", [&] { cl_rw_lock_intenttoread(l); });
    ASSERT_TRUE(all_idle({&w}));
    EXPECT_EQ(0, read_counts(l).intent);
    EXPECT_EQ(0, cl_rw_lock_tryintent(l)); // the intent hold is free again
    cl_rw_lock_unlock(l);
    for (actor *x : {&w, &a, &b})
        x->go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&w, &a, &b}));
}

// Write to read lets queued readers in; the former writer keeps reading.
TEST_P(RwLock, WriteToReadAdmitsQueuedReaders)
{
    actor w("W", journal, jlock), a("A", journal, jlock);
    w.go("write", [&] { cl_rw_lock_write(l); });
    ASSERT_TRUE(all_idle({&w}));
    a.go("read", [&] { cl_rw_lock_read(l); });
    ASSERT_TRUE(settled(l, 1));
    w.go("to read", [&] { cl_rw_lock_writetoread(l); });
    ASSERT_TRUE(all_idle({&w, &a}));
    EXPECT_EQ(2, read_counts(l).readers);
    w.go("unlock", [&] { cl_rw_lock_unlock(l); });
    a.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&w, &a}));
}

// Event wait gives the hold up while waiting and takes the same kind back.
TEST_P(RwLock, EventWaitReleasesAndRetakesTheHold)
{
    hm_thread_event ev;
    hm_thread_event_init(&ev, 0);
    std::atomic<bool> woke{false};
    actor w("W", journal, jlock);
    w.go("write", [&] { cl_rw_lock_write(l); });
    ASSERT_TRUE(all_idle({&w}));
    w.go("wait", [&] {
        cl_rw_lock_event_wait(&ev, l);
        woke = true;
    });
    ASSERT_TRUE(wait_until(10s, [&] { return read_counts(l).writers == 0; }));
    // While it waits the lock is free: another thread writes and signals.
    cl_rw_lock_write(l);
    hm_thread_mutex_lock(&l->mutex);
    hm_thread_event_signal(&ev);
    hm_thread_mutex_unlock(&l->mutex);
    cl_rw_lock_unlock(l);
    ASSERT_TRUE(all_idle({&w}));
    EXPECT_TRUE(woke);
    EXPECT_EQ(1, read_counts(l).writers);
    w.go("unlock", [&] { cl_rw_lock_unlock(l); });
    ASSERT_TRUE(all_idle({&w}));
    hm_thread_event_destroy(&ev);
}

// Many threads take every kind of hold and convert them; the invariants of
// the holds are checked inside, and every count must come back to zero.
TEST_P(RwLock, StressEndsWithAllCountsAtZero)
{
    const int threads = 6, rounds = 1500;
    std::atomic<int> inside_readers{0}, inside_writers{0}, violations{0};
    std::atomic<int> finished{0};
    auto check_read = [&] {
        if (inside_writers.load() != 0)
            violations++;
    };
    auto check_write = [&] {
        if (inside_writers.load() != 1 || inside_readers.load() != 0)
            violations++;
    };
    std::vector<std::thread> ts;
    for (int t = 0; t < threads; t++) {
        ts.emplace_back([&, t] {
            std::mt19937 rng(1234 + t);
            for (int i = 0; i < rounds; i++) {
                switch (rng() % 7) {
                case 0:
                case 1:
                    cl_rw_lock_read(l);
                    inside_readers++;
                    check_read();
                    inside_readers--;
                    cl_rw_lock_unlock(l);
                    break;
                case 2:
                    cl_rw_lock_write(l);
                    inside_writers++;
                    check_write();
                    inside_writers--;
                    cl_rw_lock_unlock(l);
                    break;
                case 3:
                    cl_rw_lock_intent(l);
                    inside_readers++;
                    check_read();
                    inside_readers--;
                    cl_rw_lock_intenttowrite(l);
                    inside_writers++;
                    check_write();
                    inside_writers--;
                    cl_rw_lock_unlock(l);
                    break;
                case 4:
                    cl_rw_lock_write(l);
                    inside_writers++;
                    check_write();
                    inside_writers--;
                    cl_rw_lock_writetointent(l);
                    inside_readers++;
                    check_read();
                    inside_readers--;
                    cl_rw_lock_intenttoread(l);
                    cl_rw_lock_unlock(l);
                    break;
                case 5:
                    cl_rw_lock_write(l);
                    inside_writers++;
                    check_write();
                    inside_writers--;
                    cl_rw_lock_writetoread(l);
                    inside_readers++;
                    check_read();
                    inside_readers--;
                    cl_rw_lock_unlock(l);
                    break;
                case 6:
                    if (cl_rw_lock_tryread(l) == 0) {
                        inside_readers++;
                        check_read();
                        inside_readers--;
                        cl_rw_lock_unlock(l);
                    }
                    break;
                }
            }
            finished++;
        });
    }
    bool done = wait_until(60s, [&] { return finished == threads; });
    if (!done) {
        counts c = read_counts(l);
        fprintf(stderr, "stuck: readers %d writers %d waiting %d asleep %d\n", c.readers, c.writers, c.waiting,
                c.asleep);
        std::abort(); // threads are blocked in the lock: no clean way out
    }
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(0, violations.load());
    counts c = read_counts(l);
    EXPECT_EQ(0, c.readers);
    EXPECT_EQ(0, c.writers);
    EXPECT_EQ(0, c.waiting);
    EXPECT_EQ(0, c.asleep);
    EXPECT_EQ(0, c.intent);
    EXPECT_EQ(l->current_sequence, l->latest_sequence);
}

INSTANTIATE_TEST_SUITE_P(Modes, RwLock, ::testing::Values(CL_RW_LOCK_ARRIVAL_ORDER, CL_RW_LOCK_READERS_FIRST),
                         [](const ::testing::TestParamInfo<int> &p) {
                             return p.param == CL_RW_LOCK_ARRIVAL_ORDER ? "ArrivalOrder" : "ReadersFirst";
                         });

void unlock_free_lock()
{
    hmtest::death_log_to_stderr();
    cl_rw_lock *l;
    cl_rw_lock_init(&l, 0);
    cl_rw_lock_unlock(l);
}

void destroy_while_held()
{
    hmtest::death_log_to_stderr();
    cl_rw_lock *l;
    cl_rw_lock_init(&l, 0);
    cl_rw_lock_write(l);
    std::thread([&] { cl_rw_lock_read(l); }).detach();
    wait_until(10s, [&] { return read_counts(l).waiting == 1; });
    cl_rw_lock_unlock(l); // wakes the reader, which then enters
    wait_until(10s, [&] { return read_counts(l).readers == 1; });
    cl_rw_lock_destroy(&l);
}

TEST(RwLockMisuse, IsFatal)
{
    EXPECT_DEATH(unlock_free_lock(), "reader/writer lock not locked");
    EXPECT_DEATH(destroy_while_held(), "rwl->num_readers == 0 && rwl->num_writers == 0");
}

} // namespace
