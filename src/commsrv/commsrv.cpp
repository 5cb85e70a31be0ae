// The command relay: bindings of relay ids to local ports, relay requests
// out to the other nodes' relays, deliveries to the bound processes and the
// collected answer back to the requester.
#include "commsrv/commsrv.h"

#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "gmsg/gmsg.h"
#include "lcomm/cl_local_srv.h"
#include "statdb/statdb.h"
#include "utils/core/cl_chain.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

cl_commsrv_local_ops cl_commsrv_local;

namespace {

#define CLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_COM, __VA_ARGS__)

struct relay_binding {
    int32_t relay_id;
    uint32_t port;
};

cl_event_queue *commsrv_queue;
std::vector<relay_binding> eps;
// Ports whose closing the local IPC server reports to us (asked once per
// port, until it closed).
std::set<uint32_t> watched_ports;
int commsrv_shutting_down;

// ---- bindings

relay_binding *lookup_ep(int32_t relay_id)
{
    for (auto &b : eps)
        if (b.relay_id == relay_id)
            return &b;
    return nullptr;
}

void remove_ep(int32_t relay_id)
{
    auto it = std::find_if(eps.begin(), eps.end(), [&](const relay_binding &b) { return b.relay_id == relay_id; });
    if (it != eps.end())
        eps.erase(it);
}


// ---- reading relay requests

// A relay request whose fields were checked against its length.
struct relay_request {
    int32_t relay_id = 0;
    uint32_t flags = 0, tag = 0, timeout = 0;
    const uint8_t *payload = nullptr;
    uint32_t payload_len = 0;
    std::vector<uint32_t> dests; // host order
};

bool within(uint32_t off, uint32_t len, uint32_t total)
{
    return off <= total && len <= total - off;
}

// nullptr when the request can be used, else why not.
const char *read_request(const uint8_t *d, uint32_t len, relay_request *r)
{
    if (d == nullptr || len < CL_COMMSRV_REQ_MIN_LEN)
        return "shorter than a relay request";
    r->relay_id = int32_t(hm_get_be32(d + CL_COMMSRV_REQ_ID));
    r->flags = hm_get_be32(d + CL_COMMSRV_REQ_FLAGS);
    r->tag = hm_get_be32(d + CL_COMMSRV_REQ_TAG);
    if ((r->flags & CL_COMMSRV_TIMEOUT) != 0) {
        if (len < CL_COMMSRV_REQ_MIN_LEN + 4)
            return "no room for its reply time-out";
        r->timeout = hm_get_be32(d + CL_COMMSRV_REQ_TIMEOUT);
    }
    uint32_t doff = hm_get_be32(d + CL_COMMSRV_REQ_DEST_OFF), dlen = hm_get_be32(d + CL_COMMSRV_REQ_DEST_LEN);
    uint32_t poff = hm_get_be32(d + CL_COMMSRV_REQ_DATA_OFF), plen = hm_get_be32(d + CL_COMMSRV_REQ_DATA_LEN);
    if (dlen % 4 != 0 || !within(doff, dlen, len))
        return "destination list outside the message";
    if (!within(poff, plen, len))
        return "payload outside the message";
    r->payload = d + poff;
    r->payload_len = plen;
    for (uint32_t i = 0; i < dlen / 4; i++)
        r->dests.push_back(hm_get_be32(d + doff + 4 * i));
    return nullptr;
}

// The first words of a relay request that could not be read in full: the
// relay id and flags when present (for the refusal), else 0.
void read_head(const uint8_t *d, uint32_t len, relay_request *r)
{
    r->relay_id = d != nullptr && len >= 8 ? int32_t(hm_get_be32(d + 4)) : 0;
    r->flags = d != nullptr && len >= 12 ? hm_get_be32(d + 8) : 0;
    r->tag = d != nullptr && len >= 16 ? hm_get_be32(d + 12) : 0;
}

void log_destinations(const relay_request &r)
{
    for (size_t i = 0; i < r.dests.size(); i++)
        CLOG(CL_LOG_ACTION, 2, "destination[%d] - %d\n", int(i), int(r.dests[i]));
}

int answer_status_of(int err)
{
    if (err == EAGAIN)
        return CL_COMMSRV_UNREACHABLE;
    if (err == ECONNABORTED || err == ENOTCONN)
        return CL_COMMSRV_LOST;
    return CL_COMMSRV_FAILED;
}

// ---- answers to local clients

void put_answer_header(std::vector<uint8_t> &a, const relay_request &r, uint32_t status, uint32_t entries)
{
    hm_put_be32(a.data(), CL_COMMSRV_ANSWER);
    hm_put_be32(a.data() + 4, uint32_t(r.relay_id));
    hm_put_be32(a.data() + 8, r.tag);
    hm_put_be32(a.data() + 12, status);
    hm_put_be32(a.data() + 16, CL_COMMSRV_ANSWER_HDR_LEN);
    hm_put_be32(a.data() + 20, entries * CL_COMMSRV_ENTRY_LEN);
}

// Sends an answer the way the request asked for; the texts name the failure.
void send_answer(cl_local_msg *client, const relay_request &r, const std::vector<uint8_t> &a, const char *reply_fail,
                 const char *send_fail)
{
    if ((r.flags & CL_COMMSRV_ANSWER_AS_REPLY) != 0) {
        if (cl_commsrv_local.reply(client, a.data(), a.size()) != 0)
            CLOG(CL_LOG_ACTION, 1, "%s", reply_fail);
    } else if (cl_commsrv_local.send_e(client->port, CL_COMMSRV_LOCAL_SERVICE, a.data(), a.size(), CL_LOCAL_SEND_MSG,
                                       nullptr, nullptr, nullptr) != 0) {
        CLOG(CL_LOG_ACTION, 1, "%s", send_fail);
    }
}

// The 24-byte answer without entries.
void answer_error(cl_local_msg *client, const relay_request &r, uint32_t status)
{
    std::vector<uint8_t> a(CL_COMMSRV_ANSWER_HDR_LEN);
    put_answer_header(a, r, status, 0);
    send_answer(client, r, a, "Unable to reply for err\n", "Unable to send reply for err\n");
}

void free_local(cl_local_msg *m)
{
    if (m != nullptr)
        cl_commsrv_local.free_msg(&m);
}

// ---- local messages

void local_bind(cl_local_msg *m)
{
    const uint8_t *d = m->data;
    int32_t id = int32_t(hm_get_be32(d + 4));
    uint32_t flags = hm_get_be32(d + 8);
    CLOG(CL_LOG_ACTION, 2, "Bind request for id %d\n", id);
    uint8_t ack[CL_COMMSRV_BIND_LEN];
    hm_put_be32(ack, CL_COMMSRV_BIND_ACK);
    memcpy(ack + 4, d + 4, 4);
    bool taken = false;
    if (relay_binding *b = lookup_ep(id); b != nullptr) {
        CLOG(CL_LOG_INTERNAL_ERROR, 2, "Endpoint %d is already bound to port %d.\n", id, int(b->port));
        hm_put_be32(ack + 8, 1);
    } else {
        taken = true;
        eps.push_back({id, m->port});
        CLOG(CL_LOG_ACTION, 2, "Bound id %d to lcomm port %d\n", id, int(m->port));
        hm_put_be32(ack + 8, 0);
    }
    int rc;
    if ((flags & CL_COMMSRV_BIND_REPLY) != 0) {
        rc = cl_commsrv_local.reply(m, ack, sizeof ack);
        if (rc != 0)
            CLOG(CL_LOG_ACTION, 1, "Unable to reply with bind ack\n");
    } else {
        rc = cl_commsrv_local.send_e(m->port, CL_COMMSRV_LOCAL_SERVICE, ack, sizeof ack, CL_LOCAL_SEND_MSG, nullptr,
                                     nullptr, nullptr);
        if (rc != 0)
            CLOG(CL_LOG_ACTION, 1, "Unable to send bind ack\n");
    }
    if (!taken)
        return;
    if (rc != 0) {
        remove_ep(id);
        return;
    }
    if (watched_ports.count(m->port) != 0)
        return;
    if (cl_commsrv_local.port_bind_e(m->port, nullptr, commsrv_queue) != 0) {
        CLOG(CL_LOG_ACTION, 1, "Unable to bind for notification of client connection drop\n");
        remove_ep(id);
        return;
    }
    watched_ports.insert(m->port);
}

// Returns whether the client's message was kept (as the key of a send).
bool local_request(cl_local_msg *m)
{
    CLOG(CL_LOG_ACTION, 2, "Request request (local)\n");
    relay_request r;
    if (const char *why = read_request(m->data, m->data_length, &r); why != nullptr) {
        read_head(m->data, m->data_length, &r);
        CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Refusing relay request of %u bytes from lcomm port %u: %s\n",
             m->data_length, m->port, why);
        if ((r.flags & CL_COMMSRV_ONE_WAY) == 0)
            answer_error(m, r, CL_COMMSRV_FAILED);
        return false;
    }
    uint32_t flags = (r.flags & CL_COMMSRV_INCLUDE_LOCAL) != 0 ? CL_COMM_INCLUDE_LOCAL : 0;
    const uint32_t *ids = r.dests.empty() ? nullptr : r.dests.data();
    auto n = uint32_t(r.dests.size());
    if ((r.flags & CL_COMMSRV_ONE_WAY) != 0) {
        if (cl_comm_send(1, CL_COMMSRV_REMOTE_PORT, ids, n, m->data, m->data_length, flags | CL_COMM_NO_REPLY,
                         nullptr) != 0)
            CLOG(CL_LOG_ACTION, 1, "Unable to send remotely (R/O)\n");
        return false;
    }
    uint32_t timeout = (r.flags & CL_COMMSRV_TIMEOUT) != 0 ? r.timeout : 0;
    int err = cl_comm_send_e(1, CL_COMMSRV_REMOTE_PORT, ids, n, m->data, m->data_length, timeout, flags, m,
                             commsrv_queue);
    if (err == 0)
        return true;
    CLOG(CL_LOG_ACTION, 1, "Unable to send remotely, %s (R)\n", cl_strerror(err));
    log_destinations(r);
    answer_error(m, r, uint32_t(answer_status_of(err)));
    return false;
}

