// Safety-timer interface over the software device: what the interface asks
// of the device (read back from the device state), its syslog lines, and the
// reset of a process that stops moving its deadline.
#include "utils/linux/deadman.h"
#include "utils/linux/deadman_soft.h"
#include "utils/support/soft_deadman.h"
#include "support/as_nobody.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/platform_vars.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

using hmtest::SoftDeadman;
using namespace std::chrono_literals;

namespace {

tsb now_tsb()
{
    tsb t{};
    EXPECT_EQ(cl_kepd_query_current_time(&t), 0);
    return t;
}

uint64_t ticks_in(uint64_t usec) { return usec / kepd_tick_usec(); }

// An armed process and the child it started.
struct ArmedProcess {
    pid_t armed = -1, child = -1;
};

// Forks a process that, in a process group of its own, runs prepare (when
// given), arms the device delay_ticks ahead, runs armed (when given),
// starts a child, reports it and pauses, as does the child. Its own process
// group, whose link to this process keeps it from being orphaned: the
// kernel hangs up a stopped process of an orphaned group (as the test
// runner's may be) before its deadline. The child is -1 when the armed
// process ended before reporting.
ArmedProcess fork_armed(uint64_t delay_ticks, const std::function<bool()> &prepare = {},
                        const std::function<bool()> &armed = {})
{
    ArmedProcess a;
    int fds[2];
    if (pipe(fds) != 0)
        return a;
    a.armed = fork();
    if (a.armed == 0) {
        close(fds[0]);
        setpgid(0, 0);
        if (prepare && !prepare())
            _exit(2);
        tsb t{};
        cl_kepd_query_current_time(&t);
        if (cl_kepd_enable_safety_time(0, t.tsb_low + delay_ticks) != 0)
            _exit(3);
        if (armed && !armed())
            _exit(5);
        pid_t child = fork();
        if (child == 0)
            for (;;)
                pause();
        if (write(fds[1], &child, sizeof child) != sizeof child)
            _exit(4);
        for (;;)
            pause();
    }
    // The write end closed here: an armed process that ends early gives
    // end of file, not a read that waits for ever.
    close(fds[1]);
    pid_t child = -1;
    if (a.armed > 0 && read(fds[0], &child, sizeof child) == (ssize_t)sizeof child)
        a.child = child;
    close(fds[0]);
    return a;
}

// The watchdog's last line after a reset says when the reset began against
// its deadline and how long it took: true, with both figures, when the last
// of lines is that line, which is then taken off.
bool take_reset_timing(std::vector<std::string> *lines, long *before_ms, long *took_ms)
{
    if (lines->empty())
        return false;
    static const std::regex line(R"(deadman: the reset began (\d+) ms before the deadline and was complete (\d+) ms later)");
    std::smatch m;
    if (!std::regex_match(lines->back(), m, line))
        return false;
    *before_ms = std::stol(m[1]);
    *took_ms = std::stol(m[2]);
    lines->pop_back();
    return true;
}

TEST(DeadmanClock, TicksSinceBootNeverBackwards)
{
    SoftDeadman dev;
    auto boot_ticks = [] {
        struct timespec ts;
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return ((uint64_t)ts.tv_sec * 1000000 + ts.tv_nsec / 1000) / kepd_tick_usec();
    };
    uint64_t low = boot_ticks();
    tsb prev = now_tsb();
    uint64_t high = boot_ticks();
    EXPECT_EQ(prev.tsb_hi, 0u);
    EXPECT_GE(prev.tsb_low, low);
    EXPECT_LE(prev.tsb_low, high);
    EXPECT_GE(cl_kepd_fd(), 0);
    for (int i = 0; i < 1000; i++) {
        tsb t = now_tsb();
        ASSERT_GE(tsb_cmp(t, prev), 0);
        prev = t;
    }
}

TEST(DeadmanTsb, ArithmeticCarriesAndBorrows)
{
    tsb a{0, UINT64_MAX};
    tsb b = tsb_add_ticks(a, 2);
    EXPECT_EQ(b.tsb_hi, 1u);
    EXPECT_EQ(b.tsb_low, 1u);
    tsb d = tsb_sub(b, a);
    EXPECT_EQ(d.tsb_hi, 0u);
    EXPECT_EQ(d.tsb_low, 2u);
    EXPECT_LT(tsb_cmp(a, b), 0);
    EXPECT_EQ(tsb_cmp(b, b), 0);
    EXPECT_EQ(tsb_usec_to_ticks(kepd_tick_usec() - 1), 0u);
}

// The reset's lead ahead of the deadline: the full lead when the deadline
// was set far ahead (a member time-out of 3 s and more), an eighth of the
// span when it was set close (1 s: the survivors of a lost member move
// theirs again late in it), none for a deadline already passed when seen.
TEST(DeadmanSoftLead, FullLeadOnlyWhenTheDeadlineWasSetFarAhead)
{
    struct Case {
        uint64_t deadline_hi, deadline_low, moved_at, want_usec;
    } cases[] = {
        {0, 1000 + 3900000, 1000, DEADMAN_SOFT_LEAD_USEC}, // 3 s: 3.9 s ahead
        {0, 1000 + 1300000, 1000, 1300000 / 8},            // 1 s: 1.3 s ahead
        {0, 1000 + 8 * DEADMAN_SOFT_LEAD_USEC, 1000, DEADMAN_SOFT_LEAD_USEC},
        {0, 1000, 1000, 0},
        {0, 500, 1000, 0},
        {1, 0, 1000, DEADMAN_SOFT_LEAD_USEC},              // beyond the clock's low word
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.want_usec, deadman_soft_lead_ticks(c.deadline_hi, c.deadline_low, c.moved_at, 1))
            << c.deadline_low << " set at " << c.moved_at;
    // In ticks of 10 us the same span gives the same time.
    EXPECT_EQ(1300000u / 8 / 10, deadman_soft_lead_ticks(0, 100 + 130000, 100, 10));
    // The owner's limit bounds the lead further (the survivors of a lost
    // member re-form in the same stretch), and only further.
    struct Limited {
        uint64_t deadline_hi, deadline_low;
        uint32_t limit_usec;
        uint64_t want_usec;
    } limited[] = {
        {0, 1000 + 3900000, 90000, 90000},                    // 3 s at the shortest ratios
        {0, 1000 + 1300000, 100000, 100000},                  // below an eighth of the span
        {0, 1000 + 1300000, 400000, 1300000 / 8},             // above it: the eighth
        {0, 1000 + 3900000, 0, DEADMAN_SOFT_LEAD_USEC},       // none
        {0, 1000 + 3900000, 900000, DEADMAN_SOFT_LEAD_USEC},  // above the full lead
        {1, 0, 90000, 90000},
    };
    for (const Limited &c : limited)
        EXPECT_EQ(c.want_usec, deadman_soft_lead_ticks(c.deadline_hi, c.deadline_low, 1000, 1, c.limit_usec))
            << c.deadline_low << " limit " << c.limit_usec;
}

TEST(DeadmanTimer, EnableTwiceArmsOnceAndUpdateMoves)
{
    SoftDeadman dev;
    tsb t = now_tsb();
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + 1000), 0);
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + 2000), 0);
    deadman_soft_state st = dev.read();
    EXPECT_EQ(st.armed, 1u);
    EXPECT_EQ(st.arm_requests, 1u);
    EXPECT_EQ(st.deadline_low, t.tsb_low + 1000);
    EXPECT_EQ(st.owner_pid, (uint32_t)getpid());
    EXPECT_EQ(cl_kepd_can_safety_toc(), 1);

    int rd_ok = -1;
    ASSERT_EQ(cl_kepd_update_safety_time(0, t.tsb_low + 3000, &rd_ok), 0);
    EXPECT_EQ(rd_ok, 1);
    ASSERT_EQ(deadman_soft_set_root_disk(0), 0);
    ASSERT_EQ(cl_kepd_update_safety_time(0, t.tsb_low + 4000, &rd_ok), 0);
    EXPECT_EQ(rd_ok, 0);
    st = dev.read();
    EXPECT_EQ(st.move_requests, 2u);
    EXPECT_EQ(st.deadline_low, t.tsb_low + 4000);

    ASSERT_EQ(cl_kepd_disable_safety_time(), 0);
    st = dev.read();
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.disarm_requests, 1u);
    EXPECT_TRUE(SoftDeadman::syslog_lines().empty());
}

