// The status relay's init script (data/init.d/hxrelay, copied to
// $HM_TEST_BIN_DIR/tests/hxrelay) reads /etc/hxcluster.conf as the
// programs do: the first line of a name counts, spaces are removed and a
// '#' ends the value; a later line of the same name (an appended override
// the programs ignore) must not move the script to another directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "e2e/support/harness.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/wait.h"

using namespace hmtest;

namespace {

TEST(HxrelayInitScript, ReadsThePlatformFileAsTheProgramsDo)
{
    ScratchRun scratch("hxrelay-init-");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.dir();
    // Ended before the directory goes.
    struct Cleanup {
        pid_t pid = -1;
        ~Cleanup()
        {
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } cleanup;
    for (auto sub : {"/run", "/other", "/lbin"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);

    // A running process called hxrelayd, named by the pid file in the
    // first HMRUN.
    ASSERT_EQ(run_command({"cp", "/bin/sleep", dir + "/lbin/hxrelayd"}).status, 0);
    pid_t pid = fork();
    if (pid == 0) {
        execl((dir + "/lbin/hxrelayd").c_str(), "hxrelayd", "60", (char *)nullptr);
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    cleanup.pid = pid;
    ASSERT_TRUE(wait_until(std::chrono::seconds(10),
                           [&] { return slurp("/proc/" + std::to_string(pid) + "/comm") == "hxrelayd\n"; }));
    std::ofstream(dir + "/run/hxrelayd.pid") << pid << "\n";

    ASSERT_TRUE(scratch.write_platform_file("HMLBIN=" + dir + "/lbin\n" +
                                            " HMRUN = " + dir + "/run   # run-time files\n" +
                                            "HMRUN=" + dir + "/other\n"));
    const std::string conf = scratch.conf();
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);
    auto r = run_command({"env", "HXCLUSTER_CONF=" + conf, "sh", std::string(bin) + "/tests/hxrelay", "status"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "hxrelayd is running (pid " + std::to_string(pid) + ")\n");
}

// "stop" waits only as long as the daemon takes to end: a daemon that ends
// 0.3 s after SIGTERM is gone when stop returns, well before the 10 s
// bound after which it would be killed. The stand-in is a shell script
// named hxrelayd, started in the background of a shell that exits, so
// that it is no child of this test (a child would stay a zombie, its
// /proc entry there, until this test reaps it).
TEST(HxrelayInitScript, StopWaitsAsLongAsTheDaemonTakes)
{
    ScratchRun scratch("hxrelay-stop-");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.dir();
    for (auto sub : {"/run", "/lbin"})
        ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    const std::string daemon = dir + "/lbin/hxrelayd";
    {
        std::ofstream f(daemon);
        f << "#!/bin/sh\ntrap 'sleep 0.3; exit 0' TERM\nwhile :; do sleep 0.05; done\n";
    }
    ASSERT_EQ(chmod(daemon.c_str(), 0755), 0);
    auto started = run_command({"sh", "-c", daemon + " >/dev/null 2>&1 & echo $!"});
    ASSERT_EQ(started.status, 0) << started.output;
    const pid_t pid = pid_t(atoi(started.output.c_str()));
    ASSERT_GT(pid, 1) << started.output;
    const std::string proc = "/proc/" + std::to_string(pid);
    struct Cleanup {
        pid_t pid;
        ~Cleanup() { kill(pid, SIGKILL); }
    } cleanup{pid};
    ASSERT_TRUE(wait_until(std::chrono::seconds(10), [&] { return slurp(proc + "/comm") == "hxrelayd\n"; }));
    std::ofstream(dir + "/run/hxrelayd.pid") << pid << "\n";
    ASSERT_TRUE(scratch.write_platform_file("HMLBIN=" + dir + "/lbin\nHMRUN=" + dir + "/run\n"));
    const char *bin = getenv("HM_TEST_BIN_DIR");
    ASSERT_NE(bin, nullptr);

    const auto t0 = std::chrono::steady_clock::now();
    auto r = run_command({"env", "HXCLUSTER_CONF=" + scratch.conf(), "sh", std::string(bin) + "/tests/hxrelay", "stop"});
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st{};
    EXPECT_NE(stat(proc.c_str(), &st), 0) << "hxrelayd still there when stop returned";
    EXPECT_LT(took.count(), 5000) << "stop took " << took.count() << " ms for a daemon that ends in 0.3 s";
}

} // namespace
