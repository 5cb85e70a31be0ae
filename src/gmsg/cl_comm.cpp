// The remote communication API ("rcomm") of the cluster daemon's modules:
// remote ports mapped onto group-messaging ports, sends with or without
// replies, and the conversion of group-messaging requests and reply sets
// into CL_REMOTE_MSG_EVENT and CL_REMOTE_REPLY_EVENT on the modules' own
// queues. Group messaging hands the requests and reply sets meant for the
// queue "rcomm version events" over as it delivers them, under its lock,
// and they are converted there and then (gmsg_post): requests and replies
// reach the modules in arrival order, and a copy a module sends to its own
// node goes straight to the receiving module's queue instead of through
// the select loop's thread.
#include <errno.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include "gmsg/gmsg_internal.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/hm_alloc.h"

int rcomm_version = 0;
std::atomic<int> cl_comm_max_local_fds{1024};

namespace {

cl_event_queue *rcomm_version_queue = nullptr;

struct port_map {
    uint32_t remote;
    uint32_t gmsg;
};
const port_map ports[] = {{2, 4}, {3, 5}, {4, 6}, {5, 7}, {7, 8}, {10, 9}, {12, 13}, {14, 10}, {16, 11}};

// What one send that wants replies keeps until its reply event.
struct send_context {
    cl_event_queue *reply_queue;
    void *key;
};

void free_msg(void *p)
{
    auto *m = static_cast<cl_comm_msg_t *>(p);
    cl_comm_free(&m, 1);
}

void free_replies_event(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    cl_comm_free_replies(&r);
}

int gmsg_port_of(uint32_t remote)
{
    int p = cl_comm_gmsg_port(remote);
    if (p < 0)
        CL_CABORT(CL_MOD_REM, "Unexpected group id");
    return p;
}

void deliver_request(cl_event *event)
{
    auto *req = static_cast<gmsg_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    int remote = cl_comm_remote_port(req->port);
    if (remote < 0)
        CL_CABORT(CL_MOD_REM, "Unexpected port id");
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    *m = cl_comm_msg_t{req->sender, uint32_t(remote), 1, 0, req->request_id, 0, req->data, req->data_length, req,
                       nullptr};
    cl_enqueue_event(req->user_queue, cl_create_event(CL_REMOTE_MSG_EVENT, m, free_msg));
}

void deliver_replies(cl_event *event)
{
    auto *set = static_cast<gmsg_replies *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_REM, "Process gmsg replies with overall status %d", set->status);
    uint32_t status = 0;
    switch (set->status) {
    case GMSG_REPLY_OK: status = 0; break;
    case GMSG_REPLY_TIMED_OUT: status = ETIMEDOUT; break;
    case GMSG_REPLY_CLOSED: status = ECONNABORTED; break;
    default: CL_CABORT(CL_MOD_REM, "Unexpected replies status");
    }
    auto *ctx = static_cast<send_context *>(set->key);
    auto *out = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    out->key = ctx->key;
    out->status = status;
    out->num_replies = set->num_replies;
    out->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (set->num_replies ? set->num_replies : 1)));
    int remote = cl_comm_remote_port(set->port);
    for (uint32_t i = 0; i < set->num_replies; i++) {
        gmsg_reply *r = set->replies[i];
        uint32_t st = r->status == GMSG_REPLY_OK ? 0 : r->status == GMSG_REPLY_TIMED_OUT ? ETIMEDOUT : ECONNABORTED;
        out->replies[i] = cl_comm_msg_t{r->member_id, uint32_t(remote), 1, 1, set->request_id, st, r->data,
                                        r->data_length, nullptr, r};
        cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_REM, "Received gmsg reply with status %d from member %d\n",
                r->status, int(r->member_id));
        set->replies[i] = nullptr; // now the element's
    }
    cl_event_queue *queue = ctx->reply_queue;
    hm_free(ctx);
    set->key = nullptr;
    cl_gmsg_delete_replies(&set);
    cl_enqueue_event(queue, cl_create_event(CL_REMOTE_REPLY_EVENT, out, free_replies_event));
}

void convert(cl_event *event)
{
    switch (cl_get_event_type(event)) {
    case CL_GMSG_REQUEST_EVENT: deliver_request(event); break;
    case CL_GMSG_REPLY_EVENT: deliver_replies(event); break;
    default:
        cl_delete_event(event);
        CL_CABORT(CL_MOD_REM, "Unexpected event type");
    }
}

// Events reach the queue only when queued by hand (tests); group messaging
// converts its own at once (gmsg_post).
void rcomm_handler(cl_event *event)
{
    cl_select_assert_loop_thread();
    convert(event);
}

} // namespace

void gmsg_post(cl_event_queue *queue, cl_event *event)
{
    if (queue != nullptr && queue == rcomm_version_queue)
        convert(event);
    else
        cl_enqueue_event(queue, event);
}

int cl_comm_gmsg_port(uint32_t remote_port)
{
    for (auto &p : ports)
        if (p.remote == remote_port)
            return int(p.gmsg);
    return -1;
}

int cl_comm_remote_port(uint32_t gmsg_port)
{
    for (auto &p : ports)
        if (p.gmsg == gmsg_port)
            return int(p.remote);
    return -1;
}

// Pending sets dropped at shutdown carry our send contexts.
void gmsg_free_dropped_key(cl_event_queue *reply_queue, void *key)
{
    if (reply_queue == rcomm_version_queue)
        hm_free(key);
}

void cl_comm_set_version(int version)
{
    rcomm_version = version;
}

