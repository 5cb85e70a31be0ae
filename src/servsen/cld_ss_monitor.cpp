// The service monitor: the link of hxcored to hxprocd (see cld_servsen.h).
//
// Sending: every message to hxprocd is appended to pending_msgs and sent
// when it is the only one; each answer removes the head and sends the
// next. An answer counts only when it answers the head (the same op, and
// for service requests the same service name), so a stray message cannot
// release a request that hxprocd has not answered. Requests are matched
// to their requesters through `outstanding`, oldest first.
//
// Costs: a request walks the outstanding requests of all names (one per
// service at most, plus maintenance requests) and serialises its map once
// to check its size before it is queued.
#include <errno.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <deque>
#include <list>
#include <string>

#include "daemon/hxcored.h"
#include "servsen/cld_servsen.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#define SRV(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_SRV, __VA_ARGS__)

namespace {

struct outstanding_req {
    std::string name;
    std::string state; // "starting", "halting", "resetting", "maintenance"
    cl_event_queue *queue;
    void *cookie;
};

struct monitor {
    int state = SS_MON_INIT;
    char path[PLATFORM_VAR_BUF_SIZE] = {};
    int fd = -1;
    cl_event_queue *queue = nullptr;
    cl_chain *start_chain = nullptr;
    cl_chain_link *start_link = nullptr;
    cl_chain *stop_chain = nullptr;
    cl_chain_link *stop_link = nullptr;
    std::list<outstanding_req> outstanding; // oldest first
    std::deque<yo *> pending_msgs;          // the head is on the channel
};

monitor mon;

const char *op_of(yo *m)
{
    const char *op = m != nullptr ? yo_get_string(m, "op") : nullptr;
    return op != nullptr ? op : "";
}

yo *op_map(const char *op)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", op);
    return m;
}

void post_lost_channel();

void send_head()
{
    if (mon.pending_msgs.empty() || mon.fd < 0)
        return;
    if (cl_utd2_send(mon.fd, mon.pending_msgs.front(), nullptr) != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to send a request to hxprocd; its connection counts as lost.\n");
        post_lost_channel();
    }
}

void queue_msg(yo *m, bool front = false)
{
    if (front)
        mon.pending_msgs.push_front(m);
    else
        mon.pending_msgs.push_back(m);
    if (front || mon.pending_msgs.size() == 1)
        send_head();
}

void drop_head_and_send_next()
{
    if (!mon.pending_msgs.empty()) {
        yo *m = mon.pending_msgs.front();
        mon.pending_msgs.pop_front();
        yo_delete(&m);
    }
    send_head();
}

void post_lost_channel()
{
    size_t n = strlen(mon.path) + 1;
    char *copy = static_cast<char *>(hm_alloc(n));
    memcpy(copy, mon.path, n);
    cl_enqueue_event(mon.queue, cl_create_event(CL_UTD_STATUS_EVENT, copy, nullptr));
}

outstanding_req *find_outstanding(const char *name)
{
    for (auto &r : mon.outstanding)
        if (r.name == name)
            return &r;
    return nullptr;
}

// Whether the map fits one message (and can be written at all).
int check_size(yo *m, const char *name)
{
    size_t len = 0;
    char *text = yo_serialize(m, &len);
    if (text == nullptr) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Unable to write the request for service %s.\n", name);
        return EINVAL;
    }
    hm_free(text);
    if (4 + len >= UTD2_MAX_MESSAGE_SIZE) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "The request for service %s (%d bytes) is too large for hxprocd.\n", name,
            (int)(4 + len));
        return E2BIG;
    }
    return 0;
}

int queue_request(yo *m, const char *name, const char *state, cl_event_queue *queue, void *cookie)
{
    if (int rc = check_size(m, name)) {
        yo_delete(&m);
        return rc;
    }
    mon.outstanding.push_back(outstanding_req{name, state, queue, cookie});
    queue_msg(m);
    return 0;
}

