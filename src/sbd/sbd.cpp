// Split-brain detection: the queue "sbd", its status, message and timer
// handlers, and the node reset.
#include "sbd/sbd.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "cm2/hxcored_cm2.h"
#include "gmsg/gmsg.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

#define LOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), CL_MOD_CLM, __VA_ARGS__)
#define ACT(lvl, ...) LOG(CL_LOG_ACTION, lvl, __VA_ARGS__)

cl_event_queue *sbd_event_queue;
std::vector<uint32_t> sbd_non_member_node_ids;
int sbd_shutdown_in_progress;

namespace {

std::vector<uint8_t> sbd_status_data; // empty: none stored
tsb sbd_status_time;

int d_send(const uint32_t *ids, uint32_t n, const void *data, uint32_t size)
{
    return cl_comm_send_e(1, SBD_REMOTE_PORT, ids, n, data, size, 0, SBD_SEND_FLAGS, nullptr, nullptr);
}
void d_timer_start(const char *name, uint32_t usec, cl_event_queue *q) { cl_timer2_start_e(name, usec, q, nullptr); }
void d_timer_stop(const char *name) { cl_timer2_stop(name); }
// The reset deadline is final: an armed deadline later than it is pulled in,
// and no heartbeat update moves it out again afterwards.
int d_update(uint64_t hi, uint64_t low)
{
    tsb now{};
    if (cl_kepd_query_current_time(&now) != 0)
        return -1;
    const tsb deadline{hi, low};
    long hz = get_hz();
    uint64_t ticks = (hi == 0 && now.tsb_hi == 0 && tsb_cmp(deadline, now) > 0) ? low - now.tsb_low : 0;
    uint64_t usec = hz > 0 ? ticks * 1000000u / uint64_t(hz) : 0;
    return cl_kepd_force_toc_within(uint32_t(usec > UINT32_MAX ? UINT32_MAX : usec));
}
void d_fatal(const char *reason) { CL_CABORT(CL_MOD_CLM, reason); }

sbd_env env_in_force;
bool env_set;
const sbd_env &env()
{
    if (!env_set) {
        env_in_force = sbd_default_env;
        env_set = true;
    }
    return env_in_force;
}

// The global part and items of a status value, checked against its size:
// a whole container, a global part of at least 104 bytes, items of at least
// 72 bytes. False when it is not such a value.
struct view {
    uint8_t *global = nullptr;
    std::vector<uint8_t *> items;
};

bool read_value(uint8_t *data, uint32_t size, view *v)
{
    if (pt_check_received(data, size) != 0)
        return false;
    if (pt_get_global_size(data) < CS_GLOBAL_SIZE || pt_get_item_size(data) < CS_ITEM_SIZE)
        return false;
    v->global = static_cast<uint8_t *>(pt_get_global(data));
    if (v->global == nullptr)
        return false;
    uint32_t n = pt_get_num_items(data);
    for (uint32_t i = 0; i < n; i++) {
        auto *it = static_cast<uint8_t *>(pt_get_item(data, i));
        if (it == nullptr)
            return false;
        v->items.push_back(it);
    }
    return true;
}

uint32_t item_state(const uint8_t *it) { return hm_get_be32(it + CS_I_STATE); }
uint32_t item_id(const uint8_t *it) { return hm_get_be32(it + CS_I_NODE_ID); }

std::string active_names(const view &v)
{
    std::string s;
    for (const uint8_t *it : v.items)
        if (item_state(it) == 1) {
            char name[CS_NAME_LEN + 1] = {};
            memcpy(name, it + CS_I_NODE_NAME, CS_NAME_LEN);
            s += " ";
            s += name;
        }
    return s;
}

void send_message()
{
    ACT(5, "Sending membership detection message\n");
    if (env().send(sbd_non_member_node_ids.data(), uint32_t(sbd_non_member_node_ids.size()), sbd_status_data.data(),
                   uint32_t(sbd_status_data.size())) != 0) {
        int err = errno;
        ACT(err == ENOTCONN ? 1 : 0, "Failed to send message, %s %d. errno %d\n", __FILE__, __LINE__, err);
    }
}

void start_timer()
{
    tsb now{};
    if (env().now(&now) != 0) {
        ACT(0, "Failed to get current time, %s %d \n", __FILE__, __LINE__);
        return;
    }
    tsb d = tsb_sub(now, sbd_status_time);
    uint64_t ticks = d.tsb_hi != 0 ? UINT64_MAX : d.tsb_low;
    long hz = env().hz();
    long elapsed = hz > 0 ? long(ticks / uint64_t(hz)) : 0;
    uint32_t period = elapsed > 300 ? 300 : elapsed > 10 ? 10 : 1;
    ACT(5, "Starting membership detection timer for %u seconds (after %ld)\n", period, elapsed);
    env().timer_start(SBD_TIMER_NAME, period * 1000000u, sbd_event_queue);
}

void start_toc()
{
    tsb now{};
    if (env().now(&now) == 0) {
        long hz = env().hz();
        uint64_t usec_per_tick = hz > 0 ? 1000000u / uint64_t(hz) : 1;
        uint64_t ticks = usec_per_tick ? SBD_RESET_USEC / usec_per_tick : 0;
        tsb deadline = tsb_add_ticks(now, ticks);
        if (env().update_safety_time(deadline.tsb_hi, deadline.tsb_low) != 0)
            LOG(CL_LOG_EVENT, 0, "Could not enable safety time.\n");
    } else {
        LOG(CL_LOG_EVENT, 0, "Could not enable safety time.\n");
    }
    env().fatal("FATAL MEMBERSHIP ERROR DETECTED");
}

} // namespace