TEST(DeadmanTimer, UpdateOnLostTimerRearmsWithSameDeadline)
{
    SoftDeadman dev;
    tsb t = now_tsb();
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + 1000), 0);
    ASSERT_EQ(deadman_soft_drop_timer(), 0);
    int rd_ok = -1;
    EXPECT_EQ(cl_kepd_update_safety_time(0, t.tsb_low + 1500, &rd_ok), 0);
    deadman_soft_state st = dev.read();
    EXPECT_EQ(st.armed, 1u);
    EXPECT_EQ(st.arm_requests, 2u);
    EXPECT_EQ(st.deadline_low, t.tsb_low + 1500);
    EXPECT_EQ(SoftDeadman::syslog_lines(),
              (std::vector<std::string>{"IMPORTANT : Safety timer is not enabled. Trying to "
                                        "re-enable the safety timer.\n",
                                        "Safety timer is enabled.\n"}));

    // The re-arm fails too: the third line, and the arm's errno.
    SoftDeadman::syslog_lines().clear();
    ASSERT_EQ(deadman_soft_drop_timer(), 0);
    deadman_soft_inject_error(KEPD_ENABLE, EIO);
    EXPECT_EQ(cl_kepd_update_safety_time(0, t.tsb_low + 1600, &rd_ok), EIO);
    EXPECT_EQ(SoftDeadman::syslog_lines(),
              (std::vector<std::string>{"IMPORTANT : Safety timer is not enabled. Trying to "
                                        "re-enable the safety timer.\n",
                                        "ERROR: Failed to enable the safety timer. Please "
                                        "reboot the system ASAP.\n"}));
    EXPECT_EQ(dev.read().armed, 0u);

    // Another failure of the move is returned as is.
    deadman_soft_inject_error(KEPD_UPDATE, EIO);
    EXPECT_EQ(cl_kepd_update_safety_time(0, t.tsb_low + 1700, &rd_ok), EIO);
}

TEST(DeadmanTimer, DisableAlwaysSendsAndSafetyOffDisarms)
{
    SoftDeadman dev;
    EXPECT_EQ(cl_kepd_disable_safety_time(), 0); // not armed
    EXPECT_EQ(cl_kepd_set_safety_off(), 0);
    EXPECT_EQ(cl_kepd_is_safety_on(), 0);
    EXPECT_EQ(cl_kepd_disable_safety_time(), 0); // mechanism off
    EXPECT_EQ(dev.read().disarm_requests, 2u);
    // Off: enabling does nothing.
    EXPECT_EQ(cl_kepd_enable_safety_time(0, 5), 0);
    EXPECT_EQ(dev.read().arm_requests, 0u);
    EXPECT_EQ(cl_kepd_set_safety_on(), 0);
    tsb t = now_tsb();
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + 1000), 0);
    EXPECT_EQ(cl_kepd_set_safety_off(), 0);
    deadman_soft_state st = dev.read();
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.disarm_requests, 3u);
    EXPECT_EQ(cl_kepd_set_node_panic(), 0);
    EXPECT_EQ(dev.read().on_expiry, 2u);
    EXPECT_EQ(cl_kepd_set_node_reboot(), 0);
    EXPECT_EQ(dev.read().on_expiry, 1u);
}

