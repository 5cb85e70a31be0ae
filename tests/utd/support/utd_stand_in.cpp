// The utility-daemon supervisor's stand-in surroundings (utd_stand_in.h).
#include "utd/support/utd_stand_in.h"

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <sstream>
#include <thread>

#include "lcomm/cl_local_srv.h"
#include "sdbapi/support/local_msg_copy.h"
#include "statdb/statdb.h"
#include "utd/cl_utd_msg.h"
#include "utd/cld_utd_srv.h"
#include "utils/core/cl_event.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/passthru.h"
#include "utils/core/platform_vars.h"
#include "daemon/support/daemon_loop.h"

namespace utdtest {

namespace {

UtdStandIn *current;

int any_event(cl_event *, void *) { return 1; }

// A service entry as hxprocd publishes it: a pass-through container whose
// global part holds the process id at 24 and the state at 28.
void set_service_value(const char *name, uint32_t pid, uint32_t state)
{
    void *pt = alloc_passthru(48, 0, 0);
    uint8_t *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + 24, pid);
    hm_put_be32(g + 28, state);
    st_set_status(0, ST_UTD_SERVICE, name, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
}


void free_timer(void *p)
{
    auto *t = static_cast<cl_timer2_event *>(p);
    free(t->name);
    delete t;
}

void free_service(void *p)
{
    delete static_cast<utd_service_event *>(p);
}

UtdStandIn::Child *child_by_port(uint32_t port)
{
    for (auto &c : current->children)
        if (c.port == port && c.status == -1)
            return &c;
    return nullptr;
}

void record(uint32_t port, uint32_t kind, const void *data, size_t len)
{
    cl_utd_msg *m = utd_view_utd_msg_from_lcomm_msg(data, static_cast<uint32_t>(len));
    Written w{port, kind, m ? m->type : "<unreadable>", {}};
    if (m)
        for (auto &p : m->pairs)
            w.pairs[p.first] = p.second;
    cl_utd_msg_free(&m);
    current->written.push_back(w);
}

// record of a form sent in parts. The decoder reads only the header words,
// the names and the pairs, so a large part (a file's bytes) is not copied:
// its place in the buffer keeps whatever an earlier send left there. The
// buffer is kept from send to send, so that a benchmark through the live
// server pays neither a copy of the file nor new pages for it here.
void record_parts(uint32_t port, uint32_t kind, const struct iovec *parts, size_t count)
{
    const size_t kLeftOut = 64 * 1024;
    static std::vector<uint8_t> form;
    size_t total = 0;
    for (size_t i = 0; i < count; i++)
        total += parts[i].iov_len;
    if (form.size() < total)
        form.resize(total);
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        if (parts[i].iov_len > 0 && parts[i].iov_len < kLeftOut)
            memcpy(form.data() + at, parts[i].iov_base, parts[i].iov_len);
        at += parts[i].iov_len;
    }
    record(port, kind, form.data(), total);
}

bool write_raw(int fd, uint32_t kind, uint32_t seq, const void *data, size_t len)
{
    std::vector<uint8_t> pkt(UTD_PKT_HDR + len);
    hm_put_be32(pkt.data(), kind);
    hm_put_be32(pkt.data() + 4, seq);
    if (len)
        memcpy(pkt.data() + UTD_PKT_HDR, data, len);
    return send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(pkt.size());
}

int si_service_start(const char *name, const char *command, const char *, char *const env[], void *user_data,
                     cl_event_queue *queue)
{
    UtdStandIn *s = current;
    s->starts++;
    std::vector<std::string> words;
    std::istringstream in(command);
    for (std::string w; in >> w;)
        words.push_back(w);
    if (s->live() && !words.empty()) {
        std::map<std::string, std::string> vars;
        for (char *const *e = env; e != nullptr && *e != nullptr; e++) {
            const char *eq = strchr(*e, '=');
            if (eq != nullptr)
                vars[std::string(*e, size_t(eq - *e))] = eq + 1;
        }
        // The process daemon expands the command's platform variables.
        for (std::string &w : words) {
            char buf[PLATFORM_VAR_BUF_SIZE];
            if (expand_platform_vars(w.c_str(), buf, sizeof buf) == 0)
                w = buf;
        }
        pid_t pid = s->launcher(words, vars);
        if (pid <= 0)
            return ECHILD;
        s->children.push_back({name, pid, -1, 0, -1});
        st_create(0, ST_UTD_SERVICE, name);
        set_service_value(name, static_cast<uint32_t>(pid), UTD_SERVICE_STATE_RUNNING);
    } else if (s->spawn && !words.empty()) {
        int sv[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0)
            return errno;
        pid_t pid = fork();
        if (pid < 0)
            return errno;
        if (pid == 0) {
            dup2(sv[1], 3); // dup2 clears close-on-exec
            std::vector<char *> argv;
            for (auto &w : words)
                argv.push_back(const_cast<char *>(w.c_str()));
            argv.push_back(nullptr);
            execve(argv[0], argv.data(), env);
            _exit(127);
        }
        close(sv[1]);
        uint32_t port = 100 + static_cast<uint32_t>(s->children.size());
        s->children.push_back({name, pid, sv[0], port, -1});
        st_create(0, ST_UTD_SERVICE, name);
        set_service_value(name, static_cast<uint32_t>(pid), UTD_SERVICE_STATE_RUNNING);
    }
    cl_enqueue_event(queue, cl_create_event(CL_SERVICE_EVENT, new utd_service_event{user_data, 0}, free_service));
    return 0;
}

int si_reply(cl_local_msg *msg, const void *data, size_t length)
{
    UtdStandIn::Child *c = child_by_port(msg->port);
    if (c == nullptr)
        return ENOTCONN;
    record(msg->port, UTD_PKT_REPLY, data, length);
    return write_raw(c->fd, UTD_PKT_REPLY, msg->sequence, data, length) ? 0 : ECONNRESET;
}

int si_send_e(uint32_t port, const void *data, size_t length, uint32_t flags, const struct timeval *, void *key,
              cl_event_queue *)
{
    UtdStandIn::Child *c = child_by_port(port);
    if (c == nullptr)
        return ENOTCONN;
    uint32_t kind = flags == CL_LOCAL_SEND_REQ ? UTD_PKT_REQ : UTD_PKT_MSG;
    uint32_t seq = 0;
    if (kind == UTD_PKT_REQ) {
        seq = current->next_seq++;
        current->outstanding[seq] = key;
    }
    record(port, kind, data, length);
    return write_raw(c->fd, kind, seq, data, length) ? 0 : ECONNRESET;
}

void si_timer_start(const char *name, int32_t index, uint32_t seconds, cl_event_queue *, void *data)
{
    current->timers[{name, index}] = {seconds, data};
    current->timer_starts.push_back({name, seconds});
}

void si_timer_stop(const char *name, int32_t index)
{
    current->timers.erase({name, index});
}

void si_exit(int status)
{
    if (current->record_exit) {
        current->exit_requested = status;
        return;
    }
    hm_exit(status);
}

void si_stop_node(const char *reason)
{
    fprintf(stderr, "node stop: %s\n", reason);
    hm_exit(2);
}

const cl_utd_srv_ops stand_in_ops = {si_service_start, si_reply, si_send_e,  lmtest::local_msg_free,
                                     si_timer_start,   si_timer_stop, si_exit, si_stop_node, nullptr, nullptr};

// Live: what goes to the children is recorded and goes through the real
// local IPC server.
int live_reply(cl_local_msg *msg, const void *data, size_t length)
{
    record(msg->port, UTD_PKT_REPLY, data, length);
    return cl_local_srv_reply(msg, data, length);
}

int live_send_e(uint32_t port, const void *data, size_t length, uint32_t flags, const struct timeval *timeout,
                void *key, cl_event_queue *queue)
{
    record(port, flags == CL_LOCAL_SEND_REQ ? UTD_PKT_REQ : UTD_PKT_MSG, data, length);
    return cl_local_srv_send_e(port, CL_LOCAL_SVC_UTD, data, length, flags, timeout, key, queue);
}

int live_send_lent_e(uint32_t port, const struct iovec *parts, size_t count, uint32_t flags,
                     const struct timeval *timeout, void *key, cl_event_queue *queue, void (*release)(void *),
                     void *release_arg)
{
    record_parts(port, flags == CL_LOCAL_SEND_REQ ? UTD_PKT_REQ : UTD_PKT_MSG, parts, count);
    return cl_local_srv_send_lent_e(port, CL_LOCAL_SVC_UTD, parts, count, flags, timeout, key, queue, release,
                                    release_arg);
}

const cl_utd_srv_ops live_ops = {si_service_start, live_reply,    live_send_e, cl_local_srv_free,
                                 si_timer_start,   si_timer_stop, si_exit,     si_stop_node,
                                 live_send_lent_e, cl_local_srv_set_send_buffer};

// The queue the live server delivers service 19 to (a binding lasts as long
// as the process) and the thread of its select loop.
cl_event_queue *live_queue;
std::thread live_loop;

} // namespace

