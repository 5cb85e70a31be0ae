// System functions: the last-occurrence search, the fields of a process's
// stat line, the local user name, the exits and the core limit.
#include "utils/linux/hm_sys.h"

#include "utils/linux/deadman.h"
#include "utils/support/soft_deadman.h"

#include <fstream>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(Sys, StrrstrTable)
{
    struct row {
        const char *text, *pattern;
        int offset; // -1: none
    } rows[] = {
        {"abcabc", "bc", 4}, {"abcabc", "x", -1}, {"aaa", "aa", 1},  {"abc", "", 3},
        {"", "a", -1},       {"ab", "abc", -1},   {"abc", "abc", 0}, {"", "", 0},
    };
    for (const row &r : rows) {
        const char *p = strrstr(r.text, r.pattern);
        if (r.offset < 0)
            EXPECT_EQ(p, nullptr) << r.text << " / " << r.pattern;
        else
            EXPECT_EQ(p, r.text + r.offset) << r.text << " / " << r.pattern;
    }
}

// Field n of a stat line as text, or "(none)".
std::string stat_field(const std::string &line, int n)
{
    size_t at = 0, len = 0;
    if (!hm_proc_stat_field(line.data(), line.size(), n, &at, &len))
        return "(none)";
    return line.substr(at, len);
}

// A stat line for a process named name: field 3 "S", every later field k
// (up to 52, as the kernel writes them) "1<k, three digits>", so that a
// field read from the wrong place shows as the wrong number.
std::string stat_line(const std::string &name)
{
    std::string line = "4242 (" + name + ") S";
    for (int k = 4; k <= 52; k++)
        line += " 1" + std::string(k < 10 ? "00" : k < 100 ? "0" : "") + std::to_string(k);
    return line + "\n";
}

TEST(Sys, StatFieldsAreCountedAfterTheLastParenthesis)
{
    // The names a split of the whole line at its blanks misreads: each
    // blank in the name moves every later field by one.
    const char *const names[] = {
        "sleep", "a b", "a  b", "a) b", "x) S 9 9 (", "))", "(", "( )", "", "hm svc) R 1 2 3 4 5 6 7 8 9",
    };
    for (const char *name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        const std::string line = stat_line(name);
        EXPECT_EQ(stat_field(line, 3), "S");
        EXPECT_EQ(stat_field(line, 4), "1004");
        EXPECT_EQ(stat_field(line, 22), "1022");
        EXPECT_EQ(stat_field(line, 52), "1052");
        EXPECT_EQ(stat_field(line, 53), "(none)");
    }
}

TEST(Sys, StatLinesWithoutTheField)
{
    const struct {
        const char *what;
        std::string line;
        int field;
        const char *want;
    } rows[] = {
        {"empty line", "", 22, "(none)"},
        {"no closing parenthesis", "4242 (sleep S 1 2 3", 3, "(none)"},
        {"nothing after the name", "4242 (sleep)", 3, "(none)"},
        {"no blank after the name", "4242 (sleep)S 1 2", 3, "(none)"},
        {"line cut before the start time", "4242 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", 22,
         "(none)"},
        {"fields before the state", stat_line("sleep"), 2, "(none)"},
        {"no field number", stat_line("sleep"), 0, "(none)"},
        // Each blank ends one field: two in a row leave an empty one.
        {"two blanks", "4242 (sleep) S  7 8", 4, ""},
        {"two blanks, the field after", "4242 (sleep) S  7 8", 5, "7"},
        {"the last field before the line's end", "4242 (sleep) S 1\n", 4, "1"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(stat_field(r.line, r.field), r.want);
    }
}

TEST(Sys, LocalUserNameRootUntilBound)
{
    // A fresh process: the name is "root" without the password functions
    // and stays so once kept.
    EXPECT_EXIT(
        {
            const char *n = hm_local_user_name();
            hm_load_pw_funcs();
            _exit(n && strcmp(n, "root") == 0 && hm_local_user_name() == n ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EXIT(
        {
            hm_load_pw_funcs();
            const char *n = hm_local_user_name();
            struct passwd *pw = getpwuid(getuid());
            _exit(n && pw && strcmp(n, pw->pw_name) == 0 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(Sys, ExitStatusSkipsBufferedOutput)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t p = fork();
    if (p == 0) {
        close(fds[0]);
        FILE *f = fdopen(fds[1], "w");
        fputs("buffered", f); // never flushed: no exit handlers run
        hm_exit(3);
    }
    close(fds[1]);
    int status;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    char c;
    EXPECT_EQ(read(fds[0], &c, 1), 0);
    close(fds[0]);
}

// Children of pid; with own_session, only those leading their own session
// (the log-sync child once it has detached).
static std::vector<pid_t> children_of(pid_t pid, bool own_session)
{
    std::vector<pid_t> found;
    std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (pid_t c; in >> c;)
        if (!own_session || getsid(c) == c)
            found.push_back(c);
    return found;
}

// hm_exit(-1) switches the mechanism on and asks for a reset within 8 s,
// then waits for it.
TEST(Sys, ExitMinusOneForcesResetWithinEightSeconds)
{
    hmtest::SoftDeadman dev;
    tsb before{};
    ASSERT_EQ(cl_kepd_query_current_time(&before), 0);
    cl_kepd_set_safety_off();
    pid_t p = fork();
    if (p == 0)
        hm_exit(-1);
    // The child and its log-sync child wait for a reset that never comes:
    // whatever happens below, neither may outlive the test (they hold its
    // output open).
    struct Reaper {
        pid_t p;
        ~Reaper()
        {
            kill(p, SIGSTOP); // forks no more
            for (pid_t c : children_of(p, false))
                kill(c, SIGKILL);
            kill(p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
    } reaper{p};
    deadman_soft_state st{};
    ASSERT_TRUE(hmtest::wait_until(30s, [&] { return (st = dev.read()).armed == 1; }));
    uint64_t eight = 8000000 / kepd_tick_usec();
    EXPECT_EQ(st.owner_pid, (uint32_t)p);
    EXPECT_GE(st.deadline_low, before.tsb_low + eight);
    EXPECT_LE(st.deadline_low, before.tsb_low + eight + 100);
    // Still waiting for the reset.
    EXPECT_EQ(waitpid(p, nullptr, WNOHANG), 0);
    // Stand down: no reset needed here (the reset itself is shown by the
    // safety-timer tests).
    ASSERT_EQ(deadman_soft_drop_timer(), 0);
    // The log-sync child (its own session) waits for the reset too; it is
    // started once the reset is asked for.
    EXPECT_TRUE(hmtest::wait_until(30s, [&] { return !children_of(p, true).empty(); }));
}

TEST(Sys, CoreLimitUnlimited)
{
    ASSERT_EQ(hm_setup_core_limit(), 0);
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &rl), 0);
    EXPECT_EQ(rl.rlim_cur, RLIM_INFINITY);
    EXPECT_EQ(rl.rlim_max, RLIM_INFINITY);
}

} // namespace
