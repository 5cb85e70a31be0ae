// Membership module: configuration and member records, the local
// heartbeat buffer, subscriptions, the "cm" queue, the state machine, the
// coordinator and member steps, alignment, eviction, heartbeat processing,
// the safety sequence, the timers and leaving the cluster.
//
// Everything below runs with cm2_lock held; the functions named cl_cm2_*
// and cm2_receive / cm2_quorum_event / cm2_timer_pop take it.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "cm2/cm2.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cf_cm2.h"
#include "genres/hxgres_status.h"
#include "gmsg/gmsg.h"
#include "quorum/quorum.h"
#include "statdb/statdb.h"
#include "utils/core/cl_bitmask.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/cl_var_buf.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

#define LOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CLM, __VA_ARGS__)
#define ACT(lvl, ...) LOG(CL_LOG_ACTION, lvl, __VA_ARGS__)
#define EVT(lvl, ...) LOG(CL_LOG_EVENT, lvl, __VA_ARGS__)
#define EXT(lvl, ...) LOG(CL_LOG_EXTERNAL_ERROR, lvl, __VA_ARGS__)
#define FATAL(reason) CL_CABORT(CL_MOD_CLM, reason)

const char *const cm2_state_strings[9] = {"N/A",    "HALTING",   "ALIGNING",  "ALIGNED", "LOCKING",
                                          "LOCKED", "QUIESCING", "QUIESCED", "STABLE"};
const char *const align_state_strings[6] = {"N/A", "EXCLUDED", "IGNORING", "QUALIFYING", "INCLUDING", "INCLUDED"};
const char *const safety_state_strings[4] = {"N/A", "INACTIVE", "ACTIVE", "ISOLATING"};
const char *const membership_state_strings[4] = {"N/A", "REFORMING", "FORMED", "HALTED"};

hm_thread_mutex cm2_lock;
int long_lived_node;
int smart_quorum_testing_in_progress;

namespace {

// ---- default services ----------------------------------------------------------

cl_event_queue *cm_queue;

int def_send(const uint32_t *ids, uint32_t count, const void *data, uint32_t len, cl_clogh *log)
{
    if (count == 0)
        return 0;
    return cl_gmsg_send_udp(CM2_GMSG_PORT, ids, count, data, len, log);
}
void def_bind(cl_event_queue *q, cl_clogh *log) { cl_gmsg_bind(CM2_GMSG_PORT, "cm2", q, q, log); }
void def_unbind(cl_clogh *log) { cl_gmsg_unbind(CM2_GMSG_PORT, log); }
void def_timer_start(const char *name, int32_t index, uint32_t usec)
{
    cl_timer2_start_indexed_e(name, index, usec, cm_queue, nullptr);
}
void def_timer_stop(const char *name, int32_t index, int flush)
{
    if (flush && cm_queue)
        cl_timer2_stop_indexed_with_flush(cm_queue, name, index);
    else
        cl_timer2_stop_indexed(name, index);
}
void def_now(tsb *t)
{
    if (cl_kepd_query_current_time(t) != 0)
        *t = tsb{0, 0};
}
int def_update(uint64_t hi, uint64_t low, int *ok) { return cl_kepd_update_safety_time(hi, low, ok); }
int def_disarm() { return cl_kepd_disable_safety_time(); }
void def_rdm_off() { cl_kepd_disable_root_disk_monitor(); }
void def_halt(int status) { hm_exit(status); }
void def_exit(int status)
{
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "Exiting with status %d.\n", status);
    hm_exit(status);
}
// The local entry hxgresd publishes for the resource; none reads UNKNOWN.
uint32_t def_site_controller()
{
    uint32_t size = 0, hsize = 0;
    void *value = nullptr, *history = nullptr;
    uint32_t v = CM2_SITE_UNKNOWN;
    if (st_get_status(0, CM2_SITE_CONTROLLER_TYPE, CM2_SITE_CONTROLLER_RESOURCE, &size, &value, &hsize, &history) ==
        0)
        v = cm2_site_controller_value(value, size);
    st_free_status(&value, &history);
    return v;
}

} // namespace

const cm2_env cm2_default_env = {def_send,         def_bind,        def_unbind,          def_timer_start,
                                 def_timer_stop,   def_now,         def_update,          def_disarm,
                                 def_rdm_off,      cl_quorum_resolve, cl_quorum_set,     cl_quorum_succeeded,
                                 cl_quorum_done,   cl_quorum_member_halting, def_halt,   def_exit,
                                 def_site_controller};

uint32_t cm2_site_controller_value(const void *value, uint32_t size)
{
    uint32_t status = 0, v = 0;
    if (hxgresd_read_status_value(value, size, &status, &v) != 0)
        return CM2_SITE_UNKNOWN;
    return v == CM2_SITE_ACTIVE || v == CM2_SITE_PASSIVE ? v : CM2_SITE_UNKNOWN;
}

