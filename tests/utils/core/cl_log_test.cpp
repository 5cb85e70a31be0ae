// Logging front end and its file and syslog outputs, and the two stops.
#include <errno.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ios>
#include <string>
#include <vector>

#include "utils/core/cl_log.h"

using ::testing::ContainsRegex;
using ::testing::HasSubstr;

namespace {

// Death tests abort on purpose; no core files from them.
void no_core_dumps()
{
    struct rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
}

struct syslog_msg {
    std::string ident;
    int priority;
    std::string text;
};
std::vector<syslog_msg> syslog_seen;

void sink(const char *ident, int priority, const char *text)
{
    syslog_seen.push_back({ident, priority, text});
}

// A temporary file read back whole.
struct temp_file {
    std::string path;
    temp_file()
    {
        char p[] = "/tmp/cl_log_testXXXXXX";
        close(mkstemp(p));
        path = p;
    }
    ~temp_file() { unlink(path.c_str()); }
    std::string read() const
    {
        std::string s;
        FILE *f = fopen(path.c_str(), "r");
        char buf[4096];
        size_t n;
        while (f != nullptr && (n = fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        if (f != nullptr)
            fclose(f);
        return s;
    }
};

class ClLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        cl_syslog_set_test_sink(sink);
        syslog_seen.clear();
        reset_global();
    }
    void TearDown() override
    {
        cl_flog_close();
        cl_syslog_global_close();
        reset_global();
    }
    static void reset_global()
    {
        cl_clog_output none{};
        cl_clog_set_global_output(&none);
        clog_global_max_level = 0;
        clog_global_specific_module = 0;
    }
};

TEST_F(ClLog, NothingSetUpWritesNothingAndKeepsErrno)
{
    cl_clogh h{};
    errno = 1234;
    cl_clog(&h, CL_LOG_ACTION, 0, CL_MOD_UTL, "x %d\n", 1);
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "x\n");
    EXPECT_EQ(errno, 1234);
}

TEST_F(ClLog, GlobalMaximumAndModuleFilterOnlyTheGlobalOutput)
{
    temp_file own, global;
    flogh rec{};
    cl_clogh h{};
    cl_flog_clog_handle_setup(&h, &rec, own.path.c_str(), 0, 6);
    FILE *gf = fopen(global.path.c_str(), "a");
    cl_flog_global_setup_fp(gf, 0, 2);
    EXPECT_EQ(clog_global_max_level.load(), 2);

    cl_clog(&h, CL_LOG_ACTION, 2, CL_MOD_UTL, "level two\n");
    cl_clog(&h, CL_LOG_ACTION, 3, CL_MOD_UTL, "level three\n");
    clog_global_specific_module = CL_MOD_CNF;
    cl_clog(&h, CL_LOG_ACTION, 0, CL_MOD_UTL, "module UTL\n");
    cl_clog(&h, CL_LOG_ACTION, 0, CL_MOD_CNF, "module CNF\n");
    // The handle's own maximum applies to its own output.
    cl_clog(&h, CL_LOG_ACTION, 7, CL_MOD_CNF, "level seven\n");
    cl_clogh_destroy(&h);
    cl_flog_close();
    fclose(gf);

    EXPECT_EQ(own.read(), "level two\nlevel three\nmodule UTL\nmodule CNF\n");
    EXPECT_EQ(global.read(), "level two\nmodule CNF\n");
    EXPECT_EQ(h.write, nullptr);
    EXPECT_EQ(rec.flags, 0);
}

TEST_F(ClLog, FileLinesStartWithTimeAndPid)
{
    temp_file f;
    cl_flog_global_setup(f.path.c_str());
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "hello %s\n", "world");
    cl_clog(nullptr, CL_LOG_USER_MSG, 0, CL_MOD_CNF, "Halt operation complete.\n");
    cl_flog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "direct\n");
    cl_flog_close();
    cl_flog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "after close\n");
    std::string pid = std::to_string(getpid());
    std::string prefix = "[A-Z][a-z][a-z] [0-9][0-9] [0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9] \\[" + pid + "\\] ";
    EXPECT_THAT(f.read(), ContainsRegex("^" + prefix + "hello world\n" + prefix +
                                        "Halt operation complete\\.\n" + prefix + "direct\n$"));
}

