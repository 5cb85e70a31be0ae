// Software safety-timer device and the /dev/deadman boundary: see
// deadman_soft.h for what it promises and its limits.
#include "utils/linux/deadman_soft.h"

#include "utils/linux/deadman.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/platform_vars.h"

#include <algorithm>
#include <atomic>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/reboot.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "utils/core/hm_be.h"

namespace {

// ---------------------------------------------------------------- hardware

int hw_open() { return open(KEPD_DEVICE_PATH, O_RDONLY | O_CLOEXEC); }

int hw_ioctl(int fd, unsigned long request, void *arg)
{
    return ioctl(fd, request, arg) < 0 ? -1 : 0;
}

const char *hw_path() { return KEPD_DEVICE_PATH; }

const kepd_device hw_dev = {"deadman", hw_open, hw_ioctl, hw_path};

// ---------------------------------------------------------- configuration

char state_path[DEADMAN_SOFT_PATH_MAX] = "";
char syslog_path[DEADMAN_SOFT_PATH_MAX] = "/dev/log";

const uint32_t STATE_MAGIC = 0x484d444d; // "HMDM"
const uint32_t STATE_VERSION = 2;
// The owner's bound on the watchdog's lead (deadman_soft_set_lead_limit).
uint32_t owner_lead_limit_usec = 0;
const uint64_t WATCHDOG_POLL_NS = 20 * 1000 * 1000;
const int KILL_ROUNDS_MAX = 50;
const int TREE_MAX = 4096;
// How long the watchdog waits for a killed group to empty.
const int GROUP_EMPTY_WAIT_MS = 2000;
// How long it waits for the node's package file systems to unmount.
const int MOUNTS_WAIT_MS = 2000;

// Whether arming moves the daemon into the node's reset group.
std::atomic<int> use_group{1};
// Whether a reset takes the node's package addresses off.
std::atomic<int> use_addresses{1};
// The expiry choice when set here, else -1 (the platform variable).
std::atomic<int> expiry_override{DEADMAN_SOFT_EXPIRY_PLATFORM};

// The node's state file: the configured one, else $HMRUN/.deadman_state,
// else the default. Resolved once per process (the platform file names
// the same directory to every process of the node).
char resolved_path[DEADMAN_SOFT_PATH_MAX] = "";

const char *current_state_path()
{
    if (state_path[0])
        return state_path;
    if (!resolved_path[0]) {
        char run[PLATFORM_VAR_BUF_SIZE];
        if (get_run_dir(run) == 0 && run[0] &&
            strlen(run) + sizeof DEADMAN_SOFT_STATE_NAME + 1 < sizeof resolved_path)
            snprintf(resolved_path, sizeof resolved_path, "%s/%s", run, DEADMAN_SOFT_STATE_NAME);
        else
            snprintf(resolved_path, sizeof resolved_path, "%s", DEADMAN_SOFT_DEFAULT_STATE);
    }
    return resolved_path;
}

// Copies src and suffix into dst (size DEADMAN_SOFT_PATH_MAX + 8); no
// allocation, so the watchdog may use it.
void path_with_suffix(char *dst, size_t size, const char *src, const char *suffix)
{
    size_t n = 0;
    for (; src[n] && n + 1 < size; n++)
        dst[n] = src[n];
    for (size_t i = 0; suffix[i] && n + 1 < size; i++)
        dst[n++] = suffix[i];
    dst[n] = 0;
}

// ------------------------------------------------------------------ clock

uint64_t boot_usec()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return (uint64_t)ts.tv_sec * 1000000u + (uint64_t)ts.tv_nsec / 1000u;
}

uint64_t boot_ticks(uint64_t tick_usec) { return boot_usec() / tick_usec; }

std::atomic<uint64_t> last_ticks{0};

// The clock never goes backwards, even across a stepped CLOCK_BOOTTIME.
uint64_t soft_now()
{
    uint64_t now = boot_ticks(kepd_tick_usec());
    uint64_t prev = last_ticks.load(std::memory_order_relaxed);
    while (now > prev && !last_ticks.compare_exchange_weak(prev, now))
        ;
    return now > prev ? now : prev;
}

// ------------------------------------------------------- record encoding

void state_init(deadman_soft_state *st)
{
    memset(st, 0, sizeof *st);
    st->root_disk_ok = 1;
}

// Reads the record under the caller's lock; an empty or foreign file is a
// device that was never used.
void state_load(int fd, deadman_soft_state *st)
{
    uint8_t buf[DEADMAN_SOFT_RECORD_LEN];
    ssize_t n = pread(fd, buf, sizeof buf, 0);
    if (n != (ssize_t)sizeof buf || deadman_soft_decode(buf, (uint32_t)n, st) < 0)
        state_init(st);
}

int state_store(int fd, const deadman_soft_state *st)
{
    uint8_t buf[DEADMAN_SOFT_RECORD_LEN];
    deadman_soft_encode(st, buf);
    return pwrite(fd, buf, sizeof buf, 0) == (ssize_t)sizeof buf ? 0 : -1;
}

int flock_retry(int fd, int op)
{
    int rc;
    do
        rc = flock(fd, op);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// ------------------------------------------- process table (system calls)

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

bool parse_u64(const char *s, uint64_t *out)
{
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++)
        v = v * 10 + (uint64_t)(*s - '0');
    *out = v;
    return *s == 0 || *s == ' ';
}

// "/proc/<pid>/<file>" into path (room for 40; file at most 8 characters).
void proc_path(char *path, uint32_t pid, const char *file)
{
    memcpy(path, "/proc/", 6);
    char num[16];
    int len = 0;
    do {
        num[len++] = (char)('0' + pid % 10);
        pid /= 10;
    } while (pid);
    int p = 6;
    while (len)
        path[p++] = num[--len];
    path[p++] = '/';
    memcpy(path + p, file, strlen(file) + 1);
}

