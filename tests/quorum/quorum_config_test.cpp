// Quorum configuration: re-enabling, unchanged types, the needs_reset
// report of a change to the quorum server, the interim fallback of an
// online change, and cluster maps refused as a whole while the previous
// configuration keeps answering.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "quorum/support/quorum_fixture.h"
#include "utils/core/cl_event.h"

namespace {

using namespace qtest;

const std::vector<std::pair<std::string, std::string>> server_keys = {
    {"cluster_name", "alpha"}, {"quorum_ip_addresses", "10.0.0.9,fd00::9"}};

class Config : public QuorumTest {};

int any_event(cl_event *, void *) { return 1; }

// Takes every event of an independent queue.
std::vector<cl_event *> drain(cl_event_queue *q)
{
    std::vector<cl_event *> out;
    while (cl_event *ev = cl_lookup_event(q, any_event, nullptr, nullptr)) {
        cl_remove_event(q, ev);
        out.push_back(ev);
    }
    return out;
}

TEST_F(Config, NeverToMajorityReEnables)
{
    ASSERT_EQ(configure(four_nodes("never")), CL_QUORUM_USABLE);
    EXPECT_EQ(logs.count("Set quorum configuration to never"), 1);
    ASSERT_EQ(configure(four_nodes("MAJORITY")), CL_QUORUM_USABLE);
    EXPECT_EQ(logs.count("Re-enabling quorum."), 1);
    EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_MAJORITY);
    EXPECT_EQ(logs.count("Changed quorum configuration to majority"), 1);
}

TEST_F(Config, UnchangedTypeLeavesTheDeviceAlone)
{
    ASSERT_EQ(configure(cluster_map("server", {{1}, {2}}, server_keys)), CL_QUORUM_USABLE);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"configure"});
    device.clear();
    EXPECT_EQ(configure(cluster_map("server", {{1}, {2}, {3}}, server_keys)), 0);
    EXPECT_EQ(logs.count("No quorum device configuration change."), 1);
    EXPECT_TRUE(device.calls.empty());
    EXPECT_EQ(cl_list2_size(cl_quorum_configuration()->members), 3); // the new map is in force
}

TEST_F(Config, ChangeToServerTellsEverySubscriberToReset)
{
    cl_event_queue *a = cl_create_event_queue("cm", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
    cl_event_queue *b = cl_create_event_queue("hxcored_cm2", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
    int key_a = 0, key_b = 0;
    cl_quorum_subscribe(a, &key_a, nullptr);
    cl_quorum_subscribe(b, &key_b, nullptr);
    ASSERT_EQ(configure(four_nodes("majority")), CL_QUORUM_USABLE);
    device.configure_answer = CL_QUORUM_UNKNOWN;
    EXPECT_EQ(configure(cluster_map("server", {{1}, {2}, {3}, {4}}, server_keys)), CL_QUORUM_UNKNOWN);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"configure"});
    for (auto [q, key] : {std::pair{a, &key_a}, {b, &key_b}}) {
        std::vector<cl_event *> evs = drain(q);
        ASSERT_EQ(evs.size(), 1u);
        EXPECT_EQ(cl_get_event_type(evs[0]), CL_QUORUM_EVENT);
        auto *qe = static_cast<cl_quorum_event *>(cl_get_event(evs[0]));
        EXPECT_EQ(qe->state, CL_QUORUM_NEEDS_RESET);
        EXPECT_EQ(qe->sequence, 0u);
        EXPECT_STREQ(qe->source, "server");
        EXPECT_STREQ(qe->device, "qs_server");
        EXPECT_EQ(qe->key, key);
        cl_delete_event(evs[0]);
    }
    EXPECT_EQ(quorum_state, CL_QUORUM_NEEDS_RESET);
    cl_quorum_unsubscribe(a, &key_a, nullptr);
    cl_quorum_notify(CL_QUORUM_SATISFIED, 0, nullptr, nullptr, 5, nullptr);
    EXPECT_TRUE(drain(a).empty());
    std::vector<cl_event *> evs = drain(b);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(static_cast<cl_quorum_event *>(cl_get_event(evs[0]))->source, nullptr);
    cl_delete_event(evs[0]);
    cl_delete_event_queue(a);
    cl_delete_event_queue(b);
}

