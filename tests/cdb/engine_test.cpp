// Transaction engine: record states, prepare checks and error numbers,
// commit and rollback effects on the tree, and the link counts.
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_errno.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::all_paths;
using cdbtest::CdbTest;
using cdbtest::commit_creates;
using cdbtest::find;
using cdbtest::Txn;
using cdbtest::value_of;
using V = std::vector<std::string>;

void commit_link(const char *target, const char *source)
{
    Txn t;
    t.link(target, source);
    ASSERT_EQ(t.run(), 0);
}

// new link counts agree with the link lists everywhere
void expect_counts_exact()
{
    for (const std::string &p : all_paths()) {
        cdbo *o = find(p);
        EXPECT_EQ(o->new_in_count, o->in_links.count) << p;
        EXPECT_EQ(o->new_out_count, o->out_links.count) << p;
    }
}

TEST_F(CdbTest, BeginRefusesADuplicateIdAndAnOpenTransaction)
{
    Txn a;
    ASSERT_EQ(a.begin_rc, 0);
    cdb_trans *dup;
    EXPECT_EQ(cdb_db_begin_transaction(&a.id, &dup, nullptr), EEXIST);
    a.create("/a");
    ASSERT_EQ(a.prepare(), 0);
    Txn b;
    EXPECT_EQ(b.begin_rc, EINVAL) << "a prepared transaction is not cleared yet";
    ASSERT_EQ(a.commit(), 0);
    ASSERT_EQ(a.clear(), 0);
    Txn c;
    EXPECT_EQ(c.begin_rc, 0);
}

TEST_F(CdbTest, RecordStatesAndTheirErrorNumbers)
{
    Txn t;
    t.create("/a");
    EXPECT_EQ(t.commit(), EINVAL) << "not prepared";
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_EQ(t.prepare(), EINVAL) << "a second prepare would stage twice";
    ASSERT_EQ(t.commit(), 0);
    EXPECT_EQ(t.commit(), CDB_E_TRANS_DONE);
    EXPECT_EQ(t.rollback(), EINVAL) << "rollback after commit";
    ASSERT_EQ(t.clear(), 0);
    EXPECT_EQ(t.record->prev_state, static_cast<uint32_t>(CDB_DB_TRANS_COMMITTED));
    EXPECT_EQ(t.clear(), CDB_E_TRANS_DONE);
    EXPECT_EQ(t.commit(), CDB_E_TRANS_DONE);

    Txn r;
    r.create("/b");
    ASSERT_EQ(r.prepare(), 0);
    ASSERT_EQ(r.rollback(), 0);
    EXPECT_EQ(r.rollback(), CDB_E_TRANS_DONE);
    ASSERT_EQ(r.clear(), 0);

    cdb_trans_id unknown{};
    unknown.word[0] = 99;
    EXPECT_EQ(cdb_db_clear(&unknown, nullptr), ENOENT);
    EXPECT_EQ(cdb_db_rollback(&unknown, nullptr), ENOENT);
    EXPECT_EQ(cdb_db_commit(&unknown, nullptr), EINVAL);
}

TEST_F(CdbTest, OnlyTwoClearedRecordsAreKept)
{
    for (int i = 0; i < 3; i++)
        commit_creates({"/o" + std::to_string(i)});
    EXPECT_EQ(db_transactions.count, 2);
}

TEST_F(CdbTest, CreateBelowAMissingParentCommitsBothIdle)
{
    Txn t;
    t.create("/p/c", "v");
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_EQ(find("/p")->state, static_cast<uint32_t>(CDB_PREPARED));
    EXPECT_EQ(find("/p")->flags, static_cast<uint32_t>(CDBO_NEW));
    ASSERT_EQ(t.commit(), 0);
    for (const char *p : {"/p", "/p/c"}) {
        EXPECT_EQ(find(p)->state, static_cast<uint32_t>(CDB_IDLE)) << p;
        EXPECT_EQ(find(p)->flags, 0u) << p;
    }
    EXPECT_EQ(value_of(find("/p/c")), "v");
}

