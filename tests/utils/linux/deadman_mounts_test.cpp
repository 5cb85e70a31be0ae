// The file systems a software reset unmounts (deadman_mounts.cpp): each
// case runs in a forked child with a mount namespace of its own, where it
// mounts tmpfs file systems below a directory of the test, lists some of
// them and has the list taken off; what is still mounted is read back
// from the child's /proc/self/mountinfo, not from the code under test.
#include "utils/linux/deadman_soft.h"

#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/text.h"
#include "support/scratch_run.h"

namespace {

// The mount points below dir in this mount namespace, as often as each
// is mounted.
std::multiset<std::string> mounted_below(const std::string &dir)
{
    std::multiset<std::string> out;
    std::istringstream in(hmtest::slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string id, parent, dev, root, point;
        if (w >> id >> parent >> dev >> root >> point && point.rfind(dir + "/", 0) == 0)
            out.insert(point.substr(dir.size() + 1));
    }
    return out;
}

// Runs fn in a child in a private mount namespace with a directory of its
// own (removed afterwards; the child's mounts end with it): its exit
// status (0 when fn held), what fn said in msg.
int in_own_mounts(const std::function<bool(const std::string &, std::string &)> &fn, std::string *msg)
{
    hmtest::ScratchRun scratch("deadman_mounts_");
    if (!scratch.ok())
        return -1;
    const std::string dir = scratch.dir(), report = dir + "/report";
    pid_t pid = fork();
    if (pid == 0) {
        std::string why;
        bool ok = unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        if (!ok)
            why = "no mount namespace";
        mkdir((dir + "/d").c_str(), 0755);
        ok = ok && fn(dir + "/d", why);
        std::ofstream(report) << why;
        _exit(ok ? 0 : 1);
    }
    int status = -1;
    waitpid(pid, &status, 0);
    *msg = hmtest::slurp(report);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Case {
    const char *what;
    std::vector<std::string> mounts;  // tmpfs mounted below the directory, in order
    std::string list;                 // the list: {d} the directory, {dev:<name>} that mount's numbers
    int unmounted;
    std::multiset<std::string> left;  // still mounted afterwards
};

TEST(DeadmanMounts, TheListedFileSystemsAreTakenOffAndTheListEmptied)
{
    const std::vector<Case> cases = {
        {"a mount point listed without numbers", {"a"}, "- {d}/a\n", 1, {}},
        {"a mount listed by its device", {"a"}, "{dev:a} {d}/a\n", 1, {}},
        {"a mount of another device than listed stays", {"a", "b"}, "{dev:b} {d}/a\n", 0, {"a", "b"}},
        {"a directory with nothing mounted is left", {}, "- {d}/a\n", 0, {}},
        {"mounts stacked on one directory all go", {"a", "a"}, "- {d}/a\n", 1, {}},
        {"only the listed ones go", {"a", "b", "c"}, "- {d}/a\n- {d}/c\n", 2, {"b"}},
        {"lines of no form are passed over",
         {"a", "b"},
         "junk\n1:x {d}/a\n- relative\n\n-{d}/a\n99999999999:1 {d}/a\n- {d}/b",
         1,
         {"a"}},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        std::string msg;
        int rc = in_own_mounts(
            [&](const std::string &d, std::string &why) {
                std::string list = k.list;
                for (const std::string &m : k.mounts) {
                    mkdir((d + "/" + m).c_str(), 0755);
                    if (mount("tmpfs", (d + "/" + m).c_str(), "tmpfs", 0, "size=64k") != 0) {
                        why = "cannot mount tmpfs";
                        return false;
                    }
                    struct stat st;
                    stat((d + "/" + m).c_str(), &st);
                    const std::string key = "{dev:" + m + "}";
                    for (size_t at; (at = list.find(key)) != std::string::npos;)
                        list.replace(at, key.size(),
                                     std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)));
                }
                mkdir((d + "/a").c_str(), 0755);
                for (size_t at; (at = list.find("{d}")) != std::string::npos;)
                    list.replace(at, 3, d);
                const std::string path = d + "/" DEADMAN_SOFT_MOUNTS_NAME;
                std::ofstream(path) << list;
                int n = deadman_soft_unmount_listed(path.c_str(), 5000);
                const std::multiset<std::string> left = mounted_below(d);
                struct stat st {};
                stat(path.c_str(), &st);
                std::ostringstream o;
                o << "unmounted " << n << ", list " << st.st_size << " bytes, left:";
                for (const std::string &m : left)
                    o << " " << m;
                why = o.str();
                return n == k.unmounted && left == k.left && st.st_size == 0;
            },
            &msg);
        std::ostringstream want;
        want << "unmounted " << k.unmounted << ", list 0 bytes, left:";
        for (const std::string &m : k.left)
            want << " " << m;
        EXPECT_EQ(0, rc) << msg;
        EXPECT_EQ(want.str(), msg);
    }
}

// A file system that a process outside the node still uses is detached:
// gone from the node's mount table, while its user keeps its directory.
TEST(DeadmanMounts, ABusyFileSystemIsDetached)
{
    std::string msg;
    int rc = in_own_mounts(
        [&](const std::string &d, std::string &why) {
            const std::string a = d + "/a";
            mkdir(a.c_str(), 0755);
            if (mount("tmpfs", a.c_str(), "tmpfs", 0, "size=64k") != 0)
                return false;
            std::ofstream(a + "/kept") << "data";
            int holder = open(a.c_str(), O_RDONLY | O_DIRECTORY);
            std::ofstream(d + "/" DEADMAN_SOFT_MOUNTS_NAME) << "- " << a << "\n";
            int n = deadman_soft_unmount_listed((d + "/" DEADMAN_SOFT_MOUNTS_NAME).c_str(), 5000);
            struct stat st {};
            bool kept = fstatat(holder, "kept", &st, 0) == 0;
            why = "unmounted " + std::to_string(n) + ", mounted " + std::to_string(mounted_below(d).size()) +
                  ", the holder still reads it: " + (kept ? "yes" : "no");
            return n == 1 && mounted_below(d).empty() && kept;
        },
        &msg);
    EXPECT_EQ(0, rc) << msg;
}

TEST(DeadmanMounts, WithoutAListNothingHappensAndTheListLiesBesideTheState)
{
    EXPECT_EQ(0, deadman_soft_unmount_listed("/nonexistent/dir/.reset_mounts", 100));
    char buf[64];
    ASSERT_EQ(0, deadman_soft_mounts_path("/run/x/.deadman_state", buf, sizeof buf));
    EXPECT_STREQ("/run/x/.reset_mounts", buf);
    errno = 0;
    EXPECT_EQ(-1, deadman_soft_mounts_path("/a/very/long/directory/name/.deadman_state", buf, 20));
    EXPECT_EQ(ENAMETOOLONG, errno);
}

} // namespace