[[noreturn]] void unexpected_state() { CL_CABORT(CL_MOD_SRV, "Unexpected service state.\n"); }

void forget_channel()
{
    if (mon.fd < 0)
        return;
    cl_utd2_close(mon.fd, 0, 0, nullptr);
    close(mon.fd);
    mon.fd = -1;
}

// ---- answers

template <class T>
void post(cl_event_queue *queue, int type, T *payload)
{
    cl_enqueue_event(queue, cl_create_event(type, payload, nullptr));
}

void post_reply(const outstanding_req &r, const std::string &op, int32_t result)
{
    if (op == "run" || op == "halt") {
        auto *e = static_cast<ss_service_event *>(hm_alloc(sizeof(ss_service_event)));
        e->cookie = r.cookie;
        e->result = result;
        post(r.queue, CL_SERVICE_EVENT, e);
    } else if (op == "reset_restart_count") {
        auto *e = static_cast<ss_reset_rc_event *>(hm_alloc(sizeof(ss_reset_rc_event)));
        e->cookie = r.cookie;
        snprintf(e->service_name, sizeof e->service_name, "%s", r.name.c_str());
        e->result = result;
        post(r.queue, CL_SERVICE_RESET_RC_EVENT, e);
    } else {
        auto *e = static_cast<ss_maintenance_event *>(hm_alloc(sizeof(ss_maintenance_event)));
        snprintf(e->service_name, sizeof e->service_name, "%s", r.name.c_str());
        e->result = result;
        post(r.queue, CL_SERVICE_MAINTENANCE_EVENT, e);
    }
}

void stray(yo *m, const char *why)
{
    const char *name = yo_get_string(m, "service_name");
    SRV(CL_LOG_EXTERNAL_ERROR, 0, "Message \"%s\" (service %s) from hxprocd dropped: %s.\n", op_of(m),
        name != nullptr ? name : "-", why);
}

void handle_message(yo *m)
{
    std::string op = op_of(m);
    yo *head = mon.pending_msgs.empty() ? nullptr : mon.pending_msgs.front();
    std::string head_op = op_of(head);
    if (op == "init_ack") {
        if (mon.start_chain == nullptr || mon.state == SS_MON_MONITOR || head_op != "init")
            return stray(m, "no start waits for it");
        mon.state = SS_MON_MONITOR;
        cld_complete_link(mon.start_chain, mon.start_link);
        drop_head_and_send_next();
        return;
    }
    if (op == "shutdown_ack") {
        if (mon.stop_chain == nullptr || mon.state != SS_MON_HALTING ||
            (head_op != "shutdown" && head_op != "detached_shutdown"))
            return stray(m, "no shutdown waits for it");
        SRV(CL_LOG_ACTION, 2, "hxprocd acknowledged the shutdown.\n");
        forget_channel();
        drop_head_and_send_next();
        cld_complete_link(mon.stop_chain, mon.stop_link);
        return;
    }
    static const char *const replies[] = {"run", "halt", "reset_restart_count", "start_maintenance",
                                          "stop_maintenance"};
    bool known = false;
    for (const char *r : replies)
        known = known || op == r;
    if (!known)
        return stray(m, "unknown op");
    const char *name = yo_get_string(m, "service_name");
    const char *result = yo_get_string(m, "result");
    if (name == nullptr || result == nullptr)
        return stray(m, "no service name or result");
    const char *head_name = head != nullptr ? yo_get_string(head, "service_name") : nullptr;
    if (head_op != op || head_name == nullptr || strcmp(head_name, name) != 0)
        return stray(m, "it does not answer the request in flight");
    char *end = nullptr;
    errno = 0;
    long value = strtol(result, &end, 10);
    if (errno != 0 || end == result || *end != '\0' || value < INT32_MIN || value > INT32_MAX)
        return stray(m, "its result is not a number");
    outstanding_req *r = find_outstanding(name);
    if (r == nullptr)
        return stray(m, "no request of that service waits");
    post_reply(*r, op, (int32_t)value);
    for (auto it = mon.outstanding.begin(); it != mon.outstanding.end(); ++it)
        if (&*it == r) {
            mon.outstanding.erase(it);
            break;
        }
    drop_head_and_send_next();
}

