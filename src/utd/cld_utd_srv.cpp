// The utility-daemon supervisor (see cld_utd_srv.h).
#include "utd/cld_utd_srv.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/uio.h>

#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lcomm/cl_local_srv.h"
#include "statdb/statdb.h"
#include "utd/cl_utd_msg.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"

#define UTD(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_UTD, __VA_ARGS__)
#define ACT CL_LOG_ACTION
#define IERR CL_LOG_INTERNAL_ERROR
#define EERR CL_LOG_EXTERNAL_ERROR

namespace {

struct cl_utd_user;

// The encoded form in its parts (utd_lcomm_msg_parts), so that a large
// value the owner lent is sent from where it lies and never copied here.
// Shared: the transport may hold the part the socket has not taken yet
// while the send stays pending here (a send may have to go again after its
// daemon restarts).
typedef std::shared_ptr<const utd_lcomm_parts> utd_form;

void release_form(void *held)
{
    delete static_cast<utd_form *>(held);
}

struct utd_pending_send {
    cl_utd_user *user;
    utd_form form;
    uint32_t flags;
    void *owner_data;
    int state; // 0 not tried, 1 sent, 2 failed and to be sent again, 3 failed for good
};

struct cl_utd_user {
    const char *name;
    const char *command;
    cl_event_queue *owner_queue;
    void *owner_data;
    uint32_t flags;
    std::list<utd_pending_send *> pending;
    uint32_t port = 0;
    int status = UTD_USER_DORMANT;
    int start_error = 0;
    uint32_t token;
    uint32_t pid = 0;
    uint32_t id;
    // A shutdown asked before the daemon ran: it ends at the service's end.
    bool shutdown_asked = false;
    uint32_t shutdown_seconds = 0;
    // The owner has been told of the end of a shutdown that ran out of
    // time: the instance's end is not told again.
    bool shutdown_told = false;

