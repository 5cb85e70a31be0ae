// Recording stand-in for the service daemon hxprocd, kept for what the
// real one has no switch for: it records every op and message hxcored's
// service monitor sends, answers a request with a result it is told (any
// code, where the real one answers only what its services do), can run
// without a status database, and can end on "init". Installed as
// $HMLBIN/hxprocd by the tests that need it (TestCluster::install_hxprocd
// with stand_in) and started by the service monitor on the
// assistant-daemon channel (descriptor 3). It speaks
// hxprocd's vocabulary:
//   "init" -> "init_ack"; "shutdown" -> "shutdown_ack", then it ends;
//   "detached_shutdown" -> every service published detached (5),
//     "shutdown_ack", then it ends; the services keep running.
//   "run": the command under /bin/sh -c ("exec " before it unless bit 0
//     of service_flags), in a session of its own, with TZ, LANG, PATH,
//     RESTART_COUNT, HM_RESTART_COUNT, SHELL and the env_vars; normal
//     time-share scheduling. Answered at once: 0, 17 (the name is
//     active), 19 (path cannot be examined), 13 (path not executable), 22
//     (no name or no sdb_type). An ended service is restarted while its
//     restart count is below its limit (a negative limit: always), else
//     published down (1) and forgotten; one that ends in maintenance
//     stays, down.
//   "halt": SIGTERM to the service's process group, SIGKILL after the
//     halt time-out (HXPROCD_STANDIN_HALT_MS, default 5000) unless bit 0
//     of service_flags; answered 0 once the process has ended, 5 when it
//     outlives SIGKILL by a second, 2 for an unknown service, 10 while a
//     halt of it is under way.
//   "reset_restart_count": 0, or 2 for an unknown service.
//   "start_maintenance" / "stop_maintenance": per listed service,
//     maintenance on (halting it when service_halt_on_maintenance is
//     "yes") or off (starting it again when it ended); 2 when a listed
//     service is unknown; the list is sent back.
// Every service has a status entry (type: its sdb_type, name: its service
// name) set through the status-database client of the node's cluster
// daemon: a 48-byte global part of big-endian words 0, 3, 1, 0, service
// id 0, package id, pid, status (2 up, 1 down, 5 detached), restart limit,
// restart count, 0, the last wait status. When the cluster daemon cannot
// be reached the entries are skipped. Losing the channel ends the
// stand-in at once and leaves the services running.
//
// Test switches (environment, inherited from hxcored): HXPROCD_STANDIN_OPS
// names a file that gets "<op> <service name>\n" for every message
// received; HXPROCD_STANDIN_DUMP names a file that gets the text of every
// message received; HXPROCD_STANDIN_EXIT_AT_INIT=1 ends it on "init" without an
// answer; HXPROCD_STANDIN_NO_STATUS=1 skips the status entries;
// HXPROCD_STANDIN_ANSWERS names a file of lines "<op> <service name>
// <result>": the first request matching a line is answered with that
// result and nothing else (the line is then taken out).
//
// Not done (the real daemon's business): restart-rate suspension, detach
// files and reattach, the role-based socket for commands, limits from the
// cluster configuration.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <list>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/support/node_client.h"
#include "sdbapi/cl_sdb_client.h"
#include "utd/cl_utd2.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

struct service {
    std::string name, command, directory, path, pkg_name;
    std::vector<std::string> env;
    uint32_t flags = 0, sdb_type = 0, package_id = 0;
    int32_t restart_limit = 0, restart_count = -1;
    pid_t pid = 0;            // 0: no process
    int32_t status = 2;
    int32_t exit_value = 0;
    bool maintenance = false;
    bool halting = false;     // a halt waits for its answer
    bool killed = false;      // SIGKILL sent
    int64_t deadline_ms = -1; // next step of a halt
};

std::list<service> services;
int sig_pipe[2];
int64_t halt_ms = 5000;
const char *ops_file;
const char *dump_file;
cl_com_handle *sdb = nullptr;
bool sdb_tried = false;

int64_t now_ms()
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void on_sigchld(int)
{
    int saved = errno;
    char c = 1;
    (void)!write(sig_pipe[1], &c, 1);
    errno = saved;
}

service *find(const std::string &name)
{
    for (auto &s : services)
        if (s.name == name)
            return &s;
    return nullptr;
}

void dump(yo *m)
{
    if (dump_file == nullptr)
        return;
    size_t len = 0;
    char *text = yo_serialize(m, &len);
    if (FILE *f = fopen(dump_file, "a")) {
        fprintf(f, "%s", text != nullptr ? text : "?\n");
        fclose(f);
    }
    hm_free(text);
}

