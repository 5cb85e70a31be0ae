// The kill module inside one process: the kill message's bytes, the local
// kill before and after the first cluster status, fail-fast's forced
// deadlines, the forced reset of a node that runs "HM-CFS-pkg", and the
// syncer.
#include <gtest/gtest.h>

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "daemon/hxcored.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "daemon/cld_kill.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/deadman.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/soft_deadman.h"

namespace {

TEST(KillMessage, FieldsReasonCutAndShortMessagesRefused)
{
    struct {
        const char *what;
        std::string reason;
        int want_core;
        std::string expect;
    } rows[] = {
        {"empty", "", 0, ""},
        {"short with core", "step 3 failed", 1, "step 3 failed"},
        {"300 characters", std::string(300, 'r'), 0, std::string(255, 'r')},
        {"exactly 255", std::string(255, 'q'), 1, std::string(255, 'q')},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.what);
        uint8_t m[CLD_KILL_MSG_LEN];
        memset(m, 0xee, sizeof m);
        cld_kill_msg_encode(7, r.want_core, r.reason.c_str(), m);
        EXPECT_EQ(1u, hm_get_be32(m));
        EXPECT_EQ(7u, hm_get_be32(m + 4));
        EXPECT_EQ(r.want_core ? 1u : 0u, hm_get_be32(m + 8));
        EXPECT_EQ(0, m[267]);
        EXPECT_EQ(r.expect, std::string(reinterpret_cast<char *>(m + 12)));
        cld_kill_msg d;
        ASSERT_EQ(0, cld_kill_msg_decode(m, sizeof m, &d));
        EXPECT_EQ(7u, d.sender);
        EXPECT_EQ(r.expect, std::string(d.reason));
        EXPECT_EQ(-1, cld_kill_msg_decode(m, sizeof m - 1, &d));
    }
    // A peer's reason without its NUL is read within its 256 bytes.
    uint8_t m[CLD_KILL_MSG_LEN + 8];
    memset(m, 'x', sizeof m);
    cld_kill_msg d;
    ASSERT_EQ(0, cld_kill_msg_decode(m, sizeof m, &d));
    EXPECT_EQ(std::string(255, 'x'), std::string(d.reason));
}

// One node's run directory (start record) and safety-timer device.
class LocalKill : public ::testing::Test {
  protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "fast");
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        std::ofstream(record) << std::string(16, 'x');
        cld_syncer_sleep_secs = 0;
        cld_syncer_messages_path = "/nonexistent/messages";
        cld_kill_hooks = {};
    }
    void TearDown() override
    {
        cld_kill_hooks = {};
        cld_kill_avoid_toc = 1;
    }
    // Arms the timer 600 s from now, as membership does (in the child).
    static void arm()
    {
        cl_kepd_set_safety_on();
        tsb now;
        cl_kepd_query_current_time(&now);
        tsb d = tsb_add_ticks(now, tsb_usec_to_ticks(600000000ULL));
        cl_kepd_enable_safety_time(d.tsb_hi, d.tsb_low);
    }
    // Microseconds from now to the armed deadline.
    int64_t deadline_usec() const
    {
        deadman_soft_state st = deadman.read();
        EXPECT_EQ(1u, st.armed);
        tsb now;
        cl_kepd_query_current_time(&now);
        return int64_t(tsb_ticks_to_usec(st.deadline_low)) - int64_t(tsb_ticks_to_usec(now.tsb_low));
    }
    off_t record_size() const
    {
        struct stat st {};
        return stat(record.c_str(), &st) == 0 ? st.st_size : -1;
    }
    hmtest::SoftDeadman deadman;
    hmtest::ScratchRun scratch{"hxkill."};
    const std::string dir = scratch.dir(), record = scratch.path(".hx_start_time");
};

TEST_F(LocalKill, BeforeAnyClusterStatusTheDaemonOnlyExits)
{
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            arm();
            cld_kill(0, 0, "stale configuration");
        },
        ::testing::ExitedWithCode(0),
        "Attempting to kill all cluster nodes(.|\n)*Reason: stale configuration(.|\n)*killing hxcored: "
        "want_core=0(.|\n)*Daemon exiting to preserve data integrity(.|\n)*Reason: stale configuration");
    EXPECT_EQ(0u, deadman.read().armed);
    EXPECT_EQ(0, record_size());
    // With a core: an abort, still without a reset.
    std::ofstream(record) << std::string(16, 'x');
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            arm();
            cld_kill(0, 1, "core wanted");
        },
        ::testing::KilledBySignal(SIGABRT), "Daemon exiting to preserve data integrity(.|\n)*Aborting: .*core wanted");
    EXPECT_EQ(0u, deadman.read().armed);
    EXPECT_EQ(0, record_size());
}

