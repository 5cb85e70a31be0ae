// The tests' scratch run directory (support/scratch_run.h): made below
// /tmp and removed with all it holds, never through a link to outside it;
// its platform file seen by this process only while the object lives and
// only when pointed at, the default file back afterwards; a swept one gone
// even when its process dies without destructors.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "support/scratch_run.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/core/platform_vars.h"

namespace {

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A value of the loaded platform variables, "(none)" when unset.
std::string var(const char *name)
{
    const char *v = get_platform_var(name);
    return v != nullptr ? v : "(none)";
}

TEST(ScratchRun, MadeBelowTmpAndRemovedWithAllItHoldsButNotWhatItLinksTo)
{
    hmtest::ScratchRun outside("hm_scratch_outside.");
    ASSERT_TRUE(outside.ok());
    const std::string target = outside.path("kept");
    std::ofstream(target) << "x";
    std::string dir;
    {
        hmtest::ScratchRun scratch("hm_scratch_test.");
        ASSERT_TRUE(scratch.ok());
        dir = scratch.dir();
        EXPECT_EQ(dir.rfind("/tmp/hm_scratch_test.", 0), 0u) << dir;
        EXPECT_EQ(dir.size(), std::string("/tmp/hm_scratch_test.").size() + 6) << dir;
        struct stat st;
        ASSERT_EQ(lstat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(scratch.path("a/b"), dir + "/a/b");
        // What a node's run directory holds: nested folders, one closed to
        // everyone, files, a socket, links to a file and a folder outside.
        ASSERT_EQ(mkdir(scratch.path("a").c_str(), 0755), 0);
        ASSERT_EQ(mkdir(scratch.path("a/closed").c_str(), 0700), 0);
        std::ofstream(scratch.path("a/closed/file")) << "x";
        ASSERT_EQ(chmod(scratch.path("a/closed").c_str(), 0), 0);
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_GE(s, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof un.sun_path, "%s", scratch.path(".socket").c_str());
        EXPECT_EQ(bind(s, reinterpret_cast<sockaddr *>(&un), sizeof un), 0);
        close(s);
        ASSERT_EQ(symlink(target.c_str(), scratch.path("file-link").c_str()), 0);
        ASSERT_EQ(symlink(outside.dir().c_str(), scratch.path("dir-link").c_str()), 0);
    }
    EXPECT_FALSE(exists(dir)) << dir;
    EXPECT_EQ(hmtest::slurp(target), "x") << "a link was followed";
}

TEST(ScratchRun, ThePlatformFileCountsOnlyWhilePointedAt)
{
    const std::string before = var("HM_SCRATCH_PROBE");
    {
        hmtest::ScratchRun scratch("hm_scratch_conf.");
        ASSERT_TRUE(scratch.platform("HMRUN=" + scratch.dir() + "\nHM_SCRATCH_PROBE=1\n"));
        EXPECT_EQ(hmtest::slurp(scratch.conf()), "HMRUN=" + scratch.dir() + "\nHM_SCRATCH_PROBE=1\n");
        EXPECT_EQ(scratch.conf(), scratch.dir() + "/hxcluster.conf");
        EXPECT_EQ(var("HM_SCRATCH_PROBE"), "1");
        EXPECT_EQ(var("HMRUN"), scratch.dir());
        // Written again: the whole file is the new text, read afresh.
        ASSERT_TRUE(scratch.platform("HM_SCRATCH_PROBE=2\n"));
        EXPECT_EQ(var("HM_SCRATCH_PROBE"), "2");
        EXPECT_EQ(var("HMRUN"), "(none)");
        {
            // A file only for another program: this process keeps reading
            // the one it was pointed at, also after this one has gone.
            hmtest::ScratchRun other("hm_scratch_other.");
            ASSERT_TRUE(other.write_platform_file("HM_SCRATCH_PROBE=3\n"));
            EXPECT_EQ(hmtest::slurp(other.conf()), "HM_SCRATCH_PROBE=3\n");
            EXPECT_EQ(var("HM_SCRATCH_PROBE"), "2");
        }
        EXPECT_EQ(var("HM_SCRATCH_PROBE"), "2");
    }
    EXPECT_EQ(var("HM_SCRATCH_PROBE"), before);
    EXPECT_NE(before, "2");
}

TEST(ScratchRun, ADirectoryThatCannotBeMadeIsAFailureAndWritesNothing)
{
    hmtest::ScratchRun base("hm_scratch_base.");
    ASSERT_TRUE(base.platform("HM_SCRATCH_PROBE=base\n"));
    ::testing::TestPartResultArray failures;
    bool ok = true, written = true, pointed = true;
    std::string dir = "unset";
    {
        ::testing::ScopedFakeTestPartResultReporter intercept(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        hmtest::ScratchRun none("hm_no_such_dir/x.");
        ok = none.ok();
        dir = none.dir();
        written = none.write_platform_file("HMRUN=/tmp\n");
        pointed = none.platform("HMRUN=/tmp\n");
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(dir, "");
    EXPECT_FALSE(written);
    EXPECT_FALSE(pointed);
    ASSERT_EQ(failures.size(), 3);
    EXPECT_TRUE(failures.GetTestPartResult(0).nonfatally_failed());
    for (int i : {0, 1, 2}) {
        const std::string m = failures.GetTestPartResult(i).message();
        EXPECT_NE(m.find(i == 0 ? "mkdtemp /tmp/hm_no_such_dir/x.XXXXXX: No such file or directory"
                                : "no scratch directory for the platform file"),
                  std::string::npos)
            << m;
    }
    EXPECT_FALSE(exists("/hxcluster.conf"));
    EXPECT_EQ(var("HM_SCRATCH_PROBE"), "base") << "the platform variables were moved";
}

// Each place: the directory below it, on the file system asked for, and
// swept from there too.
struct Place {
    hmtest::ScratchRun::Place place;
    const char *parent;
    bool memory; // always on a memory file system
};
const Place places[] = {
    {hmtest::ScratchRun::on_disk, "/tmp/", false},
    {hmtest::ScratchRun::memory, "/dev/shm/", true},
};

bool on_memory_fs(const std::string &path)
{
    struct statfs fs;
    return statfs(path.c_str(), &fs) == 0 && fs.f_type == TMPFS_MAGIC;
}

TEST(ScratchRun, ASweptDirectoryGoesWhenItsProcessDiesWithoutDestructors)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child of a death test runs the body again up to its own death
    // statement: nothing before the last of them may stop it.
    std::string dirs[std::size(places)];
    for (size_t i = 0; i < std::size(places); i++) {
        const Place &p = places[i];
        const std::string told = "/tmp/hm_scratch_made_" + std::to_string(getpid());
        unlink(told.c_str());
        EXPECT_DEATH(
            {
                hmtest::ScratchRun scratch("hm_scratch_swept.", hmtest::ScratchRun::swept, p.place);
                std::ofstream(scratch.path("file")) << "x";
                std::ofstream("/tmp/hm_scratch_made_" + std::to_string(getppid())) << scratch.dir();
                abort();
            },
            "")
            << p.parent;
        dirs[i] = hmtest::slurp(told);
        unlink(told.c_str());
    }
    for (size_t i = 0; i < std::size(places); i++) {
        SCOPED_TRACE(places[i].parent);
        const std::string &dir = dirs[i];
        ASSERT_EQ(dir.rfind(std::string(places[i].parent) + "hm_scratch_swept.", 0), 0u)
            << "the child made no directory";
        EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return !exists(dir); })) << dir;
    }
}

TEST(ScratchRun, MadeOnTheFileSystemAskedForAndRemovedFromIt)
{
    for (const Place &p : places) {
        SCOPED_TRACE(p.parent);
        std::string dir;
        {
            hmtest::ScratchRun scratch("hm_scratch_place.", hmtest::ScratchRun::not_swept, p.place);
            ASSERT_TRUE(scratch.ok());
            dir = scratch.dir();
            EXPECT_EQ(dir.rfind(std::string(p.parent) + "hm_scratch_place.", 0), 0u) << dir;
            // (/tmp is whatever the machine has: a disk here and on CI.)
            if (p.memory) {
                EXPECT_TRUE(on_memory_fs(dir)) << dir;
            }
            std::ofstream(scratch.path("file")) << "x";
        }
        EXPECT_FALSE(exists(dir)) << dir;
    }
}

} // namespace