namespace {

cm2_env env = cm2_default_env;
cm2_kill_hooks kill_hooks;

// ---- module globals ----------------------------------------------------------------

cm2_config *cfg;
cm2_member *local_member;
std::vector<uint8_t> *hb_buf; // the local heartbeat
std::vector<uint32_t> recipients;
const uint8_t *coord_hb;      // cm2_coordinator_heartbeat
struct subscription {
    cl_event_queue *queue;
    void *key;
};
std::vector<subscription> subscriptions;
bool shutdown_completed;
bool lock_made;
uint32_t protocol_mode;
uint32_t sequence_updates_in_amt;
bool immediate_pending;
// The sequence-update watchdog has waited once for a silent member's
// health timer since its last start.
bool sequence_update_waited;
// A joining coordinator whose lock was denied or failed leaves ALIGNING only
// when its align timer pops again or a new member joins: retried at once,
// the same nodes would ask for the same lock again and again, a heartbeat
// round each time, and the daemons' high-priority threads would starve
// everything else on the node.
bool lock_retry_held;
struct timespec state_entered;
bool state_entered_set;

uint8_t *hb() { return hb_buf->data(); }
// Whether a line is kept anywhere: the member table and the heartbeats'
// masks cost a text per member to build, and a level nobody keeps (the
// daemon's log and flight recorder drop levels 4 and 5 by default) is
// not built.
bool log_on(cl_clogh *log, int category, int level) { return cl_clog_wanted(log, category, level, CL_MOD_CLM); }
uint32_t H(uint32_t w) { return cm2_hb_get(hb(), w); }
void HS(uint32_t w, uint32_t v) { cm2_hb_set(hb(), w, v); }
uint32_t local_id() { return cfg->local_member_id; }
uint32_t lstate() { return H(CM2_HB_STATE); }
const char *sname(uint32_t s) { return s < 9 ? cm2_state_strings[s] : "N/A"; }

void set_local_bit(uint32_t len_word_off, uint32_t id, bool on)
{
    uint32_t off = H(len_word_off - 4), len = H(len_word_off);
    if (id / 8 >= len)
        return;
    if (on)
        hb()[off + id / 8] |= static_cast<uint8_t>(1u << (id % 8));
    else
        hb()[off + id / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
}
void set_active(uint32_t id, bool on) { set_local_bit(CM2_HB_ACTIVE_MASK_LENGTH, id, on); }
void set_healthy(uint32_t id, bool on) { set_local_bit(CM2_HB_HEALTH_MASK_LENGTH, id, on); }
bool in_view(uint32_t id) { return cm2_is_member_in_heartbeat(hb(), id); }

std::string mask_text(const uint8_t *h, bool health)
{
    cl_bitmask m;
    m.data = const_cast<uint8_t *>(h) + cm2_hb_get(h, health ? CM2_HB_HEALTH_MASK_OFFSET : CM2_HB_ACTIVE_MASK_OFFSET);
    m.length = cm2_hb_get(h, health ? CM2_HB_HEALTH_MASK_LENGTH : CM2_HB_ACTIVE_MASK_LENGTH);
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    cl_bitmask_serialize(&m, &vb);
    std::string s = vb.buf ? vb.buf : "";
    cl_free_var_buf(&vb);
    return s;
}

void log_heartbeat(int cat, int level, const char *prefix, const uint8_t *h, cl_clogh *log)
{
    if (!log_on(log, cat, level))
        return;
    uint32_t st = cm2_hb_get(h, CM2_HB_STATE);
    LOG(cat, level,
        "%s heartbeat v.%d from member %d, state %d (%s), state sequence %d, safety sequence %d, "
        "active_members: %s, health: %s\n",
        prefix, cm2_hb_get(h, CM2_HB_VERSION), cm2_hb_get(h, CM2_HB_SENDER), st, sname(st),
        cm2_hb_get(h, CM2_HB_STATE_SEQUENCE), cm2_hb_get(h, CM2_HB_SAFETY_SEQUENCE), mask_text(h, false).c_str(),
        mask_text(h, true).c_str());
}

double secs(uint32_t usec) { return usec / 1e6; }

// ---- member records ---------------------------------------------------------------

cm2_member *lookup(uint32_t id)
{
    if (!cfg)
        return nullptr;
    for (cm2_member *m : cfg->members)
        if (m->id == id)
            return m;
    return nullptr;
}

void free_request(gmsg_request *&r)
{
    if (r)
        cl_gmsg_delete_request(&r);
    r = nullptr;
}

void delete_member(cm2_member *m)
{
    free_request(m->latest_request);
    free_request(m->previous_request);
    delete m;
}

void delete_config(cm2_config *c)
{
    if (!c)
        return;
    for (cm2_member *m : c->members)
        delete_member(m);
    delete c;
}

bool joining(const cm2_member *m)
{
    if (m == local_member)
        return H(CM2_HB_INCARNATION) == 0;
    return !m->latest || cm2_hb_get(m->latest, CM2_HB_INCARNATION) == 0;
}

bool any_member_joining()
{
    for (cm2_member *m : cfg->members)
        if ((m->align_state == CM2_INCLUDING || m->align_state == CM2_INCLUDED) && joining(m))
            return true;
    return false;
}

bool am_coordinator() { return H(CM2_HB_COORDINATOR) == local_id(); }

void set_align_state(cm2_member *m, uint32_t s, cl_clogh *log)
{
    ACT(3, "Changing member %u, align state from %s to %s\n", m->id, align_state_strings[m->align_state],
        align_state_strings[s]);
    m->align_state = s;
}

void set_safety_state(cm2_member *m, uint32_t s, cl_clogh *log)
{
    ACT(3, "Setting member %u safety state from %s to %s\n", m->id, safety_state_strings[m->safety_state],
        safety_state_strings[s]);
    m->safety_state = s;
}

// ---- timers -----------------------------------------------------------------------

const char *T_HB = "cm2 heartbeat", *T_MEMBER = "cm2 member", *T_HEALTH = "cm2 health", *T_ALIGN = "cm2 align",
           *T_ALIGNED = "cm2 aligned", *T_QUIESCE = "cm2 quiesce", *T_SAFETY = "cm2 safety",
           *T_SEQ = "cm2 sequence update", *T_HALT = "cm2 halt";

void reset_heartbeat_timer_immediate()
{
    if (!immediate_pending)
        env.timer_start(T_HB, 0, 100);
    immediate_pending = true;
}

void reset_heartbeat_timer_normal()
{
    if (immediate_pending)
        return;
    uint32_t period = protocol_mode == CM2_AGGRESSIVE ? H(CM2_HB_AHB_INTERVAL) : H(CM2_HB_HEARTBEAT_INTERVAL);
    // Timers count whole clock ticks and pop a shorter delay at once: an
    // interval below one tick (short ratios give a few milliseconds) would
    // send heartbeats back to back and starve every peer. One a tick.
    uint32_t tick = uint32_t(kepd_tick_usec());
    env.timer_start(T_HB, 0, period < tick ? tick : period);
}

uint32_t member_timer_period()
{
    if (H(CM2_HB_INCARNATION) == 0 || lstate() == CM2_HALTING)
        return H(CM2_HB_MEMBER_TIMEOUT);
    return H(CM2_HB_AMT);
}

void reset_member_timer(cm2_member *m, cl_clogh *log)
{
    if (m == local_member || (m->align_state != CM2_INCLUDING && m->align_state != CM2_INCLUDED))
        return;
    uint32_t p = member_timer_period();
    env.timer_start(T_MEMBER, static_cast<int32_t>(m->id), p);
    ACT(3, "Starting member timeout of %f seconds for %s.\n", secs(p), m->name.c_str());
}

void restart_member_timers(cl_clogh *log)
{
    for (cm2_member *m : cfg->members)
        reset_member_timer(m, log);
}

void reset_health_timer(cm2_member *m)
{
    uint64_t p = uint64_t(H(CM2_HB_AMT)) + H(CM2_HB_HEARTBEAT_INTERVAL);
    env.timer_start(T_HEALTH, static_cast<int32_t>(m->id), p > UINT32_MAX ? UINT32_MAX : uint32_t(p));
}

void reset_align_timer(cl_clogh *log)
{
    uint32_t p = H(CM2_HB_INCARNATION) != 0 ? 2 * H(CM2_HB_AMT) : H(CM2_HB_MEMBER_TIMEOUT);
    env.timer_start(T_ALIGN, 0, p);
    ACT(3, "Aligning for %f seconds\n", secs(p));
}

void stop_member_timers()
{
    for (cm2_member *m : cfg->members)
        env.timer_stop(T_MEMBER, static_cast<int32_t>(m->id), 0);
}

// ---- subscriptions ------------------------------------------------------------------

cl_list2 *ids_list(bool active)
{
    cl_list2 *l = cl_list2_create();
    for (cm2_member *m : cfg->members)
        if (in_view(m->id) == active)
            cl_list2_element_create(l, CL_QUORUM_ID_PTR(m->id));
    return l;
}

void notify_membership(cl_clogh *log)
{
    (void)log;
    for (const subscription &s : subscriptions) {
        auto *e = static_cast<cl_cm2_membership_event *>(calloc(1, sizeof(cl_cm2_membership_event)));
        e->active_member_ids = ids_list(true);
        e->inactive_member_ids = ids_list(false);
        e->incarnation = H(CM2_HB_INCARNATION);
        e->state = lstate() == CM2_HALTING ? CL_CM2_HALTED : lstate() == CM2_STABLE ? CL_CM2_FORMED : CL_CM2_REFORMING;
        e->coordinator = H(CM2_HB_COORDINATOR);
        e->key = s.key;
        cl_enqueue_event(s.queue, cl_create_event(CL_CM_EVENT, e, cl_cm2_delete_membership_event));
    }
}

void log_members(cl_clogh *log)
{
    if (!log_on(log, CL_LOG_ACTION, 5))
        return;
    for (cm2_member *m : cfg->members) {
        ACT(5, "Member %d align is %s, safety is %s, current_hb_time %lu.%lu\n", m->id,
            align_state_strings[m->align_state], safety_state_strings[m->safety_state],
            static_cast<unsigned long>(m->current_hb_time.tsb_hi), static_cast<unsigned long>(m->current_hb_time.tsb_low));
        if (m->latest)
            log_heartbeat(CL_LOG_ACTION, 5, "", m->latest, log);
    }
}

// ---- forward declarations -------------------------------------------------------------

void reset_heartbeat(const char *reason, cl_clogh *log);
void check_coordinator_state(cl_clogh *log);
void finish_shutdown(cl_clogh *log);
void lost_heartbeat(cm2_member *m, cl_clogh *log);
void evict_unhealthy_members(cl_clogh *log);
void reset_safety_timer(cl_clogh *log);
void cancel_safety_timer(cl_clogh *log);

// ---- coordinator choice -----------------------------------------------------------------

cm2_member *find_best_coordinator(cl_clogh *log)
{
    bool running = false;
    for (cm2_member *m : cfg->members)
        if (in_view(m->id) && !joining(m))
            running = true;
    cm2_member *best = nullptr;
    for (cm2_member *m : cfg->members) {
        if (m->align_state != CM2_INCLUDING && m->align_state != CM2_INCLUDED)
            continue;
        if (running && joining(m))
            continue;
        if (!best || m->id < best->id)
            best = m;
        uint32_t inc = m->latest ? cm2_hb_get(m->latest, CM2_HB_INCARNATION) : 0;
        ACT(3, "member:%u, new_coordinator:%u, incarnation:%u, cluster_running:%u\n", m->id, best->id, inc,
            running ? 1u : 0u);
    }
    return best ? best : local_member;
}

bool am_to_be_coordinator(cl_clogh *log) { return find_best_coordinator(log) == local_member; }

void pick_best_coordinator(cl_clogh *log)
{
    cm2_member *best = find_best_coordinator(log);
    if (best->id != H(CM2_HB_COORDINATOR)) {
        ACT(3, "Choosing %u as the coordinator\n", best->id);
        HS(CM2_HB_COORDINATOR, best->id);
    }
    coord_hb = best == local_member ? hb() : best->latest;
    if (!coord_hb)
        coord_hb = hb();
}

// ---- state machine ------------------------------------------------------------------------

bool transition_allowed(uint32_t from, uint32_t to)
{
    switch (from) {
    case CM2_NA:
        return to == CM2_ALIGNING;
    case CM2_HALTING:
        return false;
    case CM2_STABLE:
        return to == CM2_ALIGNING || to == CM2_HALTING;
    default:
        return to == CM2_ALIGNING || to == CM2_HALTING || to == from + 1;
    }
}

void start_amt_mode(cl_clogh *log)
{
    EVT(3, "Entering into AGGRESSIVE reformation mode.\n");
    sequence_updates_in_amt = 0;
    if (protocol_mode != CM2_AGGRESSIVE) {
        protocol_mode = CM2_AGGRESSIVE;
        env.timer_stop(T_SEQ, 0, 1);
        restart_member_timers(log);
    }
}

void stop_amt_mode(cl_clogh *log)
{
    sequence_updates_in_amt++;
    if (protocol_mode == CM2_AGGRESSIVE && lstate() >= CM2_QUIESCING && sequence_updates_in_amt > 1) {
        EVT(3, "Entering into NORMAL reformation mode.\n");
        stop_member_timers();
        protocol_mode = CM2_NORMAL;
    }
}

void reset_heartbeat(const char *reason, cl_clogh *log)
{
    if (am_coordinator())
        ACT(3, "Reset heartbeat while %s: %s\n", sname(lstate()), reason);
    else
        ACT(3, "Reset heartbeat while %s: %s, coordinator is %s\n", sname(lstate()), reason,
            sname(cm2_hb_get(coord_hb, CM2_HB_STATE)));
    HS(CM2_HB_REFORM_REQUEST, 0);
    uint32_t old_state = lstate(), old_coord = H(CM2_HB_COORDINATOR);
    pick_best_coordinator(log);
    env.quorum_set(log);
    cm2_set_state(CM2_ALIGNING, log);
    if (old_state == CM2_ALIGNING) {
        if (old_coord != H(CM2_HB_COORDINATOR))
            reset_align_timer(log);
    } else {
        start_amt_mode(log);
        reset_align_timer(log);
        notify_membership(log);
    }
    env.timer_stop(T_ALIGNED, 0, 0);
    reset_heartbeat_timer_immediate();
}

void reform_cluster(const char *reason, cl_clogh *log)
{
    if (!am_to_be_coordinator(log) && lstate() == CM2_STABLE) {
        HS(CM2_HB_REFORM_REQUEST, 1);
        return;
    }
    reset_heartbeat(reason, log);
    if (am_coordinator())
        check_coordinator_state(log);
}

void become_stable(cl_clogh *log)
{
    env.quorum_done(log);
    lock_retry_held = false;
    for (cm2_member *m : cfg->members)
        if (m->align_state == CM2_IGNORING)
            set_align_state(m, CM2_EXCLUDED, log);
    cm2_set_state(CM2_STABLE, log);
    uint32_t inc = cm2_hb_get(coord_hb, CM2_HB_INCARNATION);
    HS(CM2_HB_INCARNATION, inc);
    if (H(CM2_HB_INITIAL_INCARNATION) == 0)
        HS(CM2_HB_INITIAL_INCARNATION, inc);
    notify_membership(log);
    for (cm2_member *m : cfg->members)
        if (cm2_is_member_healthy(hb(), m->id) && !in_view(m->id)) {
            EVT(3, "Clearing health bit for halted node %s\n", m->name.c_str());
            set_healthy(m->id, false);
        }
}

// ---- safety time ----------------------------------------------------------------------------

uint64_t usec_between(tsb later, tsb earlier)
{
    if (tsb_cmp(later, earlier) <= 0)
        return 0;
    tsb d = tsb_sub(later, earlier);
    if (d.tsb_hi != 0 || d.tsb_low > TICKS_PER_MAX_USEC)
        FATAL("time difference out of range");
    return tsb_ticks_to_usec(d.tsb_low);
}

bool tsb_zero(tsb t) { return t.tsb_hi == 0 && t.tsb_low == 0; }

void update_safety_bases(cl_clogh *log)
{
    tsb now;
    env.now(&now);
    local_member->current_base_safety_time = local_member->next_base_safety_time;
    local_member->next_base_safety_time = now;
    const tsb &c = local_member->current_base_safety_time, &n = local_member->next_base_safety_time;
    ACT(3, "Setting current_base_safety_time to (%lu:%lu) and next_base_safety_time to (%lu:%lu)\n",
        (unsigned long)c.tsb_hi, (unsigned long)c.tsb_low, (unsigned long)n.tsb_hi, (unsigned long)n.tsb_low);
}

void reset_safety_timer(cl_clogh *log)
{
    if (tsb_zero(local_member->current_base_safety_time)) {
        ACT(3, "No current base safety time for setting safety timer\n");
        return;
    }
    tsb deadline = tsb_add_ticks(local_member->current_base_safety_time, tsb_usec_to_ticks(H(CM2_HB_SAFETY_TIMEOUT)));
    tsb now;
    env.now(&now);
    uint64_t remaining = usec_between(deadline, now);
    ACT(3, "Safety time is at (%lu:%lu) or %f seconds from now (%lu:%lu)\n", (unsigned long)deadline.tsb_hi,
        (unsigned long)deadline.tsb_low, remaining / 1e6, (unsigned long)now.tsb_hi, (unsigned long)now.tsb_low);
    int ok = 1;
    env.update_deadline(deadline.tsb_hi, deadline.tsb_low, &ok);
    if (!ok) {
        EXT(0, "Root disk failed\n");
        send_root_disk_health(log, 0);
        env.halt(1);
        return;
    }
    env.timer_start(T_SAFETY, 0, remaining > UINT32_MAX ? UINT32_MAX : uint32_t(remaining));
}

void cancel_safety_timer(cl_clogh *log)
{
    ACT(3, "Cancelling safety timer\n");
    env.disarm();
    env.timer_stop(T_SAFETY, 0, 0);
}

void advance_safety(cl_clogh *log)
{
    update_safety_bases(log);
    reset_safety_timer(log);
}

void quiescence_setup(cl_clogh *log)
{
    for (cm2_member *m : cfg->members) {
        if (in_view(m->id)) {
            if (m->safety_state == CM2_ISOLATING)
                FATAL("isolating member in the view at LOCKED");
            set_safety_state(m, CM2_ACTIVE, log);
        } else if (m->safety_state == CM2_ACTIVE) {
            FATAL("active member outside the view at LOCKED");
        }
    }
}

void start_advancing_safety_time(cl_clogh *log)
{
    uint32_t active = 0;
    for (cm2_member *m : cfg->members)
        if (m->safety_state == CM2_ACTIVE)
            active++;
    if (active < 2) {
        cancel_safety_timer(log);
        stop_amt_mode(log);
        local_member->current_base_safety_time = tsb{0, 0};
        local_member->next_base_safety_time = tsb{0, 0};
        return;
    }
    ACT(4, "Restarting advancing safety time sequence at %u\n", H(CM2_HB_SAFETY_SEQUENCE));
    HS(CM2_HB_SAFETY_SEQUENCE, H(CM2_HB_SAFETY_SEQUENCE) + 1);
    advance_safety(log);
    stop_amt_mode(log);
}

bool quiescence_needed(cl_clogh *log)
{
    for (cm2_member *m : cfg->members)
        if (m->safety_state == CM2_ISOLATING) {
            ACT(3, "Need to quiesce member %u\n", m->id);
            return true;
        }
    return false;
}

void reset_quiescence_timer(cl_clogh *log)
{
    cm2_member *last = nullptr;
    for (cm2_member *m : cfg->members)
        if (m->safety_state == CM2_ISOLATING && (!last || tsb_cmp(m->current_hb_time, last->current_hb_time) > 0))
            last = m;
    tsb now;
    env.now(&now);
    uint64_t elapsed = last ? usec_between(now, last->current_hb_time) : 0;
    uint32_t qt = H(CM2_HB_QUIESCENCE_TIMEOUT);
    uint32_t wait = elapsed >= qt ? 10 : uint32_t(qt - elapsed);
    ACT(3, "Quiescing for %f seconds\n", secs(wait));
    env.timer_start(T_QUIESCE, 0, wait);
}

void quiescence_achieved(cl_clogh *log)
{
    for (cm2_member *m : cfg->members)
        if (m->safety_state == CM2_ISOLATING)
            set_safety_state(m, CM2_INACTIVE, log);
}

void enter_quiescing(cl_clogh *log)
{
    env.quorum_succeeded(log);
    cm2_set_state(CM2_QUIESCING, log);
    if (quiescence_needed(log))
        reset_quiescence_timer(log);
    else
        cm2_set_state(CM2_QUIESCED, log);
}

void reset_sequence_update_timer(cl_clogh *log)
{
    uint32_t others = 0;
    for (cm2_member *m : cfg->members)
        if (m != local_member && in_view(m->id))
            others++;
    if (!others)
        return;
    if (tsb_zero(local_member->current_base_safety_time))
        return; // nothing to count from yet (first advance after a reformation)
    tsb now;
    env.now(&now);
    uint64_t elapsed = usec_between(now, local_member->current_base_safety_time);
    uint64_t timeout = uint64_t(H(CM2_HB_MEMBER_TIMEOUT)) + H(CM2_HB_HEARTBEAT_INTERVAL);
    uint64_t wait = elapsed >= timeout ? 10 : timeout - elapsed;
    if (wait > UINT32_MAX)
        wait = UINT32_MAX;
    ACT(3, "Starting sequence update timeout of %f seconds.\n", wait / 1e6);
    sequence_update_waited = false;
    env.timer_start(T_SEQ, 0, uint32_t(wait));
}

// When the sequence stopped advancing, a member of the view that has
// missed a heartbeat and is still marked healthy is the likelier cause than
// this node: microseconds until the last such member's health timer has
// popped (one clock tick after its due time, so that its pop comes first),
// 0 when there is none. Without this wait the two timers' order would
// depend on the ratios and on where the heartbeats fell: with a health
// period near the watchdog's (an aggressive member timeout of a quarter
// and a heartbeat interval of a quarter of the member timeout) a dead
// coordinator was still healthy when the watchdog popped, every survivor
// found no member to blame and halted itself.
uint32_t wait_for_silent_members()
{
    tsb now;
    env.now(&now);
    uint64_t interval = H(CM2_HB_HEARTBEAT_INTERVAL);
    uint64_t health = uint64_t(H(CM2_HB_AMT)) + interval;
    uint64_t wait = 0;
    for (cm2_member *m : cfg->members) {
        if (m == local_member || !in_view(m->id) || !m->latest || !cm2_is_member_healthy(hb(), m->id))
            continue;
        uint64_t silent = usec_between(now, m->current_hb_time);
        if (silent <= interval)
            continue;
        uint64_t left = silent < health ? health - silent : 0;
        wait = std::max(wait, left + kepd_tick_usec());
    }
    return wait > UINT32_MAX ? UINT32_MAX : uint32_t(wait);
}

// Returns 1 when the local safety sequence advanced.
int check_safety_time(cm2_member *sender, cl_clogh *log)
{
    if (!sender->previous ||
        cm2_hb_get(sender->previous, CM2_HB_SAFETY_SEQUENCE) == cm2_hb_get(sender->latest, CM2_HB_SAFETY_SEQUENCE))
        return 0;
    switch (lstate()) {
    case CM2_NA:
    case CM2_HALTING:
        FATAL("Unexpected Cluster Membership Protocol state");
    case CM2_ALIGNING:
    case CM2_ALIGNED:
    case CM2_LOCKING:
        return 0;
    default:
        break;
    }
    uint32_t seq = H(CM2_HB_SAFETY_SEQUENCE);
    if (am_coordinator()) {
        for (cm2_member *m : cfg->members) {
            if (m == local_member || m->safety_state != CM2_ACTIVE)
                continue;
            if (!m->latest || cm2_hb_get(m->latest, CM2_HB_COORDINATOR) != local_id() ||
                cm2_hb_get(m->latest, CM2_HB_SAFETY_SEQUENCE) != seq)
                return 0;
        }
        ACT(4, "Advancing safety time sequence from %u to %u after member  %s sent last heartbeat\n", seq, seq + 1,
            sender->name.c_str());
        HS(CM2_HB_SAFETY_SEQUENCE, seq + 1);
    } else {
        if (sender->id != H(CM2_HB_COORDINATOR))
            return 0;
        uint32_t cs = cm2_hb_get(sender->latest, CM2_HB_SAFETY_SEQUENCE);
        if (cs == seq)
            return 0;
        ACT(4, "Advancing safety time sequence from %u to %u after coordinator %s sent last heartbeat.\n", seq, cs,
            sender->name.c_str());
        HS(CM2_HB_SAFETY_SEQUENCE, cs);
    }
    advance_safety(log);
    return 1;
}

// One step of the coordinator's timing values towards the configuration.
bool step_timing_values(cl_clogh *log)
{
    if (H(CM2_HB_QUIESCENCE_TIMEOUT) < H(CM2_HB_SAFETY_TIMEOUT))
        return false; // never taken from a peer; our own buffer keeps the order
    auto intervals = [&] {
        ACT(3,
            "Online Config - Modified heartbeat interval from %u to %u & Aggressive heartbeat interval from %u to "
            "%u\n",
            H(CM2_HB_HEARTBEAT_INTERVAL), cfg->heartbeat_interval, H(CM2_HB_AHB_INTERVAL), cfg->ahb_interval);
        HS(CM2_HB_HEARTBEAT_INTERVAL, cfg->heartbeat_interval);
        HS(CM2_HB_AHB_INTERVAL, cfg->ahb_interval);
    };
    auto mt = [&] {
        ACT(0, "Online Config - Modified member timeout from %u to %u\n", H(CM2_HB_MEMBER_TIMEOUT), cfg->member_timeout);
        HS(CM2_HB_MEMBER_TIMEOUT, cfg->member_timeout);
        HS(CM2_HB_AMT, cfg->amt);
    };
    auto st = [&] {
        ACT(3, "Online Config - Modified safety timeout from %u to %u \n", H(CM2_HB_SAFETY_TIMEOUT), cfg->safety_timeout);
        HS(CM2_HB_SAFETY_TIMEOUT, cfg->safety_timeout);
    };
    if (cfg->ahb_interval < H(CM2_HB_AHB_INTERVAL))
        intervals();
    else if (cfg->member_timeout < H(CM2_HB_MEMBER_TIMEOUT))
        mt();
    else if (cfg->safety_timeout < H(CM2_HB_SAFETY_TIMEOUT))
        st();
    else if (cfg->quiescence_timeout != H(CM2_HB_QUIESCENCE_TIMEOUT)) {
        ACT(0, "Online Config - Modified max reformation time from %u to %u\n", H(CM2_HB_QUIESCENCE_TIMEOUT),
            cfg->quiescence_timeout);
        HS(CM2_HB_QUIESCENCE_TIMEOUT, cfg->quiescence_timeout);
    } else if (cfg->safety_timeout > H(CM2_HB_SAFETY_TIMEOUT))
        st();
    else if (cfg->member_timeout > H(CM2_HB_MEMBER_TIMEOUT))
        mt();
    else if (cfg->ahb_interval > H(CM2_HB_AHB_INTERVAL))
        intervals();
    else
        return false;
    return true;
}

void set_heartbeat_parameters(cl_clogh *log)
{
    if (am_coordinator()) {
        if (H(CM2_HB_MEMBER_TIMEOUT) != cfg->member_timeout)
            ACT(0, "Online Config - Modified member timeout from %u to %u\n", H(CM2_HB_MEMBER_TIMEOUT),
                cfg->member_timeout);
        if (H(CM2_HB_QUIESCENCE_TIMEOUT) != cfg->quiescence_timeout)
            ACT(0, "Online Config - Modified max reformation time from %u to %u\n", H(CM2_HB_QUIESCENCE_TIMEOUT),
                cfg->quiescence_timeout);
    }
    HS(CM2_HB_MEMBER_TIMEOUT, cfg->member_timeout);
    HS(CM2_HB_QUIESCENCE_TIMEOUT, cfg->quiescence_timeout);
    HS(CM2_HB_HEARTBEAT_INTERVAL, cfg->heartbeat_interval);
    HS(CM2_HB_SAFETY_TIMEOUT, cfg->safety_timeout);
    HS(CM2_HB_AMT, cfg->amt);
    HS(CM2_HB_AHB_INTERVAL, cfg->ahb_interval);
}

// ---- alignment and eviction -----------------------------------------------------------------

using align_member = cm2_align_member;

bool am_has(const align_member &a, uint32_t id) { return id / 8 < a.peer_members.size() && ((a.peer_members[id / 8] >> (id % 8)) & 1); }
void am_clear(align_member &a, uint32_t id)
{
    if (id / 8 < a.peer_members.size())
        a.peer_members[id / 8] &= static_cast<uint8_t>(~(1u << (id % 8)));
}

align_member make_align_member(uint32_t id, const uint8_t *h, bool health, bool join)
{
    align_member a{id, {}, join, 0, false};
    uint32_t off = cm2_hb_get(h, health ? CM2_HB_HEALTH_MASK_OFFSET : CM2_HB_ACTIVE_MASK_OFFSET);
    uint32_t len = cm2_hb_get(h, health ? CM2_HB_HEALTH_MASK_LENGTH : CM2_HB_ACTIVE_MASK_LENGTH);
    a.peer_members.assign(h + off, h + off + len);
    return a;
}

std::string peers_text(const align_member &a)
{
    cl_bitmask m{const_cast<uint8_t *>(a.peer_members.data()), static_cast<uint32_t>(a.peer_members.size())};
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    cl_bitmask_serialize(&m, &vb);
    std::string s = vb.buf ? vb.buf : "";
    cl_free_var_buf(&vb);
    return s;
}

void log_align_members(const std::vector<align_member> &v, cl_clogh *log)
{
    if (!log_on(log, CL_LOG_EVENT, 4))
        return;
    for (const align_member &a : v)
        EVT(4, "Aligning Membership Info id:%d, jonining:%d, score:%d, peer_members:%s\n", a.id, a.joining ? 1 : 0,
            a.score, peers_text(a).c_str());
}

// One scoring pass; the index of the worst member, or -1 when there is none.
int worst_align_member(std::vector<align_member> &v, uint32_t me, cl_clogh *log)
{
    for (align_member &a : v)
        a.took_part = false;
    for (align_member &a : v)
        for (align_member &b : v)
            if (&a != &b && !am_has(a, b.id)) {
                a.score -= 100;
                b.score -= 101;
                a.took_part = b.took_part = true;
                ACT(0, "Member %d[%d] has communication problem with member %d[%d].\n", a.id, a.score, b.id, b.score);
            }
    int32_t worst = 0;
    bool any = false;
    for (const align_member &a : v)
        if (a.id != me && a.took_part && (!any || a.score < worst)) {
            worst = a.score;
            any = true;
        }
    EVT(3, "Worst score while member aligning is %d\n", worst);
    if (worst == 0)
        return -1;
    int pick = -1;
    for (size_t i = 0; i < v.size(); i++)
        if (v[i].id != me && v[i].score == worst && (pick < 0 || v[i].id < v[size_t(pick)].id))
            pick = int(i);
    return pick;
}

} // namespace


namespace {

} // namespace

int cm2_find_alignable_membership(uint32_t me, std::vector<cm2_align_member> &v, std::vector<uint8_t> *out,
                                  cl_clogh *log)
{
    log_align_members(v, log);
    auto local = std::find_if(v.begin(), v.end(), [&](const align_member &a) { return a.id == me; });
    if (local == v.end())
        FATAL("no local align member");
    int passes = 0;
    for (;;) {
        const align_member *lm = nullptr;
        for (const align_member &a : v)
            if (a.id == me)
                lm = &a;
        bool differs = false;
        for (const align_member &a : v) {
            for (uint32_t id = 0; id < lm->peer_members.size() * 8 && !differs; id++)
                if (am_has(*lm, id) && !am_has(a, id))
                    differs = true;
            if (differs)
                break;
        }
        if (!differs)
            break;
        int cand = -1;
        for (size_t i = 0; i < v.size(); i++)
            if (v[i].joining && v[i].id != me) {
                cand = int(i);
                break;
            }
        if (cand < 0)
            cand = worst_align_member(v, me, log);
        if (cand < 0)
            break;
        uint32_t gone = v[size_t(cand)].id;
        EVT(0, "Removing member %d as its view of membership is different.\n", gone);
        v.erase(v.begin() + cand);
        for (align_member &a : v)
            am_clear(a, gone);
        log_align_members(v, log);
        passes++;
    }
    EVT(3, "Membership view is aligned after %d iterations\n", passes);
    for (const align_member &a : v)
        if (a.id == me)
            *out = a.peer_members;
    return passes == 0 ? 1 : 0;
}

namespace {

bool is_membership_aligned(cl_clogh *log)
{
    for (cm2_member *m : cfg->members) {
        if (!in_view(m->id) || m == local_member)
            continue;
        if (!m->latest || !cm2_are_members_in_heartbeat(m->latest, hb())) {
            EVT(3, "Membership view is not yet aligned\n");
            return false;
        }
    }
    EVT(3, "Membership view is aligned.\n");
    return true;
}

void align_membership(cl_clogh *log)
{
    std::vector<align_member> v;
    for (cm2_member *m : cfg->members)
        if (in_view(m->id)) {
            const uint8_t *h = m == local_member ? hb() : m->latest;
            if (!h)
                continue;
            v.push_back(make_align_member(m->id, h, false, joining(m)));
        }
    std::vector<uint8_t> view;
    if (cm2_find_alignable_membership(local_id(), v, &view, log)) {
        EVT(3, "Coordinator sees minimum membership that can be aligned.\n");
        return;
    }
    EVT(3, "Membership was not alignable but it is now.\n");
    for (cm2_member *m : cfg->members) {
        bool kept = m->id / 8 < view.size() && ((view[m->id / 8] >> (m->id % 8)) & 1);
        if (in_view(m->id) && !kept && m != local_member) {
            EXT(0, "Removing member %s from membership as it is not seen by most of the members.\n", m->name.c_str());
            lost_heartbeat(m, log);
        }
    }
}

void set_alignment(cl_clogh *log)
{
    cm2_member *coord = lookup(H(CM2_HB_COORDINATOR));
    for (cm2_member *m : cfg->members) {
        if (m->align_state != CM2_INCLUDING && m->align_state != CM2_INCLUDED)
            continue;
        if (cm2_is_member_in_heartbeat(coord_hb, m->id)) {
            if (m->align_state == CM2_INCLUDING)
                set_align_state(m, CM2_INCLUDED, log);
        } else if (in_view(m->id) && m != local_member) {
            EXT(0, "Member %s(%d) is unable to communicate with member %s(%d). Removing it from membership.\n",
                m->name.c_str(), m->id, coord ? coord->name.c_str() : "", H(CM2_HB_COORDINATOR));
            lost_heartbeat(m, log);
        }
    }
}

void remove_non_aligning_members(cl_clogh *log)
{
    for (cm2_member *m : cfg->members) {
        if (m == local_member || (m->align_state != CM2_INCLUDING && m->align_state != CM2_INCLUDED))
            continue;
        if (m->latest && cm2_hb_get(m->latest, CM2_HB_COORDINATOR) == local_id() &&
            cm2_hb_get(m->latest, CM2_HB_STATE) == CM2_ALIGNING) {
            ACT(5, "Member %s is good\n", m->name.c_str());
            continue;
        }
        uint32_t c = m->latest ? cm2_hb_get(m->latest, CM2_HB_COORDINATOR) : 0;
        uint32_t s = m->latest ? cm2_hb_get(m->latest, CM2_HB_STATE) : 0;
        uint32_t q = m->latest ? cm2_hb_get(m->latest, CM2_HB_STATE_SEQUENCE) : 0;
        EXT(0,
            "Member %s is refusing to agree on membership. It has coordinator %d and at state %s with sequence %d. "
            "Removing it from membership.\n",
            m->name.c_str(), c, sname(s), q);
        if (in_view(m->id))
            lost_heartbeat(m, log);
        else
            set_align_state(m, CM2_EXCLUDED, log);
    }
}

bool experienced_failure(cm2_member *m, cl_clogh *log)
{
    if (m == local_member || protocol_mode != CM2_NORMAL || m->align_state != CM2_INCLUDED || !m->latest ||
        !m->previous || cm2_hb_get(m->latest, CM2_HB_STATE) != CM2_ALIGNING)
        return false;
    if (cm2_hb_get(m->latest, CM2_HB_STATE_SEQUENCE) < H(CM2_HB_STATE_SEQUENCE))
        return false;
    bool dropped = false;
    uint32_t bits = cm2_hb_get(m->previous, CM2_HB_ACTIVE_MASK_LENGTH) * 8;
    for (uint32_t id = 0; id < bits; id++) {
        if (!cm2_is_member_in_heartbeat(m->previous, id) || cm2_is_member_in_heartbeat(m->latest, id))
            continue;
        dropped = true;
        if (id != local_id() && cm2_is_member_healthy(m->latest, id))
            return false;
    }
    if (!dropped)
        return false;
    EVT(3, "Member %s experienced failure.\n", m->name.c_str());
    log_heartbeat(CL_LOG_EVENT, 3, "prior_heartbeat", m->previous, log);
    log_heartbeat(CL_LOG_EVENT, 3, "current_heartbeat", m->latest, log);
    return true;
}

void check_and_evict(cm2_member *m, cl_clogh *log)
{
    if (m) {
        if (experienced_failure(m, log))
            evict_unhealthy_members(log);
        return;
    }
    for (cm2_member *x : cfg->members)
        if (experienced_failure(x, log)) {
            evict_unhealthy_members(log);
            return;
        }
}

void evict_unhealthy_members(cl_clogh *log)
{
    std::vector<cm2_member *> bad;
    for (cm2_member *m : cfg->members)
        if (m != local_member && m->align_state == CM2_INCLUDED &&
            (!cm2_is_member_healthy(hb(), m->id) || (m->latest && !cm2_is_member_healthy(m->latest, local_id()))))
            bad.push_back(m);
    if (!bad.empty()) {
        EXT(0, "Timed out unhealthy member(s).\n");
        for (cm2_member *m : bad)
            if (in_view(m->id))
                lost_heartbeat(m, log);
        return;
    }
    std::vector<align_member> v;
    for (cm2_member *m : cfg->members)
        if (in_view(m->id)) {
            const uint8_t *h = m == local_member ? hb() : m->latest;
            if (h)
                v.push_back(make_align_member(m->id, h, true, false));
        }
    int w = worst_align_member(v, local_id(), log);
    if (w < 0) {
        LOG(CL_LOG_INTERNAL_ERROR, 0, "The system will TOC since it appears that hxcored was hung for too long.\n");
        env.halt(-1);
        return;
    }
    cm2_member *m = lookup(v[size_t(w)].id);
    EXT(0, "Timed out member %s as it is negatively affecting cluster membership.\n", m->name.c_str());
    lost_heartbeat(m, log);
}

void lost_heartbeat(cm2_member *m, cl_clogh *log)
{
    set_active(m->id, false);
    set_healthy(m->id, false);
    env.timer_stop(T_MEMBER, static_cast<int32_t>(m->id), 1);
    env.timer_stop(T_HEALTH, static_cast<int32_t>(m->id), 0);
    EVT(0, "Lost heartbeat to %s\n", m->name.c_str());
    if (m->safety_state == CM2_INACTIVE) {
        set_align_state(m, CM2_EXCLUDED, log);
    } else {
        set_align_state(m, CM2_IGNORING, log);
        bool halting = m->latest && cm2_hb_get(m->latest, CM2_HB_STATE) == CM2_HALTING;
        set_safety_state(m, halting ? CM2_INACTIVE : CM2_ISOLATING, log);
    }
}

// ---- coordinator and member steps ---------------------------------------------------------------

int are_members_all_at_state(uint32_t target, uint32_t tolerated, uint32_t eligible, uint32_t required, cl_clogh *log)
{
    int answer = 0;
    for (cm2_member *m : cfg->members) {
        if (m->align_state < eligible)
            continue;
        if (m->align_state < required) {
            ACT(3, "Member %u is still %s\n", m->id, align_state_strings[m->align_state]);
            answer = 1;
            continue;
        }
        const uint8_t *h = m == local_member ? hb() : m->latest;
        if (!h) {
            answer = 1;
            continue;
        }
        uint32_t st = cm2_hb_get(h, CM2_HB_STATE);
        if (st == CM2_HALTING)
            continue;
        if (cm2_hb_get(h, CM2_HB_COORDINATOR) != local_id()) {
            ACT(3, "Member %u does not think I am the coordinator\n", m->id);
            return 2;
        }
        if (cm2_hb_get(h, CM2_HB_STATE_SEQUENCE) != H(CM2_HB_STATE_SEQUENCE)) {
            ACT(3, "Member %u hasn't reached state sequence %u yet\n", m->id, H(CM2_HB_STATE_SEQUENCE));
            answer = 1;
            continue;
        }
        if (st != target && st != tolerated) {
            ACT(3, "Member %u is %s,  expecting it to be %s\n", m->id, sname(st), sname(target));
            return 2;
        }
        if (st != target) {
            ACT(3, "Member %u is still %s, expecting it to be %s\n", m->id, sname(st), sname(target));
            answer = 1;
        }
    }
    return answer;
}

bool is_halt_operation()
{
    for (cm2_member *m : cfg->members)
        if (m != local_member && m->latest && !in_view(m->id) && cm2_is_member_healthy(hb(), m->id) &&
            cm2_hb_get(m->latest, CM2_HB_STATE) == CM2_HALTING)
            return true;
    return false;
}

const char *site_value_text(uint32_t v)
{
    return v == CM2_SITE_ACTIVE ? "ACTIVE" : v == CM2_SITE_PASSIVE ? "PASSIVE" : "UNKNOWN";
}

bool coordinator_locking(cl_clogh *log)
{
    env.timer_stop(T_ALIGNED, 0, 1);
    cm2_set_state(CM2_LOCKING, log);
    HS(CM2_HB_LOCK_SEQUENCE, H(CM2_HB_LOCK_SEQUENCE) + 1);
    cl_list2 *ids = ids_list(true);
    bool halt = is_halt_operation();
    const char *site = "PASSIVE";
    if (is_smart_quorum_configured() && !halt) {
        if (cl_list2_size(ids) == 1) {
            // Alone, the node reaches this step in the turn that lost its
            // peers, before any heartbeat could carry the value: the
            // resource itself is read.
            site = site_value_text(env.site_controller());
            ACT(5, "1 member active, generic resource value %s.\n", site);
        } else {
            for (cm2_member *m : cfg->members) {
                if (!in_view(m->id))
                    continue;
                const uint8_t *h = m == local_member ? hb() : m->latest;
                uint32_t sv = h ? cm2_hb_get(h, CM2_HB_SITE_VALUE) : 0;
                ACT(5, "member %d, generic resource value %d.\n", m->id, sv);
                if (sv == CM2_SITE_ACTIVE) {
                    site = "ACTIVE";
                    break;
                }
            }
        }
    }
    uint32_t seq = H(CM2_HB_LOCK_SEQUENCE);
    uint32_t q = env.quorum_resolve(ids, local_id(), seq, halt ? 1 : 0, site, log);
    cl_list2_delete(&ids);
    return cm2_handle_quorum_state(q, seq, log) == 1;
}

void check_coordinator_state(cl_clogh *log)
{
    if (!am_coordinator())
        FATAL("coordinator step on a member");
    bool go_on = true;
    while (go_on && am_coordinator() && !shutdown_completed) {
        go_on = false;
        uint32_t before = lstate();
        switch (lstate()) {
        case CM2_ALIGNING: {
            if (lock_retry_held)
                break; // the align timer or a joining member moves on
            uint32_t eligible = joining(local_member) ? CM2_QUALIFYING : CM2_INCLUDING;
            if (are_members_all_at_state(CM2_ALIGNING, CM2_ALIGNING, eligible, CM2_INCLUDING, log) != 0)
                break;
            if (!is_membership_aligned(log)) {
                if (any_member_joining())
                    break;
                align_membership(log);
            }
            cm2_set_state(CM2_ALIGNED, log);
            env.timer_stop(T_ALIGN, 0, 1);
            set_alignment(log);
            ACT(3, "Waiting for everybody to get aligned for %f seconds\n", secs(H(CM2_HB_AMT)));
            env.timer_start(T_ALIGNED, 0, H(CM2_HB_AMT));
            go_on = true;
            break;
        }
        case CM2_ALIGNED: {
            int r = are_members_all_at_state(CM2_ALIGNED, CM2_ALIGNING, CM2_INCLUDED, CM2_INCLUDED, log);
            if (r == 1)
                break;
            if (r == 2) {
                reset_heartbeat("mismatched alignment", log);
                go_on = true;
                break;
            }
            go_on = coordinator_locking(log);
            break;
        }
        case CM2_LOCKING:
        case CM2_LOCKED: {
            int r = are_members_all_at_state(CM2_LOCKED, CM2_LOCKING, CM2_INCLUDED, CM2_INCLUDED, log);
            if (r == 1 || (r == 0 && lstate() != CM2_LOCKED))
                break; // this node itself still waits for its quorum answer
            if (r == 2) {
                reset_heartbeat("mismatched alignment", log);
                go_on = true;
                break;
            }
            enter_quiescing(log);
            go_on = true;
            break;
        }
        case CM2_QUIESCING:
        case CM2_QUIESCED: {
            int r = are_members_all_at_state(CM2_QUIESCED, CM2_QUIESCING, CM2_INCLUDED, CM2_INCLUDED, log);
            if (r == 1 || (r == 0 && lstate() != CM2_QUIESCED))
                break; // this node itself still waits out quiescence
            if (r == 2) {
                reset_heartbeat("mismatched alignment", log);
                go_on = true;
                break;
            }
            bool removed = false;
            for (cm2_member *m : cfg->members)
                if (m != local_member && in_view(m->id) && m->latest &&
                    cm2_hb_get(m->latest, CM2_HB_INCARNATION) > H(CM2_HB_INCARNATION)) {
                    // A peer's word is no reason to stop this daemon: drop it and align again.
                    EXT(0, "Member %s has incarnation %u above the coordinator's %u. Removing it from membership.\n",
                        m->name.c_str(), cm2_hb_get(m->latest, CM2_HB_INCARNATION), H(CM2_HB_INCARNATION));
                    lost_heartbeat(m, log);
                    removed = true;
                }
            if (removed) {
                reset_heartbeat("member with higher incarnation", log);
                go_on = true;
                break;
            }
            reset_heartbeat_timer_immediate();
            HS(CM2_HB_INCARNATION, H(CM2_HB_INCARNATION) + 1);
            become_stable(log);
            break;
        }
        case CM2_STABLE: {
            int r = are_members_all_at_state(CM2_STABLE, CM2_STABLE, CM2_INCLUDED, CM2_INCLUDED, log);
            if (r == 2) {
                check_and_evict(nullptr, log);
                reset_heartbeat("mismatched alignment", log);
                go_on = true;
            }
            break;
        }
        default:
            FATAL("Unexpected state");
        }
        if (lstate() != before)
            reset_heartbeat_timer_immediate();
    }
    log_members(log);
}

void check_member_state(cl_clogh *log)
{
    uint32_t before = lstate();
    uint32_t cs = cm2_hb_get(coord_hb, CM2_HB_STATE);
    uint32_t ls = lstate();
    if (ls == CM2_HALTING || ls == CM2_NA)
        FATAL("Unexpected state");
    switch (cs) {
    case CM2_ALIGNING:
        if (ls != CM2_ALIGNING) {
            cm2_member *c = lookup(H(CM2_HB_COORDINATOR));
            if (!c)
                FATAL("no coordinator record");
            check_and_evict(c, log);
            reset_heartbeat("coordinator aligning", log);
        }
        break;
    case CM2_ALIGNED:
        if (ls == CM2_ALIGNING) {
            if (cm2_is_member_in_heartbeat(coord_hb, local_id()) && cm2_are_members_in_heartbeat(hb(), coord_hb)) {
                cm2_set_state(CM2_ALIGNED, log);
                env.timer_stop(T_ALIGN, 0, 1);
                set_alignment(log);
            }
        } else if (ls != CM2_ALIGNED) {
            reset_heartbeat("inconsisent alignment", log);
        }
        break;
    case CM2_LOCKING:
    case CM2_LOCKED:
        if (ls == CM2_ALIGNED) {
            cm2_set_state(CM2_LOCKING, log);
            cl_list2 *ids = ids_list(true);
            uint32_t seq = H(CM2_HB_LOCK_SEQUENCE);
            uint32_t q = env.quorum_resolve(ids, H(CM2_HB_COORDINATOR), seq, is_halt_operation() ? 1 : 0, "UNKNOWN", log);
            cl_list2_delete(&ids);
            cm2_handle_quorum_state(q, seq, log);
        } else if (ls >= CM2_QUIESCING) {
            reset_heartbeat("inconsisent alignment", log);
        }
        break;
    case CM2_QUIESCING:
    case CM2_QUIESCED:
        if (ls == CM2_ALIGNED || ls == CM2_LOCKING || ls == CM2_STABLE)
            reset_heartbeat("inconsisent alignment", log);
        else if (ls == CM2_LOCKED)
            enter_quiescing(log);
        break;
    case CM2_STABLE:
        if (ls >= CM2_ALIGNED && ls <= CM2_QUIESCING)
            reset_heartbeat("inconsisent alignment", log);
        else if (ls == CM2_QUIESCED)
            become_stable(log);
        break;
    default:
        FATAL("Unexpected state");
    }
    if (lstate() != before)
        reset_heartbeat_timer_immediate();
    log_members(log);
}

void check_peer_member_state(cm2_member *m, cl_clogh *log)
{
    if (cm2_hb_get(m->latest, CM2_HB_STATE) == CM2_ALIGNING && m->align_state == CM2_INCLUDED &&
        lstate() == CM2_STABLE) {
        check_and_evict(m, log);
        reset_heartbeat("peer member aligning", log);
    }
}

// ---- heartbeat processing -----------------------------------------------------------------------

bool all_members_halting(cl_clogh *log)
{
    bool all = true;
    for (cm2_member *m : cfg->members)
        if (m != local_member && in_view(m->id) &&
            (!m->latest || cm2_hb_get(m->latest, CM2_HB_STATE) != CM2_HALTING))
            all = false;
    ACT(3, "All nodes halting is %d\n", all ? 1 : 0);
    return all;
}

void process_heartbeat(cm2_member *m, gmsg_request *req, const uint8_t *data, cl_clogh *log)
{
    bool send_now = false;
    uint32_t inc = cm2_hb_get(data, CM2_HB_INCARNATION), st = cm2_hb_get(data, CM2_HB_STATE);
    if (inc < H(CM2_HB_INCARNATION) && st == CM2_STABLE && m->align_state == CM2_EXCLUDED &&
        m->safety_state == CM2_INACTIVE) {
        ACT(0, "Ignoring delayed heartbeat from %s member %u\n", align_state_strings[m->align_state], m->id);
        cl_gmsg_delete_request(&req);
        return;
    }
    if (m->align_state == CM2_IGNORING) {
        ACT(3, "Ignoring heartbeat from %s member %u\n", align_state_strings[m->align_state], m->id);
        cl_gmsg_delete_request(&req);
        return;
    }
    free_request(m->previous_request);
    m->previous_request = m->latest_request;
    m->previous = m->latest;
    m->latest_request = req;
    m->latest = data;
    env.now(&m->current_hb_time);
    if (coord_hb == m->previous && H(CM2_HB_COORDINATOR) == m->id)
        coord_hb = m->latest;

    if (lstate() == CM2_HALTING) {
        if (all_members_halting(log) || (in_view(m->id) && inc != H(CM2_HB_INCARNATION))) {
            finish_shutdown(log);
            return;
        }
        if (st == CM2_HALTING && in_view(m->id)) {
            ACT(0, "Member %u is %s\n", m->id, "HALTING");
            lost_heartbeat(m, log);
            set_healthy(m->id, true);
            env.quorum_member_halting(m->id, log);
        }
        return;
    }
    if (st == CM2_HALTING) {
        if (in_view(m->id)) {
            ACT(0, "Member %u is %s\n", m->id, "HALTING");
            lost_heartbeat(m, log);
            set_healthy(m->id, true);
            env.quorum_member_halting(m->id, log);
            reform_cluster("member halting", log);
        }
        return;
    }
    if (m->align_state == CM2_EXCLUDED) {
        set_align_state(m, CM2_QUALIFYING, log);
        return;
    }
    if (m->align_state == CM2_QUALIFYING) {
        if (!joining(local_member) &&
            (!cm2_are_members_in_heartbeat(data, hb()) || cm2_hb_get(data, CM2_HB_COORDINATOR) == m->id ||
             (lstate() == CM2_STABLE && !am_to_be_coordinator(log)))) {
            log_heartbeat(CL_LOG_ACTION, 3, "Join Accepter", hb(), log);
            log_heartbeat(CL_LOG_ACTION, 3, "Joiner", data, log);
            return;
        }
        set_align_state(m, CM2_INCLUDING, log);
    }
    if (!in_view(m->id)) {
        if (lstate() == CM2_ALIGNING) {
            set_active(m->id, true);
            set_healthy(m->id, true);
            lock_retry_held = false;
            ACT(0, "Member %s is joining the cluster.\n", m->name.c_str());
            pick_best_coordinator(log);
            send_now = true;
        } else if (lstate() != CM2_STABLE && (!joining(local_member) || lstate() > CM2_LOCKING)) {
            ACT(3, "Holding off member %u while we are %s\n", m->id, sname(lstate()));
            return;
        } else {
            set_active(m->id, true);
            set_healthy(m->id, true);
            lock_retry_held = false;
            ACT(0, "Member %s joining the cluster.\n", m->name.c_str());
            reset_heartbeat("new member", log);
            send_now = true;
        }
    } else if (m->align_state == CM2_INCLUDED && !cm2_is_member_in_heartbeat(data, local_id())) {
        EXT(0, "Member %s timed out me. Removing it from membership.\n", m->name.c_str());
        lost_heartbeat(m, log);
        reset_heartbeat("member timed out me", log);
        if (am_coordinator())
            check_coordinator_state(log);
        return;
    }
    if (lstate() == CM2_ALIGNING && m->id != H(CM2_HB_COORDINATOR) && cm2_hb_get(data, CM2_HB_COORDINATOR) == m->id &&
        m->id < local_id() && m->align_state == CM2_INCLUDED && find_best_coordinator(log) == m) {
        reset_heartbeat("better coordinator during aligning", log);
        return;
    }
    // A joining node chose its coordinator while every node it had heard
    // was joining too (possibly itself, the lowest id). When one of them
    // shows a formed cluster, that cluster's members are the only
    // candidates: follow the best of them, or this node would wait out its
    // align timer as a coordinator nobody follows and form alone.
    if (lstate() == CM2_ALIGNING && joining(local_member) && !joining(m) &&
        (m->align_state == CM2_INCLUDING || m->align_state == CM2_INCLUDED) &&
        find_best_coordinator(log)->id != H(CM2_HB_COORDINATOR)) {
        reset_heartbeat("better coordinator during aligning", log);
        return;
    }
    reset_health_timer(m);
    if (cm2_hb_get(data, CM2_HB_REFORM_REQUEST) == 1 && lstate() == CM2_STABLE && am_to_be_coordinator(log)) {
        EVT(0, "Cluster reformation requested by member %s\n", m->name.c_str());
        reset_heartbeat("peer requested reformation", log);
    }
    if (am_coordinator()) {
        uint32_t ss = cm2_hb_get(data, CM2_HB_SAFETY_SEQUENCE);
        if (ss > H(CM2_HB_SAFETY_SEQUENCE)) {
            if (lstate() != CM2_ALIGNING) {
                ACT(0, "Dropping heartbeat of member %u: safety sequence %u above ours (%u) while %s\n", m->id, ss,
                    H(CM2_HB_SAFETY_SEQUENCE), sname(lstate()));
                return;
            }
            ACT(3, "Updating safety sequence from %d to %d using member(%d)\n", H(CM2_HB_SAFETY_SEQUENCE), ss, m->id);
            HS(CM2_HB_SAFETY_SEQUENCE, ss);
        }
        if (am_coordinator())
            check_coordinator_state(log);
    } else if (m->id == H(CM2_HB_COORDINATOR)) {
        coord_hb = m->latest;
        if (cm2_hb_get(data, CM2_HB_STATE_SEQUENCE) != H(CM2_HB_STATE_SEQUENCE)) {
            HS(CM2_HB_STATE_SEQUENCE, cm2_hb_get(data, CM2_HB_STATE_SEQUENCE));
            send_now = true;
        }
        uint32_t mt = cm2_hb_get(data, CM2_HB_MEMBER_TIMEOUT), qt = cm2_hb_get(data, CM2_HB_QUIESCENCE_TIMEOUT);
        uint32_t hbi = cm2_hb_get(data, CM2_HB_HEARTBEAT_INTERVAL), sf = cm2_hb_get(data, CM2_HB_SAFETY_TIMEOUT);
        uint32_t amt = cm2_hb_get(data, CM2_HB_AMT), ahb = cm2_hb_get(data, CM2_HB_AHB_INTERVAL);
        if (mt && qt && hbi && sf && amt && ahb) {
            if (mt != H(CM2_HB_MEMBER_TIMEOUT))
                ACT(0, "Online Config - Modified member timeout from %u to %u\n", H(CM2_HB_MEMBER_TIMEOUT), mt);
            if (qt != H(CM2_HB_QUIESCENCE_TIMEOUT))
                ACT(0, "Online Config - Modified max reformation from %u to %u\n", H(CM2_HB_QUIESCENCE_TIMEOUT), qt);
            HS(CM2_HB_MEMBER_TIMEOUT, mt);
            HS(CM2_HB_QUIESCENCE_TIMEOUT, qt);
            HS(CM2_HB_HEARTBEAT_INTERVAL, hbi);
            HS(CM2_HB_SAFETY_TIMEOUT, sf);
            HS(CM2_HB_AMT, amt);
            HS(CM2_HB_AHB_INTERVAL, ahb);
        } else {
            ACT(0, "Ignoring zero timing values from coordinator %u\n", m->id);
        }
        HS(CM2_HB_LOCK_SEQUENCE, cm2_hb_get(data, CM2_HB_LOCK_SEQUENCE));
        check_member_state(log);
    } else {
        check_peer_member_state(m, log);
    }
    if (shutdown_completed || lstate() == CM2_HALTING)
        return;
    bool advanced = check_safety_time(m, log) == 1;
    if (advanced) {
        stop_amt_mode(log);
        if (am_coordinator() && step_timing_values(log))
            send_now = true;
        uint32_t seq = H(CM2_HB_SAFETY_SEQUENCE);
        for (cm2_member *x : cfg->members)
            if (in_view(x->id) && x->unhealthy_sequence && x->unhealthy_sequence + 3 <= seq) {
                ACT(3, "Marking member %s as healthy.\n", x->name.c_str());
                x->unhealthy_sequence = 0;
                set_healthy(x->id, true);
            }
    }
    if (protocol_mode == CM2_AGGRESSIVE)
        reset_member_timer(m, log);
    else if (advanced)
        reset_sequence_update_timer(log);
    if (send_now)
        reset_heartbeat_timer_immediate();
}

// ---- sending ----------------------------------------------------------------------------------------

// Whether the reformation under way is due to isolation: a peer lost
// while it counted as active (ISOLATING), not yet aligned again.
bool isolation_pending()
{
    for (cm2_member *m : cfg->members)
        if (m != local_member && m->safety_state == CM2_ISOLATING && m->align_state == CM2_IGNORING)
            return true;
    return false;
}

void send_heartbeat(cl_clogh *log)
{
    immediate_pending = false;
    if (lstate() == CM2_HALTING && all_members_halting(log)) {
        finish_shutdown(log);
        return;
    }
    // What the coordinator weighs when it asks for quorum after the split
    // (its own heartbeat's value and the members'), carried while aligning.
    if (is_smart_quorum_configured() && lstate() == CM2_ALIGNING && isolation_pending()) {
        uint32_t v = env.site_controller();
        if (v != H(CM2_HB_SITE_VALUE))
            ACT(3, "Site controller value %s.\n", site_value_text(v));
        HS(CM2_HB_SITE_VALUE, v);
    }
    log_heartbeat(CL_LOG_ACTION, 3, "Sending", hb(), log);
    if (env.send(recipients.data(), uint32_t(recipients.size()), hb(), uint32_t(hb_buf->size()), log) != 0)
        EXT(1, "Failed to send heartbeat\n");
    reset_heartbeat_timer_normal();
}

void allocate_heartbeat(cl_clogh *log)
{
    (void)log;
    uint32_t largest = 0;
    for (cm2_member *m : cfg->members)
        largest = std::max(largest, m->id);
    uint32_t L = cm2_mask_length(largest);
    auto *nb = new std::vector<uint8_t>(CM2_HB_HEADER_LEN + 2 * L, 0);
    std::vector<uint8_t> *old = hb_buf;
    if (old)
        std::memcpy(nb->data(), old->data(), CM2_HB_HEADER_LEN);
    uint8_t *b = nb->data();
    cm2_hb_set(b, CM2_HB_VERSION, CM2_HB_WIRE_VERSION);
    cm2_hb_set(b, CM2_HB_SENDER, cfg->local_member_id);
    cm2_hb_set(b, CM2_HB_REFORM_REQUEST, 0);
    cm2_hb_set(b, CM2_HB_ACTIVE_MASK_OFFSET, CM2_HB_HEADER_LEN);
    cm2_hb_set(b, CM2_HB_ACTIVE_MASK_LENGTH, L);
    cm2_hb_set(b, CM2_HB_HEALTH_MASK_OFFSET, CM2_HB_HEADER_LEN + L);
    cm2_hb_set(b, CM2_HB_HEALTH_MASK_LENGTH, L);
    if (old) {
        const uint8_t *ob = old->data();
        uint32_t oL = cm2_hb_get(ob, CM2_HB_ACTIVE_MASK_LENGTH);
        uint32_t n = std::min(L, oL);
        std::memcpy(b + CM2_HB_HEADER_LEN, ob + CM2_HB_HEADER_LEN, n);
        std::memcpy(b + CM2_HB_HEADER_LEN + L, ob + CM2_HB_HEADER_LEN + oL, n);
    }
    b[CM2_HB_HEADER_LEN + cfg->local_member_id / 8] |= uint8_t(1u << (cfg->local_member_id % 8));
    b[CM2_HB_HEADER_LEN + L + cfg->local_member_id / 8] |= uint8_t(1u << (cfg->local_member_id % 8));
    hb_buf = nb;
    if (old) {
        if (coord_hb == old->data())
            coord_hb = nb->data();
        delete old;
    }
    local_member->latest = hb();
    recipients.clear();
    for (cm2_member *m : cfg->members)
        if (m->id != cfg->local_member_id)
            recipients.push_back(m->id);
}

// ---- leaving ----------------------------------------------------------------------------------------

void finish_shutdown(cl_clogh *log)
{
    notify_membership(log);
    if (cm_queue)
        cl_quorum_unsubscribe(cm_queue, nullptr, log);
    env.unbind(log);
    env.timer_stop(T_HB, 0, 0);
    env.timer_stop(T_HALT, 0, 0);
    for (cm2_member *m : cfg->members) {
        env.timer_stop(T_MEMBER, int32_t(m->id), 0);
        env.timer_stop(T_HEALTH, int32_t(m->id), 0);
    }
    local_member->latest = nullptr;
    delete hb_buf;
    hb_buf = nullptr;
    coord_hb = nullptr;
    recipients.clear();
    subscriptions.clear();
    cm2_parameters_unconfigure();
    delete_config(cfg);
    cfg = nullptr;
    local_member = nullptr;
    shutdown_completed = true;
    ACT(1, "Membership has finished halting\n");
}

void timer_pop(const char *name, int32_t index, cl_clogh *log)
{
    if (!std::strcmp(name, T_HB)) {
        send_heartbeat(log);
    } else if (!std::strcmp(name, T_MEMBER)) {
        cm2_member *m = lookup(uint32_t(index));
        if (!m || !(in_view(m->id) || joining(m)) || m->safety_state == CM2_ISOLATING)
            return;
        EXT(0, "Timed out %s (%u)\n", m->name.c_str(), m->id);
        lost_heartbeat(m, log);
        if (lstate() != CM2_HALTING) {
            reset_heartbeat("lost member", log);
            if (am_coordinator())
                check_coordinator_state(log);
        }
    } else if (!std::strcmp(name, T_HEALTH)) {
        if (protocol_mode == CM2_AGGRESSIVE)
            return;
        cm2_member *m = lookup(uint32_t(index));
        if (!m || !in_view(m->id))
            return; // a pop that was already under way when the member left
        EVT(0, "Member %s seems unhealthy, not receiving heartbeats from it.\n", m->name.c_str());
        m->unhealthy_sequence = H(CM2_HB_SAFETY_SEQUENCE);
        set_healthy(m->id, false);
        reset_heartbeat_timer_immediate();
    } else if (!std::strcmp(name, T_ALIGN)) {
        lock_retry_held = false;
        if (lstate() != CM2_ALIGNING)
            return;
        reset_heartbeat_timer_immediate();
        if (am_coordinator()) {
            remove_non_aligning_members(log);
            if (!is_membership_aligned(log))
                align_membership(log);
            cm2_set_state(CM2_ALIGNED, log);
            set_alignment(log);
            ACT(3, "Waiting for everybody to get aligned for %f seconds\n", secs(H(CM2_HB_AMT)));
            env.timer_start(T_ALIGNED, 0, H(CM2_HB_AMT));
            check_coordinator_state(log);
        } else {
            ACT(0, "Timed out alignment, restarting\n");
            reset_heartbeat("alignment timeout", log);
            reset_align_timer(log);
        }
    } else if (!std::strcmp(name, T_ALIGNED)) {
        reset_heartbeat("aligned timeout", log);
        if (am_coordinator())
            check_coordinator_state(log);
    } else if (!std::strcmp(name, T_QUIESCE)) {
        if (lstate() != CM2_QUIESCING) {
            ACT(3, "Quiescence timeout while %s\n", sname(lstate()));
            return;
        }
        cm2_set_state(CM2_QUIESCED, log);
        quiescence_achieved(log);
        reset_heartbeat_timer_immediate();
        if (am_coordinator())
            check_coordinator_state(log);
    } else if (!std::strcmp(name, T_SAFETY)) {
        EXT(0, "Quorum lost. Exiting now.\n");
        env.exit_daemon(1);
    } else if (!std::strcmp(name, T_SEQ)) {
        if (!sequence_update_waited) {
            if (uint32_t wait = wait_for_silent_members()) {
                sequence_update_waited = true;
                ACT(1, "Sequence update timeout: waiting %f seconds for the health of a silent member.\n",
                    secs(wait));
                env.timer_start(T_SEQ, 0, wait);
                return;
            }
        }
        evict_unhealthy_members(log);
        if (shutdown_completed)
            return;
        reset_heartbeat("Member(s) failed", log);
        if (am_coordinator())
            check_coordinator_state(log);
    } else if (!std::strcmp(name, T_HALT)) {
        FATAL("Halt timed out");
    } else {
        FATAL("unknown timer");
    }
}

struct locker {
    locker() { hm_thread_mutex_lock(&cm2_lock); }
    ~locker() { hm_thread_mutex_unlock(&cm2_lock); }
};

} // namespace

// ---- entry points -----------------------------------------------------------------------------------------

void cm2_set_env(const cm2_env *e) { env = e ? *e : cm2_default_env; }
void cm2_set_kill_hooks(const cm2_kill_hooks *h) { kill_hooks = h ? *h : cm2_kill_hooks{}; }

void cm2_set_state(uint32_t state, cl_clogh *log)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    double lasted = state_entered_set ? (now.tv_sec - state_entered.tv_sec) + (now.tv_nsec - state_entered.tv_nsec) / 1e9 : 0;
    ACT(3, "Membership was %s for %f seconds\n", sname(lstate()), lasted);
    state_entered = now;
    state_entered_set = true;
    if (state > CM2_STABLE || !transition_allowed(lstate(), state))
        FATAL("Incorrect Cluster Membership Protocol state transition");
    HS(CM2_HB_STATE, state);
    if (am_coordinator())
        HS(CM2_HB_STATE_SEQUENCE, H(CM2_HB_STATE_SEQUENCE) + 1);
    ACT(3, "Membership is %s at state sequence %u for coordinator %u with %s\n", sname(state),
        H(CM2_HB_STATE_SEQUENCE), H(CM2_HB_COORDINATOR), mask_text(hb(), false).c_str());
}