// Forcing a reset within 8 s: the armed deadline is kept when earlier,
// pulled in when later; afterwards the deadline is frozen.
TEST(DeadmanForceToc, KeepsEarlierDeadlinePullsInLater)
{
    struct row {
        uint64_t armed_usec; // 0: not armed
        bool keeps;
    };
    for (row r : {row{5000000, true}, row{20000000, false}, row{0, false}}) {
        SCOPED_TRACE(r.armed_usec);
        SoftDeadman dev;
        tsb t0 = now_tsb();
        uint64_t armed_at = t0.tsb_low + ticks_in(r.armed_usec);
        if (r.armed_usec) {
            ASSERT_EQ(cl_kepd_enable_safety_time(0, armed_at), 0);
        }
        tsb before = now_tsb();
        EXPECT_EQ(cl_kepd_force_toc_within(8000000), 0);
        tsb after = now_tsb();
        deadman_soft_state st = dev.read();
        EXPECT_EQ(st.armed, 1u);
        if (r.keeps) {
            EXPECT_EQ(st.deadline_low, armed_at);
        } else {
            EXPECT_GE(st.deadline_low, before.tsb_low + ticks_in(8000000));
            EXPECT_LE(st.deadline_low, after.tsb_low + ticks_in(8000000));
        }
        ASSERT_EQ(SoftDeadman::syslog_lines().size(), 1u);
        EXPECT_EQ(SoftDeadman::syslog_lines()[0],
                  "force: fd=" + std::to_string(cl_kepd_fd()) +
                      ", safety_active=1, safety_enabled=1, toc_forced=1\n");

        // Frozen: later updates, arms and disarms do nothing.
        deadman_soft_state frozen = dev.read();
        int rd_ok;
        EXPECT_EQ(cl_kepd_update_safety_time(0, t0.tsb_low + 100000, &rd_ok), 0);
        EXPECT_EQ(cl_kepd_disable_safety_time(), 0);
        EXPECT_EQ(cl_kepd_enable_safety_time(0, t0.tsb_low + 100000), 0);
        st = dev.read();
        EXPECT_EQ(st.armed, 1u);
        EXPECT_EQ(st.deadline_low, frozen.deadline_low);
        EXPECT_EQ(st.arm_requests, frozen.arm_requests);
        EXPECT_EQ(st.move_requests, frozen.move_requests);
        EXPECT_EQ(st.disarm_requests, frozen.disarm_requests);
        // A second force with a longer time keeps the frozen deadline.
        EXPECT_EQ(cl_kepd_force_toc_within(30000000), 0);
        EXPECT_EQ(dev.read().deadline_low, frozen.deadline_low);
    }
}

// One thread keeps moving the deadline out (the heartbeat path) while
// another forces a reset (the membership check): once the force returned,
// no move may push the deadline past it.
TEST(DeadmanForceToc, ConcurrentMovesNeverPostponeAForcedReset)
{
    for (int round = 0; round < 20; round++) {
        SCOPED_TRACE(round);
        SoftDeadman dev;
        tsb t0 = now_tsb();
        const uint64_t far = t0.tsb_low + ticks_in(60000000);
        ASSERT_EQ(cl_kepd_enable_safety_time(0, far), 0);
        std::atomic<bool> stop{false};
        std::atomic<int> moves{0};
        std::thread mover([&] {
            int rd_ok;
            for (int i = 0; i < 100000 && !stop.load(); i++) {
                cl_kepd_update_safety_time(0, far + uint64_t(i % 2), &rd_ok);
                moves++;
            }
        });
        bool moving = hmtest::wait_until(5s, [&] { return moves.load() >= 20; });
        int rc = cl_kepd_force_toc_within(30000000);
        tsb forced = now_tsb();
        // Let the mover run on a while after the force.
        int after = moves.load();
        hmtest::wait_until(2s, [&] { return moves.load() >= after + 50; });
        stop = true;
        mover.join();
        ASSERT_TRUE(moving);
        ASSERT_EQ(rc, 0);
        deadman_soft_state st = dev.read();
        EXPECT_EQ(st.armed, 1u);
        EXPECT_LE(st.deadline_low, forced.tsb_low + ticks_in(30000000));
    }
}