void note(const std::string &op, const std::string &name)
{
    if (ops_file == nullptr)
        return;
    if (FILE *f = fopen(ops_file, "a")) {
        fprintf(f, "%s %s\n", op.c_str(), name.c_str());
        fclose(f);
    }
}

// ---- status entries

cl_com_handle *status_handle()
{
    if (!sdb_tried) {
        sdb_tried = true;
        const char *off = getenv("HXPROCD_STANDIN_NO_STATUS");
        if (off == nullptr || strcmp(off, "1") != 0) {
            cl_com_handle *self = nullptr;
            if (hmtest::node_client_start("hxprocd", 0, &self) != nullptr)
                sdb = self;
        }
    }
    return sdb;
}

void publish(const service &s, bool create)
{
    cl_com_handle *h = status_handle();
    if (h == nullptr || s.sdb_type == 0)
        return;
    if (create)
        cl_sdb_create_status(h, s.sdb_type, s.name.c_str(), 0, nullptr, SDBAPI_FLAG_PERMANENT);
    void *pt = alloc_passthru(48, 0, 0);
    if (pt == nullptr)
        return;
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    const uint32_t words[12] = {0, 3, 1, 0, 0, s.package_id, uint32_t(s.pid), uint32_t(s.status),
                                uint32_t(s.restart_limit), uint32_t(s.restart_count < 0 ? 0 : s.restart_count), 0,
                                uint32_t(s.exit_value)};
    for (int i = 0; i < 12; i++)
        hm_put_be32(g + 4 * i, words[i]);
    cl_sdb_set_status(h, s.sdb_type, s.name.c_str(), pt_get_size(pt), pt, 0, nullptr, 0);
    hm_free(pt);
}

void unpublish(const service &s)
{
    if (cl_com_handle *h = status_handle())
        cl_sdb_delete_status(h, s.sdb_type, s.name.c_str(), 0, nullptr);
}

// ---- the channel

void answer(yo *m)
{
    cl_utd2_send(cl_utd2_agent_fd(), m, nullptr);
    yo_delete(&m);
}

void reply(const std::string &op, const std::string &name, int result, yo *list = nullptr)
{
    yo *m = yo_map_create();
    yo_set_int(m, "result", result);
    if (list != nullptr)
        yo_map_set(m, "service_list", yo_duplicate(list));
    yo_set_string(m, "service_name", name.c_str());
    yo_set_string(m, "op", op.c_str());
    answer(m);
}

// A told answer for op and name (HXPROCD_STANDIN_ANSWERS), taken once.
bool told(const std::string &op, const std::string &name, int *result)
{
    const char *file = getenv("HXPROCD_STANDIN_ANSWERS");
    if (file == nullptr)
        return false;
    std::ifstream in(file);
    std::vector<std::string> rest;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string o, n;
        if (!found && (words >> o >> n >> *result) && o == op && n == name)
            found = true;
        else
            rest.push_back(line);
    }
    if (found) {
        std::ofstream out(file, std::ios::trunc);
        for (const std::string &l : rest)
            out << l << "\n";
    }
    return found;
}

// ---- processes

int start(service &s)
{
    if (!s.path.empty()) {
        struct stat st;
        if (stat(s.path.c_str(), &st) != 0)
            return 19; // the file cannot be examined
        if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0)
            return EACCES;
    }
    s.restart_count++;
    std::vector<std::string> env;
    auto own = [](const char *n) {
        const char *v = getenv(n);
        return v != nullptr && v[0] != '\0' ? v : nullptr;
    };
    if (const char *tz = own("TZ"))
        env.push_back(std::string("TZ=") + tz);
    env.push_back(std::string("LANG=") + (own("LANG") ? own("LANG") : "C"));
    env.push_back(std::string("PATH=") + (own("PATH") ? own("PATH") : "/bin:/usr/bin:/sbin:/usr/sbin"));
    env.push_back("RESTART_COUNT=" + std::to_string(s.restart_count));
    env.push_back("HM_RESTART_COUNT=" + std::to_string(s.restart_count));
    env.push_back("SHELL=/bin/sh");
    for (const auto &e : s.env)
        env.push_back(e);
    std::vector<char *> envp;
    for (auto &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string line = (s.flags & 1) ? s.command : "exec " + s.command;
    const char *argv[] = {"sh", "-c", line.c_str(), nullptr};
    pid_t pid = fork();
    if (pid < 0)
        return errno;
    if (pid == 0) {
        struct sched_param p = {};
        sched_setscheduler(0, SCHED_OTHER, &p);
        setsid();
        if (!s.directory.empty() && chdir(s.directory.c_str()) != 0 && chdir("/") != 0)
            _exit(118);
        umask(0);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        if (null_fd > 2)
            close(null_fd);
        sigset_t all;
        sigemptyset(&all);
        sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int sig = 1; sig < 32; sig++)
            signal(sig, SIG_DFL);
        execve("/bin/sh", const_cast<char **>(argv), envp.data());
        _exit(118);
    }
    s.pid = pid;
    s.status = 2;
    s.exit_value = 0;
    return 0;
}

