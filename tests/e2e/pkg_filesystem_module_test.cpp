// The shipped file system module on a harness node, through the master
// control script run as the package manager runs it (start and stop with
// an environment file): ext4 file systems on loop devices of the test
// (lock "loopdev"), mounted in the node's own mount namespace. What is
// mounted is read from the node's mount table (/proc/<its anchor>/
// mountinfo), never from the scripts' own view.
//  - a start checks and mounts with the package's options and lists the
//    mount for the software reset; a second start finds it mounted; a stop
//    unmounts and takes it off the list;
//  - nested mount points mount parent first and unmount child first; a
//    mount that fails unmounts the ones before it; a file system that its
//    check finds broken is not mounted;
//  - a busy file system at stop: one attempt fails the halt and leaves it
//    mounted and its user running; two attempts end its user and unmount.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "config/support/loop_device.h"
#include "e2e/support/harness.h"
#include "e2e/support/pkg_control.h"
#include "support/proc_stat.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::CommandResult;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

class FileSystemModule : public ::testing::Test {
protected:
    hmtest::TestCluster c{1};
    std::string dir = c.node_dir(0) + "/fs";
    std::vector<std::unique_ptr<hmtest::LoopDevice>> disks;

    void SetUp() override
    {
        ASSERT_EQ(0, mkdir(dir.c_str(), 0755));
        ASSERT_TRUE(hmtest::set_script_sbin(c, 0));
    }
    // A loop device with an ext4 file system (or none): its path.
    std::string disk(bool formatted = true)
    {
        disks.push_back(std::make_unique<hmtest::LoopDevice>(16u << 20));
        const std::string dev = disks.back()->path();
        if (formatted) {
            EXPECT_EQ(0, hmtest::run_command({"mkfs.ext4", "-q", "-F", dev}).status);
        }
        return dev;
    }
    std::string mount_point(const std::string &name)
    {
        const std::string p = dir + "/" + name;
        mkdir(p.c_str(), 0755);
        return p;
    }
    // The mount options of the node's mount at point ("" when none).
    std::string mounted(const std::string &point)
    {
        std::string found;
        std::istringstream in(hmtest::slurp("/proc/" + std::to_string(c.anchor(0)) + "/mountinfo"));
        for (std::string line; std::getline(in, line);) {
            std::istringstream w(line);
            std::string id, parent, dev, root, at, opts;
            if (w >> id >> parent >> dev >> root >> at >> opts && at == point)
                found = opts;
        }
        return found;
    }
    std::string reset_list() { return hmtest::slurp(c.hmrun(0) + "/.reset_mounts"); }
    // "<major>:<minor> <point>", as the reset's list names a mount.
    static std::string entry(const hmtest::LoopDevice &d, const std::string &point)
    {
        return std::to_string(d.major_number()) + ":" + std::to_string(d.minor_number()) + " " + point;
    }
    CommandResult run(const std::string &op, const std::string &attributes)
    {
        static int seq = 0;
        const std::string env = dir + "/env." + std::to_string(++seq);
        std::ofstream(env) << "PACKAGE_NAME=\"p1\"\nOPERATION_SEQUENCE[0]=\"$HMCONF/scripts/hm/filesystem.sh\"\n"
                           << attributes;
        chmod(env.c_str(), 0600);
        return c.run(0, {c.hmconf(0) + "/scripts/mscripts/master_control_script.sh", op, env}, 60s,
                     {{"HM_PACKAGE", "p1"}});
    }
};

TEST_F(FileSystemModule, StartChecksAndMountsStopUnmountsAndTheResetListFollows)
{
    const std::string dev = disk(), mnt = mount_point("data");
    const std::string fs = "FS_NAME[0]=\"" + dev + "\"\nFS_DIRECTORY[0]=\"" + mnt +
                           "\"\nFS_TYPE[0]=\"ext4\"\nFS_MOUNT_OPT[0]=\"-o rw,noatime\"\n";
    CommandResult r = run("start", fs);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, dev + ": clean")) << r.output; // the check ran
    EXPECT_TRUE(has(mounted(mnt), "noatime")) << mounted(mnt);
    EXPECT_EQ(entry(*disks[0], mnt) + "\n", reset_list());

    r = run("start", fs);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "WARNING: " + dev + " is mounted on " + mnt + " already\n")) << r.output;
    EXPECT_EQ(entry(*disks[0], mnt) + "\n", reset_list());

    r = run("stop", fs);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", mounted(mnt));
    EXPECT_EQ("", reset_list());
    // Stopped again: nothing mounted is nothing to do.
    r = run("stop", fs);
    EXPECT_EQ(0, r.status) << r.output;
}

