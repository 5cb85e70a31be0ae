// Status callbacks: one change served a priority level at a time, levels
// made of entry and all-names callbacks, re-registration, all-names
// registration and removal, initial values, delete events, and callbacks
// or entries that go away while their events are unacknowledged.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "statdb/st_private.h"
#include "statdb/support/st_consumer.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_thread.h"

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

using sttest::Consumer;
using V = std::vector<std::string>;

void *const K1 = reinterpret_cast<void *>(0x1111);
void *const K2 = reinterpret_cast<void *>(0x2222);

class Callbacks : public ::testing::Test {
  protected:
    sttest::StatusDb db;
    sttest::Journal journal;

    void SetUp() override
    {
        ASSERT_EQ(st_create(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"), 0);
        ASSERT_EQ(st_create(0, ST_PACKAGE, "pkgA"), 0);
    }
    static int set(const char *name, const std::string &v, uint32_t type = ST_CLUSTER)
    {
        return st_set_status(0, type, name, static_cast<uint32_t>(v.size()), v.data(), 0, nullptr);
    }
    static int watch(Consumer &c, uint32_t pri, uint32_t flags = 0, void *key = nullptr,
                     const char *name = "CLUSTER_STATUS_NAME", uint32_t type = ST_CLUSTER)
    {
        return st_set_callback_e(0, type, name, pri, key, c.queue(), flags);
    }
    // take() on each consumer; the names of those that got something.
    static V poll(std::initializer_list<Consumer *> cs)
    {
        V got;
        for (Consumer *c : cs)
            if (c->take() > 0)
                got.push_back(c->name());
        return got;
    }
};

TEST_F(Callbacks, LevelsAscendingWithZeroLastEachAfterTheLastAck)
{
    Consumer c50("c50", &journal), c10("c10", &journal), c0("c0", &journal), c20("c20", &journal);
    for (auto [c, pri] : {std::pair{&c50, 50u}, {&c10, 10u}, {&c0, 0u}, {&c20, 20u}})
        ASSERT_EQ(watch(*c, pri), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "up"), 0);
    V seen;
    for (int level = 0; level < 4; level++) {
        V got = poll({&c50, &c10, &c0, &c20});
        ASSERT_EQ(got.size(), 1u) << "level " << level;
        seen.push_back(got[0]);
        EXPECT_EQ(poll({&c50, &c10, &c0, &c20}), V{}); // nothing more until the ack
        for (Consumer *c : {&c50, &c10, &c0, &c20})
            c->ack_all();
    }
    EXPECT_EQ(seen, (V{"c10", "c20", "c50", "c0"}));
    for (const auto &d : journal.all()) {
        EXPECT_EQ(d.flags, ST_REQUEST_CHANGE);
        EXPECT_EQ(d.sequence, 1u);
        EXPECT_EQ(d.value, "up");
        EXPECT_EQ(d.priority, std::stoul(d.consumer.substr(1)));
    }
}

TEST_F(Callbacks, AnEventDoneWithWholeHandsItsRequestBackAndTheNextLevelFollows)
{
    Consumer first("first"), second("second");
    ASSERT_EQ(watch(first, 10), 0);
    ASSERT_EQ(watch(second, 20), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v"), 0);
    cl_event *ev = cl_dequeue_event(first.queue());
    ASSERT_NE(ev, nullptr);
    EXPECT_EQ(poll({&second}), V{}) << "the first level is not done yet";
    st_done_event(ev);
    EXPECT_EQ(poll({&first, &second}), V{"second"});
}

TEST_F(Callbacks, EntryAndAllNamesCallbacksOfOnePriorityFormOneLevel)
{
    Consumer a("a"), b("b"), all("all"), later("later");
    ASSERT_EQ(watch(a, 10), 0);
    ASSERT_EQ(watch(b, 10), 0);
    ASSERT_EQ(st_set_callback_e(0, ST_CLUSTER, nullptr, 10, nullptr, all.queue(), ST_CALLBACK_ALL_NAMES), 0);
    ASSERT_EQ(watch(later, 20), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v"), 0);
    EXPECT_EQ(poll({&a, &b, &all, &later}), (V{"a", "b", "all"}));
    a.ack_all();
    all.ack_all();
    EXPECT_EQ(poll({&later}), V{});
    b.ack_all();
    EXPECT_EQ(poll({&later}), V{"later"});
}

TEST_F(Callbacks, RegisteringAgainReplacesFlagsKeepsKeyAndSendsAnInitialValue)
{
    Consumer c("c", &journal);
    ASSERT_EQ(watch(c, 10, ST_CALLBACK_DELETE_EVENTS, K1), 0);
    // Never changed: the initial value is empty with sequence 0.
    ASSERT_EQ(watch(c, 10, ST_CALLBACK_INITIAL_VALUE, K2), 0);
    ASSERT_EQ(c.take(), 1);
    EXPECT_EQ(c.held()[0]->flags, ST_REQUEST_INITIAL_VALUE);
    EXPECT_EQ(c.held()[0]->sequence, 0u);
    EXPECT_EQ(c.held()[0]->value_size, 0u);
    EXPECT_EQ(c.held()[0]->value, nullptr);
    c.ack_all();

    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v1"), 0);
    ASSERT_EQ(c.take(), 1); // one callback, not two
    EXPECT_EQ(c.held()[0]->key, K1);
    c.ack_all();

    ASSERT_EQ(watch(c, 10, ST_CALLBACK_INITIAL_VALUE, K2), 0);
    ASSERT_EQ(c.take(), 1);
    EXPECT_EQ(sttest::text_of(c.held()[0]), "v1");
    EXPECT_EQ(c.held()[0]->sequence, 1u);
    c.ack_all();

    // Delete events were replaced away with the flags.
    ASSERT_EQ(st_delete(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"), 0);
    EXPECT_EQ(c.take(), 0);
}

TEST_F(Callbacks, AllNamesRegistrationsAndRemoval)
{
    Consumer c("c", &journal), other("other");
    auto all = [&](Consumer &who, void *key, uint32_t flags = 0) {
        return st_set_callback_e(0, ST_PACKAGE, nullptr, 50, key, who.queue(), ST_CALLBACK_ALL_NAMES | flags);
    };
    ASSERT_EQ(all(c, K1), 0);
    ASSERT_EQ(all(c, K1), 0); // identical: a second callback
    ASSERT_EQ(set("pkgA", "run", ST_PACKAGE), 0);
    EXPECT_EQ(c.take_and_ack(), 2);

    ASSERT_EQ(all(c, K2), 0);
    ASSERT_EQ(all(other, K2), 0);
    // The newest of that type and queue goes, whatever its key.
    ASSERT_EQ(st_delete_callback_e(0, ST_PACKAGE, "ignored", c.queue(), ST_CALLBACK_ALL_NAMES), 0);
    journal.clear();
    ASSERT_EQ(set("pkgA", "halt", ST_PACKAGE), 0);
    EXPECT_EQ(c.take_and_ack(), 2);
    for (const auto &d : journal.all())
        EXPECT_EQ(d.key, K1);
    EXPECT_EQ(other.take_and_ack(), 1);
    // Nothing of that type and queue: still 0.
    EXPECT_EQ(st_delete_callback_e(0, ST_SERVICE, nullptr, c.queue(), ST_CALLBACK_ALL_NAMES), 0);

    // An all-names callback matches its type on every node; with an
    // initial value it gets one per entry of its node, in creation order.
    ASSERT_EQ(st_create(2, ST_PACKAGE, "remote"), 0);
    ASSERT_EQ(st_create(0, ST_PACKAGE, "pkgB"), 0);
    ASSERT_EQ(st_set_status(2, ST_PACKAGE, "remote", 1, "r", 0, nullptr), 0);
    EXPECT_EQ(c.take_and_ack(), 2);
    EXPECT_EQ(other.take_and_ack(), 1);
    Consumer init("init", &journal);
    journal.clear();
    ASSERT_EQ(all(init, K1, ST_CALLBACK_INITIAL_VALUE), 0);
    ASSERT_EQ(init.take(), 2);
    EXPECT_STREQ(init.held()[0]->name, "pkgA");
    EXPECT_EQ(sttest::text_of(init.held()[0]), "halt");
    EXPECT_STREQ(init.held()[1]->name, "pkgB");
    EXPECT_EQ(init.held()[1]->sequence, 0u);
}

TEST_F(Callbacks, RemovalResults)
{
    Consumer c("c"), stranger("stranger");
    ASSERT_EQ(watch(c, 10), 0);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, "", c.queue(), 0), EINVAL);
    EXPECT_EQ(st_delete_callback_e(0, 27, "CLUSTER_STATUS_NAME", c.queue(), 0), ENXIO);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, "nope", c.queue(), 0), ENOENT);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", stranger.queue(), 0), ENOENT);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", c.queue(), 0), 0);
    EXPECT_EQ(st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", c.queue(), 0), ENOENT);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v"), 0);
    EXPECT_EQ(c.take(), 0);
}

