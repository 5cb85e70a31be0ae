// Feeds package commands (ops 41-51, text and yo forms) to the package
// coordinator as group messaging delivers them on remote port 2. The first
// byte chooses the form and the world:
//   bit 0: yo form (the attachment is the yo text) / text form;
//   bit 1: the rest is a whole request as received (header included), else
//          a header is built: byte 1 the op (41 + byte % 11), byte 2 the
//          package (7 failover, 8 multi-node, 9 system multi-node, else
//          byte 2 itself), byte 3 the node (% 5), byte 4 the sub-op, the
//          rest the attachment;
//   bits 2-3: the sender (node 2, 1, 3 or 9, which is not configured);
//   bit 4: a reformation runs;
//   bit 5: the placement model is there (pkgA requires pkgC);
//   bits 6-7: the state of pkgA (idle, running on node 2, detached on node
//          3, busy with a coordinator request).
// Begins leave their command running, ends answer it, requests are taken;
// after each input every queue is flushed, so that nothing outlives it.
// Every answer must be a reply of at least 92 bytes whose yo (if any)
// reads back.
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "cm2/hxcored_cm2.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pe/pe.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_run_halt.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

#include "pm_fuzz_world.h"

namespace {

int reply(const cl_comm_msg_t *, const void *data, uint32_t length)
{
    pm_reply r{};
    if (data == nullptr || pm_reply_decode(data, length, &r) != 0)
        abort();
    if (r.yo_length != 0) {
        const char *text = static_cast<const char *>(data) + r.yo_offset;
        if (r.yo_offset != PM_REPLY_YO_OFFSET || uint64_t(r.yo_offset) + r.yo_length >= length ||
            text[r.yo_length] != '\0')
            abort();
        yo *y = yo_unserialize(text, r.yo_length + 1);
        if (y == nullptr)
            abort();
        yo_delete(&y);
    }
    return 0;
}
const pm_env accepting = pmfuzz::accepting(reply);

// Run and halt begin and end as the daemon's do; the other begins keep the
// command running and their ends answer it.
void begin(pm_package *, cl_event *) {}
void finish(pm_package *pkg, cl_event *command, int flag)
{
    pm_command *cmd = pm_cmd_of(command);
    if (cmd->yo_flag == 1 && (cmd->op == PM_CMD_SWITCH_ENABLE || cmd->op == PM_CMD_RECONFIG_FAILED_CLEAR))
        pm_cmd_yo_copy_done(pkg, command, cmd->status, flag);
    else
        pkg_complete_command(pkg, command, flag);
}
void end(pm_package *pkg, cl_event *command) { finish(pkg, command, 1); }
void end_flag(pm_package *pkg, cl_event *command, int flag) { finish(pkg, command, flag); }
int reset_rc(pm_package *, const char *, uint32_t, uint32_t) { return 0; }

pm_parts fuzz_parts()
{
    pm_parts p{};
    p.cmd_run_begin = pm_cmd_run_begin;
    p.cmd_halt_begin = pm_cmd_halt_begin;
    p.cmd_n_enabled_begin = p.cmd_s_enabled_begin = begin;
    p.cmd_on_maintenance_begin = p.cmd_clear_detached_begin = p.cmd_online_reconfig_failed_clear_begin = begin;
    p.cmd_run_end = pm_cmd_run_end;
    p.cmd_halt_end = pm_cmd_halt_end;
    p.cmd_n_enabled_end = p.cmd_on_maintenance_end = p.cmd_clear_detached_end = end;
    p.cmd_s_enabled_end = p.cmd_online_reconfig_failed_clear_end = end_flag;
    p.reset_rc_request_ver2 = reset_rc;
    return p;
}
const pm_parts parts = fuzz_parts();

// A package with the service "svc", every node able to run it.
pm_package *add_package(uint32_t id, const char *name, uint32_t flags, std::vector<uint32_t> nodes)
{
    pm_package *p = pmfuzz::add_package(id, name, flags, nodes);
    auto *svc = cf_append<bc_p_service>(p->p_config->services);
    snprintf(svc->service.service_name, sizeof svc->service.service_name, "svc");
    for (p_node *n : cf_each<p_node>(p->p_nodes))
        n->owner_eval_status = 1;
    return p;
}

// This node's cluster status entry: nodes 1 and 2 members, 3 not.
void members()
{
    void *pt = alloc_passthru(104, 3, 72);
    for (uint32_t i = 0; i < 3; i++) {
        uint8_t *item = static_cast<uint8_t *>(pt_get_item(pt, i));
        hm_put_be32(item + 16, i + 1);
        hm_put_be32(item + 20, i < 2 ? 1 : 0);
    }
    st_create(0, ST_CLUSTER, CLUSTER_STATUS_NAME);
    st_set_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
}

pe_handle *model = nullptr;

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    cl_event_init();
    pm_set_env(&accepting);
    pm_set_parts(&parts);
    clm_local_summary_hook = pmfuzz::summary;
    bc_local_node_id = 1;
    st_init();
    members();
    cl_list_init(&p_packages);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    pm_package *a = add_package(7, "pkgA", P_FAILOVER_TYPE | P_SWITCHING_ENABLED, {1, 2, 3});
    add_package(8, "pkgB", P_MULTI_NODE, {2, 3});
    add_package(9, "pkgC", P_SYSTEM_MULTI_NODE, {1, 2, 3});
    // Every package has its status entry, as the daemon's load makes them:
    // the handlers publish the package's status there.
    for (pm_package *p : cf_each<pm_package>(p_packages))
        st_create(0, ST_PACKAGE, pm_pkg_name(p));
    pm_add_dependency(a, 1, "needs_c", PE_DEP_LOC_SAME_NODE, 9, PE_REQUIRED_DEPENDENCY);
    // The model without the database: nodes, packages, no weights.
    model = pe_create_handle(nullptr);
    for (uint8_t id = 1; id <= 3; id++)
        pe_add_cl_node(model, pe_create_cl_node(id, ("node" + std::to_string(id)).c_str(), nullptr), nullptr);
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        pe_pkg *pp = pe_create_pkg((int32_t)p->id, pm_pkg_name(p), nullptr);
        pm_copy_package_pm_to_pe(p, pp);
        pe_add_pkg(model, pp, nullptr);
    }
    if (pe_setup_handle(model, nullptr) != 0)
        abort();
}

