// The recording stand-in of the status database server's surroundings.
#include "sdbapi/support/sdb_srv_stand_in.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "sdbapi/cld_sdb_srv.h"
#include "sdbapi/support/local_msg_copy.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"

namespace sdbtest {

SdbStandIn *SdbStandIn::current;

namespace {

int any_event(cl_event *, void *) { return 1; }

int rec_reply(cl_local_msg *, const void *data, size_t length)
{
    auto *s = SdbStandIn::current;
    const auto *b = static_cast<const uint8_t *>(data);
    s->last_reply.assign(b, b + length);
    s->replied = true;
    return 0;
}

int rec_send(uint32_t port, const void *data, size_t length, uint32_t flags, const struct timeval *timeout,
             void *key, cl_event_queue *)
{
    auto *s = SdbStandIn::current;
    if (static_cast<int>(port) == s->fail_sends_to)
        return ECONNRESET;
    const auto *b = static_cast<const uint8_t *>(data);
    s->sent.push_back(Sent{port, Bytes(b, b + length), flags, timeout ? timeout->tv_sec : -1, key});
    return 0;
}

int rec_port_bind(uint32_t port, void *, cl_event_queue *)
{
    SdbStandIn::current->port_binds.push_back(port);
    return 0;
}

int rec_disconnect(uint32_t port)
{
    SdbStandIn::current->disconnects.push_back(port);
    return 0;
}

uint32_t rec_peer_pid(uint32_t port)
{
    auto &m = SdbStandIn::current->peer_pids;
    auto it = m.find(port);
    return it == m.end() ? 0 : it->second;
}

void rec_halt(const char *reason)
{
    SdbStandIn::current->halts.push_back(reason);
}

const srv_sdb_ops stand_in_ops = {rec_reply, rec_send, rec_port_bind, rec_disconnect,
                                  lmtest::local_msg_free, rec_peer_pid, rec_halt};

} // namespace

SdbStandIn::SdbStandIn()
{
    current = this;
    queue_ = cl_create_event_queue("sdbapi", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    srv_sdb_start(queue_, &stand_in_ops);
}

SdbStandIn::~SdbStandIn()
{
    pump();
    srv_sdb_stop();
    // Events that arrived after the server stopped are status requests to
    // hand back, or our own records.
    while (cl_event *ev = cl_lookup_event(queue_, any_event, nullptr, nullptr)) {
        cl_remove_event(queue_, ev);
        if (cl_get_event_type(ev) == CL_STATUS_EVENT) {
            auto *req = static_cast<st_request *>(cl_get_event(ev));
            cl_set_event(ev, nullptr, nullptr);
            st_done(req);
        }
        cl_delete_event(ev);
    }
    cl_delete_event_queue(queue_);
    current = nullptr;
}

void SdbStandIn::pump()
{
    for (int i = 0; i < 100000; i++) {
        cl_event *ev = cl_lookup_event(queue_, any_event, nullptr, nullptr);
        if (ev == nullptr)
            return;
        cl_remove_event(queue_, ev);
        srv_sdb_event_handler(ev);
    }
}

Bytes SdbStandIn::request(uint32_t port, const Bytes &data, const char *user)
{
    replied = false;
    last_reply.clear();
    cl_enqueue_event(queue_, cl_create_event(CL_LOCAL_MSG_EVENT, lmtest::local_msg_new(port, 1, CL_LOCAL_SVC_SDB, data, user), lmtest::local_msg_free_data));
    pump();
    return replied ? last_reply : Bytes{};
}

void SdbStandIn::close_port(uint32_t port)
{
    auto *c = static_cast<cl_local_comm *>(hm_alloc(sizeof(cl_local_comm)));
    c->data = nullptr;
    c->port = port;
    cl_enqueue_event(queue_, cl_create_event(CL_LOCAL_COMM_EVENT, c, nullptr));
    pump();
}

void SdbStandIn::answer(void *key, int status)
{
    auto *r = new cl_local_reply{key, status, nullptr};
    if (status == 0)
        r->reply = lmtest::local_msg_new(0, 0, CL_LOCAL_SVC_SDB, Bytes(36, 0));
    cl_enqueue_event(queue_, cl_create_event(CL_LOCAL_REPLY_EVENT, r, lmtest::local_reply_free_data));
    pump();
}

std::vector<Sent> SdbStandIn::take_sent()
{
    std::vector<Sent> out;
    out.swap(sent);
    return out;
}

} // namespace sdbtest