void commsrv_local_msg(cl_local_msg *m)
{
    bool kept = false;
    uint32_t op = m->data != nullptr && m->data_length >= 4 ? hm_get_be32(m->data) : 0;
    if (op == CL_COMMSRV_BIND && m->data_length >= CL_COMMSRV_BIND_LEN)
        local_bind(m);
    else if (op == CL_COMMSRV_REQUEST)
        kept = local_request(m);
    else if (op == CL_COMMSRV_BIND)
        CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Dropped a bind request of %u bytes from lcomm port %u\n", m->data_length,
             m->port);
    else
        CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Unknown or unexpected message op %d\n", int(op));
    if (!kept)
        free_local(m);
}

// ---- remote requests

void reply_req_error(cl_comm_msg_t *rm, int32_t relay_id)
{
    uint8_t rec[CL_COMMSRV_REPLY_HDR_LEN];
    hm_put_be32(rec, CL_COMMSRV_DELIVERY_REPLY);
    hm_put_be32(rec + 4, uint32_t(relay_id));
    hm_put_be32(rec + 8, CL_COMMSRV_NOT_DELIVERED);
    hm_put_be32(rec + 12, 0);
    hm_put_be32(rec + 16, 0);
    if (int err = cl_comm_reply(rm, rec, sizeof rec); err != 0) {
        CLOG(CL_LOG_ACTION, 1, "Unable to reply\n");
        if (err != ECONNABORTED && err != ENOTCONN)
            CL_CABORT(CL_MOD_COM, "cl_comm_reply failed\n");
    }
}

