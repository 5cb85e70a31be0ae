// The cl_config_ calls in the cluster daemon's own mode, on a loaded
// database: lookups of the committed objects, links, refusals, callbacks,
// the data version and ids of the local node.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_access.h"
#include "cdb/cl_config.h"
#include "cdb/cld_config_daemon.h"
#include "cdb/support/cdb_fixture.h"
#include "config/model/cf_globals.h"
#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/support/log_capture.h"

namespace {

class ConfigDaemonTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cdbtest::reset_database();
        cdbtest::Txn t;
        ASSERT_EQ(t.begin_rc, 0);
        for (const char *p : {"/a", "/a/b", "/a/c", "/x", "/y"})
            t.create(p, "v");
        t.link("/a", "/x");
        t.link("/y", "/x");
        ASSERT_EQ(t.run(), 0);
        bc_local_node_id = 2;
        cld_config_daemon_setup();
        ASSERT_EQ(cl_config_connect(nullptr, &h, 1, nullptr, nullptr), 0);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        if (h)
            cl_config_disconnect(&h, nullptr);
        cld_config_daemon_teardown();
        bc_local_node_id = 0;
        cdbtest::reset_database();
    }
    int count(cl_config_object_set *set)
    {
        int n = set ? cl_config_object_count(set) : -1;
        if (set)
            cl_config_destroy_object_set(set);
        return n;
    }
    cl_config_handle *h = nullptr;
};

TEST_F(ConfigDaemonTest, LookupsSeeTheCommittedDatabaseOnly)
{
    ASSERT_EQ(cdb_acc_begin(&h->id, 0, nullptr), 0);
    cdbtest::Obj added("/a/d");
    ASSERT_EQ(cdb_acc_create(&h->id, added, "w", 1, nullptr), 0);
    EXPECT_EQ(count(cl_config_lookup(h, "/a/*", 0, nullptr)), 2);
    EXPECT_EQ(count(cl_config_justkids_lookup(h, "/a", nullptr)), 2);
    EXPECT_EQ(count(cl_config_lookup_links(h, "/x", 1, nullptr)), 2);
    EXPECT_EQ(count(cl_config_lookup_links(h, "/a", 2, nullptr)), 1);
    errno = 0;
    EXPECT_EQ(cl_config_lookup(h, "/nothing", 0, nullptr), nullptr);
    EXPECT_NE(errno, 0);

    // Disconnecting drops the open transaction without a word: a new one
    // can begin at once.
    cl_config_disconnect(&h, nullptr);
    EXPECT_EQ(h, nullptr);
    cdb_trans_id next{};
    EXPECT_EQ(cdb_acc_begin(&next, 0, nullptr), 0);
    EXPECT_EQ(cdb_acc_rollback(&next, nullptr), 0);
}

// Code shared with the commands opens "the local database" without a
// cluster handle (privilege checks, node summaries). Inside the daemon that
// is the daemon's own database: such a connection sees it, and closing it
// leaves it in place; loading another file over it is refused.
TEST_F(ConfigDaemonTest, ALocalConnectionUsesTheDaemonsDatabase)
{
    cl_config_handle *local = nullptr;
    ASSERT_EQ(cl_config_connect_local(&local, nullptr, nullptr), 0);
    ASSERT_NE(local, nullptr);
    EXPECT_EQ(count(cl_config_lookup(local, "/a/*", 0, nullptr)), 2);
    EXPECT_EQ(cl_config_disconnect(&local, nullptr), 0);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(count(cl_config_lookup(h, "/a/*", 0, nullptr)), 2);
    EXPECT_EQ(count(cl_config_lookup(h, "/y", 0, nullptr)), 1);

    errno = 0;
    EXPECT_NE(cl_config_connect_local(&local, "/tmp/other.db", nullptr), 0);
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(local, nullptr);
    EXPECT_EQ(count(cl_config_lookup(h, "/a/*", 0, nullptr)), 2);
}

TEST_F(ConfigDaemonTest, LinksAreNotChangedInsideTheDaemon)
{
    cdbtest::Obj a("/a"), x("/x");
    errno = 0;
    EXPECT_EQ(cl_config_link(h, a.get(), x.get(), nullptr), -1);
    EXPECT_EQ(errno, ENOSYS);
    errno = 0;
    EXPECT_EQ(cl_config_unlink(h, a.get(), x.get(), nullptr), -1);
    EXPECT_EQ(errno, ENOSYS);
}