int cm2_handle_quorum_state(uint32_t state, uint32_t sequence, cl_clogh *log)
{
    if (state == CL_QUORUM_NEEDS_RESET) {
        if (sequence != 0)
            FATAL("quorum reset request with a sequence");
        if (lstate() > CM2_ALIGNED && am_to_be_coordinator(log)) {
            ACT(0, "Requesting Cluster reform to initalize quorum device.\n");
            reset_heartbeat("quorum module reset request", log);
            check_coordinator_state(log);
        }
        return 0;
    }
    if (sequence != H(CM2_HB_LOCK_SEQUENCE))
        return 0;
    switch (state) {
    case CL_QUORUM_SATISFIED:
        if (lstate() != CM2_LOCKING) {
            ACT(3, "Quorum satisfied while %s, ignoring\n", sname(lstate()));
            return 0;
        }
        cm2_set_state(CM2_LOCKED, log);
        quiescence_setup(log);
        if (am_coordinator()) {
            start_advancing_safety_time(log);
            check_coordinator_state(log);
        }
        return 1;
    case CL_QUORUM_UNUSABLE:
    case CL_QUORUM_USABLE:
        return 0;
    case CL_QUORUM_DENIED:
    case CL_QUORUM_FAILED: {
        ACT(3, "Failed to achieve quorum while %s, restarting\n", sname(lstate()));
        bool formed = H(CM2_HB_INCARNATION) != 0;
        if (formed && long_lived_node && !smart_quorum_testing_in_progress)
            FATAL("Long lived node lost quorum.");
        if (state == CL_QUORUM_DENIED && formed) {
            ACT(0, "Deamon suspended as it lost the quorum.\n");
            env.halt(smart_quorum_testing_in_progress ? -99 : -1);
            return 0;
        }
        if (lstate() != CM2_HALTING) {
            if (log_quorum_message)
                ACT(0, "Quorum failed or denied.\n");
            if (!formed && am_coordinator()) {
                ACT(3, "Holding the next lock until the align timer pops or a member joins\n");
                lock_retry_held = true;
            }
            reset_heartbeat("quorum failed", log);
        }
        return 0;
    }
    case CL_QUORUM_IN_PROGRESS:
        if (lstate() != CM2_LOCKING)
            ACT(0, "Quorum in progress while %s\n", sname(lstate()));
        return 0;
    default:
        FATAL("Unexpected quorum state");
    }
}

