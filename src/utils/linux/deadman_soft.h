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
//    deadline passes while armed it resets the node as far as software
//    can: it kills every process of the node's reset group (below) at once
//    and, when the arming process is outside the group, that process with
//    every process found below it by parent links (stopping them all first
//    so that none escapes by forking); the killed threads get the
//    watchdog's real-time priority, so that a machine kept busy by other
//    real-time threads does not hold their end up; once they are gone it
//    takes the node's package addresses off (deadman_addrs.cpp: those the
//    network monitor recorded, and every IPv4 address on an alias label),
//    then it records the reset with the time it was complete. Only then
//    does it write its lines (what it did, when the reset began against
//    the deadline and how long it took; syslog without waiting), so that
//    a log slow to take them never holds the reset up.
//    It still acts when the armed process is stopped, hung or gone, and
//    runs at real-time priority when permitted. It exits when the timer is
//    disarmed. It starts ahead of the deadline (deadman_soft_lead_ticks),
//    so that the reset is complete by the deadline, as the driver's would be.
//  - what expiry does beyond that is the platform variable
//    HXDEADMAN_ON_EXPIRY's choice. Absent (or any other value) it is the
//    reset above and nothing more: the machine stays up, which is what a
//    node that shares its kernel with others (a test or demonstration
//    node) needs. "machine" asks for what /dev/deadman does, for a node
//    that is a machine of its own: the watchdog process arms the kernel's
//    watchdog device (/dev/watchdog) with a time-out that outlasts the
//    deadline, feeds it whenever the deadline moves and closes it with
//    the magic character when the timer is disarmed, so that a hung
//    kernel or a hung or killed watchdog process still ends in a reboot;
//    and at expiry, once the processes have ended, it reboots or panics
//    the machine as requests 0x34 and 0x35 chose (reboot unless panic was
//    chosen). Without a watchdog device it logs one line saying that the
//    node relies on the software reset alone. Every call on the machine
//    goes through deadman_soft_machine, which tests replace.
//  - the node's reset group is a cgroup v2 group named after the state file
//    (deadman_soft_group_name), made when missing. Arming moves the arming
//    process into it, together with the processes still found below it by
//    parent links; whatever they start from then on stays in the group,
//    also after its parent is gone (a daemon that detaches, a process whose
//    parent was killed). At expiry the watchdog ends the whole group at
//    once through its cgroup.kill, so no orphan of the node's daemon
//    outlives the reset. A launcher may start the daemon inside the group
//    from the beginning (deadman_soft_group_join), which also covers what
//    the daemon started and let go before it armed. Without a usable group
//    (no cgroup v2 hierarchy mounted in this mount namespace, a kernel
//    without cgroup.kill, no permission) arming logs one line saying so and
//    the reset ends only the processes found by parent links: an orphan
//    then lives on.
//  - a reboot leaves nothing mounted, so the reset, once the processes are
//    gone, also unmounts the file systems the node's packages mounted:
//    those listed in DEADMAN_SOFT_MOUNTS_NAME beside the state file
//    (deadman_mounts.cpp; the file system module's script keeps the list),
//    in the node's mount namespace, where the watchdog runs; the reset is
//    recorded after that (bounded by a wait, logged when it runs out);
//  - root-disk monitoring (requests 0x36-0x38): while the timer is armed
//    and monitoring is on, the watchdog checks the root disk once every
//    monitoring interval. A child of its own creates (or empties)
//    DEADMAN_SOFT_PROBE_NAME in the node's configuration directory
//    ($HMCONF, on the machine's root file system), writes one block to it
//    and flushes it to the disk. The disk is failed when a check fails (a
//    file system remounted read-only after errors, an I/O error) or has
//    not ended within the interval (a disk that no longer answers), and
//    healthy again once a check succeeds; each change is logged. The
//    watchdog itself never waits on the disk. Starting or stopping the
//    monitoring makes the disk healthy until the next check;
//  - any user opens the device, as anyone opens /dev/deadman read-only,
//    to read its clock; the state file stays root's (0600): a process of
//    another user never opens it (it could hold its lock), and every
//    request of such a process but the clock's is refused with EPERM.
//
// Limits: one armed timer per node (the last arm wins): a daemon restarted
// before its predecessor's deadline takes the timer over, and the reset
// group with it. The watchdog runs in a forked child of a possibly threaded
// process, so it uses system calls only (no allocation, no stdio, no
// syslog(3)).
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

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
// platform file names no HMRUN. $HMRUN is a memory file system (/run): a
// reset looks up the files beside the record (the list of mounts, the
// addresses) after the processes have ended and before it records its
// end, and in a directory on a busy disk that look-up has waited 0.7 s
// for the directory's block, past the deadline.
#define DEADMAN_SOFT_STATE_NAME ".deadman_state"
#define DEADMAN_SOFT_DEFAULT_DIR "/run/hexmoor"
#define DEADMAN_SOFT_DEFAULT_STATE "/run/hexmoor/deadman.state"
#define DEADMAN_SOFT_PATH_MAX 200
// How long before the deadline the watchdog starts its reset: more than
// the group's end and the addresses take on a loaded machine (tens of
// milliseconds, 370 ms seen once), far less than the deadline's distance
// from the last advance of a node that is still a member.
#define DEADMAN_SOFT_LEAD_USEC 400000
// Nor more than this share of how far ahead the owner set the deadline when
// it last moved it: a member that is still alive moves it again before it
// passes, but while its cluster re-forms only late in that stretch (at a
// member time-out of 1 s, a fixed lead would take the survivors' own reset
// ahead of their next move).
#define DEADMAN_SOFT_LEAD_SHARE 8
// Nor more than the owner allows (limit_usec, 0 for no bound of its own):
// the survivors of a lost member re-form in what the safety time leaves
// them before their own deadline, and the lead comes out of that too.
// The watchdog's lead in ticks for a deadline (hi, low) first seen at tick
// moved_at: DEADMAN_SOFT_LEAD_USEC, at most the share above of the span and
// the owner's limit.
uint64_t deadman_soft_lead_ticks(uint64_t deadline_hi, uint64_t deadline_low, uint64_t moved_at, uint64_t tick_usec,
                                 uint32_t limit_usec = 0);
