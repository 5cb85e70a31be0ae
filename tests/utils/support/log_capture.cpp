#include "utils/support/log_capture.h"

#include "utils/cl_log.h"

#include <mutex>
#include <stdarg.h>
#include <stdio.h>

namespace hmtest {

namespace {
std::mutex mu;
std::vector<std::string> captured;
int saved_max_level;

void capture_write(void *, int, int, int, const char *format, va_list ap)
{
    char buf[2048];
    vsnprintf(buf, sizeof buf, format, ap);
    std::lock_guard<std::mutex> lk(mu);
    captured.push_back(buf);
}

cl_clog_output capture_output = {nullptr, nullptr, capture_write};
cl_clog_output no_output = {nullptr, nullptr, nullptr};
} // namespace

LogCapture::LogCapture()
{
    clear();
    saved_max_level = clog_global_max_level;
    clog_global_max_level = CL_LOG_LEVEL_MAX;
    cl_clog_set_global_output(&capture_output);
}

LogCapture::~LogCapture()
{
    cl_clog_set_global_output(&no_output);
    clog_global_max_level = saved_max_level;
}

std::vector<std::string> LogCapture::lines() const
{
    std::lock_guard<std::mutex> lk(mu);
    return captured;
}

int LogCapture::count(const std::string &text) const
{
    std::lock_guard<std::mutex> lk(mu);
    int n = 0;
    for (const auto &l : captured)
        if (l.find(text) != std::string::npos)
            n++;
    return n;
}

void LogCapture::clear()
{
    std::lock_guard<std::mutex> lk(mu);
    captured.clear();
}

} // namespace hmtest