    bool on_demand() const { return (flags & CL_UTD_ON_DEMAND) != 0; }
};

struct utd_supervisor {
    cl_event_queue *queue;
    cl_utd_srv_ops ops;
    uint32_t token;
    std::list<cl_utd_user *> users; // cl_utd_users
    uint32_t next_cuu_id = 1;
};

utd_supervisor *sup;

cl_utd_user *find_user(const char *name)
{
    for (cl_utd_user *u : sup->users)
        if (strcmp(u->name, name) == 0)
            return u;
    return nullptr;
}

bool known_user(cl_utd_user *u);

bool live_send(utd_pending_send *p)
{
    for (cl_utd_user *u : sup->users)
        for (utd_pending_send *q : u->pending)
            if (q == p)
                return true;
    return false;
}

void free_msg_event(void *p)
{
    auto *e = static_cast<cl_utd_msg_event *>(p);
    cl_utd_msg_free(&e->msg);
    delete e;
}

void free_reply_event(void *p)
{
    auto *e = static_cast<cl_utd_reply_event *>(p);
    cl_utd_msg_free(&e->reply);
    delete e;
}

void free_status_event(void *p)
{
    delete static_cast<cl_utd_status_event *>(p);
}

void status_to_owner(cl_utd_user *u, uint32_t kind, uint32_t status)
{
    auto *e = new cl_utd_status_event{kind, status, u->owner_data};
    cl_enqueue_event(u->owner_queue, cl_create_event(CL_UTD_STATUS_EVENT, e, free_status_event));
}

bool lost_connection(int err)
{
    return err == ECONNABORTED || err == ENOTCONN || err == ECONNRESET;
}

void utd_private_srv_start_service(cl_utd_user *u)
{
    if (u->status == UTD_USER_INITIALIZING || u->status == UTD_USER_AWAITING_EXIT)
        return;
    u->status = UTD_USER_INITIALIZING;
    u->pid = 0;
    char command[820], dir[820];
    if (expand_platform_vars(u->command, command, sizeof command) != 0) {
        UTD(IERR, 0, "Cannot expand the command of Utility Daemon %s\n", u->name);
        snprintf(command, sizeof command, "%s", u->command);
    }
    if (get_run_dir(dir) != 0)
        snprintf(dir, sizeof dir, "/");
    char env_var[64];
    snprintf(env_var, sizeof env_var, "%s=%u", CL_UTD_INIT_MSG_TOKEN, u->token);
    char *env[] = {env_var, nullptr};
    UTD(ACT, 3, "Spawning Utility Daemon %s\n", u->name);
    int rc = sup->ops.service_start(u->name, command, dir, env, u, sup->queue);
    if (rc == 107 && u->on_demand()) {
        u->status = UTD_USER_DORMANT;
        return;
    }
    CL_CASSERT(nullptr, CL_MOD_UTD, rc == 0);
    sup->ops.timer_start(UTD_STARTUP_TIMER, static_cast<int32_t>(u->id), UTD_STARTUP_SECONDS, sup->queue, u);
}

// A send that cannot go out for good (the daemon's connection is gone, or
// the local server refused it) is what the daemon's side did, never a
// reason to stop here: it is dropped, and the owner of a send that waited
// for a reply gets a reply event without a reply carrying the error. A
// daemon that has died ends through its service status.
void drop_failed_send(cl_utd_user *u, utd_pending_send *p, int err)
{
    UTD(EERR, 0, "Unable to send to Utility Daemon %s (%d); the send is dropped\n", u->name, err);
    if (p->flags == CL_UTD_REPLY) {
        auto *e = new cl_utd_reply_event{p->owner_data, static_cast<uint32_t>(err), nullptr};
        cl_enqueue_event(u->owner_queue, cl_create_event(CL_UTD_REPLY_EVENT, e, free_reply_event));
    }
}

// Sends one pending send: state 1 when it went, 2 when it waits for an
// on-demand daemon's restart, 3 when it failed for good (the caller drops
// it with drop_failed_send).
int send_pending(cl_utd_user *u, utd_pending_send *p)
{
    uint32_t flags = p->flags == CL_UTD_REPLY ? CL_LOCAL_SEND_REQ : CL_LOCAL_SEND_MSG;
    const utd_lcomm_parts &f = *p->form;
    int rc;
    if (sup->ops.send_lent_e != nullptr) {
        struct iovec parts[3] = {{const_cast<uint8_t *>(f.head.data()), f.head.size()},
                                 {const_cast<uint8_t *>(f.bytes), f.bytes_length},
                                 {const_cast<uint8_t *>(f.tail.data()), f.tail.size()}};
        auto *held = new utd_form(p->form);
        rc = sup->ops.send_lent_e(u->port, parts, 3, flags, nullptr, p, sup->queue, release_form, held);
        if (rc != 0)
            delete held;
    } else {
        std::vector<uint8_t> flat(f.head);
        if (f.bytes_length > 0)
            flat.insert(flat.end(), f.bytes, f.bytes + f.bytes_length);
        flat.insert(flat.end(), f.tail.begin(), f.tail.end());
        rc = sup->ops.send_e(u->port, flat.data(), flat.size(), flags, nullptr, p, sup->queue);
    }
    if (rc == 0) {
        p->state = 1;
        UTD(ACT, 3, "Sent msg type on behalf of %s\n", u->name);
        return 0;
    }
    if (u->on_demand() && lost_connection(rc)) {
        UTD(ACT, 1, "Unable to send to utility daemon %s. Awaiting daemon exit for restart.\n", u->name);
        p->state = 2;
        u->status = UTD_USER_AWAITING_EXIT;
        return 0;
    }
    p->state = 3;
    return rc;
}

// Sends what is pending in queue order; a no-reply send that went out is
// done with.
void utd_private_srv_send_pending_msg(cl_utd_user *u)
{
    for (auto it = u->pending.begin(); it != u->pending.end() && u->status == UTD_USER_RUNNING;) {
        utd_pending_send *p = *it;
        if (p->state == 1) {
            ++it;
            continue;
        }
        int rc = send_pending(u, p);
        if (p->state == 3) {
            it = u->pending.erase(it);
            drop_failed_send(u, p, rc);
            delete p;
        } else if (p->state == 1 && p->flags == CL_UTD_NO_REPLY) {
            UTD(ACT, 4, "Msg expects no reply, free it now.\n");
            it = u->pending.erase(it);
            delete p;
        } else {
            ++it;
        }
    }
}

void begin_shutdown(cl_utd_user *u, uint32_t seconds)
{
    UTD(ACT, 3, "Shutting down Utility Daemon %s\n", u->name);
    u->status = UTD_USER_HALTING;
    u->shutdown_told = false;
    cl_utd_msg *m = cl_utd_request_msg_create(CL_UTD_DAEMON_SHUTDOWN_REQ);
    uint32_t size = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(m, &size, u->name);
    cl_utd_msg_free(&m);
    int rc = sup->ops.send_e(u->port, form, size, CL_LOCAL_SEND_MSG, nullptr, nullptr, sup->queue);
    hm_free(form);
    if (rc == 0) {
        sup->ops.timer_start(UTD_SHUTDOWN_TIMER, static_cast<int32_t>(u->id), seconds, sup->queue, u);
        return;
    }
    if (u->on_demand())
        UTD(ACT, 1, "Unable to send shutdown request to Utility Daemon %s. Daemon may already have exited.\n",
            u->name);
    else
        UTD(IERR, 0, "Error: Failed to send shutdown request to Utility Daemon %s\n", u->name);
    status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, static_cast<uint32_t>(rc));
}