// The owner's limit, which its next arm or move records in the state
// (lead_limit_usec); 0 for none.  A process-wide setting of the owner.
void deadman_soft_set_lead_limit(uint32_t usec);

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
    uint64_t last_reset_ticks; // the clock (rounded up) when the last reset was complete:
                               // its processes ended, its addresses off
    uint32_t lead_limit_usec;  // the longest lead the owner allows (0: none), from its last arm or move
};

// The list of the file systems a reset unmounts, in the state file's
// directory ($HMRUN/.reset_mounts): lines "<major>:<minor> <directory>"
// (the file system of that block device mounted there) or "- <directory>"
// (whatever is mounted there).
#define DEADMAN_SOFT_MOUNTS_NAME ".reset_mounts"

// Size of the encoded record in the state file.
#define DEADMAN_SOFT_RECORD_LEN 88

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

// The file the root-disk check writes: DEADMAN_SOFT_PROBE_NAME in $HMCONF
// (in DEADMAN_SOFT_PROBE_DEFAULT_DIR when the platform file names none),
// or path ("" goes back to that). Read when a watchdog starts. 0, or -1
// with ENAMETOOLONG.
#define DEADMAN_SOFT_PROBE_NAME ".root_disk_check"
#define DEADMAN_SOFT_PROBE_DEFAULT_DIR "/etc/hxcluster"
int deadman_soft_set_probe_path(const char *path);

// Forgets the armed timer, as a driver that lost it: 0, or -1 with errno.
int deadman_soft_drop_timer();

// --- the node's reset group (for launchers, tools and tests) ---

// Directory of the reset groups below the cgroup v2 hierarchy's root.
#define DEADMAN_SOFT_GROUP_PARENT "hexmoor"
#define DEADMAN_SOFT_GROUP_MAX 512

// The reset group of the node whose state file is state_path, relative to
// the hierarchy's root: "hexmoor/<the path with every character other than
// letters, digits, '.', '-' and '_' made '_', at most its last 150>.<8 hex
// digits of a hash of the whole path>". 0, or -1 with ENAMETOOLONG when it
// does not fit size bytes.
int deadman_soft_group_name(const char *state_path, char *buf, size_t size);

// The reset group's directory in this mount namespace (the cgroup v2
// mount point, then the name), made with its parent when missing. 0, or -1
// with errno: ENOENT when no cgroup v2 hierarchy is mounted or the kernel
// has no cgroup.kill, ENAMETOOLONG, or mkdir's error.
int deadman_soft_group_dir(const char *state_path, char *buf, size_t size);

// The calls below use system calls only (a forked child of a threaded
// process may make them). dir is a directory from deadman_soft_group_dir.

// Reads a small kernel file (a /proc or cgroup file) that fd has open:
// what one read(2) gives, at most size - 1 bytes, into buf with a NUL
// after it; closes fd. The byte count, or 0 or less when nothing was read
// (-1 also for fd < 0, which is not closed).
ssize_t deadman_soft_read_text(int fd, char *buf, size_t size);

// Gives a thread that was just killed the caller's real-time priority (the
// watchdog's), so that it ends ahead of whatever else keeps the machine
// busy: a dying thread needs the processor once more to end, and one of
// ordinary priority waits behind every real-time thread of the machine.
// Nothing when the caller has no real-time priority or the thread is gone.
void deadman_soft_raise_dying(pid_t tid);

// Moves process pid (0: the caller) into the group: 0, or -1 with errno.
int deadman_soft_group_join(const char *dir, pid_t pid);

// Moves the caller out of the group, to its parent or else the hierarchy's
// root: 0, or -1 with errno.
int deadman_soft_group_leave(const char *dir);

// Kills every process of the group at once (cgroup.kill) and waits, at
// most wait_ms, until it holds none. Returns the number of processes it
// held (their pids in pids, at most max of them), or -1 with errno when
// the group could not be killed.
int deadman_soft_group_kill(const char *dir, uint32_t *pids, int max, int wait_ms);

