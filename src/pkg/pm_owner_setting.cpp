// The owner's handling of the coordinator's requests that run no control
// script: the inquiry about a package, the updates of the owner view
// (status version, global and runtime flags, current site), switching,
// node switching and node flags, maintenance mode, the clearing of the
// online-reconfiguration-failed flag, the reset of a service's restart
// count, and the copies of status entries that the coordinator sends to
// every node (UPDATE_SDB_REQ).
//
// Peers are checked, never trusted to stop the daemon: every request here
// but the status copy is taken only from pkg_coordinator, or while a
// reformation runs from the next coordinator (26 otherwise); a status copy
// only from a member, its value read within its length (else dropped and
// logged). A sub-op a request does not know is answered 22. Handlers that
// change the owner view do so only after their reply went out, except the
// update and site handlers, which answer last.
#include <errno.h>
#include <string.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_owner.h"
#include "pkg/pm_reform.h"
#include "pkg/pm_run_halt.h"
#include "statdb/statdb.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

uint32_t oword(const pm_package *pkg, int w) { return pm_w(pkg->p_owner_info[w]); }
void set_oword(pm_package *pkg, int w, uint32_t v) { pm_set_w(pkg->p_owner_info[w], v); }
const char *ptext(const pm_package *pkg) { return pm_pkg_name(pkg); }

std::string node_name(uint32_t id)
{
    char buf[64];
    pm_get_node_name_by_id(id, buf, sizeof buf);
    return buf;
}

// A bare reply of status: 0, or the transport's error after the handler's
// line.
int reply(const cl_comm_msg_t *msg, uint32_t status, const char *who)
{
    int rc = pm_reply_status(msg, status);
    if (rc != 0)
        PKG_LOG(CL_LOG_ACTION, 2, "%s: Reply failed with %d. Ignore request\n", who, rc);
    return rc;
}

void refuse_sub_op(const cl_comm_msg_t *msg, const pm_req &r, const char *who)
{
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: sub-op %d from node %d refused.\n", who, (int)r.sub_op, (int)msg->node_id);
    reply(msg, EINVAL, who);
}

bool from_coordinator(const cl_comm_msg_t *msg)
{
    int32_t s = (int32_t)msg->node_id;
    return s == pkg_coordinator || (pm_reform_state != PM_NONE && msg->node_id == pm_next_coordinator);
}

// ---- the inquiry