void init_handshake(cl_utd_user *u, cl_local_msg *lm)
{
    cl_utd_msg *req = utd_create_utd_msg_from_lcomm_msg(lm->data, lm->data_length);
    if (req == nullptr)
        return; // logged by the decoder
    uint32_t token = 0;
    uint32_t result = 1;
    // A token that is missing or no number is refused as such, never read
    // as some number that might match.
    if (cl_utd_msg_read_ubit32(req, CL_UTD_INIT_MSG_TOKEN, &token) != 0) {
        const char *v = cl_utd_msg_get_str_value(req, CL_UTD_INIT_MSG_TOKEN);
        UTD(EERR, 0, "Init request for %s from port %u carries %s start token (%s); refused\n", u->name, lm->port,
            v == nullptr ? "no" : "an unreadable", v == nullptr ? "none" : v);
    } else if (token == u->token && u->status == UTD_USER_INITIALIZING) {
        result = 0;
    } else {
        UTD(ACT, 0, "Received an init request from the wrong instance of %s\n", u->name);
    }
    cl_utd_msg_free(&req);
    cl_utd_msg *rep = cl_utd_reply_msg_create(CL_UTD_DAEMON_INIT_REP, result);
    uint32_t size = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(rep, &size, u->name);
    cl_utd_msg_free(&rep);
    int rc = sup->ops.reply(lm, form, size);
    hm_free(form);
    if (rc != 0) {
        // The instance never learnt that it was taken: its handshake is
        // not done. It stays starting with the start timer running, so
        // that its end (or the time-out) is handled as that of a daemon
        // that did not start, and what waits for it stays queued.
        UTD(EERR, 0, "Unable to answer the init request of Utility Daemon %s (%d); its start goes on\n", u->name,
            rc);
        return;
    }
    if (result != 0)
        return;
    sup->ops.timer_stop(UTD_STARTUP_TIMER, static_cast<int32_t>(u->id));
    u->port = lm->port;
    if (sup->ops.set_send_buffer != nullptr && sup->ops.set_send_buffer(u->port, UTD_SEND_BUFFER_BYTES) != 0)
        UTD(ACT, 1, "Utility Daemon %s keeps the default send buffer\n", u->name);
    UTD(ACT, 3, "Utility Daemon %s Initialized Successfully\n", u->name);
    u->status = UTD_USER_RUNNING;
    if (u->shutdown_asked) {
        begin_shutdown(u, u->shutdown_seconds);
        return;
    }
    utd_private_srv_send_pending_msg(u);
    status_to_owner(u, CL_UTD_STATUS_INITIALIZED, 0);
}

