// Change callbacks: registry, per-transaction calls and the operation
// records an owner receives.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_errno.h"
#include "cdb/support/cdb_fixture.h"

namespace {

using cdbtest::CdbTest;
using cdbtest::commit_creates;
using cdbtest::Txn;

// The registry never dereferences the queue; any distinct address will do.
cl_event_queue *const Q = reinterpret_cast<cl_event_queue *>(0x1000);
cl_event_queue *const Q2 = reinterpret_cast<cl_event_queue *>(0x2000);

int reg(const char *pattern, uint32_t flags, cl_event_queue *q = Q, void *key = nullptr)
{
    return cdb_db_create_callback("test", pattern, flags, 0, key, nullptr, q, 1, nullptr);
}

int unreg(const char *pattern, uint32_t flags, uint32_t del = 0, cl_event_queue *q = Q)
{
    return cdb_db_delete_callback(pattern, flags, del, nullptr, nullptr, q, nullptr);
}

cdb_callback_path *path_of(const char *pattern)
{
    for (auto *cb = cdb_first<cdb_callback>(&db_callbacks); cb; cb = cb->next)
        for (auto *p = cdb_first<cdb_callback_path>(&cb->paths); p; p = p->next)
            if (std::string(p->pattern) == pattern)
                return p;
    return nullptr;
}

// "kind:object:second" for each record of the transaction's call on queue q.
std::vector<std::string> records(const Txn &t, cl_event_queue *q = Q)
{
    std::vector<std::string> v;
    for (auto *call = cdb_first<cdb_callback_call>(&t.record->callback_calls); call; call = call->next) {
        if (call->callback->queue != q)
            continue;
        for (auto *op = cdb_first<cdb_conf_op>(&call->data.ops); op; op = op->next) {
            std::string s = std::to_string(op->kind) + ":" + op->obj->handle.path_name;
            if (op->obj2)
                s += std::string(":") + op->obj2->handle.path_name;
            v.push_back(s);
        }
    }
    return v;
}

using V = std::vector<std::string>;

TEST_F(CdbTest, RegistrationIsPerPatternAndLookupFlags)
{
    EXPECT_EQ(reg("/nodes/*", 0), 0);
    EXPECT_EQ(reg("/nodes/*", 0), EEXIST);
    EXPECT_EQ(reg("/nodes/*", CDB_LOOKUP_SUBTREE), 0);
    EXPECT_EQ(reg("/nodes/*", 0, Q2), 0) << "another queue is another callback";
    EXPECT_EQ(db_callbacks.count, 2);
    EXPECT_EQ(cdb_first<cdb_callback>(&db_callbacks)->paths.count, 2);
    EXPECT_EQ(unreg("/never", 0), ENOENT);
    EXPECT_EQ(unreg("/nodes/*", 0, 0, Q2), 0);
    EXPECT_EQ(db_callbacks.count, 1) << "the callback goes with its last path";
}

TEST_F(CdbTest, BusyPathIsDeletedOnlyWhenIdle)
{
    commit_creates({"/a"});
    ASSERT_EQ(reg("/a", 0), 0);
    ASSERT_EQ(reg("/b", 0), 0);
    Txn t;
    t.update("/a", "x");
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_EQ(path_of("/a")->state, static_cast<uint32_t>(CDB_CALLBACK_PATH_IN_USE));
    EXPECT_EQ(unreg("/a", 0), EBUSY);
    EXPECT_NE(path_of("/a"), nullptr);
    EXPECT_EQ(unreg("/a", 0, 1), EBUSY);
    EXPECT_EQ(unreg("/b", 0, 1), EBUSY);
    ASSERT_EQ(t.commit(), 0);
    ASSERT_EQ(t.clear(), 0);
    EXPECT_EQ(path_of("/a"), nullptr);
    EXPECT_EQ(db_callbacks.count, 0) << "both paths went, and the callback with the last";
}

TEST_F(CdbTest, ReleaseLowersTheUseCountOfBusyPaths)
{
    ASSERT_EQ(reg("/a", 0), 0);
    cdb_callback_path *p = path_of("/a");
    Txn t;
    t.create("/x");
    ASSERT_EQ(t.prepare(), 0);
    p->use_count = 2; // as if a second transaction held it too
    cdb_destroy_trans_mem(&db_transactions, t.record);
    EXPECT_EQ(p->use_count, 1);
    EXPECT_EQ(p->state, static_cast<uint32_t>(CDB_CALLBACK_PATH_IN_USE));
    p->use_count = 0;
    p->state = CDB_CALLBACK_PATH_IDLE;
    ASSERT_EQ(t.rollback(), 0);
}

TEST_F(CdbTest, OperationRecordsFollowTheMatchedObjects)
{
    commit_creates({"/nodes/n1", "/a", "/b", "/c", "/x/y"});
    {
        Txn l;
        l.link("/b", "/x/y");
        l.link("/x/y", "/c");
        ASSERT_EQ(l.run(), 0);
    }
    ASSERT_EQ(reg("/nodes/*", CDB_LOOKUP_SUBTREE), 0);
    ASSERT_EQ(reg("/a", 0), 0);
    ASSERT_EQ(reg("/x", CDB_LOOKUP_SUBTREE), 0);
    ASSERT_EQ(reg("/zzz", 0, Q2), 0);

    Txn t;
    t.create("/nodes/n1/if/eth0", "e");
    t.update("/a", "new");
    t.link("/a", "/b");  // source /b not matched: no record
    t.link("/c", "/a");  // source /a matched
    t.remove_all("/x");
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_EQ(records(t), (V{
                              "0:/nodes/n1/if",
                              "0:/nodes/n1/if/eth0",
                              "2:/a:/a",
                              "3:/c:/a",
                              "4:/b:/x/y", // /x/y's out-link; its in-link from /c is the
                                           // change of /c, which the call did not match
                              "1:/x",
                              "1:/x/y",
                          }));
    EXPECT_TRUE(records(t, Q2).empty()) << "a call that matched nothing gets no record";
    for (auto *call = cdb_first<cdb_callback_call>(&t.record->callback_calls); call; call = call->next) {
        for (auto *op = cdb_first<cdb_conf_op>(&call->data.ops); op; op = op->next) {
            if (op->kind != CDB_CONF_OP_UPDATE)
                continue;
            EXPECT_EQ(std::string(static_cast<char *>(op->obj->value), op->obj->value_size), "new");
            EXPECT_EQ(std::string(static_cast<char *>(op->obj2->value), op->obj2->value_size), "v:/a");
        }
    }
    ASSERT_EQ(t.commit(), 0);
    ASSERT_EQ(t.clear(), 0);
}

} // namespace