void remove(service *s)
{
    for (auto it = services.begin(); it != services.end(); ++it)
        if (&*it == s) {
            services.erase(it);
            return;
        }
}

// The end of a service's process with wait status st.
void ended(service *s, int st)
{
    s->pid = 0;
    s->exit_value = st;
    if (s->halting) {
        s->status = 1;
        publish(*s, false);
        unpublish(*s);
        std::string name = s->name;
        remove(s);
        reply("halt", name, 0);
        return;
    }
    if (!s->maintenance && (s->restart_limit < 0 || s->restart_count < s->restart_limit) && start(*s) == 0) {
        publish(*s, false);
        return;
    }
    s->status = 1;
    publish(*s, false);
    if (!s->maintenance) {
        unpublish(*s);
        remove(s);
    }
}

void reap()
{
    for (;;) {
        int st = 0;
        pid_t pid = waitpid(-1, &st, WNOHANG);
        if (pid <= 0)
            return;
        for (auto &s : services)
            if (s.pid == pid) {
                ended(&s, st);
                break;
            }
    }
}

// The next step of halts whose time has come.
void halt_steps()
{
    int64_t now = now_ms();
    for (auto &s : services) {
        if (!s.halting || s.deadline_ms < 0 || s.deadline_ms > now)
            continue;
        if (!(s.flags & 1) && !s.killed && s.pid > 0) {
            kill(-s.pid, SIGKILL);
            s.killed = true;
            s.deadline_ms = now + 1000;
            continue;
        }
        std::string name = s.name;
        s.status = 1;
        publish(s, false);
        unpublish(s);
        remove(&s);
        reply("halt", name, EIO);
        return; // the list changed
    }
}

int64_t next_deadline()
{
    int64_t next = -1;
    for (const auto &s : services)
        if (s.halting && s.deadline_ms >= 0 && (next < 0 || s.deadline_ms < next))
            next = s.deadline_ms;
    return next;
}

// ---- requests

void run(yo *m, const std::string &name)
{
    uint32_t type = yo_get_ubit32(m, "sdb_type");
    if (type == 0)
        return reply("run", name, EINVAL);
    if (find(name) != nullptr)
        return reply("run", name, EEXIST);
    service s;
    s.name = name;
    const char *v;
    s.command = (v = yo_get_string(m, "command")) != nullptr ? v : "";
    s.directory = (v = yo_get_string(m, "directory")) != nullptr ? v : "";
    s.path = (v = yo_get_string(m, "path")) != nullptr ? v : "";
    s.pkg_name = (v = yo_get_string(m, "pkg_name")) != nullptr ? v : "";
    s.flags = yo_get_ubit32(m, "service_flags");
    s.restart_limit = yo_get_int(m, "restart_limit");
    s.package_id = yo_get_ubit32(m, "package_id");
    s.sdb_type = type;
    if (yo *vars = yo_get_yo(m, "env_vars"); vars != nullptr && yo_is_list(vars))
        yo_list_each(
            vars,
            [](yo *e, void *arg) {
                if (yo_is_string(e) && static_cast<std::vector<std::string> *>(arg)->size() < 56)
                    static_cast<std::vector<std::string> *>(arg)->push_back(yo_string_get(e));
            },
            &s.env);
    int rc = start(s);
    if (rc != 0)
        return reply("run", name, rc);
    services.push_back(s);
    publish(services.back(), true);
    reply("run", name, 0);
}

void halt(const std::string &name)
{
    service *s = find(name);
    if (s == nullptr)
        return reply("halt", name, ENOENT);
    if (s->halting)
        return reply("halt", name, ECHILD);
    s->halting = true;
    if (s->pid <= 0 || kill(-s->pid, SIGTERM) != 0) {
        ended(s, 0); // nothing left to end
        return;
    }
    s->deadline_ms = now_ms() + halt_ms;
}

