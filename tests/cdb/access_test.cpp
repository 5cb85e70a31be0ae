// Engine access layer: queuing checks against the committed tree and the
// queued operations, the one-transaction rule, unknown ids, lookups.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cdb/cdb_access.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_lookup.h"
#include "cdb/support/cdb_fixture.h"
#include "cdb/support/request_commit.h"
#include "utils/core/cl_thread.h"

using cdbtest::CdbTest;
using cdbtest::Obj;

namespace {

const bool threaded = (hm_thread_set_threaded(1), true);

class AccessTest : public CdbTest {
  protected:
    void SetUp() override
    {
        CdbTest::SetUp();
        // Committed: /a (value "v"), /b, /b -> /a.
        cdb_trans_id id{};
        ASSERT_EQ(cdb_acc_begin(&id, 0, nullptr), 0);
        Obj a("/a"), b("/b");
        ASSERT_EQ(cdb_acc_create(&id, a, "v", 1, nullptr), 0);
        ASSERT_EQ(cdb_acc_create(&id, b, nullptr, 0, nullptr), 0);
        ASSERT_EQ(cdb_acc_link(&id, a, b, nullptr), 0);
        ASSERT_EQ(cdbtest::commit_request_side(id), 0);
        ASSERT_EQ(cdb_acc_begin(&id_, 0, nullptr), 0);
    }
    int queued() const
    {
        cdb_trans *t = cdb_lookup_trans(&transactions, &id_);
        if (t == nullptr)
            return -1;
        int n = 0;
        for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next)
            ++n;
        return n;
    }
    cdb_trans_id id_{};
};

TEST_F(AccessTest, OneRequestSideTransactionAtATime)
{
    cdb_trans_id other{};
    EXPECT_EQ(cdb_acc_begin(&other, 0, nullptr), 3014);
    EXPECT_EQ(cdb_acc_rollback(&id_, nullptr), 0);
    EXPECT_EQ(transactions.first, nullptr);
    EXPECT_EQ(cdb_acc_begin(&other, 0, nullptr), 0);
}

TEST_F(AccessTest, QueuingChecksTheCommittedTreeAndTheQueue)
{
    Obj a("/a"), b("/b"), c("/c"), deep("/x/y/z"), ghost("/ghost"), c2("/c2");
    EXPECT_EQ(cdb_acc_create(&id_, a, nullptr, 0, nullptr), 17);
    EXPECT_EQ(cdb_acc_create(&id_, c, "1", 1, nullptr), 0);
    EXPECT_EQ(cdb_acc_create(&id_, c, "1", 1, nullptr), 3013);
    EXPECT_EQ(cdb_acc_create(&id_, deep, nullptr, 0, nullptr), 0); // parents come at prepare
    EXPECT_EQ(cdb_acc_link(&id_, a, b, nullptr), 3010);
    EXPECT_EQ(cdb_acc_link(&id_, b, ghost, nullptr), 0); // prepare refuses it later
    EXPECT_EQ(cdb_acc_unlink(&id_, b, a, nullptr), 3008);   // /a has no out-links
    EXPECT_EQ(cdb_acc_unlink(&id_, c2, b, nullptr), 3008);  // /b does not link to /c2
    EXPECT_EQ(cdb_acc_unlink(&id_, a, ghost, nullptr), 2);
    EXPECT_EQ(cdb_acc_update(&id_, a, "v", 1, nullptr), 0); // same value still queued
    EXPECT_EQ(cdb_acc_update(&id_, ghost, "v", 1, nullptr), 2);
    EXPECT_EQ(cdb_acc_delete(&id_, ghost, nullptr), 2);
    EXPECT_EQ(cdb_acc_delete_all(&id_, ghost, nullptr), 2);
    EXPECT_EQ(queued(), 4);
    // Nothing queued reached the tree.
    EXPECT_EQ(cdbtest::find("/c"), nullptr);
}

TEST_F(AccessTest, AnUnknownIdChangesNothing)
{
    cdb_trans_id bogus = id_;
    bogus.word[5] ^= 1;
    Obj a("/a"), b("/b"), n("/n");
    EXPECT_EQ(cdb_acc_create(&bogus, n, nullptr, 0, nullptr), 2);
    EXPECT_EQ(cdb_acc_delete(&bogus, a, nullptr), 2);
    EXPECT_EQ(cdb_acc_delete_all(&bogus, a, nullptr), 2);
    EXPECT_EQ(cdb_acc_link(&bogus, b, a, nullptr), 2);
    EXPECT_EQ(cdb_acc_unlink(&bogus, a, b, nullptr), 2);
    EXPECT_EQ(cdb_acc_update(&bogus, a, "w", 1, nullptr), 2);
    EXPECT_EQ(cdb_acc_rollback(&bogus, nullptr), 2);
    EXPECT_EQ(queued(), 0);
}

TEST_F(AccessTest, QueuedWorkCommitsAndLookupsSeeIt)
{
    Obj a("/a"), b("/b"), c("/c");
    ASSERT_EQ(cdb_acc_update(&id_, a, "new", 3, nullptr), 0);
    ASSERT_EQ(cdb_acc_unlink(&id_, a, b, nullptr), 0);
    ASSERT_EQ(cdb_acc_create(&id_, c, nullptr, 0, nullptr), 0);
    ASSERT_EQ(cdb_acc_delete(&id_, b, nullptr), 0);
    ASSERT_EQ(cdbtest::commit_request_side(id_), 0);

    cl_config_object_set set;
    cl_list_init(&set);
    ASSERT_EQ(cdb_acc_lookup("/*", 0, &set, nullptr), 0);
    std::string names;
    for (auto *co = cdb_first<cl_config_object>(&set); co; co = co->next)
        names += std::string(co->handle.path_name) + ";";
    EXPECT_EQ(names, "/a;/c;");
    cdb_cleanup_config_object_list(&set, 0);
    EXPECT_EQ(cdbtest::value_of(cdbtest::find("/a")), "new");
    EXPECT_EQ(cdb_acc_lookup_links("/a", &set, CDB_LINKS_IN, nullptr), 3008);
    EXPECT_EQ(cdb_acc_lookup_kids("/a", &set, nullptr), 3009);
}

TEST_F(AccessTest, LookupsWaitForAWriterHoldingTheDatabase)
{
    ASSERT_NE(cdb_db_lock, nullptr);
    cl_rw_lock_write(cdb_db_lock);
    std::atomic<int> rc{-1};
    std::thread reader([&] {
        cl_config_object_set set;
        cl_list_init(&set);
        rc = cdb_acc_lookup("/a", 0, &set, nullptr);
        cdb_cleanup_config_object_list(&set, 0);
    });
    // The reader is queued behind the write hold (the counter read under
    // the lock's own mutex, as every field of it is guarded).
    auto waiting = [] {
        hm_thread_mutex_lock(&cdb_db_lock->mutex);
        int n = cdb_db_lock->num_waiting;
        hm_thread_mutex_unlock(&cdb_db_lock->mutex);
        return n;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waiting() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_EQ(waiting(), 1);
    EXPECT_EQ(rc.load(), -1);
    cl_rw_lock_unlock(cdb_db_lock);
    reader.join();
    EXPECT_EQ(rc.load(), 0);
}

} // namespace
