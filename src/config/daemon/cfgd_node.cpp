// Node start (NODE_START_REQ, op 68): starts the cluster daemon hxcored
// detached with its options, after the database check; and the watch of
// the started daemon: its end is logged, and an abnormal end makes sure
// that core files and the system log reach the disk. The standalone
// daemon keeps serving while hxcored runs (its end is collected by a
// timer); a process serving one connection waits for it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "config/model/cf_convert.h"
#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_daemon.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_timer.h"
#include "utils/core/platform_vars.h"

#define NLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)
#define WATCH_TIMER "hxcored exit watch"

pid_t hxcored_pid = 0;
int sync_support_files_done = 0;
int cfgd_sync_budget_ms = 300000;

namespace {

void ack(cl_session *s, uint32_t op, int error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

// A field of (offset word, length word): false when it lies outside the
// message; the text ends at its first NUL or at its length.
bool read_field(const cl_req *r, uint32_t off_word, uint32_t len_word, std::string *out,
                uint32_t *length)
{
    uint32_t off = 0;
    const uint8_t *p;
    if (!cl_req_u32(r, off_word, &off) || !cl_req_u32(r, len_word, length))
        return false;
    if (*length == 0) {
        out->clear();
        return true;
    }
    if (!cl_req_bytes(r, off, *length, &p))
        return false;
    out->assign(reinterpret_cast<const char *>(p),
                strnlen(reinterpret_cast<const char *>(p), *length));
    return true;
}

// Names of a "," separated list; false when one is empty or would read
// as an option, or when there are more than the largest cluster's nodes.
bool split_names(const std::string &list, std::vector<std::string> *names)
{
    size_t at = 0;
    for (;;) {
        size_t comma = list.find(',', at);
        std::string name = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        if (name.empty() || name[0] == '-' || names->size() >= CFGD_NODE_START_NODES_MAX)
            return false;
        names->push_back(name);
        if (comma == std::string::npos)
            return true;
        at = comma + 1;
    }
}

// The repeated fsync of one file (in a child).
void sync_file(const char *path, int tries)
{
    int open_ms = 200, sync_ms = 1000;
    int open_tries = tries > 0 ? tries : cfgd_sync_budget_ms / open_ms;
    int sync_tries = tries > 0 ? tries : cfgd_sync_budget_ms / sync_ms;
    int fd = -1;
    for (int opened = 0, synced = 0; opened < open_tries && synced < sync_tries;) {
        long interval_ms = open_ms;
        if (fd < 0) {
            fd = open(path, O_RDWR | O_CLOEXEC);
            if (fd < 0 && errno != ENOENT) {
                NLOG(CL_LOG_EVENT, 0, "could not open %s: %s", path, strerror(errno));
                break;
            }
            opened++;
        }
        if (fd >= 0) {
            interval_ms = sync_ms;
            if (fsync(fd) != 0) {
                NLOG(CL_LOG_EVENT, 0, "fsync %s failed: %s", path, strerror(errno));
                break;
            }
            NLOG(CL_LOG_EVENT, 2, "fsync %s completed", path);
            synced++;
        }
        struct timespec ts = {interval_ms / 1000, (interval_ms % 1000) * 1000000};
        NLOG(CL_LOG_EVENT, 2, "Sleeping %ld, %ld\n", (long)ts.tv_sec, (long)ts.tv_nsec);
        nanosleep(&ts, nullptr);
    }
    if (fd >= 0)
        close(fd);
}

void sync_cores_under(const std::string &dir, int depth)
{
    if (depth > 5)
        return;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        std::string path = dir + "/" + name;
        if (name.compare(0, 4, "core") == 0)
            sync_file(path.c_str(), 1);
        struct stat st;
        if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            sync_cores_under(path, depth + 1);
    }
    closedir(d);
}

// Closes the sockets a forked worker inherited (the daemon's listening
// ports, its sessions): a worker that outlives the daemon would hold the
// port, and a daemon started again on it could not listen. Files (the log)
// stay open.
void close_inherited_sockets()
{
    DIR *d = opendir("/proc/self/fd");
    if (d == nullptr)
        return;
    std::vector<int> sockets;
    while (dirent *e = readdir(d)) {
        char *end = nullptr;
        long fd = strtol(e->d_name, &end, 10);
        struct stat st;
        if (*end == '\0' && fd > 2 && fd != dirfd(d) && fstat(int(fd), &st) == 0 && S_ISSOCK(st.st_mode))
            sockets.push_back(int(fd));
    }
    closedir(d);
    for (int fd : sockets)
        close(fd);
}

// Runs work in a process of its own that nobody waits for: an
// intermediate child starts it and ends at once (so no zombie stays
// behind); the worker's process id, or -1. The worker keeps none of the
// daemon's sockets.
pid_t launch(const std::function<void()> &work)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return -1;
    fflush(stdout);
    fflush(stderr);
    pid_t mid = fork();
    if (mid == 0) {
        close(p[0]);
        pid_t worker = fork();
        if (worker == 0) {
            close(p[1]);
            close_inherited_sockets();
            work();
            _exit(0);
        }
        ssize_t w = write(p[1], &worker, sizeof worker);
        _exit(w == sizeof worker ? 0 : 1);
    }
    close(p[1]);
    pid_t worker = -1;
    if (mid > 0) {
        if (read(p[0], &worker, sizeof worker) != sizeof worker)
            worker = -1;
        while (waitpid(mid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    close(p[0]);
    return worker;
}

void watch_timer_pop(const char *, void *)
{
    if (cfgd_hxcored_running())
        cl_timer2_start_secs(WATCH_TIMER, 1, watch_timer_pop, nullptr);
}

} // namespace

void sync_support_files(void)
{
    if (sync_support_files_done)
        return;
    sync_support_files_done = 1;
    char run[820] = "";
    get_run_dir(run);
    std::string core = std::string(run) + "/core", run_dir = run;
    pid_t p = launch([&] { sync_file(core.c_str(), 0); });
    NLOG(CL_LOG_ACTION, 2, "%u launched to sync %s\n", (unsigned)p, core.c_str());
    p = launch([] { sync_file("/var/log/messages", 0); });
    NLOG(CL_LOG_ACTION, 2, "%u launched to sync %s\n", (unsigned)p, "/var/log/messages");
    p = launch([&] { sync_cores_under(run_dir, 1); });
    NLOG(CL_LOG_ACTION, 2, "%u launched to sync cores under %s\n", (unsigned)p, run);
}

void cfgd_hxcored_ended(int ws)
{
    pid_t pid = hxcored_pid;
    hxcored_pid = 0;
    if (ws < 0) {
        NLOG(CL_LOG_INTERNAL_ERROR, 0,
             "Failed to retrieve exit status of the Hexmoor daemon, hxcored[%d].\n", (int)pid);
        return;
    }
    if (WIFEXITED(ws) && WEXITSTATUS(ws) == 0) {
        NLOG(CL_LOG_ACTION, 0, "The Hexmoor daemon, hxcored[%d], exited normally.\n", (int)pid);
        return;
    }
    if (WIFEXITED(ws))
        NLOG(CL_LOG_EXTERNAL_ERROR, 0, "The Hexmoor daemon, hxcored[%d], exited with a status of %d.\n",
             (int)pid, WEXITSTATUS(ws));
    else if (WIFSIGNALED(ws))
        NLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "The Hexmoor daemon, hxcored[%d], died upon receiving signal number %d.\n", (int)pid,
             WTERMSIG(ws));
    else
        NLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "The Hexmoor daemon, hxcored[%d], died for some unknown reason.\n", (int)pid);
    sync_support_files();
}

