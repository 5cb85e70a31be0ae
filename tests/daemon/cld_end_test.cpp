// The orderly end of hxcored after its loop stopped: the node's last lines,
// status 0, and the pid file gone.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "support/scratch_run.h"
#include "config/model/cf_globals.h"
#include "daemon/hxcored.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/hm_exit_hook.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

TEST(DaemonEnd, CeasesActivitiesRemovesThePidFileAndExitsZero)
{
    GTEST_FLAG_SET(death_test_style, "fast"); // the child must see this test's directory
    hmtest::ScratchRun scratch("hxend.");
    ASSERT_TRUE(scratch.ok());
    std::string pid_file = scratch.path("hxcored.pid");
    ASSERT_TRUE(scratch.platform("HMRUN=" + scratch.dir() + "\n"));
    std::ofstream(pid_file) << getpid() << "\n";
    hmtest::daemon_loop_setup();
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            bc_local_node_name = strdup("nodeA");
            cld_end(nullptr);
        },
        ::testing::ExitedWithCode(0),
        "This node \\(nodeA\\) has ceased cluster activities.\n(.|\n)*Daemon exiting\n(.|\n)*Exiting with status 0.");
    EXPECT_NE(0, access(pid_file.c_str(), F_OK));
    hmtest::daemon_loop_teardown();
}

void say(int code, const char *what)
{
    fprintf(stderr, "hook: %s(%d)\n", what, code);
    fflush(stderr);
}

// cld_exit ends in hm_exit, itself a path with the hook: the hook hears of
// the end once, named by the supervisor's path, and the status is kept.
TEST(DaemonEnd, CldExitIsHandedToTheExitHookOnce)
{
    EXPECT_EXIT(
        {
            hm_set_exit_hook(say);
            cld_exit(2);
        },
        ::testing::ExitedWithCode(2), "^hook: cld_exit\\(2\\)\n$");
}

} // namespace