TEST_F(Config, UnconfigureRefusedWhileBusyThenFallsBack)
{
    activate(cluster_map("server", {{1}, {2}, {3}, {4}}, server_keys), {1, 2, 3, 4});
    yo *same = cluster_map("server", {{1}, {2}, {3}, {4}}, server_keys);
    resolve({1, 2, 3});
    EXPECT_EQ(cl_quorum_unconfigure(same, nullptr), 1);
    EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_SERVER);
    cl_quorum_done(nullptr);
    device.clear();
    EXPECT_EQ(cl_quorum_unconfigure(same, nullptr), 0);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"unconfigure"});
    EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_MAJORITY);
    EXPECT_EQ(logs.count("Configured majority quorum"), 1);
    yo_delete(&same);
}

TEST_F(Config, UnconfigureWhileSitesChangeDisablesQuorum)
{
    activate(cluster_map("lun", {{1, "1"}, {2, "1"}, {3, "2"}, {4, "2"}}, {{"quorum_vote_entity", "site"}}),
             {1, 2, 3, 4});
    yo *moved = cluster_map("lun", {{1, "1"}, {2, "2"}, {3, "2"}, {4, "2"}}, {{"quorum_vote_entity", "site"}});
    EXPECT_EQ(cl_quorum_unconfigure(moved, nullptr), 0);
    EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_NEVER);
    EXPECT_EQ(logs.count("Disabling quorum during sites re-configuration"), 1);
    EXPECT_EQ(resolve({1, 2, 3, 4}), CL_QUORUM_DENIED);
    yo_delete(&moved);
    // The committed configuration comes back with its device.
    cl_quorum_done(nullptr);
    device.clear();
    ASSERT_EQ(configure(cluster_map("lun", {{1, "1"}, {2, "2"}, {3, "2"}, {4, "2"}}, {{"quorum_vote_entity", "site"}})),
              CL_QUORUM_USABLE);
    EXPECT_EQ(logs.count("Re-enabling quorum."), 1);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"configure"});
}

TEST_F(Config, RefusedMapsLeaveThePreviousConfigurationAnswering)
{
    struct Row {
        const char *what;
        std::function<yo *()> map;
        int expected;
    };
    auto with = [](const char *method, std::vector<Member> members,
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
        return [=] { return cluster_map(method, members, extra); };
    };
    const std::vector<Member> four = {{1}, {2}, {3}, {4}};
    const Row rows[] = {
        {"unknown method", with("sometimes", four), EINVAL},
        {"unknown model", with("majority", four, {{"QUORUM_MODEL", "wobbly"}}), EINVAL},
        {"member not a map", [] {
             yo *m = four_nodes("majority");
             yo_list_append(yo_get_yo(m, "members"), yo_string_create("n5"));
             return m;
         }, EINVAL},
        {"members not a list", [] {
             yo *m = yo_map_create();
             yo_set_string(m, "quorum_method", "majority");
             yo_set_string(m, "members", "n1");
             return m;
         }, EINVAL},
        {"id 0", with("majority", {{1}, {0}}), EINVAL},
        {"id not a number", [] {
             yo *m = four_nodes("majority");
             yo_set_string(yo_get_yo(m, "members/1"), "id", "two");
             return m;
         }, EINVAL},
        {"id above 32 bits", [] {
             yo *m = four_nodes("majority");
             yo_set_string(yo_get_yo(m, "members/1"), "id", "4294967298");
             return m;
         }, EINVAL},
        {"site id 0 under site quorum", with("majority", {{1, "1"}, {2, "1"}, {3}}, {{"quorum_vote_entity", "site"}}), EINVAL},
        {"site id not a number", with("majority", {{1, "one"}, {2}}), EINVAL},
        {"votes 0", with("majority", {{1, "", "0"}, {2}}), EINVAL},
        {"votes negative", with("majority", {{1, "", "-1"}, {2}}), EINVAL},
        {"votes 65536", with("majority", {{1, "", "65536"}, {2}}), EINVAL},
        {"votes wrapping", with("majority", {{1, "", "4294967295"}, {2}}), EINVAL},
        {"server without cluster_name", with("server", four, {{"quorum_ip_addresses", "10.0.0.9"}}), EINVAL},
        {"server without addresses", with("server", four, {{"cluster_name", "alpha"}}), EINVAL},
        {"server with an empty address list", with("server", four, {{"cluster_name", "alpha"}, {"quorum_ip_addresses", ""}}), EINVAL},
        {"server address that does not convert",
         with("server", four, {{"cluster_name", "alpha"}, {"quorum_ip_addresses", "10.0.0.9,qs.example"}}), EINVAL},
    };
    activate(cluster_map("majority", {{1}, {2}, {3}}), {1, 2, 3});
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        yo *map = r.map();
        EXPECT_EQ(cl_quorum_check_config(map, 1, nullptr), r.expected);
        EXPECT_EQ(cl_quorum_unconfigure(map, nullptr), 1);
        EXPECT_EQ(configure(map), r.expected);
        cl_quorum_config *c = cl_quorum_configuration();
        ASSERT_NE(c, nullptr);
        EXPECT_EQ(c->type, CL_QUORUM_MAJORITY);
        EXPECT_EQ(cl_list2_size(c->members), 3);
        EXPECT_EQ(resolve({1, 2}), CL_QUORUM_SATISFIED);
        EXPECT_EQ(resolve({1}), CL_QUORUM_DENIED);
        cl_quorum_done(nullptr);
    }
    EXPECT_TRUE(device.calls.empty());
    // A good map still goes in afterwards.
    EXPECT_EQ(configure(cluster_map("server", {{1}, {2}, {3}}, server_keys)), CL_QUORUM_USABLE);
    EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_SERVER);
}