void local_msg(cl_local_msg *lm)
{
    std::string ident, type;
    if (!utd_lcomm_msg_names(lm->data, lm->data_length, &ident, &type))
        return;
    UTD(ACT, 3, "Received Message Type %s from %s\n", type.c_str(), ident.c_str());
    cl_utd_user *u = find_user(ident.c_str());
    if (u == nullptr) {
        UTD(EERR, 0, "Message %s from %s, which is no registered utility daemon, dropped\n", type.c_str(),
            ident.c_str());
        return;
    }
    if (type == CL_UTD_DAEMON_INIT_REQ) {
        init_handshake(u, lm);
        return;
    }
    cl_utd_msg *m = utd_create_utd_msg_from_lcomm_msg(lm->data, lm->data_length);
    if (m == nullptr)
        return;
    UTD(ACT, 3, "Received Message type %s from Utility Daemon %s\n", type.c_str(), u->name);
    auto *e = new cl_utd_msg_event{0, m};
    cl_enqueue_event(u->owner_queue, cl_create_event(CL_UTD_MSG_EVENT, e, free_msg_event));
}

void local_reply(cl_local_reply *r)
{
    auto *p = static_cast<utd_pending_send *>(r->key);
    if (!live_send(p)) {
        UTD(ACT, 1, "Reply for a send that is no longer pending dropped\n");
        return;
    }
    cl_utd_user *u = p->user;
    if (r->status != 0) {
        if (u->on_demand() && lost_connection(r->status)) {
            UTD(ACT, 1, "utd_local_reply - send failed. awaiting daemon restart.\n");
            p->state = 2;
            u->status = UTD_USER_AWAITING_EXIT;
            return;
        }
        // The send failed for good (the daemon's connection went, or no
        // reply came in time): that is what the daemon did, never a reason
        // to stop here. The owner learns it from a reply event without a
        // reply; a daemon that has died ends through its service status
        // (an ordinary one ending the cluster daemon there).
        UTD(EERR, 0, "Invalid LCOMM Reply event for Utility Daemon %s status=%d ret=%d; the send is dropped\n",
            u->name, u->status, r->status);
        void *owner_data = p->owner_data;
        u->pending.remove(p);
        delete p;
        auto *e = new cl_utd_reply_event{owner_data, static_cast<uint32_t>(r->status), nullptr};
        cl_enqueue_event(u->owner_queue, cl_create_event(CL_UTD_REPLY_EVENT, e, free_reply_event));
        return;
    }
    cl_utd_msg *rep = r->reply ? utd_create_utd_msg_from_lcomm_msg(r->reply->data, r->reply->data_length)
                               : nullptr;
    void *owner_data = p->owner_data;
    u->pending.remove(p);
    delete p;
    if (rep == nullptr) {
        UTD(EERR, 0, "Unreadable reply from Utility Daemon %s dropped\n", u->name);
        return;
    }
    if (strcmp(cl_utd_msg_get_msg_type(rep), CL_UTD_DAEMON_SHUTDOWN_REP) == 0) {
        cl_utd_msg_free(&rep);
        return;
    }
    uint32_t status = cl_utd_reply_msg_get_status(rep);
    UTD(ACT, 3, "Received Message type %s status %u from Utility Daemon %s\n", cl_utd_msg_get_msg_type(rep),
        status, u->name);
    auto *e = new cl_utd_reply_event{owner_data, status, rep};
    cl_enqueue_event(u->owner_queue, cl_create_event(CL_UTD_REPLY_EVENT, e, free_reply_event));
}

