// The site value of smart quorum: what the status entry of the local
// site-controller resource gives, carried in the heartbeat only while the
// node aligns after an isolation, and the text the coordinator then hands
// to quorum resolution (the members' values, or the resource itself when
// the node is alone).
#include "cm2/support/cm2_form.h"
#include "genres/hxgresd.h"
#include "quorum/quorum.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#include <gtest/gtest.h>
#include <stddef.h>

#include <cstdint>
#include <string>
#include <vector>

namespace cm2test {
namespace {

// An entry value as hxgresd publishes it (its own encoder).
std::vector<uint8_t> entry(uint32_t status, uint32_t value)
{
    uint32_t size = 0;
    void *pt = hxgresd_status_value(status, value, &size);
    std::vector<uint8_t> out(static_cast<uint8_t *>(pt), static_cast<uint8_t *>(pt) + size);
    hm_free(pt);
    return out;
}

TEST(Cm2SiteValue, TheResourcesEntryGivesActivePassiveOrUnknown)
{
    const std::vector<uint8_t> active = entry(0, 4);
    struct Row {
        const char *what;
        std::vector<uint8_t> bytes;
        uint32_t size;
        uint32_t want;
    } rows[] = {
        {"value 4", active, uint32_t(active.size()), CM2_SITE_ACTIVE},
        {"value 3", entry(0, 3), uint32_t(active.size()), CM2_SITE_PASSIVE},
        {"value 1", entry(0, 1), uint32_t(active.size()), CM2_SITE_UNKNOWN},
        {"value 2", entry(0, 2), uint32_t(active.size()), CM2_SITE_UNKNOWN},
        {"value 0, status up", entry(2, 0), uint32_t(active.size()), CM2_SITE_UNKNOWN},
        {"value 4000004", entry(0, 0x4000004), uint32_t(active.size()), CM2_SITE_UNKNOWN},
        {"one byte short", active, uint32_t(active.size()) - 1, CM2_SITE_UNKNOWN},
        {"no container", std::vector<uint8_t>(active.size(), 0), uint32_t(active.size()), CM2_SITE_UNKNOWN},
    };
    for (const Row &r : rows)
        EXPECT_EQ(r.want, cm2_site_controller_value(r.bytes.data(), r.size)) << r.what;
    EXPECT_EQ(CM2_SITE_UNKNOWN, cm2_site_controller_value(nullptr, 0));
}

class SiteValueTest : public Cm2Node {
  protected:
    // Quorum always satisfied (the membership steps are under test), with
    // or without smart quorum, for the members ids.
    void set_quorum(const std::vector<uint32_t> &ids, bool smart)
    {
        yo *map = yo_map_create();
        yo_map_set(map, "quorum_method", yo_string_create("always"));
        yo_map_set(map, "smart_quorum", yo_string_create(smart ? "true" : "false"));
        yo *list = yo_list_create();
        for (uint32_t id : ids) {
            yo *m = yo_map_create();
            yo_map_set(m, "name", yo_string_create(("n" + std::to_string(id)).c_str()));
            yo_map_set(m, "id", yo_string_create(std::to_string(id).c_str()));
            yo_list_append(list, m);
        }
        yo_map_set(map, "members", list);
        ASSERT_EQ(CL_QUORUM_USABLE, cl_quorum_configure(map, 1, nullptr));
        yo_delete(&map);
    }
    // A stable cluster of ids, coordinated here, with the given quorum.
    void stable(const std::vector<uint32_t> &ids, bool smart)
    {
        cl_cm2_cleanup(nullptr);
        cl_quorum_shutdown(nullptr);
        cl_quorum_init(nullptr);
        cl_cm2_init(nullptr);
        ASSERT_EQ(configure(ids, 1), 0);
        ASSERT_NO_FATAL_FAILURE(set_quorum(ids, smart));
        start();
        rec.quorum_answer = CL_QUORUM_SATISFIED;
        std::vector<uint32_t> peers(ids.begin() + 1, ids.end());
        ASSERT_TRUE(join_and_echo(*this, peers, CM2_STABLE)) << cm2_state_strings[cm2_local_state()];
    }
    uint32_t last_sent_site() const
    {
        return rec.sent.empty() ? 0xFFFFFFFFu : cm2_hb_get(rec.sent.back().data.data(), CM2_HB_SITE_VALUE);
    }
};

// Three members; member 3 is lost, the coordinator and member 2 align and
// ask for quorum.
TEST_F(SiteValueTest, CarriedWhileAligningAfterAnIsolationAndWeighedByTheCoordinator)
{
    struct Row {
        bool smart;
        uint32_t local, peer; // the local resource, member 2's heartbeat
        uint32_t carried;     // in the local heartbeat while aligning
        const char *text;     // handed to quorum resolution
    } rows[] = {
        {false, CM2_SITE_ACTIVE, CM2_SITE_ACTIVE, 0, "PASSIVE"},
        {true, CM2_SITE_ACTIVE, CM2_SITE_PASSIVE, CM2_SITE_ACTIVE, "ACTIVE"},
        {true, CM2_SITE_PASSIVE, CM2_SITE_ACTIVE, CM2_SITE_PASSIVE, "ACTIVE"},
        {true, CM2_SITE_PASSIVE, CM2_SITE_PASSIVE, CM2_SITE_PASSIVE, "PASSIVE"},
        {true, CM2_SITE_UNKNOWN, CM2_SITE_UNKNOWN, CM2_SITE_UNKNOWN, "PASSIVE"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::string(r.smart ? "smart " : "plain ") + std::to_string(r.local) + "/" +
                     std::to_string(r.peer));
        rec.site_controller = r.local;
        ASSERT_NO_FATAL_FAILURE(stable({1, 2, 3}, r.smart));
        // Forming, or a reformation that lost nobody, is no isolation:
        // nothing is carried.
        ASSERT_EQ(0, cl_cm2_reset(nullptr)); // member timers run again
        fire("cm2 heartbeat");
        for (const Sent &s : rec.sent)
            ASSERT_EQ(0u, cm2_hb_get(s.data.data(), CM2_HB_SITE_VALUE));
        EXPECT_EQ(std::vector<std::string>{"PASSIVE"}, rec.resolve_sites);

        fire("cm2 member", 3);
        ASSERT_EQ(CM2_ALIGNING, cm2_local_state());
        fire("cm2 heartbeat");
        EXPECT_EQ(r.carried, last_sent_site());
        size_t asked = rec.resolve_sites.size();
        for (int round = 0; round < 10 && rec.resolve_sites.size() == asked; round++) {
            PeerHb h = echo(2, local(CM2_HB_STATE), {1, 2});
            h.site = r.peer;
            deliver(h);
        }
        ASSERT_EQ(asked + 1, rec.resolve_sites.size());
        EXPECT_EQ(r.text, rec.resolve_sites.back());
        rec.sent.clear();
        rec.resolve_sites.clear();
    }
}

// Two members split: the one left asks for quorum in the turn that lost
// its peer, before any heartbeat went out, so it reads its resource.
TEST_F(SiteValueTest, AloneTheNodeReadsItsResource)
{
    struct Row {
        uint32_t local;
        const char *text;
    } rows[] = {{CM2_SITE_ACTIVE, "ACTIVE"}, {CM2_SITE_PASSIVE, "PASSIVE"}, {CM2_SITE_UNKNOWN, "UNKNOWN"}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        rec.site_controller = r.local;
        ASSERT_NO_FATAL_FAILURE(stable({1, 2}, true));
        rec.resolve_sites.clear();
        ASSERT_EQ(0, cl_cm2_reset(nullptr)); // member timers run again
        fire("cm2 member", 2);
        ASSERT_EQ(std::vector<std::string>{r.text}, rec.resolve_sites);
    }
}

} // namespace
} // namespace cm2test
