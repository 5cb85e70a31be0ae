// Conflict rules of a new operation against the queued operations.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::CdbTest;
using cdbtest::Obj;

struct Op {
    uint32_t kind;
    const char *n; // first object (link, unlink: target)
    const char *m = nullptr; // second object (link, unlink: source) or null
};

void queue(cdb_trans *t, const Op &op)
{
    Obj n(op.n);
    switch (op.kind) {
    case CDB_OP_CREATE:
        cdb_add_create(t, n, "v", 1, nullptr);
        break;
    case CDB_OP_DELETE:
        cdb_add_delete(t, n, nullptr);
        break;
    case CDB_OP_DELETE_ALL:
        cdb_add_delete_all(t, n, nullptr);
        break;
    case CDB_OP_UPDATE:
        cdb_add_update(t, n, "v", 1, nullptr);
        break;
    default: {
        Obj m(op.m);
        if (op.kind == CDB_OP_LINK)
            cdb_add_link(t, n, m, nullptr);
        else
            cdb_add_unlink(t, n, m, nullptr);
    }
    }
}

int validate(cdb_trans *t, const Op &op)
{
    Obj n(op.n);
    if (!op.m)
        return cdb_validate_req(t, op.kind, n, nullptr, nullptr);
    Obj m(op.m);
    return cdb_validate_req(t, op.kind, n, m, nullptr);
}

constexpr uint32_t C = CDB_OP_CREATE, D = CDB_OP_DELETE, DA = CDB_OP_DELETE_ALL, L = CDB_OP_LINK,
                   U = CDB_OP_UNLINK, UP = CDB_OP_UPDATE;

struct Case {
    Op queued;
    Op next;
    int rc;
    const char *message; // logged with the result, or null
};

const Case cases[] = {
    {{C, "/a"}, {UP, "/a"}, 6, "Changing creating object /a"},
    {{C, "/a"}, {C, "/a"}, 3013, "Duplicate create for /a"},
    {{C, "/a"}, {D, "/a"}, 6, "Changing creating object /a"},
    {{C, "/a"}, {DA, "/a"}, 6, "Deleting all /a when creating /a"},
    {{C, "/a"}, {C, "/a/b"}, 0, nullptr},
    {{C, "/a"}, {L, "/a", "/b"}, 0, nullptr},
    {{D, "/a"}, {DA, "/a"}, 0, nullptr},
    {{D, "/a"}, {D, "/a"}, 3013, "Duplicate delete for /a"},
    {{D, "/a"}, {C, "/a"}, 6, "Deleting changing object /a"},
    {{D, "/a"}, {L, "/a", "/b"}, 6, "Deleting changing object /a"},
    {{D, "/a"}, {U, "/a", "/b"}, 6, "Unlinking a deleted object /a"},
    {{D, "/b"}, {U, "/a", "/b"}, 6, "Unlinking from a deleted object /b"},
    {{DA, "/a"}, {DA, "/a"}, 0, nullptr},
    {{DA, "/a"}, {C, "/a/b"}, 0, nullptr},
    {{DA, "/a"}, {UP, "/a"}, 6, "Changing /a when deleting all /a"},
    {{DA, "/a"}, {L, "/a", "/b"}, 6, "Linking to /a when deleting all /a"},
    {{DA, "/b"}, {L, "/a", "/b"}, 6, "Linking from /b when deleting all /b"},
    {{DA, "/a"}, {U, "/a", "/b"}, 6, "Unlinking /a when deleting all /a"},
    {{DA, "/b"}, {U, "/a", "/b"}, 6, "Unlinking from /b when deleting all /b"},
    {{L, "/t", "/s"}, {L, "/t", "/s"}, 3013,
     "Duplicate link request in this transaction for linking /t to /s"},
    {{L, "/t", "/s"}, {L, "/s", "/t"}, 0, nullptr},
    {{L, "/t", "/s"}, {U, "/t", "/s"}, 6, "Unlinking linking objects /t to /s"},
    {{L, "/t", "/s"}, {D, "/s"}, 6, "Deleting linking object /s"},
    {{L, "/t", "/s"}, {D, "/t"}, 6, "Deleting linking object /t"},
    {{L, "/t", "/s"}, {DA, "/s"}, 6, "Deleting all /s when linking /s"},
    {{U, "/t", "/s"}, {L, "/t", "/s"}, 6, "Linking unlinked objects /t to /s"},
    {{U, "/t", "/s"}, {U, "/t", "/s"}, 3013,
     "Duplicate unlink request in this transaction for unlinking /t to /s"},
    {{UP, "/a"}, {C, "/a"}, 6, "Updating changing object /a"},
    {{UP, "/a"}, {DA, "/a"}, 6, "Deleting all /a when updating /a"},
    {{UP, "/a"}, {UP, "/a"}, 3013, "Duplicate update for /a"},
    {{UP, "/a/b"}, {DA, "/a"}, 0, nullptr},
};

TEST_F(CdbTest, ConflictTable)
{
    for (const auto &c : cases) {
        cdb_trans_id id;
        cdb_create_trans(&id, 0, nullptr);
        cdb_trans *t = cdb_lookup_trans(&transactions, &id);
        queue(t, c.queued);
        hmtest::LogCapture logs;
        std::string what = std::to_string(c.queued.kind) + " " + c.queued.n + " then " +
                           std::to_string(c.next.kind) + " " + c.next.n;
        EXPECT_EQ(validate(t, c.next), c.rc) << what;
        if (c.message) {
            EXPECT_EQ(logs.count(c.message), 1) << what;
        }
        cdb_destroy_trans(&transactions, t);
    }
}

TEST_F(CdbTest, TheFirstConflictingQueuedOperationDecides)
{
    cdb_trans_id id;
    cdb_create_trans(&id, 0, nullptr);
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    queue(t, {L, "/t", "/s"});
    queue(t, {C, "/x"});
    queue(t, {U, "/t", "/s"}); // would give 3013 for a second unlink
    // The queued link comes first and makes the new unlink a conflict.
    EXPECT_EQ(validate(t, {U, "/t", "/s"}), 6);

    // Operations appended after an earlier check are seen, and removing
    // one drops it from the check.
    queue(t, {UP, "/y"});
    EXPECT_EQ(validate(t, {UP, "/y"}), 3013);
    cdb_destroy_operation(t, cdb_last<cdb_operation>(&t->operations));
    EXPECT_EQ(validate(t, {UP, "/y"}), 0);
}

TEST_F(CdbTest, UnknownQueuedKindIsReported)
{
    cdb_trans_id id;
    cdb_create_trans(&id, 0, nullptr);
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    cdb_operation *op = cdb_append_operation(t, 9);
    EXPECT_EQ(validate(t, {C, "/a"}), -1);
    op->kind = CDB_OP_CREATE; // so the record frees cleanly
    cdb_add_pathname_arg(op, "/zz");
}

} // namespace