TEST(DeadmanForceToc, MechanismOffOrTinyDelay)
{
    {
        SoftDeadman dev;
        cl_kepd_set_safety_off();
        EXPECT_EQ(cl_kepd_force_toc_within(8000000), 0);
        EXPECT_EQ(dev.read().armed, 0u);
        EXPECT_TRUE(SoftDeadman::syslog_lines().empty());
    }
    {
        // Below one tick adds nothing: the deadline is "now", so the reset
        // comes at once; a child takes it.
        SoftDeadman dev;
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        tsb before = now_tsb();
        pid_t p = fork();
        ASSERT_GE(p, 0);
        if (p == 0) {
            cl_kepd_force_toc_within((uint32_t)kepd_tick_usec() - 1);
            for (;;)
                pause();
        }
        int status = 0;
        ASSERT_TRUE(hmtest::wait_until(5s, [&] { return waitpid(p, &status, WNOHANG) == p; }));
        tsb after = now_tsb();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
        deadman_soft_state st = dev.read();
        EXPECT_EQ(st.resets, 1u);
        EXPECT_EQ(st.last_reset_pid, (uint32_t)p);
        EXPECT_GE(st.deadline_low, before.tsb_low);
        EXPECT_LE(st.deadline_low, after.tsb_low);
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

TEST(DeadmanRootDisk, MonitorFlagsAndFailedDiskDisarms)
{
    SoftDeadman dev;
    EXPECT_EQ(cl_kepd_disable_root_disk_monitor(), 0); // already off: no request
    EXPECT_EQ(cl_kepd_enable_root_disk_monitor(30), 0);
    deadman_soft_state st = dev.read();
    EXPECT_EQ(st.monitoring, 1u);
    EXPECT_EQ(st.monitor_interval, 30u);
    EXPECT_EQ(cl_kepd_update_root_disk_monitor(60), 0);
    EXPECT_EQ(dev.read().monitor_interval, 60u);
    EXPECT_EQ(cl_kepd_disable_root_disk_monitor(), 0);
    EXPECT_EQ(dev.read().monitoring, 0u);

    deadman_soft_inject_error(KEPD_ROOT_DISK_START, EIO);
    EXPECT_EQ(cl_kepd_enable_root_disk_monitor(30), 1);
    EXPECT_EQ(cl_kepd_enable_root_disk_monitor(30), 0);
    deadman_soft_inject_error(KEPD_ROOT_DISK_START, EIO);
    EXPECT_EQ(cl_kepd_update_root_disk_monitor(45), 1);
    EXPECT_EQ(dev.read().monitoring, 0u);
    EXPECT_EQ(SoftDeadman::syslog_lines(),
              (std::vector<std::string>{
                  "Failed to enable root disk monitoring. Refer syslog for more information",
                  "Failed to update root disk monitoring parameters. Disabled root disk "
                  "monitoring, needs to be enabled again. Refer syslog for more information"}));

    tsb t = now_tsb();
    ASSERT_EQ(cl_kepd_enable_safety_time(0, t.tsb_low + 1000), 0);
    kepd_root_disk_status rs{};
    EXPECT_EQ(cl_kepd_query_root_disk_monitor(&rs), 0);
    EXPECT_EQ(rs.healthy, 1u);
    EXPECT_EQ(dev.read().armed, 1u);
    ASSERT_EQ(deadman_soft_set_root_disk(0), 0);
    EXPECT_EQ(cl_kepd_query_root_disk_monitor(&rs), 0);
    EXPECT_EQ(rs.healthy, 0u);
    EXPECT_EQ(dev.read().armed, 0u);
    deadman_soft_inject_error(KEPD_ROOT_DISK_STATUS, EIO);
    EXPECT_EQ(cl_kepd_query_root_disk_monitor(&rs), 1);
    EXPECT_EQ(SoftDeadman::syslog_lines().back(), "Failed to query root disk.");
}

// The watchdog's root-disk check, every second while the timer is armed:
// a file it can write and flush keeps the disk healthy; a check that fails
// (its directory gone) or does not end (its file a FIFO without a reader)
// makes the disk failed within the interval and a margin, and the failure
// reaches the owner's next move of the deadline; a check that succeeds
// again makes it healthy. Each change is one watchdog line.
TEST(DeadmanRootDisk, TheWatchdogChecksTheDiskEveryInterval)
{
    SoftDeadman dev;
    const std::string dir = dev.state_path().substr(0, dev.state_path().rfind('/')) + "/conf";
    const std::string probe = dir + "/" DEADMAN_SOFT_PROBE_NAME;
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    struct Restore {
        ~Restore() { deadman_soft_set_probe_path(""); }
    } restore;
    auto healthy = [&] { return dev.read().root_disk_ok == 1; };
    auto moved_ok = [&] {
        int ok = -1;
        EXPECT_EQ(cl_kepd_update_safety_time(0, now_tsb().tsb_low + ticks_in(60000000), &ok), 0);
        return ok;
    };
    ASSERT_EQ(deadman_soft_set_probe_path(probe.c_str()), 0);
    ASSERT_EQ(cl_kepd_enable_root_disk_monitor(1), 0);
    ASSERT_EQ(cl_kepd_enable_safety_time(0, now_tsb().tsb_low + ticks_in(60000000)), 0);
    // Checked: the block is on the file.
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return hmtest::slurp(probe).size() == 512; }));
    EXPECT_TRUE(healthy());
    EXPECT_EQ(moved_ok(), 1);

    const struct {
        const char *what;
        std::function<void()> fault, mend;
        std::string line;
    } cases[] = {
        {"the directory gone", [&] { unlink(probe.c_str()); rmdir(dir.c_str()); },
         [&] { mkdir(dir.c_str(), 0755); }, "deadman: the root disk check of " + probe + " failed (errno 2): the root disk is failed"},
        {"a write that does not end", [&] { unlink(probe.c_str()); mkfifo(probe.c_str(), 0600); },
         [&] {
             // A reader lets the hung check go on (to fail on the flush of
             // a pipe); the next one finds a file again.
             int fd = open(probe.c_str(), O_RDONLY | O_NONBLOCK);
             unlink(probe.c_str());
             std::this_thread::sleep_for(200ms);
             if (fd >= 0)
                 close(fd);
         },
         "deadman: the root disk check of " + probe + " did not end within 1 s: the root disk is failed"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        const size_t before = dev.watchdog_lines().size();
        k.fault();
        ASSERT_TRUE(hmtest::wait_until(5s, [&] { return !healthy(); }));
        EXPECT_EQ(moved_ok(), 0);
        k.mend();
        ASSERT_TRUE(hmtest::wait_until(8s, [&] { return healthy(); }));
        EXPECT_EQ(moved_ok(), 1);
        // The watchdog writes its verdict line once it has set the state.
        std::vector<std::string> lines;
        hmtest::wait_until(5s, [&] {
            lines = dev.watchdog_lines();
            return lines.size() >= before + 2;
        });
        ASSERT_GE(lines.size(), before + 2) << ::testing::PrintToString(lines);
        EXPECT_EQ(k.line, lines[before]);
        EXPECT_EQ("deadman: the root disk check of " + probe + " succeeded again: the root disk is healthy",
                  lines[before + 1]);
    }
    ASSERT_EQ(cl_kepd_disable_safety_time(), 0);
}

// A node's run directory (open to every user, as $HMRUN is) named by a
// platform file of its own, and the device with no file configured.
class DeadmanSoftPath : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        destroy_platform_vars();
        ASSERT_EQ(deadman_soft_configure("", ""), 0);
        cl_kepd_reset_for_test();
    }
    void TearDown() override
    {
        cl_kepd_reset_for_test();
        platform_vars_set_file_for_test(nullptr);
        destroy_platform_vars();
        hmtest::use_process_deadman_state();
    }
    hmtest::ScratchRun scratch{"hm_hmrun_"};
    const std::string dir = scratch.dir(), state = scratch.path(".deadman_state");
};

// Without a configured file the device lives in $HMRUN, so that every
// process of the node sees one device.
TEST_F(DeadmanSoftPath, StateFileInRunDirectory)
{
    EXPECT_EQ(cl_kepd_set_node_panic(), 0);
    struct stat sb;
    EXPECT_EQ(stat(state.c_str(), &sb), 0);
    deadman_soft_state st{};
    ASSERT_EQ(deadman_soft_read(&st), 0);
    EXPECT_EQ(st.on_expiry, 2u);
}

