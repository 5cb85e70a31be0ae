// The group-membership service as the commands read it: the state a node
// publishes (and what an unreachable or halted node reads as), and the
// configured groups with their primaries read from this node's database
// file, short values included.
#include "cmdutils/cf_gms.h"

#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/support/status_values.h"
#include "config/support/cdb_file_fixture.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

using hmtest::cs_int;
using hmtest::cs_text;
using hmtest::CsWire;

namespace {

// A health reply carrying value as the entry.
std::string health_reply(const std::vector<uint8_t> &value)
{
    auto head = [](uint32_t off) {
        return hmtest::cs_items({cs_text(14, "GMS_STATUS_NAME"), cs_int(15, 10), cs_int(16, int32_t(off)),
                                 cs_int(17, int32_t(0))});
    };
    uint32_t off = 40 + uint32_t(head(0).size());
    std::string items = hmtest::cs_items({cs_text(14, "GMS_STATUS_NAME"), cs_int(15, 10), cs_int(16, int32_t(off)),
                                          cs_int(17, int32_t(value.size()))});
    std::string region = items + hmtest::cs_items({{18, std::string(value.begin(), value.end())}});
    return hmtest::cs_wire(CsWire{.op = 19, .num_items = 4, .region = region});
}

std::vector<uint8_t> gms_value(uint32_t version, uint32_t state, uint32_t gsize = 24)
{
    sv::Value v(gsize, 0, 0);
    v.g(8, version);
    if (gsize >= 20)
        v.g(16, state);
    return v.bytes();
}

std::vector<unsigned char> group_value(const std::string &name, size_t size = 48)
{
    std::vector<unsigned char> v(size, 0);
    for (size_t i = 0; i < name.size() && 16 + i < size; i++)
        v[16 + i] = static_cast<unsigned char>(name[i]);
    return v;
}

std::vector<unsigned char> primary_value(uint32_t id, uint32_t node, size_t size = 712)
{
    std::vector<unsigned char> v(size, 0xEE);
    hm_put_be32(v.data() + 12, id);
    hm_put_be32(v.data() + 20, node);
    return v;
}

} // namespace

TEST(GmsState, WhatEachAnswerReadsAs)
{
    hmtest::CmdsrvPeer peer;
    struct Row {
        const char *what;
        std::string reply;
        const char *os;
        int state, rc, err;
    } rows[] = {
        {"running", health_reply(gms_value(1, 3)), "Linux", 3, 0, 0},
        {"newer layout", health_reply(gms_value(2, 3)), "Linux", 5, 1, 0},
        {"too short for the state", health_reply(gms_value(1, 3, 16)), "Linux", 5, 1, 0},
        {"daemon unreachable", hmtest::cs_wire(CsWire{.result = 70}), "Linux", 5, 0, 0},
        {"not connected on Linux", hmtest::cs_wire(CsWire{.result = 107}), "Linux", 1, 0, 0},
        {"not connected, release unknown", hmtest::cs_wire(CsWire{.result = 107}), "", 5, 1, 107},
        {"235 from another system", hmtest::cs_wire(CsWire{.result = 235}), "HP-UX", 1, 0, 0},
        {"235 from Linux", hmtest::cs_wire(CsWire{.result = 235}), "Linux", 5, 1, 235},
        {"refused", hmtest::cs_wire(CsWire{.result = 22}), "Linux", 5, 1, 22},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        snprintf(peer.handle()->os_release, sizeof peer.handle()->os_release, "%s", r.os);
        peer.script({r.reply});
        int state = -1;
        errno = 0;
        EXPECT_EQ(cf_get_gms_state(peer.handle(), "alpha", &state, nullptr), r.rc);
        EXPECT_EQ(state, r.state);
        if (r.err != 0) {
            EXPECT_EQ(errno, r.err);
        }
        peer.reconnect();
    }
    char text[CF_GMS_STATE_TEXT_SIZE];
    const std::pair<int, const char *> names[] = {
        {1, "halted"}, {2, "connecting"}, {3, "running"}, {4, "unknown"}, {5, "unknown"}, {0, "unknown"}};
    for (const auto &[state, name] : names)
        EXPECT_STREQ(convert_gms_state(state, text), name);
}