void inquiry_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    pm_reply rep{};
    rep.version = PM_REPLY_VERSION;
    rep.min_version = PM_REPLY_MIN_VERSION;
    rep.word3 = 4;
    rep.node_id = bc_local_node_id;
    std::vector<uint8_t> out;
    auto send = [&](const char *line_pkg) {
        (void)line_pkg;
        pm_reply_encode(&rep, out.data());
        int rc = pm_env_now->comm_reply(msg, out.data(), uint32_t(out.size()));
        pm_check_comm_reply(rc);
        if (rc != 0)
            PKG_LOG(CL_LOG_ACTION, 2, "inquiry_handler_ver2: Reply failed with %d. Ignore request\n", rc);
    };
    if (r.sub_op != 0 && r.sub_op != PM_INQUIRY_SUBOP_FIND_OWNER && r.sub_op != PM_INQUIRY_SUBOP_DO_UPDATE) {
        PKG_LOG(CL_LOG_ACTION, 0, "inquiry_handler_ver2: bad msg sub op type\n");
        rep.status = PM_STATUS_BAD_INQUIRY;
        out.assign(PM_REPLY_LEN, 0);
        send(nullptr);
        return;
    }
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 2, "inquiry_handler_ver2: Inquiry failed. Package not found\n");
        rep.status = ENOENT;
        out.assign(PM_REPLY_LEN + 1, 0);
        send(nullptr);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 2, "inquiry_handler_ver2: Inquiry for package %s(%d) on node %d\n", ptext(pkg), (int)pkg->id,
            (int)bc_local_node_id);
    bool eligible = pm_owner_eval(pkg) == 1;
    PKG_LOG(CL_LOG_ACTION, 4,
            eligible ? "inquiry_handler_ver2: Eval passed node %d can own package %s(%d)\n"
                     : "inquiry_handler_ver2: Eval failed node %d cannot own package %s(%d)\n",
            (int)bc_local_node_id, ptext(pkg), (int)pkg->id);
    pkg->owner_notify_state = eligible ? 2 : 3;
    bool owner = oword(pkg, PO_OWNER) == bc_local_node_id;
    rep.status = eligible ? 0 : EINVAL;
    rep.detail = oword(pkg, PO_RECONFIG_FAILED);
    uint32_t *w = rep.inquiry;
    w[0] = oword(pkg, PO_VERSION);
    w[1] = owner ? P_OWN_IT : P_NOT_OWN_IT;
    w[2] = owner ? oword(pkg, PO_STATE) : 0;
    w[3] = oword(pkg, PO_GLOBAL_FLAGS);
    w[4] = pkg->p_local_flags & 0xf;
    w[5] = pkg->wait_for_disable;
    w[6] = pkg->start_time;
    w[7] = pkg->halt_time;
    w[8] = pkg->succ_timer_expired;
    w[9] = pkg->interconnect_failed;
    w[10] = pkg->owner_halt_reason;
    w[11] = pkg->p_local_flags & 0x30;
    w[12] = oword(pkg, PO_RUNTIME_FLAGS);
    w[13] = oword(pkg, PO_SITE);
    size_t len = 0;
    char *text = pkg->env_yo != nullptr ? yo_serialize(pkg->env_yo, &len) : nullptr;
    size_t tlen = text != nullptr && len > 0 ? len - 1 : 0;
    out.assign(PM_REPLY_LEN + tlen + 1, 0);
    if (tlen > 0) {
        rep.yo_length = uint32_t(tlen);
        rep.yo_offset = PM_REPLY_YO_OFFSET;
        memcpy(out.data() + PM_REPLY_YO_OFFSET, text, tlen);
    }
    hm_free(text);
    PKG_LOG(CL_LOG_ACTION, 2, "inquiry_handler_ver2: Inquiry for package %s(%d) on node %d. ret=%d\n", ptext(pkg),
            (int)pkg->id, (int)bc_local_node_id, (int)rep.status);
    send(nullptr);
}

// ---- updates of the owner view

void take_update(pm_package *pkg, const pm_req &r, bool runtime)
{
    set_oword(pkg, PO_VERSION, r.status_version);
    if (runtime) {
        if (!(r.global_flags & P_SWITCHING_ENABLED))
            pkg->wait_for_disable = 0;
        set_oword(pkg, PO_GLOBAL_FLAGS, r.global_flags & ~PM_GLOBAL_FLAG_TRANSIENT);
        set_oword(pkg, PO_RUNTIME_FLAGS, r.runtime_flags);
    } else {
        set_oword(pkg, PO_GLOBAL_FLAGS, r.global_flags);
    }
    set_oword(pkg, PO_SITE, r.site_id);
}

void update_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    take_update(pkg, r, true);
    PKG_LOG(CL_LOG_ACTION, 3, "update_handler: version= %d\n", (int)r.status_version);
    PKG_LOG(CL_LOG_ACTION, 4, "pkg %s: owner runtime flags 0x%x, version %u\n", ptext(pkg), r.runtime_flags,
            r.status_version);
    reply(msg, 0, "update_handler_ver2");
}

void site_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    take_update(pkg, r, false);
    PKG_LOG(CL_LOG_ACTION, 1, "update_handler: version= %d\n", (int)r.status_version);
    reply(msg, 0, "set_current_site_id_handler_ver2");
}