void free_remote(cl_comm_msg_t *rm) { cl_comm_free(&rm, 1); }

// Returns whether the message was kept (as the key of a local send).
bool remote_request(cl_comm_msg_t *rm)
{
    const auto *d = static_cast<const uint8_t *>(rm->data);
    uint32_t op = d != nullptr && rm->data_length >= 4 ? hm_get_be32(d) : 0;
    if (op != CL_COMMSRV_REQUEST) {
        CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Unknown message %d\n", int(op));
        return false;
    }
    relay_request r;
    if (const char *why = read_request(d, rm->data_length, &r); why != nullptr) {
        read_head(d, rm->data_length, &r);
        CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Refusing relay request of %u bytes from node %u: %s\n", rm->data_length,
             rm->node_id, why);
        if ((r.flags & CL_COMMSRV_ONE_WAY) == 0)
            reply_req_error(rm, r.relay_id);
        return false;
    }
    CLOG(CL_LOG_ACTION, 2, "Request request (id: %d flags:0x%x) (remote)\n", r.relay_id, r.flags);
    bool one_way = (r.flags & CL_COMMSRV_ONE_WAY) != 0;
    relay_binding *b = lookup_ep(r.relay_id);
    if (b == nullptr) {
        CLOG(commsrv_shutting_down ? CL_LOG_EVENT : CL_LOG_EXTERNAL_ERROR, 1,
             "Unable to deliver message, no local process bound to id %d\n", r.relay_id);
        if (!one_way)
            reply_req_error(rm, r.relay_id);
        return false;
    }
    std::vector<uint8_t> dm(CL_COMMSRV_DELIVERY_HDR_LEN + size_t(rm->data_length), 0);
    hm_put_be32(dm.data(), CL_COMMSRV_DELIVERY);
    hm_put_be32(dm.data() + 4, uint32_t(r.relay_id));
    hm_put_be32(dm.data() + 8, 0);
    hm_put_be32(dm.data() + 12, rm->node_id);
    hm_put_be32(dm.data() + 16, CL_COMMSRV_DELIVERY_HDR_LEN);
    hm_put_be32(dm.data() + 20, r.payload_len);
    if (r.payload_len > 0)
        memcpy(dm.data() + CL_COMMSRV_DELIVERY_HDR_LEN, r.payload, r.payload_len);
    uint32_t port = b->port;
    if (one_way) {
        if (int err = cl_commsrv_local.send_e(port, CL_COMMSRV_LOCAL_SERVICE, dm.data(), dm.size(),
                                              CL_LOCAL_SEND_MSG, nullptr, nullptr, nullptr);
            err != 0) {
            CLOG(CL_LOG_ACTION, 1, "Failed to send, %s\n", cl_strerror(err));
            remove_ep(r.relay_id);
        }
        return false;
    }
    int err = cl_commsrv_local.send_e(port, CL_COMMSRV_LOCAL_SERVICE, dm.data(), dm.size(), CL_LOCAL_SEND_REQ,
                                      nullptr, rm, commsrv_queue);
    if (err == 0)
        return true;
    CLOG(CL_LOG_ACTION, 1, "Failed to send, %s\n", cl_strerror(err));
    remove_ep(r.relay_id);
    reply_req_error(rm, r.relay_id);
    return false;
}

