// A lock daemon for tests, started by the lock-disk client in place of
// hxlockvold (the member map's "hxlockvold/path"). It speaks the channel on
// descriptor 3: "init", "configure" (the lock device is the first
// "quorum_disk_paths" name of the local member, the method the map's
// "quorum_method"), "get" (answered "granted" when it takes an exclusive
// lock on the device, "denied" while another holder has it), "clear"
// (drops the lock), "enable_mutex_clear" and "disable_mutex_clear". It
// reports the device's accessibility ("status") at configuration and on
// every change, checking every 100 ms: a plain file is accessible while it
// can be read and written, a block device (a loop device) while it opens
// and has a size (a detached loop device has none).
//
// Script: $HM_LOCKD_CONTROL names a directory. Every op received is
// appended to <dir>/ops, one a line; a file <dir>/result holds the answer
// to the next "get" instead of the lock's (then removed); a file
// <dir>/exit makes the daemon end at once (the channel is lost).
#include <fcntl.h>
#include <poll.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utd/cl_utd2.h"
#include "utils/cl_list.h"
#include "utils/yo.h"

namespace {

std::string control;
std::string device, method = "lun";
int lock_fd = -1;
int accessible = -1;

std::string path_in(const char *name) { return control + "/" + name; }

void note(const std::string &op)
{
    if (control.empty())
        return;
    FILE *f = fopen(path_in("ops").c_str(), "a");
    if (f) {
        fprintf(f, "%s\n", op.c_str());
        fclose(f);
    }
}

void reply(int fd, const char *op, const char *key = nullptr, const char *value = nullptr)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    if (key)
        yo_set_string(m, key, value);
    cl_utd2_send(fd, m, nullptr);
    yo_delete(&m);
}

int device_accessible()
{
    struct stat st{};
    if (stat(device.c_str(), &st) != 0)
        return 0;
    if (!S_ISBLK(st.st_mode))
        return access(device.c_str(), R_OK | W_OK) == 0 ? 1 : 0;
    int fd = open(device.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t size = 0;
    int rc = ioctl(fd, BLKGETSIZE64, &size);
    close(fd);
    return rc == 0 && size > 0 ? 1 : 0;
}

void report_status(int fd)
{
    if (device.empty())
        return;
    int now = device_accessible();
    if (now == accessible)
        return;
    accessible = now;
    yo *m = yo_map_create();
    yo_set_string(m, "op", "status");
    yo_set_string(m, "method", method.c_str());
    yo_set_string(m, "disk", device.c_str());
    yo_set_string(m, "status", now ? "accessible" : "inaccessible");
    cl_utd2_send(fd, m, nullptr);
    yo_delete(&m);
}

void configure(yo *m)
{
    const char *id = yo_get_string(m, "local_node_id");
    yo *config = yo_get_yo(m, "config");
    if (!id || !config)
        return;
    if (const char *qm = yo_get_string(config, "quorum_method"))
        method = qm;
    yo *members = yo_get_yo(config, "members");
    yo *local = members && yo_is_list(members)
                    ? yo_list_find_by_unsigned_value(members, "id", static_cast<uint32_t>(strtoul(id, nullptr, 10)))
                    : nullptr;
    yo *paths = local ? yo_get_yo(local, "quorum_disk_paths") : nullptr;
    if (!paths || !yo_is_list(paths))
        return;
    cl_list2_element *e = cl_list2_first(yo_get_list(paths));
    yo *first = e ? static_cast<yo *>(cl_list2_element_get_data(e)) : nullptr;
    const char *name = first ? yo_get_string(first, "name") : nullptr;
    if (name)
        device = name;
}

const char *get_lock()
{
    FILE *f = control.empty() ? nullptr : fopen(path_in("result").c_str(), "r");
    if (f) {
        static char buf[64];
        buf[0] = '\0';
        if (fgets(buf, sizeof buf, f))
            buf[strcspn(buf, "\n")] = '\0';
        fclose(f);
        unlink(path_in("result").c_str());
        return buf;
    }
    if (lock_fd >= 0)
        return "granted";
    int fd = open(device.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "error";
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return "denied";
    }
    lock_fd = fd;
    return "granted";
}

} // namespace

int main()
{
    if (const char *c = getenv("HM_LOCKD_CONTROL"))
        control = c;
    int fd = cl_utd2_agent_fd();
    for (;;) {
        if (!control.empty() && access(path_in("exit").c_str(), F_OK) == 0)
            return 0;
        report_status(fd);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        yo *m = cl_utd2_receive(fd, nullptr);
        if (!m)
            return 0; // hxcored went away
        const char *op = yo_get_string(m, "op");
        std::string o = op ? op : "";
        note(o);
        if (o == "configure") {
            configure(m);
            accessible = -1;
            report_status(fd);
        } else if (o == "get") {
            reply(fd, "get", "result", get_lock());
        } else if (o == "clear") {
            if (lock_fd >= 0) {
                flock(lock_fd, LOCK_UN);
                close(lock_fd);
                lock_fd = -1;
            }
            reply(fd, "clear");
        }
        yo_delete(&m);
    }
}
