#include "support/exit_report.h"

#include <gtest/gtest.h>

#include <errno.h>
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

// seq: 0 while the slot is written, else the number of its line plus one.
struct Slot {
    std::atomic<uint64_t> seq{0};
    char text[RING_LINE_MAX];
};

Slot ring[RING_LINES];
std::atomic<uint64_t> lines_taken{0};
// The number of the running test's first line: lines of the tests before
// it are not its reason.
std::atomic<uint64_t> test_first_line{0};
pid_t tests_pid = 0;
std::atomic<bool> ending{false};

void keep_line(int category, int level, int, const char *format, va_list ap)
{
    int saved_errno = errno;
    uint64_t n = lines_taken.fetch_add(1, std::memory_order_relaxed);
    Slot &s = ring[n % RING_LINES];
    s.seq.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    int index = CL_LOG_CATEGORY_INDEX(category);
    const char *cat = index >= 0 && index < CL_LOG_CATEGORY_COUNT ? cl_log_categories[index].short_name : "?";
    int head = snprintf(s.text, sizeof s.text, "%s %d: ", cat, level);
    if (head < 0 || size_t(head) >= sizeof s.text)
        head = 0;
    vsnprintf(s.text + head, sizeof s.text - size_t(head), format, ap);
    size_t len = strlen(s.text);
    while (len > 0 && s.text[len - 1] == '\n')
        s.text[--len] = '\0';
    s.seq.store(n + 1, std::memory_order_release);
    errno = saved_errno;
}

std::string last_lines()
{
    uint64_t end = lines_taken.load(std::memory_order_acquire);
    uint64_t first = end > RING_LINES ? end - RING_LINES : 0;
    uint64_t test_first = test_first_line.load(std::memory_order_relaxed);
    if (first < test_first)
        first = test_first;
    std::string out;
    for (uint64_t n = first; n < end; n++) {
        Slot &s = ring[n % RING_LINES];
        if (s.seq.load(std::memory_order_acquire) != n + 1)
            continue;
        char copy[RING_LINE_MAX];
        memcpy(copy, s.text, sizeof copy);
        copy[sizeof copy - 1] = '\0';
        std::atomic_thread_fence(std::memory_order_acquire);
        if (s.seq.load(std::memory_order_relaxed) != n + 1)
            continue;
        out += "  ";
        out += copy;
        out += '\n';
    }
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