int cfgd_hxcored_running(void)
{
    if (hxcored_pid == 0)
        return 0;
    int ws = 0;
    pid_t got = waitpid(hxcored_pid, &ws, WNOHANG);
    if (got == 0)
        return 1;
    cfgd_hxcored_ended(got < 0 ? -1 : ws);
    return 0;
}

void cfgd_wait_for_service_daemon(void)
{
    int waited = 0;
    for (; cl_pid_file_held(CFGD_SERVICE_DAEMON) == 1; waited += CFGD_SERVICE_DAEMON_POLL_MS) {
        if (waited >= CFGD_SERVICE_DAEMON_WAIT_MS) {
            NLOG(CL_LOG_EXTERNAL_ERROR, 0,
                 "The service daemon %s of an earlier cluster daemon is still running; starting anyway.\n",
                 CFGD_SERVICE_DAEMON);
            return;
        }
        if (waited == 0)
            NLOG(CL_LOG_ACTION, 1, "Waiting for the service daemon %s of the last cluster daemon to end.\n",
                 CFGD_SERVICE_DAEMON);
        usleep(CFGD_SERVICE_DAEMON_POLL_MS * 1000);
    }
    if (waited > 0)
        NLOG(CL_LOG_ACTION, 1, "The service daemon %s ended after %d ms.\n", CFGD_SERVICE_DAEMON, waited);
}