void maintenance(yo *m, const std::string &op, const std::string &name)
{
    int result = 0;
    yo *list = yo_get_yo(m, "service_list");
    cl_list2 *elems = list != nullptr && yo_is_list(list) ? yo_get_list(list) : nullptr;
    for (cl_list2_element *e = elems != nullptr ? elems->first : nullptr; e != nullptr; e = e->next) {
        yo *item = static_cast<yo *>(e->data);
        const char *svc = yo_is_map(item) ? yo_get_string(item, "service_name") : nullptr;
        service *s = svc != nullptr ? find(svc) : nullptr;
        if (s == nullptr) {
            result = ENOENT;
            continue;
        }
        if (op == "start_maintenance") {
            s->maintenance = true;
            const char *h = yo_get_string(item, "service_halt_on_maintenance");
            if (h != nullptr && strcmp(h, "yes") == 0 && s->pid > 0)
                kill(-s->pid, SIGTERM);
        } else {
            s->maintenance = false;
            if (s->pid <= 0) {
                if (s->restart_count > 0)
                    s->restart_count--;
                int rc = start(*s);
                if (rc != 0) {
                    result = rc;
                    unpublish(*s);
                    remove(s);
                    continue;
                }
                publish(*s, false);
            }
        }
    }
    reply(op, name, result, list);
}

// false when the stand-in should end.
bool handle(yo *m)
{
    const char *o = yo_get_string(m, "op");
    std::string op = o != nullptr ? o : "";
    const char *n = yo_get_string(m, "service_name");
    std::string name = n != nullptr ? n : "";
    dump(m);
    note(op, name);
    if (op == "init") {
        const char *quit = getenv("HXPROCD_STANDIN_EXIT_AT_INIT");
        if (quit != nullptr && strcmp(quit, "1") == 0)
            exit(3);
        yo *a = yo_map_create();
        yo_set_string(a, "op", "init_ack");
        answer(a);
        return true;
    }
    if (op == "shutdown" || op == "detached_shutdown") {
        if (op == "detached_shutdown")
            for (auto &s : services) {
                s.status = 5;
                publish(s, false);
            }
        yo *a = yo_map_create();
        yo_set_string(a, "op", "shutdown_ack");
        answer(a);
        return false;
    }
    int result = 0;
    if (n == nullptr)
        reply(op, name, EINVAL);
    else if (told(op, name, &result))
        reply(op, name, result);
    else if (op == "run")
        run(m, name);
    else if (op == "halt")
        halt(name);
    else if (op == "reset_restart_count") {
        service *s = find(name);
        if (s != nullptr) {
            s->restart_count = 0;
            publish(*s, false);
        }
        reply(op, name, s != nullptr ? 0 : ENOENT);
    } else if (op == "start_maintenance" || op == "stop_maintenance")
        maintenance(m, op, name);
    else
        reply(op, name, EINVAL);
    return true;
}

} // namespace

int main()
{
    ops_file = getenv("HXPROCD_STANDIN_OPS");
    dump_file = getenv("HXPROCD_STANDIN_DUMP");
    if (const char *h = getenv("HXPROCD_STANDIN_HALT_MS"))
        halt_ms = atoll(h);
    if (pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return 1;
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa = {};
    sa.sa_handler = on_sigchld;
    sigaction(SIGCHLD, &sa, nullptr);
    sigset_t chld;
    sigemptyset(&chld);
    sigaddset(&chld, SIGCHLD);
    sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    const int fd = cl_utd2_agent_fd();
    for (;;) {
        int64_t next = next_deadline();
        int timeout = next < 0 ? -1 : int(std::max<int64_t>(0, next - now_ms()));
        struct pollfd p[2] = {{fd, POLLIN, 0}, {sig_pipe[0], POLLIN, 0}};
        int r = poll(p, 2, timeout);
        if (r < 0 && errno != EINTR)
            return 1;
        if (r > 0 && (p[1].revents & POLLIN)) {
            char buf[64];
            while (read(sig_pipe[0], buf, sizeof buf) > 0) {
            }
            reap();
        }
        halt_steps();
        if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            yo *m = cl_utd2_receive(fd, nullptr);
            if (m == nullptr)
                return 0; // hxcored is gone: the services stay
            bool go_on = handle(m);
            yo_delete(&m);
            if (!go_on) {
                // Like the real daemon, end a moment after the answer.
                usleep(300000);
                return 0;
            }
        }
    }
}
