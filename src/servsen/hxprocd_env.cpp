// hxprocd's outward calls (the real ones) and the service entry
// accessors.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sdbapi/cl_sdb_client.h"
#include "servsen/hxprocd_private.h"
#include "utd/cl_utd2.h"
#include "utils/com/cl_com_handle.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_signal.h"
#include "utils/core/cl_thread.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/deadman.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace hxp_d {

state st;

namespace {

cl_com_handle *node_handle = nullptr;
cl *(*cluster_source)(void) = nullptr;

int real_sdb_create(uint32_t type, const char *name)
{
    return cl_sdb_create_status(node_handle, type, name, 0, nullptr, SDBAPI_FLAG_PERMANENT);
}

int real_sdb_set(uint32_t type, const char *name, const void *value, uint32_t len)
{
    return cl_sdb_set_status(node_handle, type, name, len, value, 0, nullptr, SDBAPI_FLAG_PERMANENT);
}

int real_sdb_delete(uint32_t type, const char *name)
{
    return cl_sdb_delete_status(node_handle, type, name, 0, nullptr);
}

// Every descriptor from 3 up is closed in the child: close_range when the
// kernel has it, else the open ones listed in /proc (a loop up to the
// open-file maximum would cost a million calls on some systems).
void close_from_3()
{
#ifdef SYS_close_range
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; fd++)
        close(fd);
}

[[noreturn]] void child_steps(const hxprocd_child *c)
{
    if (c->directory != nullptr && chdir(c->directory) != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 1, "Unable to change to directory %s (%s), using the root directory instead.\n",
            c->directory, strerror(errno));
        if (chdir("/") != 0)
            _exit(HXPROCD_CHILD_FAILED);
    }
    // Files the service creates are not writable by everybody.
    umask(022);
    if (hm_sched_fns[HM_SCHED_NORMAL]() != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Error reseting realtime priority (%s)\n", strerror(errno));
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start service %s\n", c->service_name);
        _exit(HXPROCD_CHILD_FAILED);
    }
    close(0);
    close(1);
    close(2);
    close_from_3();
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd < 0)
        _exit(1);
    for (int fd = 0; fd < 3; fd++)
        if (null_fd != fd && dup2(null_fd, fd) != fd)
            _exit(1);
    if (null_fd > 2)
        close(null_fd);
    cl_signal_unblock_all(nullptr);
    for (int sig = 1; sig < 64; sig++)
        signal(sig, SIG_DFL);
    const char *argv[] = {"sh", "-c", c->line, nullptr};
    execve("/bin/bash", const_cast<char *const *>(argv), c->envp);
    _exit(HXPROCD_CHILD_FAILED);
}

// The child leads its own session (and process group) before the parent
// goes on: a halt that comes right after the start signals the group,
// which must exist by then or the signal misses the service.
pid_t real_fork_child(const hxprocd_child *c)
{
    fflush(nullptr);
    int ready[2];
    bool sync = pipe2(ready, O_CLOEXEC) == 0;
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        if (sync) {
            close(ready[0]);
            close(ready[1]);
        }
        child_steps(c);
    }
    if (sync) {
        close(ready[1]);
        char b;
        while (pid > 0 && read(ready[0], &b, 1) < 0 && errno == EINTR) {
        }
        close(ready[0]);
    }
    return pid;
}

int real_start_time(pid_t pid, std::string *out) { return hxprocd_read_start_time(pid, out, nullptr); }

cl *real_current_cluster(void) { return cluster_source != nullptr ? cluster_source() : nullptr; }

void real_send_hxcored(yo *map) { cl_utd2_send(cl_utd2_agent_fd(), map, nullptr); }

void real_send_client(int fd, yo *map)
{
    size_t len = 0;
    char *t = yo_serialize(map, &len);
    if (t == nullptr) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Unable to write a reply for client %d.\n", fd);
        return;
    }
    // A client that has gone by now is not hxprocd's problem.
    if (cl_msg_tcp_send(fd, t, len, nullptr) != 0)
        SRV(CL_LOG_ACTION, 2, "Unable to send a reply to client %d: %s\n", fd, strerror(errno));
    hm_free(t);
}

int real_seconds_since_boot(uint32_t *secs)
{
    tsb t;
    int rc = cl_kepd_query_current_time(&t);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    *secs = uint32_t(t.tsb_low / uint64_t(get_hz()));
    return 0;
}

void real_exit(int status)
{
    SRV(CL_LOG_ACTION, 0, "hxprocd exiting with status %d.\n", status);
    exit(status);
}

const hxprocd_env real_env = {
    real_sdb_create, real_sdb_set,       real_sdb_delete,        real_fork_child,
    real_start_time, ::kill,             ::waitpid,              real_current_cluster,
    real_send_hxcored, real_send_client, real_seconds_since_boot, real_exit,
};

hxprocd_env current_env = real_env;

yo *entry_node(yo *e, const char *key) { return e != nullptr && yo_is_map(e) ? yo_map_get(e, key) : nullptr; }

} // namespace

const hxprocd_env &env() { return current_env; }

const char *text(yo *e, const char *key)
{
    yo *n = entry_node(e, key);
    return n != nullptr && yo_is_string(n) ? yo_string_get(n) : nullptr;
}

bool has(yo *e, const char *key) { return text(e, key) != nullptr; }

long num(yo *e, const char *key)
{
    const char *t = text(e, key);
    if (t == nullptr)
        return 0;
    char *end = nullptr;
    errno = 0;
    long v = strtol(t, &end, 10);
    if (end == t || errno != 0)
        return 0;
    return v;
}

void set_text(yo *e, const char *key, const char *value)
{
    yo *n = entry_node(e, key);
    if (n != nullptr && yo_is_string(n))
        yo_string_set(n, value);
    else
        yo_map_set(e, key, yo_string_create(value));
}

void set_num(yo *e, const char *key, long value) { set_text(e, key, std::to_string(value).c_str()); }

void set_unsigned(yo *e, const char *key, uint32_t value) { set_text(e, key, std::to_string(value).c_str()); }

void remove_key(yo *e, const char *key)
{
    yo *n = entry_node(e, key);
    if (n != nullptr)
        yo_delete(&n);
}

const char *name_of(yo *e)
{
    const char *n = text(e, "service_name");
    return n != nullptr ? n : "";
}

bool listed(yo *e)
{
    if (st.services == nullptr)
        return false;
    for (cl_list2_element *el = yo_get_list(st.services)->first; el != nullptr; el = el->next)
        if (el->data == e)
            return true;
    return false;
}

pid_t pid_of(yo *e) { return pid_t(num(e, "pid")); }

std::string halt_timer(const char *service) { return std::string(service) + "-Halt"; }

std::string suspend_timer(const char *service) { return std::string(service) + "-Restart-Suspend"; }

} // namespace hxp_d

const hxprocd_env *hxprocd_env_default(void) { return &hxp_d::real_env; }

void hxprocd_set_env(const hxprocd_env *e) { hxp_d::current_env = e != nullptr ? *e : hxp_d::real_env; }

int hxprocd_status_open(void)
{
    hxp_d::node_handle = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    return hxp_d::node_handle != nullptr ? 0 : -1;
}

cl_com_handle *hxprocd_status_handle(void) { return hxp_d::node_handle; }

void hxprocd_set_cluster_source(cl *(*source)(void)) { hxp_d::cluster_source = source; }
