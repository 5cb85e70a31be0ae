// Database file access of this node (no handle): a write always makes a regular
// file (even with attributes read from a directory that stood there), a
// directory is never read as a database, and attributes come back as
// written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cdb/cdb_node_file.h"
#include "utils/core/hm_alloc.h"
#include "support/scratch_run.h"

namespace {

class NodeFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(scratch_.ok()); }
    hmtest::ScratchRun scratch_{"cdb_node_file."};
    const std::string dir_ = scratch_.dir();
};

TEST_F(NodeFile, WriteMakesARegularFileWhateverTheModeSays)
{
    const std::string dbdir = dir_ + "/was_a_dir";
    ASSERT_EQ(mkdir(dbdir.c_str(), 0750), 0);
    cf_file_attr dir_attr{};
    ASSERT_EQ(cdb_node_file_attributes(nullptr, dbdir.c_str(), &dir_attr, nullptr), 0);
    ASSERT_TRUE(S_ISDIR(dir_attr.mode));

    // Attributes of a directory used for a new file beside it.
    const std::string probe = dir_ + "/probe";
    ASSERT_EQ(cdb_node_file_write(nullptr, probe.c_str(), "abc", 3, &dir_attr, nullptr), 0) << strerror(errno);
    cf_file_attr a{};
    ASSERT_EQ(cdb_node_file_attributes(nullptr, probe.c_str(), &a, nullptr), 0);
    EXPECT_TRUE(S_ISREG(a.mode));
    EXPECT_EQ(a.mode & 07777, 0750u);
    EXPECT_EQ(a.size, 3u);
    // And again over the existing file: replaced, not a mkdir (EEXIST).
    ASSERT_EQ(cdb_node_file_write(nullptr, probe.c_str(), nullptr, 0, &dir_attr, nullptr), 0) << strerror(errno);
    ASSERT_EQ(cdb_node_file_attributes(nullptr, probe.c_str(), &a, nullptr), 0);
    EXPECT_EQ(a.size, 0u);

    // A directory is not a database file to read.
    void *buf = nullptr;
    size_t len = 1;
    errno = 0;
    EXPECT_EQ(cdb_node_file_read(nullptr, dbdir.c_str(), &buf, &len, nullptr, nullptr), -1);
    EXPECT_EQ(errno, EISDIR);
    EXPECT_EQ(buf, nullptr);
    EXPECT_EQ(len, 0u);

    // Writing over the directory itself is refused and leaves it.
    cf_file_attr file_attr{0, 0100600, 0, 0};
    EXPECT_EQ(cdb_node_file_write(nullptr, dbdir.c_str(), "x", 1, &file_attr, nullptr), -1);
    struct stat st;
    ASSERT_EQ(stat(dbdir.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(NodeFile, RoundTripAndMissingFile)
{
    const std::string f = dir_ + "/db";
    cf_file_attr w{0, 0100600, 12, 34};
    ASSERT_EQ(cdb_node_file_write(nullptr, f.c_str(), "image", 5, &w, nullptr), 0);
    void *buf = nullptr;
    size_t len = 0;
    ASSERT_EQ(cdb_node_file_read(nullptr, f.c_str(), &buf, &len, nullptr, nullptr), 0);
    EXPECT_EQ(std::string(static_cast<char *>(buf), len), "image");
    hm_free(buf);
    cf_file_attr a{};
    ASSERT_EQ(cdb_node_file_attributes(nullptr, f.c_str(), &a, nullptr), 0);
    EXPECT_EQ(a.mode, 0100600u);
    EXPECT_EQ(a.uid, 12u);
    EXPECT_EQ(a.gid, 34u);
    errno = 0;
    EXPECT_EQ(cdb_node_file_read(nullptr, (dir_ + "/none").c_str(), &buf, &len, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

} // namespace
