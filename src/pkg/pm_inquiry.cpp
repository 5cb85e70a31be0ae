// The coordinator's inquiry about a package (INQUIRY_REQ to every member,
// this node included) and its two kinds of replies: after a membership
// change (P_DO_UPDATE) the replies rebuild the coordinator's whole view of
// the package; after an online configuration change (P_FIND_OWNER) they
// only say which nodes may own it.
//
// How a rebuild settles conflicting replies: each node's flags, times,
// eligibility, timer and interconnect marks and halt reason come from
// that node alone; the package globals (status version, global and
// runtime flags, current site) from the reply with the highest status
// version, the first of equals; the owner from the node that claims it.
// Two claimants of a failover package: the later one stays owner, the
// earlier one is logged, shown not owning it and halted once this node
// coordinates. A reply is outside input: a claimed state that is no
// running state of a package node, or an environment that cannot be read,
// is logged and left out.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_detach.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

const char *ptext(const pm_package *pkg) { return pm_pkg_name(pkg); }
bool multi(const pm_package *pkg) { return (pm_global_flags(pkg) & P_TYPE_MASK) != P_FAILOVER_TYPE; }
uint32_t coord_word(const pm_package *pkg, int w) { return pm_w(pkg->p_coord_info[w]); }
void set_coord_word(pm_package *pkg, int w, uint32_t v) { pm_set_w(pkg->p_coord_info[w], v); }

// The reply's words; false when it cannot be read (the transport checks
// left it with status 0 only when it holds 92 bytes).
bool decode(const cl_comm_msg_t &m, pm_reply *r)
{
    return m.data != nullptr && pm_reply_decode(m.data, m.data_length, r) == 0;
}

// Inquiry reply words 7-20 (index into pm_reply.inquiry).
enum { IQ_VERSION = 0, IQ_OWN, IQ_STATE, IQ_GFLAGS, IQ_LFLAGS, IQ_WAIT_DISABLE, IQ_RUN_TIME, IQ_HALT_TIME,
       IQ_SUCC_TIMER, IQ_INTERCONNECT, IQ_HALT_REASON, IQ_LFLAGS_HI, IQ_RUNTIME, IQ_SITE };

// The states a claimant may report.
bool claimable(uint32_t s) { return s >= P_NOT_OWNED && s <= P_STATE_MAX && s != P_DETACHED; }

// The environment text that follows a version-8 reply, as a map; none
// when absent or unreadable (logged).
yo *reply_env(const cl_comm_msg_t &m, const pm_reply &r, const pm_package *pkg)
{
    if (r.version <= 7 || r.yo_length == 0)
        return nullptr;
    // pm_recv.cpp checked that the text and its NUL lie inside the reply.
    const char *text = static_cast<const char *>(m.data) + r.yo_offset;
    yo *y = yo_unserialize(text, (size_t)r.yo_length + 1);
    if (y == nullptr || !yo_is_map(y)) {
        if (y != nullptr)
            yo_delete(&y);
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Environment of %u bytes in the inquiry reply of node %u for package %s cannot be read; ignored.\n",
                (unsigned)r.yo_length, (unsigned)m.node_id, ptext(pkg));
        return nullptr;
    }
    return y;
}

// The module script index of the environment's "env_vars" list
// ("HM_MOD_SCRIPT_INDEX=<n>"), or 0.
uint32_t mod_script_index(yo *env)
{
    yo *list = yo_map_get(env, "env_vars");
    if (list == nullptr || !yo_is_list(list))
        return 0;
    uint32_t index = 0;
    yo_list_each(
        list,
        [](yo *e, void *arg) {
            const char *t = yo_is_string(e) ? yo_string_get(e) : nullptr;
            const char *k = "HM_MOD_SCRIPT_INDEX=";
            if (t != nullptr && strncmp(t, k, strlen(k)) == 0)
                *static_cast<uint32_t *>(arg) = (uint32_t)strtoul(t + strlen(k), nullptr, 10);
        },
        &index);
    return index;
}

} // namespace

