#include "e2e/support/proxy_log.h"

#include <climits>
#include <cstdarg>
#include <ctime>

#include "utils/core/cl_log.h"

namespace hmtest {

namespace {

FILE *log_out = stderr;

// Levels up to 3, and every level of the status proxy's own module.
void write_line(void *, int, int level, int module, const char *format, va_list ap)
{
    if (level > 3 && module != CL_MOD_HXP)
        return;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    fprintf(log_out, "[%ld.%03ld] log %d %d: ", long(ts.tv_sec), ts.tv_nsec / 1000000, module, level);
    vfprintf(log_out, format, ap);
    fflush(log_out);
}

} // namespace

void proxy_log_to(FILE *out)
{
    log_out = out;
    static cl_clog_output output;
    cl_clog_output_setup(&output, nullptr, nullptr, write_line);
    cl_clog_set_global_output(&output);
    clog_global_max_level = INT_MAX;
}

} // namespace hmtest
