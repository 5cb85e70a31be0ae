// The file systems a reset of the software safety-timer device takes off
// (see deadman_soft.h). A reboot leaves a node with nothing mounted; the
// software device only ends processes, and a file system mounted in the
// node's mount namespace would outlive them, still mounted when the
// adoptive node mounts the same disk. The package scripts list each mount
// they make (hm/filesystem.sh, before the mount and until the unmount) in
// the file DEADMAN_SOFT_MOUNTS_NAME beside the state file, one line each:
//
//   <major>:<minor> <directory>     a file system of that block device
//   - <directory>                   whatever is mounted on the directory
//
// and the watchdog unmounts them once the node's processes are gone.
//
// Called by the watchdog, a forked child of a possibly threaded process:
// system calls only, no allocation. The unmounts run in a child of their
// own, so that a file system that hangs cannot hold the reset's record
// back beyond the wait; the list is emptied once they are done. Cost: one
// stat per listed directory and one umount per mount, a list of at most
// MOUNTS_TEXT_MAX bytes (a few hundred mounts).
#include "utils/linux/deadman_soft.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

const size_t MOUNTS_TEXT_MAX = 65536;
// Mounts stacked on one directory that one entry takes off.
const int STACK_MAX = 8;

char text[MOUNTS_TEXT_MAX + 1];
char parent[4096 + 4];

bool parse_u32(const char *s, const char *end, unsigned *out)
{
    unsigned long v = 0;
    if (s == end)
        return false;
    for (; s < end; s++) {
        if (*s < '0' || *s > '9' || v > 0xffffffffUL / 10)
            return false;
        v = v * 10 + unsigned(*s - '0');
    }
    *out = unsigned(v);
    return true;
}

// Whether the entry's file system is mounted on dir: its device's file
// system is there (by number), or for "-" dir is a mount point.
bool mounted(const char *dir, bool by_device, dev_t dev)
{
    struct stat st;
    if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    if (by_device)
        return st.st_dev == dev;
    size_t n = strlen(dir);
    if (n + 4 > sizeof parent)
        return false;
    memcpy(parent, dir, n);
    memcpy(parent + n, "/..", 4);
    struct stat up;
    return stat(parent, &up) == 0 && up.st_dev != st.st_dev;
}

// Unmounts what the entry names; 1 when something was unmounted.
int take_off(const char *dir, bool by_device, dev_t dev)
{
    int done = 0;
    for (int i = 0; i < STACK_MAX && mounted(dir, by_device, dev); i++) {
        // The node's processes are gone, so a plain unmount finds the file
        // system idle and writes it back before it returns; a holder from
        // outside the node keeps it busy, and the mount is detached from
        // the node all the same.
        if (umount2(dir, 0) != 0 && umount2(dir, MNT_DETACH) != 0)
            break;
        done = 1;
    }
    return done;
}

// The child's work: every entry, then the list emptied. Its exit status is
// the number unmounted (at most 250).
[[noreturn]] void unmount_all(const char *list)
{
    int fd = open(list, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    size_t len = 0;
    if (fd >= 0) {
        ssize_t n;
        while (len < MOUNTS_TEXT_MAX && (n = read(fd, text + len, MOUNTS_TEXT_MAX - len)) > 0)
            len += size_t(n);
        close(fd);
    }
    text[len] = 0;
    int count = 0;
    for (char *line = text; line < text + len;) {
        char *nl = static_cast<char *>(memchr(line, '\n', size_t(text + len - line)));
        char *end = nl != nullptr ? nl : text + len;
        *end = 0;
        size_t dir_at = 0;
        int by_device = 0;
        dev_t dev = 0;
        if (deadman_soft_mounts_line(line, size_t(end - line), &dir_at, &by_device, &dev) == 1)
            count += take_off(line + dir_at, by_device != 0, dev);
        line = end + 1;
    }
    fd = open(list, O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd >= 0)
        close(fd);
    _exit(count > 250 ? 250 : count);
}

} // namespace

int deadman_soft_mounts_line(const char *line, size_t len, size_t *dir_at, int *by_device, dev_t *dev)
{
    if (len == 0)
        return 0;
    const char *end = line + len;
    const char *blank = static_cast<const char *>(memchr(line, ' ', len));
    if (blank == nullptr || blank + 1 >= end || blank[1] != '/')
        return 0;
    *dir_at = size_t(blank + 1 - line);
    if (blank == line + 1 && line[0] == '-') {
        *by_device = 0;
        *dev = 0;
        return 1;
    }
    const char *colon = static_cast<const char *>(memchr(line, ':', size_t(blank - line)));
    unsigned major_no = 0, minor_no = 0;
    if (colon == nullptr || !parse_u32(line, colon, &major_no) || !parse_u32(colon + 1, blank, &minor_no))
        return 0;
    *by_device = 1;
    *dev = makedev(major_no, minor_no);
    return 1;
}

int deadman_soft_mounts_path(const char *state_path, char *buf, size_t size)
{
    const char *slash = strrchr(state_path, '/');
    size_t dir = slash != nullptr ? size_t(slash - state_path) : 0;
    size_t name = sizeof DEADMAN_SOFT_MOUNTS_NAME - 1;
    if (dir + 1 + name + 1 > size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(buf, state_path, dir);
    buf[dir] = '/';
    memcpy(buf + dir + 1, DEADMAN_SOFT_MOUNTS_NAME, name + 1);
    return 0;
}

int deadman_soft_unmount_listed(const char *list, int wait_ms)
{
    struct stat st;
    if (lstat(list, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return 0;
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        unmount_all(list);
    const int step_ms = 5;
    for (int waited = 0;; waited += step_ms) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR)
            return -1;
        if (waited >= wait_ms) {
            errno = ETIMEDOUT;
            return -1;
        }
        struct timespec ts = {0, step_ms * 1000000L};
        clock_nanosleep(CLOCK_MONOTONIC, 0, &ts, nullptr);
    }
}
