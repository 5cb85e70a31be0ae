// The step barrier: requests, the coordinator's entries, replies, the step
// time-out and the reaction to a new cluster status.
#include "sync/cl_sync.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "daemon/cld_kill.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

uint32_t cl_sync_step_timeout_usec = 570000000U;

namespace {

#define SLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_UTL, __VA_ARGS__)
#define TIMER_NAME "cl sync timeout"

struct sync_entry {
    uint32_t node_id = 0;
    int32_t step = -1;
    cl_comm_msg_t *msg = nullptr;
};

struct sync_activity {
    int32_t number;
    bool timer_running = false;
    int32_t step = -1;
    std::vector<sync_entry> entries; // coordinator only
};

struct status_copy {
    bool valid = false;
    uint32_t incarnation = 0, cluster_id = 0;
    int32_t coordinator = 0;
    std::vector<std::pair<uint32_t, uint32_t>> nodes; // id, state
    uint32_t active() const
    {
        uint32_t n = 0;
        for (auto &p : nodes)
            n += p.second == 1;
        return n;
    }
    bool is_active(uint32_t id) const
    {
        for (auto &p : nodes)
            if (p.first == id && p.second == 1)
                return true;
        return false;
    }
};

cl_event_queue *sync_queue;
status_copy cs;
sync_activity activities[CL_SYNC_NUM_ACTIVITIES];
std::deque<cl_comm_msg_t *> future_msgs;
uint32_t sync_num_nodes;

uint32_t local_id() { return cl_gmsg_local_member_id(); }

void free_msg(cl_comm_msg_t *m)
{
    SLOG(CL_LOG_ACTION, 5, "Freeing memory for message stored at %p\n", static_cast<void *>(m));
    cl_comm_free(&m, 1);
}

void reply(cl_comm_msg_t *m, int32_t result)
{
    cl_sync_msg r{};
    r.words[0] = CL_SYNC_REPLY;
    r.words[1] = uint32_t(result);
    uint8_t buf[CL_SYNC_MSG_LEN];
    cl_sync_msg_encode(&r, buf);
    if (int err = cl_comm_reply(m, buf, sizeof buf); err != 0) {
        if (err == ECONNABORTED || err == ENOTCONN)
            SLOG(CL_LOG_ACTION, 2, "Failure replying to cl_sync request due to reconfig\n");
        else
            SLOG(CL_LOG_INTERNAL_ERROR, 0, "Failure replying to cl_sync request message (%d)\n", err);
    }
}

// A request that breaks the protocol: answered with STEPABORTED.
void refuse(cl_comm_msg_t *m, const char *why)
{
    SLOG(CL_LOG_INTERNAL_ERROR, 0, "Refusing cl_sync request from node %u: %s; sending STEPABORTED\n", m->node_id,
         why);
    reply(m, CL_STEPABORTED);
    free_msg(m);
}

void complete(cl_sync_req *req, int32_t result)
{
    req->result = result;
    SLOG(CL_LOG_ACTION, 3, "Delivering cl_sync completion on evq %p\n", static_cast<void *>(req->reply_queue));
    cl_event *e = cl_create_event(CL_SYNC_EVENT, req, [](void *p) { delete static_cast<cl_sync_req *>(p); });
    cl_enqueue_event(req->reply_queue, e);
}

void stop_timer(sync_activity &a)
{
    cl_timer2_stop_indexed_with_flush(sync_queue, TIMER_NAME, a.number);
    a.timer_running = false;
}

// ---- the coordinator

void req_receipt(cl_comm_msg_t *m)
{
    cl_sync_msg q;
    if (cl_sync_msg_decode(m->data, m->data_length, &q) != 0) {
        refuse(m, "short message");
        return;
    }
    if (q.words[0] != CL_SYNC_REQUEST) {
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Unexpected synchronization message type: %d\n", int(q.words[0]));
        free_msg(m);
        return;
    }
    uint32_t cluster = q.words[1], inc = q.words[2];
    int32_t act = int32_t(q.words[3]), step = int32_t(q.words[4]);
    SLOG(CL_LOG_ACTION, 3, "CL_SYNC request received:\n");
    SLOG(CL_LOG_ACTION, 3, "Node: %d  Cluster: %u  Incarnation: %u  Activity: %d  Step: %d\n", int(m->node_id),
         cluster, inc, act, step);
    if (cs.valid && cluster != cs.cluster_id) {
        refuse(m, "wrong cluster id");
        return;
    }
    if (!cs.valid || inc > cs.incarnation) {
        SLOG(CL_LOG_ACTION, 3, "Queueing future message\n");
        future_msgs.push_back(m);
        return;
    }
    if (act < 0 || act >= CL_SYNC_NUM_ACTIVITIES) {
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Received sync message from %d with unknown activity %d\n", int(m->node_id),
             act);
        reply(m, CL_SYNC_NO_ACTIVITY);
        free_msg(m);
        return;
    }
    if (inc < cs.incarnation) {
        SLOG(CL_LOG_ACTION, 2, "Old incarnation\n");
        SLOG(CL_LOG_ACTION, 2, "Current incarnation: %u  Request incarnation: %u\n", cs.incarnation, inc);
        SLOG(CL_LOG_ACTION, 2, "Sending STEPABORTED\n");
        reply(m, CL_STEPABORTED);
        free_msg(m);
        return;
    }
    if (cs.coordinator != int32_t(local_id())) {
        refuse(m, "this node is not the coordinator of the incarnation");
        return;
    }
    sync_activity &a = activities[act];
    // Check the whole request before anything changes.
    sync_entry *own = nullptr;
    for (auto &e : a.entries) {
        if (e.node_id != m->node_id)
            continue;
        if (own != nullptr) {
            refuse(m, "sender listed twice");
            return;
        }
        own = &e;
    }
    if (own == nullptr) {
        refuse(m, "sender is not an active member");
        return;
    }
    if (own->msg != nullptr) {
        refuse(m, "a request of this node is waiting already");
        return;
    }
    if (!(own->step + 1 == step || (step == CL_SYNC_FINAL_STEP && own->step != CL_SYNC_FINAL_STEP))) {
        refuse(m, "step out of order");
        return;
    }
    for (auto &e : a.entries)
        if (&e != own && !(e.step + 1 == step || e.step == step || step == CL_SYNC_FINAL_STEP)) {
            refuse(m, "another node is more than one step apart");
            return;
        }
    if (!a.timer_running) {
        cl_timer2_start_indexed_e(TIMER_NAME, a.number, cl_sync_step_timeout_usec, sync_queue,
                                  reinterpret_cast<void *>(uintptr_t(cs.incarnation)));
        a.timer_running = true;
    }
    a.step = step;
    uint32_t count = 0;
    for (auto &e : a.entries) {
        if (&e == own) {
            SLOG(CL_LOG_ACTION, 3, "Updating cl_sync activity entry for node %d activity %d\n", int(e.node_id), act);
            e.step = step;
            e.msg = m;
        }
        if (e.step == step) {
            count++;
            SLOG(CL_LOG_ACTION, 3, "Nodes at step %d:  %d\n", step, int(count));
        }
    }
    if (count != sync_num_nodes)
        return;
    SLOG(CL_LOG_ACTION, 2, "All nodes are at step %d for activity %d\n", step, act);
    stop_timer(a);
    SLOG(CL_LOG_ACTION, 3, "Sending CL_OK\n");
    for (auto &e : a.entries) {
        if (e.msg == nullptr)
            continue;
        SLOG(CL_LOG_ACTION, 3, "Replying CL_OK to node %d\n", int(e.node_id));
        reply(e.msg, CL_OK);
        SLOG(CL_LOG_ACTION, 3, "Successful sending CL_OK to node %d\n", int(e.node_id));
        free_msg(e.msg);
        e.msg = nullptr;
    }
}