void switch_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *who = "switch_enabled_handler_ver2";
    if (r.sub_op != P_ENABLED && r.sub_op != P_DISABLED)
        return refuse_sub_op(msg, r, who);
    if (reply(msg, 0, who) != 0)
        return;
    uint32_t g = oword(pkg, PO_GLOBAL_FLAGS);
    if (r.sub_op == P_ENABLED) {
        set_oword(pkg, PO_GLOBAL_FLAGS, g | P_SWITCHING_ENABLED);
    } else {
        set_oword(pkg, PO_GLOBAL_FLAGS, g & ~P_SWITCHING_ENABLED);
        pkg->wait_for_disable = 0;
    }
    set_oword(pkg, PO_VERSION, r.status_version);
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to %s global switching for package %s.\n",
            node_name(msg->node_id).c_str(), r.sub_op == P_ENABLED ? "enable" : "disable", ptext(pkg));
}

void node_enabled_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *who = "node_enabled_handler_ver2";
    if (r.sub_op != P_ENABLED && r.sub_op != P_DISABLED)
        return refuse_sub_op(msg, r, who);
    if (reply(msg, 0, who) != 0)
        return;
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to %s node switching for package %s on node %s.\n",
            node_name(msg->node_id).c_str(), r.sub_op == P_ENABLED ? "enable" : "disable", ptext(pkg),
            node_name(bc_local_node_id).c_str());
    if (r.sub_op == P_DISABLED) {
        pkg->p_local_flags &= ~P_NODE_ENABLED;
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 9);
        return;
    }
    pkg->p_local_flags |= P_NODE_ENABLED;
    if (pm_owner_eval(pkg) == 1) {
        PKG_LOG(CL_LOG_ACTION, 4, "node_enabled_handler_ver2: Eval passed node %d can own package %s(%d)\n",
                (int)bc_local_node_id, ptext(pkg), (int)pkg->id);
        pm_setup_notify_request(pkg, P_NOTIFY_OWNERSHIP, 0);
    } else {
        PKG_LOG(CL_LOG_ACTION, 4, "node_enabled_handler_ver2: Eval failed node %d cannot own package %s(%d)\n",
                (int)bc_local_node_id, ptext(pkg), (int)pkg->id);
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 9);
    }
}

void node_flag_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *who = "node_flag_handler_ver2";
    switch (r.sub_op) {
    case P_SET_P_NODE_HALTED:
    case P_CLEAR_P_NODE_HALTED:
    case P_SET_P_NODE_RESTART:
    case P_CLEAR_P_NODE_RESTART:
    case P_CLEAR_P_NODE_INTERCONNECT: break;
    default: return refuse_sub_op(msg, r, who);
    }
    if (reply(msg, 0, who) != 0)
        return;
    switch (r.sub_op) {
    case P_SET_P_NODE_HALTED:
        pkg->p_local_flags |= P_NODE_HALTED;
        pkg->p_local_flags &= ~P_NODE_FAILED;
        break;
    case P_CLEAR_P_NODE_HALTED: pkg->p_local_flags &= ~P_NODE_HALTED; break;
    case P_SET_P_NODE_RESTART: pkg->p_local_flags |= P_NODE_RESTART; break;
    case P_CLEAR_P_NODE_RESTART: pkg->p_local_flags &= ~P_NODE_RESTART; break;
    default: pkg->interconnect_failed = 0; break;
    }
}

void runtime_flag_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *who = "runtime_flag_handler_ver2";
    if (r.sub_op != P_SET_P_HALTED && r.sub_op != P_CLEAR_P_HALTED)
        return refuse_sub_op(msg, r, who);
    if (reply(msg, 0, who) != 0)
        return;
    uint32_t rt = oword(pkg, PO_RUNTIME_FLAGS);
    set_oword(pkg, PO_RUNTIME_FLAGS, r.sub_op == P_SET_P_HALTED ? (rt | P_HALTED) : (rt & ~P_HALTED));
    set_oword(pkg, PO_VERSION, r.status_version);
    PKG_LOG(CL_LOG_ACTION, 2, "pkg %s: owner runtime flags 0x%x, version %u\n", ptext(pkg),
            oword(pkg, PO_RUNTIME_FLAGS), r.status_version);
}