// Parent and start time of a process from /proc/<pid>/stat.
bool proc_stat(uint32_t pid, uint32_t *ppid, uint64_t *start)
{
    char path[40];
    proc_path(path, pid, "stat");

    char buf[1024];
    ssize_t n = deadman_soft_read_text(open(path, O_RDONLY | O_CLOEXEC), buf, sizeof buf);
    if (n <= 0)
        return false;
    size_t at = 0, flen = 0;
    uint64_t val;
    if (!hm_proc_stat_field(buf, (size_t)n, 4, &at, &flen) || !parse_u64(buf + at, &val))
        return false;
    *ppid = (uint32_t)val;
    if (!hm_proc_stat_field(buf, (size_t)n, 22, &at, &flen) || !parse_u64(buf + at, &val))
        return false;
    *start = val;
    return true;
}

// ------------------------------------------------------------- watchdog

// A line buffer for the watchdog, which may not allocate.
struct line_buf {
    char b[400];
    size_t n = 0;
    void s(const char *t)
    {
        while (*t && n + 1 < sizeof b)
            b[n++] = *t++;
        b[n] = 0;
    }
    void u(uint64_t v)
    {
        char d[24];
        int k = 0;
        do {
            d[k++] = (char)('0' + v % 10);
            v /= 10;
        } while (v);
        while (k && n + 1 < sizeof b)
            b[n++] = d[--k];
        b[n] = 0;
    }
};

// What the watchdog needs, copied before fork.
struct wd_paths {
    char state[DEADMAN_SOFT_PATH_MAX];
    char log[DEADMAN_SOFT_PATH_MAX + 8];
    char syslog[DEADMAN_SOFT_PATH_MAX];
    // The reset group's directory and name ("" without a usable group).
    char group[DEADMAN_SOFT_GROUP_MAX];
    char group_name[DEADMAN_SOFT_GROUP_MAX];
    // The record of package addresses ("" when a reset leaves them).
    char addrs[DEADMAN_SOFT_PATH_MAX + 8];
    int expiry;
    deadman_soft_machine machine;
    // The list of the node's package mounts ("" when its path is too long).
    char mounts[DEADMAN_SOFT_PATH_MAX + 16];
    // The file of the root-disk check.
    char probe[DEADMAN_SOFT_PATH_MAX + 24];
    uint64_t tick_usec;
};

void wd_log(const wd_paths *wp, const char *text)
{
    int fd = open(wp->log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        ssize_t rc = write(fd, text, strlen(text));
        (void)rc;
        close(fd);
    }
    if (!wp->syslog[0])
        return;
    int s = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return;
    struct sockaddr_un sun;
    memset(&sun, 0, sizeof sun);
    sun.sun_family = AF_UNIX;
    size_t plen = strlen(wp->syslog);
    if (plen < sizeof sun.sun_path) {
        memcpy(sun.sun_path, wp->syslog, plen);
        line_buf m;
        m.s("<");
        m.u(3 << 3 | 2); // daemon facility, critical
        m.s(">hxdeadman[");
        m.u((uint64_t)getpid());
        m.s("]: ");
        m.s(text);
        if (m.n && m.b[m.n - 1] == '\n')
            m.b[--m.n] = 0;
        // A syslog that does not take the line (its queue full, the daemon
        // hung) loses it: the watchdog does not wait for it.
        sendto(s, m.b, m.n, MSG_NOSIGNAL | MSG_DONTWAIT, (struct sockaddr *)&sun, sizeof sun);
    }
    close(s);
}

// ------------------------------------------------------ the machine's side

// The watchdog's own paths, for the lines of the real machine calls.
const wd_paths *machine_log_paths = nullptr;

void machine_note(const char *call)
{
    if (!machine_log_paths)
        return;
    line_buf m;
    m.s("deadman: machine: ");
    m.s(call);
    m.s("\n");
    wd_log(machine_log_paths, m.b);
}

int real_watchdog_open()
{
    machine_note("open " DEADMAN_SOFT_WATCHDOG_PATH);
    return open(DEADMAN_SOFT_WATCHDOG_PATH, O_WRONLY | O_CLOEXEC);
}

int real_watchdog_set_timeout(int fd, int seconds)
{
    int v = seconds;
    return ioctl(fd, WDIOC_SETTIMEOUT, &v) < 0 ? -1 : 0;
}

int real_watchdog_feed(int fd)
{
    int dummy = 0;
    return ioctl(fd, WDIOC_KEEPALIVE, &dummy) < 0 ? -1 : 0;
}

void real_watchdog_close(int fd)
{
    machine_note("close " DEADMAN_SOFT_WATCHDOG_PATH " with the magic character");
    ssize_t rc = write(fd, "V", 1);
    (void)rc;
    close(fd);
}

void real_restart(int panic)
{
    machine_note(panic ? "panic" : "reboot");
    sync();
    if (panic) {
        int fd = open("/proc/sysrq-trigger", O_WRONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t rc = write(fd, "c", 1);
            (void)rc;
            close(fd);
        }
        return;
    }
    reboot(RB_AUTOBOOT);
}

const deadman_soft_machine real_machine = {real_watchdog_open, real_watchdog_set_timeout, real_watchdog_feed,
                                           real_watchdog_close, real_restart};
// The calls the watchdogs started from now on make (set by a test before
// it arms).
deadman_soft_machine machine_in_use = real_machine;

// Calls fn with each entry of the directory whose name is a number (the
// processes of /proc, the threads of /proc/<pid>/task), through
// getdents64: system calls only. False when the directory cannot be opened.
template <typename Fn> bool each_number_in(const char *dir, Fn fn)
{
    int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0)
        return false;
    static char dbuf[8192];
    for (;;) {
        long n = syscall(SYS_getdents64, dfd, dbuf, sizeof dbuf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto *d = (linux_dirent64 *)(dbuf + off);
            off += d->d_reclen;
            uint64_t v;
            if (parse_u64(d->d_name, &v))
                fn(v);
        }
    }
    close(dfd);
    return true;
}

// Walks the owner and every process it started, found by parent links in
// /proc until a whole pass finds no new one, calling act on each process
// as it is found (the owner first); the set ends in set[0..count). Acting
// at once keeps a forking child from escaping between passes: a stopped
// or moved process starts no child outside the set. Returns the count.
uint32_t tree_set[TREE_MAX];

