// Reformation driver: the steps from a new cluster status to "CDB
// reformation completed.", on the queue "cdb".
#include "cdb/cld_repl_reform.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_msg.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "sync/cl_sync.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

#define RLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)

// Offset of the member count in the cluster status's global part.
#define CDB_CS_MEMBER_COUNT 24

cdb_reform_coord cdb_recovery_coord;

namespace {

int default_send_e(const uint32_t *ids, uint32_t count, const void *data, uint32_t size, uint32_t timeout_usec,
                   void *key, cl_event_queue *reply_queue)
{
    return cl_comm_send_e(CL_CM2, CDB_REMOTE_SERVICE, ids, count, data, size, timeout_usec, CL_COMM_INCLUDE_LOCAL,
                          key, reply_queue);
}

int default_sync_e(uint32_t cluster_id, uint32_t incarnation, int32_t activity, int32_t step, cl_event_queue *queue)
{
    return cl_sync_e(cluster_id, incarnation, activity, step, nullptr, queue);
}

void default_timer_start(const char *name, uint32_t secs, cl_event_queue *queue)
{
    cl_timer2_start_secs_e(name, secs, queue, nullptr);
}

void default_timer_stop(const char *name) { cl_timer2_stop(name); }

uint32_t default_local_node_id(void) { return bc_local_node_id; }

cdb_reform_env env = cdb_reform_default_env;

// The reformation in progress.
struct reformation {
    st_request *status = nullptr;  // held until the end
    uint32_t cluster_id = 0;
    std::vector<uint32_t> members; // ids of the members, in item order
    std::unique_ptr<reconfig_recovery> recovery;
};
reformation reform;

void *incarnation_key(uint32_t incarnation) { return reinterpret_cast<void *>(uintptr_t(incarnation)); }

struct status_view {
    uint32_t incarnation, cluster_id, coordinator, member_count;
    std::vector<uint32_t> members;
};

bool read_status(const st_request *r, status_view *out)
{
    void *v = r ? r->value : nullptr;
    if (v == nullptr || pt_check_received(v, r->value_size) != 0 ||
        pt_get_global_size(v) < CDB_CS_MEMBER_COUNT + 4 || pt_get_item_size(v) < CL_COM_CS_STATUS + 4)
        return false;
    auto *g = static_cast<const uint8_t *>(pt_get_global(v));
    out->incarnation = hm_get_be32(g + CL_COM_CS_INCARNATION);
    out->cluster_id = hm_get_be32(g + CL_COM_CS_CLUSTER_ID);
    out->coordinator = hm_get_be32(g + CL_SYNC_CS_COORDINATOR);
    out->member_count = hm_get_be32(g + CDB_CS_MEMBER_COUNT);
    for (uint32_t i = 0; i < pt_get_num_items(v); i++) {
        auto *it = static_cast<const uint8_t *>(pt_get_item(v, i));
        if (it != nullptr && hm_get_be32(it + CL_COM_CS_STATUS) == 1)
            out->members.push_back(hm_get_be32(it + CL_COM_CS_NODE_ID));
    }
    return true;
}

void handle_timedout_request(const cl_comm_replies *replies, const char *request)
{
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        if (m.status != ETIMEDOUT)
            continue;
        RLOG(CL_LOG_EVENT, 0, "Node %u did not respond to a %s request\n", m.node_id, request);
        cdb_kill(m.node_id, 1, "Did not respond to CDB request");
        return;
    }
}

void free_replies(cl_comm_replies *replies) { cl_comm_free_replies(&replies); }

void enter(uint32_t state, const char *name)
{
    reform_data.state = state;
    RLOG(CL_LOG_ACTION, 3, "Entering %s for %u\n", name, config_incarnation);
}

void enter_sync_1(void)
{
    enter(CDB_REFORM_SYNC_1, "CDB_REFORM_SYNC_1");
    int rc = env.sync_e(reform.cluster_id, config_incarnation, CDB_SYNC_ACTIVITY, 1, cdb_event_queue);
    if (rc == 0)
        return;
    if (rc == CL_STEPABORTED) {
        RLOG(CL_LOG_ACTION, 3, "cl_sync 1 at sequence %u returned with CL_STEPABORTED\n", config_incarnation);
        cdb_reform_finished();
        return;
    }
    RLOG(CL_LOG_INTERNAL_ERROR, 0, "cl_sync 1 at sequence %u returned with %d\n", config_incarnation, rc);
    CL_CABORT(CL_MOD_CDB, "cl_sync 1 returned with unexpected error\n");
}