void cm2_handler(cl_event *event)
{
    cl_clogh *log = nullptr;
    int type = cl_get_event_type(event);
    if (type == CL_GMSG_REQUEST_EVENT) {
        auto *req = static_cast<gmsg_request *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        cm2_receive(req, log);
    } else if (type == CL_QUORUM_EVENT) {
        auto *q = static_cast<cl_quorum_event *>(cl_get_event(event));
        cm2_quorum_event(q->state, q->sequence, log);
    } else if (type == CL_TIMER2_EVENT) {
        auto *t = static_cast<cl_timer2_event *>(cl_get_event(event));
        cm2_timer_pop(t->name, t->index, log);
    } else {
        locker l;
        if (!shutdown_completed)
            FATAL("Unexpected event");
    }
    cl_delete_event(event);
}

void cm2_receive(gmsg_request *req, cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !cfg || !hb_buf) {
        cl_gmsg_delete_request(&req);
        return;
    }
    auto *data = static_cast<const uint8_t *>(req->data);
    if (cm2_check_datagram(data, req->data_length, req->sender, log) != 0) {
        cl_gmsg_delete_request(&req);
        return;
    }
    log_heartbeat(CL_LOG_FREQUENT_ACTION, 4, "Received", data, log);
    uint32_t v = cm2_hb_get(data, CM2_HB_VERSION), s = cm2_hb_get(data, CM2_HB_SENDER),
             st = cm2_hb_get(data, CM2_HB_STATE);
    cm2_member *m = nullptr;
    if (v != CM2_HB_WIRE_VERSION)
        ACT(3, "Received incorrect heartbeat version (%d), ignoring\n", v);
    else if (s == local_id())
        ;
    else if (st < 1 || st > 8)
        ACT(3, "Dropping undecipherable heartbeat message from %u with state %d \n", s, st);
    else if (!(m = lookup(s)))
        ACT(1, "Received a HB message from unknown member %u, discarding\n", s);
    if (!m) {
        cl_gmsg_delete_request(&req);
        return;
    }
    // An ACTIVE member that follows another coordinator while this node leads a formed view.
    if (am_coordinator() && lstate() >= CM2_LOCKED && in_view(s) && m->align_state == CM2_INCLUDED &&
        m->safety_state == CM2_ACTIVE && cm2_hb_get(data, CM2_HB_COORDINATOR) != local_id() &&
        cm2_hb_get(data, CM2_HB_STATE) >= CM2_LOCKED) {
        ACT(0, "Member %u follows coordinator %u, not this node; removing it from membership\n", s,
            cm2_hb_get(data, CM2_HB_COORDINATOR));
        cl_gmsg_delete_request(&req);
        lost_heartbeat(m, log);
        reset_heartbeat("member follows another coordinator", log);
        check_coordinator_state(log);
        return;
    }
    process_heartbeat(m, req, data, log);
}

