// Package services on the owner: a service entry going down under a
// running package (stale process ids, other owners, maintenance, unknown
// services, fail-fast, type-25 entries), events held while the package
// starts, the answer to a reset of a restart count, and service
// maintenance asked of the service daemon.
#include <gtest/gtest.h>

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "daemon/support/daemon_loop.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_world.h"
#include "servsen/cld_servsen.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

// The value of a service entry: package, pid, status in the global words.
std::vector<uint8_t> entry_value(uint32_t pkg_id, int32_t pid, uint32_t status)
{
    void *pt = alloc_passthru(48, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    const uint32_t w[12] = {0, 3, 1, 0, 1, pkg_id, (uint32_t)pid, status, 2, 0, 0, 0};
    for (int i = 0; i < 12; i++)
        hm_put_be32(g + 4 * i, w[i]);
    std::vector<uint8_t> out(static_cast<uint8_t *>(pt), static_cast<uint8_t *>(pt) + pt_get_size(pt));
    hm_free(pt);
    return out;
}

cl_event *entry_event(uint32_t type, const std::string &name, const std::vector<uint8_t> &value)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = type;
    r->flags = ST_REQUEST_INITIAL_VALUE;
    r->name = hm_strdup(name.c_str());
    r->value = hm_alloc(value.size() + 1);
    memcpy(r->value, value.data(), value.size());
    r->value_size = (uint32_t)value.size();
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

void set_entry(uint32_t type, const std::string &name, const std::vector<uint8_t> &value)
{
    if (!st_status_exists(0, type, name.c_str())) {
        ASSERT_EQ(0, st_create(0, type, name.c_str()));
    }
    ASSERT_EQ(0, st_set_status(0, type, name.c_str(), (uint32_t)value.size(), value.data(), 0, nullptr));
}

struct PmService : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        ASSERT_NE(nullptr, a);
        add_service("svc", 0);
        add_service("ffsvc", PM_SERVICE_FAIL_FAST);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        own(1, P_RUNNING);
    }
    void TearDown() override
    {
        active_coordinator = 0;
        for (const char *n : {"svc", "ffsvc"})
            if (st_status_exists(0, ST_SERVICE, n))
                st_delete(0, ST_SERVICE, n);
    }
    void add_service(const char *name, uint32_t flags)
    {
        auto *s = cf_append<bc_p_service>(a->p_config->services);
        snprintf(s->service.service_name, sizeof s->service.service_name, "%s", name);
        s->service.flags = htonl(flags);
    }
    void own(int32_t owner, uint32_t state)
    {
        pm_set_w(a->p_owner_info[PO_OWNER], (uint32_t)owner);
        pm_set_w(a->p_owner_info[PO_STATE], state);
    }
    std::vector<hmtest::PmPartCall> notes() { return parts.of("pm_setup_notify_request"); }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr;
};

