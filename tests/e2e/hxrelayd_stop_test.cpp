// hxrelayd -F on a harness node ends within 1 s of SIGTERM whatever it is
// doing: while it waits for the configuration daemon to come up (just
// started, and seconds later, when it has looked for hxcfgd several times),
// and once it is ready with the real hxcfgd up. The check is the process
// ended (exit status 0, "Exiting" logged, its pid file gone), not a log
// line alone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "e2e/support/harness.h"
#include "e2e/support/search_fixture.h"
#include "support/ready_line.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::TestCluster;

struct StopCase {
    const char *state;
    bool cfgd_up;              // hxcfgd runs before hxrelayd starts
    const char *wait_for;      // the log line (its message) that marks the state
    std::chrono::milliseconds then; // time in the state before SIGTERM
};

const StopCase kCases[] = {
    {"waiting for hxcfgd, just started", false, "Initializing", 0ms},
    {"waiting for hxcfgd, 3.5 s on", false, "Initializing", 3500ms},
    {"ready, hxcfgd up", true, "Ready", 0ms},
};

class HxrelaydStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(HxrelaydStop, EndsWithinOneSecondOfSigterm)
{
    const StopCase &k = GetParam();
    TestCluster c{1};
    const std::string log_path = c.logdir(0) + "/hxrelayd.log", pid_file = c.hmrun(0) + "/hxrelayd.pid";
    c.set_platform_var(0, "HXRELAYD_LOG_FILE", log_path);
    c.set_platform_var(0, "HXRELAYD_LOG_LEVEL", "3");
    if (k.cfgd_up)
        hmtest::start_node_cfgd(c, 0);
    const pid_t pid = c.spawn(0, {hmtest::program_path("hxrelayd"), "-F"}, "hxrelayd");
    ASSERT_TRUE(hmtest::wait_until(60s, [&] { return hmtest::has_log_line(hmtest::slurp(log_path), k.wait_for); }))
        << hmtest::slurp(log_path) << hmtest::slurp(c.output_of(0, "hxrelayd"));
    if (k.then > 0ms) {
        ASSERT_FALSE(hmtest::child_ended_within(pid, k.then)) << hmtest::slurp(log_path);
    }
    if (!k.cfgd_up) {
        ASSERT_FALSE(hmtest::has_log_line(hmtest::slurp(log_path), "Ready")) << hmtest::slurp(log_path);
    }
    struct stat st{};
    ASSERT_EQ(stat(pid_file.c_str(), &st), 0) << pid_file;

    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const bool ended = hmtest::child_ended_within(pid, 1s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    EXPECT_TRUE(ended) << k.state << ": still running " << took.count() << " ms after SIGTERM\n"
                       << hmtest::slurp(log_path);
    int ws = -1;
    if (ended) {
        ASSERT_EQ(waitpid(pid, &ws, 0), pid);
        EXPECT_TRUE(WIFEXITED(ws) && WEXITSTATUS(ws) == 0) << k.state << ": wait status " << ws;
        EXPECT_NE(hmtest::slurp(log_path).find("Exiting\n"), std::string::npos) << hmtest::slurp(log_path);
        EXPECT_NE(stat(pid_file.c_str(), &st), 0) << k.state << ": the pid file is left";
    }
    c.stop(pid); // not ended: the harness kills it; ended: it only forgets it
    if (HasFailure())
        c.dump_logs();
}

INSTANTIATE_TEST_SUITE_P(States, HxrelaydStop, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<StopCase> &i) {
                             return std::string(i.index == 0 ? "JustStarted" : i.index == 1 ? "WaitingForCfgd"
                                                                                            : "Ready");
                         });

} // namespace
