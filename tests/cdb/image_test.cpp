// Database image: exact bytes, round trip, and the refusals of short,
// foreign, old, damaged and malformed images.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_image.h"
#include "cdb/cdb_tree.h"
#include "cdb/support/cdb_fixture.h"
#include "utils/core/crc.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

using cdbtest::all_paths;
using cdbtest::CdbTest;
using cdbtest::find;
using cdbtest::Txn;
using Bytes = std::vector<unsigned char>;
using V = std::vector<std::string>;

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

// Recomputes the CRC so that only the structural change is tested.
void reseal(Bytes &b)
{
    set_be(b, 16, 0);
    set_be(b, 16, crc_mem(be(b, 24), b.data()));
}

Bytes write_image()
{
    void *buf;
    size_t size;
    EXPECT_EQ(cdb_db_mem_to_flat(&buf, &size, nullptr), 0);
    Bytes b(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + size);
    hm_free(buf);
    return b;
}

int read_image(Bytes b, const char *node = nullptr)
{
    return cdb_db_flat_to_mem(b.data(), b.size(), "/etc/hxcluster/hxclconfig", node, nullptr);
}

void build_example()
{
    Txn t;
    t.create("/a", "wxyz");
    t.create_no_value("/b");
    t.link("/a", "/b");
    ASSERT_EQ(t.run(), 0);
}

TEST_F(CdbTest, RootOnlyImageIsSixtyBytes)
{
    cdb_data_version = 3;
    Bytes b = write_image();
    ASSERT_EQ(b.size(), 60u);
    const uint32_t header[] = {0x27FD659F, 3, 12, 5, 0 /* crc */, 28, 60};
    for (int i = 0; i < 7; i++) {
        if (i == 4)
            continue; // the CRC, checked below
        EXPECT_EQ(be(b, 4 * i), header[i]) << i;
    }
    const uint32_t root[] = {0, 1, 56, 2, 60, 0, 0};
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(be(b, 28 + 4 * i), root[i]) << i;
    EXPECT_EQ(memcmp(b.data() + 56, "/\0\0\0", 4), 0);
    Bytes zeroed = b;
    set_be(zeroed, 16, 0);
    EXPECT_EQ(be(b, 16), crc_mem(60, zeroed.data()));
    EXPECT_EQ(cdb_format_version, 12u);
}

TEST_F(CdbTest, ThreeObjectExampleByteForByte)
{
    build_example();
    Bytes b = write_image();
    ASSERT_EQ(b.size(), 144u);
    struct Field {
        size_t off;
        uint32_t value;
    } fields[] = {
        {24, 144},
        // root
        {28, 60}, {32, 1}, {36, 56}, {40, 2}, {44, 60}, {48, 0}, {52, 0},
        // /a
        {60, 96}, {64, 1}, {68, 88}, {72, 3}, {76, 92}, {80, 4}, {84, 0},
        // /b
        {96, 0}, {100, 1}, {104, 124}, {108, 3}, {112, 128}, {116, 0}, {120, 128},
        // link of /b to /a
        {128, 0}, {132, 140}, {136, 3},
    };
    for (const auto &f : fields)
        EXPECT_EQ(be(b, f.off), f.value) << f.off;
    EXPECT_EQ(memcmp(b.data() + 88, "/a\0\0wxyz", 8), 0);
    EXPECT_EQ(memcmp(b.data() + 124, "/b\0\0", 4), 0);
    EXPECT_EQ(memcmp(b.data() + 140, "/a\0\0", 4), 0);
}

