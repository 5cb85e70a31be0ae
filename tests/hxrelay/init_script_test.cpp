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

} // namespace