TEST_F(PmService, AServiceGoingDownFailsItsRunningPackageHereAndNothingElse)
{
    // The generic resources' entries (type 26) are registered the same way.
    EXPECT_EQ((std::vector<uint32_t>{ST_SERVICE, ST_PR_SERVICE, ST_GENERIC_RESOURCE}),
              rec.calls.service_callback_types);
    EXPECT_EQ(1, rec.calls.script_callbacks);
    struct Row {
        const char *what;
        std::function<void()> setup;
        uint32_t type;
        std::string name;
        int32_t pid;
        uint32_t status;
        bool notified;
        bool node_failed;
        const char *line; // logged once, or null
    };
    const std::vector<Row> rows = {
        {"up only logs", [] {}, ST_SERVICE, "svc", 100, PM_SERVICE_UP, false, false,
         "pm_service_status_event: Service svc within package 7 has been set to 2.\n"},
        {"down, the entry's own pid: the package fails here", [] {}, ST_SERVICE, "svc", 100, PM_SERVICE_DOWN, true,
         false, "Service svc in package pkgA has gone down.\n"},
        {"down with another pid: stale, ignored", [] {}, ST_SERVICE, "svc", 99, PM_SERVICE_DOWN, false, false,
         nullptr},
        {"down while the entry is gone: acted on", [] { st_delete(0, ST_SERVICE, "svc"); }, ST_SERVICE, "svc", 100,
         PM_SERVICE_DOWN, true, false, "Service entry may have been removed from SDB."},
        {"down of a package owned elsewhere", [this] { own(2, P_RUNNING); }, ST_SERVICE, "svc", 100, PM_SERVICE_DOWN,
         false, false, nullptr},
        {"down while in maintenance here", [this] { a->p_local_flags |= P_NODE_MAINTENANCE; }, ST_SERVICE, "svc",
         100, PM_SERVICE_DOWN, false, false,
         "Since package pkgA is in maintenance mode, the status of services will not impact the status of the "
         "package.\n"},
        {"down of a service not configured", [] {}, ST_SERVICE, "gone", 100, PM_SERVICE_DOWN, false, false,
         "Service gone in package pkgA not found in list.\n"},
        {"down of a halting package", [this] { own(1, P_HALTING); }, ST_SERVICE, "svc", 100, PM_SERVICE_DOWN, false,
         false, nullptr},
        {"a type-25 entry fails the package without a lookup", [] {}, ST_PR_SERVICE, "pr.pkgA", 100,
         PM_SERVICE_DOWN, true, false, nullptr},
        {"fail fast fails the node", [] {}, ST_SERVICE, "ffsvc", 100, PM_SERVICE_DOWN, false, true,
         "Service fail fast is set. Node will be failed.\n"},
        {"an unknown status value is ignored", [] {}, ST_SERVICE, "svc", 100, 9, false, false,
         "Service svc has an unknown status 9; ignored.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        own(1, P_RUNNING);
        a->p_local_flags &= ~P_NODE_MAINTENANCE;
        parts.calls.clear();
        rec.calls.acts.clear();
        for (const char *n : {"svc", "ffsvc"})
            set_entry(ST_SERVICE, n, entry_value(7, 100, PM_SERVICE_UP));
        r.setup();
        hmtest::LogCapture log;
        pm_event_handler(entry_event(r.type, r.name, entry_value(7, r.pid, r.status)));
        auto n = notes();
        if (r.notified) {
            ASSERT_EQ(1u, n.size());
            EXPECT_EQ(uint32_t(P_NOTIFY_NODE_DISABLE_FAIL_WAIT), n[0].op);
            EXPECT_EQ(5u, n[0].status);
        } else {
            EXPECT_TRUE(n.empty());
        }
        bool failed = false;
        for (const auto &act : rec.calls.acts)
            failed = failed || act.rfind("failfast", 0) == 0;
        EXPECT_EQ(r.node_failed, failed);
        if (r.line != nullptr) {
            EXPECT_EQ(1, log.count(r.line));
        }
        EXPECT_EQ(r.type == ST_SERVICE && (r.notified || r.node_failed) ? 1 : 0,
                  log.count("Service " + r.name + " in package pkgA has gone down.\n"));
    }
}

TEST_F(PmService, AnUnreadableEntryIsLoggedAndIgnored)
{
    hmtest::LogCapture log;
    pm_event_handler(entry_event(ST_SERVICE, "svc", {0, 0, 0, 1}));
    EXPECT_TRUE(notes().empty());
    EXPECT_EQ(1, log.count("The status of service svc cannot be read; ignored.\n"));
}

TEST_F(PmService, ADownWhileStartingIsHeldAndHandledInTheStateReached)
{
    struct Row {
        uint32_t reached;
        bool notified;
    };
    for (const Row &r : {Row{P_RUNNING, true}, Row{P_NOT_OWNED, false}}) {
        SCOPED_TRACE(pkg_p_state_string(r.reached));
        parts.calls.clear();
        set_entry(ST_SERVICE, "svc", entry_value(7, 100, PM_SERVICE_DOWN));
        own(1, P_STARTING);
        pm_event_handler(entry_event(ST_SERVICE, "svc", entry_value(7, 100, PM_SERVICE_DOWN)));
        EXPECT_TRUE(notes().empty());
        EXPECT_EQ(1, cl_event_queue_size(a->p_owner_status_events));
        own(1, r.reached);
        pm_check_and_deliver_owner_status_events(a);
        EXPECT_EQ(0, cl_event_queue_size(a->p_owner_status_events));
        EXPECT_EQ(r.notified ? 1u : 0u, notes().size());
    }
}

TEST_F(PmService, AResetIsAnsweredWithTheServiceDaemonsResult)
{
    struct Row {
        int32_t result;
        uint32_t reform_state;
        int64_t answer; // -1: none
        bool flagged = true; // the request's flags bit 0 (group messaging delivers it clear)
    };
    const std::vector<Row> rows = {{0, PM_NONE, 0},          {ENOENT, PM_NONE, EACCES}, {EBUSY, PM_NONE, EBUSY},
                                   {0, 2, -1},               {0, PM_NONE, 0, false},    {ENOENT, PM_NONE, EACCES, false},
                                   {0, 2, -1, false}};
    for (const Row &r : rows) {
        SCOPED_TRACE(::testing::Message() << r.result << (r.flagged ? " flagged" : " unflagged"));
        rec.calls.replies.clear();
        void *element = nullptr;
        uint32_t id = pm_service_allocate_reset_req(
            "svc", 7, hmtest::pm_received(1, r.flagged, hmtest::pm_request(RESET_RC_REQ, 7, {'s', 'v', 'c', 0})),
            &element);
        ASSERT_EQ(element, pm_service_lookup_reset_req(id));
        EXPECT_EQ(7u, pm_service_reset_req_get_pkg_id(element));
        auto *e = static_cast<ss_reset_rc_event *>(hm_alloc(sizeof(ss_reset_rc_event)));
        e->cookie = (void *)(uintptr_t)id;
        snprintf(e->service_name, sizeof e->service_name, "svc");
        e->result = r.result;
        pm_reform_state = r.reform_state;
        pm_event_handler(cl_create_event(CL_SERVICE_RESET_RC_EVENT, e, [](void *p) { hm_free(p); }));
        pm_reform_state = PM_NONE;
        if (r.answer < 0) {
            EXPECT_TRUE(rec.calls.replies.empty());
        } else {
            ASSERT_EQ(1u, rec.calls.replies.size());
            EXPECT_EQ(uint32_t(r.answer), hmtest::pm_answer(rec.calls.replies[0]).status);
        }
        EXPECT_EQ(0u, pm_service_reset_req_count());
        EXPECT_EQ(nullptr, pm_service_lookup_reset_req(id));
    }
}

TEST_F(PmService, MaintenanceAsksTheServiceDaemonWithTheConfiguredServices)
{
    std::string conf = "--- v1\nservice_name:\n  - service_name: svc\n    service_halt_timeout: 30\n"
                       "  - service_name: ffsvc\n    service_halt_timeout: 5\n    service_halt_on_maintenance: yes\n";
    // Without its configuration object nothing is asked and the change fails.
    EXPECT_EQ(0, pm_service_maintenance(a, 1));
    ASSERT_TRUE(db.put_raw("/pkgs/pkgA/config", std::vector<uint8_t>(conf.begin(), conf.end() + 1)));
    EXPECT_EQ(1, pm_service_maintenance(a, 2));
    ASSERT_EQ(1u, rec.calls.acts.size());
    EXPECT_EQ("maintenance 2 svc [svc:30 ffsvc:5 ]", rec.calls.acts[0]);
    // A package without services needs nothing of the daemon.
    while (void *s = cl_list_dequeue(&a->p_config->services))
        hm_free(s);
    rec.calls.acts.clear();
    EXPECT_EQ(1, pm_service_maintenance(a, 1));
    EXPECT_TRUE(rec.calls.acts.empty());
}

TEST_F(PmService, ChecksOfTheServicesEntriesNameWhatStillRunsAndWhatIsMissing)
{
    set_entry(ST_SERVICE, "svc", entry_value(7, 100, PM_SERVICE_UP));
    {
        hmtest::LogCapture log;
        pm_check_service_status(a);
        EXPECT_EQ(1, log.count("Warning: Service svc in package pkgA is still running.\n"));
        EXPECT_EQ(1, log.count("Failed to get status for service ffsvc in package pkgA.\n"));
        EXPECT_EQ(0, pm_check_service_status_for_maintenance(a));
    }
    set_entry(ST_SERVICE, "ffsvc", entry_value(7, 101, PM_SERVICE_DOWN));
    hmtest::LogCapture log;
    pm_check_service_status(a);
    EXPECT_EQ(0, log.count("ffsvc in package pkgA is still running"));
    EXPECT_EQ(1, pm_check_service_status_for_maintenance(a));
}

} // namespace