void cl_comm_init(int version, int)
{
    rcomm_version = version;
    cl_comm_max_local_fds = 1024;
    if (rcomm_version_queue)
        cl_delete_event_queue(rcomm_version_queue);
    rcomm_version_queue = cl_create_event_queue("rcomm version events", rcomm_handler, CL_EVENT_QUEUE_HI_PRIORITY);
    CL_CASSERT(nullptr, CL_MOD_REM, rcomm_version_queue != nullptr);
}

int cl_comm_bind_e(uint32_t, uint32_t remote_port, cl_event_queue *queue)
{
    CL_CASSERT(nullptr, CL_MOD_REM, rcomm_version != 0);
    cl_gmsg_bind(uint32_t(gmsg_port_of(remote_port)), "old", rcomm_version_queue, queue, nullptr);
    return 0;
}

void cl_comm_hold_sends(int hold) { cl_gmsg_hold_tcp_sends(hold != 0, nullptr); }
void cl_comm_batch_sends(int on) { cl_gmsg_batch_sends(on != 0); }

int cl_comm_send_e(uint32_t, uint32_t remote_port, const uint32_t *node_ids, uint32_t count, const void *data,
                   uint32_t size, uint32_t timeout_usec, uint32_t flags, void *key, cl_event_queue *reply_queue)
{
    CL_CASSERT(nullptr, CL_MOD_REM, rcomm_version == CL_CM2);
    uint32_t port = uint32_t(gmsg_port_of(remote_port));
    bool include_local = flags & CL_COMM_INCLUDE_LOCAL;
    std::vector<uint32_t> dests;
    bool left_out_local = false;
    if (node_ids && count) {
        uint32_t local = 0;
        {
            std::lock_guard<gmsg_mutex> g(gmsg_lock);
            local = gmsg_current_config ? gmsg_current_config->local_member_id : 0;
        }
        for (uint32_t i = 0; i < count; i++) {
            if (node_ids[i] == local && !include_local) {
                left_out_local = true;
                cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_REM,
                        "cl_comm_send caller has specified not to include local node yet included local node id "
                        "into nodes list\n");
                continue;
            }
            dests.push_back(node_ids[i]);
        }
        if (dests.empty() && left_out_local)
            return EAGAIN;
    }
    bool to_all = dests.empty();
    int local_mode = include_local ? CL_GMSG_SEND_INCLUDE_LOCAL : CL_GMSG_SEND_EXCLUDE_LOCAL;
    if (flags & CL_COMM_DATAGRAM) {
        int rc = cl_gmsg_send_udp(port, to_all ? nullptr : dests.data(), uint32_t(dests.size()), data, size, nullptr);
        return rc == 0 ? 0 : errno;
    }
    send_context *ctx = nullptr;
    int reply_mode = CL_GMSG_WANT_REPLIES;
    if (flags & CL_COMM_NO_REPLY) {
        CL_CASSERT(nullptr, CL_MOD_REM, key == nullptr);
        reply_mode = CL_GMSG_NO_REPLIES;
    } else {
        CL_CASSERT(nullptr, CL_MOD_REM, reply_queue != nullptr);
        ctx = static_cast<send_context *>(hm_alloc(sizeof(send_context)));
        *ctx = send_context{reply_queue, key};
    }
    bool nobody = false;
    int rc = gmsg_send_request(port, to_all ? nullptr : dests.data(), uint32_t(dests.size()), local_mode, reply_mode,
                               timeout_usec, data, size, rcomm_version_queue, ctx, &nobody, nullptr);
    if (rc == 0 && nobody)
        return EAGAIN; // group messaging freed the context
    if (rc == 0)
        return 0;
    int err = errno;
    if (err == ECONNABORTED) {
        cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_REM, "Successfully send to at least one member for port ID %d\n",
                int(port));
        // With replies wanted group messaging keeps a set for the reached
        // destinations; the context comes back with its reply event.
        return 0;
    }
    hm_free(ctx);
    return err;
}

int cl_comm_send(uint32_t service, uint32_t remote_port, const uint32_t *node_ids, uint32_t count, const void *data,
                 uint32_t size, uint32_t flags, cl_comm_replies **replies)
{
    CL_CASSERT(nullptr, CL_MOD_REM, replies == nullptr);
    CL_CASSERT(nullptr, CL_MOD_REM, (flags & CL_COMM_NO_REPLY) != 0);
    return cl_comm_send_e(service, remote_port, node_ids, count, data, size, 0, flags, nullptr, nullptr);
}

int cl_comm_reply(const cl_comm_msg_t *msg, const void *data, uint32_t size)
{
    CL_CASSERT(nullptr, CL_MOD_REM, rcomm_version == CL_CM2);
    if (!msg->gmsg_req)
        return ENOTCONN;
    return cl_gmsg_send_reply(msg->gmsg_req, data, size, nullptr) == 0 ? 0 : errno;
}

void cl_comm_free(cl_comm_msg_t **msgs, uint32_t n)
{
    if (!msgs || !*msgs)
        return;
    for (uint32_t i = 0; i < n; i++) {
        cl_comm_msg_t &m = (*msgs)[i];
        if (m.gmsg_req)
            cl_gmsg_delete_request(&m.gmsg_req);
        else if (m.gmsg_rep)
            cl_gmsg_delete_reply(&m.gmsg_rep);
        else
            hm_free(m.data);
    }
    hm_free(*msgs);
    *msgs = nullptr;
}

void cl_comm_free_replies(cl_comm_replies **replies)
{
    if (!replies || !*replies)
        return;
    cl_comm_free(&(*replies)->replies, (*replies)->num_replies);
    hm_free(*replies);
    *replies = nullptr;
}

void cl_comm_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    if (rcomm_version != CL_CM2)
        CL_CABORT(CL_MOD_REM, "Bad rcomm version\n");
    cl_gmsg_shutdown(nullptr);
    if (chain && link)
        cl_chain_link_done(chain, link);
}
