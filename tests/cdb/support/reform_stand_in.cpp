#include "cdb/support/reform_stand_in.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "support/events_once.h"
#include "sync/cl_sync.h"
#include "utils/com/cl_com_local_online.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace reformtest {

Record *rec;

namespace {

int send_e(const uint32_t *ids, uint32_t count, const void *data, uint32_t size, uint32_t timeout, void *key,
           cl_event_queue *)
{
    cdb_msg_hdr h{};
    cdb_decode_header(data, size, &h);
    rec->sent.push_back({std::vector<uint32_t>(ids, ids + count), h.msgtype, h.incarnation,
                         uint32_t(reinterpret_cast<uintptr_t>(key)), timeout});
    return rec->send_result;
}

int sync_e(uint32_t, uint32_t, int32_t, int32_t step, cl_event_queue *)
{
    rec->syncs.push_back(step);
    return rec->sync_result;
}

void timer_start(const char *name, uint32_t secs, cl_event_queue *)
{
    rec->timers[name] = rec->now_usec + uint64_t(secs) * 1000000u;
}

void timer_stop(const char *name) { rec->timers.erase(name); }

void status_done(st_request *r)
{
    auto *g = static_cast<const uint8_t *>(pt_get_global(r->value));
    rec->released.push_back(hm_get_be32(g + CL_COM_CS_INCARNATION));
    free(r->value); // alloc_passthru's calloc
    delete r;
}

uint32_t local_id() { return rec->local_id; }

int kill_hook(uint32_t node, int core, const char *reason)
{
    rec->kills.push_back({node, core, reason});
    return 0;
}

int direct_reply(const cl_comm_msg_t *, const void *data, uint32_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    rec->direct_replies.emplace_back(p, p + size);
    return 0;
}

// The coordinator's senders: each moves the nodes its request is for.
void move(cdb_reform_coord *c, std::initializer_list<uint32_t> from, uint32_t to)
{
    for (auto &e : c->nodes)
        for (uint32_t f : from)
            if (e.trans_state == f) {
                e.trans_state = to;
                break;
            }
}

int result_of(const std::string &name)
{
    auto it = rec->request_result.find(name);
    return it == rec->request_result.end() ? 0 : it->second;
}

int send_begin(cdb_reform_coord *c, const reconfig_recovery *, cl_event_queue *q, void *ctx)
{
    std::string name = q ? "begin required" : "begin";
    rec->requests.push_back(name);
    rec->wait_queue = q;
    rec->wait_context = ctx;
    move(c, {CDB_DB_NO_TRANS}, CDB_DB_TRANS_BEGINNING);
    return result_of(name);
}

int send_prepare(cdb_reform_coord *c, const reconfig_recovery *, const std::vector<uint8_t> *d, cl_event_queue *q,
                 void *ctx)
{
    std::string name = q ? "prepare required" : d ? "prepare with descriptor" : "prepare";
    rec->requests.push_back(name);
    rec->wait_queue = q;
    rec->wait_context = ctx;
    move(c, {CDB_DB_TRANS_BEGUN}, CDB_DB_TRANS_PREPARING);
    return result_of(name);
}

int send_commit(cdb_reform_coord *c, const reconfig_recovery *)
{
    rec->requests.push_back("commit");
    move(c, {CDB_DB_TRANS_PREPARED}, CDB_DB_TRANS_COMMITTING);
    return result_of("commit");
}

int send_rollback(cdb_reform_coord *c, const reconfig_recovery *)
{
    rec->requests.push_back("rollback");
    move(c, {CDB_DB_TRANS_PREPARED, CDB_DB_TRANS_PREPARE_FAILED}, CDB_DB_TRANS_ABORTING);
    return result_of("rollback");
}

int send_clear(cdb_reform_coord *c, const reconfig_recovery *)
{
    rec->requests.push_back("clear");
    for (auto &e : c->nodes)
        if (e.trans_state != CDB_DB_NO_TRANS && e.trans_state != CDB_DB_TRANS_CLEARED)
            e.trans_state = CDB_DB_TRANS_CLEARING;
    return result_of("clear");
}

cl_comm_msg_t *take_pending()
{
    if (rec->pending_request.empty())
        return nullptr;
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    memset(m, 0, sizeof *m);
    m->node_id = rec->pending_from;
    m->data = hm_alloc(rec->pending_request.size());
    memcpy(m->data, rec->pending_request.data(), rec->pending_request.size());
    m->data_length = uint32_t(rec->pending_request.size());
    rec->pending_request.clear();
    return m;
}

const cdb_reform_env env = {send_e, sync_e, timer_start, timer_stop, status_done, local_id};

const cdb_reform_trans_hooks hooks = {
    [] { rec->halts++; },
    [](uint32_t state) { rec->request_timers.push_back(state); },
    take_pending,
    [] { rec->calls.push_back("drop coordinator"); },
    [](const cdb_reform_coord *c) {
        rec->calls.push_back(std::string("adopt ") + cdb_coord_trans_state_to_string(c->trans_state));
    },
    send_begin,
    send_prepare,
    send_commit,
    send_rollback,
    send_clear,
    [] { rec->calls.push_back("member suspend"); },
    [] { rec->calls.push_back("member resume"); },
    [] { rec->calls.push_back("proxy suspend"); },
    [] { rec->calls.push_back("proxy resume"); },
};

} // namespace