// A user other than root (a command's caller) opens the node's device to
// read its clock, but neither arms the timer nor changes what expiry does,
// and the record stays closed to that user (who could otherwise hold its
// lock against the node's daemons).
TEST_F(DeadmanSoftPath, AnotherUserReadsTheClockAndChangesNothing)
{
    // Root, as the node's daemons: the record exists and says panic.
    ASSERT_EQ(cl_kepd_set_node_panic(), 0);
    struct stat sb;
    ASSERT_EQ(stat(state.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0077, 0u);
    std::string out;
    EXPECT_TRUE(hmtest::output_as_nobody(
        [] {
            cl_kepd_reset_for_test(); // the device is opened again, as this user
            tsb t{};
            std::ostringstream o;
            o << "clock " << cl_kepd_query_current_time(&t) << (t.tsb_low > 0 ? " ticking" : " zero");
            o << "; reboot " << cl_kepd_set_node_reboot();
            cl_kepd_set_safety_on();
            o << "; arm " << cl_kepd_enable_safety_time(t.tsb_hi, t.tsb_low + ticks_in(60000000));
            return o.str();
        },
        &out))
        << out;
    EXPECT_EQ(out, "clock 0 ticking; reboot " + std::to_string(EPERM) + "; arm " + std::to_string(EPERM));
    deadman_soft_state st{};
    ASSERT_EQ(deadman_soft_read(&st), 0);
    EXPECT_EQ(st.on_expiry, 2u);
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.arm_requests, 0u);
}

TEST(DeadmanSoftRecord, RoundTripAndRefusals)
{
    deadman_soft_state st{};
    st.armed = 1;
    st.deadline_hi = 0x0102030405060708ULL;
    st.deadline_low = 0xa1a2a3a4a5a6a7a8ULL;
    st.owner_pid = 4242;
    st.disarm_requests = 7;
    st.last_reset_ticks = 0x1112131415161718ULL;
    st.lead_limit_usec = 0x21222324;
    uint8_t buf[DEADMAN_SOFT_RECORD_LEN];
    deadman_soft_encode(&st, buf);
    EXPECT_EQ(buf[0], 'H');
    EXPECT_EQ(buf[16], 0x01);
    EXPECT_EQ(buf[23], 0x08);
    deadman_soft_state back{};
    ASSERT_EQ(deadman_soft_decode(buf, sizeof buf, &back), 0);
    EXPECT_EQ(back.deadline_hi, st.deadline_hi);
    EXPECT_EQ(back.deadline_low, st.deadline_low);
    EXPECT_EQ(back.owner_pid, 4242u);
    EXPECT_EQ(back.last_reset_ticks, st.last_reset_ticks);
    EXPECT_EQ(buf[76], 0x11);
    EXPECT_EQ(buf[83], 0x18);
    EXPECT_EQ(back.lead_limit_usec, 0x21222324u);
    EXPECT_EQ(buf[84], 0x21);
    EXPECT_EQ(buf[87], 0x24);
    EXPECT_EQ(back.disarm_requests, 7u);
    EXPECT_EQ(deadman_soft_decode(buf, sizeof buf - 1, &back), -1);
    buf[7] = 9; // version
    EXPECT_EQ(deadman_soft_decode(buf, sizeof buf, &back), -1);
}

