// The tests' readers of /proc/<pid>/stat (support/proc_stat.h) on real
// processes: a child through the states a test waits for (running,
// stopped, a zombie not yet reaped, reaped) and the parent links of a
// child and of its own child.
#include "support/proc_stat.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "support/wait.h"

using namespace std::chrono_literals;

namespace {

// A name that reads as a zombie, with a parent and a start time, to a
// reader that takes the first ')' for the end of the name.
const char kName[] = "x) Z 1 (y";

bool has(const std::vector<pid_t> &pids, pid_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); }

// A child of this process, named kName and leading a process group of its
// own (its group is not its parent, nor ours), with a child of its own
// (the grandchild). Both wait for the end of a pipe this process holds;
// then the grandchild ends, and the child, having reaped it, ends with
// status 7. Only async-signal-safe calls after the fork.
struct Family {
    pid_t child = -1, grandchild = -1;
    int hold = -1; // write end of the pipe both wait on
    bool reaped = false;

    bool start()
    {
        int wait_pipe[2], pid_pipe[2];
        if (pipe2(wait_pipe, O_CLOEXEC) != 0)
            return false;
        if (pipe2(pid_pipe, O_CLOEXEC) != 0) {
            close(wait_pipe[0]);
            close(wait_pipe[1]);
            return false;
        }
        child = fork();
        if (child == 0) {
            close(wait_pipe[1]);
            close(pid_pipe[0]);
            setpgid(0, 0);
            prctl(PR_SET_NAME, kName, 0, 0, 0);
            char c;
            pid_t g = fork();
            if (g == 0) {
                while (read(wait_pipe[0], &c, 1) > 0) {
                }
                _exit(0);
            }
            if (write(pid_pipe[1], &g, sizeof g) != ssize_t(sizeof g))
                _exit(1);
            while (read(wait_pipe[0], &c, 1) > 0) {
            }
            if (g > 0)
                waitpid(g, nullptr, 0);
            _exit(7);
        }
        close(wait_pipe[0]);
        close(pid_pipe[1]);
        hold = wait_pipe[1];
        bool ok = child > 0 && read(pid_pipe[0], &grandchild, sizeof grandchild) == ssize_t(sizeof grandchild) &&
                  grandchild > 0;
        close(pid_pipe[0]);
        return ok;
    }
    // Both end (the grandchild first, reaped by the child); the child is
    // left unreaped.
    void release()
    {
        if (hold >= 0)
            close(hold);
        hold = -1;
        if (child > 0)
            kill(child, SIGCONT);
    }
    int reap()
    {
        int status = -1;
        if (child > 0 && !reaped && waitpid(child, &status, 0) == child)
            reaped = true;
        return status;
    }
    ~Family()
    {
        release();
        reap();
    }
};

TEST(ProcStat, StateAndEndThroughAChildsLife)
{
    Family f;
    ASSERT_TRUE(f.start());
    const pid_t c = f.child;
    const hmtest::ProcessRef ref = hmtest::process_ref(c);
    struct Step {
        const char *what;
        std::function<void()> act;
        std::string state; // "" when the stat line is gone
        bool ended;
    };
    const Step steps[] = {
        {"waiting on its pipe", [] {}, "S", false},
        {"stopped", [&] { kill(c, SIGSTOP); }, "T", false},
        {"continued", [&] { kill(c, SIGCONT); }, "S", false},
        {"a zombie not yet reaped", [&] {
             f.release();
             ASSERT_TRUE(hmtest::child_ended_within(c, 10s));
         }, "Z", true},
        {"reaped", [&] { EXPECT_EQ(f.reap(), 7 << 8); }, "", true},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.what);
        s.act();
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(hmtest::wait_until(10s, [&] { return hmtest::process_state(c) == s.state; }))
            << "state \"" << hmtest::process_state(c) << "\"; stat line: " << hmtest::process_stat_line(c);
        EXPECT_EQ(hmtest::process_ended(c), s.ended);
        EXPECT_EQ(hmtest::process_running(ref), !s.ended);
        // The name is read whole, while the line is there.
        EXPECT_EQ(hmtest::stat_name(hmtest::process_stat_line(c)), s.state.empty() ? "" : kName);
        EXPECT_EQ(hmtest::process_start_time(c).empty(), s.state.empty());
    }
}

// The pid of a process that has gone may be another process's by the time a
// test looks: only the start time tells them apart.
TEST(ProcStat, AProcessSeenIsNotTakenForALaterOneWithItsPid)
{
    const hmtest::ProcessRef self = hmtest::process_ref(getpid());
    ASSERT_FALSE(self.start.empty());
    EXPECT_TRUE(hmtest::process_running(self));
    EXPECT_FALSE(hmtest::process_running({getpid(), self.start + "0"}));
    EXPECT_FALSE(hmtest::process_running({getpid(), ""}));
    EXPECT_FALSE(hmtest::process_running({}));
}

TEST(ProcStat, EndedStates)
{
    const struct {
        const char *state;
        bool ended;
    } rows[] = {{"", true}, {"Z", true}, {"X", true}, {"R", false}, {"S", false},
                {"D", false}, {"T", false}, {"t", false}, {"I", false}};
    for (const auto &r : rows)
        EXPECT_EQ(hmtest::state_ended(r.state), r.ended) << "state \"" << r.state << "\"";
}

TEST(ProcStat, ChildrenAreThoseWhoseParentIsThePid)
{
    Family f;
    ASSERT_TRUE(f.start());

    const std::vector<pid_t> ours = hmtest::children_of(getpid());
    EXPECT_TRUE(has(ours, f.child));
    EXPECT_FALSE(has(ours, f.grandchild)) << "a grandchild is not a child";
    EXPECT_FALSE(has(ours, getpid()));
    EXPECT_FALSE(has(ours, getppid()));

    // The child leads its own process group: a reader of the group field
    // would list the child among its own children.
    EXPECT_EQ(hmtest::children_of(f.child), std::vector<pid_t>{f.grandchild});
    EXPECT_TRUE(hmtest::children_of(f.grandchild).empty());

    // A zombie is still its parent's child until it is reaped.
    f.release();
    ASSERT_TRUE(hmtest::child_ended_within(f.child, 10s));
    EXPECT_TRUE(has(hmtest::children_of(getpid()), f.child));
    f.reap();
    EXPECT_FALSE(has(hmtest::children_of(getpid()), f.child));
}

} // namespace