void service_event(utd_service_event *se)
{
    auto *u = static_cast<cl_utd_user *>(se->user_data);
    if (!known_user(u))
        return;
    if (u->status == UTD_USER_HALTING) {
        if (se->error != 0)
            UTD(IERR, 0, "Failed to shutdown Utility Daemon %s gracefully.\n", u->name);
        else
            UTD(ACT, 3, "Utility Daemon %s shutdown gracefully.\n", u->name);
        sup->ops.timer_stop(UTD_SHUTDOWN_TIMER, static_cast<int32_t>(u->id));
        status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, ETIMEDOUT);
    } else if (u->status == UTD_USER_INITIALIZING) {
        if (se->error != 0) {
            UTD(EERR, 0, "Unable to start service %s (%s)\n", u->name, strerror(se->error));
            u->start_error = se->error;
        } else {
            UTD(ACT, 3, "%s service started successfully\n", u->name);
        }
    } else {
        UTD(ACT, 3, "Received a Service Event for Utility Daemon %s in state %d\n", u->name, u->status);
    }
}

// The service of u ended.
void service_ended(cl_utd_user *u)
{
    if (u->status == UTD_USER_HALTING || u->shutdown_asked) {
        sup->ops.timer_stop(UTD_SHUTDOWN_TIMER, static_cast<int32_t>(u->id));
        sup->ops.timer_stop(UTD_STARTUP_TIMER, static_cast<int32_t>(u->id));
        u->status = UTD_USER_HALTING;
        u->shutdown_asked = false;
        if (u->shutdown_told)
            UTD(ACT, 1, "Utility Daemon %s ended after its shutdown ran out of time\n", u->name);
        else
            status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, 0);
        u->shutdown_told = false;
        return;
    }
    if (!u->on_demand()) {
        UTD(EERR, 0, "Utility Daemon %s died unexpectedly! It may be due to a pending reboot or panic\n", u->name);
        sup->ops.exit_daemon(1);
        return;
    }
    if (u->status == UTD_USER_AWAITING_EXIT) {
        u->status = UTD_USER_DORMANT;
        utd_private_srv_start_service(u);
    } else if (u->status == UTD_USER_INITIALIZING) {
        UTD(IERR, 0, "On Demand Utility Daemon %s did not initialize successfully. Retrying.\n", u->name);
        sup->ops.timer_stop(UTD_STARTUP_TIMER, static_cast<int32_t>(u->id));
        u->status = UTD_USER_DORMANT;
        utd_private_srv_start_service(u);
    } else {
        u->status = UTD_USER_DORMANT;
        UTD(ACT, 3, "On Demand Utility Daemon %s is dormant.\n", u->name);
    }
}

bool known_user(cl_utd_user *u)
{
    for (cl_utd_user *x : sup->users)
        if (x == u)
            return true;
    return false;
}

// The global part of a type-21 value (the pass-through container hxprocd
// publishes), when it holds the process id and the state; else null.
const uint8_t *service_global(st_request *req)
{
    if (req->value == nullptr || pt_check_received(req->value, req->value_size) != 0)
        return nullptr;
    if (hm_get_be32(static_cast<const uint8_t *>(req->value) + 24) < 32)
        return nullptr;
    return static_cast<const uint8_t *>(pt_get_global(req->value));
}

// A change of a type-21 entry, delivered to each registered daemon's own
// callback (the key is its record).
void status_change(st_request *req)
{
    auto *u = static_cast<cl_utd_user *>(req->key);
    if (known_user(u) && req->type == ST_UTD_SERVICE && req->name != nullptr) {
        if (strcmp(req->name, u->name) != 0) {
            UTD(ACT, 3,
                "Dropping UTD service status change event, received event for daemon %s, and I am %s daemon.\n",
                req->name, u->name);
        } else if (service_global(req) != nullptr) {
            UTD(ACT, 3, "Handling UTD service status change event, received event for daemon %s\n", req->name);
            const uint8_t *v = service_global(req);
            uint32_t pid = hm_get_be32(v + 24), state = hm_get_be32(v + 28);
            if (state == UTD_SERVICE_STATE_RUNNING) {
                if (pid > 0)
                    u->pid = pid;
            } else {
                u->pid = 0;
                if (state != UTD_SERVICE_STATE_NONE)
                    service_ended(u);
            }
        } else {
            UTD(EERR, 1, "Service status of %s of %u bytes ignored\n", req->name, req->value_size);
        }
    }
    st_done(req);
}