// A daemon keeps its log open; a rotation copies it and cuts it to
// nothing in place. The next line must be the file's first, with no gap of
// zero bytes where the old lines were.
TEST_F(ClLog, AFileCutInPlaceIsWrittenFromItsStart)
{
    temp_file f;
    cl_flog_global_setup(f.path.c_str());
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "before the cut\n");
    ASSERT_EQ(0, truncate(f.path.c_str(), 0));
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "after the cut\n");
    cl_flog_close();
    const std::string text = f.read();
    EXPECT_THAT(text, ContainsRegex("^[^\n]* after the cut\n$"));
    EXPECT_EQ(text.find('\0'), std::string::npos);
}

TEST_F(ClLog, FileThatCannotOpenStaysSilent)
{
    flogh rec{};
    cl_clogh h{};
    cl_flog_clog_handle_setup(&h, &rec, "/nonexistent/dir/log", 1, 6);
    EXPECT_EQ(rec.flags, CL_FLOG_SETUP);
    errno = 77;
    cl_clog(&h, CL_LOG_ACTION, 0, CL_MOD_UTL, "dropped\n");
    EXPECT_EQ(errno, 77);
    cl_clogh_destroy(&h);
    hm_free(rec.path);
}

TEST_F(ClLog, SyslogPrioritiesFollowTheCategory)
{
    cl_syslog_global_setup("/usr/sbin/hxcored", LOG_PID, LOG_DAEMON);
    clog_global_max_level = 6;
    struct {
        int category;
        int priority; // -1: not sent
    } cases[] = {
        {CL_LOG_INTERNAL_ERROR, LOG_ERR}, {CL_LOG_EXTERNAL_ERROR, LOG_ERR},
        {CL_LOG_FATAL_ERROR, LOG_EMERG},  {CL_LOG_ACTION, LOG_INFO},
        {CL_LOG_EVENT, LOG_NOTICE},       {CL_LOG_FREQUENT_ACTION, -1},
        {CL_LOG_TRACE, LOG_INFO},         {CL_LOG_USER_MSG, -1},
        {0x80000, -1},
    };
    for (const auto &c : cases) {
        syslog_seen.clear();
        errno = 42;
        cl_clog(nullptr, c.category, 1, CL_MOD_UTL, "cat %#x\n", c.category);
        EXPECT_EQ(errno, 42);
        if (c.priority < 0) {
            EXPECT_TRUE(syslog_seen.empty()) << std::hex << c.category;
            continue;
        }
        ASSERT_EQ(syslog_seen.size(), 1u) << std::hex << c.category;
        EXPECT_EQ(syslog_seen[0].priority, c.priority | LOG_DAEMON);
        EXPECT_EQ(syslog_seen[0].ident, "hxcored");
    }
    // A second global set-up changes nothing, the identity included.
    cl_syslog_global_setup("/usr/sbin/other", 0, LOG_LOCAL0);
    syslog_seen.clear();
    cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL, "again\n");
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].ident, "hxcored");
    EXPECT_EQ(syslog_seen[0].priority, LOG_NOTICE | LOG_DAEMON);
    EXPECT_EQ(syslog_seen[0].text, "again\n");
}

TEST_F(ClLog, SuspendKeepsOnlyOwnOutputsUntilResume)
{
    cl_syslog_global_setup("prog", 0, LOG_DAEMON);
    temp_file own;
    flogh rec{};
    cl_clogh h{};
    cl_flog_clog_handle_setup(&h, &rec, own.path.c_str(), 0, 6);
    cl_clog_suspend_global_output();
    cl_clog(&h, CL_LOG_EVENT, 0, CL_MOD_UTL, "while suspended\n");
    EXPECT_TRUE(syslog_seen.empty());
    cl_clog_resume_global_output();
    cl_clog(&h, CL_LOG_EVENT, 0, CL_MOD_UTL, "resumed\n");
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].text, "resumed\n");
    cl_clogh_destroy(&h);
    EXPECT_EQ(own.read(), "while suspended\nresumed\n");
}