int walk_tree(uint32_t owner, void (*act)(uint32_t pid, const void *arg), const void *arg)
{
    uint32_t *set = tree_set;
    int count = 0;
    uint32_t self = (uint32_t)getpid();
    set[count++] = owner;
    act(owner, arg);

    for (int round = 0; round < KILL_ROUNDS_MAX; round++) {
        bool grew = false;
        const bool listed = each_number_in("/proc", [&](uint64_t pid) {
            if (pid == self)
                return;
            bool known = false;
            for (int i = 0; i < count && !known; i++)
                known = set[i] == pid;
            uint32_t ppid;
            uint64_t start;
            if (known || !proc_stat((uint32_t)pid, &ppid, &start))
                return;
            bool child = false;
            for (int i = 0; i < count && !child; i++)
                child = set[i] == ppid;
            if (child && count < TREE_MAX) {
                set[count++] = (uint32_t)pid;
                act((uint32_t)pid, arg);
                grew = true;
            }
        });
        if (!listed || !grew)
            break;
    }
    return count;
}

void stop_one(uint32_t pid, const void *) { kill((pid_t)pid, SIGSTOP); }

// Whether the process has ended: gone, or a zombie waiting for its parent.
bool ended(uint32_t pid)
{
    char path[40];
    proc_path(path, pid, "stat");
    char buf[512];
    ssize_t n = deadman_soft_read_text(open(path, O_RDONLY | O_CLOEXEC), buf, sizeof buf);
    size_t at = 0, flen = 0;
    if (n <= 0 || !hm_proc_stat_field(buf, (size_t)n, 3, &at, &flen))
        return true;
    return flen > 0 && (buf[at] == 'Z' || buf[at] == 'X');
}

// The threads of a process that was just killed, raised so that they end
// at once (deadman_soft_raise_dying).
void raise_threads_of(uint32_t pid)
{
    char path[40];
    proc_path(path, pid, "task");
    each_number_in(path, [](uint64_t tid) { deadman_soft_raise_dying((pid_t)tid); });
}