void reconfig_failed_clear_handler(const cl_comm_msg_t *msg, const pm_req &, pm_package *pkg)
{
    if (reply(msg, 0, "reconfig_failed_clear_handler_ver2") != 0)
        return;
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to clear online reconfig failed flag for package %s.\n",
            node_name(msg->node_id).c_str(), ptext(pkg));
    set_oword(pkg, PO_RECONFIG_FAILED, 0);
    pm_setup_notify_request(pkg, P_NOTIFY_RECONFIG_FAILED_CLEAR, 0);
}

void maintenance_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *who = "maintenance_switch_handler_ver2";
    PKG_LOG(CL_LOG_ACTION, 2, "maintenance_switch_handler_ver2: Set to %d for package %s(%d) on node %d for version %d\n",
            (int)r.sub_op, ptext(pkg), (int)pkg->id, (int)bc_local_node_id, (int)r.status_version);
    if (r.sub_op != P_ON && r.sub_op != P_OFF)
        return refuse_sub_op(msg, r, who);
    std::string local = node_name(bc_local_node_id);
    if (r.sub_op == P_OFF && oword(pkg, PO_STATE) == P_RUNNING) {
        if (pm_part_service_maintenance(pkg, 2) != 1) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to turn maintenance mode off for Package %s on node %s. Retry after some time.\n",
                    ptext(pkg), local.c_str());
            reply(msg, EAGAIN, who);
            return;
        }
        if (pm_part_check_pkg_health(pkg) != 1) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to turn maintenance mode off for Package %s on node %s. Some package component has "
                    "failed\n",
                    ptext(pkg), local.c_str());
            reply(msg, EAGAIN, who);
            return;
        }
    }
    PKG_LOG(CL_LOG_ACTION, 0, "Request from node %s to turn %s maintenance for package %s. node %x\n",
            node_name(msg->node_id).c_str(), r.sub_op == P_ON ? "on" : "off", ptext(pkg), (unsigned)r.node_id);
    if (r.sub_op == P_OFF) {
        pkg->p_local_flags &= ~P_NODE_MAINTENANCE;
    } else if (r.node_id == bc_local_node_id) {
        pkg->p_local_flags |= P_NODE_MAINTENANCE;
        if (pm_part_service_maintenance(pkg, 1) != 1) {
            PKG_LOG(CL_LOG_ACTION, 0,
                    "Unable to turn maintenance mode on for Package %s on node %s. Retry after some time.\n",
                    ptext(pkg), local.c_str());
            reply(msg, EAGAIN, who);
            return;
        }
    } else {
        PKG_LOG(CL_LOG_ACTION, 5,
                "Ignore Request from node %s to turn %s maintenance for package %s. msg from 11.19MR coord\n",
                node_name(msg->node_id).c_str(), "on", ptext(pkg));
    }
    set_oword(pkg, PO_VERSION, r.status_version);
    reply(msg, 0, who);
}

// 1 when the message was kept (a reset waiting for the service daemon).
int reset_rc_handler(cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const char *service = r.attach_length != 0 ? static_cast<const char *>(msg->data) + r.attach_offset : "";
    PKG_LOG(CL_LOG_ACTION, 2, "%s: Reset restart count for service %s\n", "reset_rc_handler_ver2", service);
    int rc = pm_part_service_reset_restart_count(pkg, service, msg);
    PKG_LOG(CL_LOG_ACTION, 5, "ss_reset_restart_count_e() returned %d for service %s.\n", rc, service);
    if (rc == 0)
        return 1;
    reply(msg, (uint32_t)rc, "reset_rc_handler_ver2");
    return 0;
}

// ---- status copies

const char *const kSdb = "update_sdb_handler_ver2";

// The status value of a copy: read within its length (a passthru whose
// global part holds the words read here, and whose items fit).
bool sdb_value_ok(const void *value, uint32_t size, uint32_t global_words, uint32_t item_words)
{
    if (value == nullptr || size < PASSTHRU_HEADER_SIZE || pt_check_received(value, size) != 0 ||
        pt_get_global_size(value) < 4 * global_words ||
        (pt_get_num_items(value) != 0 && pt_get_item_size(value) < 4 * item_words))
        return false;
    // Every item inside the value (the header check leaves their offsets).
    for (uint32_t i = 0; i < pt_get_num_items(value); i++)
        if (pt_get_item(const_cast<void *>(value), i) == nullptr)
            return false;
    return true;
}