void kill_all(const std::vector<cdb_reform_kill> &kills)
{
    for (auto &k : kills)
        cdb_kill(k.node_id, k.core, k.reason.c_str());
}

void adopt(void)
{
    if (cdb_reform_hooks.adopt)
        cdb_reform_hooks.adopt(&cdb_recovery_coord);
}

// The old coordinator's unanswered client request gets ECONNABORTED.
void conf_reconfig_reply(cl_comm_msg_t *req)
{
    std::vector<uint8_t> reply = cdb_conf_reconfig_reply(req->data, req->data_length, config_incarnation);
    if (reply.empty())
        CL_CABORT(CL_MOD_CDB, "Invalid CDB Client request message.\n");
    if (cdb_comm_reply(req, reply.data(), uint32_t(reply.size())) != 0)
        RLOG(CL_LOG_ACTION, 2, "Send of server reply to node id %d failed.\n", int(req->node_id));
    cl_comm_free(&req, 1);
}

void inflight_check(void)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, cdb_recovery_coord.reform_recovering);
    std::vector<uint32_t> ids;
    for (auto &e : cdb_recovery_coord.nodes)
        ids.push_back(e.node_id);
    std::vector<uint8_t> msg = cdb_encode_header_only(cdb_msg_header(CDB_INFLIGHT_REQ, config_incarnation));
    RLOG(CL_LOG_ACTION, 2, "Sending CDB_INFLIGHT_REQ\n");
    int rc = env.send_e(ids.data(), uint32_t(ids.size()), msg.data(), uint32_t(msg.size()),
                        CDB_REFORM_REPLY_TIMEOUT_USEC, incarnation_key(config_incarnation), cdb_event_queue);
    if (rc == 0)
        return;
    if (rc == ENOTCONN || rc == ECONNABORTED)
        RLOG(CL_LOG_ACTION, 0, "Reconfig reply while processing Inflight reply\n");
    else
        RLOG(CL_LOG_INTERNAL_ERROR, 0, "Send of Inflight Request failed with ret=%d.\n", rc);
    cdb_reform_finished();
}

} // namespace

cdb_reform_trans_hooks cdb_reform_hooks;

const cdb_reform_env cdb_reform_default_env = {
    default_send_e, default_sync_e, default_timer_start, default_timer_stop, st_done, default_local_node_id,
};

void cdb_reform_set_env(const cdb_reform_env *e) { env = e ? *e : cdb_reform_default_env; }

void cdb_reform_set_trans_hooks(const cdb_reform_trans_hooks *hooks)
{
    cdb_reform_hooks = hooks ? *hooks : cdb_reform_trans_hooks{};
}

void cdb_reform(st_request *request)
{
    status_view s{};
    if (!read_status(request, &s)) {
        RLOG(CL_LOG_INTERNAL_ERROR, 0, "Ignoring a cluster status that cannot be read\n");
        env.status_done(request);
        return;
    }
    // Membership publishes only growing incarnations; anything else is
    // handed back untouched.
    if (s.incarnation <= config_incarnation) {
        RLOG(CL_LOG_ACTION, 2, "Ignoring cluster status of incarnation %u (config_incarnation = %u)\n",
             s.incarnation, config_incarnation);
        env.status_done(request);
        return;
    }
    if (reform_data.state != CDB_REFORM_IDLE)
        cdb_reform_finished();
    env.timer_start(CDB_REFORM_HUNG_TIMER, CDB_REFORM_HUNG_SECS, cdb_event_queue);
    config_coordinator = s.coordinator;
    config_incarnation = s.incarnation;
    reform.cluster_id = s.cluster_id;
    reform.members = s.members;
    enter(CDB_REFORM_VERSION, "CDB_REFORM_VERSION");
    reform.status = request;
    RLOG(CL_LOG_ACTION, 3, "updated coordinator %d, incarnation %d\n", int(config_coordinator),
         int(config_incarnation));
    if (s.member_count != s.members.size())
        RLOG(CL_LOG_ACTION, 2, "Cluster status counts %u members, its items %u\n", s.member_count,
             unsigned(s.members.size()));

    if (cdb_reform_hooks.member_suspend)
        cdb_reform_hooks.member_suspend();
    if (cdb_reform_hooks.proxy_suspend)
        cdb_reform_hooks.proxy_suspend();

    RLOG(CL_LOG_ACTION, 2, "Sending CDB_CURRENT_VERSION_REQ at sequence %u\n", config_incarnation);
    std::vector<uint8_t> msg = cdb_encode_header_only(cdb_msg_header(CDB_CURRENT_VERSION_REQ, config_incarnation));
    int rc = env.send_e(reform.members.data(), uint32_t(reform.members.size()), msg.data(), uint32_t(msg.size()),
                        CDB_REFORM_REPLY_TIMEOUT_USEC, incarnation_key(config_incarnation), cdb_event_queue);
    if (rc == 0)
        return;
    if (rc == ENOTCONN || rc == ECONNABORTED)
        RLOG(CL_LOG_ACTION, 0, "Reconfig reply while processing cdb_version reply at sequence %u\n",
             config_incarnation);
    else
        RLOG(CL_LOG_ACTION, 0, "Send failed with %s while processing cdb_version reply at sequence %u\n",
             strerror(rc), config_incarnation);
    cdb_reform_finished();
}