TEST_F(CdbTest, TreeToImageToTreeIsEqual)
{
    {
        Txn t;
        t.create("/nodes/n1/if0", "eth0");
        t.create("/nodes/n2", "two");
        t.create("/pkgs/p1", std::string("\0\1\2", 3));
        t.create_no_value("/cluster");
        t.link("/cluster", "/nodes/n1");
        t.link("/nodes/n2", "/nodes/n1");
        t.link("/cluster", "/pkgs/p1");
        ASSERT_EQ(t.run(), 0);
    }
    find("/pkgs/p1")->co->handle.handle_word = 77;
    cdb_data_version = 41;
    Bytes b = write_image();
    V paths = all_paths();

    cdbtest::reset_database();
    ASSERT_EQ(read_image(b), 0);
    EXPECT_EQ(all_paths(), paths);
    EXPECT_EQ(cdb_data_version, 41u);
    EXPECT_EQ(find("/pkgs/p1")->co->handle.handle_word, 77u);
    EXPECT_EQ(cdbtest::value_of(find("/pkgs/p1")), std::string("\0\1\2", 3));
    EXPECT_EQ(cdbtest::value_of(find("/nodes/n1/if0")), "eth0");
    EXPECT_EQ(find("/cluster")->co->value, nullptr);
    for (const auto &p : paths) {
        cdbo *o = find(p);
        EXPECT_EQ(o->state, static_cast<uint32_t>(CDB_IDLE)) << p;
        EXPECT_EQ(o->flags, 0u) << p;
        EXPECT_EQ(o->new_in_count, o->in_links.count) << p;
        EXPECT_EQ(o->new_out_count, o->out_links.count) << p;
    }
    ASSERT_EQ(find("/nodes/n1")->out_links.count, 2);
    EXPECT_STREQ(cdb_first_x(&find("/nodes/n1")->out_links)->obj->path, "/cluster");
    EXPECT_EQ(write_image(), b) << "writing the loaded tree gives the same image";
}

TEST_F(CdbTest, LinkTargetWithoutARecordIsCreated)
{
    build_example();
    Bytes b = write_image();
    memcpy(b.data() + 140, "/z", 2); // the link of /b now names /z
    reseal(b);
    cdbtest::reset_database();
    hmtest::LogCapture logs;
    ASSERT_EQ(read_image(b), 0);
    EXPECT_EQ(logs.count("  Created object /z to link to."), 1);
    EXPECT_EQ(all_paths(), (V{"/", "/a", "/b", "/z"}));
    EXPECT_EQ(find("/z")->co->value, nullptr);
    EXPECT_EQ(find("/z")->in_links.count, 1);
    EXPECT_EQ(find("/z")->state, static_cast<uint32_t>(CDB_IDLE));
}

struct Refusal {
    const char *what;
    void (*damage)(Bytes &);
    const char *message;
};