uint32_t g_word(const void *value, int w)
{
    return hm_get_be32(static_cast<const uint8_t *>(pt_get_global(const_cast<void *>(value))) + 4 * w);
}
uint32_t i_word(const void *value, uint32_t i, int w)
{
    return hm_get_be32(static_cast<const uint8_t *>(pt_get_item(const_cast<void *>(value), i)) + 4 * w);
}

void update_sdb_handler(const cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    const void *value = r.attach_length != 0 ? static_cast<const uint8_t *>(msg->data) + r.attach_offset : nullptr;
    uint32_t size = r.attach_length;
    uint32_t state = 0;
    if (pm_node_status(msg->node_id, &state) != 0 || state != 1) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: status copy for package %s from node %d, which is no member, dropped.\n",
                kSdb, ptext(pkg), (int)msg->node_id);
        return;
    }
    if (r.sub_op == 0) {
        PKG_LOG(CL_LOG_ACTION, 1, "%s: Update status database entry for package %s.\n", kSdb, ptext(pkg));
        if (!sdb_value_ok(value, size, PM_STATUS_WORDS, PM_STATUS_WORDS)) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: status copy of %u bytes for package %s from node %d cannot be read; "
                                              "dropped.\n",
                    kSdb, (unsigned)size, ptext(pkg), (int)msg->node_id);
            return;
        }
        if (g_word(value, PC_MIN_VERSION) > PM_STATUS_VERSION) {
            PKG_LOG(CL_LOG_ACTION, 1, "%s: Wrong status version %d\n", kSdb, (int)g_word(value, PC_MIN_VERSION));
            return;
        }
        int rc = st_set_status(0, ST_PACKAGE, ptext(pkg), size, value, 0, nullptr);
        if (rc != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "%s: Could not set status database entryfor package %s (err = %d).\n", kSdb,
                    ptext(pkg), rc);
            return;
        }
        PKG_LOG(CL_LOG_ACTION, 1,
                "Global status set for %s: Version = %d, Owner = %d, Last Run node = %d, State = %d, Global_flags = "
                "%d.\n",
                ptext(pkg), (int)g_word(value, PC_STATUS_VERSION), (int)g_word(value, PC_OWNER),
                (int)g_word(value, PC_LAST_RUN_NODE), (int)g_word(value, PC_STATE), (int)g_word(value, PC_GLOBAL_FLAGS));
        for (uint32_t i = 0; i < pt_get_num_items(value); i++) {
            PKG_LOG(CL_LOG_ACTION, 1, "Node status set for %s: node_id = %d, local_flags = %d, state = %d\n",
                    ptext(pkg), (int)i_word(value, i, PN_NODE_ID), (int)i_word(value, i, PN_LOCAL_FLAGS),
                    (int)i_word(value, i, PN_STATE));
            if (i_word(value, i, PN_STATE) == P_DETACHED)
                pm_populate_detach_halting_nodes_list(i_word(value, i, PN_NODE_ID));
        }
        return;
    }
    if (r.sub_op == 1) {
        PKG_LOG(CL_LOG_ACTION, 1, "%s: Update package dependency status database entry for package %s.\n", kSdb,
                ptext(pkg));
        // Dependency items: word 4 node id, word 5 status.
        if (!sdb_value_ok(value, size, 5, 6)) {
            PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                    "%s: dependency status copy of %u bytes for package %s from node %d cannot be read; dropped.\n",
                    kSdb, (unsigned)size, ptext(pkg), (int)msg->node_id);
            return;
        }
        if (g_word(value, 2) > 1) {
            PKG_LOG(CL_LOG_ACTION, 1, "%s: Wrong package dependency status version %d\n", kSdb, (int)g_word(value, 2));
            return;
        }
        uint32_t dep_id = g_word(value, 4);
        pm_dependency *dep = nullptr;
        for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies))
            if (d->dependency_id == dep_id)
                dep = d;
        if (dep == nullptr)
            return;
        std::string name = std::string(ptext(pkg)) + "|" + (dep->name != nullptr ? dep->name : "");
        if (name.size() > 2048)
            name.resize(2048);
        if (!st_status_exists(0, ST_PKG_DEPENDENCY, name.c_str()))
            st_create(0, ST_PKG_DEPENDENCY, name.c_str());
        int rc = st_set_status(0, ST_PKG_DEPENDENCY, name.c_str(), size, value, 0, nullptr);
        if (rc != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0,
                    "%s: Could not set status database entryfor dependency status %s for dep_id %d (err = %d).\n", kSdb,
                    name.c_str(), (int)dep_id, rc);
            return;
        }
        PKG_LOG(CL_LOG_ACTION, 1, "Dependency status set for dep_id %d for package %s.\n", (int)dep_id, ptext(pkg));
        for (uint32_t i = 0; i < pt_get_num_items(value); i++)
            PKG_LOG(CL_LOG_ACTION, 1, "Dependency node status set for dep_id = %d node_id = %d:, status = %s.\n",
                    (int)dep_id, (int)i_word(value, i, 4), i_word(value, i, 5) == 1 ? "Yes" : "No");
        return;
    }
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "%s: Unknown sub op %d for setting SDB status entry from node %d; dropped.\n", kSdb,
            (int)r.sub_op, (int)msg->node_id);
}

} // namespace

