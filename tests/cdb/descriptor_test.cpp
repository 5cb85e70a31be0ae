// Transaction descriptor: exact bytes, round trip, and refusal of
// malformed descriptors received from elsewhere.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::CdbTest;
using cdbtest::Obj;
using Bytes = std::vector<unsigned char>;

uint32_t be(const Bytes &b, size_t off)
{
    uint32_t v;
    memcpy(&v, b.data() + off, 4);
    return ntohl(v);
}

void set_be(Bytes &b, size_t off, uint32_t v)
{
    v = htonl(v);
    memcpy(b.data() + off, &v, 4);
}

cdb_trans *new_trans()
{
    cdb_trans_id id;
    cdb_create_trans(&id, 0, nullptr);
    return cdb_lookup_trans(&transactions, &id);
}

Bytes encode(const cdb_trans *t)
{
    Bytes b(cdb_trans_descriptor_size(t));
    EXPECT_EQ(cdb_trans_to_descriptor(t, b.data()), 0);
    return b;
}

TEST_F(CdbTest, EmptyTransactionIsTheBareHeader)
{
    cdb_trans *t = new_trans();
    Bytes b = encode(t);
    ASSERT_EQ(b.size(), 56u);
    EXPECT_EQ(memcmp(b.data(), &t->id, 48), 0);
    EXPECT_EQ(be(b, 48), 0u);
    EXPECT_EQ(be(b, 52), 56u);
}

TEST_F(CdbTest, CreateWithFourByteValueHasTheKnownLayout)
{
    cdb_trans *t = new_trans();
    Obj a("/a");
    cdb_add_create(t, a, "wxyz", 4, nullptr);
    Bytes b = encode(t);
    ASSERT_EQ(b.size(), 192u);
    EXPECT_EQ(be(b, 48), 1u);
    EXPECT_EQ(be(b, 52), 56u);
    // operation record at 56
    EXPECT_EQ(be(b, 56), 1u);
    EXPECT_EQ(be(b, 60), 2u);
    EXPECT_EQ(be(b, 64), 0u);
    EXPECT_EQ(be(b, 68), 24u);
    EXPECT_EQ(be(b, 72), 0u);
    EXPECT_EQ(be(b, 76), 72u);
    // path argument at 80
    EXPECT_EQ(be(b, 80), 0u);
    EXPECT_EQ(be(b, 88), 20u);
    EXPECT_EQ(be(b, 92), 3u);
    EXPECT_EQ(be(b, 96), 24u);
    EXPECT_EQ(memcmp(b.data() + 100, "/a\0\0", 4), 0);
    // value argument at 104
    EXPECT_EQ(be(b, 104), 4u);
    EXPECT_EQ(be(b, 112), 20u);
    EXPECT_EQ(be(b, 116), 4u);
    EXPECT_EQ(be(b, 120), 24u);
    EXPECT_EQ(memcmp(b.data() + 124, "wxyz", 4), 0);
    // the rest of the allocation stays zero
    for (size_t i = 128; i < b.size(); i++)
        ASSERT_EQ(b[i], 0) << i;
}

TEST_F(CdbTest, HandleArgumentOfTheRootAndACreateWithoutValue)
{
    cdb_trans *t = new_trans();
    Obj root("/", 9);
    Obj a("/a");
    cdb_add_delete(t, root, nullptr);
    cdb_add_create(t, a, nullptr, 0, nullptr);
    Bytes b = encode(t);
    // handle argument record at 56 + 24
    EXPECT_EQ(be(b, 80), 1u);
    EXPECT_EQ(be(b, 92), 42u);
    EXPECT_EQ(be(b, 96), 64u);
    EXPECT_EQ(be(b, 100 + 16), 9u);
    EXPECT_EQ(be(b, 100 + 32), 2u);
    EXPECT_EQ(memcmp(b.data() + 100 + 40, "/\0", 2), 0);
    EXPECT_EQ(be(b, 76), 24u + 64u);
    // the create follows with one argument
    size_t op2 = 56 + 88;
    EXPECT_EQ(be(b, op2), 1u);
    EXPECT_EQ(be(b, op2 + 4), 1u);
}

