// The utility-daemon frame in the real hxfiled on a harness node: with -S
// it takes its pid file, works in $HMRUN/hxfiled with /dev/null on 0-2 and
// makes no connection; started by hand (no -S, no token) it logs the
// "not intended" line, ends with 1 and releases its pid file.
#include <gtest/gtest.h>

#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

std::string program(const std::string &name) { return hmtest::program_path(name); }

std::string link_of(const std::string &path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

TEST(HxfiledFrame, StandAloneTakesPidFileDirectoryAndNullDescriptors)
{
    TestCluster c{1};
    c.set_platform_var(0, "HXFILED_LOG_FILE", c.logdir(0) + "/hxfiled.log");
    c.set_platform_var(0, "HXFILED_LOG_LEVEL", "5");
    std::string pidfile = c.hmrun(0) + "/hxfiled.pid";
    pid_t spawned = c.spawn(0, {program("hxfiled"), "-S"}, "hxfiled");
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return !hmtest::slurp(pidfile).empty(); }));
    pid_t pid = pid_t(atol(hmtest::slurp(pidfile).c_str()));
    ASSERT_GT(pid, 1);
    std::string proc = "/proc/" + std::to_string(pid);
    EXPECT_EQ(c.hmrun(0) + "/hxfiled", link_of(proc + "/cwd"));
    for (int fd = 0; fd <= 2; fd++)
        EXPECT_EQ("/dev/null", link_of(proc + "/fd/" + std::to_string(fd))) << fd;
    // No connection: no socket among its descriptors.
    ASSERT_TRUE(hmtest::wait_until(5s, [&] {
        return hmtest::slurp(c.logdir(0) + "/hxfiled.log").find("Changed to working directory") != std::string::npos;
    }));
    sleep(1);
    for (int fd = 0; fd < 64; fd++)
        EXPECT_EQ(std::string::npos, link_of(proc + "/fd/" + std::to_string(fd)).find("socket:")) << fd;
    EXPECT_EQ(0, kill(pid, 0));
    c.stop(spawned);
}

TEST(HxfiledFrame, ByHandWithoutTokenEndsWithOneAndReleasesThePidFile)
{
    TestCluster c{1};
    c.set_platform_var(0, "HXFILED_LOG_FILE", c.logdir(0) + "/hxfiled.log");
    auto r = c.run(0, {program("hxfiled")}, 30s);
    EXPECT_EQ(1, r.status) << r.output;
    std::string log = hmtest::slurp(c.logdir(0) + "/hxfiled.log");
    EXPECT_NE(std::string::npos,
              log.find("This program provides services for the Hexmoor product and is not intended to be run "
                       "interactively.\n"))
        << log;
    EXPECT_NE(0, access((c.hmrun(0) + "/hxfiled.pid").c_str(), F_OK));
    // The pid file's lock is free again: -S starts.
    pid_t spawned = c.spawn(0, {program("hxfiled"), "-S"}, "hxfiled2");
    EXPECT_TRUE(hmtest::wait_until(20s, [&] { return !hmtest::slurp(c.hmrun(0) + "/hxfiled.pid").empty(); }));
    c.stop(spawned);
}

} // namespace