void cm2_quorum_event(uint32_t state, uint32_t sequence, cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !hb_buf)
        return;
    cm2_handle_quorum_state(state, sequence, log);
}

void cm2_timer_pop(const char *name, int32_t index, cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !hb_buf)
        return;
    timer_pop(name, index, log);
}

void cl_cm2_init(cl_clogh *log)
{
    if (!lock_made) {
        hm_thread_mutex_init(&cm2_lock, 0);
        lock_made = true;
    }
    cm_queue = cl_create_event_queue("cm", cm2_handler, 1);
    if (!cm_queue)
        FATAL("cannot create the cm queue");
    subscriptions.clear();
    shutdown_completed = false;
    protocol_mode = CM2_MODE_NONE;
    immediate_pending = false;
    lock_retry_held = false;
    state_entered_set = false;
    cl_quorum_subscribe(cm_queue, nullptr, log);
}

namespace {

struct parsed_member {
    std::string name;
    uint32_t id;
};

bool parse_u32(const char *s, uint32_t *out)
{
    if (!s || !*s)
        return false;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = strtoull(s, &end, 10);
    if (errno || *end || v > UINT32_MAX || s[0] == '-')
        return false;
    *out = uint32_t(v);
    return true;
}

} // namespace

int cl_cm2_configure(yo *map, uint32_t local_member_id, cl_clogh *log)
{
    locker l;
    if (shutdown_completed)
        return 0;
    const char *mt_text = map ? yo_get_string(map, "member_timeout") : nullptr;
    double mt = mt_text ? strtod(mt_text, nullptr) : 0;
    if (!(mt > 0) || mt * 1e6 > UINT32_MAX) {
        EXT(0, "Refusing membership configuration: member timeout \"%s\"\n", mt_text ? mt_text : "");
        return EINVAL;
    }
    std::vector<parsed_member> pm;
    yo *members = yo_map_get(map, "members");
    if (!members || !yo_is_list(members)) {
        EXT(0, "Refusing membership configuration: no members list\n");
        return EINVAL;
    }
    cl_list2 *list = yo_get_list(members);
    for (cl_list2_element *e = cl_list2_first(list); e; e = cl_list2_next(e)) {
        yo *y = static_cast<yo *>(cl_list2_element_get_data(e));
        uint32_t id = 0;
        const char *name = yo_is_map(y) ? yo_get_string(y, "name") : nullptr;
        if (!yo_is_map(y) || !name || !parse_u32(yo_get_string(y, "id"), &id) || id == 0) {
            EXT(0, "Refusing membership configuration: a members entry without name or with a bad id\n");
            return EINVAL;
        }
        for (const parsed_member &p : pm)
            if (p.id == id) {
                EXT(0, "Refusing membership configuration: member id %u twice\n", id);
                return EINVAL;
            }
        pm.push_back({name, id});
    }
    bool has_local = std::any_of(pm.begin(), pm.end(), [&](const parsed_member &p) { return p.id == local_member_id; });
    if (!has_local) {
        EXT(0, "Refusing membership configuration: local member %u is not configured\n", local_member_id);
        return EINVAL;
    }
    auto *nc = new cm2_config{};
    nc->local_member_id = local_member_id;
    nc->member_timeout = uint32_t(mt * 1e6);
    cm2_member *nlocal = nullptr;
    for (const parsed_member &p : pm) {
        auto *m = new cm2_member{};
        m->id = p.id;
        m->name = p.name;
        m->align_state = CM2_EXCLUDED;
        m->safety_state = CM2_INACTIVE;
        if (p.id == local_member_id) {
            nlocal = m;
            m->align_state = CM2_INCLUDING;
        }
        cm2_member *old = lookup(p.id);
        if (old) {
            std::string keep = m->name;
            *m = *old;
            m->name = keep;
            old->latest_request = old->previous_request = nullptr;
            old->latest = old->previous = nullptr;
        } else {
            ACT(3, "Member %u is %s\n", m->id, safety_state_strings[m->safety_state]);
        }
        nc->members.push_back(m);
    }
    cm2_parameters_configure(map, log);
    nc->heartbeat_interval = cm2_get_hb_interval();
    nc->safety_timeout = cm2_get_safety_time();
    nc->quiescence_timeout = cl_cm2_get_quiescence_timeout(nullptr, log);
    nc->ahb_interval = cm2_get_ahb_interval();
    nc->amt = cl_cm2_get_amt_value();
    // A software safety timer's lead comes out of the survivors' room
    // before their own deadline: it gets a third of it.
    cl_kepd_set_reset_lead_limit(cm2_get_reset_lead_limit());
    bool first = cfg == nullptr, changed = false;
    if (cfg) {
        for (const cm2_member *m : nc->members)
            if (!std::any_of(cfg->members.begin(), cfg->members.end(), [&](cm2_member *o) { return o->name == m->name; })) {
                EVT(0, "Online Config - Successfully %s node %s with id %d.\n", "added", m->name.c_str(), m->id);
                changed = true;
            }
        for (const cm2_member *m : cfg->members)
            if (!std::any_of(nc->members.begin(), nc->members.end(), [&](cm2_member *o) { return o->name == m->name; })) {
                EVT(0, "Online Config - Successfully %s node %s with id %d.\n", "deleted", m->name.c_str(), m->id);
                changed = true;
            }
        // members whose id changed under the same name count as a change of the member set too
        for (const cm2_member *m : nc->members)
            if (!lookup(m->id))
                changed = true;
        if (cfg->members.size() != nc->members.size())
            changed = true;
        delete_config(cfg);
    }
    cfg = nc;
    local_member = nlocal;
    ACT(0, "Member Timeout is %.2f seconds.\n", cfg->member_timeout / 1e6);
    ACT(0, "Max reformation duration is %.2f seconds.\n", cfg->quiescence_timeout / 1e6);
    ACT(3, "CM2 config; Members:%d, AMT:%d, HBI:%d, AHBI:%d, ST:%d\n", int(cfg->members.size()), cfg->amt,
        cfg->heartbeat_interval, cfg->ahb_interval, cfg->safety_timeout);
    if (first || changed)
        allocate_heartbeat(log);
    else
        local_member->latest = hb();
    if (first)
        set_heartbeat_parameters(log);
    else {
        bool alone = true;
        for (cm2_member *m : cfg->members)
            if (m != local_member && in_view(m->id))
                alone = false;
        if (alone)
            set_heartbeat_parameters(log);
    }
    // The coordinator heartbeat must point into a live record (the old ones are gone).
    cm2_member *c = lookup(H(CM2_HB_COORDINATOR));
    coord_hb = (c && c != local_member && c->latest) ? c->latest : hb();
    if (!first && changed && lstate() == CM2_STABLE && am_to_be_coordinator(log)) {
        ACT(0, "Requesting cluster reformtion for configuration change.\n");
        reset_heartbeat("configuration change", log);
        if (am_coordinator())
            check_coordinator_state(log);
    }
    return 0;
}