// The bound process answered a delivery (or its port closed first).
void commsrv_local_reply(cl_local_reply *lr)
{
    auto *rm = static_cast<cl_comm_msg_t *>(lr->key);
    int32_t relay_id = int32_t(hm_get_be32(static_cast<const uint8_t *>(rm->data) + CL_COMMSRV_REQ_ID));
    cl_local_msg *reply = lr->reply;
    lr->reply = nullptr;
    if (lr->status != 0 || reply == nullptr) {
        CLOG(CL_LOG_ACTION, 1, "Failed to send, %s\n", cl_strerror(lr->status != 0 ? lr->status : EIO));
        remove_ep(relay_id);
        reply_req_error(rm, relay_id);
    } else {
        const uint8_t *d = reply->data;
        uint32_t len = reply->data_length;
        uint32_t op = d != nullptr && len >= 4 ? hm_get_be32(d) : 0;
        bool readable = d != nullptr && len >= CL_COMMSRV_REPLY_HDR_LEN &&
                        within(hm_get_be32(d + 12), hm_get_be32(d + 16), len);
        std::vector<uint8_t> rec;
        if (readable) {
            rec.assign(d, d + len);
        } else {
            // Not a record that can be read: the requester gets "another
            // op" without a payload.
            CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Reply of %u bytes to relay id %d cannot be read; payload dropped\n", len,
                 relay_id);
            rec.assign(CL_COMMSRV_REPLY_HDR_LEN, 0);
            hm_put_be32(rec.data(), op);
            hm_put_be32(rec.data() + 4, uint32_t(relay_id));
        }
        hm_put_be32(rec.data() + 8, readable && op == CL_COMMSRV_DELIVERY_REPLY ? CL_COMMSRV_REPLIED
                                                                                : CL_COMMSRV_OTHER_OP);
        CLOG(CL_LOG_ACTION, 2, "Replying to remote request (id: %d)\n", relay_id);
        if (int err = cl_comm_reply(rm, rec.data(), uint32_t(rec.size())); err != 0)
            CLOG(CL_LOG_ACTION, 1, "Unable to reply, %s\n", cl_strerror(err));
    }
    free_local(reply);
    free_remote(rm);
}