void pop_request_timeout(cl_timer2_event *t)
{
    if (t->index < 0 || t->index >= CL_SYNC_NUM_ACTIVITIES)
        return;
    sync_activity &a = activities[t->index];
    if (uint32_t(uintptr_t(t->user_data)) != cs.incarnation || !a.timer_running)
        return;
    a.timer_running = false;
    for (auto &e : a.entries) {
        if (e.step == a.step)
            continue;
        cl_clog(nullptr, CL_LOG_EVENT, 0, CL_MOD_UTL,
                "Node id %d did not reach sync step %d for activity %u within timeout.  This activity appears to be "
                "hung at step %d on that node, so node will be killed.\n",
                int(e.node_id), a.step, unsigned(a.number), e.step);
        char reason[160];
        snprintf(reason, sizeof reason, "This node did not reach sync step %d for activity %u within timeout",
                 a.step, unsigned(a.number));
        cld_kill(e.node_id, 1, reason);
    }
}

// ---- a new cluster status

bool read_status(const st_request *r, status_copy *out)
{
    void *v = r->value;
    if (v == nullptr || pt_check_received(v, r->value_size) != 0 || pt_get_global_size(v) < CL_SYNC_CS_COORDINATOR + 4 ||
        pt_get_item_size(v) < CL_COM_CS_STATUS + 4)
        return false;
    auto *g = static_cast<const uint8_t *>(pt_get_global(v));
    out->valid = true;
    out->incarnation = hm_get_be32(g + CL_COM_CS_INCARNATION);
    out->cluster_id = hm_get_be32(g + CL_COM_CS_CLUSTER_ID);
    out->coordinator = int32_t(hm_get_be32(g + CL_SYNC_CS_COORDINATOR));
    out->nodes.clear();
    for (uint32_t i = 0; i < pt_get_num_items(v); i++) {
        auto *it = static_cast<const uint8_t *>(pt_get_item(v, i));
        if (it != nullptr)
            out->nodes.push_back({hm_get_be32(it + CL_COM_CS_NODE_ID), hm_get_be32(it + CL_COM_CS_STATUS)});
    }
    return true;
}

