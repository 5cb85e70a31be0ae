// Syslog log outputs: plain syslog (global or a handle's own output) and
// syslog with a thread prefix. A category decides the priority; "Frequent
// Action" and values outside the table are never sent. Tests replace
// syslog(3) through cl_syslog_set_test_sink.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <syslog.h>

#include <atomic>

#include "utils/core/cl_log.h"
#include "utils/core/cl_thread.h"

int global_cxxsyslogh = 0;

namespace {

const size_t SYSLOG_TEXT_MAX = 2048;

int facility = LOG_USER;
bool global_open = false;
// openlog keeps the identity pointer, so the identity lives here.
char identity[256];
std::atomic<cl_syslog_sink_fn> test_sink{nullptr};

int use_openlog_switch = 1;
int use_threadid_switch = 0;
bool openlog_pending = true;
hm_thread_mutex cxx_mutex;
hm_thread_once_t cxx_mutex_once = HM_THREAD_ONCE_INIT;

void init_cxx_mutex()
{
    hm_thread_mutex_init(&cxx_mutex, 0);
}

// Priority of a category, or -1 when it is not sent.
int priority_of(int category)
{
    switch (category) {
    case CL_LOG_INTERNAL_ERROR:
    case CL_LOG_EXTERNAL_ERROR:
        return LOG_ERR;
    case CL_LOG_FATAL_ERROR:
        return LOG_EMERG;
    case CL_LOG_ACTION:
    case CL_LOG_TRACE:
        return LOG_INFO;
    case CL_LOG_EVENT:
        return LOG_NOTICE;
    default:
        return -1;
    }
}

void open_syslog(const char *program_path, int options, int fac)
{
    const char *base = strrchr(program_path, '/');
    base = base != nullptr ? base + 1 : program_path;
    snprintf(identity, sizeof identity, "%s", base);
    facility = fac;
    if (test_sink.load() == nullptr)
        openlog(identity, options, fac);
}

void syslog_write(void *, int category, int, int, const char *format, va_list ap)
{
    int prio = priority_of(category);
    if (prio < 0)
        return;
    char text[SYSLOG_TEXT_MAX];
    vsnprintf(text, sizeof text, format, ap);
    cl_syslog_sink_fn sink = test_sink.load();
    if (sink != nullptr)
        sink(identity, prio | facility, text);
    else
        syslog(prio | facility, "%s", text);
}

} // namespace

cl_clog_output cl_syslog_outh = {nullptr, nullptr, syslog_write};
cl_clog_output cl_cxxsyslog_outh = {nullptr, nullptr,
                                    [](void *data, int category, int level, int module,
                                       const char *format, va_list ap) {
                                        cl_vcxxsyslog(static_cast<int *>(data), category, level,
                                                      module, format, ap);
                                    }};

void cl_syslog_set_test_sink(cl_syslog_sink_fn sink)
{
    test_sink = sink;
}

void cl_syslog_global_setup(const char *program_path, int options, int fac)
{
    if (global_open)
        return;
    open_syslog(program_path, options, fac);
    cl_clog_set_global_output(&cl_syslog_outh);
    global_open = true;
}

void cl_syslog_global_close(void)
{
    if (!global_open)
        return;
    if (test_sink.load() == nullptr)
        closelog();
    global_open = false;
}

void cl_syslog_local_setup(cl_clogh *h, const char *program_path, int options, int fac)
{
    open_syslog(program_path, options, fac);
    cl_syslog_local_no_ol(h, fac);
}

void cl_syslog_local_no_ol(cl_clogh *h, int fac)
{
    facility = fac;
    cl_clogh_init(h, nullptr, nullptr, &cl_syslog_outh);
}

void cl_syslog(void *, int category, int level, int module, const char *format, ...)
{
    int saved_errno = errno;
    va_list ap;
    va_start(ap, format);
    syslog_write(nullptr, category, level, module, format, ap);
    va_end(ap);
    errno = saved_errno;
}

// ---- thread-prefix syslog -----------------------------------------------

int use_openlog(int on)
{
    int old = use_openlog_switch;
    use_openlog_switch = on;
    return old;
}

int use_threadid(int on)
{
    int old = use_threadid_switch;
    use_threadid_switch = on;
    return old;
}

static void cxx_open(const char *program_path, int options, int fac)
{
    hm_thread_once(&cxx_mutex_once, init_cxx_mutex);
    if (use_openlog_switch && openlog_pending) {
        open_syslog(program_path, options, fac);
        openlog_pending = false;
    } else {
        facility = fac;
    }
}

void cl_cxxsyslog_global_setup(const char *program_path, int max_level, int options, int fac)
{
    cxx_open(program_path, options, fac);
    global_cxxsyslogh = max_level;
    if (clog_global_max_level < max_level)
        clog_global_max_level = max_level;
    cl_clog_set_global_output(&cl_cxxsyslog_outh);
}

void cl_cxxsyslog_local_setup(cl_clogh *h, int *cell, const char *program_path, int max_level,
                              int options, int fac)
{
    cxx_open(program_path, options, fac);
    *cell = max_level;
    cl_clogh_init(h, nullptr, cell, &cl_cxxsyslog_outh);
}

void cl_vcxxsyslog(int *cell, int category, int level, int module, const char *format, va_list ap)
{
    int max_level = cell != nullptr ? *cell : global_cxxsyslogh;
    if (level > max_level)
        return;
    int saved_errno = errno;
    hm_thread_once(&cxx_mutex_once, init_cxx_mutex);
    hm_thread_mutex_lock(&cxx_mutex);
    static char text[SYSLOG_TEXT_MAX];
    size_t used = 0;
    if (use_threadid_switch) {
        hm_thread_handle self{};
        hm_thread_self(&self, nullptr);
        int n = snprintf(text, sizeof text, "[t %#lx]: ", static_cast<unsigned long>(self));
        used = n > 0 ? static_cast<size_t>(n) : 0;
    }
    vsnprintf(text + used, sizeof text - used, format, ap);
    cl_syslog(nullptr, category, level, module, "%s", text);
    hm_thread_mutex_unlock(&cxx_mutex);
    errno = saved_errno;
}

void cl_cxxsyslog(int *cell, int category, int level, int module, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    cl_vcxxsyslog(cell, category, level, module, format, ap);
    va_end(ap);
}
