// Feeds arbitrary bytes to the package manager as group messaging delivers
// them on remote port 2, in a coordinator view the input chooses. The
// first byte chooses the form:
//   bit 0 clear: a request (the rest), bit 1 = the sender waits;
//   bit 0 set:   a reply set: byte 1 chooses the op of the key (one of the
//                ops the manager sends with replies), byte 2 the package
//                (bit 0: package 7, bit 1: no such package, else 8), an
//                older incarnation (bit 2), package 7 under an online
//                change (bit 3), any online change (bit 4); byte 3 % 4
//                replies follow, the rest split evenly among them, each
//                part's first byte choosing its transport status.
// Bytes 1-3 (the form's bytes follow them) are the coordinator's view of
// both packages, so that a notification or reply meets the states that a
// package can be in when it arrives (all zero: nobody owns either):
//   byte 1: bits 0-1 the owner of package 7 (0 none, else node 1-3), bits
//           2-5 its state there (kOwned), bit 6 inquiries find owners
//           (else they update), bit 7 the owner (or node 1) in
//           maintenance mode;
//   byte 2: the coordinator state of package 7 (bits 0-3) and of package
//           8 (bits 4-7), P_COORD_NONE plus the value;
//   byte 3: package 8's state on node 2 (bits 0-3) and node 3 (bits 4-7)
//           (kMulti).
// The manager holds two packages (7: failover on nodes 1-3, 8: multi-node
// on nodes 2 and 3); its outward calls accept everything and send nothing.
// This node (1) is the active coordinator and node 2, the sender, the
// package coordinator, so that owner requests and notifications reach
// their handlers; bits 2-5 of the first byte of a request choose both
// packages' owner state (the scripts a start or halt hands over never
// end here).
// The reply set is also judged as the transport checks judge it. After
// each input the request in flight is taken as answered, so that the
// requests the input queued behind it are validated and sent; then parked
// replies, what is still queued and the commands are dropped, so that
// nothing outlives the input, and each input starts from its own view.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cdb/cld_config_daemon.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_private.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "statdb/statdb.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#include "pm_fuzz_world.h"

