// The cluster, node and quorum-device status values membership writes in
// the status store.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cm2/hxcored_cm2.h"
#include "config/model/cf_globals.h"
#include "quorum/quorum.h"
#include "statdb/statdb.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

#define LOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CLM, __VA_ARGS__)
#define ACT(lvl, ...) LOG(CL_LOG_ACTION, lvl, __VA_ARGS__)

const char *const cl_quorum_status_names[8] = {"unknown", "down", "up", "error", "error", "down", "error", "error"};
const char *const cl_quorum_server_fail_reason_strings[5] = {"", "error", "error", "access_denied",
                                                             "unsupported_version"};

namespace {

const char *status_name(uint32_t s) { return s < 8 ? cl_quorum_status_names[s] : "unknown"; }
const char *reason_name(uint32_t r) { return r < 5 ? cl_quorum_server_fail_reason_strings[r] : "unknown"; }

void put_name(uint8_t *field, const std::string &name)
{
    memset(field, 0, CS_NAME_LEN);
    memcpy(field, name.data(), name.size() < CS_NAME_LEN ? name.size() : CS_NAME_LEN);
}

void put_head(uint8_t *p, uint32_t kind, uint32_t version, uint32_t min_version)
{
    hm_put_be32(p, kind);
    hm_put_be32(p + 4, version);
    hm_put_be32(p + 8, min_version);
}

bool has_membership(const cl_cm2_membership_event *m) { return m != nullptr && m->incarnation != 0; }

void write_value(uint32_t type, const char *name, void *pt, cl_clogh *log)
{
    int ret = st_set_status(0, type, name, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
    CL_CASSERT(log, CL_MOD_CLM, 0 == ret);
}

} // namespace

void set_cluster_status(const cl_cm2_membership_event *m, cl_clogh *log)
{
    uint32_t n = uint32_t(hxcored_cm2_nodes.size());
    void *pt = alloc_passthru(CS_GLOBAL_SIZE, n, CS_ITEM_SIZE);
    CL_CASSERT(log, CL_MOD_CLM, pt != NULL);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    put_head(g, CS_GLOBAL_KIND, CS_VERSION, CS_MIN_VERSION);
    if (m != nullptr) {
        hm_put_be32(g + CS_G_INCARNATION, m->incarnation);
        hm_put_be32(g + CS_G_COORDINATOR, m->coordinator);
        hm_put_be32(g + CS_G_MEMBER_COUNT, uint32_t(cl_list2_size(m->active_member_ids)));
    }
    hm_put_be32(g + CS_G_CLUSTER_ID, hxcored_cm2_cluster_id);
    put_name(g + CS_G_CLUSTER_NAME, hxcored_cm2_cluster_name);
    for (uint32_t i = 0; i < n; i++) {
        hxcored_cm2_node &node = hxcored_cm2_nodes[i];
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, i));
        put_head(it, CS_ITEM_KIND, CS_VERSION, CS_MIN_VERSION);
        hm_put_be32(it + CS_I_NODE_ID, node.id);
        hm_put_be32(it + CS_I_STATE, 0xFFFFFFFFu);
        if (m == nullptr) {
            if (node.id == bc_local_node_id)
                it[CS_I_FLAGS] = CS_FLAG_LOCAL;
        } else if (cl_cm2_is_member_active(m, node.id)) {
            hm_put_be32(it + CS_I_STATE, 1);
            if (node.initial_incarnation == 0) {
                uint32_t inc = hxcored_cm2_env_initial_incarnation(node.id);
                node.initial_incarnation = inc != 0 ? inc : m->incarnation;
                ACT(3, "Setting initial_incarnation to %d for node %d\n", int(node.initial_incarnation),
                    int(node.id));
            }
        } else {
            hm_put_be32(it + CS_I_STATE, 0);
            node.initial_incarnation = 0;
            ACT(3, "Setting initial_incarnation to %d for node %d\n", 0, int(node.id));
        }
        hm_put_be32(it + CS_I_INITIAL_INCARNATION, node.initial_incarnation);
        put_name(it + CS_I_NODE_NAME, node.name);
    }
    write_value(CM2_STATUS_TYPE, CLUSTER_STATUS_NAME, pt, log);
}

