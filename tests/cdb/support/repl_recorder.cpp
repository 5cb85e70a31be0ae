// Replication in one process (see repl_recorder.h).
#include "cdb/support/repl_recorder.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/support/cdb_fixture.h"
#include "config/model/cf_globals.h"
#include "gmsg/gmsg.h"
#include "support/events_once.h"
#include "support/exit_sweep.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace cdbtest {

ReplRecorder *ReplRecorder::current;

namespace {

uint32_t type_of(const bytes &b)
{
    return b.size() >= 4 ? hm_get_be32(b.data()) : 0;
}

void free_msg_event(void *p)
{
    auto *m = static_cast<cl_comm_msg_t *>(p);
    cl_comm_free(&m, 1);
}

void free_replies_event(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    cl_comm_free_replies(&r);
}

void answer_for_others(const uint32_t *ids, uint32_t count, const bytes &m)
{
    cdb_msg_hdr h{};
    if (cdb_decode_header(m.data(), m.size(), &h) != 0)
        return;
    cdb_trans_id id{};
    switch (h.msgtype) {
    case CDB_PREPARE_REQ: {
        cdb_prepare_req_msg p;
        if (cdb_decode_prepare_req(m.data(), m.size(), &p) != 0 || p.descriptor.size() < sizeof id)
            return;
        memcpy(&id, p.descriptor.data(), sizeof id);
        break;
    }
    case CDB_BEGIN_REQ:
    case CDB_COMMIT_REQ:
    case CDB_ROLLBACK_REQ:
    case CDB_CLEAR_REQ:
        memcpy(&id, m.data() + CDB_MSG_HDR_LEN, sizeof id);
        break;
    default:
        return;
    }
    for (uint32_t i = 0; i < count; i++)
        if (ids[i] != bc_local_node_id)
            ReplRecorder::current->inject(trans_reply(h.msgtype + 1, id, 0, h.incarnation), ids[i]);
}

int rec_send(const uint32_t *ids, uint32_t count, const void *data, uint32_t size, uint32_t flags, void *key,
             cl_event_queue *reply_queue)
{
    ReplRecorder *r = ReplRecorder::current;
    const auto *p = static_cast<const uint8_t *>(data);
    r->sent.push_back({std::vector<uint32_t>(ids, ids + count), bytes(p, p + size), flags, key, reply_queue});
    if (r->send_result != 0)
        return r->send_result;
    if (r->answer_remote)
        answer_for_others(ids, count, bytes(p, p + size));
    bool to_self = false;
    for (uint32_t i = 0; i < count; i++)
        to_self = to_self || ids[i] == bc_local_node_id;
    if (!r->loopback || !to_self)
        return 0;
    uint32_t request_id = 0;
    if (!(flags & CL_COMM_NO_REPLY)) {
        request_id = r->next_request_id++;
        r->waiting[request_id] = {key, reply_queue};
    }
    cl_enqueue_event(cdb_event_queue, cl_create_event(CL_REMOTE_MSG_EVENT,
                                                      ReplRecorder::received(bytes(p, p + size), bc_local_node_id,
                                                                             request_id),
                                                      free_msg_event));
    return 0;
}

int rec_reply(const cl_comm_msg_t *msg, const void *data, uint32_t size)
{
    ReplRecorder *r = ReplRecorder::current;
    const auto *p = static_cast<const uint8_t *>(data);
    r->replies.push_back({msg->node_id, bytes(p, p + size)});
    auto it = r->waiting.find(msg->request_id);
    if (msg->request_id == 0 || it == r->waiting.end())
        return 0;
    auto *set = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    set->key = it->second.key;
    set->num_replies = 1;
    set->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    set->replies[0].node_id = bc_local_node_id;
    set->replies[0].data = hm_alloc(size ? size : 1);
    memcpy(set->replies[0].data, data, size);
    set->replies[0].data_length = size;
    cl_enqueue_event(it->second.queue, cl_create_event(CL_REMOTE_REPLY_EVENT, set, free_replies_event));
    r->waiting.erase(it);
    return 0;
}

int rec_kill(uint32_t node, int core, const char *reason)
{
    ReplRecorder::current->kills.push_back({node, core, reason ? reason : ""});
    return 0;
}

} // namespace

uint32_t sent_msg::type() const
{
    return type_of(data);
}

uint32_t direct_reply::type() const
{
    return type_of(data);
}

namespace {
cdb_send_fn saved_send;
}

ReplRecorder::ReplRecorder()
{
    current = this;
    saved_send = cdb_comm_send;
    cdb_comm_send = rec_send;
    cdb_comm_reply = rec_reply;
    cdb_kill_hook = rec_kill;
}

ReplRecorder::~ReplRecorder()
{
    cdb_comm_send = saved_send;
    cdb_comm_reply = cl_comm_reply;
    cdb_kill_hook = nullptr;
    current = nullptr;
}

std::vector<sent_msg> ReplRecorder::sent_of(uint32_t type) const
{
    std::vector<sent_msg> v;
    for (const sent_msg &m : sent)
        if (m.type() == type)
            v.push_back(m);
    return v;
}

