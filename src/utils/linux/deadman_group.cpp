// The node's reset group of the software safety-timer device (see
// deadman_soft.h): a cgroup v2 group per node, named after the node's state
// file, that holds the node's daemon and everything it starts, so that a
// reset ends all of it at once through cgroup.kill, orphans included.
//
// Callers: the software device when arming (join), its watchdog when it
// leaves the group and at expiry (leave, kill), and launchers that start
// a node's daemon inside the group and remove it afterwards (the test
// harness). join, leave and kill use system calls only: a forked child of
// a threaded process and the watchdog call them. The hierarchy's mount
// point is looked up in /proc/self/mountinfo on each call of
// deadman_soft_group_dir (once per arming).
#include "utils/linux/deadman_soft.h"

#include <ctype.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// How much of the state file's path a group name keeps.
const size_t GROUP_PATH_KEPT = 150;

// Writes a decimal number into dst (room for 21).
void put_decimal(char *dst, uint64_t v)
{
    char d[24];
    size_t k = 0;
    do {
        d[k++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    size_t n = 0;
    while (k)
        dst[n++] = d[--k];
    dst[n] = 0;
}

// Opens <dir>/<file>: a descriptor, or -1 with errno.
int open_in(const char *dir, const char *file, int flags)
{
    char path[DEADMAN_SOFT_GROUP_MAX + 32];
    size_t dl = strlen(dir), fl = strlen(file);
    if (dl + 1 + fl + 1 > sizeof path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(path, dir, dl);
    path[dl] = '/';
    memcpy(path + dl + 1, file, fl + 1);
    return open(path, flags | O_CLOEXEC | O_NOFOLLOW);
}

int write_text(int fd, const char *text)
{
    size_t len = strlen(text);
    ssize_t n = write(fd, text, len);
    return n == (ssize_t)len ? 0 : -1;
}

// Reads the ids that a group file lists (cgroup.procs: its processes,
// cgroup.threads: their threads) into ids (at most max): the count, or -1
// when the file cannot be read.
int group_ids(const char *dir, const char *file, uint32_t *ids, int max)
{
    int fd = open_in(dir, file, O_RDONLY);
    if (fd < 0)
        return -1;
    char buf[1024];
    int count = 0;
    uint64_t v = 0;
    bool in_number = false;
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        for (ssize_t i = 0; i < n; i++) {
            char c = buf[i];
            if (c >= '0' && c <= '9') {
                v = v * 10 + (uint64_t)(c - '0');
                in_number = true;
            } else if (in_number) {
                if (count < max)
                    ids[count++] = (uint32_t)v;
                v = 0;
                in_number = false;
            }
        }
    }
    if (in_number && count < max)
        ids[count++] = (uint32_t)v;
    close(fd);
    return count;
}

int64_t monotonic_ms()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (int64_t)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

// Waits (bounded) until the group holds no process. The kernel marks
// cgroup.events changed when the group empties, so the wait ends as soon
// as the last process has ended; should the notification fail to come,
// the file is read again every few milliseconds all the same.
void wait_empty(const char *dir, int wait_ms)
{
    const int recheck_ms = 5;
    const int64_t end = monotonic_ms() + wait_ms;
    int fd = open_in(dir, "cgroup.events", O_RDONLY);
    for (;;) {
        char buf[256];
        ssize_t n = fd >= 0 && lseek(fd, 0, SEEK_SET) == 0 ? read(fd, buf, sizeof buf - 1) : -1;
        if (n <= 0) {
            // The group is gone, or its state cannot be read.
            break;
        }
        buf[n] = 0;
        const char *p = strstr(buf, "populated ");
        if (!p || p[10] == '0')
            break;
        const int64_t left = end - monotonic_ms();
        if (left <= 0)
            break;
        struct pollfd pfd = {fd, POLLPRI, 0};
        if (poll(&pfd, 1, (int)std::min<int64_t>(left, recheck_ms)) < 0 && errno != EINTR) {
            struct timespec ts = {0, recheck_ms * 1000000L};
            clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
        }
    }
    if (fd >= 0)
        close(fd);
}

// The threads of a group that was just killed (see deadman_soft_raise_dying).
void raise_dying_threads(const char *dir)
{
    static uint32_t tids[2048];
    const int count = group_ids(dir, "cgroup.threads", tids, (int)(sizeof tids / sizeof tids[0]));
    for (int i = 0; i < count; i++)
        deadman_soft_raise_dying((pid_t)tids[i]);
}

// Mount point of the cgroup v2 hierarchy in this mount namespace, from
// /proc/self/mountinfo (a mount of the hierarchy's root only): 0, or -1
// with ENOENT.
int cgroup2_root(std::string *out)
{
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line)) {
        // id parent major:minor root mount-point options... - type source super
        size_t sep = line.find(" - ");
        if (sep == std::string::npos || line.compare(sep + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream f(line.substr(0, sep));
        std::string id, parent, dev, root, mnt;
        if (!(f >> id >> parent >> dev >> root >> mnt) || root != "/")
            continue;
        // The kernel writes blanks, tabs, newlines and backslashes as \ooo.
        std::string path;
        for (size_t i = 0; i < mnt.size(); i++) {
            if (mnt[i] == '\\' && i + 3 < mnt.size() && isdigit((unsigned char)mnt[i + 1]) &&
                isdigit((unsigned char)mnt[i + 2]) && isdigit((unsigned char)mnt[i + 3])) {
                path += (char)((mnt[i + 1] - '0') * 64 + (mnt[i + 2] - '0') * 8 + (mnt[i + 3] - '0'));
                i += 3;
            } else {
                path += mnt[i];
            }
        }
        *out = path;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

} // namespace

int deadman_soft_group_name(const char *state, char *buf, size_t size)
{
    std::string tail;
    for (const char *c = state; *c; c++)
        tail += isalnum((unsigned char)*c) || *c == '.' || *c == '-' || *c == '_' ? *c : '_';
    tail.erase(0, tail.find_first_not_of("_."));
    if (tail.size() > GROUP_PATH_KEPT)
        tail.erase(0, tail.size() - GROUP_PATH_KEPT);
    // FNV-1a of the whole path: two paths that read alike once shortened
    // or with their other characters made '_' still name two groups.
    uint32_t h = 2166136261u;
    for (const char *c = state; *c; c++) {
        h ^= (uint8_t)*c;
        h *= 16777619u;
    }
    int n = snprintf(buf, size, "%s/%s.%08x", DEADMAN_SOFT_GROUP_PARENT, tail.c_str(), h);
    if (n < 0 || (size_t)n >= size) {
        if (size)
            buf[0] = 0;
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

int deadman_soft_group_dir(const char *state, char *buf, size_t size)
{
    std::string root;
    char name[DEADMAN_SOFT_GROUP_MAX];
    if (cgroup2_root(&root) != 0 || deadman_soft_group_name(state, name, sizeof name) != 0)
        return -1;
    std::string parent = root + "/" + DEADMAN_SOFT_GROUP_PARENT, dir = root + "/" + name;
    if (dir.size() >= size || dir.size() >= DEADMAN_SOFT_GROUP_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    if ((mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) ||
        (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST))
        return -1;
    // A kernel before cgroup.kill cannot end a group at once.
    if (access((dir + "/cgroup.kill").c_str(), W_OK) != 0) {
        errno = ENOENT;
        return -1;
    }
    memcpy(buf, dir.c_str(), dir.size() + 1);
    return 0;
}

void deadman_soft_raise_dying(pid_t tid)
{
    const int policy = sched_getscheduler(0);
    struct sched_param prio = {};
    if ((policy != SCHED_RR && policy != SCHED_FIFO) || sched_getparam(0, &prio) != 0)
        return;
    sched_setscheduler(tid, policy, &prio);
}

ssize_t deadman_soft_read_text(int fd, char *buf, size_t size)
{
    if (fd < 0)
        return -1;
    ssize_t n = read(fd, buf, size - 1);
    close(fd);
    if (n > 0)
        buf[n] = 0;
    return n;
}

int deadman_soft_group_join(const char *dir, pid_t pid)
{
    int fd = open_in(dir, "cgroup.procs", O_WRONLY);
    if (fd < 0)
        return -1;
    char num[24];
    put_decimal(num, (uint64_t)(pid > 0 ? pid : getpid()));
    int rc = write_text(fd, num);
    int err = errno;
    close(fd);
    errno = err;
    return rc;
}

int deadman_soft_group_leave(const char *dir)
{
    char up[DEADMAN_SOFT_GROUP_MAX];
    size_t n = strlen(dir);
    if (n >= sizeof up) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(up, dir, n + 1);
    for (int level = 0; level < 2; level++) {
        char *slash = strrchr(up, '/');
        if (!slash || slash == up) {
            errno = ENOENT;
            return -1;
        }
        *slash = 0;
        if (deadman_soft_group_join(up, 0) == 0)
            return 0;
    }
    return -1;
}

int deadman_soft_group_kill(const char *dir, uint32_t *pids, int max, int wait_ms)
{
    int count = group_ids(dir, "cgroup.procs", pids, max);
    if (count < 0)
        return -1;
    int fd = open_in(dir, "cgroup.kill", O_WRONLY);
    if (fd < 0)
        return -1;
    int rc = write_text(fd, "1");
    int err = errno;
    close(fd);
    if (rc < 0) {
        errno = err;
        return -1;
    }
    raise_dying_threads(dir);
    wait_empty(dir, wait_ms);
    return count;
}

int deadman_soft_group_remove(const char *dir, int wait_ms)
{
    struct stat sb;
    if (stat(dir, &sb) != 0)
        return errno == ENOENT ? 0 : -1;
    int fd = open_in(dir, "cgroup.kill", O_WRONLY);
    if (fd >= 0) {
        write_text(fd, "1");
        close(fd);
    }
    wait_empty(dir, wait_ms);
    if (rmdir(dir) != 0 && errno != ENOENT)
        return -1;
    return 0;
}