void check_for_hxcored_exit(void)
{
    if (hxcored_pid == 0)
        return;
    int ws = 0;
    pid_t got;
    do
        got = waitpid(hxcored_pid, &ws, 0);
    while (got < 0 && errno == EINTR);
    cfgd_hxcored_ended(got < 0 ? -1 : ws);
}

void cfgd_watch_hxcored(pid_t pid)
{
    hxcored_pid = pid;
    if (cfgd.cflag)
        return; // the caller waits
    cl_timer2_start_secs(WATCH_TIMER, 1, watch_timer_pop, nullptr);
}

int check_and_get_cdb(uint32_t version, uint32_t name_len, const char *name)
{
    if (name_len == 0)
        return 0;
    if (name_len > 4095) {
        NLOG(CL_LOG_INTERNAL_ERROR, 0,
             "Invalid length (%d) of the node name with the latest configuration (max is %d)\n",
             (int)name_len, 4095);
        return EINVAL;
    }
    if (strcmp(name, cl_auth_get_local_hostname()) == 0) {
        NLOG(CL_LOG_ACTION, 3, "We are the node with the latest CDB.  Nothing to do.\n");
        return 0;
    }
    NLOG(CL_LOG_ACTION, 3, "Check for latest CDB on node %s (version = %d)\n", name, (int)version);
    return get_latest_cdb(version, name);
}

int cfgd_node_start_req_read(const void *msg, uint32_t len, cfgd_node_start_req *out)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t log_len = 0, manual_len = 0, part_len = 0, audit_off = 0, audit_len = 0;
    std::string manual, partition;
    *out = cfgd_node_start_req();
    if (!cl_req_u32(&r, 32, &out->version) || !cl_req_u32(&r, 44, &out->trace) ||
        !read_field(&r, 36, 40, &out->latest, &out->latest_len) ||
        !read_field(&r, 48, 52, &out->log_file, &log_len) ||
        !read_field(&r, 56, 60, &manual, &manual_len) ||
        !read_field(&r, 64, 68, &partition, &part_len)) {
        out->why = "a field outside the message";
        return EINVAL;
    }
    if (!cl_req_u32(&r, 72, &audit_off) || !cl_req_u32(&r, 76, &audit_len)) {
        out->why = "shorter than its fixed part";
        return EINVAL;
    }
    if (audit_len > CFGD_AUDIT_MAX) {
        out->why = "audit text too long";
        return EINVAL;
    }
    if (!read_field(&r, 72, 76, &out->audit, &audit_len)) {
        out->why = "audit text outside the message";
        return EINVAL;
    }
    out->log_given = log_len != 0;
    if (out->log_given && (log_len > 4095 || out->log_file.empty() || out->log_file[0] != '/' ||
                           out->log_file.find("..") != std::string::npos)) {
        out->why = "log file not an absolute path free of \"..\"";
        return EINVAL;
    }
    out->manual = manual_len != 0;
    if ((manual_len != 0 && !split_names(manual, &out->manual_names)) ||
        (part_len != 0 && !split_names(partition, &out->partition_names))) {
        out->why = "an empty node name, one starting with '-', or too many names";
        return EINVAL;
    }
    return 0;
}