void status_handler(st_request *r)
{
    status_copy next;
    if (!read_status(r, &next)) {
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Ignoring a cluster status that cannot be read\n");
        st_done(r);
        return;
    }
    if (cs.valid && next.incarnation < cs.incarnation) {
        SLOG(CL_LOG_ACTION, 1, "Abandoning reconfig for old incarnation, %d (currently %d)\n", int(next.incarnation),
             int(cs.incarnation));
        st_done(r);
        return;
    }
    cs = next;
    SLOG(CL_LOG_ACTION, 2, "New cluster status values:\n");
    SLOG(CL_LOG_ACTION, 2, "ID: %u  Incarnation: %u  Coordinator: %d  # Active: %d\n", cs.cluster_id, cs.incarnation,
         cs.coordinator, int(cs.active()));
    for (auto &n : cs.nodes)
        SLOG(CL_LOG_ACTION, 2, "Node ID: %d  Health: %d\n", int(n.first), int(n.second));

    // Abort what waits.
    for (auto &a : activities) {
        stop_timer(a);
        for (auto &e : a.entries) {
            if (e.msg != nullptr) {
                if (cs.is_active(e.node_id)) {
                    SLOG(CL_LOG_ACTION, 2, "Sending STEPABORTED to pending request from node %d\n", int(e.node_id));
                    reply(e.msg, CL_STEPABORTED);
                }
                free_msg(e.msg);
            }
            e = sync_entry{};
        }
    }
    // New entries, on the coordinator only.
    sync_num_nodes = 0;
    for (auto &a : activities)
        a.entries.clear();
    SLOG(CL_LOG_ACTION, 3,
         "cl_sync_state_init - Freed sync activity entries and zeroed sync_num_nodes.  Entries should not be "
         "referenced until they are reallocated.\n");
    if (cs.coordinator == int32_t(local_id())) {
        sync_num_nodes = cs.active();
        SLOG(CL_LOG_ACTION, 3, "Allocating %d bytes per activity\n", int(sync_num_nodes * 16));
        for (auto &a : activities)
            for (auto &n : cs.nodes)
                if (n.second == 1) {
                    a.entries.push_back({n.first, -1, nullptr});
                    SLOG(CL_LOG_ACTION, 4, "Entry (%d, %d): ID: %d  Step: %d  Msgp: %p\n", int(a.number),
                         int(a.entries.size() - 1), int(n.first), -1, nullptr);
                }
        SLOG(CL_LOG_ACTION, 3, "cl_sync_state_init - sync activity entries reallocated.\n");
    }
    // Replay what came early.
    std::deque<cl_comm_msg_t *> replay;
    replay.swap(future_msgs);
    for (cl_comm_msg_t *m : replay) {
        SLOG(CL_LOG_ACTION, 2, "Replaying future message from node %d\n", int(m->node_id));
        req_receipt(m);
    }
    st_done(r);
}

