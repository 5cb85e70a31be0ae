// Global-output recorder for tests; see log_capture.h.
#include "utils/support/log_capture.h"

#include <atomic>
#include <climits>
#include <cstdio>
#include <mutex>

#include <sys/resource.h>

namespace hmtest {

namespace {
std::mutex capture_lock;
std::vector<LoggedLine> captured, handed_and_dropped;
std::atomic<cl_clog_keeps_fn> capture_keeps{nullptr};

int count_in(const std::vector<LoggedLine> &lines, const std::string &needle)
{
    int n = 0;
    for (const LoggedLine &l : lines)
        if (l.text.find(needle) != std::string::npos)
            n++;
    return n;
}
} // namespace

LogCapture::LogCapture() : saved_max_level_(clog_global_max_level)
{
    static cl_clog_output out;
    cl_clog_output_setup(&out, nullptr, nullptr, &LogCapture::write);
    clear();
    cl_clog_set_global_output(&out);
    clog_global_max_level = INT_MAX;
}

LogCapture::~LogCapture()
{
    keep_only(nullptr);
    cl_clog_output none{};
    cl_clog_set_global_output(&none);
    clog_global_max_level = saved_max_level_;
}

void LogCapture::write(void *, int category, int level, int module, const char *format, va_list ap)
{
    char text[16384];
    vsnprintf(text, sizeof text, format, ap);
    cl_clog_keeps_fn keeps = capture_keeps.load();
    std::lock_guard<std::mutex> g(capture_lock);
    (keeps == nullptr || keeps(category, level, module) ? captured : handed_and_dropped)
        .push_back({category, level, module, text});
}

void LogCapture::keep_only(cl_clog_keeps_fn keeps)
{
    capture_keeps = keeps;
    cl_clog_set_output_filter(keeps ? &LogCapture::write : nullptr, keeps);
}

std::vector<LoggedLine> LogCapture::dropped() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return handed_and_dropped;
}

int LogCapture::dropped_count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return count_in(handed_and_dropped, needle);
}

std::vector<LoggedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return captured;
}

int LogCapture::count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return count_in(captured, needle);
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
    handed_and_dropped.clear();
}

void death_log_to_stderr()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    cl_flog_global_setup_fp(stderr, 0, 6);
}

} // namespace hmtest