TEST_F(Config, CycleStartAndMutexClearingReachOnlyTheirDevices)
{
    ASSERT_EQ(configure(four_nodes("lun")), CL_QUORUM_USABLE);
    device.clear();
    cl_quorum_set(nullptr); // only the server resets its resolve state
    cl_quorum_enable_mutex_clear(nullptr);
    cl_quorum_disable_mutex_clear(nullptr);
    ASSERT_EQ(device.ops(), (std::vector<std::string>{"mutex_clear", "mutex_clear"}));
    EXPECT_EQ(device.calls[0].flag, 1);
    EXPECT_EQ(device.calls[1].flag, 0);
    ASSERT_EQ(configure(cluster_map("server", {{1}, {2}}, server_keys)), CL_QUORUM_USABLE);
    device.clear();
    cl_quorum_set(nullptr);
    cl_quorum_enable_mutex_clear(nullptr);
    EXPECT_EQ(device.ops(), std::vector<std::string>{"set"});
}

// The lock devices are built in; a type whose device is missing is refused
// by name and the configuration in force stays.
TEST(QuorumWithoutDevices, MissingDeviceRefusesItsTypeAndLogs)
{
    hmtest::LogCapture logs;
    cl_quorum_init(nullptr);
    yo *ok = four_nodes("majority");
    ASSERT_EQ(cl_quorum_configure(ok, 1, nullptr), CL_QUORUM_USABLE);
    yo_delete(&ok);
    for (const char *type : {"server", "lvm", "lun"}) {
        yo *map = cluster_map(type, {{1}, {2}}, server_keys);
        EXPECT_EQ(cl_quorum_check_config(map, 1, nullptr), 0) << type;
        yo_delete(&map);
    }
    for (uint32_t t : {CL_QUORUM_SERVER, CL_QUORUM_LVM, CL_QUORUM_LUN})
        cl_quorum_register_device(t, nullptr);
    for (const char *type : {"server", "lvm", "lun"}) {
        yo *map = cluster_map(type, {{1}, {2}}, server_keys);
        EXPECT_EQ(cl_quorum_check_config(map, 1, nullptr), ENODEV) << type;
        EXPECT_EQ(cl_quorum_configure(map, 1, nullptr), ENODEV) << type;
        yo_delete(&map);
        EXPECT_EQ(logs.count(std::string("quorum method ") + type + " is not available on this node"), 2);
        EXPECT_EQ(cl_quorum_configuration()->type, CL_QUORUM_MAJORITY);
    }
    cl_quorum_shutdown(nullptr);
}

} // namespace