// ---- the requesting node

void reply_handler(cl_comm_replies *rs)
{
    auto *req = static_cast<cl_sync_req *>(rs->key);
    int32_t result = CL_STEPABORTED;
    if (cs.incarnation != req->send_incarnation) {
        SLOG(CL_LOG_ACTION, 2, "Step aborted due to reconfig (%d != %d)\n", int(cs.incarnation),
             int(req->send_incarnation));
    } else if (rs->status == 0) {
        cl_sync_msg r;
        if (rs->num_replies != 1 || rs->replies[0].status != 0) {
            SLOG(CL_LOG_ACTION, 2, "Status %d for cl_sync reply due to reconfig\n",
                 rs->num_replies ? int(rs->replies[0].status) : -1);
        } else if (cl_sync_msg_decode(rs->replies[0].data, rs->replies[0].data_length, &r) != 0 ||
                   r.words[0] != CL_SYNC_REPLY || r.words[1] > CL_SYNC_NO_ACTIVITY) {
            SLOG(CL_LOG_INTERNAL_ERROR, 0, "Unreadable cl_sync reply from the coordinator; step aborted\n");
        } else {
            result = int32_t(r.words[1]);
            SLOG(CL_LOG_ACTION, 2, "CL_SYNC Reply message type: %d  Return value: %s\n", int(r.words[0]),
                 strerror(result));
            if (result == CL_SYNC_NO_ACTIVITY)
                SLOG(CL_LOG_INTERNAL_ERROR, 0, "cl_sync called with activity %d that is not defined on coordinator %s\n",
                     req->activity, std::to_string(req->coordinator).c_str());
        }
    } else if (rs->status == ECONNABORTED || rs->status == ENOTCONN || rs->status == ETIMEDOUT) {
        SLOG(CL_LOG_ACTION, 2, "Failure sending cl_sync request due to %s\n",
             rs->status == ETIMEDOUT ? "timeout" : "reconfig");
    } else {
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Sync message send failed with %d\n", int(rs->status));
        CL_CABORT(CL_MOD_UTL, "Failure sending cl_sync request message to coordinator");
    }
    complete(req, result);
}

void sync_event_handler(cl_event *e)
{
    switch (cl_get_event_type(e)) {
    case CL_TIMER2_EVENT:
        pop_request_timeout(static_cast<cl_timer2_event *>(cl_get_event(e)));
        break;
    case CL_STATUS_EVENT: {
        auto *r = static_cast<st_request *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        status_handler(r);
        break;
    }
    case CL_REMOTE_MSG_EVENT: {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(e));
        cl_set_event(e, nullptr, nullptr);
        req_receipt(m);
        break;
    }
    case CL_REMOTE_REPLY_EVENT:
        reply_handler(static_cast<cl_comm_replies *>(cl_get_event(e)));
        break;
    default:
        CL_CABORT(CL_MOD_UTL, "Unexpected event");
    }
    cl_delete_event(e);
}

} // namespace