// Stops the owner and every process it started, kills them all and waits
// (at most wait_ms) until they have ended: what follows a reset (the
// addresses, a restart) comes after them. Returns the number killed.
int kill_tree(uint32_t owner, int wait_ms)
{
    int count = walk_tree(owner, stop_one, nullptr);
    for (int i = 0; i < count; i++)
        kill((pid_t)tree_set[i], SIGKILL);
    for (int i = 0; i < count; i++)
        raise_threads_of(tree_set[i]);
    const int step_ms = 5;
    for (int waited = 0, i = 0; i < count && waited < wait_ms;) {
        if (ended(tree_set[i])) {
            i++;
            continue;
        }
        struct timespec ts = {0, step_ms * 1000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        waited += step_ms;
    }
    return count;
}

void join_one(uint32_t pid, const void *arg)
{
    deadman_soft_group_join(static_cast<const char *>(arg), (pid_t)pid);
}

uint32_t group_set[TREE_MAX];

bool in_set(const uint32_t *set, int count, uint32_t pid)
{
    for (int i = 0; i < count; i++)
        if (set[i] == pid)
            return true;
    return false;
}

// The lines of a reset, written once it is complete: a log that is slow
// to take them (its disk busy, a syslog queue full) must not hold up the
// end of the node's processes, its addresses or its mounts.
struct reset_lines {
    line_buf held[8];
    int n = 0;
    bool holding = false;
    void flush(const wd_paths *wp)
    {
        holding = false;
        for (int i = 0; i < n; i++)
            wd_log(wp, held[i].b);
        n = 0;
    }
} held_lines;

// A line of the watchdog: held while a reset runs, else written at once.
void wd_line(const wd_paths *wp, const char *text)
{
    if (!held_lines.holding) {
        wd_log(wp, text);
    } else if (held_lines.n < (int)(sizeof held_lines.held / sizeof held_lines.held[0])) {
        held_lines.held[held_lines.n].n = 0;
        held_lines.held[held_lines.n++].s(text);
    }
}

// The node's package file systems, once its processes are gone.
void unmount_listed(const wd_paths *wp)
{
    if (!wp->mounts[0])
        return;
    int n = deadman_soft_unmount_listed(wp->mounts, MOUNTS_WAIT_MS);
    if (n == 0)
        return;
    line_buf m;
    if (n > 0) {
        m.s("deadman: unmounted ");
        m.u((uint64_t)n);
        m.s(" file systems of the node's packages\n");
    } else {
        m.s("deadman: the file systems listed in ");
        m.s(wp->mounts);
        m.s(errno == ETIMEDOUT ? " did not unmount in time\n" : " could not be unmounted\n");
    }
    wd_line(wp, m.b);
}

// When the reset began against its deadline, and how long it took: a
// reset complete only after the deadline may have let the survivors take
// over while something of the node still ran.
void log_reset_timing(const wd_paths *wp, const deadman_soft_state *st, uint64_t began, uint64_t done)
{
    const uint64_t deadline = st->deadline_low * wp->tick_usec;
    line_buf m;
    m.s("deadman: the reset began ");
    m.u((began > deadline ? began - deadline : deadline - began) / 1000u);
    m.s(began > deadline ? " ms after the deadline" : " ms before the deadline");
    m.s(" and was complete ");
    m.u((done - began) / 1000u);
    m.s(" ms later");
    m.s(done > deadline ? ", after the deadline\n" : "\n");
    wd_log(wp, m.b);
}

void wd_fire(const wd_paths *wp, deadman_soft_state *st)
{
    const uint64_t began = boot_usec();
    held_lines.n = 0;
    held_lines.holding = true;
    uint32_t ppid;
    uint64_t start = 0;
    bool alive = st->owner_pid && proc_stat(st->owner_pid, &ppid, &start) &&
                 start == st->owner_start;
    // The whole group first: the owner and everything the node's daemon
    // started, orphans included, end at once. An owner outside its group
    // (it could not join) is then ended with its tree as without a group.
    int in_group = wp->group[0]
                       ? deadman_soft_group_kill(wp->group, group_set, TREE_MAX, GROUP_EMPTY_WAIT_MS)
                       : -1;
    bool owner_in = in_group > 0 && in_set(group_set, in_group, st->owner_pid);
    int others = in_group > 0 ? in_group - (owner_in ? 1 : 0) : 0;
    if (alive && !owner_in) {
        int n = kill_tree(st->owner_pid, GROUP_EMPTY_WAIT_MS);
        for (int i = 1; i < n; i++)
            if (in_group <= 0 || !in_set(group_set, in_group, tree_set[i]))
                others++;
    }
    line_buf m;
    m.s("deadman: safety timer expired, resetting the node (");
    m.s(st->on_expiry == 2 ? "panic" : "reboot");
    m.s("): ");
    if (alive || owner_in) {
        m.s("killed process ");
        m.u(st->owner_pid);
        m.s(" and ");
        m.u((uint64_t)others);
        m.s(" processes it started");
        if (in_group >= 0) {
            m.s(", in reset group ");
            m.s(wp->group_name);
        }
        m.s("\n");
        wd_line(wp, m.b);
    } else {
        m.s("process ");
        m.u(st->owner_pid);
        m.s(" that armed it is gone\n");
        wd_line(wp, m.b);
        if (in_group >= 0) {
            line_buf g;
            if (others > 0) {
                g.s("deadman: killed the ");
                g.u((uint64_t)others);
                g.s(" processes it left in reset group ");
            } else {
                g.s("deadman: it left no process in reset group ");
            }
            g.s(wp->group_name);
            g.s("\n");
            wd_line(wp, g.b);
        }
    }
    if (wp->group[0] && in_group < 0) {
        line_buf g;
        g.s("deadman: reset group ");
        g.s(wp->group_name);
        g.s(" could not be killed: processes that left the tree live on\n");
        wd_line(wp, g.b);
    }
    if (wp->expiry == DEADMAN_SOFT_EXPIRY_MACHINE) {
        // The processes have ended (the group is empty or its wait ran
        // out): now the machine, as the hardware device would.
        line_buf r;
        r.s("deadman: restarting the machine (");
        r.s(st->on_expiry == 2 ? "panic" : "reboot");
        r.s(")\n");
        held_lines.flush(wp);
        wd_log(wp, r.b);
        wp->machine.restart(st->on_expiry == 2 ? 1 : 0);
        wd_log(wp, "deadman: the machine did not restart: the reset ends the processes, addresses and mounts only\n");
    }
    // Only once nothing of the node runs, so that no monitor can put an
    // address back after it was taken off.
    if (wp->addrs[0]) {
        int n = deadman_soft_remove_addresses(wp->addrs);
        line_buf a;
        if (n < 0) {
            a.s("deadman: the package addresses could not be taken off (no routing socket)\n");
        } else {
            a.s("deadman: took off ");
            a.u((uint64_t)n);
            a.s(" package addresses\n");
        }
        wd_line(wp, a.b);
    }
    unmount_listed(wp);
    st->armed = 0;
    st->resets++;
    st->last_reset_pid = st->owner_pid;
    // Rounded up to the next tick: the record never says the reset was
    // complete before it was.
    const uint64_t done = boot_usec();
    st->last_reset_ticks = done / wp->tick_usec + 1;
    held_lines.flush(wp);
    log_reset_timing(wp, st, began, done);
}

// The kernel's watchdog device while the watchdog process holds it: its
// time-out always outlasts the deadline (whole seconds, one more for the
// device's own rounding) and it is fed at every move of the deadline, so
// it fires only when this process can no longer reset the node on time.
struct kernel_watchdog {
    int fd = -1;
    int timeout_s = 0;
    uint64_t fed_hi = 0, fed_low = 0;
    uint32_t fed_moves = 0, fed_arms = 0;
    bool first = true;

    void open_device(const wd_paths *wp)
    {
        fd = wp->machine.watchdog_open();
        if (fd >= 0)
            return;
        wd_log(wp, "deadman: no kernel watchdog device (" DEADMAN_SOFT_WATCHDOG_PATH
                   "): the node relies on the software reset alone\n");
    }

    void follow(const wd_paths *wp, const deadman_soft_state &st, uint64_t remain_ticks)
    {
        if (fd < 0)
            return;
        if (!first && st.deadline_hi == fed_hi && st.deadline_low == fed_low && st.move_requests == fed_moves &&
            st.arm_requests == fed_arms)
            return;
        first = false;
        fed_hi = st.deadline_hi;
        fed_low = st.deadline_low;
        fed_moves = st.move_requests;
        fed_arms = st.arm_requests;
        uint64_t usec = remain_ticks > UINT64_MAX / wp->tick_usec ? UINT64_MAX : remain_ticks * wp->tick_usec;
        uint64_t need = usec / 1000000u + (usec % 1000000u ? 1 : 0) + 1;
        if (need > INT32_MAX)
            need = INT32_MAX;
        if ((int)need > timeout_s) {
            if (wp->machine.watchdog_set_timeout(fd, (int)need) == 0) {
                timeout_s = (int)need;
            } else {
                line_buf m;
                m.s("deadman: the kernel watchdog refused a time-out of ");
                m.u(need);
                m.s(" s: it may reset the node before the deadline\n");
                wd_log(wp, m.b);
                timeout_s = (int)need; // said once
            }
        }
        wp->machine.watchdog_feed(fd);
    }

    void close_device(const wd_paths *wp)
    {
        if (fd < 0)
            return;
        wp->machine.watchdog_close(fd);
        fd = -1;
    }
};

// The root-disk check of the watchdog: one child at a time writes and
// flushes the check file; the watchdog only looks at it between its polls.
struct root_disk_check {
    pid_t pid = 0;      // the check running, 0 for none
    uint64_t began = 0; // when it began (boot clock, microseconds)
    uint64_t next = 0;  // when the next may begin
    bool late = false;  // the running check has outlasted the interval

    // The monitoring interval in seconds (at least one).
    static uint32_t interval_s(const deadman_soft_state &st) { return st.monitor_interval ? st.monitor_interval : 1; }

    // Follows the check against the state; true when st.root_disk_ok changed.
    bool step(const wd_paths *wp, deadman_soft_state &st, uint64_t now)
    {
        const uint64_t interval = uint64_t(interval_s(st)) * 1000000u;
        bool changed = false;
        if (pid > 0) {
            int status = 0;
            const pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = 0;
                changed = verdict(wp, st, WIFEXITED(status) ? WEXITSTATUS(status) : EIO, false);
                next = began + interval;
            } else if (r < 0 && errno == ECHILD) {
                pid = 0; // no longer ours to wait for: no verdict
                next = began + interval;
            } else if (!late && now - began >= interval) {
                late = true;
                changed = verdict(wp, st, 0, true);
            }
        }
        if (pid == 0 && st.monitoring && now >= next && wp->probe[0]) {
            began = now;
            late = false;
            pid = start(wp->probe);
            if (pid < 0) {
                pid = 0;
                next = now + interval; // no process for it now: not the disk's fault
            }
        }
        return changed;
    }

    // A child of the watchdog that may wait on the disk: none of its
    // descriptors (its locks), ordinary priority.
    static void plain_child()
    {
        syscall(SYS_close_range, 3U, ~0U, 0U);
        struct sched_param normal = {};
        sched_setscheduler(0, SCHED_OTHER, &normal);
    }

    // The child: 0, or the errno of the step that failed.
    static pid_t start(const char *path)
    {
        pid_t c = fork();
        if (c != 0)
            return c;
        plain_child();
        static char block[512];
        memset(block, 'h', sizeof block);
        int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        const bool ok = fd >= 0 && write(fd, block, sizeof block) == (ssize_t)sizeof block && fdatasync(fd) == 0 &&
                        close(fd) == 0;
        _exit(ok ? 0 : errno > 0 && errno < 256 ? errno : EIO);
    }

    // A check's outcome (err 0: it succeeded; late: it has not ended within
    // the interval) while monitoring is on: the disk's health, logged when
    // it changes.
    static bool verdict(const wd_paths *wp, deadman_soft_state &st, int err, bool late)
    {
        const uint32_t ok = !late && err == 0 ? 1 : 0;
        if (!st.monitoring || st.root_disk_ok == ok)
            return false;
        st.root_disk_ok = ok;
        line_buf m;
        m.s("deadman: the root disk check of ");
        m.s(wp->probe);
        if (ok) {
            m.s(" succeeded again: the root disk is healthy\n");
        } else if (late) {
            m.s(" did not end within ");
            m.u(interval_s(st));
            m.s(" s: the root disk is failed\n");
        } else {
            m.s(" failed (errno ");
            m.u((uint64_t)err);
            m.s("): the root disk is failed\n");
        }
        log_apart(wp, m.b);
        return true;
    }

    // Writes the line from a grandchild: a log on the failing disk must not
    // hold up the watchdog, which still has a node to reset.
    static void log_apart(const wd_paths *wp, const char *text)
    {
        pid_t c = fork();
        if (c == 0) {
            if (fork() == 0) {
                plain_child();
                wd_log(wp, text);
            }
            _exit(0);
        }
        if (c > 0)
            while (waitpid(c, nullptr, 0) < 0 && errno == EINTR)
                ;
    }
};