TEST_F(FileSystemModule, NestedMountsInOrderAndFailuresUnwind)
{
    const std::string outer = disk(), inner = disk(), blank = disk(false);
    const std::string top = mount_point("top");
    const std::string nested = "FS_NAME[0]=\"" + outer + "\"\nFS_DIRECTORY[0]=\"" + top + "\"\nFS_NAME[1]=\"" +
                               inner + "\"\nFS_DIRECTORY[1]=\"" + top + "/inner\"\n";
    // The inner mount point lives on the outer file system.
    CommandResult r = run("start", "FS_NAME[0]=\"" + outer + "\"\nFS_DIRECTORY[0]=\"" + top + "\"\n");
    ASSERT_EQ(0, r.status) << r.output;
    ASSERT_EQ(0, c.run(0, {"mkdir", top + "/inner"}).status);
    ASSERT_EQ(0, run("stop", "FS_NAME[0]=\"" + outer + "\"\nFS_DIRECTORY[0]=\"" + top + "\"\n").status);

    r = run("start", nested);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_NE("", mounted(top));
    EXPECT_NE("", mounted(top + "/inner"));
    EXPECT_EQ(entry(*disks[0], top) + "\n" + entry(*disks[1], top + "/inner") + "\n", reset_list());
    r = run("stop", nested);
    EXPECT_EQ(0, r.status) << r.output;
    EXPECT_EQ("", mounted(top + "/inner"));
    EXPECT_EQ("", mounted(top));
    EXPECT_EQ("", reset_list());

    struct Case {
        const char *what;
        std::string second;  // the second file system's attributes
        const char *error;
    };
    const std::vector<Case> cases = {
        {"a mount that fails", "FS_NAME[1]=\"" + inner + "\"\nFS_DIRECTORY[1]=\"" + top + "/inner\"\nFS_TYPE[1]=\"xfs\"\n",
         "ERROR: Mount of "},
        {"a file system its check finds broken", "FS_NAME[1]=\"" + blank + "\"\nFS_DIRECTORY[1]=\"" + top + "/inner\"\n",
         "ERROR: e2fsck of "},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        r = run("start", "FS_NAME[0]=\"" + outer + "\"\nFS_DIRECTORY[0]=\"" + top + "\"\n" + k.second);
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_TRUE(has(r.output, k.error)) << r.output;
        EXPECT_EQ("", mounted(top + "/inner"));
        EXPECT_EQ("", mounted(top)) << r.output;
        EXPECT_EQ("", reset_list());
    }
}

TEST_F(FileSystemModule, ABusyFileSystemIsFreedAsItsAttributesSay)
{
    const std::string dev = disk(), mnt = mount_point("busy");
    const std::string fs = "FS_NAME[0]=\"" + dev + "\"\nFS_DIRECTORY[0]=\"" + mnt + "\"\n";
    struct Case {
        const char *attempts;
        int status;
        bool stays;  // mounted afterwards, its user alive
    };
    for (const Case k : {Case{"1", 1, true}, Case{"2", 0, false}}) {
        SCOPED_TRACE(std::string("fs_umount_retry_count ") + k.attempts);
        ASSERT_EQ(0, run("start", fs).status);
        const pid_t user = c.spawn(0, {"/bin/sh", "-c", "cd '" + mnt + "' && exec sleep 600"}, "user");
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            char cwd[4096] = "";
            ssize_t n = readlink(("/proc/" + std::to_string(user) + "/cwd").c_str(), cwd, sizeof cwd - 1);
            return n > 0 && std::string(cwd, size_t(n)) == mnt;
        }));
        CommandResult r = run("stop", fs + "FS_UMOUNT_RETRY_COUNT=\"" + k.attempts + "\"\n");
        EXPECT_EQ(k.status, r.status) << r.output;
        EXPECT_EQ(k.stays, mounted(mnt) != "") << r.output;
        // Still running (a zombie, killed and not yet reaped, has ended).
        EXPECT_EQ(k.stays, !hmtest::process_ended(user));
        EXPECT_EQ(k.stays ? entry(*disks[0], mnt) + "\n" : "", reset_list());
        c.stop(user);
        if (k.stays) {
            ASSERT_EQ(0, run("stop", fs).status);
        }
    }
}

} // namespace
