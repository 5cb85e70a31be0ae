// What a test process makes under /tmp goes when the process dies without
// its destructors (support/exit_sweep.h): a loop device is detached from
// its file and the file removed, a registered directory removed, while a
// forgotten entry and a path outside the entries of /tmp are left alone.
// Each case dies in a death test's child of the "threadsafe" style, which
// starts afresh and so has a sweeper of its own, as the fixtures' children
// do; the child writes what it made to a file named after its parent.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "disklock/support/lun_loop.h"
#include "support/exit_sweep.h"
#include "support/wait.h"

namespace {

std::string made_list(pid_t parent)
{
    return "/tmp/hm_sweep_made_" + std::to_string(parent);
}

void write_made(const std::vector<std::string> &lines)
{
    std::ofstream out(made_list(getppid()));
    for (const std::string &l : lines)
        out << l << "\n";
}

std::vector<std::string> read_made()
{
    std::vector<std::string> lines;
    std::ifstream in(made_list(getpid()));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    unlink(made_list(getpid()).c_str());
    return lines;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Whether the loop device (/dev/loopN) is still bound to the file: its
// backing file as the kernel names it. The name may be someone else's by
// now, with another file.
bool bound_to(const std::string &dev, const std::string &file)
{
    std::ifstream in("/sys/block/" + dev.substr(dev.rfind('/') + 1) + "/loop/backing_file");
    std::string backing;
    std::getline(in, backing);
    return !backing.empty() && backing.rfind(file, 0) == 0;
}

// The death test's child: one directory registered, one registered and
// forgotten, and paths that are not entries of /tmp (one below a
// directory, one that climbs back into /tmp), then an abort.
[[noreturn]] void register_three_and_die()
{
    char swept[] = "/tmp/hm_sweep_gone_XXXXXX";
    char forgotten[] = "/tmp/hm_sweep_kept_XXXXXX";
    char outer[] = "/tmp/hm_sweep_outer_XXXXXX";
    if (!mkdtemp(swept) || !mkdtemp(forgotten) || !mkdtemp(outer))
        abort();
    std::string inner = std::string(outer) + "/inner";
    mkdir(inner.c_str(), 0700);
    std::ofstream(std::string(swept) + "/file") << "x";
    hmtest::sweep_at_exit(swept);
    hmtest::sweep_at_exit(forgotten);
    hmtest::sweep_forget(forgotten);
    hmtest::sweep_at_exit(inner);
    hmtest::sweep_at_exit(std::string(outer) + "/../" + (forgotten + 5));
    write_made({swept, forgotten, outer});
    abort();
}

TEST(ExitSweep, ALoopDeviceOfAProcessThatDiesIsDetachedAndItsFileRemoved)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unlink(made_list(getpid()).c_str());
    EXPECT_DEATH(
        {
            hmtest::LunLoop loop;
            if (loop.ok())
                write_made({loop.file(), loop.path()});
            abort();
        },
        "");
    std::vector<std::string> made = read_made();
    ASSERT_EQ(made.size(), 2u) << "the child attached no loop device";
    const std::string &file = made[0], &dev = made[1];
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return !bound_to(dev, file); }))
        << dev << " is still bound to " << file;
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return !exists(file); })) << file;
}

TEST(ExitSweep, ADirectoryGoesUnlessForgottenOrOutsideTheEntriesOfTmp)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    unlink(made_list(getpid()).c_str());
    EXPECT_DEATH(register_three_and_die(), "");
    std::vector<std::string> made = read_made();
    ASSERT_EQ(made.size(), 3u);
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] { return !exists(made[0]); })) << made[0];
    // The sweep decides on every entry before it removes the first.
    EXPECT_TRUE(exists(made[1])) << "a forgotten entry was swept";
    EXPECT_TRUE(exists(made[2] + "/inner")) << "a path below an entry of /tmp was swept";
    for (const std::string &d : made)
        (void)system(("rm -rf " + d).c_str());
}

} // namespace
