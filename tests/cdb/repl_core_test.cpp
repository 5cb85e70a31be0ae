// The replication core: state texts, the database file of a release, and
// the dispatch of the queue "cdb" (refused timers and events, results of
// older incarnations dropped).
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "config/support/cdb_file_fixture.h"
#include "gmsg/gmsg.h"
#include "pe/support/pe_fixture.h"
#include "utils/support/log_capture.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

TEST(ReplCoreTest, StateTexts)
{
    EXPECT_STREQ(cdb_trans_state_to_string(CDB_DB_NO_TRANS), "NO_TRANS");
    EXPECT_STREQ(cdb_trans_state_to_string(CDB_DB_TRANS_PREPARE_FAILED), "PREPARE_FAILED");
    EXPECT_STREQ(cdb_trans_state_to_string(NOT_INIT), "NOT_INIT");
    EXPECT_STREQ(cdb_trans_state_to_string(CDB_DB_TRANS_BEGIN_FAILED), "BEGIN_FAILED");
    for (uint32_t unused : {0u, 4u, 16u, 0xffffffffu})
        EXPECT_STREQ(cdb_trans_state_to_string(unused), "unknown") << unused;
    EXPECT_STREQ(cdb_coord_trans_state_to_string(CDB_COORD_BEGINNING), "BEGINNING");
    EXPECT_STREQ(cdb_coord_trans_state_to_string(CDB_COORD_COMPLETING), "COMPLETING");
    EXPECT_STREQ(cdb_coord_trans_state_to_string(4), "PREPARING");
    EXPECT_STREQ(cdb_coord_trans_state_to_string(9), "unknown");
    EXPECT_STREQ(cdb_coord_trans_state_to_string(0), "unknown");
}

TEST(ReplCoreTest, DatabaseFileOfARelease)
{
    // A platform file of this test's own: $HMCONF is a known folder.
    fx::LocalDb db;
    const std::string mine = db.dir + "/hxclconfig";
    struct row {
        const char *release;
        std::string path;
    };
    for (const row &r : {row{"A.11.12.00", "/etc/hxcluster/hxclconfig"}, row{"A.11.13.00", mine},
                         row{"A.11.13", mine}, row{"A.12.20.00", mine}}) {
        char buf[CDB_FILE_PATH_MAX];
        cdb_database_path(r.release, buf, sizeof buf);
        EXPECT_EQ(std::string(buf), r.path) << r.release;
    }
}

cl_event *timer_event(const char *name)
{
    auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
    memset(t, 0, sizeof *t);
    t->name = static_cast<char *>(hm_alloc(strlen(name) + 1));
    strcpy(t->name, name);
    return cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
        auto *e = static_cast<cl_timer2_event *>(p);
        hm_free(e->name);
        hm_free(e);
    });
}

TEST(ReplCoreDeathTest, UnknownTimersAndEventsStopTheDaemon)
{
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cdb_event_handler(timer_event("some other timer"));
        },
        "Unknown timer on CDB queue");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cdb_event_handler(cl_create_event(CL_QUORUM_EVENT, nullptr, nullptr));
        },
        "Unknown event");
}

TEST(ReplCoreTest, ResultsOfOlderIncarnationsChangeNothing)
{
    pe_test::log_capture log;
    config_incarnation = 7;
    reform_data.state = CDB_REFORM_IDLE;

    auto *r = static_cast<cl_sync_req *>(hm_alloc(sizeof(cl_sync_req)));
    *r = cl_sync_req{};
    r->incarnation = 5;
    r->step = 1;
    cdb_event_handler(cl_create_event(CL_SYNC_EVENT, r, hm_free));
    EXPECT_EQ(log.count("Received CDB sync event for old incarnation 5 (config_incarnation = 7). Result = 0. Step = 1"),
              1);
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));

    // A reply set sent under incarnation 6 is freed unread (no fatal stop
    // although no reformation is running).
    auto *set = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    memset(set, 0, sizeof *set);
    set->key = reinterpret_cast<void *>(uintptr_t{6});
    set->num_replies = 1;
    set->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    memset(set->replies, 0, sizeof(cl_comm_msg_t));
    set->replies[0].data = hm_alloc(84);
    set->replies[0].data_length = 84;
    cdb_event_handler(cl_create_event(CL_REMOTE_REPLY_EVENT, set, [](void *p) {
        auto *s = static_cast<cl_comm_replies *>(p);
        cl_comm_free_replies(&s);
    }));
    EXPECT_EQ(reform_data.state, uint32_t(CDB_REFORM_IDLE));
    config_incarnation = 0;
}

TEST(ReplCoreTest, KillGoesThroughTheMembershipHook)
{
    pe_test::log_capture log;
    EXPECT_EQ(cdb_kill(3, 0, "stale data"), ENOSYS);
    EXPECT_EQ(log.count("Cannot kill node 3 (stale data)"), 1);
    static uint32_t killed;
    static int core;
    cdb_kill_hook = [](uint32_t node, int want_core, const char *) {
        killed = node;
        core = want_core;
        return 0;
    };
    EXPECT_EQ(cdb_kill(2, 1, "no answer"), 0);
    EXPECT_EQ(killed, 2u);
    EXPECT_EQ(core, 1);
    cdb_kill_hook = nullptr;
}

} // namespace