std::vector<direct_reply> ReplRecorder::replies_of(uint32_t type) const
{
    std::vector<direct_reply> v;
    for (const direct_reply &m : replies)
        if (m.type() == type)
            v.push_back(m);
    return v;
}

void ReplRecorder::clear()
{
    sent.clear();
    replies.clear();
    kills.clear();
}

cl_comm_msg_t *ReplRecorder::received(const bytes &m, uint32_t from, uint32_t request_id)
{
    auto *msg = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    msg->node_id = from;
    msg->port_id = CDB_REMOTE_SERVICE;
    msg->service = 1;
    msg->request_id = request_id;
    msg->data = hm_alloc(m.size() ? m.size() : 1);
    if (!m.empty())
        memcpy(msg->data, m.data(), m.size());
    msg->data_length = uint32_t(m.size());
    return msg;
}

void ReplRecorder::inject(const bytes &m, uint32_t from)
{
    cl_enqueue_event(cdb_event_queue, cl_create_event(CL_REMOTE_MSG_EVENT, received(m, from), free_msg_event));
}

uint32_t ReplRecorder::inject_request(const bytes &m, uint32_t from)
{
    uint32_t id = next_request_id++;
    cl_enqueue_event(cdb_event_queue, cl_create_event(CL_REMOTE_MSG_EVENT, received(m, from, id), free_msg_event));
    return id;
}

void pump()
{
    for (int i = 0; i < 10000 && cl_deliver_events(); i++)
        ;
}

bytes trans_reply(uint32_t type, const cdb_trans_id &id, uint32_t status, uint32_t incarnation, uint32_t data_version,
                  const char *text, uint32_t version)
{
    cdb_msg_hdr h = cdb_msg_header(type, incarnation);
    h.version = version;
    return cdb_encode_trans_reply(cdb_trans_reply_msg{h, id, status, data_version, text != nullptr, text ? text : ""});
}

cdb_trans_id make_id(uint32_t first)
{
    cdb_trans_id id{};
    for (int i = 0; i < CDB_TRANS_ID_WORDS; i++)
        hm_put_be32(&id.word[i], first + uint32_t(i));
    return id;
}

cdb_trans_reply_msg decode_reply(const bytes &b)
{
    cdb_trans_reply_msg m;
    EXPECT_EQ(cdb_decode_trans_reply(b.data(), b.size(), &m), 0);
    return m;
}

std::string repl_env_up()
{
    hmtest::events_init_once();
    cl_timer2_init(-1, 0);
    reset_database();
    if (!cdb_db_lock)
        cl_rw_lock_init(&cdb_db_lock, 1);
    cdb_event_queue = cl_create_event_queue("cdb", cdb_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    cdb_proxy_setup();
    bc_local_node_id = 1;
    config_incarnation = 7;
    config_coordinator = 1;
    cdb_data_version = 10;
    cdb_next_data_version = 0;
    cdb_coord_state_reset();
    cdb_member_state_reset();
    member_state.awaiting_first_reform = 0;
    reform_data.state = CDB_REFORM_IDLE;
    char tmpl[] = "/tmp/repl_testXXXXXX";
    const char *made = mkdtemp(tmpl);
    std::string dir = made ? made : "";
    EXPECT_FALSE(dir.empty()) << "mkdtemp: " << strerror(errno);
    hmtest::sweep_at_exit(dir);
    snprintf(binary_cdb_file, sizeof binary_cdb_file, "%s/hxclconfig", dir.c_str());
    return dir;
}

void repl_env_down(const std::string &dir)
{
    pump();
    cdb_coord_state_reset();
    cdb_member_state_reset();
    cl_delete_event_queue(cdb_event_queue);
    cdb_event_queue = nullptr;
    cl_delete_event_queue(cdb_proxy_event_queue);
    cdb_proxy_event_queue = nullptr;
    cl_timer2_shutdown();
    reset_database();
    bc_local_node_id = 0;
    config_incarnation = 0;
    config_coordinator = 0;
    cdb_next_data_version = 0;
    binary_cdb_file[0] = 0;
    std::error_code ec;
    if (!dir.empty())
        std::filesystem::remove_all(dir, ec);
    hmtest::sweep_forget(dir);
}

void repl_nodes(const std::vector<uint32_t> &ids)
{
    cdb_coord_set_nodes(ids.data(), uint32_t(ids.size()), CDB_MSG_VERSION);
    for (cdb_node_state &n : coord_state.node_states)
        n.trans_state = CDB_DB_NO_TRANS;
}

bytes descriptor_for(const cdb_trans_id &id, const std::vector<std::string> &creates)
{
    cdb_trans *t = cdb_create_duplicate_trans(id);
    for (const std::string &p : creates) {
        Obj o(p);
        cdb_add_create(t, o, "v", 2, nullptr);
    }
    bytes d(cdb_trans_descriptor_size(t));
    cdb_trans_to_descriptor(t, d.data());
    cdb_destroy_trans(&transactions, t);
    return d;
}

void ReplTest::SetUp()
{
    rec.clear();
    rec.waiting.clear();
    dir = repl_env_up();
}

void ReplTest::TearDown()
{
    repl_env_down(dir);
}

void ReplTest::nodes(const std::vector<uint32_t> &ids)
{
    repl_nodes(ids);
}

} // namespace cdbtest