// Kills what is left in the group, waits (at most wait_ms) until it holds
// no process and removes it. 0, also when it does not exist; -1 with errno
// when it could not be removed (EBUSY: processes remain).
int deadman_soft_group_remove(const char *dir, int wait_ms);

// The path of the list of mounts beside state_path: 0, or -1 with
// ENAMETOOLONG when it does not fit size bytes.
int deadman_soft_mounts_path(const char *state_path, char *buf, size_t size);

// One line of the list (len bytes, without its newline): 1 with the
// directory at line + *dir_at (it runs to the end of the line and begins
// with '/'), *by_device 1 with the device number in *dev or 0 for "-";
// 0 for a line of no form.
int deadman_soft_mounts_line(const char *line, size_t len, size_t *dir_at, int *by_device, dev_t *dev);

// Unmounts every file system the list at path names that is still mounted
// in this mount namespace (a busy one is detached), then empties the list;
// system calls only. The work runs in a child that this call waits for at
// most wait_ms. The number unmounted (0 also without a list), or -1 with
// errno (ETIMEDOUT when the wait ran out: the list is left as it was).
int deadman_soft_unmount_listed(const char *path, int wait_ms);

// Whether arming uses the reset group (1, the default) or relies on parent
// links alone (0): tests that arm from their own process switch it off, so
// that the test program never moves into a group.
void deadman_soft_use_group(int on);

// Makes the next request of this number from this process fail with err
// (0 clears it).
void deadman_soft_inject_error(unsigned long request, int err);

// --- what expiry does (HXDEADMAN_ON_EXPIRY) ---

#define DEADMAN_SOFT_EXPIRY_VAR "HXDEADMAN_ON_EXPIRY"
#define DEADMAN_SOFT_WATCHDOG_PATH "/dev/watchdog"
#define DEADMAN_SOFT_EXPIRY_MACHINE_TEXT "machine"
enum {
    DEADMAN_SOFT_EXPIRY_PLATFORM = -1, // as the platform variable says
    DEADMAN_SOFT_EXPIRY_PROCESSES = 0, // end the processes, take the addresses off
    DEADMAN_SOFT_EXPIRY_MACHINE = 1,   // that, the kernel's watchdog and a reboot or panic
};
// Overrides the platform variable for the watchdogs this process starts
// from now on (DEADMAN_SOFT_EXPIRY_PLATFORM: back to the variable).
void deadman_soft_set_expiry(int expiry);
// The choice a watchdog started now would run with.
int deadman_soft_expiry(void);

// The machine's side of the reset. Every call is made by the watchdog
// process, so each uses system calls only.
struct deadman_soft_machine {
    // Opens the kernel's watchdog device: a descriptor, or -1 with errno
    // (ENOENT: the node has none).
    int (*watchdog_open)(void);
    // Sets its time-out in seconds: 0, or -1 with errno.
    int (*watchdog_set_timeout)(int fd, int seconds);
    // Feeds it: 0, or -1 with errno.
    int (*watchdog_feed)(int fd);
    // Writes the magic character, so that the close stops it, and closes.
    void (*watchdog_close)(int fd);
    // Reboots (panic 0) or panics (1) the machine: returns only when that
    // failed.
    void (*restart)(int panic);
};
// The real calls: /dev/watchdog and its ioctls, reboot(2), the magic
// SysRq crash. Opening and closing the device and the restart first write
// a line "deadman: machine: <call>" where the watchdog writes its own (no
// other call can be made without the open).
const deadman_soft_machine *deadman_soft_real_machine(void);
// Uses m (nullptr: the real calls) in the watchdogs started from now on.
void deadman_soft_set_machine(const deadman_soft_machine *m);

// --- the package addresses a reset takes off (deadman_addrs.cpp) ---

struct deadman_soft_addr {
    char ifname[16];      // the interface (an alias name counts as its own)
    int family;           // AF_INET or AF_INET6
    uint8_t addr[16];     // network order (the first 4 bytes for AF_INET)
    uint8_t prefix_len;
};
#define DEADMAN_SOFT_ADDRS_MAX 256
#define DEADMAN_SOFT_ADDRS_SUFFIX ".addrs"

// The node's record of package addresses: "<state file>.addrs".
const char *deadman_soft_addresses_path(void);
// Replaces the record at path with addrs[0..count): 0, or -1 with errno
// (EINVAL: a count above DEADMAN_SOFT_ADDRS_MAX or an address that is
// none; the record is then unchanged).
int deadman_soft_write_addresses(const char *path, const deadman_soft_addr *addrs, int count);
// Reads the record at path (at most max addresses): their count, 0 when
// there is no record.
int deadman_soft_read_addresses(const char *path, deadman_soft_addr *addrs, int max);
// Takes off, in the caller's network namespace, every address of the
// record at path and every IPv4 address on an alias label ("<intf>:<n>"),
// then removes the record. System calls only. The number of addresses
// taken off, or -1 with errno when no routing socket opens.
int deadman_soft_remove_addresses(const char *path);
// Whether a reset takes the addresses off (1, the default) or leaves them
// (0): a test program whose network namespace is the machine's own
// switches it off.
void deadman_soft_use_addresses(int on);
