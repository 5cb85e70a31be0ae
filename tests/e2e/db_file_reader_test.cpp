// The tests' own reader of the database file (e2e/support/db_file_reader.h)
// on a file the product wrote through its configuration library: it finds
// every object, value and link the library was given; it refuses every
// truncation of that file, and every lying length or offset planted in it
// (the CRC signed again, so that the reader's walk and not only its CRC is
// what refuses), with the reason; and no one-byte change anywhere makes it
// read outside the file (the sanitized tree checks that).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config.h"
#include "e2e/support/db_file_reader.h"
#include "support/text.h"
#include "utils/core/crc.h"

namespace {

using hmtest::DbImage;
using hmtest::read_db_image;

uint32_t word(const std::string &b, size_t at)
{
    auto u = [&](size_t k) { return uint32_t(static_cast<unsigned char>(b[at + k])); };
    return u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
}

void put_word(std::string &b, size_t at, uint32_t v)
{
    for (int k = 0; k < 4; k++)
        b[at + size_t(k)] = char((v >> (24 - 8 * k)) & 0xFF);
}

// The product's own CRC over the bytes with the CRC field 0, written in.
void sign(std::string &b)
{
    put_word(b, 16, 0);
    put_word(b, 16, crc_mem(b.size(), b.data()) & 0xFFFF);
}

// A database file written by the product: /hist/c1 "v1", /hist/c2 "v2"
// (two changes of a history run), /hist/c3 with no value, /t "tt" linked
// from /a "1".
class DbFileReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/dbreadXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        file_ = dir_ + "/hxclconfig";
        cl_config_handle *h = nullptr;
        ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file_.c_str(), nullptr), 0);
        ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
        for (const auto &[path, value] : std::vector<std::pair<std::string, std::string>>{
                 {"/a", "1"}, {"/t", "tt"}, {"/hist", ""}, {"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", ""}}) {
            cl_config_object *co = cl_config_allocate_object();
            cl_config_set_name(co, path.c_str());
            if (!value.empty())
                cl_config_set_value(co, value.c_str(), int(value.size() + 1));
            EXPECT_EQ(cl_config_create(h, co, nullptr), 0) << path;
            cl_config_destroy_object(co);
        }
        cl_config_object *t = cl_config_allocate_object(), *s = cl_config_allocate_object();
        cl_config_set_name(t, "/t");
        cl_config_set_name(s, "/a");
        EXPECT_EQ(cl_config_link(h, t, s, nullptr), 0);
        cl_config_destroy_object(t);
        cl_config_destroy_object(s);
        ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
        ASSERT_EQ(cl_config_disconnect(&h, nullptr), 0);
        bytes_ = hmtest::slurp(file_);
        ASSERT_GT(bytes_.size(), 28u);
    }
    void TearDown() override { EXPECT_EQ(system(("rm -rf '" + dir_ + "'").c_str()), 0); }

    // The offset of the object record whose path is path.
    size_t record_of(const std::string &path) const
    {
        const size_t at = bytes_.find(path + std::string(1, '\0'));
        for (size_t p = at; p != std::string::npos; p = bytes_.find(path + std::string(1, '\0'), p + 1))
            if (p >= 28 + 28 && word(bytes_, p - 28 + 8) == p)
                return p - 28;
        ADD_FAILURE() << "no record of " << path;
        return 0;
    }
    // The offset of the last object record (the chain of the good file).
    size_t last_record() const
    {
        size_t rec = 28;
        for (int k = 0; k < 1000 && word(bytes_, rec) != 0; k++)
            rec = word(bytes_, rec);
        return rec;
    }
    // The offset of the link record whose target is path.
    size_t link_to(const std::string &path) const
    {
        for (size_t p = bytes_.find(path + std::string(1, '\0')); p != std::string::npos;
             p = bytes_.find(path + std::string(1, '\0'), p + 1))
            if (p >= 12 && word(bytes_, p - 12 + 4) == p && word(bytes_, p - 12 + 8) == path.size() + 1)
                return p - 12;
        ADD_FAILURE() << "no link to " << path;
        return 0;
    }

    std::string dir_, file_, bytes_;
};

