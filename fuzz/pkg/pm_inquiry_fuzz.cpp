// Feeds arbitrary bytes to the two readers of peers' package state: the
// coordinator's handling of inquiry replies and the owner's handling of
// status copies (UPDATE_SDB_REQ). The first byte chooses:
//   bit 0 clear: a status copy from node 2 (a member) for package 7
//                (bit 1 set) or 8, sub-op (byte 1) % 3, the value the
//                rest;
//   bit 0 set:   an inquiry reply set for package 7 (bit 1 set) or 8:
//                a rebuild after a membership change (bit 2 set) or an
//                online inquiry, in the reformation's inquiry stage
//                (bit 3); byte 1 % 4 replies follow, the rest split
//                evenly among them, each part's first byte choosing the
//                replying node (1-4) and the rest its bytes.
// The manager holds two packages (7: failover on nodes 1-3, 8: multi-node
// on nodes 2 and 3); for a rebuild this node (1) is the next coordinator
// and node 2 the package coordinator, for an online inquiry this node
// coordinates; its outward calls accept everything and send nothing. Replies are judged by the transport checks first, as they are
// when they arrive.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "cm2/hxcored_cm2.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_reform.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"

#include "pm_fuzz_world.h"

namespace {

int reply(const cl_comm_msg_t *, const void *, uint32_t) { return 0; }

const pm_env accepting = pmfuzz::accepting(reply);

// This node's cluster status: nodes 1-3 active members.
void members()
{
    void *pt = alloc_passthru(CS_GLOBAL_SIZE, 3, CS_ITEM_SIZE);
    for (uint32_t i = 0; i < 3; i++) {
        auto *item = static_cast<uint8_t *>(pt_get_item(pt, i));
        hm_put_be32(item + CS_I_NODE_ID, i + 1);
        hm_put_be32(item + CS_I_STATE, 1);
    }
    st_create(0, ST_CLUSTER, CLUSTER_STATUS_NAME);
    st_set_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
}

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
    st_init();
    cl_list_init(&p_packages);
    pm_event_queue = cl_create_event_queue("Package manager Main", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_postponed_events =
        cl_create_event_queue("Package manager pending events q", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_postponed_owner_events =
        cl_create_event_queue("Package manager pending owner events q", nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    pmfuzz::add_package(7, "pkgA", P_FAILOVER_TYPE, {1, 2, 3});
    pmfuzz::add_package(8, "pkgB", P_MULTI_NODE, {2, 3});
    pm_create_status();
    members();
}

void status_copy(const uint8_t *data, size_t size, uint32_t pkg_id)
{
    if (size < 1)
        return;
    uint32_t sub_op = data[0] % 3;
    data++, size--;
    std::vector<uint8_t> bytes(PM_REQ_LEN + size);
    pm_build_request(bytes.data(), UPDATE_SDB_REQ, sub_op, pkg_id);
    if (size > 0) {
        hm_put_be32(&bytes[36], uint32_t(size));
        hm_put_be32(&bytes[40], PM_REQ_ATTACH_OFFSET);
        memcpy(&bytes[PM_REQ_LEN], data, size);
    }
    auto *m = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t)));
    m->node_id = 2;
    m->port_id = PM_REMOTE_PORT;
    m->data = hm_alloc(bytes.size()); // exactly the bytes received
    memcpy(m->data, bytes.data(), bytes.size());
    m->data_length = uint32_t(bytes.size());
    pm_event_handler(cl_create_event(CL_REMOTE_MSG_EVENT, m, [](void *p) {
        auto *msg = static_cast<cl_comm_msg_t *>(p);
        cl_comm_free(&msg, 1);
    }));
}

void free_replies(void *p)
{
    auto *r = static_cast<cl_comm_replies *>(p);
    hm_free(r->key);
    r->key = nullptr;
    cl_comm_free_replies(&r);
}

void inquiry_replies(const uint8_t *data, size_t size, pm_package *pkg, bool rebuild, bool in_stage)
{
    if (size < 1)
        return;
    uint32_t count = data[0] % 4;
    data++, size--;
    pkg->p_coord_state = P_COORD_INQUIRING;
    pkg->p_coord_inquiry_type = rebuild ? P_DO_UPDATE : P_FIND_OWNER;
    pkg->online_inquiry = rebuild ? 0 : 1;
    if (rebuild) {
        pm_reform_state = in_stage ? PM_RECONFIG_INQUIRY : PM_NONE;
        pm_outstanding_inquiries = 2;
    } else {
        // Online inquiries are the running coordinator's.
        active_coordinator = 1;
        pkg_coordinator = 1;
    }
    auto *r = static_cast<cl_comm_replies *>(hm_alloc(sizeof(cl_comm_replies)));
    auto *key = static_cast<pm_reply_key *>(hm_alloc(sizeof(pm_reply_key)));
    *key = pm_reply_key{INQUIRY_REQ, pkg->id, 0, pkg_incarnation};
    r->key = key;
    r->num_replies = count;
    r->replies = static_cast<cl_comm_msg_t *>(hm_alloc(sizeof(cl_comm_msg_t) * (count + 1)));
    size_t part = count > 0 ? size / count : 0;
    for (uint32_t i = 0; i < count; i++) {
        cl_comm_msg_t &m = r->replies[i];
        const uint8_t *p = data + i * part;
        m.node_id = part > 0 ? p[0] % 4 + 1 : i + 1;
        m.flags = 1;
        if (part > 1) {
            m.data = hm_alloc(part - 1);
            memcpy(m.data, p + 1, part - 1);
            m.data_length = uint32_t(part - 1);
        }
    }
    pm_event_handler(cl_create_event(CL_REMOTE_REPLY_EVENT, r, free_replies));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    active_coordinator = 0;
    pkg_coordinator = 2;
    pm_next_coordinator = 1;
    pkg_incarnation = 3;
    pm_reform_state = PM_NONE;
    pm_package *pkg = pm_find_pkg((data[0] & 2) ? 7 : 8);
    if ((data[0] & 1) == 0)
        status_copy(data + 1, size - 1, pkg->id);
    else
        inquiry_replies(data + 1, size - 1, pkg, (data[0] & 4) != 0, (data[0] & 8) != 0);
    // Nothing outlives the input.
    for (cl_event_queue *q : {pm_event_queue, pm_postponed_events, pm_postponed_owner_events})
        while (cl_event *e = cl_first_event(q)) {
            cl_remove_event(q, e);
            cl_delete_event(e);
        }
    for (pm_package *p : cf_each<pm_package>(p_packages)) {
        while (cl_event *e = cl_first_event(p->p_coord_pending_reqs)) {
            cl_remove_event(p->p_coord_pending_reqs, e);
            cl_delete_event(e);
        }
        p->p_coord_state = P_COORD_NONE;
        p->online_inquiry = 0;
        if (p->env_yo != nullptr)
            yo_delete(&p->env_yo);
    }
    pm_reform_reset();
    return 0;
}
