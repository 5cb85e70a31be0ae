// The shutdown chains of the cluster daemon, run in-process over the select
// loop with recording doubles of the modules they call: link order with and
// without detach, a halt refused by the package manager undone and run
// again, and the reduced chain that ends the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "daemon/cld_links.h"
#include "daemon/hxcored.h"
#include "daemon/support/daemon_doubles.h"
#include "dfa/dfa.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

using namespace std::chrono_literals;

const bool threaded = (hm_thread_set_threaded(1), true);

int start_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    cl_select_stop(nullptr, nullptr);
    return 0;
}

int completions;
int last_status = -1;
void halted(int status, cld_shutdown_flags *)
{
    completions++;
    last_status = status;
    if (status != 0)
        cl_select_stop(nullptr, nullptr); // the daemon keeps running; the test stops its loop
}

std::vector<std::string> chain_links(const hmtest::LogCapture &log, const std::string &chain)
{
    std::vector<std::string> out;
    const std::string head = "Running link ", tail = " in chain " + chain + "\n";
    for (const auto &l : log.lines()) {
        if (l.text.rfind(head, 0) == 0 && l.text.size() > tail.size() &&
            l.text.compare(l.text.size() - tail.size(), tail.size(), tail) == 0)
            out.push_back(l.text.substr(head.size(), l.text.size() - head.size() - tail.size()));
    }
    return out;
}

bool has(const std::vector<std::string> &v, const std::string &s)
{
    for (const auto &x : v)
        if (x == s)
            return true;
    return false;
}

const std::vector<std::string> full_chain = {
    "commsrv", "pkg initial shutdown", "pkg_smp_shutdown", "pkg final shutdown", "hxreservd", "hxdrilld",
    "hxgresd", "sbd", "cmdsrv", "hang detector", "cm", "netsen", "dfa", "hxjournald", "servsen", "rcomm",
    "select",
};

class ShutdownChain : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { hmtest::daemon_loop_setup(); }
    static void TearDownTestSuite() { hmtest::daemon_loop_teardown(); }
    void SetUp() override
    {
        completions = 0;
        last_status = -1;
        start_utility_daemons();
        doubles.calls.clear();
    }
    void TearDown() override
    {
        dfa_reset();
        ns_reset();
    }
    // hxfiled and hxlinkd (fresh links) started and up.
    void start_utility_daemons()
    {
        dfa_reset();
        ns_reset();
        dfa_init();
        cl_chain *start = cl_create_chain("start");
        cl_chain_add_link(start, "hxfiled", dfa_start, nullptr, nullptr);
        cl_chain_add_link(start, "netsen", ns_monitor_start, nullptr, nullptr);
        cl_chain_start(start, start_done, nullptr);
        hmtest::daemon_loop_run();
    }
    hmtest::SoftDeadman deadman;
    hmtest::DaemonDoubles doubles;
};

TEST_F(ShutdownChain, NormalAndDetachHaltsRunTheirLinksInOrder)
{
    for (int detach : {0, 1}) {
        SCOPED_TRACE(detach);
        doubles.calls.clear();
        completions = 0;
        hmtest::LogCapture log;
        cld_shutdown(halted, 0, detach);
        hmtest::daemon_loop_run();
        std::vector<std::string> expected = full_chain;
        if (detach)
            expected.insert(expected.begin() + 3, "pkg detach shutdown");
        EXPECT_EQ(expected, chain_links(log, "shutdown"));
        EXPECT_EQ(1, completions);
        EXPECT_EQ(0, last_status);
        EXPECT_EQ(0, shutdown_in_progress);
        std::vector<std::string> pkg_steps;
        for (const auto &c : doubles.calls)
            if (c.rfind("pkg ", 0) == 0)
                pkg_steps.push_back(c);
        EXPECT_EQ(detach ? std::vector<std::string>({"pkg 0", "pkg 1", "pkg 2", "pkg 3"})
                         : std::vector<std::string>({"pkg 0", "pkg 1", "pkg 3"}),
                  pkg_steps);
        // The network monitor learns whether the node detaches, and gets the
        // longer time-out then; the service monitor gets the flag too.
        EXPECT_TRUE(has(doubles.calls, detach ? "send hxlinkd HXLINKD_DO_DETACH_SHUTDOWN_W_REPLY"
                                              : "send hxlinkd HXLINKD_DO_SHUTDOWN_W_REPLY"));
        EXPECT_TRUE(has(doubles.calls, detach ? "shutdown hxlinkd 40" : "shutdown hxlinkd 20"));
        EXPECT_TRUE(has(doubles.calls, "link servsen detach=" + std::to_string(detach)));
        EXPECT_TRUE(has(doubles.calls, "shutdown hxfiled 30"));
        EXPECT_FALSE(has(doubles.calls, "backward commsrv"));
        // Both utility daemons are up again for the next round.
        start_utility_daemons();
    }
}

TEST_F(ShutdownChain, RefusedHaltIsUndoneAndCanStartOver)
{
    struct Case {
        int refusing_step;
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        // Refused in the first package step: only the relay's mark is cleared.
        {CLD_PKG_INITIAL, {"link commsrv", "pkg 0", "backward commsrv"}},
        // Refused in the last one: the package manager cancels, then the relay.
        {CLD_PKG_FINAL, {"link commsrv", "pkg 0", "pkg 1", "pkg 3", "pkg 4", "backward commsrv"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refusing_step);
        doubles.calls.clear();
        doubles.pkg_status = {{c.refusing_step, 16}};
        completions = 0;
        cld_shutdown(halted, 0, 0);
        hmtest::daemon_loop_run();
        EXPECT_EQ(c.calls, doubles.calls);
        EXPECT_EQ(1, completions);
        EXPECT_EQ(16, last_status);
        EXPECT_EQ(0, shutdown_in_progress);

        // A second halt starts over from the first link and completes.
        doubles.calls.clear();
        doubles.pkg_status.clear();
        completions = 0;
        hmtest::LogCapture log;
        cld_shutdown(halted, 0, 0);
        hmtest::daemon_loop_run();
        EXPECT_EQ(full_chain, chain_links(log, "shutdown"));
        EXPECT_EQ(0, last_status);
        start_utility_daemons();
    }
}

TEST_F(ShutdownChain, SecondCallWhileRunningHasNoEffect)
{
    doubles.pkg_status = {};
    cld_shutdown(halted, 0, 0);
    EXPECT_EQ(1, shutdown_in_progress);
    cld_shutdown(halted, 1, 1); // the chain waits for the package manager's answer
    hmtest::daemon_loop_run();
    EXPECT_EQ(1, completions);
    int detach_sends = 0;
    for (const auto &c : doubles.calls)
        detach_sends += c == "send hxlinkd HXLINKD_DO_DETACH_SHUTDOWN_W_REPLY";
    EXPECT_EQ(0, detach_sends);
}

TEST_F(ShutdownChain, ReducedChainOfADetachedNodeExitsWithStatusOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    doubles.detached = true;
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            cld_shutdown_services();
            hmtest::daemon_loop_run();
        },
        ::testing::ExitedWithCode(1),
        "HXLINKD_DO_DETACH_SHUTDOWN_W_REPLY(.|\n)*shutdown hxlinkd 40(.|\n)*link servsen detach=1");
}

} // namespace
