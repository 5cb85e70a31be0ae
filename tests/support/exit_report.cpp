#include "support/exit_report.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sched.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "utils/core/cl_log.h"
#include "utils/core/hm_exit_hook.h"

namespace hmtest {

namespace {

constexpr int RING_LINES = 24;
constexpr size_t RING_LINE_MAX = 256;

// The last lines, written by whichever thread logs. A line is formatted
// outside the lock and copied in under it; the lock is only tried, for a
// bounded time, so that a thread that logs while it holds it (a signal
// handler) drops its line instead of waiting for ever.
char ring[RING_LINES][RING_LINE_MAX];
std::atomic_flag ring_lock = ATOMIC_FLAG_INIT;
std::atomic<uint64_t> lines_taken{0};
// The number of the running test's first line: lines of the tests before
// it are not its reason.
std::atomic<uint64_t> test_first_line{0};
pid_t tests_pid = 0;
std::atomic<bool> ending{false};

bool lock_ring(int tries)
{
    for (int i = 0; i < tries; i++) {
        if (!ring_lock.test_and_set(std::memory_order_acquire))
            return true;
        sched_yield();
    }
    return false;
}

void unlock_ring() { ring_lock.clear(std::memory_order_release); }

void keep_line(int category, int level, int, const char *format, va_list ap)
{
    // Only the test process's own end is reported (a child forked by the
    // code under test may have inherited a held lock).
    if (getpid() != tests_pid)
        return;
    int saved_errno = errno;
    char line[RING_LINE_MAX];
    int index = CL_LOG_CATEGORY_INDEX(category);
    const char *cat = index >= 0 && index < CL_LOG_CATEGORY_COUNT ? cl_log_categories[index].short_name : "?";
    int head = snprintf(line, sizeof line, "%s %d: ", cat, level);
    if (head < 0 || size_t(head) >= sizeof line)
        head = 0;
    vsnprintf(line + head, sizeof line - size_t(head), format, ap);
    size_t len = strlen(line);
    while (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    if (lock_ring(1000)) {
        uint64_t n = lines_taken.load(std::memory_order_relaxed);
        memcpy(ring[n % RING_LINES], line, len + 1);
        lines_taken.store(n + 1, std::memory_order_relaxed);
        unlock_ring();
    }
    errno = saved_errno;
}

std::string last_lines()
{
    if (!lock_ring(10000))
        return "  (none: another thread kept the lines locked)\n";
    uint64_t end = lines_taken.load(std::memory_order_relaxed);
    uint64_t first = end > RING_LINES ? end - RING_LINES : 0;
    uint64_t test_first = test_first_line.load(std::memory_order_relaxed);
    if (first < test_first)
        first = test_first;
    std::string out;
    for (uint64_t n = first; n < end; n++) {
        out += "  ";
        out += ring[n % RING_LINES];
        out += '\n';
    }
    unlock_ring();
    return out.empty() ? "  (none)\n" : out;
}

void process_ending(int code, const char *what)
{
    if (getpid() != tests_pid)
        return;
    if (ending.exchange(true)) {
        // Another thread is reporting and ends the process; this one waits
        // for that (bounded, should the report itself hang).
        for (int i = 0; i < 1000; i++)
            usleep(10000);
        _exit(1);
    }
    std::string text = std::string("The code under test ended the test process: ") + what + "(" +
                       std::to_string(code) + ")\nIts last log lines of level 0 to 2:\n" + last_lines();
    const ::testing::TestInfo *t = ::testing::UnitTest::GetInstance()->current_test_info();
    if (t != nullptr) {
        ADD_FAILURE() << text;
        printf("[  FAILED  ] %s.%s (ended by the code under test)\n", t->test_suite_name(), t->name());
    } else {
        fprintf(stderr, "%s", text.c_str());
        printf("[  FAILED  ] (outside any test: ended by the code under test)\n");
    }
    fflush(stdout);
    fflush(stderr);
    _exit(1);
}

class TestStarts : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo &) override
    {
        test_first_line.store(lines_taken.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
};

} // namespace

void report_process_ends()
{
    // A death test's re-executed child: its end is the test's to check.
    if (!GTEST_FLAG_GET(internal_run_death_test).empty())
        return;
    tests_pid = getpid();
    cl_clog_set_tap(keep_line);
    ::testing::UnitTest::GetInstance()->listeners().Append(new TestStarts);
    hm_set_exit_hook(process_ending);
}

} // namespace hmtest
