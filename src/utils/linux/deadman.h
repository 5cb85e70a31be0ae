// Safety-timer device interface: the node's clock (time since boot in
// clock ticks) and its last line of defence (a deadline that, when it
// passes, resets the node).
//
// The clock's record, tick length and arithmetic are in
// utils/core/node_clock.h (included here); its reading, a request to this
// device, is defined with this interface. The cluster daemon's membership
// code arms the timer and keeps moving its deadline. Requests go to
// /dev/deadman when that device opens, else to the software device of
// deadman_soft.h, which keeps the same requests and argument records.
//
// Limits: the interface state is per process and not locked (only the
// select loop's thread changes the timer; any thread may read the clock).
// Results are 0 or the errno of the failed request unless said otherwise.
// A device that cannot be opened ends the process with status 1.
#pragma once

#include <stdint.h>
#include <sys/ioctl.h>

#include "utils/core/node_clock.h"

#ifdef __cplusplus
extern "C" {
#endif

// Root-disk status record of request 0x36.
struct kepd_root_disk_status {
    uint32_t interval;      // monitoring interval in force, seconds
    uint32_t healthy;       // 1 healthy, 0 failed
    uint32_t monitoring;    // non-zero: monitoring is on
};

#define KEPD_DEVICE_PATH "/dev/deadman"

// Device requests, ioctl group 'W'.
#define KEPD_GET_TSB            0x80105730UL  // struct tsb out
#define KEPD_ENABLE             0x40105731UL  // struct tsb deadline in
#define KEPD_DISABLE            0x00005732UL  // none
#define KEPD_UPDATE             0x40105733UL  // struct tsb deadline in
#define KEPD_SET_REBOOT         0x40105734UL  // none passed
#define KEPD_SET_PANIC          0x40105735UL  // none passed
#define KEPD_ROOT_DISK_STATUS   0x800c5736UL  // kepd_root_disk_status out
#define KEPD_ROOT_DISK_START    0x40045737UL  // uint32_t interval in
#define KEPD_ROOT_DISK_STOP     0x00005738UL  // none

// Microseconds that hm_exit(-1) allows before the node resets.
#define KEPD_HALT_WITHIN_USEC 8000000U

// Descriptor of the device, -1 before first use.
int cl_kepd_fd(void);

// Arms the timer with an absolute deadline (request 0x31) unless it is
// armed already, the mechanism is off or a reset is forced (then 0 and
// nothing sent). The timer stays marked armed even when the request fails.
int cl_kepd_enable_safety_time(uint64_t tsb_hi, uint64_t tsb_low);

// Disarms (request 0x32) unless a reset is forced (then 0, nothing sent).
int cl_kepd_disable_safety_time(void);

// Moves the deadline (request 0x33), arming first when needed, and stores
// the root disk's health (1 healthy, 0 failed) in *root_disk_ok. A device
// that lost its armed timer (EINVAL) is armed again with the same deadline.
// Does nothing (0) when the mechanism is off or a reset is forced.
int cl_kepd_update_safety_time(uint64_t tsb_hi, uint64_t tsb_low,
                               int *root_disk_ok);

// On expiry reboot (request 0x34) or panic (request 0x35) the node.
int cl_kepd_set_node_reboot(void);
int cl_kepd_set_node_panic(void);

// Switches the mechanism on (opening the device), or off (disarming an
// armed timer: the result is that of the disarm, else 0).
int cl_kepd_set_safety_on(void);
int cl_kepd_set_safety_off(void);

// 1 when the mechanism is on; 1 when it is on and the timer is armed.
int cl_kepd_is_safety_on(void);
int cl_kepd_can_safety_toc(void);

// Makes the node reset within usec microseconds: keeps an armed deadline
// that is not later, else moves (or arms) the deadline to now + usec; from
// then on the deadline never moves and the timer is never disarmed.
// Returns 0 (also when the mechanism is off, which does nothing).
int cl_kepd_force_toc_within(uint32_t usec);

// The longest a device that resets the node in software (a node without
// the driver) may start its reset ahead of the deadline, so that the reset
// is complete by then; 0 for the device's own bound. Taken at the next arm
// or move of the deadline; the driver resets at the deadline and ignores it.
void cl_kepd_set_reset_lead_limit(uint32_t usec);

// Root-disk monitoring: 0 on success, 1 on failure (logged to syslog).
int cl_kepd_enable_root_disk_monitor(uint32_t interval_sec);
int cl_kepd_disable_root_disk_monitor(void);
int cl_kepd_update_root_disk_monitor(uint32_t interval_sec);
// Fills *status; a failed root disk disarms the safety timer.
int cl_kepd_query_root_disk_monitor(struct kepd_root_disk_status *status);

// Writes the device's identity (fstat) to syslog.
void cl_kepd_print_fstat(void);
// Does nothing; returns 0.
int cl_kepd_printf(const char *fmt, ...);

#ifdef __cplusplus
}

// --- for tests ---

// Forgets the per-process interface state and closes the descriptor, so
// that the next request opens the device again, as at start.
void cl_kepd_reset_for_test();

// Replaces the syslog writer of this interface's lines (nullptr: syslog).
using kepd_syslog_fn = void (*)(int priority, const char *text);
void cl_kepd_set_syslog_for_test(kepd_syslog_fn fn);
#endif
