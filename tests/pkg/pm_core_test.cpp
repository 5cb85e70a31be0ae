// The package manager's frame on a database written by the configuration
// writers: start-up in order and its failures, the packages loaded with
// their empty status entries, the status published here and to every
// other node, the dispatch whose unknown events stop the daemon, and the
// node failure with its kills.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_private.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::PmDb;
using hmtest::PmRecorder;

struct PmCore : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void TearDown() override { pm_reset(); }
};

// The status entry of a package on this node: its value, or empty.
std::vector<uint8_t> entry(const char *name, bool *exists = nullptr)
{
    int rc = -1;
    std::vector<uint8_t> v = hmtest::pm_status_entry(ST_PACKAGE, name, &rc);
    if (exists != nullptr)
        *exists = rc == 0;
    return v;
}

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

TEST_F(PmCore, StartsInOrderWithPackagesAndTheirEmptyEntries)
{
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, three, ""},
             {"pkgB", 8, P_MULTI_NODE, {{3, 1}, {1, 2}, {2, 3}}, ""},
             {"lonely", 9, P_FAILOVER_TYPE, {}, ""}});
    ASSERT_TRUE(db.ok);
    hmtest::LogCapture log;
    ASSERT_EQ(0, pm_init(0, 300));
    EXPECT_EQ(3, pm_package_count());
    EXPECT_EQ(-1, pkg_coordinator);
    EXPECT_EQ(0, active_coordinator);
    EXPECT_EQ(0, p_unlimited_config);
    EXPECT_EQ(std::vector<std::string>{PM_MODULE_VERSION_ID}, rec.calls.declared);
    EXPECT_EQ(1, rec.calls.bind_calls);
    EXPECT_EQ(1, rec.calls.status_callbacks);
    EXPECT_EQ((std::vector<std::string>{"/pkgs", "/nodes/*/capacities", "/cluster/weight_defaults"}),
              rec.calls.config_patterns);
    EXPECT_EQ(1, log.count("No target nodes for package lonely.\n"));
    EXPECT_EQ(2, log.count("pm_config: Node target ID = 3\n"));
    for (const char *name : {"pkgA", "pkgB", "lonely"}) {
        bool exists = false;
        EXPECT_TRUE(entry(name, &exists).empty()) << name << ": created empty";
        EXPECT_TRUE(exists) << name;
    }
    // Configured order 3, 1, 2 of pkgB's nodes as loaded.
    std::vector<uint32_t> ids;
    for (p_node *n : cf_each<p_node>(pm_find_pkg(8)->p_nodes))
        ids.push_back(pm_w(n->node_info[PN_NODE_ID]));
    EXPECT_EQ((std::vector<uint32_t>{3, 1, 2}), ids);
    EXPECT_TRUE(rec.calls.sends.empty()) << "nothing is published at start";
}

TEST_F(PmCore, StatusEntriesAreOneBlockPerNodeAndReachEveryOtherNode)
{
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgB", 8, P_MULTI_NODE, three, ""},
             {"lonely", 9, P_FAILOVER_TYPE, {}, ""}});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    pkg_incarnation = 6;
    struct Row {
        const char *name;
        uint32_t id;
        uint32_t items;
    };
    for (const Row &r : {Row{"pkgA", 7, 3}, Row{"pkgB", 8, 3}, Row{"lonely", 9, 0}}) {
        SCOPED_TRACE(r.name);
        rec.calls = hmtest::PmCalls{};
        pm_set_status(pm_find_pkg(r.id), 1);
        EXPECT_TRUE(rec.calls.sends.empty()) << "local only";
        std::vector<uint8_t> v = entry(r.name);
        ASSERT_EQ(0, pt_check_received(v.data(), v.size()));
        EXPECT_EQ(48u, pt_get_global_size(v.data()));
        EXPECT_EQ(r.items, pt_get_num_items(v.data()));
        EXPECT_EQ(48u, pt_get_item_size(v.data()));
        EXPECT_EQ(r.items == 3 ? 192u : 48u,
                  pt_get_global_size(v.data()) + pt_get_num_items(v.data()) * pt_get_item_size(v.data()));
        const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(v.data()));
        const uint32_t head[] = {0, 5, 1, 6};
        for (int w = 0; w < 4; w++)
            EXPECT_EQ(head[w], hm_get_be32(g + 4 * w)) << "global word " << w;
        EXPECT_EQ(uint32_t(-1), hm_get_be32(g + 4 * PC_OWNER));
        for (uint32_t i = 0; i < r.items; i++) {
            const uint8_t *item = static_cast<const uint8_t *>(pt_get_item(v.data(), i));
            for (int w = 0; w < 4; w++)
                EXPECT_EQ(head[w], hm_get_be32(item + 4 * w)) << "item " << i << " word " << w;
            EXPECT_EQ(i + 1, hm_get_be32(item + 4 * PN_NODE_ID));
            EXPECT_EQ(uint32_t(P_NOT_OWNED), hm_get_be32(item + 4 * PN_STATE));
        }

        // To every node: one UPDATE_SDB_REQ carrying the value.
        pm_set_status(pm_find_pkg(r.id), 0);
        ASSERT_EQ(1u, rec.calls.sends.size());
        const hmtest::PmSent &s = rec.calls.sends[0];
        EXPECT_EQ(PM_REQ_LEN + v.size(), s.data.size());
        EXPECT_TRUE(s.nodes.empty()) << "all nodes";
        EXPECT_EQ(0x01u, s.flags) << "no replies";
        pm_req q{};
        ASSERT_EQ(0, pm_req_decode(s.data.data(), s.data.size(), &q));
        EXPECT_EQ(uint32_t(UPDATE_SDB_REQ), q.op);
        EXPECT_EQ(0u, q.sub_op);
        EXPECT_EQ(r.id, q.package_id);
        EXPECT_EQ(6u, q.incarnation);
        EXPECT_EQ(uint32_t(v.size()), q.attach_length);
        EXPECT_EQ(68u, q.attach_offset);
        EXPECT_EQ(v, std::vector<uint8_t>(s.data.begin() + 68, s.data.end()));
    }
    // Nobody to address (11) is not an error.
    rec.calls.send_rc = EAGAIN;
    pm_set_status(pm_find_pkg(7), 0);
    pkg_incarnation = 0;
}

