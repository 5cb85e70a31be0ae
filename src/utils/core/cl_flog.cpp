// File log output: a record (flogh) names a file or a stream; lines may be
// preceded by "Mon dd HH:MM:SS.mmm [pid] ". Used by commands for their
// command log and by daemons as the global output. A file that cannot be
// opened leaves its output silent; write errors are ignored.
//
// The global record is set up again (a new file, a new level) from a
// daemon's main loop while its other threads log: its lock keeps a line
// from being written through a stream being closed, and a set-up from
// seeing half of a record. Handle records belong to their caller.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "utils/core/cl_log.h"

flogh global_flogh;

namespace {

std::mutex global_lock;

// Process id printed in prefixes: the one recorded when a file output was
// last opened.
std::atomic<pid_t> recorded_pid;

void flog_open(void *data)
{
    flogh *rec = static_cast<flogh *>(data);
    if (rec == nullptr || !(rec->flags & CL_FLOG_SETUP) || (rec->flags & CL_FLOG_OPEN))
        return;
    if (rec->fp == nullptr) {
        if (rec->path != nullptr) {
            umask(022);
            rec->fp = fopen(rec->path, "a");
            if (rec->fp == nullptr)
                return;
        } else {
            rec->fp = stdout;
        }
    }
    recorded_pid.store(getpid(), std::memory_order_relaxed);
    rec->flags |= CL_FLOG_OPEN;
}

void flog_close(void *data)
{
    flogh *rec = static_cast<flogh *>(data);
    if (rec == nullptr || !(rec->flags & CL_FLOG_OPEN))
        return;
    if (rec->path != nullptr) {
        // The stream came from the path; a caller's stream stays open.
        fclose(rec->fp);
        hm_free(rec->path);
        rec->path = nullptr;
    }
    rec->fp = nullptr;
    rec->flags = 0;
}

void flog_write(void *data, int, int level, int, const char *format, va_list ap)
{
    flogh *rec = data != nullptr ? static_cast<flogh *>(data) : &global_flogh;
    std::unique_lock<std::mutex> held;
    if (rec == &global_flogh)
        held = std::unique_lock<std::mutex>(global_lock);
    if (!(rec->flags & CL_FLOG_OPEN) || level > rec->max_level)
        return;
    if (rec->prefix) {
        struct timeval tv;
        gettimeofday(&tv, nullptr);
        struct tm tm;
        localtime_r(&tv.tv_sec, &tm);
        char when[64];
        strftime(when, sizeof when, "%b %d %H:%M:%S", &tm);
        fprintf(rec->fp, "%s.%03ld [%d] ", when, static_cast<long>(tv.tv_usec / 1000),
                static_cast<int>(recorded_pid.load(std::memory_order_relaxed)));
    }
    vfprintf(rec->fp, format, ap);
    fflush(rec->fp);
}

// Global set-up from a path or a stream (not both).
void global_setup(const char *path, FILE *fp, int prefix, int max_level)
{
    if (path != nullptr)
        CL_CASSERT(nullptr, CL_MOD_UTL, NULL == fp);
    std::unique_lock<std::mutex> held(global_lock);
    flog_close(&global_flogh);
    // A record set up on a file that never opened still holds its path.
    hm_free(global_flogh.path);
    global_flogh = flogh{};
    if (path != nullptr) {
        // An allocation failure leaves the global output as it was.
        char *copy = strdup(path);
        if (copy == nullptr)
            return;
        HM_TRACK_ADD(copy, strlen(copy) + 1);
        global_flogh.path = copy;
    } else if (fp != nullptr) {
        global_flogh.fp = fp;
    } else {
        return;
    }
    global_flogh.flags = CL_FLOG_SETUP;
    global_flogh.prefix = prefix;
    global_flogh.max_level = max_level;
    if (clog_global_max_level < max_level)
        clog_global_max_level = max_level;
    flog_open(&global_flogh);
    held.unlock();
    cl_clog_set_global_output(&cl_flog_outh);
}

void handle_setup(cl_clogh *h, flogh *rec, const char *path, FILE *fp, int prefix, int max_level)
{
    if (path != nullptr)
        CL_CASSERT(nullptr, CL_MOD_UTL, NULL == fp);
    *rec = flogh{};
    rec->path = path != nullptr ? hm_strdup(path) : nullptr;
    rec->fp = fp;
    rec->flags = CL_FLOG_SETUP;
    rec->prefix = prefix;
    rec->max_level = max_level;
    cl_clogh_init(h, nullptr, rec, &cl_flog_outh);
}

} // namespace

cl_clog_output cl_flog_outh = {flog_open, flog_close, flog_write};

void cl_flog_global_setup(const char *path)
{
    global_setup(path, nullptr, 1, clog_global_max_level);
}

void cl_flog_global_setup_fp(FILE *fp, int prefix, int max_level)
{
    global_setup(nullptr, fp, prefix, max_level);
}

void cl_flog_clog_handle_setup(cl_clogh *h, flogh *rec, const char *path, int prefix, int max_level)
{
    handle_setup(h, rec, path, nullptr, prefix, max_level);
}

void cl_flog_clog_handle_setup_fp(cl_clogh *h, flogh *rec, FILE *fp, int prefix, int max_level)
{
    handle_setup(h, rec, nullptr, fp, prefix, max_level);
}

void cl_flog_close(void)
{
    std::lock_guard<std::mutex> held(global_lock);
    flog_close(&global_flogh);
}

void cl_flog(flogh *rec, int category, int level, int module, const char *format, ...)
{
    int saved_errno = errno;
    va_list ap;
    va_start(ap, format);
    flog_write(rec, category, level, module, format, ap);
    va_end(ap);
    errno = saved_errno;
}