void cl_cm2_start(cl_clogh *log)
{
    locker l;
    if (!cfg || shutdown_completed)
        return;
    env.bind(cm_queue, log);
    coord_hb = hb();
    reset_heartbeat("starting", log);
    reset_heartbeat_timer_immediate();
    if (cfg->members.size() == 1)
        check_coordinator_state(log);
}

int cl_cm2_reset(cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !hb_buf || lstate() != CM2_STABLE)
        return -1;
    ACT(0, "Requesting cluster reformation for synchronization\n");
    reform_cluster("external reset", log);
    return 0;
}

void cl_cm2_set_incarnation(uint32_t incarnation, cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !hb_buf)
        return;
    if (H(CM2_HB_INCARNATION) < incarnation && am_to_be_coordinator(log)) {
        HS(CM2_HB_INCARNATION, incarnation);
        reset_heartbeat("external incarnation set", log);
        check_coordinator_state(log);
    }
}

void cl_cm2_start_shutdown(cl_clogh *log)
{
    locker l;
    if (shutdown_completed || !hb_buf)
        return;
    EVT(0, "Member %s halting.\n", local_member->name.c_str());
    cm2_set_state(CM2_HALTING, log);
    cancel_safety_timer(log);
    env.root_disk_monitor_off();
    for (const char *t : {T_ALIGN, T_QUIESCE, T_ALIGNED, T_SEQ})
        env.timer_stop(t, 0, 1);
    restart_member_timers(log);
    bool alone = true;
    for (cm2_member *m : cfg->members)
        if (m != local_member && in_view(m->id))
            alone = false;
    if (alone) {
        finish_shutdown(log);
        return;
    }
    env.timer_start(T_HALT, 0, uint32_t(std::min<uint64_t>(3ull * cfg->quiescence_timeout, UINT32_MAX)));
    start_amt_mode(log);
    reset_heartbeat_timer_immediate();
}