// ---- replies on the requesting node

struct node_entry {
    uint32_t node_id, status;
    const uint8_t *payload = nullptr;
    uint32_t len = 0;
};

node_entry entry_of(const cl_comm_msg_t &rep)
{
    node_entry e{rep.node_id, CL_COMMSRV_FAILED};
    if (rep.status == ECONNABORTED) {
        e.status = CL_COMMSRV_LOST;
    } else if (rep.status == ETIMEDOUT) {
        e.status = CL_COMMSRV_TIMED_OUT;
    } else if (rep.status != 0) {
        CLOG(CL_LOG_ACTION, 2, "Reply status: %d\n", int(rep.status));
    } else {
        const auto *d = static_cast<const uint8_t *>(rep.data);
        uint32_t len = rep.data_length;
        if (d == nullptr || len < CL_COMMSRV_REPLY_HDR_LEN) {
            CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Reply of %u bytes from node %u cannot be read\n", len, rep.node_id);
            return e;
        }
        uint32_t op = hm_get_be32(d), status = hm_get_be32(d + 8);
        uint32_t off = hm_get_be32(d + 12), plen = hm_get_be32(d + 16);
        if (op != CL_COMMSRV_DELIVERY_REPLY)
            CLOG(CL_LOG_INTERNAL_ERROR, 2, "Bad reply op %d\n", int(op));
        if (!within(off, plen, len)) {
            CLOG(CL_LOG_EXTERNAL_ERROR, 1, "Reply payload from node %u lies outside its %u bytes; dropped\n",
                 rep.node_id, len);
            return e;
        }
        e.status = status <= CL_COMMSRV_NOT_DELIVERED ? status : CL_COMMSRV_FAILED;
        e.payload = d + off;
        e.len = plen;
    }
    return e;
}

void commsrv_remote_reply(cl_comm_replies *rs)
{
    auto *client = static_cast<cl_local_msg *>(rs->key);
    relay_request r;
    read_request(client->data, client->data_length, &r); // checked when it was sent
    if (rs->status != 0 && rs->status != ETIMEDOUT) {
        CLOG(CL_LOG_ACTION, 1, "Unable to send remotely, %s (RE)\n", cl_strerror(int(rs->status)));
        log_destinations(r);
        answer_error(client, r, uint32_t(answer_status_of(int(rs->status))));
        free_local(client);
        return;
    }
    std::vector<node_entry> entries;
    size_t total = CL_COMMSRV_ANSWER_HDR_LEN;
    for (uint32_t i = 0; i < rs->num_replies; i++) {
        entries.push_back(entry_of(rs->replies[i]));
        total += CL_COMMSRV_ENTRY_LEN + entries.back().len;
    }
    std::vector<uint8_t> a(total, 0);
    put_answer_header(a, r, rs->status == ETIMEDOUT ? CL_COMMSRV_TIMED_OUT : CL_COMMSRV_ALL_ANSWERED,
                      uint32_t(entries.size()));
    size_t at = CL_COMMSRV_ANSWER_HDR_LEN + CL_COMMSRV_ENTRY_LEN * entries.size();
    for (size_t i = 0; i < entries.size(); i++) {
        uint8_t *e = a.data() + CL_COMMSRV_ANSWER_HDR_LEN + CL_COMMSRV_ENTRY_LEN * i;
        hm_put_be32(e, entries[i].node_id);
        hm_put_be32(e + 4, entries[i].status);
        hm_put_be32(e + 8, entries[i].payload != nullptr ? uint32_t(at) : 0);
        hm_put_be32(e + 12, entries[i].len);
        if (entries[i].len > 0) {
            memcpy(a.data() + at, entries[i].payload, entries[i].len);
            at += entries[i].len;
        }
    }
    CLOG(CL_LOG_ACTION, 2, "Replying to local request (id: %d flags:0x%x)\n", r.relay_id, r.flags);
    send_answer(client, r, a, "Unable to reply for req\n", "Unable to send reply for req\n");
    free_local(client);
}

