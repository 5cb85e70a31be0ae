#include "utils/support/rt_log_capture.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "utils/cl_log.h"

namespace {

std::mutex lock;
std::vector<std::string> captured;

void capture_write(void *, int, int, int, const char *format, va_list ap)
{
    char buf[4096];
    vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard<std::mutex> g(lock);
    captured.push_back(buf);
}

cl_clog_output capture_output = {nullptr, nullptr, capture_write};

} // namespace

namespace hmtest {

LogCapture::LogCapture(int max_level)
{
    clear();
    clog_global_max_level = max_level;
    cl_clog_set_global_output(&capture_output);
}

LogCapture::~LogCapture()
{
    cl_clog_output none = {nullptr, nullptr, nullptr};
    cl_clog_set_global_output(&none);
    clog_global_max_level = 0;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> g(lock);
    return captured;
}

int LogCapture::count(const std::string &text) const
{
    std::lock_guard<std::mutex> g(lock);
    int n = 0;
    for (const std::string &l : captured)
        n += l.find(text) != std::string::npos;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> g(lock);
    captured.clear();
}

void log_to_stderr() { cl_flog_global_setup_fp(stderr, 0, 6); }

} // namespace hmtest