void cl_sync_msg_encode(const cl_sync_msg *m, uint8_t out[CL_SYNC_MSG_LEN])
{
    for (int i = 0; i < 7; i++)
        hm_put_be32(out + 4 * i, m->words[i]);
}

int cl_sync_msg_decode(const void *data, uint32_t len, cl_sync_msg *m)
{
    if (data == nullptr || len < CL_SYNC_MSG_LEN)
        return -1;
    for (int i = 0; i < 7; i++)
        m->words[i] = hm_get_be32(static_cast<const uint8_t *>(data) + 4 * i);
    return 0;
}

void cl_sync_init(void)
{
    future_msgs.clear();
    sync_num_nodes = 0;
    cs = status_copy{};
    sync_queue = cl_create_event_queue("Sync", sync_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    if (st_set_callback_e(0, CL_COM_STATUS_ENTRY_TYPE, CL_COM_STATUS_ENTRY_NAME, 10, nullptr, sync_queue, 0) != 0)
        CL_CABORT(CL_MOD_UTL, "Failed to set cluster status callback\n");
    if (cl_comm_bind_e(1, CL_SYNC_REMOTE_PORT, sync_queue) != 0)
        CL_CABORT(CL_MOD_UTL, "Failed to bind callback function for cl_sync communication\n");
    for (int i = 0; i < CL_SYNC_NUM_ACTIVITIES; i++) {
        activities[i] = sync_activity{};
        activities[i].number = i;
    }
}

int cl_sync_e(uint32_t cluster_id, uint32_t incarnation, int32_t activity, int32_t step, void *value,
              cl_event_queue *queue)
{
    SLOG(CL_LOG_ACTION, 2, "Sending cl_sync request\n");
    SLOG(CL_LOG_ACTION, 2, "Cluster: %u  Incarnation: %u  Activity: %d  Step: %d\n", cluster_id, incarnation, activity,
         step);
    CL_CASSERT(nullptr, CL_MOD_UTL, cs.valid);
    if (cs.incarnation > incarnation) {
        SLOG(CL_LOG_ACTION, 2,
             "Step aborted due to reconfig (detected locally, no message sent to the coordinator).\n");
        return 1;
    }
    auto *req = new cl_sync_req{cluster_id, incarnation, activity, step, CL_OK, value, queue, cs.coordinator,
                                cs.incarnation};
    SLOG(CL_LOG_ACTION, 2, "Sending cl_sync (%d) request message to coordinator\n", step);
    cl_sync_msg q{};
    q.words[0] = CL_SYNC_REQUEST;
    q.words[1] = cluster_id;
    q.words[2] = incarnation;
    q.words[3] = uint32_t(activity);
    q.words[4] = uint32_t(step);
    uint8_t buf[CL_SYNC_MSG_LEN];
    cl_sync_msg_encode(&q, buf);
    uint32_t coord = uint32_t(cs.coordinator);
    if (int err = cl_comm_send_e(1, CL_SYNC_REMOTE_PORT, &coord, 1, buf, sizeof buf, 0, CL_COMM_INCLUDE_LOCAL, req,
                                 sync_queue);
        err != 0) {
        delete req;
        if (err == ECONNABORTED || err == ENOTCONN) {
            SLOG(CL_LOG_ACTION, 2, "Failure sending cl_sync request due to reconfig\n");
            return 1;
        }
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Sync message send failed with %s\n", strerror(err));
        CL_CABORT(CL_MOD_UTL, "Failure sending cl_sync request message to coordinator");
    }
    return 0;
}