TEST_F(PmCore, NoPackagesNoEntries)
{
    PmRecorder rec;
    PmDb db({});
    ASSERT_TRUE(db.ok);
    hmtest::LogCapture log;
    ASSERT_EQ(0, pm_init(0, 300));
    EXPECT_EQ(0, pm_package_count());
    EXPECT_EQ(1, log.count("No packages in configuration list.\n"));
    cl_list requests, results;
    cl_list_init(&requests);
    cl_list_init(&results);
    ASSERT_EQ(0, st_add_lookup_request(0, ST_PACKAGE, nullptr, ST_LOOKUP_ANY_NAME, &requests));
    ASSERT_EQ(0, st_private_lookup(&requests, &results));
    EXPECT_EQ(0, results.count);
    st_free_lookup_results(&results);
    st_free_lookup_requests(&requests);
}

// The node failure, kills recorded in order.
TEST_F(PmCore, NodeFailureKills)
{
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, "/tmp/pm_core_test_script.log"},
             {"pkgB", 8, P_FAILOVER_TYPE, three, ""},
             {"HM-CFS-pkg", 9, P_SYSTEM_MULTI_NODE, three, "/tmp/pm_core_test_cfs.log"}},
            {{"CFS_SMNP_FAIL_KILL_CLUSTER", "TrUe"}});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    struct Row {
        const char *what;
        uint32_t id; // 0: no package
        std::vector<std::string> acts;
    };
    const Row rows[] = {
        {"the package manager itself", 0, {"kill 1 1 The package manager had an internal error"}},
        {"a package with a script log", 7, {"sync /tmp/pm_core_test_script.log", "failfast A crucial package failed"}},
        {"a package without one", 8, {"failfast A crucial package failed"}},
        {"the cluster file system package", 9,
         {"kill 0 1 Probable CVM failure: collecting system cores Symantec", "failfast A crucial package failed"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rec.calls.acts.clear();
        pm_fail_node(r.id != 0 ? pm_find_pkg(r.id) : nullptr);
        EXPECT_EQ(r.acts, rec.calls.acts);
    }
}

TEST_F(PmCore, TheClusterFileSystemPackageKillsOnlyThisNodeUnlessAsked)
{
    PmRecorder rec;
    PmDb db({{"HM-CFS-pkg", 9, P_SYSTEM_MULTI_NODE, three, "/tmp/pm_core_test_cfs.log"}},
            {{"CFS_SMNP_FAIL_KILL_CLUSTER", "no"}});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    pm_fail_node(pm_find_pkg(9));
    EXPECT_EQ((std::vector<std::string>{"sync /tmp/pm_core_test_cfs.log", "failfast A crucial package failed"}),
              rec.calls.acts);
}

// A cluster status change is handed back to the store also when its value
// cannot be read (nothing starts).
TEST_F(PmCore, UnreadableClusterStatusChangeIsReleased)
{
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    hmtest::LogCapture log;
    ASSERT_EQ(0, st_create(0, ST_CLUSTER, "CLUSTER_STATUS_NAME"));
    cl_event_queue *q = cl_create_event_queue("status watcher", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    // A callback after the package manager's (priority 50) sees the change
    // only once the package manager has acknowledged it.
    ASSERT_EQ(0, st_set_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", 50, nullptr, pm_event_queue, 0));
    ASSERT_EQ(0, st_set_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", 0, nullptr, q, 0));
    ASSERT_EQ(0, st_set_status(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", 3, "abc", 0, nullptr));
    EXPECT_EQ(0, cl_event_queue_size(q));
    cl_event *e = cl_first_event(pm_event_queue);
    ASSERT_NE(nullptr, e);
    cl_remove_event(pm_event_queue, e);
    pm_event_handler(e);
    EXPECT_EQ(1, log.count("pm_reconfig: cluster status of 3 bytes cannot be read; ignored."));
    EXPECT_EQ(uint32_t(PM_NONE), pm_reform_state);
    ASSERT_EQ(1, cl_event_queue_size(q));
    cl_event *seen = cl_dequeue_event(q);
    auto *req = static_cast<st_request *>(cl_get_event(seen));
    cl_set_event(seen, nullptr, nullptr);
    st_done(req);
    cl_delete_event(seen);
    st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", q, 0);
    st_delete_callback_e(0, ST_CLUSTER, "CLUSTER_STATUS_NAME", pm_event_queue, 0);
    cl_delete_event_queue(q);
}

using PmCoreDeathTest = PmCore;

// Each failing step of start-up logs its line and stops with its reason.
TEST_F(PmCoreDeathTest, StartUpFailuresStopTheDaemon)
{
    struct Row {
        const char *what;
        void (*arrange)(hmtest::PmCalls &);
        const char *expect;
    };
    const Row rows[] = {
        {"bind", [](hmtest::PmCalls &c) { c.bind_rc = EINVAL; },
         "Package communication bind failed.\n(.|\n)*Aborting: .*\\(Package configuration failed.\\)"},
        {"status callback", [](hmtest::PmCalls &c) { c.status_cb_rc = ENOENT; },
         "Package set up of callbacks failed.\n(.|\n)*Aborting: .*\\(Package configuration failed.\\)"},
        {"packages", [](hmtest::PmCalls &c) { c.config_cb_rc["/pkgs"] = EEXIST; },
         "Package set up of configuration notification failed.\n(.|\n)*Aborting"},
        {"capacities", [](hmtest::PmCalls &c) { c.config_cb_rc["/nodes/*/capacities"] = EEXIST; },
         "Package set up of capacity configuration notification failed.\n(.|\n)*Aborting"},
        {"weight defaults", [](hmtest::PmCalls &c) { c.config_cb_rc["/cluster/weight_defaults"] = EEXIST; },
         "Package set up of weight default configuration notification failed.\n(.|\n)*Aborting"},
    };
    PmRecorder rec;
    PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_TRUE(db.ok);
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        rec.calls = hmtest::PmCalls{};
        r.arrange(rec.calls);
        EXPECT_DEATH((hmtest::pm_death_prepare(), pm_init(0, 300)), r.expect);
    }
    // Without a database the packages cannot be loaded.
    db.db.remove();
    rec.calls = hmtest::PmCalls{};
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_init(0, 300)),
                 "Unable to load packages from CDB.\n(.|\n)*Package initialization failed.\n(.|\n)*Aborting: "
                 ".*\\(Package configuration failed.\\)");
}

// Each unknown event type, timer, status type or private kind stops the
// daemon with its text.
TEST_F(PmCoreDeathTest, UnknownEventsStopTheDaemon)
{
    PmRecorder rec;
    PmDb db({});
    ASSERT_TRUE(db.ok);
    ASSERT_EQ(0, pm_init(0, 300));
    auto timer = [](const char *name) {
        auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
        t->name = hm_strdup(name);
        return cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
            hm_free(static_cast<cl_timer2_event *>(p)->name);
            hm_free(p);
        });
    };
    auto status = [](uint32_t type) {
        auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
        r->type = type;
        return cl_create_event(CL_STATUS_EVENT, r, nullptr);
    };
    auto priv = [](uint32_t kind) {
        auto *p = static_cast<pm_private_event *>(hm_alloc(sizeof(pm_private_event)));
        p->kind = kind;
        return cl_create_event(CL_PRIVATE_EVENT, p, nullptr);
    };
    auto shutdown = [](uint32_t first) {
        auto *s = static_cast<pm_shutdown_event *>(hm_alloc(sizeof(pm_shutdown_event)));
        s->one = first;
        return cl_create_event(CL_SHUTDOWN_EVENT, s, nullptr);
    };
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_event_handler(cl_create_event(CL_UTD_MSG_EVENT, nullptr, nullptr))),
                 "Unknown package event type: 26\n(.|\n)*Aborting: .*\\(Good bye");
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_event_handler(timer("pkg other timeout"))),
                 "Aborting: .*\\(Unknown timer event type");
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_event_handler(status(ST_INTERFACE))),
                 "Aborting: .*\\(Unknown status event type");
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_event_handler(priv(2))),
                 "Aborting: .*\\(Unknown Package manager private event type");
    EXPECT_DEATH((hmtest::pm_death_prepare(), pm_event_handler(shutdown(2))),
                 "Aborting: .*\\(Unknown Package manager private event type");
    // The retry timer of a clear of detached nodes begins the clear again
    // (refused here: it is retried).
    hmtest::LogCapture log;
    pm_detach_hooks.trans_begin = [](cl_event_queue *) { return -1; };
    pm_event_handler(timer("pkg clear detached trans retry timer"));
    pm_detach_hooks = {};
    EXPECT_EQ(1, log.count("Beginning auto trans to clear detached packages"));
    EXPECT_EQ(1, log.count("Reattach auto trans begin failed. Retrying."));
}

} // namespace