void cl_cm2_subscribe(cl_event_queue *queue, void *key, cl_clogh *log)
{
    locker l;
    for (const subscription &s : subscriptions)
        CL_CASSERT(log, CL_MOD_CLM, !(s.queue == queue && s.key == key));
    subscriptions.push_back({queue, key});
}

void cl_cm2_unsubscribe(cl_event_queue *queue, void *key)
{
    locker l;
    subscriptions.erase(std::remove_if(subscriptions.begin(), subscriptions.end(),
                                       [&](const subscription &s) { return s.queue == queue && s.key == key; }),
                        subscriptions.end());
}

uint32_t cl_cm2_local_member_id(void) { return cfg ? cfg->local_member_id : 0; }

uint32_t cl_cm2_get_initial_incarnation(uint32_t member_id, cl_clogh *log)
{
    (void)log;
    locker l;
    if (shutdown_completed || !cfg)
        return 0;
    if (member_id == local_id())
        return H(CM2_HB_INITIAL_INCARNATION);
    cm2_member *m = lookup(member_id);
    return m && m->latest ? cm2_hb_get(m->latest, CM2_HB_INITIAL_INCARNATION) : 0;
}

int cl_cm2_is_shutdown_completed(void) { return shutdown_completed ? 1 : 0; }
int cl_cm2_is_cluster_stable(void)
{
    locker l;
    return hb_buf && lstate() == CM2_STABLE ? 1 : 0;
}