const sbd_env sbd_default_env = {
    cl_kepd_query_current_time, get_hz, d_send, d_timer_start, d_timer_stop, d_update, d_fatal, st_done,
};

void sbd_set_env(const sbd_env *e)
{
    env_in_force = e ? *e : sbd_default_env;
    env_set = true;
}

void sbd_status_value(const void *value, uint32_t size)
{
    tsb now{};
    if (env().now(&now) != 0) {
        ACT(0, "Failed to get current time, %s %d \n", __FILE__, __LINE__);
        return;
    }
    std::vector<uint8_t> copy(static_cast<const uint8_t *>(value), static_cast<const uint8_t *>(value) + size);
    view v;
    if (!read_value(copy.data(), size, &v)) {
        ACT(0, "Failed, invalid status entry, %s %d\n", __FILE__, __LINE__);
        return;
    }
    sbd_status_time = now;
    sbd_non_member_node_ids.clear();
    for (const uint8_t *it : v.items)
        if (item_state(it) != 1)
            sbd_non_member_node_ids.push_back(item_id(it));
    sbd_status_data = std::move(copy);
    if (sbd_non_member_node_ids.empty()) {
        env().timer_stop(SBD_TIMER_NAME);
    } else {
        send_message();
        start_timer();
    }
}

void sbd_timer_pop(void)
{
    if (sbd_non_member_node_ids.empty())
        return;
    send_message();
    start_timer();
}