int pm_inquiry_request_ver2(pm_package *pkg, int32_t inquiry_type)
{
    PKG_LOG(CL_LOG_ACTION, 2, "inquiry_req_ver2: Inquiry request for package name %s with package id %d.\n", ptext(pkg),
            (int)pkg->id);
    PM_ASSERT(pkg->p_coord_state == P_COORD_NONE);
    PM_ASSERT(inquiry_type == P_DO_UPDATE || inquiry_type == P_FIND_OWNER);
    uint8_t msg[PM_REQ_LEN];
    pm_reply_key *key = nullptr;
    uint32_t sub_op = inquiry_type == P_FIND_OWNER ? PM_INQUIRY_SUBOP_FIND_OWNER : PM_INQUIRY_SUBOP_DO_UPDATE;
    pm_build_request_internal(msg, INQUIRY_REQ, sub_op, pkg, 0, &key);
    int rc = pm_check_comm_send_and_reply(
        pm_env_now->comm_send(nullptr, 0, msg, PM_REQ_LEN, CL_COMM_INCLUDE_LOCAL | 0x2, key, pm_event_queue));
    if (rc != 0) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Reconfig occured while sending inquiry request for Package %s. Inquiry Request failed.\n", ptext(pkg));
        hm_free(key);
        return ETXTBSY;
    }
    pkg->p_coord_state = P_COORD_INQUIRING;
    pkg->p_coord_inquiry_type = (uint32_t)inquiry_type;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is P_COORD_INQUIRING (%d)\n", ptext(pkg), (int)inquiry_type);
    return 0;
}

void inquiry_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    if (pm_check_comm_replies(replies->num_replies, replies->replies) != 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "Reconfig occured after sending inquiry request for package %s.\n", ptext(pkg));
        return;
    }
    if (pm_reform_state != PM_NONE && pkg->p_coord_inquiry_type == P_FIND_OWNER) {
        PKG_LOG(CL_LOG_ACTION, 1,
                "Reconfig occured after sending inquiry request for package %s.  Not proceesing FindOwner inquiry "
                "reply.\n",
                ptext(pkg));
        return;
    }
    if (pkg->p_coord_state != P_COORD_INQUIRING) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Inquiry replies for package %s in coordinator state %s dropped.\n",
                ptext(pkg), pkg_coord_state_string(pkg->p_coord_state));
        return;
    }
    pkg->p_coord_state = P_COORD_NONE;
    PKG_LOG(CL_LOG_ACTION, 3, "Package %s is set from P_COORD_INQUIRING -> P_COORD_NONE\n", ptext(pkg));
    if (pkg->p_coord_inquiry_type == P_FIND_OWNER)
        inquiry_online_reply_handler_ver2(pkg, replies);
    else
        inquiry_reformation_reply_handler_ver2(pkg, replies);
    pm_send_next_coord_req(pkg);
}

void inquiry_online_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    pm_init_owner_eval_status(pkg);
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        pm_reply r{};
        if (!decode(m, &r))
            continue;
        PKG_LOG(CL_LOG_ACTION, 3, "pkg %s Reply %d, status %d, P_OWN_IT %d, p_state %d  node id %d\n", ptext(pkg),
                (int)i, (int)r.status, (int)r.inquiry[IQ_OWN], (int)r.inquiry[IQ_STATE], (int)r.node_id);
        p_node *n = pm_find_node(pkg, m.node_id);
        if (n == nullptr)
            continue;
        n->owner_eval_status = r.status == 0 ? 1 : 0;
        PKG_LOG(CL_LOG_ACTION, 3,
                "inquiry_online_reply_handler: Setting owner_eval_status forpackage %s(%d) on node %d to %s.\n",
                ptext(pkg), (int)pkg->id, (int)m.node_id, r.status == 0 ? "TRUE" : "FALSE");
    }
    bool waiting = false, any = false;
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        if (p->online_inquiry == 1) {
            any = true;
            if (p->p_coord_state == P_COORD_INQUIRING)
                waiting = true;
        }
    }
    if (waiting)
        return;
    PKG_LOG(CL_LOG_ACTION, 2, "inquire_online_reply_handler: received reply to all online inquiries\n");
    if (!any) {
        pm_place_all(pkg);
        return;
    }
    std::vector<pm_package *> enabled;
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        if (p->online_inquiry != 1)
            continue;
        p->online_inquiry = 0;
        PKG_LOG(CL_LOG_ACTION, 0, "Enabled placement for package %s.\n", ptext(p));
        enabled.push_back(p);
    }
    pm_place_all(nullptr);
    for (pm_package *p : enabled) {
        PKG_LOG(CL_LOG_ACTION, 3, "inquiry_online_reply_handler: call command handler for %s\n", ptext(p));
        pm_check_and_begin_cmd(p);
    }
}