int cl_cm2_is_member_active(const cl_cm2_membership_event *e, uint32_t id)
{
    for (cl_list2_element *x = cl_list2_first(e->active_member_ids); x; x = cl_list2_next(x))
        if (CL_QUORUM_ID(cl_list2_element_get_data(x)) == id)
            return 1;
    return 0;
}

void cl_cm2_member_id_list_to_string(cl_list2 *ids, cl_var_buf *buf)
{
    for (cl_list2_element *x = cl_list2_first(ids); x; x = cl_list2_next(x))
        cl_append_to_var_buf(buf, " %u", CL_QUORUM_ID(cl_list2_element_get_data(x)));
}

void cl_cm2_membership_event_to_string(const cl_cm2_membership_event *e, cl_var_buf *buf)
{
    cl_append_to_var_buf(buf, "membership at %u is %s (coordinator %d) includes:", e->incarnation,
                         membership_state_strings[e->state < 4 ? e->state : 0], e->coordinator);
    cl_cm2_member_id_list_to_string(e->active_member_ids, buf);
    cl_append_to_var_buf(buf, " excludes:");
    cl_cm2_member_id_list_to_string(e->inactive_member_ids, buf);
}

void cl_cm2_delete_membership_event(void *p)
{
    auto *e = static_cast<cl_cm2_membership_event *>(p);
    if (!e)
        return;
    cl_list2_delete(&e->active_member_ids);
    cl_list2_delete(&e->inactive_member_ids);
    free(e);
}

void cl_cm2_cleanup(cl_clogh *log)
{
    {
        locker l;
        if (cm_queue)
            cl_quorum_unsubscribe(cm_queue, nullptr, log);
        delete_config(cfg);
        cfg = nullptr;
        local_member = nullptr;
        delete hb_buf;
        hb_buf = nullptr;
        coord_hb = nullptr;
        recipients.clear();
        subscriptions.clear();
        shutdown_completed = false;
        protocol_mode = CM2_MODE_NONE;
        immediate_pending = false;
        lock_retry_held = false;
        sequence_updates_in_amt = 0;
        state_entered_set = false;
    }
    if (cm_queue)
        cl_delete_event_queue(cm_queue);
    cm_queue = nullptr;
}

int cl_safety_time_off(void)
{
    cl_clog(nullptr, CL_LOG_ACTION, 1, CL_MOD_CLM, "cl_safety_time_off (cm2)\n");
    cl_kepd_set_safety_off();
    return 0;
}

int cl_safety_time_on(void)
{
    cl_kepd_set_safety_on();
    return 0;
}

void cl_kill(uint32_t node_id, int reason, const char *text)
{
    if (kill_hooks.kill) {
        kill_hooks.kill(node_id, reason, text);
        return;
    }
    if (node_id != 0 && node_id != cl_cm2_local_member_id()) {
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "No kill module: cannot kill node %u (%s)\n", node_id,
                text ? text : "");
        return;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "No kill module: halting this daemon (%d, %s)\n", reason,
            text ? text : "");
    env.halt(1);
}

void cl_kill_failfast(const char *text)
{
    if (kill_hooks.kill_failfast) {
        kill_hooks.kill_failfast(text);
        return;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_CLM, "No kill module: resetting the node (%s)\n", text ? text : "");
    env.halt(-1);
}

const uint8_t *cm2_local_heartbeat(uint32_t *length)
{
    if (length)
        *length = hb_buf ? uint32_t(hb_buf->size()) : 0;
    return hb_buf ? hb_buf->data() : nullptr;
}
uint32_t cm2_local_state(void) { return hb_buf ? lstate() : CM2_NA; }
uint32_t cm2_protocol_mode(void) { return protocol_mode; }
cm2_member *cm2_lookup_member(uint32_t id) { return lookup(id); }
const cm2_config *cm2_current_config(void) { return cfg; }