// The reason hxprocd ended, or a core image of it when it still runs.
void report_daemon_end(pid_t pid)
{
    if (pid <= 0)
        return;
    int status = 0;
    pid_t r = 0;
    // Its end may reach the channel just before the kernel reports it:
    // give it a moment, bounded.
    for (int i = 0; i < 50 && (r = waitpid(pid, &status, WNOHANG)) == 0; i++)
        usleep(10000);
    if (r < 0)
        return;
    if (r == pid) {
        if (WIFSIGNALED(status))
            SRV(CL_LOG_ACTION, 0, "Process creation daemon terminated due to a signal(%d).\n", WTERMSIG(status));
        else if (WIFEXITED(status))
            SRV(CL_LOG_ACTION, 0, "Process creation daemon terminated due to an exit(%d).\n", WEXITSTATUS(status));
        else
            SRV(CL_LOG_ACTION, 0, "Process creation daemon terminated due to an unknown failure.\n");
        return;
    }
    SRV(CL_LOG_EXTERNAL_ERROR, 0, "Process creation daemon did not exit.\n");
    if (kill(pid, SIGABRT) == 0)
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Killed the process creation daemon in order to create a core file.\n");
    else
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Couldn't abort process creation daemon: %d, %s\n", errno, cl_strerror(errno));
    waitpid(pid, &status, WNOHANG);
}

void handle_lost_channel()
{
    if (mon.fd < 0)
        return; // already forgotten: a second report of one loss
    switch (mon.state) {
    case SS_MON_INIT:
        SRV(CL_LOG_INTERNAL_ERROR, 0, "hxprocd cannot come up since an instance already exists. Daemon exiting.\n");
        cld_exit(1);
    case SS_MON_MONITOR:
        SRV(CL_LOG_EVENT, 0, "Lost connection with hxprocd daemon.\n");
        report_daemon_end(cl_utd2_get_pid(mon.fd));
        cld_exit(1);
    case SS_MON_HALTING:
        forget_channel();
        cld_complete_link(mon.stop_chain, mon.stop_link);
        return;
    default:
        CL_CABORT(CL_MOD_SRV, "Unknown service sensor state\n");
    }
}

// The refusal lines shared by the requests.
int refuse_busy(const outstanding_req &r, bool halt)
{
    const char *name = r.name.c_str();
    if (r.state == "starting") {
        SRV(CL_LOG_ACTION, 1, halt ? "Unable to halt service %s (it is currently starting)\n"
                                   : "Unable to start service %s (it is currently starting)\n",
            name);
        return halt ? EAGAIN : EEXIST;
    }
    if (r.state == "halting") {
        SRV(CL_LOG_ACTION, 1,
            halt ? "Service %s is already in the process of halting.\n" : "Service %s is in the process of halting.\n",
            name);
        return ECHILD;
    }
    if (r.state == "resetting") {
        SRV(CL_LOG_ACTION, 1, "Service %s is handling reset restart count req.\n", name);
        return EBUSY;
    }
    if (r.state == "maintenance") {
        SRV(CL_LOG_ACTION, 1, "Service %s is handling maintenance.\n", name);
        return EBUSY;
    }
    unexpected_state();
}

} // namespace

int ss_monitor_init(void)
{
    ss_monitor_reset();
    mon.state = SS_MON_INIT;
    if (expand_platform_vars("$HMLBIN/hxprocd", mon.path, sizeof mon.path) != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to access the process creation daemon %s (%s)\n", "$HMLBIN/hxprocd",
            cl_strerror(errno));
        return -1;
    }
    struct stat st;
    if (stat(mon.path, &st) != 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to access the process creation daemon %s (%s)\n", mon.path,
            cl_strerror(errno));
        return -1;
    }
    if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) {
        SRV(CL_LOG_INTERNAL_ERROR, 0, "Process creation daemon %s is not executable.\n", mon.path);
        return -1;
    }
    mon.queue = cl_create_event_queue("hxprocd", ss_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    return 0;
}

