// The gate between the test's forks and its scan threads (support/
// fork_gate.h): a fork made while a scan holds its pass goes ahead only
// once the pass is given back, so the child never starts with a lock the
// scan held in the middle of its work; and the child starts with the gate
// open, so a scan or pass of its own does not wait forever.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/fork_gate.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

TEST(ForkGate, AForkWaitsForTheScansPassAndTheChildStartsOpen)
{
    std::atomic<bool> holding{false}, released{false};
    std::thread scan([&] {
        hmtest::ForkPass pass;
        holding = true;
        std::this_thread::sleep_for(300ms);
        released = true;
    });
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return holding.load(); }));
    const pid_t pid = fork();
    if (pid == 0) {
        // What the child saw at the fork, and a pass taken here.
        const bool after = released;
        { hmtest::ForkPass mine; }
        _exit(after ? 0 : 3);
    }
    const bool after = released;
    scan.join();
    ASSERT_GT(pid, 0);
    int status = 0;
    const bool ended = hmtest::wait_until(10s, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(after) << "the fork went ahead while the scan held its pass";
    ASSERT_TRUE(ended) << "the child waited for a pass: its gate was not open";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child started while the scan held its pass (status " << status << ")";
}

} // namespace