// A module holds a copy of an object across other transactions: refresh
// says whether the object is still there and leaves the copy as it was.
TEST_F(ConfigDaemonTest, RefreshTellsWhetherTheObjectIsStillThere)
{
    cl_config_object_set *set = cl_config_lookup(h, "/a/*", 0, nullptr);
    ASSERT_NE(set, nullptr);
    ASSERT_EQ(cl_config_object_count(set), 2);
    cl_config_object *b = nullptr, *c = nullptr;
    for (cl_config_object *co = cl_config_first_object(set); co; co = cl_config_next_object(co))
        (strcmp(cl_config_get_name(co), "/a/b") == 0 ? b : c) = co;
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    {
        cdbtest::Txn t;
        ASSERT_EQ(t.begin_rc, 0);
        t.update("/a/b", "changed");
        t.remove("/a/c");
        ASSERT_EQ(t.run(), 0);
    }
    EXPECT_EQ(cl_config_refresh(h, b, nullptr), 0);
    EXPECT_EQ(std::string(static_cast<const char *>(b->value), size_t(b->value_size)), "v");
    errno = 0;
    EXPECT_EQ(cl_config_refresh(h, c, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    errno = 0;
    EXPECT_EQ(cl_config_refresh(h, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    // A lookup without a handle is served by the daemon too.
    EXPECT_EQ(cl_config_refresh(nullptr, b, nullptr), 0);
    cl_config_destroy_object_set(set);
}

TEST_F(ConfigDaemonTest, VersionAndIdsOfTheLocalNode)
{
    cdb_data_version = 17;
    EXPECT_EQ(cl_config_version(h, nullptr), 17u);
    bc_local_node_id = 4;
    EXPECT_EQ(cl_config_generate_id(), 4u);
}

TEST_F(ConfigDaemonTest, CallbackRegistration)
{
    hmtest::LogCapture logs;
    hmtest::events_init_once();
    cl_event_queue *q = cl_create_event_queue("config callbacks", nullptr, 2);
    int key = 0;
    EXPECT_EQ(cl_config_create_callback_e(h, "owner", "/a/*", 0, 0, &key, q, nullptr), EINVAL);
    EXPECT_EQ(logs.count("Key must be NULL for now"), 1);
    EXPECT_EQ(cl_config_create_callback_e(h, "owner", "/a/*", 0, 0, nullptr, q, nullptr), 0);
    EXPECT_EQ(cl_config_create_callback_e(h, "owner", "/a/*", 0, 0, nullptr, q, nullptr), EEXIST);
    EXPECT_EQ(cl_config_delete_callback_e(h, "/a/*", 0, 0, nullptr, q, nullptr), 0);
    EXPECT_EQ(cl_config_delete_callback_e(h, "/a/*", 0, 0, nullptr, q, nullptr), ENOENT);

    // A path that a transaction holds is busy; with flag 1 it goes once idle.
    ASSERT_EQ(cl_config_create_callback_e(h, "owner", "/a/b", 0, 0, nullptr, q, nullptr), 0);
    {
        cdbtest::Txn t;
        ASSERT_EQ(t.begin_rc, 0);
        t.update("/a/b", "x");
        ASSERT_EQ(t.prepare(), 0);
        EXPECT_EQ(cl_config_delete_callback_e(h, "/a/b", 0, 0, nullptr, q, nullptr), EBUSY);
        EXPECT_EQ(cl_config_delete_callback_e(h, "/a/b", 0, 1, nullptr, q, nullptr), EBUSY);
        ASSERT_EQ(t.commit(), 0);
        ASSERT_EQ(t.clear(), 0);
    }
    EXPECT_EQ(cl_config_delete_callback_e(h, "/a/b", 0, 0, nullptr, q, nullptr), ENOENT);
    cl_delete_event_queue(q);
    cl_event_shutdown();
}

using ConfigDaemonDeathTest = ConfigDaemonTest;

TEST_F(ConfigDaemonDeathTest, AbortAndUnknownLinkTypesStop)
{
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_config_abort_transaction(h, nullptr);
        },
        "Undefined");
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_config_lookup_links(h, "/x", 3, nullptr);
        },
        "arg == 1");
}

} // namespace