// An owner that limits the lead (60 ms) has it recorded with the deadline,
// and its reset begins no earlier than that ahead of the deadline, where
// the deadline's distance alone would allow 250 ms.
TEST(DeadmanReset, OwnersLeadLimitHoldsTheResetBack)
{
    SoftDeadman dev;
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    deadman_soft_set_lead_limit(60000);
    const ArmedProcess a = fork_armed(ticks_in(2000000));
    deadman_soft_set_lead_limit(0);
    ASSERT_GT(a.child, 0);
    EXPECT_EQ(dev.read().lead_limit_usec, 60000u);
    ASSERT_EQ(kill(a.armed, SIGSTOP), 0);
    int status = 0;
    ASSERT_TRUE(hmtest::wait_until(20s, [&] { return waitpid(a.armed, &status, WNOHANG) == a.armed; }));
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return waitpid(a.child, nullptr, WNOHANG) == a.child; }));
    std::vector<std::string> lines;
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return (lines = dev.watchdog_lines()).size() >= 2; }));
    long before_ms = -1, took_ms = -1;
    ASSERT_TRUE(take_reset_timing(&lines, &before_ms, &took_ms)) << ::testing::PrintToString(lines);
    EXPECT_LE(before_ms, 60);
    EXPECT_EQ(dev.read().resets, 1u);
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A process that arms and then stops moving its deadline is killed with
// the process it started once the deadline passes, even while stopped.
TEST(DeadmanReset, StoppedProcessAndChildKilledAtDeadline)
{
    SoftDeadman dev;
    // Orphans come back to this process, so the child's end can be seen.
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Long enough for the armed process to fork and report its child
    // before the deadline, even when forking a large process is slow.
    const ArmedProcess a = fork_armed(ticks_in(2000000));
    ASSERT_GT(a.child, 0);
    const pid_t armed = a.armed, child = a.child;
    deadman_soft_state armed_st = dev.read();
    EXPECT_EQ(armed_st.owner_pid, (uint32_t)armed);
    ASSERT_EQ(kill(armed, SIGSTOP), 0);

    int status = 0;
    tsb at_death{};
    ASSERT_TRUE(hmtest::wait_until(20s, [&] {
        if (waitpid(armed, &status, WNOHANG) != armed)
            return false;
        at_death = now_tsb();
        return true;
    }));
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_GE(at_death.tsb_low, armed_st.deadline_low - ticks_in(DEADMAN_SOFT_LEAD_USEC));

    int child_status = 0;
    ASSERT_TRUE(hmtest::wait_until(5s, [&] { return waitpid(child, &child_status, WNOHANG) == child; }));
    ASSERT_TRUE(WIFSIGNALED(child_status));
    EXPECT_EQ(WTERMSIG(child_status), SIGKILL);

    deadman_soft_state st = dev.read();
    EXPECT_EQ(st.armed, 0u);
    EXPECT_EQ(st.resets, 1u);
    EXPECT_EQ(st.last_reset_pid, (uint32_t)armed);
    std::vector<std::string> lines;
    ASSERT_TRUE(hmtest::wait_until(10s, [&] { return (lines = dev.watchdog_lines()).size() >= 2; }));
    long before_ms = -1, took_ms = -1;
    ASSERT_TRUE(take_reset_timing(&lines, &before_ms, &took_ms)) << ::testing::PrintToString(lines);
    // Begun ahead of the deadline by at most the lead, and complete by it.
    EXPECT_LE(before_ms, long(DEADMAN_SOFT_LEAD_USEC / 1000));
    EXPECT_LE(took_ms, before_ms);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "deadman: safety timer expired, resetting the node (reboot): killed process " +
                            std::to_string(armed) + " and 1 processes it started");
    // Reap the watchdog, which may have become our child too.
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A syslog that takes no line (its queue full, its daemon hung) holds no
// reset up: the processes end and the reset is recorded by the deadline,
// and its lines are in the watchdog's own log (syslog loses them).
TEST(DeadmanReset, ASyslogThatTakesNoLineHoldsNoResetUp)
{
    SoftDeadman dev;
    const std::string path = dev.state_path() + ".syslog";
    // The receiver goes 8 s after the start at the latest, long after the
    // deadline, and always before the device: a watchdog held up by the
    // full queue holds the device's lock until then, and would hold it for
    // ever. A reset it held up is then recorded after its deadline.
    struct Sockets {
        int server = -1, filler = -1;
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::thread closer{[this] {
            std::unique_lock<std::mutex> l(m);
            cv.wait_for(l, 8s, [this] { return done; });
            close(server);
        }};
        ~Sockets()
        {
            {
                std::lock_guard<std::mutex> l(m);
                done = true;
            }
            cv.notify_all();
            closer.join();
            close(filler);
        }
    } fds;
    int server;
    {
        std::lock_guard<std::mutex> l(fds.m);
        server = fds.server = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    }
    ASSERT_GE(server, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    ASSERT_LT(path.size(), sizeof sun.sun_path);
    memcpy(sun.sun_path, path.c_str(), path.size());
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    // Filled until the kernel takes no more for it.
    fds.filler = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int filler = fds.filler;
    ASSERT_EQ(connect(filler, reinterpret_cast<sockaddr *>(&sun), sizeof sun), 0);
    int queued = 0;
    while (queued < 100000 && send(filler, "x", 1, MSG_DONTWAIT) == 1)
        queued++;
    ASSERT_EQ(errno, EAGAIN) << queued;
    ASSERT_EQ(deadman_soft_configure(dev.state_path().c_str(), path.c_str()), 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    const ArmedProcess a = fork_armed(ticks_in(2000000));
    ASSERT_GT(a.child, 0);
    const deadman_soft_state armed_st = dev.read();
    // Seen recorded by a second after the deadline (the device's lock held
    // meanwhile holds the read up).
    EXPECT_TRUE(hmtest::wait_until(10s, [&] { return dev.read().resets == 1; }));
    EXPECT_LE(now_tsb().tsb_low, armed_st.deadline_low + ticks_in(1000000));
    EXPECT_LE(dev.read().last_reset_ticks, armed_st.deadline_low);
    int status = 0;
    EXPECT_TRUE(hmtest::wait_until(5s, [&] { return waitpid(a.armed, &status, WNOHANG) == a.armed; }));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_TRUE(hmtest::wait_until(5s, [&] { return waitpid(a.child, &status, WNOHANG) == a.child; }));
    std::vector<std::string> lines;
    EXPECT_TRUE(hmtest::wait_until(5s, [&] { return (lines = dev.watchdog_lines()).size() >= 2; }));
    long before_ms = -1, took_ms = -1;
    EXPECT_TRUE(take_reset_timing(&lines, &before_ms, &took_ms)) << ::testing::PrintToString(lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "deadman: safety timer expired, resetting the node (reboot): killed process " +
                            std::to_string(a.armed) + " and 1 processes it started");
    while (waitpid(-1, nullptr, WNOHANG) > 0)
        ;
    prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// Disarming in time keeps the process alive and ends the watchdog.
TEST(DeadmanReset, DisarmInTimeSpares)
{
    SoftDeadman dev;
    tsb t = now_tsb();
    uint64_t deadline = t.tsb_low + ticks_in(1000000);
    ASSERT_EQ(cl_kepd_enable_safety_time(0, deadline), 0);
    ASSERT_EQ(cl_kepd_disable_safety_time(), 0);
    tsb end = {0, deadline + ticks_in(200000)};
    ASSERT_TRUE(hmtest::wait_until(2s, [&] { return tsb_cmp(now_tsb(), end) >= 0; }));
    EXPECT_EQ(dev.read().resets, 0u);
    EXPECT_TRUE(dev.watchdog_lines().empty());
}

// The reset group's name: the state file's path made a group name, with a
// hash of the whole path, so that paths that read alike stay apart.
TEST(DeadmanResetGroup, NamesFollowTheStateFile)
{
    char buf[DEADMAN_SOFT_GROUP_MAX];
    ASSERT_EQ(deadman_soft_group_name("/tmp/a/run/.deadman_state", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hexmoor/tmp_a_run_.deadman_state.f51745b0");
    ASSERT_EQ(deadman_soft_group_name("/a/b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hexmoor/a_b.ffa0fc0c");
    ASSERT_EQ(deadman_soft_group_name("/a_b", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "hexmoor/a_b.20b5c07c");
    // A long path keeps its last 150 characters.
    std::string longer = "/" + std::string(300, 'x') + "/run/.deadman_state";
    ASSERT_EQ(deadman_soft_group_name(longer.c_str(), buf, sizeof buf), 0);
    std::string name = buf;
    EXPECT_EQ(name.size(), strlen("hexmoor/") + 150 + 9) << name;
    EXPECT_EQ(name.substr(name.size() - 9 - 19, 19), "_run_.deadman_state");
    char small[20];
    errno = 0;
    EXPECT_EQ(deadman_soft_group_name("/tmp/a/run/.deadman_state", small, sizeof small), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_STREQ(small, "");
}

// Detaches every cgroup v2 mount from a private mount namespace of the
// calling process: it then sees no hierarchy. True when done.
bool hide_cgroup2()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    std::istringstream in(hmtest::slurp("/proc/self/mountinfo"));
    for (std::string line; std::getline(in, line);) {
        size_t sep = line.find(" - cgroup2 ");
        if (sep == std::string::npos)
            continue;
        std::istringstream f(line);
        std::string id, parent, dev, root, mnt;
        f >> id >> parent >> dev >> root >> mnt;
        if (umount2(mnt.c_str(), MNT_DETACH) != 0)
            return false;
    }
    return hmtest::slurp("/proc/self/mountinfo").find(" - cgroup2 ") == std::string::npos;
}

// Whether the process ended by SIGKILL within limit (this process reaps
// it: its child, or an orphan come back to it as the subreaper).
bool killed_within(pid_t pid, std::chrono::milliseconds limit)
{
    int status = 0;
    bool reaped = hmtest::wait_until(limit, [&] { return waitpid(pid, &status, WNOHANG) == pid; });
    return reaped && WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

// At expiry everything the armed process started ends, also what left its
// tree: a daemon that detached at once, and the children of an owner that
// crashed before its deadline. An arming process that sees no cgroup v2
// hierarchy says so, and its reset reaches only what parent links find.
TEST(DeadmanResetGroup, EverythingTheArmedProcessStartedEndsAtTheDeadline)
{
    struct Case {
        const char *what;
        int owner_signal;  // SIGSTOP: it hangs; SIGKILL: it crashes
        bool hide_cgroup;  // the arming process sees no cgroup v2
    };
    const Case cases[] = {
        {"hung owner", SIGSTOP, false},
        {"crashed owner", SIGKILL, false},
        {"hung owner without cgroup v2", SIGSTOP, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SoftDeadman dev;
        deadman_soft_use_group(1);
        char dir[DEADMAN_SOFT_GROUP_MAX], name[DEADMAN_SOFT_GROUP_MAX];
        // This machine and CI have cgroup v2 with cgroup.kill.
        ASSERT_EQ(deadman_soft_group_dir(dev.state_path().c_str(), dir, sizeof dir), 0) << strerror(errno);
        ASSERT_EQ(deadman_soft_group_name(dev.state_path().c_str(), name, sizeof name), 0);
        const std::string own_group = hmtest::slurp("/proc/self/cgroup");
        // Orphans come back to this process, so their end can be seen.
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const uint64_t delay_ticks = ticks_in(2000000);
        pid_t armed = fork();
        ASSERT_GE(armed, 0);
        if (armed == 0) {
            close(fds[0]);
            // Its own process group, as in the test above.
            setpgid(0, 0);
            if (c.hide_cgroup && !hide_cgroup2())
                _exit(5);
            // A child from before the arm: arming takes it into the group.
            pid_t kids[2];
            kids[0] = fork();
            if (kids[0] == 0)
                for (;;)
                    pause();
            tsb t{};
            cl_kepd_query_current_time(&t);
            if (cl_kepd_enable_safety_time(0, t.tsb_low + delay_ticks) != 0)
                _exit(3);
            // A daemon that detaches: its parent ends at once, so no parent
            // link leads to it from the armed process.
            int hand[2];
            if (pipe(hand) != 0)
                _exit(4);
            pid_t mid = fork();
            if (mid == 0) {
                pid_t d = fork();
                if (d == 0) {
                    setsid();
                    for (;;)
                        pause();
                }
                _exit(write(hand[1], &d, sizeof d) == sizeof d ? 0 : 1);
            }
            if (read(hand[0], &kids[1], sizeof kids[1]) != sizeof kids[1] || waitpid(mid, nullptr, 0) != mid ||
                write(fds[1], kids, sizeof kids) != sizeof kids)
                _exit(4);
            for (;;)
                pause();
        }
        close(fds[1]);
        pid_t kids[2] = {-1, -1};
        ssize_t got = read(fds[0], kids, sizeof kids);
        close(fds[0]);
        ASSERT_EQ(got, (ssize_t)sizeof kids);
        const pid_t child = kids[0], detached = kids[1];
        EXPECT_EQ(dev.read().owner_pid, (uint32_t)armed);
        std::string armed_group = hmtest::slurp("/proc/" + std::to_string(armed) + "/cgroup");
        EXPECT_EQ(armed_group.find(std::string("/") + name + "\n") != std::string::npos, !c.hide_cgroup)
            << armed_group;
        std::string child_group = hmtest::slurp("/proc/" + std::to_string(child) + "/cgroup");
        EXPECT_EQ(child_group.find(std::string("/") + name + "\n") != std::string::npos, !c.hide_cgroup)
            << child_group;
        ASSERT_EQ(kill(armed, c.owner_signal), 0);
        if (c.owner_signal == SIGKILL) {
            EXPECT_TRUE(killed_within(armed, 5s));
        }

        ASSERT_TRUE(hmtest::wait_until(20s, [&] { return dev.read().resets == 1; }));
        EXPECT_GE(dev.read().last_reset_ticks, dev.read().deadline_low - ticks_in(DEADMAN_SOFT_LEAD_USEC));
        if (c.owner_signal == SIGSTOP) {
            EXPECT_TRUE(killed_within(armed, 5s));
        }
        EXPECT_TRUE(killed_within(child, 5s));
        std::vector<std::string> lines;
        ASSERT_TRUE(hmtest::wait_until(10s, [&] {
            lines = dev.watchdog_lines();
            return !lines.empty() && lines.back().rfind("deadman: the reset began ", 0) == 0;
        }));
        long before_ms = -1, took_ms = -1;
        EXPECT_TRUE(take_reset_timing(&lines, &before_ms, &took_ms)) << ::testing::PrintToString(lines);
        const std::string fired = "deadman: safety timer expired, resetting the node (reboot): ",
                          a = std::to_string(armed);
        if (!c.hide_cgroup) {
            EXPECT_TRUE(killed_within(detached, 5s));
            std::vector<std::string> want = {fired + "killed process " + a +
                                             " and 2 processes it started, in reset group " + name};
            if (c.owner_signal == SIGKILL)
                want = {fired + "process " + a + " that armed it is gone",
                        std::string("deadman: killed the 2 processes it left in reset group ") + name};
            EXPECT_EQ(lines, want);
        } else {
            // What left the tree is beyond the reset's reach here.
            int status = 0;
            EXPECT_EQ(waitpid(detached, &status, WNOHANG), 0);
            kill(detached, SIGKILL);
            EXPECT_TRUE(killed_within(detached, 5s));
            EXPECT_EQ(lines, std::vector<std::string>(
                                 {"deadman: no reset group for this node (No such file or directory): a reset ends "
                                  "only the processes found below the armed process by parent links",
                                  fired + "killed process " + a + " and 1 processes it started"}));
        }
        // The test program itself never moved.
        EXPECT_EQ(hmtest::slurp("/proc/self/cgroup"), own_group);
        EXPECT_EQ(deadman_soft_group_remove(dir, 2000), 0) << strerror(errno);
        struct stat sb;
        EXPECT_NE(stat(dir, &sb), 0);
        // Reap the watchdog, which may have become our child too.
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

// A processor kept busy by a real-time thread does not hold up the reset:
// the node's processes, of ordinary priority and bound to that processor,
// end at once when the group is killed, not when the busy thread lets them
// run. (A dying process still needs the processor once more to end.)
TEST(DeadmanResetGroup, ProcessesEndAtOnceOnAProcessorBusyWithARealTimeThread)
{
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    if (CPU_COUNT(&mask) < 2)
        GTEST_SKIP() << "one processor to be kept busy and one for this program are needed";
    int busy_cpu = -1;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &mask))
            busy_cpu = c;
    // With the node's reset group, and without (the reset then finds the
    // node's processes by parent links).
    for (const bool hide_cgroup : {false, true}) {
        SCOPED_TRACE(hide_cgroup ? "without cgroup v2" : "reset group");
        SoftDeadman dev;
        deadman_soft_use_group(1);
        char dir[DEADMAN_SOFT_GROUP_MAX];
        ASSERT_EQ(deadman_soft_group_dir(dev.state_path().c_str(), dir, sizeof dir), 0) << strerror(errno);
        ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
        auto pin = [busy_cpu] {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(busy_cpu, &one);
            return sched_setaffinity(0, sizeof one, &one) == 0;
        };
        // The armed process, its child and the watchdog it starts all run
        // on the processor that is to be kept busy. As a node's daemon, the
        // armed process arms at a real-time priority (above the busy
        // thread's), which the watchdog it starts inherits before it takes
        // its own; then it and its child are ordinary processes.
        auto set_policy = [](int policy, int prio) {
            struct sched_param p = {};
            p.sched_priority = prio;
            return sched_setscheduler(0, policy, &p) == 0;
        };
        const ArmedProcess a = fork_armed(
            ticks_in(1500000),
            [&] { return (!hide_cgroup || hide_cgroup2()) && pin() && set_policy(SCHED_RR, 2); },
            [&] { return set_policy(SCHED_OTHER, 0); });
        ASSERT_GT(a.child, 0);
        const pid_t armed = a.armed, child = a.child;
        const deadman_soft_state armed_st = dev.read();
        ASSERT_EQ(armed_st.armed, 1u);

        // From well before the watchdog's lead until long after it, the lowest
        // real-time priority spins on that processor, and so does an ordinary
        // process: the share of the processor that the kernel still leaves to
        // ordinary threads goes to that one, and the node's processes wait
        // behind both. Bounded, so the processor is given back.
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t busy = fork();
        ASSERT_GE(busy, 0);
        if (busy == 0) {
            close(ready[0]);
            setpgid(0, 0);
            if (!pin())
                _exit(2);
            const bool realtime = fork() != 0;
            struct sched_param low = {};
            low.sched_priority = sched_get_priority_min(SCHED_FIFO);
            if (realtime && sched_setscheduler(0, SCHED_FIFO, &low) != 0)
                _exit(2);
            char one = 1;
            if (realtime && write(ready[1], &one, 1) != 1)
                _exit(3);
            struct timespec now, end;
            clock_gettime(CLOCK_MONOTONIC, &end);
            end.tv_sec += 2;
            do
                clock_gettime(CLOCK_MONOTONIC, &now);
            while (now.tv_sec < end.tv_sec || (now.tv_sec == end.tv_sec && now.tv_nsec < end.tv_nsec));
            _exit(0);
        }
        close(ready[1]);
        char one = 0;
        const ssize_t got = read(ready[0], &one, 1);
        close(ready[0]);
        ASSERT_EQ(got, 1) << "the busy thread could not start";

        ASSERT_TRUE(hmtest::wait_until(10s, [&] { return dev.read().resets == 1; }));
        // Both ended while the processor was still busy.
        EXPECT_TRUE(killed_within(armed, 200ms));
        EXPECT_TRUE(killed_within(child, 200ms));
        EXPECT_EQ(waitpid(busy, nullptr, WNOHANG), 0) << "the busy thread ended before the reset was seen";
        const deadman_soft_state st = dev.read();
        EXPECT_LE(st.last_reset_ticks, armed_st.deadline_low) << ::testing::PrintToString(dev.watchdog_lines());

        kill(-busy, SIGKILL);
        EXPECT_EQ(waitpid(busy, nullptr, 0), busy);
        EXPECT_EQ(deadman_soft_group_remove(dir, 2000), 0) << strerror(errno);
        while (waitpid(-1, nullptr, WNOHANG) > 0)
            ;
        prctl(PR_SET_CHILD_SUBREAPER, 0);
    }
}

} // namespace