void startup_timeout(cl_utd_user *u)
{
    UTD(IERR, 0, "Service %s did not successfully start in %d seconds\n", u->name, UTD_STARTUP_SECONDS);
    if (u->start_error != 0) {
        u->status = UTD_USER_DORMANT;
        u->start_error = 0;
        utd_private_srv_start_service(u);
    } else if (u->pid != 0) {
        kill(static_cast<pid_t>(u->pid), SIGKILL);
        u->status = UTD_USER_AWAITING_EXIT;
    } else if (u->shutdown_asked) {
        // Never got a process, and no one wants it any more.
        u->status = UTD_USER_HALTING;
        u->shutdown_asked = false;
        status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, 0);
        return;
    } else {
        sup->ops.stop_node("UTD daemon was unable to start");
    }
    if (u->shutdown_asked)
        return; // its end finishes the shutdown
    if (!u->on_demand())
        sup->ops.exit_daemon(1);
    else
        UTD(ACT, 0, "On Demand Utility Daemon %s will be restarted.\n", u->name);
}

// A daemon that did not end when asked is ended: the owner learns at once
// that the shutdown ran out of time (its own halt goes on), and the
// instance is killed; its end then completes the shutdown without telling
// the owner again.
void shutdown_timeout(cl_utd_user *u)
{
    UTD(EERR, 0, "Service %s did not successfully shutdown in time.\n", u->name);
    if (u->pid != 0) {
        UTD(ACT, 0, "Killing Utility Daemon %s (pid %u)\n", u->name, u->pid);
        kill(static_cast<pid_t>(u->pid), SIGKILL);
    } else {
        UTD(EERR, 0, "The process of Utility Daemon %s is not known; it is left to end\n", u->name);
    }
    u->shutdown_told = true;
    status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, ETIMEDOUT);
}

void timer_event(cl_timer2_event *t)
{
    auto *u = static_cast<cl_utd_user *>(t->user_data);
    if (!known_user(u))
        return;
    if (strcmp(t->name, UTD_STARTUP_TIMER) == 0)
        startup_timeout(u);
    else if (strcmp(t->name, UTD_SHUTDOWN_TIMER) == 0)
        shutdown_timeout(u);
}

} // namespace

void utd_srv_start(cl_event_queue *queue, const cl_utd_srv_ops *ops, uint32_t token)
{
    utd_srv_stop();
    sup = new utd_supervisor{queue, *ops, token, {}, 1};
}

void utd_srv_stop(void)
{
    if (sup == nullptr)
        return;
    for (cl_utd_user *u : sup->users) {
        for (utd_pending_send *p : u->pending)
            delete p;
        delete u;
    }
    delete sup;
    sup = nullptr;
}

void utd_event_handler(cl_event *event)
{
    void *data = cl_get_event(event);
    switch (cl_get_event_type(event)) {
    case CL_TIMER2_EVENT:
        timer_event(static_cast<cl_timer2_event *>(data));
        break;
    case CL_STATUS_EVENT:
        cl_set_event(event, nullptr, nullptr);
        status_change(static_cast<st_request *>(data));
        break;
    case CL_LOCAL_MSG_EVENT: {
        cl_set_event(event, nullptr, nullptr);
        auto *lm = static_cast<cl_local_msg *>(data);
        local_msg(lm);
        sup->ops.free_msg(&lm);
        break;
    }
    case CL_LOCAL_REPLY_EVENT: {
        auto *r = static_cast<cl_local_reply *>(data);
        local_reply(r);
        if (r->reply != nullptr)
            sup->ops.free_msg(&r->reply);
        break;
    }
    case CL_SERVICE_EVENT:
        service_event(static_cast<utd_service_event *>(data));
        break;
    default:
        CL_CABORT(CL_MOD_UTD, "Unexpected event.\n");
    }
    cl_delete_event(event);
}