TEST_F(CdbTest, DamagedImagesAreRefusedAndLeaveTheTreeAlone)
{
    build_example();
    const Bytes good = write_image();
    const Refusal cases[] = {
        {"one byte short", [](Bytes &b) { b.pop_back(); },
         "Configuration file /etc/hxcluster/hxclconfig is corrupt."},
        {"shorter than a header", [](Bytes &b) { b.resize(20); }, "is corrupt."},
        {"old magic", [](Bytes &b) { set_be(b, 0, 0x27FD658F); },
         "is from an old (pre-10.10) release."},
        {"foreign magic", [](Bytes &b) { set_be(b, 0, 0x12345678); }, "Invalid Magic Number: 0x12345678"},
        {"format 13, compatibility 13", [](Bytes &b) { set_be(b, 8, 13); set_be(b, 12, 13); },
         "Invalid Version number 13: Expected 12"},
        {"format 13, compatibility 4", [](Bytes &b) { set_be(b, 8, 13); set_be(b, 12, 4); },
         "Invalid Version number 4: Expected 12"},
        {"flipped value byte", [](Bytes &b) { b[93] ^= 0x01; }, "Invalid CRC value"},
        {"flipped path byte", [](Bytes &b) { b[125] ^= 0x40; }, "Invalid CRC value"},
        {"flipped length byte", [](Bytes &b) { b[111] ^= 0x02; }, "Invalid CRC value"},
        {"record offset past the end", [](Bytes &b) { set_be(b, 28, 5000); reseal(b); }, "is corrupt."},
        {"record offset going back", [](Bytes &b) { set_be(b, 60, 28); reseal(b); }, "is corrupt."},
        {"path length past the end", [](Bytes &b) { set_be(b, 72, 0xFFFFFFF0u); reseal(b); }, "is corrupt."},
        {"path without NUL", [](Bytes &b) { set_be(b, 72, 2); reseal(b); }, "is corrupt."},
        {"value past the end", [](Bytes &b) { set_be(b, 80, 1000); reseal(b); }, "is corrupt."},
        {"value offset past the end", [](Bytes &b) { set_be(b, 76, 0x7FFFFFF0u); reseal(b); }, "is corrupt."},
        {"link offset past the end", [](Bytes &b) { set_be(b, 120, 143); reseal(b); }, "is corrupt."},
        {"link chain loops", [](Bytes &b) { set_be(b, 128, 128); reseal(b); }, "is corrupt."},
        {"link target path outside", [](Bytes &b) { set_be(b, 132, 0x80000000u); reseal(b); }, "is corrupt."},
        {"first record inside the header", [](Bytes &b) { set_be(b, 20, 4); reseal(b); }, "is corrupt."},
    };
    for (const auto &c : cases) {
        cdbtest::reset_database();
        Bytes bad = good;
        c.damage(bad);
        hmtest::LogCapture logs;
        EXPECT_EQ(read_image(bad), CDB_E_BAD_IMAGE) << c.what;
        EXPECT_GE(logs.count(c.message), 1) << c.what;
        EXPECT_EQ(all_paths(), V{"/"}) << c.what;
    }
    cdbtest::reset_database();
    hmtest::LogCapture logs;
    Bytes bad = good;
    bad.pop_back();
    read_image(bad, "node2");
    EXPECT_EQ(logs.count("Configuration file /etc/hxcluster/hxclconfig from node2 is corrupt."), 1);
    EXPECT_EQ(read_image(good), 0) << "the good image still loads";
}

TEST_F(CdbTest, CompatibleNewerAndOlderFormatsLoad)
{
    build_example();
    const Bytes good = write_image();
    struct Case {
        uint32_t format, compat;
        bool converted_note;
    } cases[] = {{13, 12, false}, {13, 5, false}, {5, 5, true}};
    for (const auto &c : cases) {
        cdbtest::reset_database();
        Bytes b = good;
        set_be(b, 8, c.format);
        set_be(b, 12, c.compat);
        reseal(b);
        hmtest::LogCapture logs;
        EXPECT_EQ(read_image(b), 0) << c.format << "/" << c.compat;
        EXPECT_EQ(cdb_format_version, c.format);
        EXPECT_EQ(logs.count("has old 10.10 configuration information"), c.converted_note ? 1 : 0);
        EXPECT_EQ(all_paths(), (V{"/", "/a", "/b"}));
    }
    Bytes b = good;
    set_be(b, 4, 0xABCD);
    EXPECT_EQ(cdb_db_flat_cdb_data_version(b.data()), 0xABCDu);
}

TEST_F(CdbTest, RepeatedLinkRecordDoesNotInflateTheCounts)
{
    build_example();
    Bytes b = write_image();
    // Append a second link record to /b naming /a again.
    Bytes extra = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, '/', 'a', 0, 0};
    size_t at = b.size();
    b.insert(b.end(), extra.begin(), extra.end());
    set_be(b, at + 4, static_cast<uint32_t>(at + 12));
    set_be(b, 128, static_cast<uint32_t>(at));
    set_be(b, 24, static_cast<uint32_t>(b.size()));
    reseal(b);
    cdbtest::reset_database();
    ASSERT_EQ(read_image(b), 0);
    EXPECT_EQ(find("/a")->in_links.count, 1);
    EXPECT_EQ(find("/a")->new_in_count, 1);
    EXPECT_EQ(find("/b")->new_out_count, 1);
}