TEST_F(Callbacks, DeleteEventsReachOnlyCallbacksThatAskedForThem)
{
    Consumer wants("wants", &journal), all("all", &journal), plain("plain", &journal);
    ASSERT_EQ(watch(wants, 10, ST_CALLBACK_DELETE_EVENTS, K1), 0);
    ASSERT_EQ(st_set_callback_e(0, ST_CLUSTER, nullptr, 30, K2, all.queue(),
                                ST_CALLBACK_ALL_NAMES | ST_CALLBACK_DELETE_EVENTS), 0);
    ASSERT_EQ(watch(plain, 20), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "last"), 0);
    for (int i = 0; i < 3; i++)
        for (Consumer *c : {&wants, &plain, &all})
            c->take_and_ack();
    journal.clear();
    ASSERT_EQ(st_delete(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"), 0);
    EXPECT_EQ(poll({&wants, &all, &plain}), (V{"wants", "all"}));
    for (const auto &d : journal.all()) {
        EXPECT_EQ(d.flags, ST_REQUEST_DELETE);
        EXPECT_EQ(d.value, "last");
        EXPECT_EQ(d.key, d.consumer == "wants" ? K1 : K2);
    }
}

TEST_F(Callbacks, CallbackRemovedWhileItsEventIsUnacknowledged)
{
    Consumer first("first"), second("second");
    ASSERT_EQ(watch(first, 10), 0);
    ASSERT_EQ(watch(second, 20), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v1"), 0);
    ASSERT_EQ(first.take(), 1);
    ASSERT_EQ(st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", first.queue(), 0), 0);
    EXPECT_EQ(second.take(), 0);
    first.ack_all(); // completes the level and frees the callback
    EXPECT_EQ(second.take_and_ack(), 1);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v2"), 0);
    EXPECT_EQ(first.take(), 0);
    EXPECT_EQ(second.take_and_ack(), 1);
}

TEST_F(Callbacks, CallbackRemovedBeforeItsLevelIsSkipped)
{
    Consumer first("first"), removed("removed"), last("last");
    ASSERT_EQ(watch(first, 10), 0);
    ASSERT_EQ(watch(removed, 20), 0);
    ASSERT_EQ(st_set_callback_e(0, ST_CLUSTER, nullptr, 20, nullptr, removed.queue(), ST_CALLBACK_ALL_NAMES), 0);
    ASSERT_EQ(watch(last, 30), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v1"), 0);
    ASSERT_EQ(first.take(), 1);
    ASSERT_EQ(st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", removed.queue(), 0), 0);
    ASSERT_EQ(st_delete_callback_e(0, ST_CLUSTER, nullptr, removed.queue(), ST_CALLBACK_ALL_NAMES), 0);
    first.ack_all(); // level 20 is empty now: on to 30
    EXPECT_EQ(poll({&removed, &last}), V{"last"});
}

TEST_F(Callbacks, EntryDeletedWhileAnEventIsUnacknowledged)
{
    Consumer first("first"), second("second");
    ASSERT_EQ(watch(first, 10), 0);
    ASSERT_EQ(watch(second, 20), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v1"), 0);
    ASSERT_EQ(first.take(), 1);
    ASSERT_EQ(st_delete(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"), 0);
    first.ack_all(); // frees both callbacks and the chain
    EXPECT_EQ(second.take(), 0);
    ASSERT_EQ(st_create(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "v2"), 0);
    EXPECT_EQ(poll({&first, &second}), V{});
}

TEST_F(Callbacks, ConsumerThatNeverAcknowledgesHoldsBackOnlyItsChange)
{
    Consumer slow("slow", &journal), late("late", &journal), elsewhere("elsewhere", &journal);
    ASSERT_EQ(watch(slow, 10), 0);
    ASSERT_EQ(watch(late, 20), 0);
    ASSERT_EQ(watch(elsewhere, 20, 0, nullptr, "pkgA", ST_PACKAGE), 0);
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "one"), 0);
    ASSERT_EQ(slow.take(), 1); // held, never acknowledged until the end
    ASSERT_EQ(set("CLUSTER_STATUS_NAME", "two"), 0);
    ASSERT_EQ(slow.take(), 1);
    slow.ack(1); // the second change only
    ASSERT_EQ(late.take(), 1);
    EXPECT_EQ(late.held()[0]->sequence, 2u);
    late.ack_all();
    ASSERT_EQ(set("pkgA", "up", ST_PACKAGE), 0);
    EXPECT_EQ(elsewhere.take_and_ack(), 1);
    EXPECT_EQ(late.take(), 0);
    slow.ack_all(); // the first change goes on at last
    ASSERT_EQ(late.take(), 1);
    EXPECT_EQ(late.held()[0]->sequence, 1u);
}

} // namespace