void node_start(cl_session *s, void *msg, uint32_t len)
{
    char program[820];
    if (expand_platform_vars("$HMLBIN/hxcored", program, sizeof program) != 0) {
        NLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to run the command %s: Error while expanding platform environment "
             "variables (%s)\n",
             "$HMLBIN/hxcored", strerror(errno));
        ack(s, NODE_START_REQ, EINVAL);
        return;
    }
    cfgd_node_start_req req;
    if (cfgd_node_start_req_read(msg, len, &req) != 0) {
        NLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed NODE_START_REQ from %s: %s.\n", s->hostname,
             req.why);
        ack(s, NODE_START_REQ, EINVAL);
        return;
    }
    std::vector<std::string> args{program};
    if (req.trace != 0) {
        args.push_back("-T");
        args.push_back(std::to_string(req.trace));
    }
    if (req.log_given) {
        args.push_back("-F");
        args.push_back(req.log_file);
    }
    if (req.manual) {
        args.push_back("-m");
        for (const std::string &n : req.manual_names) {
            args.push_back("-n");
            args.push_back(n);
            NLOG(CL_LOG_ACTION, 3, "Added Manual Node \"%s\"\n", n.c_str());
        }
    } else {
        args.push_back("-j");
    }
    for (const std::string &n : req.partition_names) {
        args.push_back("-P");
        args.push_back(n);
        NLOG(CL_LOG_ACTION, 3, "Added Partition Node \"%s\"\n", n.c_str());
    }
    if (args.size() + 1 > CFGD_NODE_START_ARGV_MAX) {
        NLOG(CL_LOG_INTERNAL_ERROR, 0, "argv array is too small (%d) in node_start\n",
             CFGD_NODE_START_ARGV_MAX);
        ack(s, NODE_START_REQ, EINVAL);
        return;
    }
    if (!req.audit.empty())
        NLOG(CL_LOG_ACTION, 0, "%s", req.audit.c_str());
    int rc = check_and_get_cdb(req.version, req.latest_len, req.latest.c_str());
    if (rc != 0) {
        ack(s, NODE_START_REQ, rc);
        return;
    }
    if (cfgd_hxcored_running()) {
        NLOG(CL_LOG_EXTERNAL_ERROR, 0, "The Hexmoor daemon, hxcored[%d], is still running.\n",
             (int)hxcored_pid);
        ack(s, NODE_START_REQ, EBUSY);
        return;
    }
    cfgd_wait_for_service_daemon();
    // The environment: TZ and LANG of our own.
    char *envp[CFGD_NODE_START_ENV_MAX] = {};
    if (gather_env(nullptr, envp, CFGD_NODE_START_ENV_MAX, nullptr) != 0) {
        ack(s, NODE_START_REQ, EIO);
        return;
    }
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int status = 0;
    pid_t pid = -1;
    int started = fork_cmd(program, argv.data(), envp, nullptr, 0, &status, &pid);
    free_env(envp);
    if (started != 0) {
        ack(s, NODE_START_REQ, access(program, F_OK) != 0 ? ENOENT : EIO);
        return;
    }
    cfgd_watch_hxcored(pid);
    ack(s, NODE_START_REQ, 0);
    cl_session_drop_session(s);
    if (cfgd.cflag)
        while (hxcored_pid != 0)
            check_for_hxcored_exit();
}

int cfgd_cdb_sync_req_read(const void *msg, uint32_t len, cfgd_cdb_sync_req *out)
{
    cl_req r = cl_req_of(msg, len);
    *out = cfgd_cdb_sync_req();
    if (!cl_req_u32(&r, 32, &out->version) || !read_field(&r, 36, 40, &out->node, &out->node_len)) {
        out->why = "a field outside the message";
        return EINVAL;
    }
    return 0;
}

void cdb_sync(cl_session *s, void *msg, uint32_t len)
{
    cfgd_cdb_sync_req req;
    if (cfgd_cdb_sync_req_read(msg, len, &req) != 0) {
        NLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed CDB_SYNC_REQ from %s: %s.\n", s->hostname,
             req.why);
        ack(s, CDB_SYNC_REQ, EINVAL);
        return;
    }
    ack(s, CDB_SYNC_REQ, check_and_get_cdb(req.version, req.node_len, req.node.c_str()));
}
