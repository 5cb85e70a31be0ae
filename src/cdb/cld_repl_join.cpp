// The transaction side as the reformation reaches it: the request timer,
// the old coordinator's hand-over, the recovered node table taken over
// into coord_state, the coordinator's senders for the interrupted
// transaction, and the hold-back of member and proxy.
//
// The recovery works on cdb_recovery_coord; the coordinator's senders work
// on coord_state. Every sender copies the recovery table in, sends, and
// copies the moved node states back. A required send completes on a
// short queue of its own that copies the nodes its replies moved back into
// the recovery table (only while its resume link still waits) before it
// hands the completion to the waiting link.
#include <cerrno>
#include <cstdint>
#include <vector>

#include "cdb/cld_cdb_proxy.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_reform.h"
#include "cdb/cld_repl_trans.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define JLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)

namespace {

void copy_in(const cdb_reform_coord &c)
{
    coord_state.trans_id = c.trans_id;
    coord_state.trans_state = c.trans_state;
    coord_state.conf_result_status = c.conf_result_status;
    coord_state.originating_node = c.originating_node;
    coord_state.min_msg_version = c.min_msg_version;
    coord_state.reform_recovering = c.reform_recovering ? 1 : 0;
    coord_state.node_states.clear();
    for (const cdb_reform_node &n : c.nodes)
        coord_state.node_states.push_back(cdb_node_state{n.node_id, n.trans_id, n.trans_state, n.previous_msg_state,
                                                         n.last_status, n.cdb_data_version, n.msg_version});
}

// The node states the coordinator's senders moved, back into the table.
void copy_back(cdb_reform_coord &c)
{
    for (cdb_reform_node &n : c.nodes)
        if (const cdb_node_state *s = cdb_coord_find_node(n.node_id)) {
            n.trans_state = s->trans_state;
            n.previous_msg_state = s->previous_msg_state;
            n.last_status = s->last_status;
        }
}

// A required send in flight: the resume link's queue and context.
struct required_wait {
    cl_event_queue *own;
    cl_event_queue *wait_queue;
    void *wait_context;
};

void required_done(cl_event *event)
{
    auto *d = static_cast<cdb_required_done *>(cl_get_event(event));
    auto *w = static_cast<required_wait *>(d ? d->context : nullptr);
    int result = d ? d->result : ECONNABORTED;
    cl_delete_event(event);
    if (!w)
        return;
    // A reformation that ended meanwhile has a table of its own: leave it.
    if (w->wait_queue == cdb_active_resume_event_queue)
        copy_back(cdb_recovery_coord);
    auto *c = static_cast<cdb_resume_completion *>(hm_alloc(sizeof(cdb_resume_completion)));
    c->context = w->wait_context;
    c->result = result;
    cl_enqueue_event(w->wait_queue, cl_create_event(CL_PRIVATE_EVENT, c, nullptr));
    cl_delete_event_queue(w->own);
    delete w;
}

required_wait *new_wait(cl_event_queue *wait_queue, void *wait_context)
{
    auto *w = new required_wait{nullptr, wait_queue, wait_context};
    w->own = cl_create_event_queue("tmp cdb_resume_required_send", required_done, 2);
    if (!w->own) {
        delete w;
        return nullptr;
    }
    return w;
}

void drop_wait(required_wait *w)
{
    cl_delete_event_queue(w->own);
    delete w;
}

cl_comm_msg_t *take_pending_request(void)
{
    cl_comm_msg_t *m = coord_state.req_msg;
    coord_state.req_msg = nullptr;
    return m;
}

void adopt(const cdb_reform_coord *c) { copy_in(*c); }

// A sender's frame: the recovery table copied in, the send, the moved node
// states copied back. With wait_queue the send is required (waited) and
// completes there through a wait of its own, dropped again when the send
// fails (ENOMEM, nothing sent or copied back, when none can be made);
// without, it is sent at once (plain).
template <class Waited, class Plain>
int send_copied(cdb_reform_coord *c, cl_event_queue *wait_queue, void *wait_context, Waited waited, Plain plain)
{
    copy_in(*c);
    int rc;
    if (wait_queue) {
        required_wait *w = new_wait(wait_queue, wait_context);
        if (!w)
            return ENOMEM;
        rc = waited(w);
        if (rc != 0)
            drop_wait(w);
    } else {
        rc = plain();
    }
    copy_back(*c);
    return rc;
}

int send_begin(cdb_reform_coord *c, const reconfig_recovery *rec, cl_event_queue *wait_queue, void *wait_context)
{
    return send_copied(
        c, wait_queue, wait_context,
        [&](required_wait *w) {
            return cdb_send_cdb_begin_req_e(config_incarnation, &rec->trans_id, c->originating_node, w->own, w);
        },
        [&] {
            return cdb_send_cdb_begin_req(config_incarnation, &rec->trans_id, rec->trans_id_text.c_str(),
                                          c->originating_node);
        });
}

int send_prepare(cdb_reform_coord *c, const reconfig_recovery *rec, const std::vector<uint8_t> *trans_d,
                 cl_event_queue *wait_queue, void *wait_context)
{
    const std::vector<uint8_t> &d = trans_d ? *trans_d : rec->trans_d;
    if (d.empty()) {
        JLOG(CL_LOG_INTERNAL_ERROR, 0, "No transaction descriptor to prepare %s with\n", rec->trans_id_text.c_str());
        return EINVAL;
    }
    return send_copied(
        c, wait_queue, wait_context,
        [&](required_wait *w) { return cdb_send_cdb_prepare_req_e(config_incarnation, &rec->trans_id, d, w->own, w); },
        [&] { return cdb_send_cdb_prepare_req(config_incarnation, &rec->trans_id, rec->trans_id_text.c_str(), d); });
}

template <int (*Send)(uint32_t, const cdb_trans_id *, const char *)>
int send_id(cdb_reform_coord *c, const reconfig_recovery *rec)
{
    copy_in(*c);
    int rc = Send(config_incarnation, &rec->trans_id, rec->trans_id_text.c_str());
    copy_back(*c);
    return rc;
}

void member_suspend(void)
{
    member_state.reform_suspended = 1;
}

void member_resume(void)
{
    member_state.reform_suspended = 0;
    member_state.awaiting_first_reform = 0;
    if (member_state.coordinator_stale)
        cdb_member_resume();
}

const cdb_reform_trans_hooks join_hooks = {
    cdb_db_halt_req_timer,
    cdb_db_start_req_timer,
    take_pending_request,
    cdb_coord_state_reset,
    adopt,
    send_begin,
    send_prepare,
    send_id<cdb_send_cdb_commit_req>,
    send_id<cdb_send_cdb_abort_req>,
    send_id<cdb_send_cdb_clear_req>,
    member_suspend,
    member_resume,
    cdb_proxy_suspend,
    cdb_proxy_resume,
};

} // namespace

void cdb_reform_join_trans(void) { cdb_reform_set_trans_hooks(&join_hooks); }
