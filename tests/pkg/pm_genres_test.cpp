// Generic resources of packages on the owner: what a change of a type-26
// entry notifies for each package that lists the resource (eligibility,
// failure under a running package, changes that mean nothing), changes
// held while the package starts, re-forms or changes its configuration,
// the resource check of the owner evaluation and of a package start, and
// values that cannot be read.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon/support/daemon_loop.h"
#include "pkg/pm_genres.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_run_halt.h"
#include "pkg/support/pm_loop.h"
#include "pkg/support/pm_world.h"
#include "statdb/statdb.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo_text.h"

namespace {

const std::vector<std::pair<uint32_t, uint32_t>> three = {{1, 1}, {2, 2}, {3, 3}};

struct Use {
    std::string pkg, eval, criteria;
};
struct Res {
    std::string name, type;
    std::vector<Use> uses;
};

// The stored value of "/generic_resources": the yo text with its NUL.
std::vector<uint8_t> resources_value(const std::vector<Res> &rs)
{
    yo *list = yo_list_create();
    for (const Res &r : rs) {
        yo *m = yo_map_create();
        yo_set_string(m, "genres_name", r.name.c_str());
        yo_set_string(m, "genres_type", r.type.c_str());
        yo *pkgs = yo_list_create();
        for (const Use &u : r.uses) {
            yo *e = yo_map_create();
            yo_set_string(e, "pkg_name", u.pkg.c_str());
            yo_set_string(e, "eval_type", u.eval.c_str());
            if (!u.criteria.empty())
                yo_set_string(e, "up_criteria", u.criteria.c_str());
            yo_list_append(pkgs, e);
        }
        yo_map_set(m, "pkgs", pkgs);
        yo_list_append(list, m);
    }
    size_t len = 0;
    char *t = yo_serialize(list, &len);
    std::vector<uint8_t> out(t, t + len);
    hm_free(t);
    yo_delete(&list);
    return out;
}

// pkgA (7) and pkgB (8) share gr_during; pkgA alone needs gr_before before
// it starts and gr_ext (extended, above 10) while it runs.
const std::vector<Res> configured = {
    {"gr_before", "simple", {{"pkgA", "BEFORE_package_start", ""}}},
    {"gr_during", "simple", {{"pkgA", "during_package_start", ""}, {"pkgB", "during_package_start", ""}}},
    {"gr_ext", "extended", {{"pkgA", "during_package_start", ">10"}}},
};

// A type-26 entry's value: state and value in the global part.
std::vector<uint8_t> entry_value(uint32_t state, uint32_t value, uint32_t global_size = 24)
{
    void *pt = alloc_passthru(global_size, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    if (global_size >= 24) {
        hm_put_be32(g + 16, state);
        hm_put_be32(g + 20, value);
    }
    std::vector<uint8_t> out(static_cast<uint8_t *>(pt), static_cast<uint8_t *>(pt) + pt_get_size(pt));
    hm_free(pt);
    return out;
}

cl_event *entry_event(const std::string &name, const std::vector<uint8_t> &value,
                      uint32_t flags = ST_REQUEST_INITIAL_VALUE)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = ST_GENERIC_RESOURCE;
    r->flags = flags;
    r->name = hm_strdup(name.c_str());
    r->value = hm_alloc(value.size() + 1);
    memcpy(r->value, value.data(), value.size());
    r->value_size = (uint32_t)value.size();
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

void set_entry(const std::string &name, const std::vector<uint8_t> &value)
{
    if (!st_status_exists(0, ST_GENERIC_RESOURCE, name.c_str())) {
        ASSERT_EQ(0, st_create(0, ST_GENERIC_RESOURCE, name.c_str()));
    }
    ASSERT_EQ(0, st_set_status(0, ST_GENERIC_RESOURCE, name.c_str(), (uint32_t)value.size(), value.data(), 0,
                               nullptr));
}

void clear_entries()
{
    for (const char *n : {"gr_before", "gr_during", "gr_ext"})
        if (st_status_exists(0, ST_GENERIC_RESOURCE, n))
            st_delete(0, ST_GENERIC_RESOURCE, n);
}

struct Note {
    uint32_t package, op, reason;
    bool operator==(const Note &o) const { return package == o.package && op == o.op && reason == o.reason; }
};
std::ostream &operator<<(std::ostream &os, const Note &n)
{
    return os << "{" << n.package << " op " << n.op << " reason " << n.reason << "}";
}

struct PmGenres : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(db.put_raw("/generic_resources", resources_value(configured)));
        parts.table.pm_genres_check_package = pm_genres_check_package_here;
        parts.install();
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        b = pm_find_pkg(8);
        ASSERT_NE(nullptr, a);
        ASSERT_NE(nullptr, b);
        // Everything up: this node may run both.
        set_entry("gr_before", entry_value(PM_GENRES_UP, 0));
        set_entry("gr_during", entry_value(PM_GENRES_UP, 0));
        set_entry("gr_ext", entry_value(PM_GENRES_UP, 20));
    }
    void TearDown() override
    {
        pm_reform_state = PM_NONE;
        clear_entries();
    }
    static void own(pm_package *p, int32_t owner, uint32_t state)
    {
        pm_set_w(p->p_owner_info[PO_OWNER], (uint32_t)owner);
        pm_set_w(p->p_owner_info[PO_STATE], state);
    }
    // The entry changes in the store and its event reaches the package
    // manager, as the store would deliver it.
    static void change(const std::string &name, uint32_t state, uint32_t value)
    {
        auto v = entry_value(state, value);
        set_entry(name, v);
        pm_event_handler(entry_event(name, v));
    }
    std::vector<Note> notes() const
    {
        std::vector<Note> out;
        for (const auto &c : parts.of("pm_setup_notify_request"))
            out.push_back({c.package, c.op, c.status});
        return out;
    }
    hmtest::PmRecorder rec;
    hmtest::PmPartsRecorder parts;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE, three, ""}, {"pkgB", 8, P_FAILOVER_TYPE, three, ""}}};
    pm_package *a = nullptr;
    pm_package *b = nullptr;
};