void inquiry_reformation_reply_handler_ver2(pm_package *pkg, cl_comm_replies *replies)
{
    bool update_needed = false, disable_switching = false;
    PKG_LOG(CL_LOG_ACTION, 3, "inquiry_reformation_reply_ver2: Do update after inquiry.\n");
    auto flags_line = [&] {
        PKG_LOG(CL_LOG_ACTION, 3, "inquiry_handler_ver2:  coord_flags = (%x) owner_flags = (%x) \n",
                coord_word(pkg, PC_GLOBAL_FLAGS), pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]));
    };
    flags_line();
    // Reset the view.
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        pm_set_w(n->node_info[PN_STATE], P_NO_STATUS);
        pm_set_w(n->node_info[PN_LOCAL_FLAGS], P_NODE_ENABLED);
        n->node_info[PN_MOD_SCRIPT_INDEX] = 0;
        n->node_info[PN_RECONFIG_FAILED] = 0;
    }
    pm_init_p_state_ver2(pkg);
    pm_init_all_node_data(pkg);
    match_detached_package(pkg);
    flags_line();
    uint32_t owner = (uint32_t)-1;
    for (uint32_t i = 0; i < replies->num_replies; i++) {
        const cl_comm_msg_t &m = replies->replies[i];
        pm_reply r{};
        if (!decode(m, &r))
            continue;
        const uint32_t *w = r.inquiry;
        PKG_LOG(CL_LOG_ACTION, 4, "Reply %d of %d is from node_id %d\n", (int)i + 1, (int)replies->num_replies,
                (int)m.node_id);
        p_node *n = pm_find_node(pkg, m.node_id);
        if (n != nullptr) {
            uint32_t lf = w[IQ_LFLAGS] & 0x3f;
            if (r.version > 4)
                lf |= w[IQ_LFLAGS_HI] & 0x3f;
            pm_set_w(n->node_info[PN_LOCAL_FLAGS], lf);
            PKG_LOG(CL_LOG_ACTION, 3, "inquiry_reformation:Pkg %s node id %u received p_local_flags=0x%x\n", ptext(pkg),
                    (unsigned)m.node_id, lf);
            if (r.version > 1) {
                pm_set_w(n->node_info[PN_START_TIME], w[IQ_RUN_TIME]);
                pm_set_w(n->node_info[PN_HALT_TIME], w[IQ_HALT_TIME]);
            }
            PKG_LOG(CL_LOG_ACTION, 3,
                    "inquire_reform_reply_ver2: Setting eligibility info forpackage %s(%d) on node %d to %s.\n",
                    ptext(pkg), (int)pkg->id, (int)m.node_id, r.status == 0 ? "TRUE" : "FALSE");
            n->owner_eval_status = r.status == 0 ? 1 : 0;
            if (r.version > 2) {
                n->succ_timer_expired = (int32_t)w[IQ_SUCC_TIMER];
                n->interconnect_failed = (int32_t)w[IQ_INTERCONNECT];
            }
            if (r.version > 3) {
                int32_t reason = (int32_t)w[IQ_HALT_REASON];
                if (reason < PM_HALT_NONE || reason > PM_HALT_REASON_MAX) {
                    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                            "Node %d reports halt reason %d for package %s, which is none of ours; taken as none.\n",
                            (int)m.node_id, (int)reason, ptext(pkg));
                    reason = PM_HALT_NONE;
                }
                n->node_halt_reason = reason;
            }
        }
        // Versions: every reply counts, a node of the package or not.
        uint32_t mine = coord_word(pkg, PC_STATUS_VERSION);
        if (w[IQ_VERSION] != mine) {
            PKG_LOG(CL_LOG_ACTION, 3, "inquire_reform_req_ver2: Update needed for version.\n");
            PKG_LOG(CL_LOG_ACTION, 3, "node %d has version %d  - coordinator version %d\n", (int)m.node_id,
                    (int)w[IQ_VERSION], (int)mine);
            update_needed = true;
        }
        if (w[IQ_VERSION] > mine) {
            PKG_LOG(CL_LOG_ACTION, 3, "Set coordinator globals to node %d version.\n", (int)m.node_id);
            set_coord_word(pkg, PC_STATUS_VERSION, w[IQ_VERSION]);
            set_coord_word(pkg, PC_GLOBAL_FLAGS, w[IQ_GFLAGS] & ~PM_GLOBAL_FLAG_TRANSIENT);
            set_coord_word(pkg, PC_RUNTIME_FLAGS, w[IQ_RUNTIME]);
            PKG_LOG(CL_LOG_ACTION, 3, "inquiry_reformation_reply_handler_ver2:pkg %s: global=%x coord runtime flags 0x%x, version %u\n",
                    ptext(pkg), coord_word(pkg, PC_GLOBAL_FLAGS), w[IQ_RUNTIME], w[IQ_VERSION]);
            if (r.version > 5) {
                set_coord_word(pkg, PC_SITE, w[IQ_SITE]);
                PKG_LOG(CL_LOG_ACTION, 3, "Coordinator current_site_id %d\n", (int)w[IQ_SITE]);
            }
        }
        // Ownership.
        if (w[IQ_OWN] == P_OWN_IT) {
            PKG_LOG(CL_LOG_ACTION, 3, "inquire_reform_reply_ver2: Package %s(%d) owner is %d.\n", ptext(pkg),
                    (int)pkg->id, (int)m.node_id);
            PKG_LOG(CL_LOG_ACTION, 3, "inquire_reform_reply_ver2: Package %s(%d) State is %d \n", ptext(pkg),
                    (int)pkg->id, (int)w[IQ_STATE]);
            if (n == nullptr || !claimable(w[IQ_STATE])) {
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                        "Node %d claims package %s in state %d, which it cannot hold there; claim ignored.\n",
                        (int)m.node_id, ptext(pkg), (int)w[IQ_STATE]);
                if (n != nullptr)
                    pm_set_p_state(pkg, m.node_id, P_NOT_OWNED, 0);
                continue;
            }
            if (!multi(pkg) && owner != (uint32_t)-1 && owner != m.node_id) {
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                        "Nodes %d and %d both claim failover package %s; node %d stays its owner, the package is "
                        "halted on node %d.\n",
                        (int)owner, (int)m.node_id, ptext(pkg), (int)m.node_id, (int)owner);
                pm_set_p_state(pkg, owner, P_NOT_OWNED, 0);
                pm_note_extra_owner(pkg, owner);
            }
            owner = m.node_id;
            set_coord_word(pkg, PC_OWNER, m.node_id);
            if (r.detail == 1) {
                set_coord_word(pkg, PC_RECONFIG_FAILED, 1);
                pm_set_w(n->node_info[PN_RECONFIG_FAILED], 1);
            }
            if (r.version > 5)
                set_coord_word(pkg, PC_SITE, w[IQ_SITE]);
            pm_set_p_state(pkg, m.node_id, w[IQ_STATE], 0);
            if (r.version > 7 && r.yo_length != 0) {
                if (yo *env = reply_env(m, r, pkg)) {
                    if (pkg->env_yo != nullptr)
                        yo_delete(&pkg->env_yo);
                    pkg->env_yo = env;
                    n->node_info[PN_MOD_SCRIPT_INDEX] = mod_script_index(env);
                }
            }
        } else if (n != nullptr) {
            pm_set_p_state(pkg, m.node_id, P_NOT_OWNED, 0);
        }
        if (w[IQ_WAIT_DISABLE] == 1) {
            PKG_LOG(CL_LOG_ACTION, 3, "inquire_reform_reply_ver2: wait_for_disable set for package %s(%d) on node %d.\n",
                    ptext(pkg), (int)pkg->id, (int)m.node_id);
            disable_switching = true;
        }
    }
    if (disable_switching && (coord_word(pkg, PC_GLOBAL_FLAGS) & P_SWITCHING_ENABLED)) {
        PKG_LOG(CL_LOG_ACTION, 3, "inquiry_reform_reply_ver2: sw_disabled so clear P_SWITCH_ENABLED \n");
        set_coord_word(pkg, PC_GLOBAL_FLAGS, coord_word(pkg, PC_GLOBAL_FLAGS) & ~P_SWITCHING_ENABLED);
        update_needed = true;
    }
    if (multi(pkg))
        set_coord_word(pkg, PC_OWNER, 0);
    if ((pm_global_flags(pkg) & P_TYPE_MASK) != P_SYSTEM_MULTI_NODE && pm_clear_halted_req_OK(pkg)) {
        set_coord_word(pkg, PC_RUNTIME_FLAGS, coord_word(pkg, PC_RUNTIME_FLAGS) & ~P_HALTED);
        update_needed = true;
    }
    // The view is published here at once. When an update follows, the
    // update publishes it to every member with the version it sends, so
    // the members are not sent the copy it replaces a moment later: after
    // a reformation every package needs its update (the coordinator's
    // version starts at 0), and that copy was half the status traffic of
    // the exchange, to every member. Should the update not go out, the
    // view still goes to every member.
    pm_set_status(pkg, update_needed ? 1 : 0);
    if (update_needed) {
        set_coord_word(pkg, PC_STATUS_VERSION, coord_word(pkg, PC_STATUS_VERSION) + 1);
        PKG_LOG(CL_LOG_ACTION, 3, "inquiry_reply_ver2: Update_needed.\n pkg %s: coord runtime flags 0x%x, version %u\n",
                ptext(pkg), coord_word(pkg, PC_RUNTIME_FLAGS), coord_word(pkg, PC_STATUS_VERSION));
        if (update_request_ver2(pkg) == 0)
            return;
        // The membership changed under the update: the next reformation
        // redoes this package; nothing is counted.
        pm_set_status(pkg, 0);
        return;
    }
    if (pm_reform_state == PM_RECONFIG_INQUIRY)
        pm_check_reconfig_inquiry_completion(0);
}
