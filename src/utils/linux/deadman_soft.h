// Device boundary of the safety timer, and the software device that stands
// in for /dev/deadman on nodes without the driver (this machine, CI).
//
// deadman.cpp talks to a device only through the kepd_device table: the
// hardware entry opens /dev/deadman and passes requests to ioctl(2); the
// software entry answers the same requests (deadman.h, group 'W' 0x30-0x38)
// with the same argument records:
//  - the clock is CLOCK_BOOTTIME in clock ticks, never going backwards;
//  - the timer (armed, deadline, arming process), the reboot/panic choice
//    and root-disk monitoring live in one small state file per node, so
//    every process of the node sees one device; each request takes an
//    exclusive flock on it;
//  - arming starts a watchdog process, detached from the arming process
//    (its own session, not its descendant), that polls the state; when the
//    deadline passes while armed it logs one line and kills the arming
//    process and every process it started with SIGKILL (stopping them all
//    first so that none escapes by forking). It still acts when the armed
//    process is stopped or hung. It never reboots or panics the machine and
//    never touches a hardware watchdog. It exits when the timer is disarmed.
//  - the root disk reports healthy unless a test marks it failed.
//
// Limits: one armed timer per node (the last arm wins). The watchdog runs
// in a forked child of a possibly threaded process, so it uses system calls
// only (no allocation, no stdio, no syslog(3)).
#pragma once

#include <stdint.h>

struct kepd_device {
    const char *name;
    // Opens the device: a descriptor, or -1 with errno.
    int (*open)(void);
    // Sends one request: 0, or -1 with errno.
    int (*ioctl)(int fd, unsigned long request, void *arg);
    // Path for messages.
    const char *(*path)(void);
};

// /dev/deadman through ioctl(2).
const kepd_device *kepd_hw_device();
// The software device.
const kepd_device *kepd_soft_device();

// The state file is $HMRUN/.deadman_state, or the default below when the
// platform file names no HMRUN.
#define DEADMAN_SOFT_STATE_NAME ".deadman_state"
#define DEADMAN_SOFT_DEFAULT_DIR "/run/hexmoor"
#define DEADMAN_SOFT_DEFAULT_STATE "/run/hexmoor/deadman.state"
#define DEADMAN_SOFT_PATH_MAX 200

// The device state as kept in the state file (host form).
struct deadman_soft_state {
    uint32_t armed;
    uint32_t on_expiry;        // 0 not chosen, 1 reboot, 2 panic
    uint64_t deadline_hi;
    uint64_t deadline_low;
    uint32_t owner_pid;        // the process that armed the timer
    uint64_t owner_start;      // its start time (/proc stat), against pid reuse
    uint32_t root_disk_ok;
    uint32_t monitoring;
    uint32_t monitor_interval;
    uint32_t resets;           // expiries acted upon
    uint32_t last_reset_pid;
    uint32_t arm_requests;     // counts of requests 0x31, 0x33, 0x32
    uint32_t move_requests;
    uint32_t disarm_requests;
};

// Size of the encoded record in the state file.
#define DEADMAN_SOFT_RECORD_LEN 80

// Encodes / decodes the record (big-endian, field by field). Decode returns
// -1 for a short record or a wrong magic or version.
void deadman_soft_encode(const deadman_soft_state *st, uint8_t *buf);
int deadman_soft_decode(const uint8_t *buf, uint32_t len, deadman_soft_state *st);

// --- for tests and tools ---

// Uses this state file ("" goes back to the default; and "<path>.log" for the watchdog's lines,
// "<path>.wd" as its liveness lock) instead of the default; syslog_path is
// the datagram socket for the watchdog's syslog line ("" for none; the
// default is /dev/log). Takes effect at the next open of the device.
// 0, or -1 with ENAMETOOLONG.
int deadman_soft_configure(const char *state_path, const char *syslog_path);

// Reads the device state: 0, or -1 with errno.
int deadman_soft_read(deadman_soft_state *st);

// Marks the root disk healthy (1) or failed (0): 0, or -1 with errno.
int deadman_soft_set_root_disk(int healthy);

// Forgets the armed timer, as a driver that lost it: 0, or -1 with errno.
int deadman_soft_drop_timer();

// Makes the next request of this number from this process fail with err
// (0 clears it).
void deadman_soft_inject_error(unsigned long request, int err);