// The status value as received: the state word must lie wholly inside
// the global part, and the global part inside the bytes that came.
TEST(GmsState, ReadingTheReceivedValue)
{
    auto cut = [](std::vector<uint8_t> v, size_t n) {
        v.resize(n);
        return v;
    };
    struct Row {
        const char *what;
        std::vector<uint8_t> value;
        int rc, state;
    } rows[] = {
        {"state word ends the global part", gms_value(1, 2, 20), 0, 2},
        {"one byte short of the state word", gms_value(1, 2, 19), 1, 5},
        {"fewer bytes than the value says", cut(gms_value(1, 3), 60), 1, 5},
        {"shorter than a container header", cut(gms_value(1, 3), 40), 1, 5},
        {"nothing", {}, 1, 5},
    };
    for (Row &r : rows) {
        SCOPED_TRACE(r.what);
        int state = -1;
        EXPECT_EQ(cf_gms_state_of_value(r.value.empty() ? nullptr : r.value.data(), r.value.size(), &state), r.rc);
        EXPECT_EQ(state, r.state);
    }
}

class GmsGroups : public ::testing::Test {
protected:
    fx::LocalDb db;
    cl_list groups{};
    void SetUp() override { cl_list_init(&groups); }
    void TearDown() override
    {
        while (void *e = cl_list_dequeue(&groups)) {
            cl_list_delete_deep(&static_cast<cf_gms_group *>(e)->primaries);
            hm_free(e);
        }
    }
    std::string name(const cf_gms_group *g)
    {
        char buf[64];
        cf_gms_group_name(g, buf, sizeof buf);
        return buf;
    }
};

TEST_F(GmsGroups, GroupsWithTheirPrimariesShortValuesZeroFilled)
{
    db.write({{"/cluster", fx::text_value("clu")},
              {"/cluster/groups", {}},
              {"/cluster/groups/gms", {}},
              {"/cluster/groups/gms/g1", group_value("alpha")},
              {"/cluster/groups/gms/g1/p1", primary_value(7, 2)},
              {"/cluster/groups/gms/g1/p2", primary_value(8, 3, 24)},
              {"/cluster/groups/gms/g2", group_value("beta", 18)}});
    hmtest::LogCapture cap;
    ASSERT_EQ(cf_get_gms_groups(nullptr, &groups, 1, nullptr), 0);
    ASSERT_EQ(groups.count, 2);
    auto *g1 = reinterpret_cast<cf_gms_group *>(groups.first);
    auto *g2 = reinterpret_cast<cf_gms_group *>(g1->link.next);
    EXPECT_EQ(name(g1), "alpha");
    EXPECT_EQ(name(g2), "be"); // the value ends two bytes into the name
    EXPECT_EQ(g2->primaries.count, 0);
    EXPECT_EQ(g2->value[18], 0);
    ASSERT_EQ(g1->primaries.count, 2);
    auto *p1 = reinterpret_cast<cf_gms_primary *>(g1->primaries.first);
    auto *p2 = reinterpret_cast<cf_gms_primary *>(p1->link.next);
    EXPECT_EQ(p1->first, 1);
    EXPECT_EQ(p1->second, 0);
    EXPECT_EQ(cf_gms_primary_id(p1), 7u);
    EXPECT_EQ(cf_gms_primary_node_id(p1), 2u);
    EXPECT_EQ(p1->value[711], 0xEE);
    EXPECT_EQ(cf_gms_primary_node_id(p2), 3u);
    EXPECT_EQ(p2->value[24], 0); // copied as far as it went
    EXPECT_EQ(cap.count("added group alpha to group_list.\n"), 1);
    EXPECT_EQ(cap.count("added primary id 7\n"), 1);

    uint32_t ids[4] = {};
    int count = 0;
    ASSERT_EQ(cf_gms_member_node_ids(nullptr, ids, 4, &count, nullptr), 0);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 2u);
    EXPECT_EQ(ids[1], 3u);
}

TEST_F(GmsGroups, NoGroupsAndNoDatabase)
{
    db.write({{"/cluster", fx::text_value("clu")}});
    EXPECT_EQ(cf_get_gms_groups(nullptr, &groups, 1, nullptr), 0);
    EXPECT_EQ(groups.count, 0);

    db.remove();
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_get_gms_groups(nullptr, &groups, 1, nullptr), -1);
    EXPECT_EQ(groups.count, 0);
    EXPECT_EQ(cap.count("CDB file is either empty, or non-existing."), 1);
}