void sbd_message(uint32_t sender, const void *data, uint32_t size)
{
    if (sbd_status_data.empty())
        return;
    std::vector<uint8_t> recv(static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + size);
    std::vector<uint8_t> mine = sbd_status_data;
    view r, l;
    read_value(mine.data(), uint32_t(mine.size()), &l);
    bool usable = data != nullptr && read_value(recv.data(), size, &r) &&
                  hm_get_be32(r.global + 8) <= 3 &&
                  hm_get_be32(r.global + CS_G_CLUSTER_ID) == hm_get_be32(l.global + CS_G_CLUSTER_ID);
    // Only a configured non-member that is a member on its own side counts.
    bool from_non_member = false;
    for (uint32_t id : sbd_non_member_node_ids)
        if (id == sender)
            from_non_member = true;
    bool sender_active = false;
    if (usable)
        for (const uint8_t *it : r.items) {
            if (hm_get_be32(it + 8) > 3)
                usable = false;
            else if (item_id(it) == sender && item_state(it) == 1)
                sender_active = true;
        }
    if (!usable || !from_non_member || !sender_active) {
        ACT(1, "Ignoring membership detection message, %s %d\n", __FILE__, __LINE__);
        return;
    }
    for (const uint8_t *li : l.items) {
        if (item_state(li) != 1)
            continue;
        for (const uint8_t *ri : r.items)
            if (item_state(ri) == 1 && item_id(ri) == item_id(li)) {
                ACT(1, "Received a different list of members from node %d, continuing\n", int(sender));
                ACT(1, "Remote members: %s\n", active_names(r).c_str());
                ACT(1, "Local members: %s\n", active_names(l).c_str());
                return;
            }
    }
    LOG(CL_LOG_INTERNAL_ERROR, 0, "Hexmoor fatal error in membership, %s %d\n", __FILE__, __LINE__);
    LOG(CL_LOG_INTERNAL_ERROR, 0, "Remote members: %s\n", active_names(r).c_str());
    LOG(CL_LOG_INTERNAL_ERROR, 0, "Local members: %s\n", active_names(l).c_str());
    // The other side may not have heard from this one yet: one last
    // announcement, so that it resets too.
    send_message();
    start_toc();
}

void sbd_event_handler(cl_event *event)
{
    int type = cl_get_event_type(event);
    if (sbd_shutdown_in_progress) {
        if (type == CL_STATUS_EVENT) {
            auto *r = static_cast<st_request *>(cl_get_event(event));
            cl_set_event(event, nullptr, nullptr);
            env().done(r);
        }
        cl_delete_event(event);
        return;
    }
    switch (type) {
    case CL_STATUS_EVENT: {
        auto *r = static_cast<st_request *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        if (r->type != CM2_STATUS_TYPE || r->name == nullptr || strcmp(r->name, CLUSTER_STATUS_NAME) != 0)
            ACT(0, "Failed, invalid status entry, %s %d\n", __FILE__, __LINE__);
        else if (r->value != nullptr)
            sbd_status_value(r->value, r->value_size);
        env().done(r);
        break;
    }
    case CL_REMOTE_MSG_EVENT: {
        auto *m = static_cast<cl_comm_msg_t *>(cl_get_event(event));
        sbd_message(m->node_id, m->data, m->data_length);
        break;
    }
    case CL_TIMER2_EVENT:
        sbd_timer_pop();
        break;
    default:
        ACT(0, "failed, unexpected event, %s %d\n", __FILE__, __LINE__);
    }
    cl_delete_event(event);
}

void sbd_init(void)
{
    sbd_event_queue = cl_create_event_queue("sbd", sbd_event_handler, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(NULL, CL_MOD_CLM, sbd_event_queue != NULL);
    int ret = cl_comm_bind_e(1, SBD_REMOTE_PORT, sbd_event_queue);
    CL_CASSERT(NULL, CL_MOD_CLM, ret == 0);
    ret = st_set_callback_e(0, CM2_STATUS_TYPE, CLUSTER_STATUS_NAME, 10, nullptr, sbd_event_queue, 0);
    CL_CASSERT(NULL, CL_MOD_CLM, ret == 0);
}

void sbd_shutdown(cl_chain *chain, cl_chain_link *link, void *)
{
    sbd_shutdown_in_progress = 1;
    env().timer_stop(SBD_TIMER_NAME);
    cl_chain_link_done(chain, link);
}

void sbd_reset_for_test(void)
{
    sbd_status_data.clear();
    sbd_non_member_node_ids.clear();
    sbd_status_time = tsb{};
    sbd_shutdown_in_progress = 0;
}