TEST_F(PmGenres, AChangeNotifiesWhatItMeansForEachPackageThatListsTheResource)
{
    const uint32_t me = 1, other = 2;
    struct Row {
        const char *what;
        std::function<void(PmGenres &)> arrange;
        const char *resource;
        uint32_t state, value;
        std::vector<Note> expect;
        const char *line; // logged, or null
    };
    auto owned = [](int32_t owner, uint32_t state, uint32_t flags = 0) {
        return [=](PmGenres &t) {
            own(t.a, owner, state);
            t.a->p_local_flags |= flags;
        };
    };
    const Row rows[] = {
        {"before, down where it does not run", owned(-1, P_NOT_OWNED), "gr_before", PM_GENRES_DOWN, 0,
         {{7, P_NOTIFY_NOT_ELIGIBLE, 15}}, "generic resource down, notify not eligible"},
        {"before, up again where it does not run", owned(-1, P_NOT_OWNED), "gr_before", PM_GENRES_UP, 0,
         {{7, P_NOTIFY_OWNERSHIP, 0}}, "notify ownership"},
        {"before, up on a node whose switching is off",
         [](PmGenres &t) {
             own(t.a, -1, P_NOT_OWNED);
             t.a->p_local_flags &= ~P_NODE_ENABLED;
         },
         "gr_before", PM_GENRES_UP, 0, {{7, P_NOTIFY_NOT_ELIGIBLE, 15}}, "pm_genres_check: notify not eligible"},
        {"before, up under the running package", owned(me, P_RUNNING), "gr_before", PM_GENRES_UP, 0, {}, nullptr},
        {"before, down under the running package", owned(me, P_RUNNING), "gr_before", PM_GENRES_DOWN, 0,
         {{7, P_NOTIFY_NOT_ELIGIBLE, 15}, {7, P_NOTIFY_FAIL_WAIT, 15}},
         "Generic resource gr_before in package pkgA has gone down."},
        {"during, down under the running package", owned(me, P_RUNNING), "gr_during", PM_GENRES_DOWN, 0,
         {{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}, "Disabled node node1 from running package pkgA."},
        {"during, up under the running package", owned(me, P_RUNNING), "gr_during", PM_GENRES_UP, 0, {}, nullptr},
        {"during, down where another node runs it", owned(other, P_RUNNING), "gr_during", PM_GENRES_DOWN, 0, {},
         nullptr},
        {"during, down where it does not run", owned(-1, P_NOT_OWNED), "gr_during", PM_GENRES_DOWN, 0, {}, nullptr},
        {"extended, below its criteria", owned(me, P_RUNNING), "gr_ext", PM_GENRES_UP, 5,
         {{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}},
         "Generic resource gr_ext in package pkgA does not satisfy the 'up_criteria': >10."},
        {"extended, above its criteria", owned(me, P_RUNNING), "gr_ext", PM_GENRES_UP, 11, {}, nullptr},
        {"extended, value 0", owned(me, P_RUNNING), "gr_ext", PM_GENRES_DOWN, 0, {}, nullptr},
        {"simple, state 0", owned(me, P_RUNNING), "gr_during", PM_GENRES_UNINITIALIZED, 0, {}, nullptr},
        {"detached", owned(me, P_RUNNING), "gr_during", PM_GENRES_DETACHED, 0, {}, nullptr},
        {"detached, before", owned(-1, P_NOT_OWNED), "gr_before", PM_GENRES_DETACHED, 0, {}, nullptr},
        {"running in maintenance", owned(me, P_RUNNING, P_NODE_MAINTENANCE), "gr_during", PM_GENRES_DOWN, 0, {},
         "Since package pkgA is in maintenance mode, the status of generic resource gr_during will not impact"},
        {"a state no daemon writes", owned(me, P_RUNNING), "gr_during", 7, 0, {},
         "Generic resource gr_during has an unknown state 7; ignored."},
        {"a resource nobody configured", owned(me, P_RUNNING), "gr_other", PM_GENRES_DOWN, 0, {}, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        own(a, -1, P_NOT_OWNED);
        own(b, -1, P_NOT_OWNED);
        a->p_local_flags = P_NODE_ENABLED;
        set_entry("gr_before", entry_value(PM_GENRES_UP, 0));
        r.arrange(*this);
        parts.calls.clear();
        hmtest::LogCapture log;
        change(r.resource, r.state, r.value);
        EXPECT_EQ(r.expect, notes());
        if (r.line != nullptr) {
            EXPECT_EQ(1, log.count(r.line)) << r.line;
        }
        EXPECT_EQ(0, cl_event_queue_size(a->p_owner_status_events));
    }
}

// One resource, two packages running here: both fail; while one starts,
// the change waits on it and later touches that package alone.
TEST_F(PmGenres, AChangeWhileThePackageStartsWaitsOnItAndIsReplayedForItAlone)
{
    own(a, 1, P_RUNNING);
    own(b, 1, P_RUNNING);
    change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_EQ((std::vector<Note>{{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}, {8, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}),
              notes());

    parts.calls.clear();
    own(a, 1, P_STARTING);
    hmtest::LogCapture log;
    change("gr_during", PM_GENRES_UP, 0);
    change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_EQ((std::vector<Note>{{8, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}), notes());
    EXPECT_EQ(2, cl_event_queue_size(a->p_owner_status_events));
    EXPECT_EQ(2, log.count("Enqueueing generic resource status event for package: pkgA with generic resource: "
                           "gr_during"));
    // Still busy: nothing is delivered.
    pm_check_and_deliver_owner_status_events(a);
    EXPECT_EQ(2, cl_event_queue_size(a->p_owner_status_events));
    // Started: the held up changes nothing, the held down fails pkgA only.
    parts.calls.clear();
    own(a, 1, P_RUNNING);
    pm_check_and_deliver_owner_status_events(a);
    EXPECT_EQ(0, cl_event_queue_size(a->p_owner_status_events));
    EXPECT_EQ((std::vector<Note>{{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}), notes());
}

TEST_F(PmGenres, ChangesWaitForAReformationAndForAConfigurationChange)
{
    own(a, 1, P_RUNNING);
    own(b, 1, P_RUNNING);
    // A reformation: the event waits, first in line, unacknowledged.
    pm_reform_state = PM_NONE + 1;
    change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_TRUE(notes().empty());
    ASSERT_EQ(1, cl_event_queue_size(pm_postponed_owner_events));
    pm_reform_state = PM_NONE;
    pm_event_handler(cl_dequeue_event(pm_postponed_owner_events));
    EXPECT_EQ(2u, notes().size());

    // pkgA's configuration changes: its part waits as a change for pkgA.
    parts.calls.clear();
    a->p_config_state = P_CONFIG_BUSY;
    change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_EQ((std::vector<Note>{{8, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}), notes());
    ASSERT_EQ(1, cl_event_queue_size(pm_postponed_events));
    parts.calls.clear();
    a->p_config_state = P_CONFIG_NONE;
    pm_event_handler(cl_dequeue_event(pm_postponed_events));
    EXPECT_EQ((std::vector<Note>{{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}), notes());
}

TEST_F(PmGenres, TheCheckOfAPackageAsTheOwnerEvaluationAndTheStartAskIt)
{
    struct Row {
        const char *what;
        std::function<void()> arrange;
        int skip, severity, expect;
        std::vector<const char *> lines;
    };
    const Row rows[] = {
        {"all up", [] {}, 1, 1, 1, {}},
        {"during down, skipped", [] { set_entry("gr_during", entry_value(PM_GENRES_DOWN, 0)); }, 1, 1, 1,
         {"Ignoring status check for generic resource: gr_during of type: during_package_start, in package pkgA."}},
        {"during down, checked", [] { set_entry("gr_during", entry_value(PM_GENRES_DOWN, 0)); }, 0, 2, 0,
         {"ERROR: Generic resource: gr_during of type: during_package_start, configured in package pkgA is DOWN."}},
        {"extended below, checked", [] { set_entry("gr_ext", entry_value(PM_GENRES_UP, 3)); }, 0, 2, 0,
         {"ERROR: Generic resource: gr_ext of type: during_package_start, configured in package pkgA does not "
          "satisfy the 'up_criteria': >10."}},
        {"before down, warning", [] { set_entry("gr_before", entry_value(PM_GENRES_DOWN, 0)); }, 1, 1, 0,
         {"Warning: Generic resource: gr_before", "Node node1 cannot own package pkgA\n."}},
        {"before without an entry yet", [] { st_delete(0, ST_GENERIC_RESOURCE, "gr_before"); }, 1, 1, 0,
         {"Warning: Status for generic resource gr_before is not yet available."}},
        {"before uninitialised", [] { set_entry("gr_before", entry_value(PM_GENRES_UNINITIALIZED, 0)); }, 1, 1, 0,
         {"Node node1 cannot own package pkgA\n."}},
        {"during without an entry", [] { st_delete(0, ST_GENERIC_RESOURCE, "gr_during"); }, 0, 2, 1, {}},
        {"an entry too short to read", [] { set_entry("gr_before", entry_value(PM_GENRES_UP, 0, 16)); }, 1, 1, 0,
         {"Status of generic resource gr_before cannot be read"}},
        {"an entry state no daemon writes", [] { set_entry("gr_before", entry_value(9, 0)); }, 1, 1, 0,
         {"Status of generic resource gr_before cannot be read (72 bytes, state 9)"}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        set_entry("gr_before", entry_value(PM_GENRES_UP, 0));
        set_entry("gr_during", entry_value(PM_GENRES_UP, 0));
        set_entry("gr_ext", entry_value(PM_GENRES_UP, 20));
        r.arrange();
        hmtest::LogCapture log;
        EXPECT_EQ(r.expect, pm_genres_check_package_here(a, r.skip, r.severity));
        for (const char *l : r.lines)
            EXPECT_EQ(1, log.count(l)) << l;
        if (r.expect == 1 || r.severity != 1) {
            EXPECT_EQ(0, log.count("cannot own package"));
        }
    }
    // pkgB needs only gr_during.
    set_entry("gr_before", entry_value(PM_GENRES_DOWN, 0));
    EXPECT_EQ(1, pm_genres_check_package_here(b, 0, 2));
    // The owner evaluation: outside maintenance a down before resource
    // makes this node ineligible; in maintenance it is not looked at, and
    // with the override it is, during resources included.
    EXPECT_EQ(0, pm_owner_eval(a));
    a->p_local_flags |= P_NODE_MAINTENANCE;
    EXPECT_EQ(1, pm_owner_eval2(a, 1, 0));
    set_entry("gr_before", entry_value(PM_GENRES_UP, 0));
    set_entry("gr_during", entry_value(PM_GENRES_DOWN, 0));
    EXPECT_EQ(0, pm_owner_eval2(a, 1, 1));
}

// Values that cannot be read are logged and change nothing; a readable
// value afterwards works.
TEST_F(PmGenres, UnreadableConfigurationsAndEntriesAreLoggedAndIgnored)
{
    own(a, 1, P_RUNNING);
    struct Row {
        const char *what;
        std::vector<uint8_t> config; // empty: the configured list
        std::vector<uint8_t> entry;
        const char *line;
    };
    const Row rows[] = {
        {"configuration not yo text", {'x', '{', '{', 0}, entry_value(PM_GENRES_DOWN, 0),
         "is not a list of generic resources; ignored."},
        {"configuration without its NUL", {'y', 'o'}, entry_value(PM_GENRES_DOWN, 0),
         "is not a list of generic resources; ignored."},
        {"configuration empty", {0}, entry_value(PM_GENRES_DOWN, 0), "is empty; no generic resources are used."},
        {"entry of 8 bytes", {}, {0x7f, 0xff, 0xff, 0xfe, 0, 0, 0, 1}, "cannot be read (8 bytes); ignored."},
        {"entry with a short global part", {}, entry_value(PM_GENRES_DOWN, 0, 16), "cannot be read"},
        {"entry whose size word lies",
         {},
         [] {
             auto v = entry_value(PM_GENRES_DOWN, 0);
             hm_put_be32(v.data() + 20, 4096);
             return v;
         }(),
         "cannot be read"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(db.put_raw("/generic_resources", r.config.empty() ? resources_value(configured) : r.config));
        parts.calls.clear();
        hmtest::LogCapture log;
        pm_event_handler(entry_event("gr_during", r.entry));
        EXPECT_TRUE(notes().empty());
        EXPECT_EQ(1, log.count(r.line)) << r.line;
        // The check of a start counts an unreadable configuration as none.
        if (!r.config.empty()) {
            EXPECT_EQ(1, pm_genres_check_package_here(a, 0, 2));
        }
    }
    // A deleted entry says nothing either.
    parts.calls.clear();
    pm_event_handler(entry_event("gr_during", entry_value(PM_GENRES_DOWN, 0), ST_REQUEST_DELETE));
    EXPECT_TRUE(notes().empty());
    // Without the object nothing is configured.
    ASSERT_TRUE(db.remove("/generic_resources"));
    set_entry("gr_before", entry_value(PM_GENRES_DOWN, 0));
    EXPECT_EQ(1, pm_genres_check_package_here(a, 0, 2));
    // Configured again, a readable change acts.
    ASSERT_TRUE(db.put_raw("/generic_resources", resources_value(configured)));
    change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_EQ((std::vector<Note>{{7, P_NOTIFY_NODE_DISABLE_FAIL_WAIT, 15}}), notes());
}

TEST(PmGenresDeathTest, AFailedRegistrationStopsTheStart)
{
    hmtest::daemon_loop_setup();
    hmtest::PmRecorder rec;
    hmtest::PmDb db({{"pkgA", 7, P_FAILOVER_TYPE, three, ""}});
    ASSERT_TRUE(db.ok);
    EXPECT_DEATH(
        {
            hmtest::pm_death_prepare();
            static pm_env env = *pm_env_now;
            env.service_status_callback = [](uint32_t type, cl_event_queue *) {
                return type == ST_GENERIC_RESOURCE ? ENOMEM : 0;
            };
            pm_set_env(&env);
            pm_init(0, 300);
        },
        "Status set callback return value of Cannot allocate memory.\n(.|\n)*Aborting: .*\\(Package Manager "
        "initialization failed during generic resource callback setup.\\)");
}

// The whole owner in one process, scripts for real (pm_loop.h).
struct PmGenresStart : ::testing::Test {
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    void SetUp() override
    {
        ASSERT_TRUE(db.ok);
        ASSERT_TRUE(db.put_raw("/generic_resources", resources_value(configured)));
        ASSERT_EQ(0, pm_init(0, 300));
        a = pm_find_pkg(7);
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}});
        ASSERT_TRUE(scratch.ok());
        std::string run = dir + "/run", halt = dir + "/halt";
        std::ofstream(run) << "#!/bin/sh\necho \"$1\" >> '" << dir << "/trace'\n";
        std::ofstream(halt) << "#!/bin/sh\necho \"$1\" >> '" << dir << "/trace'\n";
        chmod(run.c_str(), 0755);
        chmod(halt.c_str(), 0755);
        snprintf(a->p_config->pkg.run_script, sizeof a->p_config->pkg.run_script, "%s", run.c_str());
        snprintf(a->p_config->pkg.halt_script, sizeof a->p_config->pkg.halt_script, "%s", halt.c_str());
        pm_setup_pe_handle();
        ASSERT_NE(nullptr, pm_pe_handle);
        set_entry("gr_before", entry_value(PM_GENRES_UP, 0));
        set_entry("gr_ext", entry_value(PM_GENRES_UP, 20));
    }
    void TearDown() override
    {
        active_coordinator = 0;
        clear_entries();
    }
    std::vector<uint32_t> reasons_of(uint32_t op) const
    {
        std::vector<uint32_t> out;
        for (const auto &s : loop.sent)
            if (hm_get_be32(s.data.data()) == op)
                out.push_back(hm_get_be32(s.data.data() + 20));
        return out;
    }
    int started() const
    {
        int n = 0;
        for (const auto &s : rec.calls.acts)
            n += s.rfind("rlog Started package pkgA", 0) == 0;
        return n;
    }
    hmtest::PmRecorder rec;
    hmtest::PmLoop loop;
    hmtest::PmDb db{{{"pkgA", 7, P_FAILOVER_TYPE | P_SWITCHING_ENABLED, {{1, 1}, {2, 2}}, ""}}};
    pm_package *a = nullptr;
    hmtest::ScratchRun scratch{"pm_genres_"};
    const std::string dir = scratch.dir();
};

TEST_F(PmGenresStart, ARunScriptThatSucceedsWhileAResourceIsDownIsFollowedByTheHaltScript)
{
    // gr_during is down; it is not looked at before the start.
    set_entry("gr_during", entry_value(PM_GENRES_DOWN, 0));
    hmtest::LogCapture log;
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    loop.pump();
    ASSERT_EQ("start", loop.action);
    loop.drive();
    // The run script succeeded; the resource check sent the halt script.
    ASSERT_EQ("stop", loop.action);
    EXPECT_EQ(1, log.count("Disabled node node1 from running package pkgA."));
    loop.drive();
    EXPECT_EQ("start\nstop\n", hmtest::slurp(dir + "/trace"));
    EXPECT_EQ(std::vector<uint32_t>{15}, reasons_of(P_NOTIFY_NODE_DISABLE));
    EXPECT_TRUE(reasons_of(P_NOTIFY_RUNNING).empty());
    EXPECT_EQ(0, started());
    EXPECT_EQ(0u, a->genres_pending);
    EXPECT_EQ(uint32_t(P_NOT_OWNED), pm_w(a->p_owner_info[PO_STATE]));
}

TEST_F(PmGenresStart, WithEveryResourceUpTheStartEndsRunning)
{
    set_entry("gr_during", entry_value(PM_GENRES_UP, 0));
    pm_setup_notify_request(a, P_NOTIFY_OWNERSHIP, 0);
    loop.pump();
    ASSERT_EQ("start", loop.action);
    loop.drive();
    EXPECT_EQ("start\n", hmtest::slurp(dir + "/trace"));
    EXPECT_EQ(1, started());
    EXPECT_EQ(uint32_t(P_RUNNING), pm_w(a->p_owner_info[PO_STATE]));
    // Then gr_during goes down under it: this node is disabled for it.
    PmGenres::change("gr_during", PM_GENRES_DOWN, 0);
    EXPECT_EQ(std::vector<uint32_t>{15}, reasons_of(P_NOTIFY_NODE_DISABLE_FAIL_WAIT));
}

} // namespace