StandIn::StandIn()
{
    hmtest::events_init_once(); // the resume chains' queues
    rec = &r;
    cdb_reform_set_env(&env);
    cdb_reform_set_trans_hooks(&hooks);
    cdb_kill_hook = kill_hook;
    cdb_comm_reply = direct_reply;
    config_incarnation = 0;
    config_coordinator = 0;
    reform_data.state = CDB_REFORM_IDLE;
    cdb_active_resume_event_queue = nullptr;
    cdb_recovery_coord = cdb_reform_coord{};
}

StandIn::~StandIn()
{
    if (reform_data.state != CDB_REFORM_IDLE)
        cdb_reform_finished();
    cdb_reform_set_env(nullptr);
    cdb_reform_set_trans_hooks(nullptr);
    cdb_kill_hook = nullptr;
    cdb_comm_reply = cl_comm_reply;
    config_incarnation = 0;
    config_coordinator = 0;
    cdb_recovery_coord = cdb_reform_coord{};
    rec = nullptr;
}

cl_event *status_event(uint32_t incarnation, const std::vector<uint32_t> &members, uint32_t coordinator)
{
    // Every member plus one configured node that is not a member (id 99).
    uint32_t items = uint32_t(members.size()) + 1;
    void *pt = alloc_passthru(104, items, 72);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g, 100);
    hm_put_be32(g + 4, 3);
    hm_put_be32(g + 8, 1);
    hm_put_be32(g + CL_COM_CS_INCARNATION, incarnation);
    hm_put_be32(g + CL_COM_CS_CLUSTER_ID, 4711);
    hm_put_be32(g + CL_SYNC_CS_COORDINATOR, coordinator ? coordinator : members.at(0));
    hm_put_be32(g + 24, uint32_t(members.size()));
    for (uint32_t i = 0; i < items; i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, i));
        hm_put_be32(it, 101);
        hm_put_be32(it + 4, 3);
        hm_put_be32(it + 8, 1);
        hm_put_be32(it + CL_COM_CS_NODE_ID, i < members.size() ? members[i] : 99);
        hm_put_be32(it + CL_COM_CS_STATUS, i < members.size() ? 1 : 0);
    }
    auto *r = new st_request{};
    r->type = 3;
    r->value = pt;
    r->value_size = pt_get_size(pt);
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