// Records below a parent the reader has just created take its index, not
// the engine's lookup: a repeated path must still find the first object
// (the later value wins, as before) and a pattern path must still be
// refused.
TEST_F(CdbTest, RepeatedAndPatternPathsBelowALoadedParent)
{
    {
        Txn t;
        t.create("/a/x", "one");
        t.create("/a/y", "two");
        ASSERT_EQ(t.run(), 0);
    }
    Bytes image = write_image();
    auto with_path = [&](const char *path) {
        Bytes b = image;
        const std::string_view old_path = "/a/y";
        auto at = std::search(b.begin(), b.end(), old_path.begin(), old_path.end());
        EXPECT_NE(at, b.end());
        std::copy(path, path + 4, at);
        reseal(b);
        return b;
    };

    cdbtest::reset_database();
    ASSERT_EQ(read_image(with_path("/a/x")), 0);
    EXPECT_EQ(find("/a")->children.count, 1);
    EXPECT_EQ(cdbtest::value_of(find("/a/x")), "two");

    cdbtest::reset_database();
    EXPECT_NE(read_image(with_path("/a/*")), 0);
    EXPECT_EQ(find("/a/*"), nullptr);
}

// The image written ahead of a commit (while the transaction is only
// prepared) is, byte for byte, the image of the tree after that commit,
// for every kind of change and the mixes whose order matters; writing it
// leaves the tree alone.
TEST_F(CdbTest, ImageAheadOfACommitIsTheImageAfterIt)
{
    struct Row {
        const char *what;
        std::function<void(Txn &)> ops;
    };
    const Row rows[] = {
        {"creates with new parents", [](Txn &t) {
             t.create("/new/deep/x", "v");
             t.create_no_value("/b/c");
         }},
        {"an update", [](Txn &t) { t.update("/b", "changed"); }},
        {"an update of an object the transaction creates", [](Txn &t) {
             t.create("/n", "1");
             t.update("/n", "22");
         }},
        {"a delete", [](Txn &t) { t.remove("/c/leaf"); }},
        {"a delete all with a link into the subtree", [](Txn &t) { t.remove_all("/c"); }},
        {"an unlink and a link", [](Txn &t) {
             t.unlink("/c/x", "/a");
             t.link("/b", "/b0");
         }},
        {"unlinked and linked again: the link goes last", [](Txn &t) {
             t.unlink("/b0", "/a");
             t.link("/b0", "/a");
         }},
        {"links from and to new objects", [](Txn &t) {
             t.create("/n1");
             t.create("/n2");
             t.link("/n2", "/n1");
             t.link("/b", "/n1");
             t.link("/n1", "/a");
         }},
        {"a link into a subtree deleted afterwards", [](Txn &t) {
             t.link("/c/leaf", "/b");
             t.remove_all("/c");
         }},
        {"an update and an unlink of objects deleted afterwards", [](Txn &t) {
             t.update("/c/x", "gone");
             t.unlink("/c/x", "/a");
             t.remove("/c/x");
         }},
        {"a delete all of the root", [](Txn &t) { t.remove_all("/"); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        cdbtest::reset_database();
        {
            Txn base;
            base.create("/a", "A");
            base.create("/b", "B");
            base.create("/b0");
            base.create_no_value("/c");
            base.create("/c/leaf", "L");
            base.create("/c/x", "X");
            base.link("/b0", "/a");
            base.link("/c/x", "/a");
            base.link("/b", "/a");
            ASSERT_EQ(base.run(), 0);
        }
        cdb_data_version = 9;
        Bytes before = write_image();
        Txn t;
        row.ops(t);
        ASSERT_EQ(t.prepare(), 0);
        Bytes prepared = write_image();
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(cdb_db_mem_to_flat_committed(t.record, 10, &buf, &size, nullptr), 0);
        Bytes ahead(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + size);
        hm_free(buf);
        EXPECT_EQ(write_image(), prepared) << "the tree is left alone";
        ASSERT_EQ(t.commit(), 0);
        cdb_data_version = 10;
        Bytes after = write_image();
        EXPECT_EQ(ahead, after);
        set_be(after, 4, 9);
        reseal(after);
        EXPECT_NE(after, before) << "the change shows in the image";
        EXPECT_EQ(t.clear(), 0);
    }
}

// The image kept from the last commit and patched with a transaction's
// new values is, byte for byte and CRC included, the whole image of the
// tree after that commit: over a random run of same-size updates (the
// patched case), updates that change a value's padded size, creates,
// deletes, links and unlinks, some rolled back, and changes of the tree
// outside any transaction, compared with the image written whole.
TEST_F(CdbTest, KeptImagePatchedWithACommitIsTheWholeImage)
{
    uint32_t r = 7;
    auto next = [&r](uint32_t n) {
        r = r * 1103515245u + 12345u;
        return (r >> 16) % n;
    };
    auto value = [&](size_t len) {
        std::string v(len, 'a');
        for (char &c : v)
            c = char('a' + next(26));
        return v;
    };
    {
        Txn base;
        base.create_no_value("/p");
        for (int i = 0; i < 60; i++)
            base.create("/p/o" + std::to_string(i), value(1 + next(12)));
        base.link("/p/o1", "/p/o2");
        ASSERT_EQ(base.run(), 0);
    }
    uint32_t version = 1;
    int created = 60, committed = 0;
    for (int round = 0; round < 400; round++) {
        SCOPED_TRACE("round " + std::to_string(round));
        std::vector<std::string> paths;
        for (const std::string &p : all_paths())
            if (p.rfind("/p/o", 0) == 0)
                paths.push_back(p);
        ASSERT_FALSE(paths.empty());
        Txn t;
        uint32_t kind = next(10);
        std::string some = paths[next(uint32_t(paths.size()))];
        cdbo *o = find(some);
        ASSERT_NE(o, nullptr);
        uint32_t hw = o->co->handle.handle_word;
        size_t len = size_t(std::max(o->co->value_size, 0));
        if (kind < 6) { // one to three updates keeping the padded sizes
            std::vector<std::string> done;
            for (uint32_t k = 0, n = 1 + next(3); k < n; k++) {
                std::string q = paths[next(uint32_t(paths.size()))];
                if (std::find(done.begin(), done.end(), q) != done.end())
                    continue;
                done.push_back(q);
                cdbo *x = find(q);
                size_t l = size_t(std::max(x->co->value_size, 0));
                size_t keep = l == 0 ? 0 : (l + 3) / 4 * 4 - next(uint32_t(std::min<size_t>(l, 4)));
                t.update(q, value(keep), x->co->handle.handle_word);
            }
        } else if (kind == 6) {
            t.update(some, value(len + 4 + next(9)), hw);
        } else if (kind == 7) {
            t.create("/p/o" + std::to_string(created++), value(next(10)));
        } else if (kind == 8 && o->in_links.count == 0 && o->out_links.count == 0) {
            t.remove(some, hw);
        } else {
            std::string q = paths[next(uint32_t(paths.size()))];
            cdbo *x = find(q);
            bool linked = false;
            for (cdbo_x *l = cdb_first_x(&o->out_links); l; l = l->next)
                linked |= l->obj == x;
            if (x == o)
                t.update(some, value(len), hw);
            else if (linked)
                t.unlink(q, some);
            else
                t.link(q, some);
        }
        ASSERT_EQ(t.prepare(), 0);
        void *buf = nullptr;
        size_t size = 0;
        ASSERT_EQ(cdb_db_mem_to_flat_committed(t.record, version + 1, &buf, &size, nullptr), 0);
        Bytes ahead(static_cast<unsigned char *>(buf), static_cast<unsigned char *>(buf) + size);
        hm_free(buf);
        if (next(5) == 0) {
            ASSERT_EQ(t.rollback(), 0);
            cdb_image_forget_pending();
        } else {
            cdb_image_commit_begins();
            ASSERT_EQ(t.commit(), 0);
            cdb_image_committed();
            cdb_data_version = ++version;
            EXPECT_EQ(ahead, write_image());
            committed++;
        }
        EXPECT_EQ(t.clear(), 0);
        if (next(40) == 0) { // a change that no transaction makes
            cl_list made{};
            cdbo *n = nullptr;
            ASSERT_EQ(cdb_db_create(("/p/o" + std::to_string(created++)).c_str(), "z", 2, 0, &made, &n, nullptr), 0);
            for (cdbo_x *x = cdb_first_x(&made); x; x = x->next)
                x->obj->state = CDB_IDLE;
            cdb_cleanup_cdb_object_x_list(&made);
        }
    }
    EXPECT_GT(committed, 250);
}

TEST_F(CdbTest, ImageAheadOfACommitNeedsAPreparedTransaction)
{
    Txn t;
    t.create("/a", "1");
    void *buf = &buf;
    size_t size = 1;
    EXPECT_EQ(cdb_db_mem_to_flat_committed(t.record, 1, &buf, &size, nullptr), EINVAL);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(t.run(), 0);
}

} // namespace

namespace {

// The image of a tree built by one transaction of the given steps.
Bytes image_of(const std::function<void(Txn &)> &steps, uint32_t data_version)
{
    cdbtest::reset_database();
    Txn t;
    steps(t);
    EXPECT_EQ(t.run(), 0);
    cdb_data_version = data_version;
    return write_image();
}

bool equivalent(const Bytes &a, const Bytes &b, const char *ignore = nullptr)
{
    return cdb_images_equivalent(a.data(), a.size(), b.data(), b.size(), ignore);
}

TEST_F(CdbTest, ImagesWithTheSameObjectsInAnotherOrderAreEquivalent)
{
    const Bytes a = image_of(
        [](Txn &t) {
            t.create("/cluster", "c1");
            t.create("/nodes/n1", "one");
            t.create("/nodes/n2", "two");
            t.create("/configuration_data_version", "\1");
            t.create("/applied_configuration_version", "\1");
            t.link("/cluster", "/nodes/n1");
            t.link("/nodes/n2", "/nodes/n1");
        },
        1);
    // Created in another order, links in another order, other versions.
    const Bytes b = image_of(
        [](Txn &t) {
            t.create("/nodes/n2", "two");
            t.create("/applied_configuration_version", "\2");
            t.create("/nodes/n1", "one");
            t.create("/cluster", "c1");
            t.create("/configuration_data_version", "\3");
            t.link("/nodes/n2", "/nodes/n1");
            t.link("/cluster", "/nodes/n1");
        },
        3);
    ASSERT_NE(a, b);
    EXPECT_FALSE(equivalent(a, b)) << "the applied version differs";
    EXPECT_TRUE(equivalent(a, b, "/applied_configuration_version"));
    // A changed value, a missing link or a missing object is a change.
    const Bytes other_value = image_of(
        [](Txn &t) {
            t.create("/cluster", "c1");
            t.create("/nodes/n1", "ONE");
            t.create("/nodes/n2", "two");
            t.link("/cluster", "/nodes/n1");
            t.link("/nodes/n2", "/nodes/n1");
        },
        1);
    const Bytes one_link = image_of(
        [](Txn &t) {
            t.create("/cluster", "c1");
            t.create("/nodes/n1", "one");
            t.create("/nodes/n2", "two");
            t.link("/cluster", "/nodes/n1");
        },
        1);
    const Bytes base = image_of(
        [](Txn &t) {
            t.create("/cluster", "c1");
            t.create("/nodes/n1", "one");
            t.create("/nodes/n2", "two");
            t.link("/cluster", "/nodes/n1");
            t.link("/nodes/n2", "/nodes/n1");
        },
        1);
    EXPECT_TRUE(equivalent(base, a, "/applied_configuration_version"));
    EXPECT_FALSE(equivalent(base, other_value));
    EXPECT_FALSE(equivalent(base, one_link));
    Bytes broken = base;
    set_be(broken, 20, uint32_t(broken.size()));  // first object outside
    EXPECT_FALSE(equivalent(broken, broken));
}

} // namespace