void ss_monitor_start(cl_chain *chain, cl_chain_link *link, void *)
{
    CL_CASSERT(NULL, CL_MOD_SRV, mon.start_chain == NULL);
    mon.start_chain = chain;
    mon.start_link = link;
    if (mon.state == SS_MON_HALTING)
        return; // the shutdown under way ends the process
    char *argv[] = {mon.path, nullptr};
    mon.fd = cl_utd2_start(mon.path, argv, mon.queue, nullptr);
    if (mon.fd < 0) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start the process creation daemon %s.\n", mon.path);
        mon.start_chain = nullptr;
        mon.start_link = nullptr;
        cl_chain_terminate(chain, link, 1);
        return;
    }
    queue_msg(op_map("init"), true);
}

void ss_monitor_shutdown(cl_chain *chain, cl_chain_link *link, void *data)
{
    CL_CASSERT(NULL, CL_MOD_SRV, mon.state == SS_MON_INIT || mon.state == SS_MON_MONITOR);
    CL_CASSERT(NULL, CL_MOD_SRV, mon.stop_chain == NULL);
    mon.state = SS_MON_HALTING;
    mon.stop_chain = chain;
    mon.stop_link = link;
    int32_t detach = data != nullptr ? static_cast<const int32_t *>(data)[1] : 0;
    if (detach != 0) {
        SRV(CL_LOG_ACTION, 2, "Sending detach shutdown  request to hxprocd.\n");
        queue_msg(op_map("detached_shutdown"));
    } else {
        SRV(CL_LOG_ACTION, 2, "Sending shutdown request to hxprocd.\n");
        queue_msg(op_map("shutdown"));
    }
    if (mon.fd < 0) // hxprocd never started: nothing to wait for
        cld_complete_link(mon.stop_chain, mon.stop_link);
}

int ss_mon_halt_status(void) { return mon.state == SS_MON_HALTING ? 1 : 0; }

int ss_service_start_e(const char *service_name, uint32_t package_id, int32_t, const char *path, const char *command,
                       const char *directory, char *const *env, int32_t restart_limit, uint32_t service_flags,
                       uint32_t sdb_type, void *cookie, cl_event_queue *queue, const char *pkg_op, const char *pkg_name)
{
    CL_CASSERT(NULL, CL_MOD_SRV, service_name != NULL && queue != NULL);
    if (mon.state == SS_MON_HALTING) {
        SRV(CL_LOG_EXTERNAL_ERROR, 0, "Unable to start service %s (service assistant daemon has halted)\n",
            service_name);
        return ENOTCONN;
    }
    if (const outstanding_req *r = find_outstanding(service_name))
        return refuse_busy(*r, false);
    char num[32];
    yo *m = op_map("run");
    yo_set_string(m, "service_name", service_name);
    snprintf(num, sizeof num, "%d", restart_limit);
    yo_set_string(m, "restart_limit", num);
    snprintf(num, sizeof num, "%u", service_flags);
    yo_set_string(m, "service_flags", num);
    yo_set_string(m, "command", command != nullptr ? command : "");
    snprintf(num, sizeof num, "%u", package_id);
    yo_set_string(m, "package_id", num);
    snprintf(num, sizeof num, "%u", sdb_type);
    yo_set_string(m, "sdb_type", num);
    for (const char *k : {"first_pass", "first_pass_time", "restart_flag", "last_pass_time"})
        yo_set_string(m, k, "0");
    if (directory != nullptr && directory[0] != '\0')
        yo_set_string(m, "directory", directory);
    if (sdb_type == SS_SDB_PKG_SCRIPT) {
        yo_set_string(m, "pkg_name", pkg_name != nullptr ? pkg_name : "");
        yo_set_string(m, "pkg_op", pkg_op != nullptr ? pkg_op : "");
    }
    yo *vars = yo_map_set(m, "env_vars", yo_list_create());
    if (sdb_type == SS_SDB_PKG_SERVICE) {
        std::string pkg = std::string("HM_PACKAGE=") + (pkg_name != nullptr ? pkg_name : "");
        yo_list_append(vars, yo_string_create(pkg.c_str()));
    }
    for (char *const *e = env; e != nullptr && *e != nullptr && (*e)[0] != '\0'; e++) {
        SRV(CL_LOG_ACTION, 3, "Adding env var %s to yo.\n", *e);
        yo_list_append(vars, yo_string_create(*e));
    }
    if (path != nullptr && path[0] != '\0')
        yo_set_string(m, "path", path);
    if (int rc = queue_request(m, service_name, "starting", queue, cookie))
        return rc;
    SRV(CL_LOG_ACTION, 2, "Sending request to hxprocd to start service %s with '%s'.\n", service_name,
        command != nullptr ? command : "");
    return 0;
}