int pm_owner_setting_op(uint32_t op)
{
    switch (op) {
    case INQUIRY_REQ:
    case UPDATE_REQ:
    case SWITCH_ENABLED_REQ:
    case NODE_ENABLED_REQ:
    case RESET_RC_REQ:
    case UPDATE_SDB_REQ:
    case NODE_FLAG_REQ:
    case RUNTIME_FLAG_REQ:
    case MAINTENANCE_REQ:
    case CURRENT_SITE_ID_REQ:
    case RECONFIG_FAILED_CLEAR_REQ: return 1;
    default: return 0;
    }
}

int pm_owner_setting_request(cl_comm_msg_t *msg, const pm_req &r, pm_package *pkg)
{
    if (r.op == UPDATE_SDB_REQ) {
        // The dispatcher drops status copies for unknown packages.
        if (pkg != nullptr)
            update_sdb_handler(msg, r, pkg);
        return 0;
    }
    if (!from_coordinator(msg)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0,
                "Request %s for package %d from node %d, which is not the coordinator, refused.\n",
                pkg_p_request_type_string(r.op), (int)r.package_id, (int)msg->node_id);
        pm_reply_status(msg, ETXTBSY);
        return 0;
    }
    if (r.op == INQUIRY_REQ) {
        inquiry_handler(msg, r, pkg);
        return 0;
    }
    // The dispatcher refused requests for unknown packages.
    PM_ASSERT(pkg != nullptr);
    switch (r.op) {
    case UPDATE_REQ: update_handler(msg, r, pkg); break;
    case CURRENT_SITE_ID_REQ: site_handler(msg, r, pkg); break;
    case SWITCH_ENABLED_REQ: switch_handler(msg, r, pkg); break;
    case NODE_ENABLED_REQ: node_enabled_handler(msg, r, pkg); break;
    case NODE_FLAG_REQ: node_flag_handler(msg, r, pkg); break;
    case RUNTIME_FLAG_REQ: runtime_flag_handler(msg, r, pkg); break;
    case RECONFIG_FAILED_CLEAR_REQ: reconfig_failed_clear_handler(msg, r, pkg); break;
    case MAINTENANCE_REQ: maintenance_handler(msg, r, pkg); break;
    case RESET_RC_REQ: return reset_rc_handler(msg, r, pkg);
    default: break;
    }
    return 0;
}