void cdb_reform_version_done(cl_comm_replies *replies)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, reform_data.state == CDB_REFORM_VERSION);
    if (replies->status == ETIMEDOUT)
        handle_timedout_request(replies, "CDB version");
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        if (m.status == 0)
            continue;
        RLOG(CL_LOG_ACTION, 0, "cdb_version reply at sequence %u from node %d failed with status %d\n",
             config_incarnation, int(m.node_id), int(m.status));
        free_replies(replies);
        cdb_reform_finished();
        return;
    }
    uint32_t overall = replies->status;
    free_replies(replies);
    if (overall != 0) {
        RLOG(CL_LOG_ACTION, 0, "cdb_version replies at sequence %u failed with status %d\n", config_incarnation,
             int(overall));
        cdb_reform_finished();
        return;
    }
    enter(CDB_REFORM_SYNC_0, "CDB_REFORM_SYNC_0");
    int rc = env.sync_e(reform.cluster_id, config_incarnation, CDB_SYNC_ACTIVITY, 0, cdb_event_queue);
    if (rc == 0)
        return;
    if (rc == CL_STEPABORTED) {
        RLOG(CL_LOG_ACTION, 3, "cl_sync 0 returned with CL_STEPABORTED at sequence %u\n", config_incarnation);
        cdb_reform_finished();
        return;
    }
    CL_CABORT(CL_MOD_CDB, "cl_sync 0 returned with unexpected error\n");
}

void cdb_reform_sync_0_done(int result)
{
    (void)result;
    CL_CASSERT(nullptr, CL_MOD_CDB, reform_data.state == CDB_REFORM_SYNC_0);
    if (cdb_reform_hooks.halt_request_timer)
        cdb_reform_hooks.halt_request_timer();
    // The coordinator role of the old incarnation ends here.
    if (cdb_reform_hooks.take_pending_request)
        if (cl_comm_msg_t *req = cdb_reform_hooks.take_pending_request())
            conf_reconfig_reply(req);
    if (cdb_reform_hooks.drop_coordinator)
        cdb_reform_hooks.drop_coordinator();
    cdb_recovery_coord = cdb_reform_coord{};

    if (config_coordinator != env.local_node_id()) {
        enter_sync_1();
        return;
    }
    cdb_reform_coord &c = cdb_recovery_coord;
    c.reform_recovering = true;
    c.min_msg_version = 0xFFFFFFFFu;
    c.trans_state = CDB_COORD_NO_TRANS;
    RLOG(CL_LOG_ACTION, 5, "cdb_reform - num_nodes=%d\n", int(reform.members.size()));
    for (uint32_t id : reform.members) {
        cdb_reform_node e{};
        e.node_id = id;
        e.trans_state = NOT_INIT;
        c.nodes.push_back(e);
        RLOG(CL_LOG_ACTION, 3, "(CDB-C) Node %d transaction state is %s\n", int(id),
             cdb_trans_state_to_string(e.trans_state));
    }
    enter(CDB_REFORM_INFLIGHT, "CDB_REFORM_INFLIGHT");
    inflight_check();
}