cl_event *reply_event(uint32_t incarnation, const std::vector<Reply> &replies, uint32_t status)
{
    auto *set = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    memset(set, 0, sizeof *set);
    set->key = reinterpret_cast<void *>(uintptr_t(incarnation));
    set->status = status;
    set->num_replies = uint32_t(replies.size());
    set->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (replies.size() + 1)));
    memset(set->replies, 0, sizeof(cl_comm_msg_t) * (replies.size() + 1));
    for (size_t i = 0; i < replies.size(); i++) {
        cl_comm_msg_t &m = set->replies[i];
        m.node_id = replies[i].node;
        m.status = replies[i].status;
        if (!replies[i].data.empty()) {
            m.data = hm_alloc(replies[i].data.size());
            memcpy(m.data, replies[i].data.data(), replies[i].data.size());
            m.data_length = uint32_t(replies[i].data.size());
        }
    }
    return cl_create_event(CL_REMOTE_REPLY_EVENT, set, [](void *p) {
        auto *s = static_cast<cl_comm_replies *>(p);
        cl_comm_free_replies(&s);
    });
}

cl_event *sync_event(uint32_t incarnation, int32_t step, int32_t result)
{
    auto *r = static_cast<cl_sync_req *>(hm_alloc(sizeof(cl_sync_req)));
    *r = cl_sync_req{};
    r->incarnation = incarnation;
    r->activity = CDB_SYNC_ACTIVITY;
    r->step = step;
    r->result = result;
    return cl_create_event(CL_SYNC_EVENT, r, hm_free);
}

cl_event *completion_event(void *context, int result)
{
    auto *c = new cdb_resume_completion{context, result};
    return cl_create_event(CL_PRIVATE_EVENT, c, [](void *p) { delete static_cast<cdb_resume_completion *>(p); });
}

std::vector<uint8_t> version_reply(uint32_t incarnation)
{
    cdb_version_reply_msg m{};
    m.hdr = cdb_msg_header(CDB_CURRENT_VERSION_REP, incarnation);
    m.release = CDB_RELEASE;
    m.release_number = cdb_release_number(CDB_RELEASE);
    return cdb_encode_version_reply(m);
}

cdb_trans_id trans_id(uint32_t word0)
{
    cdb_trans_id id{};
    id.word[0] = htonl(word0);
    id.word[1] = htonl(7);
    return id;
}

Inflight at(uint32_t state, uint32_t id, uint32_t dv)
{
    Inflight r;
    r.state = state;
    r.id = state == CDB_DB_NO_TRANS ? 0 : id;
    r.data_version = dv;
    return r;
}

std::vector<uint8_t> Inflight::encode() const
{
    cdb_inflight_reply_msg m{};
    m.hdr = cdb_msg_header(msgtype, incarnation);
    m.hdr.version = version;
    m.hdr.mcv = mcv;
    if (id)
        m.id = trans_id(id);
    m.trans_state = state;
    m.cdb_data_version = data_version;
    m.flags = (completing ? CDB_INFLIGHT_COMPLETING : 0) | (committed ? CDB_REQ_REQUIRED : 0);
    m.originating_node = originating;
    m.last_status = last_status;
    m.descriptor = descriptor;
    return cdb_encode_inflight_reply(m);
}

void advance(uint64_t usec)
{
    rec->now_usec += usec;
    for (;;) {
        std::string due;
        for (auto &[name, at] : rec->timers)
            if (at <= rec->now_usec) {
                due = name;
                break;
            }
        if (due.empty())
            return;
        rec->timers.erase(due);
        auto *t = static_cast<cl_timer2_event *>(hm_alloc(sizeof(cl_timer2_event)));
        memset(t, 0, sizeof *t);
        t->name = static_cast<char *>(hm_alloc(due.size() + 1));
        strcpy(t->name, due.c_str());
        cdb_event_handler(cl_create_event(CL_TIMER2_EVENT, t, [](void *p) {
            auto *e = static_cast<cl_timer2_event *>(p);
            hm_free(e->name);
            hm_free(e);
        }));
    }
}

} // namespace reformtest