TEST_F(CdbTest, DescriptorReadsBackToTheSameOperations)
{
    cdb_trans *t = new_trans();
    Obj a("/a", 3), b("/b/c", 7);
    cdb_add_create(t, a, "1234567", 7, nullptr);
    cdb_add_delete(t, a, nullptr);
    cdb_add_delete_all(t, b, nullptr);
    cdb_add_link(t, a, b, nullptr);
    cdb_add_unlink(t, b, a, nullptr);
    cdb_add_update(t, b, "", 0, nullptr);
    cdb_add_update(t, a, "v", 1, nullptr);
    Bytes bytes = encode(t);

    cdb_trans *back = cdb_create_duplicate_trans(t->id);
    ASSERT_EQ(cdb_descriptor_to_trans(bytes.data(), bytes.size(), back, nullptr), 0);
    ASSERT_EQ(back->operations.count, t->operations.count);
    for (auto *x = cdb_first<cdb_operation>(&t->operations),
              *y = cdb_first<cdb_operation>(&back->operations);
         x; x = x->next, y = y->next) {
        EXPECT_EQ(x->kind, y->kind);
        ASSERT_EQ(x->arguments.count, y->arguments.count);
        for (auto *p = cdb_first<cdb_argument>(&x->arguments),
                  *q = cdb_first<cdb_argument>(&y->arguments);
             p; p = p->next, q = q->next) {
            EXPECT_EQ(p->kind, q->kind);
            ASSERT_EQ(p->length, q->length);
            EXPECT_STREQ(cdb_arg_path(p), cdb_arg_path(q));
            EXPECT_EQ(cdb_arg_handle_word(p), cdb_arg_handle_word(q));
            if (p->kind != CDB_ARG_HANDLE && p->length) {
                EXPECT_EQ(memcmp(p->data, q->data, p->length), 0);
            }
        }
    }
    EXPECT_EQ(encode(back), bytes) << "a read-back transaction writes the same bytes";
}

// A create of /a with value "wxyz" (layout above) with one field changed.
struct Corruption {
    const char *what;
    size_t offset;
    uint32_t value;
};

TEST_F(CdbTest, MalformedDescriptorsAreRefusedAndLeaveTheRecordUnchanged)
{
    cdb_trans *t = new_trans();
    Obj a("/a"), b("/b");
    cdb_add_create(t, a, "wxyz", 4, nullptr);
    cdb_add_link(t, a, b, nullptr);
    const Bytes good = encode(t);
    const size_t link = 56 + 72; // second operation
    const Corruption cases[] = {
        {"operation count beyond the size", 48, 1000},
        {"operation count one too many", 48, 3},
        {"first operation outside", 52, 0xFFFFFF00u},
        {"first operation inside the header", 52, 8},
        {"unknown operation kind", 56, 7},
        {"operation kind zero", 56, 0},
        {"argument count too large", 60, 3},
        {"argument count too small for a create", 60, 0},
        {"first argument outside the record", 68, 4000},
        {"operation record length zero", 76, 0},
        {"operation record length past the end", 76, 100000},
        {"unknown argument kind", 80, 2},
        {"argument data offset outside", 88, 0x7FFFFFFFu},
        {"argument data length past its record", 92, 5000},
        {"argument record length zero", 96, 0},
        {"path without its NUL", 92, 2},
        {"value where the path belongs", 80, 4},
        {"handle path length disagrees", link + 24 + 20 + 32, 9},
        {"handle data length too short", link + 24 + 12, 10},
        {"link with one argument", link + 4, 1},
        {"link argument is a value", link + 24, 4},
    };
    for (const auto &c : cases) {
        Bytes bad = good;
        set_be(bad, c.offset, c.value);
        cdb_trans *r = cdb_create_duplicate_trans(t->id);
        hmtest::LogCapture logs;
        EXPECT_EQ(cdb_descriptor_to_trans(bad.data(), bad.size(), r, nullptr), EINVAL) << c.what;
        EXPECT_EQ(r->operations.count, 0) << c.what;
        EXPECT_EQ(logs.count("refused descriptor"), 1) << c.what;
        cdb_destroy_trans(&transactions, r);
    }
    // A prefix that cuts into the written records is refused; the spare
    // zero bytes after them may be cut. The good one still reads.
    const size_t written = link + be(good, link + 20);
    for (size_t len = 0; len < good.size(); len++) {
        cdb_trans *r = cdb_create_duplicate_trans(t->id);
        EXPECT_EQ(cdb_descriptor_to_trans(good.data(), len, r, nullptr), len < written ? EINVAL : 0)
            << len;
        cdb_destroy_trans(&transactions, r);
    }
    cdb_trans *r = cdb_create_duplicate_trans(t->id);
    EXPECT_EQ(cdb_descriptor_to_trans(good.data(), good.size(), r, nullptr), 0);
    EXPECT_EQ(r->operations.count, 2);
}

} // namespace