void cl_utd_srv_start_e(const char *name, const char *command, cl_event_queue *owner_queue,
                        void *owner_data, uint32_t flags)
{
    CL_CASSERT(nullptr, CL_MOD_UTD, find_user(name) == nullptr);
    auto *u = new cl_utd_user;
    u->name = name;
    u->command = command;
    u->owner_queue = owner_queue;
    u->owner_data = owner_data;
    u->flags = flags;
    u->token = sup->token;
    u->id = sup->next_cuu_id++;
    if (sup->next_cuu_id == 0)
        sup->next_cuu_id = 1;
    sup->users.push_back(u);
    int rc = st_set_callback_e(0, ST_UTD_SERVICE, nullptr, 0, u, sup->queue, ST_CALLBACK_ALL_NAMES);
    if (rc != 0)
        UTD(IERR, 0, "Cannot watch the service status of Utility Daemon %s (%d)\n", name, rc);
    if (!u->on_demand())
        utd_private_srv_start_service(u);
}

void cl_utd_srv_send_e(const char *name, cl_utd_msg *msg, uint32_t flags, void *owner_data)
{
    cl_utd_user *u = find_user(name);
    CL_CASSERT(nullptr, CL_MOD_UTD, u != nullptr);
    if (flags != CL_UTD_NO_REPLY && flags != CL_UTD_REPLY)
        CL_CABORT(CL_MOD_UTD, "Must choose either CL_UTD_REPLY or CL_UTD_NO_REPLY");
    auto form = std::make_shared<utd_lcomm_parts>();
    utd_lcomm_msg_parts(msg, u->name, form.get());
    // The form holds what the message lent; the message goes.
    cl_utd_msg_free(&msg);
    auto *p = new utd_pending_send{u, std::move(form), flags, owner_data, 0};
    if (u->status == UTD_USER_RUNNING) {
        int rc = send_pending(u, p);
        if (p->state == 3) {
            drop_failed_send(u, p, rc);
            delete p;
            return;
        }
        if (p->state == 1 && flags == CL_UTD_NO_REPLY) {
            UTD(ACT, 4, "Msg expects no reply, free it now.\n");
            delete p;
            return;
        }
    } else if (!u->on_demand()) {
        UTD(IERR, 0, "Utility Daemon %s is not running as expected\n", u->name);
        delete p;
        CL_CABORT(CL_MOD_UTD, "Utility Daemon is not running as expected\n");
    } else {
        p->state = 2;
        if (u->status == UTD_USER_DORMANT)
            utd_private_srv_start_service(u);
    }
    u->pending.push_back(p);
}

void cl_utd_srv_shutdown_e(const char *name, uint32_t seconds)
{
    cl_utd_user *u = find_user(name);
    CL_CASSERT(nullptr, CL_MOD_UTD, u != nullptr);
    switch (u->status) {
    case UTD_USER_DORMANT:
        UTD(ACT, 3, "Daemon %s was already dormant\n", u->name);
        status_to_owner(u, CL_UTD_STATUS_SHUT_DOWN, 0);
        break;
    case UTD_USER_RUNNING:
        begin_shutdown(u, seconds);
        break;
    default:
        // Starting, or waiting for a lost instance to end: finish when its
        // service has ended (or shut it down once it has started).
        UTD(ACT, 3, "Utility Daemon %s will be shut down when its service ends\n", u->name);
        u->shutdown_asked = true;
        u->shutdown_seconds = seconds;
        break;
    }
}

int utd_srv_daemon_state(const char *name)
{
    cl_utd_user *u = sup ? find_user(name) : nullptr;
    return u ? u->status : 0;
}

int utd_srv_pending_count(const char *name)
{
    cl_utd_user *u = sup ? find_user(name) : nullptr;
    return u ? static_cast<int>(u->pending.size()) : 0;
}
