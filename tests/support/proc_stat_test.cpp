// Reading fields of /proc/<pid>/stat: counted after the command name,
// which may hold blanks, parentheses and what looks like fields.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "support/proc_stat.h"
#include "support/text.h"

namespace {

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

TEST(ProcStat, FieldsAreCountedAfterTheLastParenthesis)
{
    // The names a split of the whole line at its blanks misreads: each
    // blank in the name moves every later field by one.
    const char *const names[] = {
        "sleep", "a b", "a  b", "a) b", "x) S 9 9 (", "))", "(", "( )", "", "hm svc) R 1 2 3 4 5 6 7 8 9",
    };
    for (const char *name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        const std::string line = stat_line(name);
        EXPECT_EQ(hmtest::stat_field(line, 3), "S");
        EXPECT_EQ(hmtest::stat_field(line, 4), "1004");
        EXPECT_EQ(hmtest::stat_field(line, 22), "1022");
        EXPECT_EQ(hmtest::stat_field(line, 52), "1052");
        EXPECT_EQ(hmtest::stat_field(line, 53), "");
    }
}

TEST(ProcStat, LinesWithoutTheFieldGiveNothing)
{
    const struct {
        const char *what;
        std::string line;
        int field;
    } rows[] = {
        {"empty line", "", 22},
        {"no closing parenthesis", "4242 (sleep S 1 2 3", 3},
        {"nothing after the name", "4242 (sleep)", 3},
        {"no blank after the name", "4242 (sleep)S 1 2", 3},
        {"line cut before the start time", "4242 (sleep) S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18", 22},
        {"fields before the state", stat_line("sleep"), 2},
        {"no field number", stat_line("sleep"), 0},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(hmtest::stat_field(r.line, r.field), "");
    }
}

// A live process keeps its start time when it renames itself to a name
// with blanks and parentheses: read before and after, the two agree.
TEST(ProcStat, StartTimeOfAProcessThatRenamesItself)
{
    int go[2], named[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(named), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c;
        close(go[1]);
        close(named[0]);
        if (read(go[0], &c, 1) == 1 && prctl(PR_SET_NAME, "a) b c d e", 0, 0, 0) == 0)
            (void)!write(named[1], "n", 1);
        // Waits for the parent's kill (or its end, which closes go).
        (void)!read(go[0], &c, 1);
        _exit(0);
    }
    close(go[0]);
    close(named[1]);
    const std::string before = hmtest::process_start_time(child);
    char c = 'g';
    ASSERT_EQ(write(go[1], &c, 1), 1);
    const bool renamed = read(named[0], &c, 1) == 1;
    const std::string stat = hmtest::slurp("/proc/" + std::to_string(child) + "/stat");
    const std::string after = hmtest::process_start_time(child);
    kill(child, SIGKILL);
    close(go[1]);
    close(named[0]);
    waitpid(child, nullptr, 0);
    ASSERT_TRUE(renamed);
    EXPECT_NE(stat.find("(a) b c d e)"), std::string::npos) << stat;
    EXPECT_FALSE(before.empty());
    EXPECT_EQ(after, before);
}

} // namespace
