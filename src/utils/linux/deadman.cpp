// Safety-timer device interface (see deadman.h): the per-process
// bookkeeping that keeps a forced reset from being postponed, the requests
// and their syslog lines. The device itself sits behind the kepd_device
// table of deadman_soft.h.
#include "utils/linux/deadman.h"

#include "utils/core/hm_exit_hook.h"

#include "utils/linux/deadman_soft.h"

#include <atomic>
#include <errno.h>
#include <mutex>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

namespace {

std::atomic<int> kepd_fd{-1};
const kepd_device *kepd_dev = nullptr;
std::mutex open_mutex;
// Serialises the bookkeeping below together with the requests that follow
// from it: a thread moving the deadline must not slip its move in after
// another thread forced a reset (recursive: a forced reset moves the
// deadline through the update path).
std::recursive_mutex state_mutex;
using state_lock = std::lock_guard<std::recursive_mutex>;

int kepd_safety_active = 1;
int kepd_safety_enabled = 0;
int kepd_toc_forced = 0;
tsb last_safety_time = {0, 0};
int root_disk_monitor_disabled = 1;

void default_syslog(int priority, const char *text) { syslog(priority, "%s", text); }
kepd_syslog_fn syslog_out = default_syslog;

void kepd_log(int priority, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void kepd_log(int priority, const char *fmt, ...)
{
    int saved = errno;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    syslog_out(priority, buf);
    errno = saved;
}

// Opens the device on first use: /dev/deadman when it opens, else the
// software device. A process that cannot open either cannot keep time,
// so it ends here.
int kepd_open()
{
    int fd = kepd_fd.load(std::memory_order_acquire);
    if (fd >= 0)
        return fd;
    std::lock_guard<std::mutex> lk(open_mutex);
    fd = kepd_fd.load(std::memory_order_relaxed);
    if (fd >= 0)
        return fd;
    const kepd_device *dev = kepd_hw_device();
    fd = dev->open();
    if (fd < 0) {
        dev = kepd_soft_device();
        fd = dev->open();
    }
    if (fd < 0) {
        fprintf(stderr, "Failed to open %s: %s\n", dev->path(), strerror(errno));
        hm_exit_hook_call(1, "kepd_open");
        exit(1);
    }
    kepd_dev = dev;
    kepd_fd.store(fd, std::memory_order_release);
    return fd;
}

// Sends one request: 0 or the request's errno.
int kepd_request(unsigned long request, void *arg)
{
    int fd = kepd_open();
    if (kepd_dev->ioctl(fd, request, arg) < 0)
        return errno;
    return 0;
}

void log_globals(const char *who)
{
    kepd_log(LOG_INFO, "%s: fd=%d, safety_active=%d, safety_enabled=%d, toc_forced=%d\n",
             who, kepd_fd.load(), kepd_safety_active, kepd_safety_enabled, kepd_toc_forced);
}

} // namespace

int cl_kepd_fd(void) { return kepd_fd.load(); }

int cl_kepd_query_current_time(struct tsb *now)
{
    return kepd_request(KEPD_GET_TSB, now);
}

int cl_kepd_enable_safety_time(uint64_t tsb_hi, uint64_t tsb_low)
{
    state_lock lk(state_mutex);
    if (kepd_safety_enabled || !kepd_safety_active || kepd_toc_forced)
        return 0;
    kepd_safety_enabled = 1;
    last_safety_time = {tsb_hi, tsb_low};
    tsb deadline = {tsb_hi, tsb_low};
    return kepd_request(KEPD_ENABLE, &deadline);
}

int cl_kepd_disable_safety_time(void)
{
    state_lock lk(state_mutex);
    if (kepd_toc_forced)
        return 0;
    kepd_safety_enabled = 0;
    return kepd_request(KEPD_DISABLE, nullptr);
}

int cl_kepd_update_safety_time(uint64_t tsb_hi, uint64_t tsb_low, int *root_disk_ok)
{
    state_lock lk(state_mutex);
    if (!kepd_safety_active || kepd_toc_forced)
        return 0;
    int ret = cl_kepd_enable_safety_time(tsb_hi, tsb_low);
    if (ret)
        return ret;
    tsb deadline = {tsb_hi, tsb_low};
    last_safety_time = deadline;
    errno = 0;
    ret = kepd_request(KEPD_UPDATE, &deadline);
    if (ret == 0) {
        kepd_root_disk_status rd = {0, 0, 0};
        ret = kepd_request(KEPD_ROOT_DISK_STATUS, &rd);
        if (root_disk_ok)
            *root_disk_ok = (int)rd.healthy;
        if (ret)
            kepd_log(LOG_DAEMON, "ioctl failed: Root Disk status %d.\n", (int)rd.healthy);
        return ret;
    }
    if (ret != EINVAL)
        return ret;
    kepd_log(LOG_DAEMON, "IMPORTANT : Safety timer is not enabled. Trying to re-enable the "
                         "safety timer.\n");
    ret = kepd_request(KEPD_ENABLE, &deadline);
    if (ret == 0)
        kepd_log(LOG_DAEMON, "Safety timer is enabled.\n");
    else
        kepd_log(LOG_DAEMON, "ERROR: Failed to enable the safety timer. Please reboot the "
                             "system ASAP.\n");
    return ret;
}

int cl_kepd_set_node_reboot(void) { return kepd_request(KEPD_SET_REBOOT, nullptr); }

int cl_kepd_set_node_panic(void) { return kepd_request(KEPD_SET_PANIC, nullptr); }

int cl_kepd_set_safety_on(void)
{
    state_lock lk(state_mutex);
    kepd_open();
    kepd_safety_active = 1;
    return 0;
}

int cl_kepd_set_safety_off(void)
{
    state_lock lk(state_mutex);
    kepd_safety_active = 0;
    if (kepd_safety_enabled)
        return cl_kepd_disable_safety_time();
    return 0;
}

int cl_kepd_is_safety_on(void)
{
    state_lock lk(state_mutex);
    return kepd_safety_active ? 1 : 0;
}

int cl_kepd_can_safety_toc(void)
{
    state_lock lk(state_mutex);
    return kepd_safety_active && kepd_safety_enabled ? 1 : 0;
}

void cl_kepd_set_reset_lead_limit(uint32_t usec) { deadman_soft_set_lead_limit(usec); }

int cl_kepd_force_toc_within(uint32_t usec)
{
    state_lock lk(state_mutex);
    if (!kepd_safety_active)
        return 0;
    tsb now = {0, 0};
    (void)cl_kepd_query_current_time(&now);
    tsb deadline = tsb_add_ticks(now, tsb_usec_to_ticks(usec));
    if (!(kepd_safety_enabled && tsb_cmp(last_safety_time, deadline) <= 0)) {
        // The armed deadline (if any) is later: pull it in.
        kepd_toc_forced = 0;
        int rd_ok;
        (void)cl_kepd_update_safety_time(deadline.tsb_hi, deadline.tsb_low, &rd_ok);
        last_safety_time = deadline;
    }
    kepd_toc_forced = 1;
    log_globals("force");
    return 0;
}

int cl_kepd_enable_root_disk_monitor(uint32_t interval_sec)
{
    state_lock slk(state_mutex);
    uint32_t arg = interval_sec;
    if (kepd_request(KEPD_ROOT_DISK_START, &arg)) {
        kepd_log(LOG_DAEMON, "Failed to enable root disk monitoring. Refer syslog for more "
                             "information");
        return 1;
    }
    root_disk_monitor_disabled = 0;
    return 0;
}

int cl_kepd_disable_root_disk_monitor(void)
{
    state_lock slk(state_mutex);
    if (root_disk_monitor_disabled)
        return 0;
    if (kepd_request(KEPD_ROOT_DISK_STOP, nullptr)) {
        kepd_log(LOG_DAEMON, "Failed to disable root disk monitoring. Refer syslog for more "
                             "information");
        return 1;
    }
    root_disk_monitor_disabled = 1;
    return 0;
}

int cl_kepd_update_root_disk_monitor(uint32_t interval_sec)
{
    state_lock slk(state_mutex);
    if (kepd_request(KEPD_ROOT_DISK_STOP, nullptr)) {
        kepd_log(LOG_DAEMON, "Failed to update root disk monitoring parameters. Refer syslog "
                             "for more information");
        return 1;
    }
    root_disk_monitor_disabled = 1;
    uint32_t arg = interval_sec;
    if (kepd_request(KEPD_ROOT_DISK_START, &arg)) {
        kepd_log(LOG_DAEMON, "Failed to update root disk monitoring parameters. Disabled root "
                             "disk monitoring, needs to be enabled again. Refer syslog for "
                             "more information");
        return 1;
    }
    root_disk_monitor_disabled = 0;
    return 0;
}

int cl_kepd_query_root_disk_monitor(struct kepd_root_disk_status *status)
{
    state_lock slk(state_mutex);
    if (kepd_request(KEPD_ROOT_DISK_STATUS, status)) {
        kepd_log(LOG_DAEMON, "Failed to query root disk.");
        return 1;
    }
    root_disk_monitor_disabled = status->monitoring ? 0 : 1;
    if (status->healthy == 0)
        cl_kepd_disable_safety_time();
    return 0;
}

void cl_kepd_print_fstat(void)
{
    int fd = kepd_fd.load();
    struct stat sb;
    if (fstat(fd, &sb) < 0) {
        kepd_log(LOG_DAEMON, "cl_kepd_print fstat failed: %s\n, kepd_fd=%d", strerror(errno), fd);
        return;
    }
    kepd_log(LOG_DAEMON, "cl_kepd_printf, fstat: kepd_fd=%d, st_dev=%lu, st_ino=%lu, st_rdev=%lu\n",
             fd, (unsigned long)sb.st_dev, (unsigned long)sb.st_ino, (unsigned long)sb.st_rdev);
}

int cl_kepd_printf(const char *, ...) { return 0; }

void cl_kepd_reset_for_test()
{
    state_lock slk(state_mutex);
    std::lock_guard<std::mutex> lk(open_mutex);
    int fd = kepd_fd.exchange(-1);
    if (fd >= 0)
        close(fd);
    kepd_dev = nullptr;
    kepd_safety_active = 1;
    kepd_safety_enabled = 0;
    kepd_toc_forced = 0;
    last_safety_time = {0, 0};
    root_disk_monitor_disabled = 1;
}

void cl_kepd_set_syslog_for_test(kepd_syslog_fn fn)
{
    syslog_out = fn ? fn : default_syslog;
}