// The engine left parents made by a rolled-back create in the tree, new and
// hidden, so a later create of that parent failed with 17.
TEST_F(CdbTest, RollbackOfACreateAlsoRemovesTheParentsItMade)
{
    commit_creates({"/keep"});
    Txn t;
    t.create("/p/q/r");
    t.create("/keep/x");
    ASSERT_EQ(t.prepare(), 0);
    ASSERT_EQ(t.rollback(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/keep"}));
    ASSERT_EQ(t.clear(), 0);

    commit_creates({"/p"});
    EXPECT_EQ(all_paths(), (V{"/", "/keep", "/p"}));
}

TEST_F(CdbTest, FailedPrepareRollsBackWhatWasStaged)
{
    commit_creates({"/a"});
    Txn t;
    t.create("/n/m");
    t.update("/a", "staged");
    t.create("/a"); // exists: prepare fails here
    EXPECT_EQ(t.prepare(), EEXIST);
    EXPECT_EQ(t.record->state, static_cast<uint32_t>(CDB_DB_TRANS_PREPARE_FAILED));
    ASSERT_EQ(t.rollback(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/a"}));
    EXPECT_EQ(find("/a")->staged, nullptr);
    EXPECT_EQ(find("/a")->state, static_cast<uint32_t>(CDB_IDLE));
    EXPECT_EQ(value_of(find("/a")), "v:/a");
}

TEST_F(CdbTest, DeleteChecksLinksHandleWordAndChildrenInOrder)
{
    commit_creates({"/t", "/s", "/p/c1", "/p/c2"});
    commit_link("/t", "/s");
    struct Case {
        const char *name;
        void (*ops)(Txn &);
        int rc;
    } cases[] = {
        {"linked target", [](Txn &t) { t.remove("/t"); }, CDB_E_BAD_STATE},
        {"linked source", [](Txn &t) { t.remove("/s"); }, CDB_E_BAD_STATE},
        {"unlink first", [](Txn &t) { t.unlink("/t", "/s"); t.remove("/t"); }, 0},
        {"handle word", [](Txn &t) { t.remove("/p/c1", 2); }, CDB_E_HANDLE_MISMATCH},
        {"parent first", [](Txn &t) { t.remove("/p"); t.remove("/p/c1"); }, CDB_E_KIDS_NOT_DELETING},
        {"children first",
         [](Txn &t) { t.remove("/p/c1"); t.remove("/p/c2"); t.remove("/p"); }, 0},
        {"missing", [](Txn &t) { t.remove("/nope"); }, ENOENT},
        {"root", [](Txn &t) { t.remove("/"); }, CDB_E_KIDS_NOT_DELETING},
        {"update handle word", [](Txn &t) { t.update("/s", "x", 5); }, CDB_E_HANDLE_MISMATCH},
        {"link exists", [](Txn &t) { t.link("/t", "/s"); }, CDB_E_LINK_EXISTS},
        {"no such link", [](Txn &t) { t.unlink("/s", "/t"); }, CDB_E_NO_LINK},
        {"link to a deleting object", [](Txn &t) { t.remove("/p/c1"); t.link("/p/c1", "/s"); },
         CDB_E_BAD_STATE},
    };
    for (const auto &c : cases) {
        Txn t;
        c.ops(t);
        EXPECT_EQ(t.prepare(), c.rc) << c.name;
        ASSERT_EQ(t.rollback(), 0) << c.name;
        ASSERT_EQ(t.clear(), 0);
        EXPECT_EQ(all_paths(), (V{"/", "/t", "/s", "/p", "/p/c1", "/p/c2"})) << c.name;
        expect_counts_exact();
    }
}

TEST_F(CdbTest, CommittedDeletionsAndLinksChangeTheTree)
{
    commit_creates({"/t", "/s", "/p/c1", "/p/c2"});
    Txn t;
    t.link("/t", "/s");
    t.remove("/p/c1");
    t.remove("/p/c2");
    t.remove("/p");
    ASSERT_EQ(t.run(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/t", "/s"}));
    EXPECT_EQ(find("/t")->in_links.count, 1);
    expect_counts_exact();

    Txn u;
    u.unlink("/t", "/s");
    u.remove("/t");
    ASSERT_EQ(u.run(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/s"}));
    expect_counts_exact();
}

TEST_F(CdbTest, RolledBackUpdateKeepsTheOldValue)
{
    commit_creates({"/a"});
    Txn t;
    t.update("/a", "new");
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_EQ(value_of(find("/a")), "v:/a");
    ASSERT_EQ(t.rollback(), 0);
    EXPECT_EQ(value_of(find("/a")), "v:/a");
    EXPECT_EQ(find("/a")->state, static_cast<uint32_t>(CDB_IDLE));
    EXPECT_EQ(find("/a")->staged, nullptr);
    ASSERT_EQ(t.clear(), 0);

    Txn c;
    c.update("/a", "new");
    ASSERT_EQ(c.run(), 0);
    EXPECT_EQ(value_of(find("/a")), "new");
}

// Undoing a link set the counts to the link lists, and undoing an unlink
// raised them, even for operations that prepare never reached: the counts
// drifted and an object could no longer be deleted.
TEST_F(CdbTest, RollbackRestoresLinkCountsExactly)
{
    commit_creates({"/t", "/s", "/x", "/a/b", "/z"});
    commit_link("/t", "/s");
    commit_link("/a/b", "/x");

    Txn failed;
    failed.remove("/z", 7);    // handle word mismatch: prepare stops here
    failed.unlink("/t", "/s"); // never prepared
    ASSERT_EQ(failed.prepare(), CDB_E_HANDLE_MISMATCH);
    ASSERT_EQ(failed.rollback(), 0);
    ASSERT_EQ(failed.clear(), 0);
    expect_counts_exact();

    Txn mixed;
    mixed.remove_all("/a");
    mixed.link("/a/b", "/s"); // refused: target being deleted
    ASSERT_EQ(mixed.prepare(), CDB_E_BAD_STATE);
    ASSERT_EQ(mixed.rollback(), 0);
    ASSERT_EQ(mixed.clear(), 0);
    expect_counts_exact();

    Txn del;
    del.unlink("/t", "/s");
    del.remove("/t");
    del.unlink("/a/b", "/x");
    del.remove("/a/b");
    EXPECT_EQ(del.run(), 0) << "both objects can still be deleted";
    EXPECT_EQ(all_paths(), (V{"/", "/s", "/x", "/a", "/z"}));
}

TEST_F(CdbTest, DeleteAllRemovesTheSubtreeAndItsLinks)
{
    commit_creates({"/a/b/c", "/a/d", "/x"});
    commit_link("/a/b/c", "/x");
    commit_link("/x", "/a/d");
    commit_link("/a/d", "/a/b"); // inside the subtree
    Txn t;
    t.remove_all("/a");
    ASSERT_EQ(t.prepare(), 0);
    EXPECT_TRUE(find("/a/b/c")->flags & CDBO_DELETING);
    EXPECT_EQ(find("/x")->new_in_count, 0);
    EXPECT_EQ(find("/x")->new_out_count, 0);
    ASSERT_EQ(t.commit(), 0);
    ASSERT_EQ(t.clear(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/x"}));
    expect_counts_exact();
    Txn d;
    d.remove("/x");
    EXPECT_EQ(d.run(), 0);
}

// Transactions whose operations overlap used to reach a half-applied
// commit and the fatal stop; they now commit, or are refused at prepare.
TEST_F(CdbTest, OverlappingOperationsNeverReachAHalfAppliedCommit)
{
    commit_creates({"/a/x/y", "/b", "/c"});
    commit_link("/a/x", "/b");
    commit_link("/c", "/b");

    Txn twice;
    twice.remove_all("/a");
    twice.remove_all("/a/x");
    twice.remove("/b"); // still links to /c
    EXPECT_EQ(twice.prepare(), CDB_E_BAD_STATE);
    ASSERT_EQ(twice.rollback(), 0);
    ASSERT_EQ(twice.clear(), 0);
    expect_counts_exact();

    Txn unl;
    unl.unlink("/c", "/b");
    unl.unlink("/c", "/b"); // a received transaction need not pass the conflict rules
    EXPECT_EQ(unl.prepare(), CDB_E_NO_LINK);
    ASSERT_EQ(unl.rollback(), 0);
    ASSERT_EQ(unl.clear(), 0);

    Txn below;
    below.remove("/a/x/y");
    below.create("/a/x/y/new"); // would keep /a/x/y alive at commit
    EXPECT_EQ(below.prepare(), CDB_E_BAD_STATE);
    ASSERT_EQ(below.rollback(), 0);
    ASSERT_EQ(below.clear(), 0);
    EXPECT_EQ(find("/a/x/y/new"), nullptr);

    Txn inner;
    inner.remove_all("/a");
    inner.remove("/a/x/y");
    inner.remove_all("/a/x");
    ASSERT_EQ(inner.run(), 0);
    EXPECT_EQ(all_paths(), (V{"/", "/b", "/c"}));
    expect_counts_exact();
}

TEST_F(CdbTest, DescriptorTransactionRunsThroughTheEngine)
{
    cdb_trans_id id;
    cdb_create_trans(&id, 0, nullptr);
    cdb_trans *req = cdb_lookup_trans(&transactions, &id);
    cdbtest::Obj a("/a/b");
    cdb_add_create(req, a, "val", 3, nullptr);
    std::vector<unsigned char> d(cdb_trans_descriptor_size(req));
    cdb_trans_to_descriptor(req, d.data());

    cdb_trans *rec;
    ASSERT_EQ(cdb_db_begin_transaction(&id, &rec, nullptr), 0);
    ASSERT_EQ(cdb_descriptor_to_trans(d.data(), d.size(), rec, nullptr), 0);
    ASSERT_EQ(cdb_db_prepare(rec, CDB_DB_TRANS_PREPARING, nullptr), 0);
    ASSERT_EQ(cdb_db_commit(&id, nullptr), 0);
    ASSERT_EQ(cdb_db_clear(&id, nullptr), 0);
    EXPECT_EQ(value_of(find("/a/b")), "val");
}

} // namespace