int ss_service_halt_e(const char *service_name, void *cookie, cl_event_queue *queue)
{
    CL_CASSERT(NULL, CL_MOD_SRV, service_name != NULL && queue != NULL);
    if (const outstanding_req *r = find_outstanding(service_name))
        return refuse_busy(*r, true);
    yo *m = op_map("halt");
    yo_set_string(m, "service_name", service_name);
    return queue_request(m, service_name, "halting", queue, cookie);
}

int ss_reset_restart_count_e(const char *service_name, void *cookie, cl_event_queue *queue)
{
    CL_CASSERT(NULL, CL_MOD_SRV, service_name != NULL && queue != NULL);
    if (const outstanding_req *r = find_outstanding(service_name)) {
        refuse_busy(*r, false);
        return EBUSY;
    }
    yo *m = op_map("reset_restart_count");
    yo_set_string(m, "service_name", service_name);
    return queue_request(m, service_name, "resetting", queue, cookie);
}

int ss_service_maintenance_e(yo *service_list, const char *service_name, cl_event_queue *queue, int kind)
{
    CL_CASSERT(NULL, CL_MOD_SRV, service_name != NULL && queue != NULL);
    CL_CASSERT(NULL, CL_MOD_SRV, kind == 1 || kind == 2);
    yo *m = op_map(kind == 1 ? "start_maintenance" : "stop_maintenance");
    yo_set_string(m, "service_name", service_name);
    yo_map_set(m, "service_list", service_list != nullptr ? yo_duplicate(service_list) : yo_list_create());
    return queue_request(m, service_name, "maintenance", queue, nullptr);
}

void ss_event_handler(cl_event *event)
{
    switch (cl_get_event_type(event)) {
    case CL_UTD_MSG_EVENT:
        handle_message(static_cast<yo *>(cl_get_event(event)));
        cl_delete_event(event);
        break;
    case CL_UTD_STATUS_EVENT:
        cl_delete_event(event);
        handle_lost_channel();
        break;
    default:
        CL_CABORT(CL_MOD_SRV, "Unknown event\n");
    }
}

int ss_monitor_state(void) { return mon.state; }
size_t ss_pending_count(void) { return mon.pending_msgs.size(); }
size_t ss_outstanding_count(void) { return mon.outstanding.size(); }

void ss_monitor_reset(void)
{
    if (mon.fd >= 0) {
        pid_t pid = cl_utd2_get_pid(mon.fd);
        cl_utd2_close(mon.fd, 1, 0, nullptr);
        close(mon.fd);
        if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
    for (yo *m : mon.pending_msgs)
        yo_delete(&m);
    if (mon.queue != nullptr)
        cl_delete_event_queue(mon.queue);
    mon.pending_msgs.clear();
    mon.outstanding.clear();
    mon.queue = nullptr;
    mon.fd = -1;
    mon.state = SS_MON_INIT;
    mon.start_chain = mon.stop_chain = nullptr;
    mon.start_link = mon.stop_link = nullptr;
}