void commsrv_local_port_drop(uint32_t port)
{
    watched_ports.erase(port);
    for (auto it = eps.begin(); it != eps.end();) {
        if (it->port == port) {
            CLOG(CL_LOG_ACTION, 1, "Lost connection to process bound to commsrv id %d\n", it->relay_id);
            it = eps.erase(it);
        } else {
            ++it;
        }
    }
}

void commsrv_reconfig(st_request *r)
{
    CLOG(CL_LOG_ACTION, 2, "Reconfig\n");
    st_done(r);
}

void commsrv_event_handler(cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_STATUS_EVENT: {
        auto *r = static_cast<st_request *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        commsrv_reconfig(r);
        break;
    }
    case CL_REMOTE_MSG_EVENT: {
        auto *rm = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        if (!remote_request(rm))
            free_remote(rm);
        break;
    }
    case CL_REMOTE_REPLY_EVENT:
        commsrv_remote_reply(static_cast<cl_comm_replies *>(cl_get_event(e)));
        break;
    case CL_LOCAL_MSG_EVENT: {
        auto *m = static_cast<cl_local_msg *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        commsrv_local_msg(m);
        break;
    }
    case CL_LOCAL_REPLY_EVENT:
        commsrv_local_reply(static_cast<cl_local_reply *>(cl_get_event(e)));
        break;
    case CL_LOCAL_COMM_EVENT:
        commsrv_local_port_drop(static_cast<cl_local_comm *>(cl_get_event(e))->port);
        break;
    default:
        CL_CABORT(CL_MOD_COM, "Unexpected event type\n");
    }
    cl_delete_event(e);
}

} // namespace

void cl_commsrv_init(void)
{
    eps.clear();
    watched_ports.clear();
    commsrv_shutting_down = 0;
    commsrv_queue = cl_create_event_queue("Commsrv", commsrv_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (int err = cl_comm_bind_e(1, CL_COMMSRV_REMOTE_PORT, commsrv_queue); err != 0) {
        CLOG(CL_LOG_FATAL_ERROR, 0, "Unable to bind using %d, %s\n", CL_COMMSRV_REMOTE_PORT, cl_strerror(err));
        CL_CABORT(CL_MOD_COM, "cl_comm_bind failed\n");
    }
    if (int err = cl_commsrv_local.bind_e(CL_LOCAL_SVC_RELAY, commsrv_queue, CL_LOCAL_EVENT | CL_LOCAL_DEFAULT_SECURITY);
        err != 0) {
        CLOG(CL_LOG_FATAL_ERROR, 0, "Unable to bind using %d, %s\n", CL_LOCAL_SVC_RELAY, cl_strerror(err));
        CL_CABORT(CL_MOD_COM, "cl_local_srv_bind failed\n");
    }
    if (st_set_callback_e(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, 20, nullptr, commsrv_queue, 0) != 0) {
        CLOG(CL_LOG_FATAL_ERROR, 0, "Unable to set up cluster reconfiguration callback\n");
        CL_CABORT(CL_MOD_COM, "Communication services configuration failed.");
    }
}

void cl_commsrv_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    commsrv_shutting_down = 1;
    cl_chain_link_done(chain, link);
}

void cl_commsrv_cancel_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    commsrv_shutting_down = 0;
    cl_chain_link_done(chain, link);
}

cl_event_queue *cl_commsrv_queue(void) { return commsrv_queue; }

size_t cl_commsrv_bound_count(void) { return eps.size(); }

uint32_t cl_commsrv_bound_port(int32_t relay_id)
{
    const relay_binding *b = lookup_ep(relay_id);
    return b != nullptr ? b->port : 0;
}
