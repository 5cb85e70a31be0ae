// hxdrilld's real children and retries, without a cluster: the storage
// command executed from its argument vector with an empty environment and
// its error file as the last argument (a program that cannot be executed
// leaves its one error line), the reaping of children, and the node
// switching enable that is answered "retry" (its wait shortened by the
// platform variable).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "drill/drill.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/wait.h"
#include "utils/core/platform_vars.h"

namespace {

using namespace std::chrono_literals;

class Children : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n" HXDRILLD_RETRY_VAR "=0\n"));
    }
    void TearDown() override
    {
        hxdrilld_node_enable_fn = saved;
    }
    // Waits (bounded) for the child through the daemon's reaper.
    int reaped(pid_t pid)
    {
        int st = -1, r = 0;
        hmtest::wait_until(20s, [&] { return (r = hxdrilld_default_ops()->reap(pid, &st)) != 0; });
        EXPECT_EQ(1, r);
        return st;
    }
    hmtest::ScratchRun scratch{"hxdrilldc."};
    const std::string dir = scratch.dir();
    decltype(hxdrilld_node_enable_fn) saved = hxdrilld_node_enable_fn;
};

TEST_F(Children, TheStorageCommandGetsItsArgumentsTheErrorFileAndNoEnvironment)
{
    const std::string script = dir + "/storage.sh", out = dir + "/args";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out << "\nenv >> " << out
                          << "\necho 'p1|storage|ERROR:no disks' >> \"$5\"\nexit 1\n";
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    rhl_command cmd;
    cmd.type = RHL_CMD_STORAGE;
    cmd.argv = {script, "START", "p1", "r1", "2"};
    const std::string err = dir + "/.DRxR_1_storage_error_1_2";
    pid_t pid = hxdrilld_default_ops()->spawn_command(cmd, err, nullptr);
    ASSERT_GT(pid, 0);
    int st = reaped(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    // sh itself adds PWD (and the like) to an empty environment; nothing of
    // this process's environment arrives.
    std::string args = hmtest::slurp(out);
    EXPECT_EQ(0u, args.find("START\np1\nr1\n2\n" + err + "\n")) << args;
    EXPECT_EQ(std::string::npos, args.find("HM_TEST_BIN_DIR")) << args;
    EXPECT_EQ(std::string::npos, args.find("PATH=/")) << args;
    EXPECT_EQ("p1|storage|ERROR:no disks\n", hmtest::slurp(err));
    // The daemon's reaper: a pid that is no child.
    EXPECT_EQ(-1, hxdrilld_default_ops()->reap(pid, &st));
}

TEST_F(Children, AStorageScriptThatCannotBeExecutedLeavesOneErrorLine)
{
    rhl_command cmd;
    cmd.type = RHL_CMD_STORAGE;
    cmd.argv = {dir + "/missing/python", dir + "/hxdrillstorage.py", "START", "p1", "r1", "2"};
    const std::string err = dir + "/err";
    pid_t pid = hxdrilld_default_ops()->spawn_command(cmd, err, nullptr);
    ASSERT_GT(pid, 0);
    int st = reaped(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
    EXPECT_EQ("<>|pkgstart|Unable to execute the command:No such file or directory\n", hmtest::slurp(err));
    // An error file that cannot be made: exit 1 before anything runs.
    pid = hxdrilld_default_ops()->spawn_command(cmd, dir + "/no/such/dir/err", nullptr);
    ASSERT_GT(pid, 0);
    st = reaped(pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1) << st;
}

int calls;
int answers_retry(cl_com_handle *, const char *, const char *, int32_t *, const char *, cl_clogh *)
{
    calls++;
    return 26; // the cluster is reforming
}
int retry_then_ok(cl_com_handle *, const char *, const char *, int32_t *, const char *, cl_clogh *)
{
    return ++calls < 3 ? 103 : 0;
}
int refuses(cl_com_handle *, const char *, const char *, int32_t *, const char *, cl_clogh *)
{
    calls++;
    return 2;
}

TEST_F(Children, NodeSwitchingIsTriedTenTimesWhileAnsweredRetry)
{
    struct Row {
        const char *what;
        decltype(hxdrilld_node_enable_fn) fn;
        int result, calls;
    } rows[] = {{"always retry", answers_retry, -1, HXDRILLD_NODE_ENABLE_TRIES},
                {"retry twice, then done", retry_then_ok, 0, 3},
                {"refused", refuses, -1, 1}};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        calls = 0;
        hxdrilld_node_enable_fn = r.fn;
        EXPECT_EQ(r.result, hxdrilld_enable_or_disable_node_sw(nullptr, "nodeA", "p1", "audit", RHL_SW_NODE_ENABLE,
                                                               nullptr));
        EXPECT_EQ(r.calls, calls);
    }
}

} // namespace
