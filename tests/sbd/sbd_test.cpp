// Split-brain detection on a fake clock: the announcement schedule, what a
// received detection message does (nothing on an overlap or for another
// cluster, a node reset when no member is shared), and the checks that keep
// a single damaged or stray datagram from resetting a node.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cm2/hxcored_cm2.h"
#include "sbd/sbd.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

struct Rec {
    uint64_t ticks = 5000; // fake device clock, 100 Hz
    std::vector<std::pair<uint64_t, std::vector<uint32_t>>> sends; // tick, ids
    std::vector<std::pair<uint64_t, uint32_t>> timer_starts;       // tick, usec
    int timer_stops = 0;
    std::vector<tsb> deadlines;
    std::vector<std::string> fatals;
    int done = 0;
};
Rec *rec;

const sbd_env fake = {
    [](tsb *t) {
        *t = tsb{0, rec->ticks};
        return 0;
    },
    []() { return 100L; },
    [](const uint32_t *ids, uint32_t n, const void *, uint32_t) {
        rec->sends.push_back({rec->ticks, std::vector<uint32_t>(ids, ids + n)});
        return 0;
    },
    [](const char *, uint32_t usec, cl_event_queue *) { rec->timer_starts.push_back({rec->ticks, usec}); },
    [](const char *) { rec->timer_stops++; },
    [](uint64_t hi, uint64_t low) {
        rec->deadlines.push_back(tsb{hi, low});
        return 0;
    },
    [](const char *reason) { rec->fatals.push_back(reason); },
    [](st_request *) { rec->done++; },
};

struct Item {
    uint32_t id;
    uint32_t state;
    uint32_t min_version = 1;
};

// A CLUSTER_STATUS_NAME value of cluster id `cluster` with these items.
std::vector<uint8_t> status(uint32_t cluster, const std::vector<Item> &items, uint32_t global_min_version = 1)
{
    void *pt = alloc_passthru(CS_GLOBAL_SIZE, uint32_t(items.size()), CS_ITEM_SIZE);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g, CS_GLOBAL_KIND);
    hm_put_be32(g + 4, 3);
    hm_put_be32(g + 8, global_min_version);
    hm_put_be32(g + CS_G_CLUSTER_ID, cluster);
    for (size_t i = 0; i < items.size(); i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, uint32_t(i)));
        hm_put_be32(it, CS_ITEM_KIND);
        hm_put_be32(it + 4, 3);
        hm_put_be32(it + 8, items[i].min_version);
        hm_put_be32(it + CS_I_NODE_ID, items[i].id);
        hm_put_be32(it + CS_I_STATE, items[i].state);
        snprintf(reinterpret_cast<char *>(it + CS_I_NODE_NAME), CS_NAME_LEN, "n%u", items[i].id);
    }
    std::vector<uint8_t> v(static_cast<uint8_t *>(pt), static_cast<uint8_t *>(pt) + pt_get_size(pt));
    hm_free(pt);
    return v;
}

class Sbd : public ::testing::Test {
protected:
    void SetUp() override
    {
        rec = &r;
        sbd_reset_for_test();
        sbd_set_env(&fake);
    }
    void TearDown() override
    {
        sbd_set_env(nullptr);
        sbd_reset_for_test();
        rec = nullptr;
    }
    void local(const std::vector<Item> &items) { set(status(7, items)); }
    void set(const std::vector<uint8_t> &v) { sbd_status_value(v.data(), uint32_t(v.size())); }
    void receive(uint32_t from, const std::vector<uint8_t> &v) { sbd_message(from, v.data(), uint32_t(v.size())); }
    hmtest::LogCapture logs;
    Rec r;
};

