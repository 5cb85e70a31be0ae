// hxcopy between two harness nodes through their real configuration
// daemons: a file of the largest size arrives identical with its mode and
// owner, one byte more is refused before anything is written; a nested
// tree arrives identical with -r; the refusals before the first byte (two
// sources to a file, a directory without -r, a node name too long); paths
// relative to the working directory, also on the other node; a file named
// like a platform variable keeps its name; a source the daemon cannot read
// whole (a sysfs attribute, whose size never matches what is read) fails
// alone, the others are copied and the status is 255.
//
// Every path lives under a node's own directory (the nodes share the
// machine's file system); hxcopy runs on node 0.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::CommandResult;
using hmtest::TestCluster;

namespace {

constexpr size_t kLargest = 100000000;

std::string bin(const std::string &name)
{
    return hmtest::program_path(name);
}

// hxcopy on node 0 in directory dir with args; standard output and error
// merged.
CommandResult hxcopy(TestCluster &c, const std::string &dir, std::vector<std::string> args,
                     std::chrono::milliseconds limit = 120s)
{
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$1\" && shift && exec \"$@\"", "sh", dir, bin("hxcopy")};
    argv.insert(argv.end(), args.begin(), args.end());
    return c.run(0, argv, limit);
}

void write_file(const std::string &path, const std::string &bytes, mode_t mode, uid_t uid = 0, gid_t gid = 0)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chown(path.c_str(), uid, gid), 0) << path;
}

std::string random_bytes(size_t n, unsigned seed)
{
    std::mt19937_64 g(seed);
    std::string s(n, '\0');
    for (size_t i = 0; i + 8 <= n; i += 8) {
        uint64_t v = g();
        memcpy(&s[i], &v, 8);
    }
    return s;
}

// Files of a tree: relative path -> "mode uid:gid" and, for files, their
// bytes.
void walk(const std::string &root, const std::string &rel, std::map<std::string, std::string> *out)
{
    std::string dir = rel.empty() ? root : root + "/" + rel;
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string r = rel.empty() ? name : rel + "/" + name;
        struct stat st;
        ASSERT_EQ(lstat((root + "/" + r).c_str(), &st), 0);
        char meta[64];
        snprintf(meta, sizeof meta, "%o %u:%u ", st.st_mode, st.st_uid, st.st_gid);
        (*out)[r] = meta + (S_ISDIR(st.st_mode) ? std::string("dir") : hmtest::slurp(root + "/" + r));
        if (S_ISDIR(st.st_mode))
            walk(root, r, out);
    }
    closedir(d);
}

class HxcopyTest : public ::testing::Test {
  protected:
    TestCluster c{2};
    std::string n0, n1, src, dst;