TEST_F(DbFileReader, ReadsEveryObjectValueAndLinkTheProductWrote)
{
    std::string why;
    auto img = hmtest::read_db_file(file_, &why);
    ASSERT_TRUE(img) << why;
    std::map<std::string, const hmtest::DbObject *> by_path;
    for (const auto &o : img->objects)
        by_path[o.path] = &o;
    ASSERT_EQ(img->objects.front().path, "/");
    for (const auto &[path, text] : std::map<std::string, std::string>{
             {"/a", "1"}, {"/t", "tt"}, {"/hist/c1", "v1"}, {"/hist/c2", "v2"}, {"/hist/c3", ""}}) {
        ASSERT_TRUE(by_path.count(path)) << path;
        EXPECT_EQ(hmtest::db_text(by_path[path]->value), text) << path;
    }
    EXPECT_EQ(by_path["/a"]->links, std::vector<std::string>{"/t"});
    EXPECT_TRUE(by_path["/t"]->links.empty());
    EXPECT_EQ(img->data_version, word(bytes_, 4));
    EXPECT_FALSE(hmtest::read_db_file(dir_ + "/none", &why));
    EXPECT_NE(why.find("cannot open"), std::string::npos) << why;
}

TEST_F(DbFileReader, RefusesEveryTruncation)
{
    for (size_t n = 0; n < bytes_.size(); n++) {
        std::string why;
        EXPECT_FALSE(read_db_image(bytes_.substr(0, n), &why)) << n << " bytes";
        EXPECT_FALSE(why.empty()) << n << " bytes";
    }
    // With total_length written down to match, signed again: the walk
    // itself finds the records cut.
    for (size_t n = 28; n < bytes_.size(); n += 4) {
        std::string cut = bytes_.substr(0, n), why;
        put_word(cut, 24, uint32_t(n));
        sign(cut);
        EXPECT_FALSE(read_db_image(cut, &why)) << n << " bytes";
        EXPECT_FALSE(why.empty()) << n << " bytes";
    }
}

TEST_F(DbFileReader, RefusesLyingLengthsAndOffsets)
{
    const size_t c1 = record_of("/hist/c1"), a = record_of("/a"), root = 28, link = link_to("/t");
    struct Row {
        const char *what;
        size_t at;
        uint32_t value;
        const char *reason;
    };
    const std::vector<Row> rows = {
        {"magic", 0, 0x27FD658Fu, "not a database file"},
        {"format", 8, 13, "format 13"},
        {"total length past the end", 24, uint32_t(bytes_.size() + 4), "total length"},
        {"total length short", 24, uint32_t(bytes_.size() - 4), "total length"},
        {"first object", 20, 32, "first object at 32"},
        {"path length past the end", c1 + 12, 0xFFFFFFF0u, "is not a NUL-terminated path"},
        {"path length without its NUL", c1 + 12, 8, "is not a NUL-terminated path"},
        {"path offset", c1 + 8, uint32_t(c1 + 32), "path at"},
        {"value size past the end", c1 + 20, 0x7FFFFFFFu, "runs past the end"},
        {"value size wrapping", c1 + 20, 0xFFFFFFFFu, "runs past the end"},
        {"value offset", c1 + 16, uint32_t(c1 + 28), "value at"},
        {"next object back to the first (a loop)", c1, uint32_t(root), "next object at 28"},
        {"next object into its own record", c1, uint32_t(c1 + 4), "next object at"},
        {"last object gains a next", last_record(), uint32_t(bytes_.size() - 4), "next object at"},
        {"link back to its object", a + 24, uint32_t(a), "link record at"},
        {"link target length past the end", link + 8, 0xFFFFFFFFu, "link target"},
        {"link target offset", link + 4, uint32_t(a + 28), "link target"},
        {"link chain past its end", link, uint32_t(link + 20), "link record at"},
    };
    for (const Row &row : rows) {
        std::string b = bytes_, why;
        put_word(b, row.at, row.value);
        sign(b);
        EXPECT_FALSE(read_db_image(b, &why)) << row.what;
        EXPECT_NE(why.find(row.reason), std::string::npos) << row.what << ": " << why;
    }
    // A change the CRC does not cover.
    std::string b = bytes_, why;
    b[c1 + 28] ^= 0x20;
    EXPECT_FALSE(read_db_image(b, &why));
    EXPECT_NE(why.find("CRC"), std::string::npos) << why;
    // The good file still reads after all of them.
    EXPECT_TRUE(read_db_image(bytes_, &why)) << why;
}

// Any byte of the file changed (signed again, so that the walk sees it):
// the reader either refuses with a reason or reads objects that are all
// paths under "/" and link targets it holds, and never reads outside.
TEST_F(DbFileReader, NoOneByteChangeMakesItReadOutside)
{
    for (size_t at = 0; at < bytes_.size(); at++)
        for (unsigned char flip : {0x01, 0x80, 0xFF}) {
            std::string b = bytes_, why;
            b[at] = char(static_cast<unsigned char>(b[at]) ^ flip);
            sign(b);
            auto img = read_db_image(b, &why);
            if (!img) {
                EXPECT_FALSE(why.empty()) << at;
                continue;
            }
            for (const auto &o : img->objects)
                EXPECT_EQ(o.path[0], '/') << at;
        }
}

} // namespace
