// The agent links in-process with the stand-in agent program, which plays
// the faults the real daemons never show here: a start whose agent dies
// before answering "init" asks the new agent and still completes; an agent
// that ends the moment it starts is restarted only within the restart
// limit, failing the start that waits for it or, once running, having its
// restarts suspended. That a
// detaching shutdown sends the rehearsal daemon a plain shutdown (only
// hxgresd is asked to detach) is shown with the real hxcored and hxdrilld
// on a harness node (tests/e2e/drill_daemon_test.cpp).
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "support/test_process.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_restart_limit.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;

const bool threaded = (hm_thread_set_threaded(1), true);

int chain_status;
int stop_loop(cl_chain *chain, void *, int *status, uint32_t)
{
    chain_status = *status;
    cl_delete_chain(chain);
    cl_select_stop(nullptr, nullptr);
    return 0;
}

std::vector<std::string> lines_of(const std::string &file)
{
    std::vector<std::string> out;
    std::string t = hmtest::slurp(file), line;
    for (char c : t) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    return out;
}

std::string op_of(const std::string &line) { return line.substr(line.find(' ') + 1); }

class AgentLinks : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    static void TearDownTestSuite() { hmtest::daemon_loop_teardown(); }
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        std::string tool = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/agent";
        for (const char *name : {"hxgresd", "hxreservd"})
            ASSERT_EQ(0, symlink(tool.c_str(), (dir + "/" + name).c_str()));
        ASSERT_TRUE(scratch.platform("HMLBIN=" + dir + "\nHMRUN=" + dir + "\n"));
    }
    void TearDown() override
    {
        cld_agents_reset();
        unsetenv("AGENT_INIT_DELAY_MS");
        unsetenv("AGENT_EXIT_IF");
    }
    void run_chain(const char *name, const std::vector<std::pair<const char *, cl_chain_link_func>> &links,
                   void *data = nullptr)
    {
        cl_chain *c = cl_create_chain(name);
        for (const auto &l : links)
            cl_chain_add_link(c, l.first, l.second, nullptr, data);
        chain_status = -1;
        cl_chain_start(c, stop_loop, nullptr);
        hmtest::daemon_loop_run();
    }
    hmtest::SoftDeadman deadman;
    // Swept: the code under test may end the process (the failed restart
    // below, run in a child).
    hmtest::ScratchRun scratch{"hxagents.", hmtest::ScratchRun::swept};
    const std::string dir = scratch.dir();
};

TEST_F(AgentLinks, AgentLostBeforeInitAckStillCompletesTheStart)
{
    setenv("AGENT_INIT_DELAY_MS", "1500", 1);
    const std::string ops = dir + "/hxgresd.ops";
    std::thread killer([&] {
        for (int i = 0; i < 1000 && lines_of(ops).empty(); i++)
            std::this_thread::sleep_for(10ms);
        auto l = lines_of(ops);
        if (!l.empty())
            kill(atoi(l[0].c_str()), SIGKILL);
    });
    hmtest::LogCapture log;
    run_chain("start", {{"hxgresd", hxgresd_start}});
    killer.join();
    EXPECT_EQ(0, chain_status);
    auto l = lines_of(ops);
    ASSERT_GE(l.size(), 2u);
    EXPECT_EQ("init", op_of(l[0]));
    EXPECT_EQ("init", op_of(l[1]));
    EXPECT_NE(atoi(l[0].c_str()), atoi(l[1].c_str()));
    EXPECT_EQ(1, log.count("WARNING: hxgresd was killed by an external process, restarting hxgresd...\n"));
}

// Runs the loop until cond holds (checked every 20 ms; the loop's own
// limit bounds the wait).
void run_until(const std::function<bool()> &cond)
{
    struct Watch {
        const std::function<bool()> *cond;
        static void pop(const char *name, void *data)
        {
            auto *w = static_cast<Watch *>(data);
            if ((*w->cond)())
                cl_select_stop(nullptr, nullptr);
            else
                cl_timer2_start(name, 20000, pop, data);
        }
    } w{&cond};
    cl_timer2_start("test watch", 20000, Watch::pop, &w);
    hmtest::daemon_loop_run();
    cl_timer2_stop("test watch");
}

size_t count_op(const std::vector<std::string> &lines, const std::string &op)
{
    size_t n = 0;
    for (const std::string &l : lines)
        n += op_of(l) == op;
    return n;
}