void set_state(pm_package *a, int scenario)
{
    auto node = [a](uint32_t id, uint32_t state) { pm_set_w(pm_find_node(a, id)->node_info[PN_STATE], state); };
    for (uint32_t id = 1; id <= 3; id++)
        node(id, P_NOT_OWNED);
    a->p_coord_state = P_COORD_NONE;
    switch (scenario) {
    case 0:
        pm_set_w(a->p_coord_info[PC_STATE], P_NOT_OWNED);
        pm_set_w(a->p_coord_info[PC_OWNER], uint32_t(-1));
        break;
    case 1:
        pm_set_w(a->p_coord_info[PC_STATE], P_RUNNING);
        pm_set_w(a->p_coord_info[PC_OWNER], 2);
        node(2, P_RUNNING);
        break;
    case 2:
        pm_set_w(a->p_coord_info[PC_STATE], P_DETACHED);
        pm_set_w(a->p_coord_info[PC_OWNER], 3);
        node(3, P_DETACHED);
        break;
    default:
        pm_set_w(a->p_coord_info[PC_STATE], P_NOT_OWNED);
        pm_set_w(a->p_coord_info[PC_OWNER], uint32_t(-1));
        a->p_coord_state = P_COORD_HALTING;
    }
}

const uint32_t senders[] = {2, 1, 3, 9};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    uint8_t how = data[0];
    data++;
    size--;
    pm_package *a = pm_find_pkg(7);
    active_coordinator = 1;
    pkg_coordinator = 1;
    pm_reform_state = (how & 0x10) ? 2 : PM_NONE;
    pm_pe_handle = (how & 0x20) ? model : nullptr;
    set_state(a, (how >> 6) & 3);
    std::vector<uint8_t> msg;
    if (how & 2) {
        msg.assign(data, data + size);
    } else {
        if (size < 4)
            return 0;
        uint32_t op = 41 + data[0] % 11;
        uint32_t pkg = data[1] % 4 < 3 ? 7 + data[1] % 4 : data[1];
        msg.assign(PM_REQ_LEN, 0);
        pm_build_request(msg.data(), op, data[3], (how & 1) ? 0 : pkg);
        hm_put_be32(msg.data() + 32, data[2] % 5);
        size_t text = size - 4;
        if (text > 0) {
            msg.insert(msg.end(), data + 4, data + size);
            msg.push_back(0);
            hm_put_be32(msg.data() + 36, uint32_t(text + 1));
            hm_put_be32(msg.data() + 40, PM_REQ_ATTACH_OFFSET);
        }
        hm_put_be32(msg.data() + 64, (how & 1) ? 1 : 0);
    }
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    m->node_id = senders[(how >> 2) & 3];
    m->port_id = PM_REMOTE_PORT;
    if (!msg.empty()) {
        m->data = hm_alloc(msg.size()); // exactly the bytes received
        memcpy(m->data, msg.data(), msg.size());
    }
    m->data_length = uint32_t(msg.size());
    pm_event_handler(cl_create_event(CL_REMOTE_MSG_EVENT, m, [](void *p) {
        auto *x = static_cast<cl_comm_msg_t *>(p);
        cl_comm_free(&x, 1);
    }));
    // Nothing outlives the input.
    pm_reform_state = PM_NONE;
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        cmd_flush_coord_cmds_queue(p, ETXTBSY);
        pm_destroy_coord_pending_reqs(p);
        pm_cleanup_env_yo(p);
        p->p_coord_state = P_COORD_NONE;
    }
    return 0;
}