void set_cm_status(const cl_cm2_membership_event *m, cl_clogh *log)
{
    uint32_t n = uint32_t(hxcored_cm2_nodes.size());
    void *pt = alloc_passthru(0, n, CM_ITEM_SIZE);
    CL_CASSERT(log, CL_MOD_CLM, pt != NULL);
    bool with = has_membership(m);
    for (uint32_t i = 0; i < n; i++) {
        hxcored_cm2_node &node = hxcored_cm2_nodes[i];
        auto *it = static_cast<uint8_t *>(pt_get_item(pt, i));
        put_head(it, CM_ITEM_KIND, 1, 1);
        hm_put_be32(it + CM_I_NODE_ID, node.id);
        bool local = node.id == bc_local_node_id;
        uint32_t state;
        if (!with) {
            state = local ? CL_INITIALIZING : CL_CS_UNKNOWN;
        } else if (cl_cm2_is_member_active(m, node.id)) {
            if (m->state == CL_CM2_FORMED) {
                state = CL_RUNNING;
                node.shutdown_state = CM2_NODE_RUNNING;
            } else if (node.shutdown_state == CM2_NODE_HALTING && local) {
                state = CL_DISABLED;
            } else {
                state = CL_RECONFIGURING;
            }
        } else {
            switch (node.shutdown_state) {
            case CM2_NODE_UNSEEN:
                state = CL_CS_UNKNOWN;
                break;
            case CM2_NODE_RUNNING:
            case CM2_NODE_FAILED:
                state = CL_FAILED;
                node.shutdown_state = CM2_NODE_FAILED;
                break;
            case CM2_NODE_HALTING:
                state = CL_DISABLED;
                break;
            default:
                CL_CABORT(CL_MOD_CLM, "Unexpected node shutdown state");
            }
        }
        if (with)
            ACT(3, "set node %s cm_state to %d; shutdown_state is %d\n", node.name.c_str(), int(state),
                int(node.shutdown_state));
        hm_put_be32(it + CM_I_STATE, state);
    }
    write_value(CM2_STATUS_TYPE, CM_STATUS_NAME, pt, log);
}

void create_and_init_status(cl_clogh *log)
{
    if (st_status_exists(0, CM2_STATUS_TYPE, CLUSTER_STATUS_NAME)) {
        start_from_running_cluster = 1;
    } else {
        int ret = st_create(0, CM2_STATUS_TYPE, CLUSTER_STATUS_NAME);
        CL_CASSERT(log, CL_MOD_CLM, 0 == ret);
        set_cluster_status(nullptr, log);
    }
    if (!st_status_exists(0, CM2_STATUS_TYPE, CM_STATUS_NAME)) {
        int ret = st_create(0, CM2_STATUS_TYPE, CM_STATUS_NAME);
        CL_CASSERT(log, CL_MOD_CLM, 0 == ret);
        set_cm_status(nullptr, log);
    }
}

int set_qs_status(const cl_quorum_event *q, cl_clogh *log)
{
    if (q->state == CL_QUORUM_FAILED && q->reason == 0)
        return 0;
    const char *addr = q->device ? q->device : "";
    ACT(3, "Setting sdb value for qs %s to %s %s\n", addr, status_name(q->state), reason_name(q->reason));
    void *pt = alloc_passthru(QS_STATUS_SIZE, 0, 0);
    CL_CASSERT(log, CL_MOD_CLM, pt != NULL);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    put_head(g, 0, 2, 1);
    hm_put_be16(g + 16, uint16_t(q->state));
    hm_put_be16(g + 18, uint16_t(q->reason));
    int ret = st_set_status(0, ST_QUORUM_SERVER, addr, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
    if (ret != 0) {
        ACT(0, "Could not set status for quorum device %s (%s).\n",
            quorum_config ? quorum_config->server.c_str() : "", addr);
        ACT(0, "The hxshow command will not work correctly for Quorum servers.\n");
    } else {
        ACT(2, "Changed quorum device %s status to %d(%s). Reason: %d(%s)\n", addr, int(q->state),
            status_name(q->state), int(q->reason), reason_name(q->reason));
    }
    return ret;
}

void set_dl_status(const cl_quorum_event *q, cl_clogh *log)
{
    uint32_t status = q->state == CL_QUORUM_USABLE ? 1 : 2;
    const char *text = q->device ? q->device : "";
    std::string name = text;
    uint32_t type = ST_LOCK_LUN;
    if (q->source && strcmp(q->source, "lvm") == 0) {
        const char *colon = strchr(text, ':');
        name = colon ? colon + 1 : text;
        const hxcored_cm2_lock_device *dev = nullptr;
        if (quorum_config)
            for (const auto &d : quorum_config->devices)
                if (d.name == name)
                    dev = &d;
        if (dev == nullptr) {
            // No entry of ours is named so: nothing to publish under.
            ACT(2, "Lock disk report for %s ignored: no such lock disk is configured\n", text);
            return;
        }
        type = dev->order == 1 ? ST_LOCK_DISK1 : ST_LOCK_DISK2;
    }
    ACT(0, "Cluster lock disk %s is %s\n", text, status == 1 ? "good" : "bad");
    void *pt = alloc_passthru(DL_STATUS_SIZE, 0, 0);
    CL_CASSERT(log, CL_MOD_CLM, pt != NULL);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    put_head(g, 0, 1, 1);
    hm_put_be32(g + 16, status);
    write_value(type, name.c_str(), pt, log);
}