TEST_F(AgentLinks, AgentEndingAtOnceFailsItsStartAfterTheRestartLimit)
{
    // Ends the moment it starts, leaving one line per start.
    const std::string starts = dir + "/hxdrilld.starts";
    std::ofstream(dir + "/hxdrilld") << "#!/bin/sh\necho $$ >> " << starts << "\nexit 1\n";
    ASSERT_EQ(0, chmod((dir + "/hxdrilld").c_str(), 0755));
    hmtest::LogCapture log;
    run_chain("start", {{"hxdrilld", hxdrilld_start}});
    EXPECT_EQ(1, chain_status);
    // The first start and the restarts the limit allows, no more.
    EXPECT_EQ(size_t(HM_RESTART_BURST + 1), lines_of(starts).size());
    EXPECT_EQ(HM_RESTART_BURST,
              log.count("WARNING: hxdrilld was killed by an external process, restarting hxdrilld...\n"));
    EXPECT_EQ(1, log.count("hxdrilld ended more than 30 times within 299 seconds while starting; not "
                           "restarting it, the start fails.\n"));
}

TEST_F(AgentLinks, RunningAgentEndingAtOnceHasItsRestartsSuspendedThenResumed)
{
    const std::string ops = dir + "/hxgresd.ops", stop_file = dir + "/exit-now";
    setenv("AGENT_EXIT_IF", stop_file.c_str(), 1);
    cld_agents_set_restart_suspend_for_test(2);
    run_chain("start", {{"hxgresd", hxgresd_start}});
    ASSERT_EQ(0, chain_status);
    auto l = lines_of(ops);
    ASSERT_EQ(1u, l.size());
    ASSERT_EQ("init", op_of(l[0]));

    // From now on every new agent ends at once.
    std::ofstream(stop_file) << "";
    hmtest::LogCapture log;
    const std::string gave_up =
        "hxgresd ended more than 30 times within 299 seconds; its restarts are suspended for 2 seconds.\n";
    ASSERT_EQ(0, kill(atoi(l[0].c_str()), SIGKILL));
    run_until([&] { return log.count(gave_up) > 0; });
    EXPECT_EQ(1, log.count(gave_up));
    EXPECT_EQ(size_t(HM_RESTART_BURST), count_op(lines_of(ops), "exit"));
    EXPECT_EQ(HM_RESTART_BURST,
              log.count("WARNING: hxgresd was killed by an external process, restarting hxgresd...\n"));

    // Suspended: nothing is started for a while.
    auto until = std::chrono::steady_clock::now() + 500ms;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
    EXPECT_EQ(size_t(HM_RESTART_BURST), count_op(lines_of(ops), "exit"));

    // Then it is started again and asked for its resources' status.
    ASSERT_EQ(0, unlink(stop_file.c_str()));
    run_until([&] { return count_op(lines_of(ops), "repopulate_status") > 0; });
    EXPECT_EQ(1, log.count("Restarts of hxgresd resumed; hxgresd started again.\n"));
    EXPECT_EQ(1u, count_op(lines_of(ops), "repopulate_status"));
    EXPECT_EQ(size_t(HM_RESTART_BURST), count_op(lines_of(ops), "exit"));
}

// Run only as the child of the test after it: once hxgresd runs, its
// program goes and the agent is killed; the restart cannot be made, and
// the supervisor ends the process (cld_exit(1)).
TEST_F(AgentLinks, DISABLED_ARestartThatCannotBeMadeEndsTheProcess)
{
    run_chain("start", {{"hxgresd", hxgresd_start}});
    ASSERT_EQ(0, chain_status);
    auto l = lines_of(dir + "/hxgresd.ops");
    ASSERT_EQ(1u, l.size());
    ASSERT_EQ(0, unlink((dir + "/hxgresd").c_str()));
    ASSERT_EQ(0, kill(atoi(l[0].c_str()), SIGKILL));
    auto until = std::chrono::steady_clock::now() + 10s;
    run_until([&] { return std::chrono::steady_clock::now() >= until; });
    ADD_FAILURE() << "the failed restart did not end the process";
}

// The code under test ending the test process fails the running test with
// the reason it logged, once, and the test's name, where the process would
// otherwise end without a word (the test program's shared main).
TEST_F(AgentLinks, AFailedRestartFailsTheRunningTestWithItsReason)
{
    const std::string child = "AgentLinks.DISABLED_ARestartThatCannotBeMadeEndsTheProcess";
    hmtest::TestProcess p("/proc/self/exe", {"--gtest_also_run_disabled_tests", "--gtest_filter=" + child});
    int status = p.wait_status(30s);
    const std::string out = p.output();
    SCOPED_TRACE(out);
    ASSERT_NE(-1, status) << "the child test did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(1, WEXITSTATUS(status));
    EXPECT_EQ(1u, hmtest::count_of(out, "The code under test ended the test process: cld_exit(1)\n"));
    EXPECT_EQ(1u, hmtest::count_of(out, "Unable to restart hxgresd"));
    EXPECT_EQ(1u, hmtest::count_of(out, "[  FAILED  ] " + child + " (ended by the code under test)\n"));
    EXPECT_EQ(0u, hmtest::count_of(out, "did not end the process"));
}

} // namespace