[[noreturn]] void watchdog_main(const wd_paths *wp, int wd_fd)
{
    // Nothing of the armed process stays open here: its descriptors, its
    // flock on the state file (held through a shared open file) and its
    // signal mask.
    if (wd_fd != 3) {
        dup2(wd_fd, 3);
        wd_fd = 3;
    }
    syscall(SYS_close_range, 4U, ~0U, 0U);
    int nul = open("/dev/null", O_RDWR);
    if (nul >= 0) {
        dup2(nul, 0); dup2(nul, 1); dup2(nul, 2);
        if (nul > 2 && nul != wd_fd)
            close(nul);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_NAME, "hxdeadman", 0, 0, 0);
    // The survivors take over soon after the deadline: the watchdog runs
    // at the daemons' highest real-time priority when it may, so that a
    // busy node still resets on time.
    struct sched_param prio = {};
    prio.sched_priority = sched_get_priority_max(SCHED_RR) - 5;
    sched_setscheduler(0, SCHED_RR, &prio);
    if (chdir("/") < 0) {
        // Keeps working in the inherited directory.
    }
    // The watchdog was forked inside the reset group it is to kill: it
    // moves to the group's parent (or the hierarchy's root). When it cannot
    // leave, killing the group would end the watchdog before it records
    // the reset, so it keeps to parent links.
    static wd_paths own;
    own = *wp;
    wp = &own;
    if (own.group[0] && deadman_soft_group_leave(own.group) < 0) {
        line_buf m;
        m.s("deadman: the watchdog cannot leave reset group ");
        m.s(own.group_name);
        m.s(": a reset ends only the processes found by parent links\n");
        wd_log(wp, m.b);
        own.group[0] = 0;
    }

    int fd = open(wp->state, O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        _exit(1);
    machine_log_paths = wp;
    kernel_watchdog kw;
    if (wp->expiry == DEADMAN_SOFT_EXPIRY_MACHINE)
        kw.open_device(wp);
    // The deadline last seen and when it was first seen: how far ahead of
    // its move the owner set it.
    uint64_t seen_hi = UINT64_MAX, seen_low = 0, seen_at = 0;
    root_disk_check disk;
    for (;;) {
        if (flock_retry(fd, LOCK_EX) < 0)
            _exit(1);
        deadman_soft_state st;
        state_load(fd, &st);
        if (st.armed && disk.step(wp, st, boot_usec()))
            state_store(fd, &st);
        if (!st.armed) {
            kw.close_device(wp);
            // Released under the state lock, so an arm that follows sees
            // no watchdog and starts a new one.
            flock(wd_fd, LOCK_UN);
            flock(fd, LOCK_UN);
            _exit(0);
        }
        uint64_t now = boot_ticks(wp->tick_usec);
        uint64_t remain_ticks = 0;
        if (st.deadline_hi != seen_hi || st.deadline_low != seen_low) {
            seen_hi = st.deadline_hi;
            seen_low = st.deadline_low;
            seen_at = now;
        }
        const uint64_t lead =
            deadman_soft_lead_ticks(st.deadline_hi, st.deadline_low, seen_at, wp->tick_usec, st.lead_limit_usec);
        if (st.deadline_hi == 0 && now + lead >= st.deadline_low) {
            wd_fire(wp, &st);
            state_store(fd, &st);
            flock(wd_fd, LOCK_UN);
            flock(fd, LOCK_UN);
            _exit(0);
        }
        remain_ticks = st.deadline_hi ? UINT64_MAX : st.deadline_low - now;
        kw.follow(wp, st, remain_ticks);
        remain_ticks = st.deadline_hi ? UINT64_MAX : st.deadline_low - lead - now;
        flock(fd, LOCK_UN);
        uint64_t wait_ns = WATCHDOG_POLL_NS;
        if (remain_ticks < wait_ns / (wp->tick_usec * 1000))
            wait_ns = remain_ticks * wp->tick_usec * 1000;
        struct timespec ts = {(time_t)(wait_ns / 1000000000u), (long)(wait_ns % 1000000000u)};
        clock_nanosleep(CLOCK_BOOTTIME, 0, &ts, nullptr);
    }
}

// Writes one line of the device (not of the watchdog) where the watchdog
// writes its own.
void device_log(const char *text)
{
    static wd_paths wp;
    const char *sp = current_state_path();
    path_with_suffix(wp.log, sizeof wp.log, sp, ".log");
    path_with_suffix(wp.syslog, sizeof wp.syslog, syslog_path, "");
    wd_log(&wp, text);
}

// The reset group for the current state file when arming uses one and it
// can be made: its directory and name, else both "".
void group_for_arm(char *dir, char *name)
{
    dir[0] = name[0] = 0;
    if (!use_group.load())
        return;
    const char *sp = current_state_path();
    if (deadman_soft_group_dir(sp, dir, DEADMAN_SOFT_GROUP_MAX) != 0 ||
        deadman_soft_group_name(sp, name, DEADMAN_SOFT_GROUP_MAX) != 0)
        dir[0] = name[0] = 0;
}

// Whether the calling process is in the group of that name (its line of
// /proc/self/cgroup in the cgroup v2 hierarchy).
bool in_group(const char *name)
{
    char want[DEADMAN_SOFT_GROUP_MAX + 8];
    snprintf(want, sizeof want, "0::/%s\n", name);
    char buf[4096];
    if (deadman_soft_read_text(open("/proc/self/cgroup", O_RDONLY | O_CLOEXEC), buf, sizeof buf) <= 0)
        return false;
    const char *line = strstr(buf, "0::/");
    return line && (line == buf || line[-1] == '\n') && strncmp(line, want, strlen(want)) == 0;
}

// At arming: moves the arming process and the processes below it into the
// node's reset group. Logs once per process when there is no usable group.
void join_group_at_arm()
{
    static bool told = false;
    if (!use_group.load())
        return;
    char dir[DEADMAN_SOFT_GROUP_MAX], name[DEADMAN_SOFT_GROUP_MAX];
    int err = 0;
    bool already = false;
    if (deadman_soft_group_dir(current_state_path(), dir, sizeof dir) != 0 ||
        deadman_soft_group_name(current_state_path(), name, sizeof name) != 0)
        err = errno;
    else if (!(already = in_group(name)) && deadman_soft_group_join(dir, 0) != 0)
        err = errno;
    else if (!already)
        // What it started before it joined follows it; a process started
        // inside the group (by its launcher) needs no such walk.
        walk_tree((uint32_t)getpid(), join_one, dir);
    if (err == 0)
        return;
    if (told)
        return;
    told = true;
    char line[300];
    snprintf(line, sizeof line,
             "deadman: no reset group for this node (%s): a reset ends only the processes found "
             "below the armed process by parent links\n",
             strerror(err));
    device_log(line);
}

char probe_override[DEADMAN_SOFT_PATH_MAX + 24];

// The root-disk check's file: the override, else in $HMCONF ("" when the
// path does not fit: no check).
void probe_path(char *out, size_t size)
{
    out[0] = 0;
    if (probe_override[0]) {
        path_with_suffix(out, size, probe_override, "");
        return;
    }
    char dir[DEADMAN_SOFT_PATH_MAX];
    if (expand_platform_vars("$HMCONF", dir, sizeof dir) != 0 || dir[0] == 0)
        path_with_suffix(dir, sizeof dir, DEADMAN_SOFT_PROBE_DEFAULT_DIR, "");
    if (strlen(dir) + 1 + strlen(DEADMAN_SOFT_PROBE_NAME) < size)
        snprintf(out, size, "%s/%s", dir, DEADMAN_SOFT_PROBE_NAME);
}

// Starts the watchdog unless one runs. Called under the state lock, so it
// cannot race with a watchdog deciding to exit. The liveness lock is taken
// here and inherited by the watchdog, so there is no window without it.
void watchdog_ensure()
{
    static wd_paths wp;
    char wd_path[DEADMAN_SOFT_PATH_MAX + 8];
    const char *sp = current_state_path();
    path_with_suffix(wd_path, sizeof wd_path, sp, ".wd");
    int wd = open(wd_path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (wd < 0)
        return;
    if (flock(wd, LOCK_EX | LOCK_NB) < 0) {
        close(wd); // a watchdog holds it
        return;
    }
    path_with_suffix(wp.state, sizeof wp.state, sp, "");
    path_with_suffix(wp.log, sizeof wp.log, sp, ".log");
    path_with_suffix(wp.syslog, sizeof wp.syslog, syslog_path, "");
    group_for_arm(wp.group, wp.group_name);
    if (use_addresses.load())
        path_with_suffix(wp.addrs, sizeof wp.addrs, sp, DEADMAN_SOFT_ADDRS_SUFFIX);
    else
        wp.addrs[0] = 0;
    wp.expiry = deadman_soft_expiry();
    wp.machine = machine_in_use;
    if (deadman_soft_mounts_path(sp, wp.mounts, sizeof wp.mounts) != 0)
        wp.mounts[0] = 0;
    probe_path(wp.probe, sizeof wp.probe);
    wp.tick_usec = kepd_tick_usec();

    pid_t mid = fork();
    if (mid == 0) {
        setsid();
        pid_t wd_pid = fork();
        if (wd_pid == 0)
            watchdog_main(&wp, wd);
        _exit(0);
    }
    close(wd);
    if (mid > 0)
        while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR)
            ;
}

// --------------------------------------------------------- software device

// The node's record, open for reading and writing: a descriptor, or -1
// with errno (EACCES for a process that may not write it).
int open_record()
{
    const char *p = current_state_path();
    if (strcmp(p, DEADMAN_SOFT_DEFAULT_STATE) == 0)
        mkdir(DEADMAN_SOFT_DEFAULT_DIR, 0755);
    int fd = open(p, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    struct stat sb;
    if (fstat(fd, &sb) < 0 || !S_ISREG(sb.st_mode)) {
        close(fd);
        errno = ENODEV;
        return -1;
    }
    return fd;
}

// Anyone may open the device to read its clock, as anyone may open
// /dev/deadman read-only. The record stays root's alone: a process of
// another user gets a descriptor of /dev/null, since the clock needs no
// record, and never opens the record, so that it cannot hold its lock
// against the node's daemons or its watchdog. Root that cannot open the
// record cannot keep the timer: its open fails as before.
int soft_open()
{
    int fd = open_record();
    if (fd < 0 && errno == EACCES && geteuid() != 0)
        fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

const char *soft_path() { return current_state_path(); }

// Runs fn on the state under both locks; fn returns 0 or an errno and sets
// *dirty when the state must be written back.
template <typename Fn> int with_state(int fd, Fn fn)
{
    if (flock_retry(fd, LOCK_EX) < 0)
        return -1;
    deadman_soft_state st;
    state_load(fd, &st);
    bool dirty = false;
    int err = fn(fd, st, dirty);
    if (!err && dirty && state_store(fd, &st) < 0)
        err = errno ? errno : EIO;
    flock(fd, LOCK_UN);
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

// Each request opens the state file anew and locks its own open file.
// A descriptor shared with forked children would share its flock too: the
// lock would not exclude them, and a child killed in the middle of a
// request would leave it held for the parent forever. An own open file is
// unlocked by the kernel when its process dies, and separate open files
// also exclude the threads of one process.
template <typename Fn> int with_state_file(Fn fn)
{
    int fd = open_record();
    if (fd < 0) {
        // Every request but the clock's is the record owner's.
        if (errno == EACCES)
            errno = EPERM;
        return -1;
    }
    int rc = with_state(fd, fn);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

std::atomic<unsigned long> inject_request{0};
std::atomic<int> inject_errno{0};

int soft_ioctl(int, unsigned long request, void *arg)
{
    if (inject_errno.load() && inject_request.load() == request) {
        errno = inject_errno.exchange(0);
        return -1;
    }
    if (request == KEPD_GET_TSB) {
        // The clock needs no state and no lock: every timer reads it.
        if (!arg) {
            errno = EFAULT;
            return -1;
        }
        tsb *t = static_cast<tsb *>(arg);
        t->tsb_hi = 0;
        t->tsb_low = soft_now();
        return 0;
    }
    return with_state_file([&](int fd, deadman_soft_state &st, bool &dirty) -> int {
        switch (request) {
        case KEPD_ENABLE:
        case KEPD_UPDATE: {
            if (!arg)
                return EFAULT;
            if (request == KEPD_UPDATE && !st.armed)
                return EINVAL; // the device holds no armed timer
            const tsb *t = static_cast<const tsb *>(arg);
            st.deadline_hi = t->tsb_hi;
            st.deadline_low = t->tsb_low;
            st.lead_limit_usec = owner_lead_limit_usec;
            if (request == KEPD_ENABLE) {
                uint32_t ppid;
                uint64_t start = 0;
                st.armed = 1;
                st.owner_pid = (uint32_t)getpid();
                st.owner_start = proc_stat(st.owner_pid, &ppid, &start) ? start : 0;
                st.arm_requests++;
            } else {
                st.move_requests++;
            }
            dirty = true;
            if (state_store(fd, &st) < 0)
                return errno ? errno : EIO;
            if (request == KEPD_ENABLE)
                join_group_at_arm();
            watchdog_ensure();
            return 0;
        }
        case KEPD_DISABLE:
            st.armed = 0;
            st.disarm_requests++;
            dirty = true;
            return 0;
        case KEPD_SET_REBOOT:
        case KEPD_SET_PANIC:
            st.on_expiry = request == KEPD_SET_REBOOT ? 1 : 2;
            dirty = true;
            return 0;
        case KEPD_ROOT_DISK_STATUS: {
            if (!arg)
                return EFAULT;
            auto *r = static_cast<kepd_root_disk_status *>(arg);
            r->interval = st.monitor_interval;
            r->healthy = st.root_disk_ok;
            r->monitoring = st.monitoring;
            return 0;
        }
        case KEPD_ROOT_DISK_START:
            if (!arg)
                return EFAULT;
            st.monitoring = 1;
            st.monitor_interval = *static_cast<const uint32_t *>(arg);
            st.root_disk_ok = 1;
            dirty = true;
            return 0;
        case KEPD_ROOT_DISK_STOP:
            st.monitoring = 0;
            st.root_disk_ok = 1;
            dirty = true;
            return 0;
        default:
            return ENOTTY;
        }
    });
}

const kepd_device soft_dev = {"software deadman", soft_open, soft_ioctl, soft_path};

} // namespace

void deadman_soft_set_lead_limit(uint32_t usec) { owner_lead_limit_usec = usec; }

const kepd_device *kepd_hw_device() { return &hw_dev; }
const kepd_device *kepd_soft_device() { return &soft_dev; }

void deadman_soft_encode(const deadman_soft_state *st, uint8_t *buf)
{
    memset(buf, 0, DEADMAN_SOFT_RECORD_LEN);
    hm_put_be32(buf + 0, STATE_MAGIC);
    hm_put_be32(buf + 4, STATE_VERSION);
    hm_put_be32(buf + 8, st->armed);
    hm_put_be32(buf + 12, st->on_expiry);
    hm_put_be64(buf + 16, st->deadline_hi);
    hm_put_be64(buf + 24, st->deadline_low);
    hm_put_be32(buf + 32, st->owner_pid);
    hm_put_be64(buf + 36, st->owner_start);
    hm_put_be32(buf + 44, st->root_disk_ok);
    hm_put_be32(buf + 48, st->monitoring);
    hm_put_be32(buf + 52, st->monitor_interval);
    hm_put_be32(buf + 56, st->resets);
    hm_put_be32(buf + 60, st->last_reset_pid);
    hm_put_be32(buf + 64, st->arm_requests);
    hm_put_be32(buf + 68, st->move_requests);
    hm_put_be32(buf + 72, st->disarm_requests);
    hm_put_be64(buf + 76, st->last_reset_ticks);
    hm_put_be32(buf + 84, st->lead_limit_usec);
}

int deadman_soft_decode(const uint8_t *buf, uint32_t len, deadman_soft_state *st)
{
    if (len < DEADMAN_SOFT_RECORD_LEN || hm_get_be32(buf) != STATE_MAGIC ||
        hm_get_be32(buf + 4) != STATE_VERSION)
        return -1;
    st->armed = hm_get_be32(buf + 8);
    st->on_expiry = hm_get_be32(buf + 12);
    st->deadline_hi = hm_get_be64(buf + 16);
    st->deadline_low = hm_get_be64(buf + 24);
    st->owner_pid = hm_get_be32(buf + 32);
    st->owner_start = hm_get_be64(buf + 36);
    st->root_disk_ok = hm_get_be32(buf + 44);
    st->monitoring = hm_get_be32(buf + 48);
    st->monitor_interval = hm_get_be32(buf + 52);
    st->resets = hm_get_be32(buf + 56);
    st->last_reset_pid = hm_get_be32(buf + 60);
    st->arm_requests = hm_get_be32(buf + 64);
    st->move_requests = hm_get_be32(buf + 68);
    st->disarm_requests = hm_get_be32(buf + 72);
    st->last_reset_ticks = hm_get_be64(buf + 76);
    st->lead_limit_usec = hm_get_be32(buf + 84);
    return 0;
}

int deadman_soft_configure(const char *state, const char *syslog_sock)
{
    if ((state && strlen(state) >= sizeof state_path) ||
        (syslog_sock && strlen(syslog_sock) >= sizeof syslog_path)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if (state) {
        path_with_suffix(state_path, sizeof state_path, state, "");
        resolved_path[0] = 0;
    }
    if (syslog_sock)
        path_with_suffix(syslog_path, sizeof syslog_path, syslog_sock, "");
    return 0;
}

int deadman_soft_read(deadman_soft_state *out)
{
    return with_state_file([&](int, deadman_soft_state &st, bool &) -> int {
        *out = st;
        return 0;
    });
}

int deadman_soft_set_root_disk(int healthy)
{
    return with_state_file([&](int, deadman_soft_state &st, bool &dirty) -> int {
        st.root_disk_ok = healthy ? 1 : 0;
        dirty = true;
        return 0;
    });
}

int deadman_soft_set_probe_path(const char *path)
{
    if (strlen(path) >= sizeof probe_override) {
        errno = ENAMETOOLONG;
        return -1;
    }
    path_with_suffix(probe_override, sizeof probe_override, path, "");
    return 0;
}

int deadman_soft_drop_timer()
{
    return with_state_file([&](int, deadman_soft_state &st, bool &dirty) -> int {
        st.armed = 0;
        dirty = true;
        return 0;
    });
}

void deadman_soft_inject_error(unsigned long request, int err)
{
    inject_request.store(request);
    inject_errno.store(err);
}

void deadman_soft_use_group(int on) { use_group.store(on ? 1 : 0); }

void deadman_soft_use_addresses(int on) { use_addresses.store(on ? 1 : 0); }

const char *deadman_soft_addresses_path(void)
{
    static char path[DEADMAN_SOFT_PATH_MAX + 8];
    path_with_suffix(path, sizeof path, current_state_path(), DEADMAN_SOFT_ADDRS_SUFFIX);
    return path;
}

void deadman_soft_set_expiry(int expiry) { expiry_override.store(expiry); }

int deadman_soft_expiry(void)
{
    int e = expiry_override.load();
    if (e != DEADMAN_SOFT_EXPIRY_PLATFORM)
        return e == DEADMAN_SOFT_EXPIRY_MACHINE ? DEADMAN_SOFT_EXPIRY_MACHINE : DEADMAN_SOFT_EXPIRY_PROCESSES;
    // Only the exact word asks for the machine: a mistyped value keeps the
    // reset that never takes a shared kernel down.
    const char *v = get_platform_var(DEADMAN_SOFT_EXPIRY_VAR);
    return v && strcmp(v, DEADMAN_SOFT_EXPIRY_MACHINE_TEXT) == 0 ? DEADMAN_SOFT_EXPIRY_MACHINE
                                                                  : DEADMAN_SOFT_EXPIRY_PROCESSES;
}

const deadman_soft_machine *deadman_soft_real_machine(void) { return &real_machine; }

void deadman_soft_set_machine(const deadman_soft_machine *m) { machine_in_use = m ? *m : real_machine; }

uint64_t deadman_soft_lead_ticks(uint64_t deadline_hi, uint64_t deadline_low, uint64_t moved_at, uint64_t tick_usec,
                                 uint32_t limit_usec)
{
    if (tick_usec == 0)
        tick_usec = 1;
    uint64_t lead = DEADMAN_SOFT_LEAD_USEC / tick_usec;
    if (limit_usec != 0)
        lead = std::min<uint64_t>(lead, limit_usec / tick_usec);
    if (deadline_hi != 0)
        return lead;
    uint64_t span = deadline_low > moved_at ? deadline_low - moved_at : 0;
    return std::min(lead, span / DEADMAN_SOFT_LEAD_SHARE);
}