namespace {

// A reply is 92 bytes; a command's answer may carry its yo after them.
int reply(const cl_comm_msg_t *, const void *data, uint32_t length)
{
    pm_reply r{};
    if (data == nullptr || pm_reply_decode(data, length, &r) != 0)
        abort();
    // An inquiry's answer ends in a zero byte, also without a yo.
    bool bare_inquiry = r.yo_length == 0 && length == PM_REPLY_LEN + 1;
    if (length != PM_REPLY_LEN + (r.yo_length != 0 ? r.yo_length + 1 : 0) && !bare_inquiry)
        abort();
    return 0;
}

const pm_env accepting = pmfuzz::accepting(reply);

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cl_event_init();
    pm_set_env(&accepting);
    clm_local_summary_hook = pmfuzz::summary;
    bc_local_node_id = 1;
    // Inside the daemon the package manager's configuration changes go
    // through the in-daemon database calls; with no coordinator yet,
    // their begin fails as it would before the first reformation.
    cld_config_daemon_setup();
    st_init();
    cl_list_init(&p_packages);
    pm_postponed_events =
        cl_create_event_queue("Package manager pending events q", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_postponed_owner_events =
        cl_create_event_queue("Package manager pending owner events q", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    pmfuzz::add_package(7, "pkgA", P_FAILOVER_TYPE, {1, 2, 3});
    pmfuzz::add_package(8, "pkgB", P_MULTI_NODE, {2, 3});
    pm_create_status();
}

// Both packages' owner view, with no script handed over.
void owner_state(uint32_t state)
{
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        hm_free(p->p_current_script);
        p->p_current_script = nullptr;
        pm_set_w(p->p_owner_info[PO_STATE], state);
        if (p->env_yo != nullptr)
            yo_delete(&p->env_yo);
    }
}

// States a failover package's owner can hold it in, and the states of a
// multi-node package's instance; both first the state of a fresh start.
const uint32_t kOwned[] = {P_RUNNING,     P_STARTING,         P_HALTING,       P_FAILING,
                           P_HALT_WAIT,   P_FAIL_WAIT,        P_START_WAIT,    P_RECONFIGURE_WAIT,
                           P_RECONFIGURING, P_DETACHED,       P_ABORT,         P_RELOCATE_WAIT};
const uint32_t kMulti[] = {P_NOT_OWNED,  P_RUNNING,     P_STARTING,         P_HALTING,       P_FAILING,
                           P_HALT_WAIT,  P_FAIL_WAIT,   P_START_WAIT,       P_RECONFIGURE_WAIT, P_RECONFIGURING,
                           P_DETACHED,   P_ABORT,       P_RELOCATE_WAIT};
template <size_t N> uint32_t pick(const uint32_t (&table)[N], unsigned v) { return table[v % N]; }

// The coordinator's view the input chooses, set as the manager sets it
// (pm_set_p_state derives the global state), from a clean start.
void coordinator_view(const uint8_t scene[3])
{
    pm_package *a = pm_find_pkg(7), *b = pm_find_pkg(8);
    for (pm_package *p : {a, b}) {
        for (p_node *n : cf_each<p_node>(p->p_nodes)) {
            pm_set_w(n->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED);
            pm_set_w(n->node_info[PN_STATE], P_NOT_OWNED);
            pm_set_w(n->node_info[PN_RECONFIG_FAILED], 0);
            n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
            if (n->node_env_yo != nullptr)
                yo_delete(&n->node_env_yo);
        }
        pm_init_all_node_data(p);
        pm_set_w(p->p_coord_info[PC_STATE], P_NOT_OWNED);
        pm_set_w(p->p_coord_info[PC_RECONFIG_FAILED], 0);
        pm_set_w(p->p_coord_info[PC_RUNTIME_FLAGS], 0);
        p->online_inquiry = 0;
    }
    pm_set_w(a->p_coord_info[PC_OWNER], (uint32_t)-1);
    pm_set_w(b->p_coord_info[PC_OWNER], 0);
    uint32_t owner = scene[0] & 3;
    if (owner != 0) {
        pm_set_p_state(a, owner, pick(kOwned, (scene[0] >> 2) & 0xf), 0);
        pm_set_w(a->p_coord_info[PC_OWNER], owner);
    }
    if (scene[0] & 0x80) {
        p_node *n = pm_find_node(a, owner != 0 ? owner : 1);
        pm_set_w(n->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED | P_NODE_MAINTENANCE);
    }
    for (pm_package *p : {a, b})
        p->p_coord_inquiry_type = (scene[0] & 0x40) ? P_FIND_OWNER : P_DO_UPDATE;
    a->p_coord_state = P_COORD_NONE + (scene[1] & 0xf);
    b->p_coord_state = P_COORD_NONE + (scene[1] >> 4);
    pm_set_p_state(b, 2, pick(kMulti, scene[2] & 0xf), 0);
    pm_set_p_state(b, 3, pick(kMulti, scene[2] >> 4), 0);
}

void free_replies(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    hm_free(r->key);
    r->key = nullptr;
    cl_comm_free_replies(&r);
}

const uint32_t key_ops[] = {INQUIRY_REQ,      UPDATE_REQ,        START_REQ,           HALT_REQ,
                            SWITCH_ENABLED_REQ, NODE_ENABLED_REQ, RESET_RC_REQ,       HALT_WAIT_REQ,
                            FAIL_WAIT_REQ,    FAIL_REQ,          NODE_FLAG_REQ,       RUNTIME_FLAG_REQ,
                            MAINTENANCE_REQ,  RECONFIGURE_REQ,   CURRENT_SITE_ID_REQ, RECONFIG_FAILED_CLEAR_REQ,
                            P_NOTIFY_NOT_OWNER, P_NOTIFY_RUNNING, P_NOTIFY_ABORT,     P_NOTIFY_RECONFIG_FAILED_CLEAR};
const uint32_t statuses[] = {0, ECONNABORTED, ENOTCONN, EIO};

void request(const uint8_t *data, size_t size, bool waits)
{
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    m->node_id = 2;
    m->port_id = PM_REMOTE_PORT;
    m->flags = waits ? 1 : 0;
    if (size > 0) {
        m->data = hm_alloc(size); // exactly the bytes received
        memcpy(m->data, data, size);
    }
    m->data_length = uint32_t(size);
    pm_event_handler(cl_create_event(CL_REMOTE_MSG_EVENT, m, [](void *p) {
        auto *msg = static_cast<cl_comm_msg_t *>(p);
        cl_comm_free(&msg, 1);
    }));
}

void reply_set(const uint8_t *data, size_t size)
{
    if (size < 3)
        return;
    uint32_t op = key_ops[data[0] % (sizeof key_ops / sizeof key_ops[0])];
    uint8_t how = data[1];
    uint32_t count = data[2] % 4;
    data += 3;
    size -= 3;
    pm_package *a = pm_find_pkg(7);
    a->p_config_state = (how & 8) ? P_CONFIG_BUSY : P_CONFIG_NONE;
    pm_config_state = (how & 16) ? PM_CONFIG_BUSY : PM_CONFIG_NONE;
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    auto *key = static_cast<pm_reply_key *>(hm_alloc(sizeof(pm_reply_key)));
    *key = pm_reply_key{op, (how & 1) ? 7u : (how & 2) ? 99u : 8u, 0, (how & 4) ? 1u : 0u};
    r->key = key;
    r->num_replies = count;
    r->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (count + 1)));
    size_t part = count > 0 ? size / count : 0;
    for (uint32_t i = 0; i < count; i++) {
        cl_comm_msg_t &m = r->replies[i];
        m.node_id = i + 1;
        m.flags = 1;
        const uint8_t *p = data + i * part;
        if (part > 0) {
            m.status = statuses[p[0] % 4];
            if (part > 1) {
                m.data = hm_alloc(part - 1);
                memcpy(m.data, p + 1, part - 1);
                m.data_length = uint32_t(part - 1);
            }
        }
    }
    // The transport checks a reply handler makes, on the same replies.
    std::vector<cl_comm_msg_t> copy(r->replies, r->replies + count);
    pm_check_comm_replies(count, copy.data());
    pm_event_handler(cl_create_event(CL_REMOTE_REPLY_EVENT, r, free_replies));
    a->p_config_state = P_CONFIG_NONE;
    pm_config_state = PM_CONFIG_NONE;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 4)
        return 0;
    active_coordinator = 1;
    pkg_coordinator = 2;
    pm_reform_state = PM_NONE;
    owner_state(((data[0] >> 2) & 0xf) % (P_STATE_MAX + 1));
    coordinator_view(data + 1);
    if ((data[0] & 1) == 0)
        request(data + 4, size - 4, (data[0] & 2) != 0);
    else
        reply_set(data + 4, size - 4);
    for (cl_event_queue *q : {pm_postponed_events, pm_postponed_owner_events})
        while (cl_event *e = cl_first_event(q)) {
            cl_remove_event(q, e);
            cl_delete_event(e);
        }
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        // The request in flight is taken as answered: the requests queued
        // behind it meet the validators in the state the input left.
        p->p_coord_state = P_COORD_NONE;
        pm_send_next_coord_req(p);
        while (cl_event *e = cl_first_event(p->p_coord_pending_reqs)) {
            cl_remove_event(p->p_coord_pending_reqs, e);
            cl_delete_event(e);
        }
        // Commands are answered (the reply check reads the answers).
        cmd_flush_coord_cmds_queue(p, ETXTBSY);
        p->p_coord_state = P_COORD_NONE;
    }
    // Restart-count resets wait for a service daemon this world does not
    // have: their messages are let go with the input.
    pm_service_reset();
    return 0;
}
