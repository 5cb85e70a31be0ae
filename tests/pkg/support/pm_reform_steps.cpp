#include "pkg/support/pm_reform_steps.h"

#include <gtest/gtest.h>

#include "cm2/hxcored_cm2.h"
#include "pkg/pm_reform.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace hmtest {

cl_event *pm_cluster_status_change(uint32_t incarnation, uint32_t coordinator)
{
    auto *r = static_cast<st_request *>(hm_alloc(sizeof(st_request)));
    r->type = ST_CLUSTER;
    r->flags = ST_REQUEST_INITIAL_VALUE; // not from the store: freed on acknowledgement
    r->name = hm_strdup(CLUSTER_STATUS_NAME);
    void *pt = alloc_passthru(CS_GLOBAL_SIZE, 0, CS_ITEM_SIZE);
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    hm_put_be32(g + CS_G_INCARNATION, incarnation);
    hm_put_be32(g + CS_G_CLUSTER_ID, 42);
    hm_put_be32(g + CS_G_COORDINATOR, coordinator);
    r->value = pt;
    r->value_size = pt_get_size(pt);
    return cl_create_event(CL_STATUS_EVENT, r, nullptr);
}

cl_event *pm_barrier_answer(uint32_t incarnation, int32_t step, int32_t result)
{
    auto *s = static_cast<cl_sync_req *>(hm_alloc(sizeof(cl_sync_req)));
    s->cluster_id = 42;
    s->incarnation = incarnation;
    s->activity = PKGMGR_ACTIVITY;
    s->step = step;
    s->result = result;
    return cl_create_event(CL_SYNC_EVENT, s, [](void *p) { hm_free(p); });
}

void pm_set_cm_states(const std::map<uint32_t, uint32_t> &states)
{
    void *pt = alloc_passthru(16, uint32_t(states.size()), CM_ITEM_SIZE);
    uint32_t i = 0;
    for (const auto &[node, state] : states) {
        auto *item = static_cast<uint8_t *>(pt_get_item(pt, i++));
        hm_put_be32(item + CM_I_NODE_ID, node);
        hm_put_be32(item + CM_I_STATE, state);
    }
    if (!st_status_exists(0, ST_CLUSTER, CM_STATUS_NAME)) {
        EXPECT_EQ(0, st_create(0, ST_CLUSTER, CM_STATUS_NAME));
    }
    EXPECT_EQ(0, st_set_status(0, ST_CLUSTER, CM_STATUS_NAME, pt_get_size(pt), pt, 0, nullptr));
    hm_free(pt);
}

} // namespace hmtest
