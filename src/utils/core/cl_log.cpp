// Logging front end: dispatch to a handle's own output and the global
// output, handle binding, global output suspension, and the two stops
// (cl_cassfail, cl_cabort) that end the process on misuse or an impossible
// state. The outputs themselves are in cl_flog.cpp, cl_syslog.cpp and
// cl_msglist_log.cpp.
#include "utils/core/cl_log.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include "utils/core/hm_exit_hook.h"

const cl_log_category cl_log_categories[CL_LOG_CATEGORY_COUNT] = {
    {"Internal error", "ERR"},
    {"External error", "XER"},
    {"Fatal internal error", "DTH"},
    {"Action", "INT"},
    {"Event", "EXT"},
    {"Frequent Action", "PER"},
    {"^T*R*A*C*E^", "TRC"},
};

std::atomic<int> clog_global_max_level{0};
std::atomic<int> clog_global_specific_module{0};

namespace {
cl_clog_output global_output_handle;
cl_clog_output saved_global_output_handle;
// cl_vclog's copy of global_output_handle.write: the main loop sets the
// global output up again while other threads log.
std::atomic<cl_clog_write_fn> global_write_fn{nullptr};
// The output filter registration of cl_clog_set_output_filter.
std::atomic<cl_clog_write_fn> filtered_write_fn{nullptr};
std::atomic<cl_clog_keeps_fn> output_keeps_fn{nullptr};
std::atomic<cl_clog_tap_fn> tap_fn{nullptr};

void set_global(const cl_clog_output &output)
{
    global_output_handle = output;
    global_write_fn.store(output.write, std::memory_order_release);
}
} // namespace

cl_clog_tap_fn cl_clog_set_tap(cl_clog_tap_fn tap) { return tap_fn.exchange(tap, std::memory_order_acq_rel); }

void cl_clog_to_tap(int category, int level, int module, const char *format, va_list ap)
{
    cl_clog_tap_fn tap = tap_fn.load(std::memory_order_acquire);
    if (tap == nullptr || level > 2)
        return;
    va_list copy;
    va_copy(copy, ap);
    tap(category, level, module, format, copy);
    va_end(copy);
}

void cl_vclog(cl_clogh *h, int category, int level, int module, const char *format, va_list ap)
{
    int saved_errno = errno;
    cl_clog_to_tap(category, level, module, format, ap);
    if (h != nullptr && h->write != nullptr) {
        va_list copy;
        va_copy(copy, ap);
        h->write(h->own_data, category, level, module, format, copy);
        va_end(copy);
    }
    // Read the function once: a set-up on another thread may change it.
    cl_clog_write_fn global_write = global_write_fn.load(std::memory_order_acquire);
    int only = clog_global_specific_module.load(std::memory_order_relaxed);
    if (global_write != nullptr && level <= clog_global_max_level.load(std::memory_order_relaxed) &&
        (only == 0 || only == module)) {
        va_list copy;
        va_copy(copy, ap);
        global_write(h != nullptr ? h->global_data : nullptr, category, level, module, format, copy);
        va_end(copy);
    }
    errno = saved_errno;
}

void cl_clog(cl_clogh *h, int category, int level, int module, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    cl_vclog(h, category, level, module, format, ap);
    va_end(ap);
}

bool cl_clog_wanted(const cl_clogh *h, int category, int level, int module)
{
    if (h != nullptr && h->write != nullptr)
        return true;
    cl_clog_write_fn global_write = global_write_fn.load(std::memory_order_acquire);
    int only = clog_global_specific_module.load(std::memory_order_relaxed);
    if (global_write == nullptr || level > clog_global_max_level.load(std::memory_order_relaxed) ||
        (only != 0 && only != module))
        return false;
    if (global_write != filtered_write_fn.load(std::memory_order_acquire))
        return true;
    cl_clog_keeps_fn keeps = output_keeps_fn.load(std::memory_order_acquire);
    return keeps == nullptr || keeps(category, level, module);
}

void cl_clog_set_output_filter(cl_clog_write_fn write, cl_clog_keeps_fn keeps)
{
    output_keeps_fn.store(nullptr, std::memory_order_release);
    filtered_write_fn.store(write, std::memory_order_release);
    output_keeps_fn.store(keeps, std::memory_order_release);
}

void cl_clogh_init(cl_clogh *h, void *global_data, void *own_data, const cl_clog_output *output)
{
    if (h == nullptr)
        return;
    if (global_output_handle.init != nullptr)
        global_output_handle.init(global_data);
    if (output != nullptr && output->init != nullptr)
        output->init(own_data);
    h->global_data = global_data;
    h->own_data = own_data;
    h->init = output != nullptr ? output->init : nullptr;
    h->destroy = output != nullptr ? output->destroy : nullptr;
    h->write = output != nullptr ? output->write : nullptr;
}

void cl_clogh_destroy(cl_clogh *h)
{
    if (h == nullptr)
        return;
    if (h->destroy != nullptr)
        h->destroy(h->own_data);
    if (global_output_handle.destroy != nullptr)
        global_output_handle.destroy(h->global_data);
    *h = cl_clogh{};
}

void cl_clog_output_setup(cl_clog_output *output, cl_clog_init_fn init, cl_clog_destroy_fn destroy,
                          cl_clog_write_fn write)
{
    if (output == nullptr)
        return;
    output->init = init;
    output->destroy = destroy;
    output->write = write;
}

void cl_clog_set_global_output(const cl_clog_output *output)
{
    if (output != nullptr)
        set_global(*output);
}

void cl_clog_suspend_global_output(void)
{
    saved_global_output_handle = global_output_handle;
    set_global(cl_clog_output{});
}

void cl_clog_resume_global_output(void)
{
    set_global(saved_global_output_handle);
}

// Both stops leave a core file from the parent while a child outlives it
// by a second and syncs, so that what was written reaches the disk.
[[noreturn]] static void fork_and_abort(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        sleep(1);
        sync();
        _exit(0);
    }
    abort();
}

void cl_cassfail(cl_clogh *h, int module, const char *expr, const char *file, int line)
{
    cl_clog(h, CL_LOG_FATAL_ERROR, 0, module, "Assertion failed: %s, file: %s, line: %d\n", expr, file, line);
    cl_clog(h, CL_LOG_TRACE, 2, module, "Assertion failed: %s, file: %s, line: %d\n", expr, file, line);
    hm_exit_hook_call(SIGABRT, "cl_cassfail");
    fork_and_abort();
}

void cl_cabort(int module, const char *reason, const char *file, int line)
{
    cl_clog(nullptr, CL_LOG_ACTION, 0, module, "Aborting: %s %d (%s)\n", file, line, reason);
    hm_exit_hook_call(SIGABRT, "cl_cabort");
    fork_and_abort();
}
