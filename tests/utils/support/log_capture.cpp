// Global-output recorder for tests; see log_capture.h.
#include "utils/support/log_capture.h"

#include <climits>
#include <cstdio>

#include <sys/resource.h>

namespace hmtest {

namespace {
std::mutex capture_lock;
std::vector<LoggedLine> captured;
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
    cl_clog_output none{};
    cl_clog_set_global_output(&none);
    clog_global_max_level = saved_max_level_;
}

void LogCapture::write(void *, int category, int level, int module, const char *format, va_list ap)
{
    char text[16384];
    vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> g(capture_lock);
    captured.push_back({category, level, module, text});
}

std::vector<LoggedLine> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(capture_lock);
    return captured;
}

int LogCapture::count(const std::string &needle) const
{
    std::lock_guard<std::mutex> g(capture_lock);
    int n = 0;
    for (const LoggedLine &l : captured)
        if (l.text.find(needle) != std::string::npos)
            n++;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(capture_lock);
    captured.clear();
}

void death_log_to_stderr()
{
    struct rlimit none = {0, 0};
    setrlimit(RLIMIT_CORE, &none);
    cl_flog_global_setup_fp(stderr, 0, 6);
}

} // namespace hmtest
