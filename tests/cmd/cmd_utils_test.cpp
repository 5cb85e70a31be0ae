// The wait for a tool a command runs: the child's exit status, or -1 for
// a child that did not exit (a signal ended it) and for a wait that fails.
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cmd/cmd_utils.h"

namespace {

TEST(CmdWaitExit, ExitStatusOrMinusOne)
{
    const struct {
        const char *what;
        int exit_status;  // -1: the child ends by SIGTERM
        int expected;
    } rows[] = {
        {"exits 0", 0, 0},
        {"exits 3", 3, 3},
        {"exits 127", 127, 127},
        {"ended by a signal", -1, -1},
    };
    for (const auto &row : rows) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << row.what;
        if (pid == 0) {
            if (row.exit_status < 0)
                raise(SIGTERM);
            _exit(row.exit_status < 0 ? 0 : row.exit_status);
        }
        EXPECT_EQ(cmd_wait_exit(pid), row.expected) << row.what;
    }
    // Reaped already: the wait fails.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(0);
    ASSERT_EQ(cmd_wait_exit(pid), 0);
    EXPECT_EQ(cmd_wait_exit(pid), -1);
}

} // namespace
