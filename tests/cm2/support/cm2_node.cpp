#include "cm2/support/cm2_node.h"

#include <algorithm>
#include <cstring>

#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "support/events_once.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

namespace cm2test {

Env *env;

namespace {

void put(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back(uint8_t(v >> 24));
    b.push_back(uint8_t(v >> 16));
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

uint64_t tick() { return kepd_tick_usec(); }
tsb to_tsb(uint64_t usec) { return tsb{0, usec / tick()}; }

int r_send(const uint32_t *ids, uint32_t n, const void *data, uint32_t len, cl_clogh *)
{
    Sent s;
    s.to.assign(ids, ids + n);
    auto *p = static_cast<const uint8_t *>(data);
    s.data.assign(p, p + len);
    env->sent.push_back(s);
    return 0;
}
void r_bind(cl_event_queue *, cl_clogh *) {}
void r_unbind(cl_clogh *) { env->quorum_calls.push_back("unbind"); }
void r_start(const char *name, int32_t index, uint32_t usec)
{
    env->timers[{name, index}] = TimerRun{env->now_usec + usec, usec};
    env->starts.push_back({name, usec});
}
void r_stop(const char *name, int32_t index, int) { env->timers.erase({name, index}); }
void r_now(tsb *t) { *t = to_tsb(env->now_usec); }
int r_update(uint64_t hi, uint64_t low, int *ok)
{
    env->deadlines.push_back(tsb{hi, low});
    *ok = 1;
    return 0;
}
int r_disarm()
{
    env->disarms++;
    return 0;
}
void r_rdm() {}
uint32_t r_resolve(cl_list2 *, uint32_t, uint32_t seq, int, const char *site, cl_clogh *)
{
    env->resolves.push_back(seq);
    env->resolve_sites.push_back(site != nullptr ? site : "(none)");
    return env->quorum_answer;
}
void r_qset(cl_clogh *) { env->quorum_calls.push_back("set"); }
void r_qsucc(cl_clogh *) { env->quorum_calls.push_back("succeeded"); }
void r_qdone(cl_clogh *) { env->quorum_calls.push_back("done"); }
void r_qhalt(uint32_t id, cl_clogh *) { env->quorum_calls.push_back("halting " + std::to_string(id)); }
void r_halt(int s)
{
    env->halts.push_back(s);
    if (env->real_halt)
        hm_exit(s);
}
void r_exit(int s) { env->exits.push_back(s); }
uint32_t r_site() { return env->site_controller; }

const cm2_env recording = {r_send,  r_bind,   r_unbind, r_start, r_stop, r_now,  r_update, r_disarm,
                           r_rdm,   r_resolve, r_qset,  r_qsucc, r_qdone, r_qhalt, r_halt, r_exit, r_site};

} // namespace

std::vector<uint8_t> PeerHb::encode() const
{
    std::vector<uint8_t> b;
    for (uint32_t v : {version, sender, state, coordinator, state_sequence, lock_sequence, incarnation,
                       initial_incarnation, safety_sequence, reform_request, hbi, mt, st ? st : mt * 3 / 2,
                       qt ? qt : mt * 2, amt, ahbi, 84u, mask_len, 84u + mask_len, mask_len, site})
        put(b, v);
    for (const auto *ids : {&active, &health}) {
        std::vector<uint8_t> m(mask_len, 0);
        for (uint32_t id : *ids)
            if (id / 8 < mask_len)
                m[id / 8] |= uint8_t(1u << (id % 8));
        b.insert(b.end(), m.begin(), m.end());
    }
    return b;
}

void Cm2Node::SetUp()
{
    hmtest::events_init_once();
    env = &rec;
    cm2_set_env(&recording);
    cl_quorum_init(nullptr);
    cl_cm2_init(nullptr);
    sub = cl_create_event_queue("cm2 test subscriber", nullptr, 2);
    cl_cm2_subscribe(sub, reinterpret_cast<void *>(7), nullptr);
}

void Cm2Node::TearDown()
{
    cl_cm2_cleanup(nullptr);
    while (cl_event *e = cl_first_event(sub)) {
        cl_remove_event(sub, e);
        cl_delete_event(e);
    }
    cl_delete_event_queue(sub);
    cl_quorum_shutdown(nullptr);
    cm2_set_env(nullptr);
    env = nullptr;
}

int Cm2Node::configure(std::vector<uint32_t> ids, uint32_t local_id, const std::string &mt,
                       const std::vector<std::pair<std::string, std::string>> &extra)
{
    yo *map = yo_map_create();
    yo_map_set(map, "member_timeout", yo_string_create(mt.c_str()));
    for (const auto &kv : extra)
        yo_map_set(map, kv.first.c_str(), yo_string_create(kv.second.c_str()));
    yo *list = yo_list_create();
    for (uint32_t id : ids) {
        yo *m = yo_map_create();
        yo_map_set(m, "name", yo_string_create(("n" + std::to_string(id)).c_str()));
        yo_map_set(m, "id", yo_string_create(std::to_string(id).c_str()));
        yo_list_append(list, m);
    }
    yo_map_set(map, "members", list);
    int rc = cl_cm2_configure(map, local_id, nullptr);
    yo_delete(&map);
    return rc;
}

void Cm2Node::deliver(const std::vector<uint8_t> &bytes, uint32_t from)
{
    auto *req = static_cast<gmsg_request *>(hm_malloc(sizeof(gmsg_request)));
    std::memset(req, 0, sizeof(*req));
    req->sender = from;
    req->port = 2;
    req->data = hm_malloc(bytes.empty() ? 1 : bytes.size());
    if (!bytes.empty())
        std::memcpy(req->data, bytes.data(), bytes.size());
    req->data_length = uint32_t(bytes.size());
    cm2_receive(req, nullptr);
}

void Cm2Node::fire(const std::string &name, int32_t index)
{
    auto it = rec.timers.find({name, index});
    ASSERT_NE(it, rec.timers.end()) << name << " " << index << " is not running";
    rec.timers.erase(it);
    cm2_timer_pop(name.c_str(), index, nullptr);
}

bool Cm2Node::running(const std::string &name, int32_t index) const { return rec.timers.count({name, index}) != 0; }

uint32_t Cm2Node::period(const std::string &name, int32_t index) const
{
    auto it = rec.timers.find({name, index});
    return it == rec.timers.end() ? 0 : it->second.period;
}

void Cm2Node::advance(uint64_t usec)
{
    uint64_t end = rec.now_usec + usec;
    for (int guard = 0; guard < 100000; guard++) {
        auto best = rec.timers.end();
        for (auto it = rec.timers.begin(); it != rec.timers.end(); ++it)
            if (it->second.due_usec <= end && (best == rec.timers.end() || it->second.due_usec < best->second.due_usec))
                best = it;
        if (best == rec.timers.end())
            break;
        rec.now_usec = std::max(rec.now_usec, best->second.due_usec);
        std::string name = best->first.first;
        int32_t index = best->first.second;
        rec.timers.erase(best);
        cm2_timer_pop(name.c_str(), index, nullptr);
    }
    rec.now_usec = end;
}

uint32_t Cm2Node::local(uint32_t word) const { return cm2_hb_get(cm2_local_heartbeat(nullptr), word); }
bool Cm2Node::local_active(uint32_t id) const { return cm2_is_member_in_heartbeat(cm2_local_heartbeat(nullptr), id); }
bool Cm2Node::local_healthy(uint32_t id) const { return cm2_is_member_healthy(cm2_local_heartbeat(nullptr), id); }

PeerHb Cm2Node::echo(uint32_t sender, uint32_t state, std::vector<uint32_t> active) const
{
    PeerHb h;
    h.sender = sender;
    h.state = state;
    h.coordinator = local(CM2_HB_COORDINATOR);
    h.state_sequence = local(CM2_HB_STATE_SEQUENCE);
    h.lock_sequence = local(CM2_HB_LOCK_SEQUENCE);
    h.incarnation = local(CM2_HB_INCARNATION);
    h.initial_incarnation = local(CM2_HB_INITIAL_INCARNATION);
    h.safety_sequence = local(CM2_HB_SAFETY_SEQUENCE);
    h.hbi = local(CM2_HB_HEARTBEAT_INTERVAL);
    h.mt = local(CM2_HB_MEMBER_TIMEOUT);
    h.st = local(CM2_HB_SAFETY_TIMEOUT);
    h.qt = local(CM2_HB_QUIESCENCE_TIMEOUT);
    h.amt = local(CM2_HB_AMT);
    h.ahbi = local(CM2_HB_AHB_INTERVAL);
    h.mask_len = local(CM2_HB_ACTIVE_MASK_LENGTH);
    h.active = active;
    h.health = active;
    return h;
}

std::vector<std::string> Cm2Node::events()
{
    std::vector<std::string> out;
    while (cl_event *e = cl_first_event(sub)) {
        cl_remove_event(sub, e);
        auto *m = static_cast<cl_cm2_membership_event *>(cl_get_event(e));
        cl_var_buf vb;
        cl_init_var_buf(&vb, nullptr);
        cl_cm2_membership_event_to_string(m, &vb);
        out.push_back(vb.buf ? vb.buf : "");
        EXPECT_EQ(m->key, reinterpret_cast<void *>(7));
        cl_free_var_buf(&vb);
        cl_delete_event(e);
    }
    return out;
}

} // namespace cm2test