TEST_F(ClLog, LocalSyslogHasNoMaximumAndLongTextsAreCut)
{
    cl_clogh h{};
    cl_syslog_local_setup(&h, "cmd", 0, LOG_LOCAL1);
    std::string big(5000, 'y');
    cl_clog(&h, CL_LOG_INTERNAL_ERROR, 6, CL_MOD_UTL, "%s", big.c_str());
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_EQ(syslog_seen[0].text, big.substr(0, 2047));
    EXPECT_EQ(syslog_seen[0].priority, LOG_ERR | LOG_LOCAL1);
    cl_clogh_destroy(&h);
}

TEST_F(ClLog, ThreadPrefixSyslogFiltersByItsCell)
{
    cl_clogh h{};
    int cell = 0;
    cl_cxxsyslog_local_setup(&h, &cell, "prog", 3, 0, LOG_DAEMON);
    EXPECT_EQ(cell, 3);
    cl_clog(&h, CL_LOG_EVENT, 4, CL_MOD_UTL, "too detailed\n");
    EXPECT_TRUE(syslog_seen.empty());
    int old = use_threadid(1);
    cl_clog(&h, CL_LOG_EVENT, 3, CL_MOD_UTL, "with id\n");
    use_threadid(old);
    cl_clog(&h, CL_LOG_FREQUENT_ACTION, 0, CL_MOD_UTL, "never\n");
    ASSERT_EQ(syslog_seen.size(), 1u);
    EXPECT_THAT(syslog_seen[0].text, ContainsRegex("^\\[t (0|0x[0-9a-f]+)\\]: with id\n$"));
    cl_clogh_destroy(&h);
}

std::vector<std::string> tapped;

void tap(int, int level, int, const char *format, va_list ap)
{
    char text[128];
    vsnprintf(text, sizeof text, format, ap);
    tapped.push_back(std::to_string(level) + " " + text);
}

// The tap sees levels 0 to 2 of the front end, with no output kept, and
// the tap it replaced is handed back (the daemon log's own entry:
// DaemonLog.TapSeesLevelsZeroToTwoWhateverTheMasks).
TEST(ClLogTap, SeesLevelsZeroToTwoWithNoOutputKept)
{
    cl_clog_tap_fn before = cl_clog_set_tap(tap);
    cl_clog_suspend_global_output();
    tapped.clear();
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "lost %s\n", "hxgresd");
    cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL, "two\n");
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "three\n");
    cl_clog_resume_global_output();
    EXPECT_EQ(tap, cl_clog_set_tap(before));
    EXPECT_EQ((std::vector<std::string>{"0 lost hxgresd\n", "2 two\n"}), tapped);
}

TEST(ClLogStops, CassfailWritesTwoLinesAndAborts)
{
    auto fail = [] {
        no_core_dumps();
        cl_clogh h{};
        flogh rec{};
        cl_flog_clog_handle_setup_fp(&h, &rec, stderr, 0, 6);
        cl_cassfail(&h, CL_MOD_UTL, "x == 1", "utils/thing", 42);
    };
    EXPECT_DEATH(fail(), "Assertion failed: x == 1, file: utils/thing, line: 42\n"
                         "Assertion failed: x == 1, file: utils/thing, line: 42\n");
}

TEST(ClLogStops, FatalStopLogsItsReason)
{
    auto stop = [] {
        no_core_dumps();
        cl_flog_global_setup_fp(stderr, 0, 0);
        CL_CABORT(CL_MOD_UTL, "select is broken");
    };
    EXPECT_DEATH(stop(), "Aborting: .*cl_log_test [0-9]+ \\(select is broken\\)");
}

// The parent aborts with a core file while its child sleeps, syncs and
// exits 0. The test process becomes a subreaper so that it also reaps the
// orphaned child.
TEST(ClLogStops, ParentAbortsAndChildExitsZero)
{
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        no_core_dumps();
        cl_cassfail(nullptr, CL_MOD_UTL, "FALSE", "utils/x", 1);
    }
    int aborted = 0, exited_zero = 0;
    for (int i = 0; i < 2; i++) {
        int status;
        pid_t w = waitpid(-1, &status, 0);
        ASSERT_GT(w, 0);
        if (w == pid && WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT)
            aborted++;
        else if (w != pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
            exited_zero++;
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(exited_zero, 1);
}

} // namespace