    void SetUp() override
    {
        hmtest::start_member_cfgd(c, 0, {0, 1});
        hmtest::start_member_cfgd(c, 1, {0, 1});
        n0 = c.hostname(0);
        n1 = c.hostname(1);
        src = c.node_dir(0) + "/src";
        dst = c.node_dir(1) + "/dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    }
    void TearDown() override
    {
        if (HasFailure())
            c.dump_logs();
    }
};

TEST_F(HxcopyTest, TheLargestFileArrivesWholeAndOneByteMoreIsRefused)
{
    const std::string big = random_bytes(kLargest, 7);
    write_file(src + "/big", big, 0640, 1234, 1234);
    CommandResult r = hxcopy(c, "/", {n0 + ":" + src + "/big", n1 + ":" + dst + "/big"}, 300s);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    struct stat st;
    ASSERT_EQ(stat((dst + "/big").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode, 0100640u);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 1234u);
    EXPECT_EQ(size_t(st.st_size), kLargest);
    EXPECT_TRUE(hmtest::slurp(dst + "/big") == big) << "the copy differs";

    // One byte more: refused before anything is read or written.
    ASSERT_EQ(truncate((src + "/big").c_str(), off_t(kLargest + 1)), 0);
    r = hxcopy(c, "/", {"-v", n0 + ":" + src + "/big", n1 + ":" + dst + "/big2"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.output, "hxcopy: Unable to copy " + src + "/big: exceeds the maximum filesize\n");
    EXPECT_NE(access((dst + "/big2").c_str(), F_OK), 0);
}

TEST_F(HxcopyTest, TreesRefusalsRelativePathsAndAFailedSource)
{
    // A nested tree with its modes and owners, and a file named like a
    // platform variable.
    std::string tree = src + "/tree";
    ASSERT_EQ(mkdir(tree.c_str(), 0750), 0);
    ASSERT_EQ(mkdir((tree + "/inner").c_str(), 0750), 0);
    ASSERT_EQ(mkdir((tree + "/inner/deep").c_str(), 0700), 0);
    ASSERT_EQ(chmod(tree.c_str(), 0750), 0);
    ASSERT_EQ(chmod((tree + "/inner").c_str(), 0750), 0);
    ASSERT_EQ(chown((tree + "/inner").c_str(), 1234, 1234), 0);
    write_file(tree + "/a", "alpha", 0600);
    write_file(tree + "/inner/b", random_bytes(70000, 2), 0644, 1234, 1234);
    write_file(tree + "/inner/deep/c", "", 0600);
    write_file(tree + "/$HMRUN", "not expanded", 0600);
    CommandResult r = hxcopy(c, "/", {"-r", n0 + ":" + tree, n1 + ":" + dst});
    ASSERT_EQ(r.status, 0) << r.output;
    std::map<std::string, std::string> want, got;
    walk(tree, "", &want);
    walk(dst + "/tree", "", &got);
    EXPECT_EQ(got, want);
    struct stat st;
    ASSERT_EQ(stat((dst + "/tree").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);

    // Refused before the first byte.
    write_file(dst + "/plain", "old", 0644);
    // 1024 sources do not fit the operand table (1023 and the destination).
    std::vector<std::string> many_sources(1024, n0 + ":" + tree + "/a");
    many_sources.push_back(n1 + ":" + dst);
    struct Row {
        std::vector<std::string> args;
        std::string output;
    } rows[] = {
        {{n0 + ":" + tree + "/a", n0 + ":" + tree + "/inner/b", n1 + ":" + dst + "/plain"},
         "hxcopy: " + dst + "/plain on node " + n1 + ": not a directory.\n"},
        {{n0 + ":" + tree, n1 + ":" + dst + "/new"},
         "hxcopy: " + tree + " on node " + n0 + " is a directory; need \"-r\" option.\n"},
        {{"-r", n0 + ":" + tree, n1 + ":" + dst + "/new"},
         "hxcopy: " + dst + "/new on node " + n1 + ": not a directory.\n"},
        {{std::string(65, 'n') + ":/etc/hosts", n1 + ":" + dst}, "hxcopy: Source node is invalid.\n"},
        {{n0 + ":" + tree + "/a"}, "Usage: hxcopy [-rv] [ [source_node:]source_file ... ] [dest_node:]dest_file\n"},
        {many_sources, "Usage: hxcopy [-rv] [ [source_node:]source_file ... ] [dest_node:]dest_file\n"},
    };
    for (const Row &row : rows) {
        r = hxcopy(c, "/", row.args);
        EXPECT_EQ(r.status, 1) << row.output;
        EXPECT_EQ(r.output, row.output);
    }
    EXPECT_EQ(hmtest::slurp(dst + "/plain"), "old");
    EXPECT_NE(access((dst + "/new").c_str(), F_OK), 0);

    // Relative sources are taken from the working directory: on the local
    // node and, joined there, on the other node too.
    r = hxcopy(c, tree, {"a", n1 + ":inner/b", n1 + ":" + dst + "/plain2"}, 60s);
    EXPECT_EQ(r.status, 1) << "two sources to one new file";
    EXPECT_EQ(r.output, "hxcopy: " + dst + "/plain2 on node " + n1 + ": not a directory.\n");
    ASSERT_EQ(mkdir((dst + "/rel").c_str(), 0755), 0);
    r = hxcopy(c, tree, {"-v", "a", n1 + ":inner/b", n1 + ":" + dst + "/rel"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(hmtest::slurp(dst + "/rel/a"), "alpha");
    EXPECT_EQ(hmtest::slurp(dst + "/rel/b"), hmtest::slurp(tree + "/inner/b"));
    EXPECT_NE(r.output.find("hxcopy: " + n0 + ":" + tree + "/a -> " + n1 + ":" + dst + "/rel/a\n"),
              std::string::npos)
        << r.output;

    // A file named like a platform variable, copied alone under its name.
    r = hxcopy(c, tree, {"$HMRUN", n1 + ":" + dst + "/rel"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(hmtest::slurp(dst + "/rel/$HMRUN"), "not expanded");

    // A source the daemon cannot read whole: the others still arrive.
    ASSERT_EQ(mkdir((dst + "/three").c_str(), 0755), 0);
    const char sysfs[] = "/sys/devices/system/cpu/online";
    r = hxcopy(c, "/", {n0 + ":" + tree + "/a", n1 + ":" + sysfs, n0 + ":" + tree + "/inner/b",
                        n1 + ":" + dst + "/three"});
    EXPECT_EQ(r.status, 255) << r.output;
    EXPECT_NE(r.output.find(std::string("hxcopy: Unable to get file ") + sysfs + " from node " + n1 + ": "),
              std::string::npos)
        << r.output;
    EXPECT_EQ(hmtest::slurp(dst + "/three/a"), "alpha");
    EXPECT_EQ(hmtest::slurp(dst + "/three/b"), hmtest::slurp(tree + "/inner/b"));
    EXPECT_NE(access((dst + "/three/online").c_str(), F_OK), 0);
}

} // namespace