TEST_F(LocalKill, AfterAClusterStatusTheArmedTimerResetsTheNode)
{
    // Without "HM-CFS-pkg" the timer keeps membership's deadline; with it
    // the reset is forced within 8 s; another lookup failure aborts.
    struct {
        int lookup;
        bool forced;
    } rows[] = {{ENOENT, false}, {0, true}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.lookup);
        static int lookup_result;
        lookup_result = r.lookup;
        cld_kill_hooks.lookup_package = [](const char *name, char **log_file) {
            EXPECT_STREQ("HM-CFS-pkg", name);
            *log_file = lookup_result == 0 ? hm_strdup("/nonexistent/cfs.log") : nullptr;
            return lookup_result;
        };
        EXPECT_EXIT(
            {
                hmtest::death_log_to_stderr();
                arm();
                cld_kill_avoid_toc = 0;
                cld_kill(0, 0, "package cannot be halted");
            },
            ::testing::ExitedWithCode(0),
            "Halting .* to preserve data integrity(.|\n)*Reason: package cannot be halted(.|\n)*Starting syncer "
            "process, want_core=0, smnp_logf=" +
                std::string(r.forced ? "/nonexistent/cfs.log" : "none"));
        int64_t left = deadline_usec();
        if (r.forced) {
            EXPECT_LE(left, 8000000);
            EXPECT_GT(left, 5000000);
        } else {
            EXPECT_GT(left, 500000000);
        }
        EXPECT_EQ(16, record_size()); // the record still says the daemon ran
        deadman_soft_drop_timer();
    }
    cld_kill_hooks.lookup_package = [](const char *, char **) { return EIO; };
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            arm();
            cld_kill_avoid_toc = 0;
            cld_kill(0, 0, "x");
        },
        ::testing::KilledBySignal(SIGABRT),
        "Failed trying to look up HM-CFS-pkg in configuration: error 5(.|\n)*Configuration lookup failed");
}

TEST_F(LocalKill, FailFastForcesTheResetWithinItsDelay)
{
    struct {
        uint32_t reformation_usec;
        int64_t delay_usec;
    } rows[] = {
        {20000000, 10000000}, {12000000, 8000000}, {5000000, 5000000}, {40000000, 20000000},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.reformation_usec);
        static uint32_t reformation;
        reformation = r.reformation_usec;
        cld_kill_hooks.quiescence_timeout = [] { return reformation; };
        cld_kill_hooks.lookup_package = [](const char *, char **) { return ENOENT; };
        EXPECT_EXIT(
            {
                hmtest::death_log_to_stderr();
                arm();
                cld_kill_avoid_toc = 0;
                cld_kill_failfast("quorum lost");
            },
            ::testing::ExitedWithCode(0),
            "Enabled safety time to enforce FAIL FAST(.|\n)*Safety time set to " + std::to_string(r.delay_usec) +
                " usec from now(.|\n)*Halting .* to preserve data integrity(.|\n)*Reason: quorum lost");
        int64_t left = deadline_usec();
        EXPECT_LE(left, r.delay_usec);
        EXPECT_GT(left, r.delay_usec - 3000000);
        deadman_soft_drop_timer();
    }
    // Safety off: said so, and the daemon still ends.
    cld_kill_hooks.quiescence_timeout = [] { return 20000000u; };
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            cld_kill_avoid_toc = 0;
            cl_kepd_set_safety_off();
            cld_kill_failfast("quorum lost");
        },
        ::testing::ExitedWithCode(0), "Safety time is disabled, system will not halt(.|\n)*Daemon exiting");
}

TEST(Syncer, FlushesWhatExistsAndEndsWithoutTheSystemLog)
{
    cld_syncer_sleep_secs = 0;
    char tmpl[] = "/tmp/hxsync.XXXXXX";
    ASSERT_NE(-1, mkstemp(tmpl));
    struct {
        const char *messages;
        const char *file;
        int want_core;
    } rows[] = {
        {"/nonexistent/messages", nullptr, 0},
        {"/nonexistent/messages", "/nonexistent/pkg.log", 0},
        {tmpl, tmpl, 0},
        {tmpl, tmpl, 1},
    };
    for (const auto &r : rows) {
        cld_syncer_messages_path = r.messages;
        pid_t pid = fork_sync_process(r.want_core, r.file);
        ASSERT_GT(pid, 0);
        EXPECT_EQ(pid, getpgid(pid)); // its own group (a zombie keeps it until reaped)
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    unlink(tmpl);
}

// A syncer that held the daemon's descriptors would keep its sockets and
// pipes open for as long as its sync() takes: whoever waits for the daemon's
// end on them (a supervisor, the relay, a test reading its status pipe)
// would wait that long.
TEST(Syncer, HoldsNoneOfItsParentsDescriptors)
{
    cld_syncer_messages_path = "/nonexistent/messages";
    cld_syncer_sleep_secs = 60;
    int p[2];
    ASSERT_EQ(0, pipe(p));
    pid_t pid = fork_sync_process(1, nullptr);
    cld_syncer_sleep_secs = 0;
    ASSERT_GT(pid, 0);
    close(p[1]);
    // While the syncer sleeps, the pipe's only writer left would be its copy.
    struct pollfd pfd = {p[0], POLLIN, 0};
    int n = poll(&pfd, 1, 5000);
    char c;
    ssize_t got = n == 1 ? read(p[0], &c, 1) : -1;
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    close(p[0]);
    EXPECT_EQ(1, n) << "the syncer holds the write end of its parent's pipe";
    EXPECT_EQ(0, got) << "end of file expected";
}

} // namespace