TEST_F(Sbd, NonMembersHearAtOnceThenAtGrowingIntervals)
{
    local({{1, 1}, {2, 1}, {3, 0}, {4, 0}});
    ASSERT_EQ(r.sends.size(), 1u);
    EXPECT_EQ(r.sends[0].second, (std::vector<uint32_t>{3, 4}));
    // Run the timer for 1000 s of fake time: every pop sends and restarts.
    const uint64_t start = r.ticks;
    for (int pops = 0; pops < 100 && !r.timer_starts.empty(); pops++) {
        r.ticks += r.timer_starts.back().second / 10000; // usec to 100 Hz ticks
        if (r.ticks - start > 1000 * 100)
            break;
        sbd_timer_pop();
    }
    std::vector<uint64_t> send_secs;
    for (auto &s : r.sends)
        send_secs.push_back((s.first - start) / 100);
    std::vector<uint64_t> expected;
    for (uint64_t t = 0; t <= 11; t++) // every second until more than 10 s passed
        expected.push_back(t);
    for (uint64_t t = 21; t <= 301; t += 10) // every 10 s until more than 300 s passed
        expected.push_back(t);
    for (uint64_t t = 601; t <= 1000; t += 300)
        expected.push_back(t);
    EXPECT_EQ(send_secs, expected);
    for (auto &s : r.sends)
        EXPECT_EQ(s.second, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(logs.count("Starting membership detection timer for 300 seconds (after 301)"), 1);
}

TEST_F(Sbd, EveryNodeAMemberMeansNoMessages)
{
    local({{1, 1}, {2, 0}});
    ASSERT_EQ(r.sends.size(), 1u);
    local({{1, 1}, {2, 1}});
    EXPECT_EQ(r.sends.size(), 1u);
    EXPECT_EQ(r.timer_stops, 1);
    // A pop queued before the list became empty sends nothing.
    sbd_timer_pop();
    EXPECT_EQ(r.sends.size(), 1u);
}

TEST_F(Sbd, ReceivedMessages)
{
    local({{1, 1}, {2, 1}, {3, 0}, {4, 0}});
    struct Case {
        const char *what;
        uint32_t from;
        std::vector<uint8_t> bytes;
        const char *line;
    };
    std::vector<uint8_t> cut = status(7, {{1, 0}, {2, 0}, {3, 1}});
    cut.resize(cut.size() - 10);
    std::vector<uint8_t> short_global = status(7, {{3, 1}});
    hm_put_be32(short_global.data() + 24, 100); // global size below 104
    std::vector<uint8_t> header_only = status(7, {});
    header_only.resize(20);
    const Case cases[] = {
        {"overlap", 3, status(7, {{1, 1}, {2, 0}, {3, 1}, {4, 0}}),
         "Received a different list of members from node 3, continuing"},
        {"another cluster", 3, status(8, {{1, 0}, {2, 0}, {3, 1}, {4, 0}}), "Ignoring membership detection message"},
        {"newer global format", 3, status(7, {{3, 1}}, 4), "Ignoring membership detection message"},
        {"newer item format", 3, status(7, {{3, 1, 4}}), "Ignoring membership detection message"},
        {"cut short", 3, cut, "Ignoring membership detection message"},
        {"smaller global part", 3, short_global, "Ignoring membership detection message"},
        {"sender is a member here", 2, status(7, {{2, 1}, {3, 1}}), "Ignoring membership detection message"},
        {"sender not a member there", 3, status(7, {{3, 0}, {4, 1}}), "Ignoring membership detection message"},
        {"header only", 3, header_only, "Ignoring membership detection message"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        logs.clear();
        receive(k.from, k.bytes);
        EXPECT_EQ(logs.count(k.line), 1);
        EXPECT_EQ(logs.count("Hexmoor fatal error in membership"), 0);
        EXPECT_TRUE(r.fatals.empty());
        EXPECT_TRUE(r.deadlines.empty());
    }
    EXPECT_EQ(logs.count("Local members:  n1 n2\n"), 0) << "the last case was not an overlap";
}

TEST_F(Sbd, NoSharedMemberResetsTheNodeWithin50ms)
{
    // Before any status change nothing counts.
    receive(3, status(7, {{3, 1}, {4, 1}}));
    EXPECT_TRUE(r.fatals.empty());

    local({{1, 1}, {2, 1}, {3, 0}, {4, 0}});
    r.ticks += 37;
    receive(3, status(7, {{1, 0}, {2, 0}, {3, 1}, {4, 1}}));
    // The other side hears from this one once more before the reset.
    ASSERT_EQ(r.sends.size(), 2u);
    EXPECT_EQ(r.sends[1].first, r.ticks);
    EXPECT_EQ(r.sends[1].second, (std::vector<uint32_t>{3, 4}));
    EXPECT_EQ(logs.count("Hexmoor fatal error in membership"), 1);
    EXPECT_EQ(logs.count("Remote members:  n3 n4\n"), 1);
    EXPECT_EQ(logs.count("Local members:  n1 n2\n"), 1);
    ASSERT_EQ(r.deadlines.size(), 1u);
    EXPECT_EQ(r.deadlines[0].tsb_low, r.ticks + 5) << "50 ms are 5 ticks at 100 Hz";
    EXPECT_EQ(r.fatals, (std::vector<std::string>{"FATAL MEMBERSHIP ERROR DETECTED"}));
}

TEST_F(Sbd, TheDeadlineCarriesIntoTheHighWord)
{
    local({{1, 1}, {3, 0}});
    r.ticks = UINT64_MAX - 2;
    receive(3, status(7, {{1, 0}, {3, 1}}));
    ASSERT_EQ(r.deadlines.size(), 1u);
    EXPECT_EQ(r.deadlines[0].tsb_hi, 1u);
    EXPECT_EQ(r.deadlines[0].tsb_low, 2u);
}

TEST(SbdDeathTest, TheResetStopsTheDaemon)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            Rec r;
            rec = &r;
            sbd_env e = fake;
            e.fatal = sbd_default_env.fatal;
            sbd_set_env(&e);
            std::vector<uint8_t> mine = status(7, {{1, 1}, {3, 0}});
            sbd_status_value(mine.data(), uint32_t(mine.size()));
            std::vector<uint8_t> theirs = status(7, {{1, 0}, {3, 1}});
            sbd_message(3, theirs.data(), uint32_t(theirs.size()));
        },
        "FATAL MEMBERSHIP ERROR DETECTED");
}

} // namespace