void inflight_check_done(cl_comm_replies *replies)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, reform_data.state == CDB_REFORM_INFLIGHT);
    RLOG(CL_LOG_ACTION, 2, "Received CDB_INFLIGHT_REP replies\n");
    if (replies->status != 0) {
        uint32_t st = replies->status;
        if (st == ENOTCONN || st == ECONNABORTED) {
            RLOG(CL_LOG_ACTION, 0, "Reconfig reply while processing Inflight reply\n");
        } else if (st == ETIMEDOUT) {
            handle_timedout_request(replies, "CDB inflight");
        } else {
            RLOG(CL_LOG_INTERNAL_ERROR, 0, "Send of Inflight Request failed with ret=%d.\n", int(st));
            CL_CABORT(CL_MOD_CDB, "Unexpected error return during CDB checking.\n");
        }
        free_replies(replies);
        cdb_reform_finished();
        return;
    }
    std::vector<cdb_reported_reply> reported;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        const auto *p = static_cast<const uint8_t *>(m.data);
        reported.push_back({m.node_id, m.status, p ? std::vector<uint8_t>(p, p + m.data_length) : std::vector<uint8_t>{}});
    }
    free_replies(replies);
    std::vector<uint32_t> ids;
    for (auto &e : cdb_recovery_coord.nodes)
        ids.push_back(e.node_id);

    cdb_inflight_result res = cdb_inflight_evaluate(ids, reported);
    kill_all(res.kills);
    if (res.verdict != CDB_INFLIGHT_RECOVER) {
        cdb_reform_finished();
        return;
    }
    cdb_recovery_coord = std::move(res.coord);
    reform.recovery = std::make_unique<reconfig_recovery>(std::move(res.recovery));
    int rc = sync_config_change(reform.recovery.get());
    if (rc == -1)
        sync_config_change_done(-1);
    else if (rc == 1)
        sync_config_change_done(0);
}

int sync_config_change(reconfig_recovery *recovery)
{
    cdb_recovery_decision d = cdb_recovery_decide(cdb_recovery_coord, *recovery);
    kill_all(d.kills);
    cdb_recovery_coord = std::move(d.coord);
    adopt();
    if (d.result != 0)
        return d.result;
    cdb_resume_start(d.chain, recovery, sync_config_change_done);
    return 0;
}

void sync_config_change_done(int result)
{
    if (reform_data.state != CDB_REFORM_INFLIGHT) {
        RLOG(CL_LOG_ACTION, 3, "Recovery ended (%d) outside its reformation\n", result);
        return;
    }
    CL_CASSERT(nullptr, CL_MOD_CDB, cdb_recovery_coord.trans_state != 0);
    CL_CASSERT(nullptr, CL_MOD_CDB, cdb_recovery_coord.reform_recovering);
    if (result != 0) {
        RLOG(CL_LOG_ACTION, 3, "Unable to complete recovery (%d)\n", result);
        cdb_reform_finished();
        return;
    }
    cdb_recovery_coord.reform_recovering = false;
    adopt();
    enter_sync_1();
}

void cdb_reform_sync_1_done(int result)
{
    (void)result;
    CL_CASSERT(nullptr, CL_MOD_CDB, reform_data.state == CDB_REFORM_SYNC_1);
    if (cdb_reform_hooks.member_resume)
        cdb_reform_hooks.member_resume();
    if (cdb_reform_hooks.proxy_resume)
        cdb_reform_hooks.proxy_resume();
    RLOG(CL_LOG_ACTION, 1, "CDB reformation completed.\n");
    cdb_reform_finished();
}

void cdb_reform_finished(void)
{
    if (reform.status) {
        st_request *r = reform.status;
        reform.status = nullptr;
        env.status_done(r);
    }
    reform.recovery.reset();
    RLOG(CL_LOG_ACTION, 3, "cdb_reform_finished - Clearing cdb_active_resume_event_queue.\n");
    cdb_active_resume_event_queue = nullptr;
    enter(CDB_REFORM_IDLE, "CDB_REFORM_IDLE");
    env.timer_stop(CDB_REFORM_HUNG_TIMER);
}

void cdb_reform_is_hung(void)
{
    RLOG(CL_LOG_INTERNAL_ERROR, 0, "CDB reformation is hung!!\n");
    CL_CABORT(CL_MOD_CDB, "CDB reformation is hung!!\n");
}