bool send_packet(int fd, uint32_t kind, uint32_t seq, const cl_utd_msg *msg, const char *ident)
{
    uint32_t size = 0;
    uint8_t *form = utd_create_lcomm_msg_from_utd_msg(msg, &size, ident);
    bool ok = write_raw(fd, kind, seq, form, size);
    hm_free(form);
    return ok;
}

bool recv_packet(int fd, int wait_ms, uint32_t *kind, uint32_t *seq, std::vector<uint8_t> *form)
{
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, wait_ms) <= 0)
        return false;
    std::vector<uint8_t> buf(70000);
    ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < UTD_PKT_HDR)
        return false;
    *kind = hm_get_be32(buf.data());
    *seq = hm_get_be32(buf.data() + 4);
    form->assign(buf.begin() + UTD_PKT_HDR, buf.begin() + n);
    return true;
}

UtdStandIn::UtdStandIn(uint32_t token)
{
    current = this;
    queue_ = cl_create_event_queue("Utility Daemons", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    owner_ = cl_create_event_queue("utd owner", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    utd_srv_start(queue_, &stand_in_ops, token);
}

void UtdStandIn::start_local_server(const std::string &conf)
{
    if (live_queue != nullptr)
        return;
    platform_vars_set_file_for_test(conf.c_str());
    hmtest::daemon_loop_setup();
    set_platform_var_threaded(); // the loop's thread reads them too
    cl_msg_init(0, nullptr);
    if (cl_local_srv_init() != 0)
        abort();
    live_queue = cl_create_event_queue("Utility Daemons", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (cl_local_srv_bind_e(CL_LOCAL_SVC_UTD, live_queue, CL_LOCAL_EVENT | CL_LOCAL_DEFAULT_SECURITY) != 0)
        abort();
    cl_local_srv_start(nullptr, nullptr, nullptr);
    // The events are delivered by pump_until, on the test's thread only:
    // the loop's thread serves the descriptors. (A loop that delivered too
    // would run the handlers of the code under test on a second thread, at
    // moments the test does not see: a write handed to a link could be
    // written after the test had looked for it.)
    cl_select_set_manage_events(0);
    live_loop = std::thread([] { cl_select_loop(); });
}

void UtdStandIn::stop_local_server()
{
    if (!live_loop.joinable())
        return;
    cl_select_stop(nullptr, nullptr);
    cl_select_wakeup();
    live_loop.join();
}

UtdStandIn::UtdStandIn(uint32_t token, Launcher start) : launcher(std::move(start)), queue_(live_queue)
{
    current = this;
    owner_ = cl_create_event_queue("utd owner", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    utd_srv_start(queue_, &live_ops, token);
}

UtdStandIn::~UtdStandIn()
{
    for (auto &c : children) {
        if (c.status == -1) {
            kill(c.pid, SIGKILL);
            waitpid(c.pid, &c.status, 0);
        }
        if (c.fd >= 0)
            close(c.fd);
    }
    utd_srv_stop();
    for (cl_event_queue *q : {queue_, owner_}) {
        while (cl_event *ev = cl_lookup_event(q, any_event, nullptr, nullptr)) {
            cl_remove_event(q, ev);
            if (cl_get_event_type(ev) == CL_STATUS_EVENT) {
                auto *req = static_cast<st_request *>(cl_get_event(ev));
                cl_set_event(ev, nullptr, nullptr);
                st_done(req);
            }
            cl_delete_event(ev);
        }
        if (q != live_queue)
            cl_delete_event_queue(q);
    }
    current = nullptr;
}

void UtdStandIn::write_state(const std::string &name, uint32_t pid, uint32_t state)
{
    set_service_value(name.c_str(), pid, state);
}

void UtdStandIn::child_ended(Child &c)
{
    for (int i = 0; i < 200 && waitpid(c.pid, &c.status, WNOHANG) == 0; i++)
        usleep(10000);
    if (c.status == -1) {
        kill(c.pid, SIGKILL);
        waitpid(c.pid, &c.status, 0);
    }
    write_state(c.name, static_cast<uint32_t>(c.pid), 3);
}

bool UtdStandIn::pump_until(const std::function<bool()> &cond, int wait_ms)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    if (live())
        return live_pump_until(cond, end);
    for (;;) {
        // The supervisor's queue first, then the children.
        while (cl_event *ev = cl_lookup_event(queue_, any_event, nullptr, nullptr)) {
            cl_remove_event(queue_, ev);
            utd_event_handler(ev);
        }
        if (cond())
            return true;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        bool got = false;
        for (size_t i = 0; i < children.size(); i++) {
            Child &c = children[i];
            if (c.status != -1)
                continue;
            uint32_t kind, seq;
            std::vector<uint8_t> form;
            struct pollfd p = {c.fd, POLLIN, 0};
            if (poll(&p, 1, 0) <= 0)
                continue;
            got = true;
            if (!recv_packet(c.fd, 0, &kind, &seq, &form)) {
                child_ended(c);
                continue;
            }
            received++;
            if (kind == UTD_PKT_REPLY) {
                auto it = outstanding.find(seq);
                if (it == outstanding.end())
                    continue;
                auto *r = new cl_local_reply{it->second, 0, lmtest::local_msg_new(c.port, 0, CL_LOCAL_SVC_UTD, form)};
                outstanding.erase(it);
                cl_enqueue_event(queue_, cl_create_event(CL_LOCAL_REPLY_EVENT, r, lmtest::local_reply_free_data));
            } else {
                cl_enqueue_event(queue_, cl_create_event(CL_LOCAL_MSG_EVENT,
                                                         lmtest::local_msg_new(c.port, kind == UTD_PKT_REQ ? seq : 0, CL_LOCAL_SVC_UTD, form),
                                                         lmtest::local_msg_free_data));
            }
        }
        if (!got)
            usleep(2000);
    }
}

bool UtdStandIn::live_pump_until(const std::function<bool()> &cond, std::chrono::steady_clock::time_point end)
{
    // The real server delivers while the supervisor works: cond is checked
    // after every event, so that a step is seen before the next one.
    auto last_event = std::chrono::steady_clock::now();
    for (;;) {
        cl_event *ev = cl_lookup_event(queue_, any_event, nullptr, nullptr);
        if (ev != nullptr) {
            cl_remove_event(queue_, ev);
            if (cl_get_event_type(ev) == CL_LOCAL_MSG_EVENT)
                received++;
            utd_event_handler(ev);
            last_event = std::chrono::steady_clock::now();
        }
        // The other queues (the owner's handler) after it.
        cl_deliver_events();
        if (cond())
            return true;
        if (ev != nullptr)
            continue;
        if (std::chrono::steady_clock::now() >= end)
            return false;
        live_children();
        // Right after an event, only yield for a while (a reply that is on
        // its way is taken at once: the link's benchmark times each file's
        // round trip, which hxcored's event thread would take as it
        // comes); then short sleeps.
        if (std::chrono::steady_clock::now() - last_event < std::chrono::milliseconds(5))
            std::this_thread::yield();
        else
            usleep(200);
    }
}

void UtdStandIn::live_children()
{
    for (Child &c : children)
        if (c.status == -1 && waitpid(c.pid, &c.status, WNOHANG) == c.pid)
            write_state(c.name, static_cast<uint32_t>(c.pid), 3);
}

void UtdStandIn::pump(int wait_ms)
{
    pump_until([] { return false; }, wait_ms);
}

std::vector<OwnerEvent> UtdStandIn::take_owner_events()
{
    std::vector<OwnerEvent> out;
    while (cl_event *ev = cl_lookup_event(owner_, any_event, nullptr, nullptr)) {
        cl_remove_event(owner_, ev);
        OwnerEvent o{cl_get_event_type(ev), 0, 0, nullptr, "", {}};
        const cl_utd_msg *m = nullptr;
        if (o.type == CL_UTD_STATUS_EVENT) {
            auto *e = static_cast<cl_utd_status_event *>(cl_get_event(ev));
            o.kind = e->kind;
            o.status = e->status;
            o.owner_data = e->owner_data;
        } else if (o.type == CL_UTD_MSG_EVENT) {
            m = static_cast<cl_utd_msg_event *>(cl_get_event(ev))->msg;
        } else if (o.type == CL_UTD_REPLY_EVENT) {
            auto *e = static_cast<cl_utd_reply_event *>(cl_get_event(ev));
            o.status = e->status;
            o.owner_data = e->owner_data;
            m = e->reply;
        }
        if (m) {
            o.msg_type = m->type;
            for (auto &p : m->pairs)
                o.pairs[p.first] = p.second;
        }
        out.push_back(o);
        cl_delete_event(ev);
    }
    return out;
}

bool UtdStandIn::fire(const char *timer, int32_t index)
{
    auto it = timers.find({timer, index});
    if (it == timers.end())
        return false;
    auto *t = new cl_timer2_event{strdup(timer), index, 0, it->second.data};
    timers.erase(it);
    cl_enqueue_event(queue_, cl_create_event(CL_TIMER2_EVENT, t, free_timer));
    return true;
}

bool UtdStandIn::timer_running(const char *timer, int32_t index) const
{
    return timers.count({timer, index}) > 0;
}

uint32_t UtdStandIn::timer_seconds(const char *timer, int32_t index) const
{
    auto it = timers.find({timer, index});
    return it == timers.end() ? 0 : it->second.seconds;
}

pid_t UtdStandIn::pid_of(const std::string &name) const
{
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->name == name)
            return it->pid;
    return 0;
}

int UtdStandIn::exit_status(const std::string &name) const
{
    for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (it->name == name)
            return it->status;
    return -1;
}

} // namespace utdtest
