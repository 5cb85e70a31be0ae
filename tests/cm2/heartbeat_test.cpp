// The heartbeat on the wire and the receive filters.
#include <errno.h>
#include <gtest/gtest.h>
#include <stddef.h>

#include <cstdint>
#include <vector>

#include "cm2/support/cm2_form.h"
#include "quorum/quorum.h"

namespace cm2test {
namespace {

class HeartbeatTest : public Cm2Node {};

TEST_F(HeartbeatTest, LayoutGrowsWithTheLargestIdAndKeepsMaskBits)
{
    ASSERT_EQ(configure({1, 2, 7}, 1), 0);
    uint32_t len = 0;
    const uint8_t *b = cm2_local_heartbeat(&len);
    EXPECT_EQ(len, 86u);
    // Field by field, big-endian.
    EXPECT_EQ(b[3], 1);                               // version
    EXPECT_EQ(b[7], 1);                               // sender
    EXPECT_EQ(local(CM2_HB_ACTIVE_MASK_OFFSET), 84u); // masks
    EXPECT_EQ(local(CM2_HB_ACTIVE_MASK_LENGTH), 1u);
    EXPECT_EQ(local(CM2_HB_HEALTH_MASK_OFFSET), 85u);
    EXPECT_EQ(b[84], 0x02); // bit 1: the local id
    EXPECT_EQ(b[85], 0x02);
    EXPECT_EQ(local(CM2_HB_MEMBER_TIMEOUT), 10000000u);

    start();
    PeerHb p;
    p.sender = 7;
    p.coordinator = 1;
    p.active = {1, 7};
    deliver(p); // QUALIFYING
    deliver(p); // INCLUDING, joins the view
    ASSERT_TRUE(local_active(7));

    ASSERT_EQ(configure({1, 2, 7, 8}, 1), 0);
    b = cm2_local_heartbeat(&len);
    EXPECT_EQ(len, 88u);
    EXPECT_EQ(local(CM2_HB_ACTIVE_MASK_LENGTH), 2u);
    EXPECT_EQ(local(CM2_HB_HEALTH_MASK_OFFSET), 86u);
    EXPECT_EQ(b[84], 0x82); // ids 1 and 7 survived
    EXPECT_EQ(b[85], 0x00);
    EXPECT_EQ(b[86], 0x82);
    EXPECT_TRUE(logs.count("Online Config - Successfully added node n8 with id 8.") == 1);
    // The send carries the whole buffer to every other configured member.
    rec.sent.clear();
    advance(300000);
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent.back().data.size(), 88u);
    EXPECT_EQ(rec.sent.back().to, (std::vector<uint32_t>{2, 7, 8}));
}

TEST_F(HeartbeatTest, FiltersRefuseWithTheirLines)
{
    ASSERT_EQ(configure({1, 2, 3}, 1), 0);
    start();
    struct Case {
        const char *what;
        PeerHb hb;
        uint32_t from;
        const char *line; // nullptr: silent
    };
    PeerHb base;
    auto with = [&](auto f) {
        PeerHb h = base;
        f(h);
        return h;
    };
    std::vector<Case> cases = {
        {"version 2", with([](PeerHb &h) { h.version = 2; }), 2, "Received incorrect heartbeat version (2), ignoring"},
        {"own id", with([](PeerHb &h) { h.sender = 1; }), 1, nullptr},
        {"state 0", with([](PeerHb &h) { h.state = 0; }), 2,
         "Dropping undecipherable heartbeat message from 2 with state 0 "},
        {"state 9", with([](PeerHb &h) { h.state = 9; }), 2,
         "Dropping undecipherable heartbeat message from 2 with state 9 "},
        {"unknown", with([](PeerHb &h) { h.sender = 5; }), 5, "Received a HB message from unknown member 5, discarding"},
        {"sender differs from transport", base, 3, "claims to be from 2"},
    };
    for (const Case &c : cases) {
        logs.clear();
        deliver(c.hb.encode(), c.from);
        if (c.line) {
            EXPECT_EQ(logs.count(c.line), 1) << c.what;
        }
        EXPECT_EQ(cm2_lookup_member(2)->align_state, CM2_EXCLUDED) << c.what;
        EXPECT_EQ(logs.count("Changing member"), 0) << c.what;
    }
}

TEST_F(HeartbeatTest, DatagramsThatLieAboutTheirMasksAreDropped)
{
    ASSERT_EQ(configure({1, 2}, 1), 0);
    start();
    std::vector<uint8_t> good = PeerHb{}.encode();
    auto set_word = [](std::vector<uint8_t> b, size_t off, uint32_t v) {
        b[off] = uint8_t(v >> 24);
        b[off + 1] = uint8_t(v >> 16);
        b[off + 2] = uint8_t(v >> 8);
        b[off + 3] = uint8_t(v);
        return b;
    };
    std::vector<std::vector<uint8_t>> bad = {
        std::vector<uint8_t>(good.begin(), good.begin() + 83), // short header
        std::vector<uint8_t>(good.begin(), good.begin() + 85), // health mask cut off
        set_word(good, 68, 0xFFFFFFFFu),                       // active length beyond
        set_word(good, 72, 0xFFFFFFF0u),                       // health offset wraps
        set_word(good, 64, 10),                                // mask inside the header
        {},
    };
    for (const auto &b : bad) {
        logs.clear();
        deliver(b, 2);
        EXPECT_EQ(logs.count("Dropping"), 1) << b.size();
        EXPECT_EQ(cm2_lookup_member(2)->align_state, CM2_EXCLUDED);
    }
    // A short mask from a peer: ids beyond it read as not set, no stop.
    PeerHb p;
    p.mask_len = 0;
    p.active = {};
    deliver(p);
    deliver(p);
    EXPECT_EQ(cm2_lookup_member(2)->align_state, CM2_INCLUDING); // a joining node admits it
    EXPECT_FALSE(cm2_is_member_in_heartbeat(cm2_lookup_member(2)->latest, 1));
}

// The coordinator logs the whole member table, two mask texts a member,
// after every heartbeat it processes, and every received heartbeat at
// level 4: a cost that grows with the square of the cluster. Both are built
// only for an output that keeps those levels, and are the same lines when
// one does.
TEST_F(HeartbeatTest, MemberTableAndReceivedLinesAreBuiltOnlyWhenKept)
{
    ASSERT_EQ(configure({1, 2, 3, 4}, 1), 0);
    start();
    rec.quorum_answer = CL_QUORUM_SATISFIED;
    ASSERT_TRUE(join_and_echo(*this, {2, 3, 4}, CM2_STABLE)) << cm2_state_strings[cm2_local_state()];
    const struct {
        const char *name;
        cl_clog_keeps_fn keeps;
        bool table, received; // kept and written
    } cases[] = {
        {"an output that keeps levels up to 3", +[](int, int level, int) { return level <= 3; }, false, false},
        {"an output that keeps level 4", +[](int, int level, int) { return level <= 4; }, false, true},
        {"an output without a filter", nullptr, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        logs.keep_only(c.keeps);
        logs.clear();
        safety_rounds(*this, {2, 3, 4}, 2);
        // Three peers, two rounds: a table after each of the six heartbeats.
        EXPECT_EQ(c.table ? 6 : 0, logs.count("Member 3 align is INCLUDED, safety is ACTIVE"));
        int local_rows = 0; // the table's line of the local buffer (empty prefix)
        for (const hmtest::LoggedLine &l : logs.lines())
            local_rows += l.text.rfind(" heartbeat v.1 from member 1, state 8 (STABLE)", 0) == 0;
        EXPECT_EQ(c.table ? 6 : 0, local_rows);
        EXPECT_EQ(c.received ? 2 : 0, logs.count("Received heartbeat v.1 from member 4, state 8 (STABLE)"));
        EXPECT_EQ(0, logs.dropped_count("align is"));
        EXPECT_EQ(0, logs.dropped_count("heartbeat v.1"));
    }
}

TEST_F(HeartbeatTest, ConfigurationsThatCannotBeUsedAreRefused)
{
    EXPECT_EQ(configure({1, 2}, 1, "0"), EINVAL);
    EXPECT_EQ(configure({1, 2}, 1, "x"), EINVAL);
    EXPECT_EQ(configure({0, 2}, 2), EINVAL);
    EXPECT_EQ(configure({2, 3}, 1), EINVAL);
    EXPECT_EQ(cm2_local_heartbeat(nullptr), nullptr);
    EXPECT_EQ(configure({1, 2}, 1), 0);
}

} // namespace
} // namespace cm2test
