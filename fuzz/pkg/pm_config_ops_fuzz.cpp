// Feeds a configuration transaction's operations (kinds, object paths,
// values) to the package manager's prepare, then commits or rolls back,
// with three packages in memory (pkgA failover on nodes 1-3, pkgB
// multi-node, pkgC system multi-node). The first byte chooses the world:
//   bit 0: commit when the prepare voted 0, else roll back;
//   bit 1: this node is the package coordinator;
//   bits 2-3: pkgA's state (down, running on node 1, halting, starting);
//   bit 4: pkgA is modular (P_UPCC).
// Then operations, each: a kind byte (% 6; 5 is no kind the database has),
// a path byte (below 19: a template for the package named by the next
// byte % 4: pkgA, pkgB, pkgN or "capacities"; else a raw path of the next
// byte % 64 bytes), two length bytes (bit 15: a well-formed package value
// for that package with the next byte as its flags, else the length %
// 2200 of bytes that follow, zero-filled past the input), and for link and
// unlink a four-byte linking node value.
// After the rollback every package is back, unlocked, and no record
// remains; after the commit every package has its status entry. The world
// is rebuilt after each input.
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_object.h"
#include "cm2/hxcored_cm2.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_online.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

#include "pm_fuzz_world.h"

namespace {

int reply(const cl_comm_msg_t *, const void *, uint32_t) { return 0; }
const pm_env accepting = pmfuzz::accepting(reply);

void members()
{
    void *pt = alloc_passthru(20, 3, 24);
    for (uint32_t i = 0; i < 3; i++) {
        auto *item = static_cast<uint8_t *>(pt_get_item(pt, i));
        hm_put_be32(item + 16, i + 1);
        hm_put_be32(item + 20, 1);
    }
    st_create(0, ST_CLUSTER, CLUSTER_STATUS_NAME);
    st_set_status(0, ST_CLUSTER, CLUSTER_STATUS_NAME, pt_get_size(pt), pt, 0, nullptr);
    hm_free(pt);
}

void add_world()
{
    pmfuzz::add_package(7, "pkgA", P_FAILOVER_TYPE | P_SWITCHING_ENABLED, {1, 2, 3});
    pmfuzz::add_package(8, "pkgB", P_MULTI_NODE, {2, 3});
    pmfuzz::add_package(9, "pkgC", P_SYSTEM_MULTI_NODE, {1, 2, 3});
    for (pm_package *p : cf_each<pm_package>(p_packages))
        st_create(0, ST_PACKAGE, pm_pkg_name(p));
}

void drop_world()
{
    while (auto *p = static_cast<pm_package *>(cl_list_dequeue(&p_packages))) {
        cl_list_remove(&pm_bc_cluster->pkgs, p->p_config);
        st_delete(0, ST_PACKAGE, pm_pkg_name(p));
        pm_delete_dep_sdb_entries(p);
        pm_config_destroy_pkg(&p);
    }
    while (cl_event *e = cl_first_event(pm_postponed_events)) {
        cl_remove_event(pm_postponed_events, e);
        cl_delete_event(e);
    }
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
    members();
    cl_list_init(&p_packages);
    pm_bc_cluster = static_cast<bc_cluster *>(hm_alloc(sizeof(bc_cluster)));
    pm_postponed_events = cl_create_event_queue("Package manager pending events q", nullptr, 2);
}

const char *const templates[] = {
    "/pkgs/%s", "/pkgs/%s/nodes/node1", "/pkgs/%s/nodes/node2", "/pkgs/%s/subnets/10.0.0.0",
    "/pkgs/%s/subnet6s/fe80::", "/pkgs/%s/services/s1", "/pkgs/%s/services/s2", "/pkgs/%s/resources/resource1",
    "/pkgs/%s/resources/resource1/criteria/c1", "/pkgs/%s/dependencies/d1", "/pkgs/%s/dependencies/d1/condition",
    "/pkgs/%s/script_log_file", "/pkgs/%s/config", "/pkgs/%s/weights/w", "/pkgs/%s/storage_groups/g",
    "/pkgs/%s/acps/a", "/nodes/node1/capacities/c", "/cluster/weight_defaults/c", "/pkgs",
};
const char *const names[] = {"pkgA", "pkgB", "pkgN", "capacities"};
const uint32_t ids[] = {7, 8, 20, 21};

struct reader {
    const uint8_t *p;
    size_t n;
    uint8_t byte() { return n > 0 ? (n--, *p++) : 0; }
    std::vector<uint8_t> bytes(size_t len)
    {
        std::vector<uint8_t> v(len);
        size_t take = len < n ? len : n;
        if (take > 0)
            memcpy(v.data(), p, take);
        p += take;
        n -= take;
        return v;
    }
};

cl_config_object *object(const std::string &path, const std::vector<uint8_t> &value)
{
    cl_config_object *o = cl_config_allocate_object();
    if (cl_config_set_name(o, path.c_str()) != 0) {
        cl_config_destroy_object(o);
        return nullptr;
    }
    if (!value.empty())
        cl_config_set_value(o, value.data(), int(value.size()));
    return o;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    setup();
    if (size < 1)
        return 0;
    add_world();
    reader in{data, size};
    uint8_t how = in.byte();
    active_coordinator = (how & 2) ? 1 : 0;
    pkg_coordinator = 1;
    pm_reform_state = PM_NONE;
    pm_package *a = pm_find_pkg(7);
    static const uint32_t states[] = {P_NOT_OWNED, P_RUNNING, P_HALTING, P_STARTING};
    uint32_t st = states[(how >> 2) & 3];
    pm_set_w(a->p_coord_info[PC_STATE], st);
    pm_set_w(a->p_owner_info[PO_STATE], st);
    pm_set_w(a->p_owner_info[PO_OWNER], st == P_NOT_OWNED ? uint32_t(-1) : 1u);
    if (how & 0x10)
        a->p_config->pkg.flags = htonl(ntohl(a->p_config->pkg.flags) | P_UPCC);

    cdb_callback_event_data ev_data{};
    ev_data.phase = CDB_PHASE_PREPARE;
    cl_list_init(&ev_data.ops);
    std::vector<cl_config_object *> objs;
    for (int i = 0; i < 16 && in.n > 0; i++) {
        uint32_t kind = in.byte() % 6;
        uint8_t sel = in.byte();
        std::string path;
        int pkg = 0;
        if (sel < sizeof templates / sizeof templates[0]) {
            pkg = in.byte() % 4;
            char buf[128];
            snprintf(buf, sizeof buf, templates[sel], names[pkg]);
            path = buf;
        } else {
            std::vector<uint8_t> raw = in.bytes(in.byte() % 64);
            for (uint8_t c : raw)
                if (c != 0)
                    path.push_back(char(c));
        }
        uint16_t len = uint16_t(in.byte() << 8 | in.byte());
        std::vector<uint8_t> value;
        if (len & 0x8000) {
            value.assign(PM_PKG_VALUE_SIZE, 0);
            hm_put_be32(&value[0], ids[pkg]);
            memcpy(&value[12], names[pkg], strlen(names[pkg]));
            hm_put_be32(&value[56], in.byte() & 0x1381u);
        } else {
            value = in.bytes(len % 2200);
        }
        cl_config_object *obj = object(path, value);
        if (obj == nullptr)
            continue;
        objs.push_back(obj);
        auto *op = static_cast<cdb_conf_op *>(cl_list_add(&ev_data.ops, sizeof(cdb_conf_op)));
        op->kind = kind;
        op->obj = obj;
        if (kind == CDB_CONF_OP_LINK || kind == CDB_CONF_OP_UNLINK) {
            op->obj2 = object("/nodes/node1", in.bytes(4));
            objs.push_back(op->obj2);
        }
    }

    std::vector<std::string> before;
    for (pm_package *p : cf_each<pm_package>(p_packages))
        before.push_back(pm_pkg_name(p));
    cl_config_event ev{};
    ev.data = &ev_data;
    pm_config_state = PM_CONFIG_BUSY;
    int vote = pm_config_prepare(&ev);
    pm_config_free_service_lists();
    if (vote == 0 && (how & 1)) {
        pm_config_commit();
        for (pm_package *p : cf_each<pm_package>(p_packages))
            if (p->p_config_state != P_CONFIG_NONE || !st_status_exists(0, ST_PACKAGE, pm_pkg_name(p)))
                abort();
    } else {
        pm_config_rollback();
        std::vector<std::string> after;
        for (pm_package *p : cf_each<pm_package>(p_packages)) {
            after.push_back(pm_pkg_name(p));
            if (p->p_config_state != P_CONFIG_NONE)
                abort();
        }
        std::sort(before.begin(), before.end());
        std::sort(after.begin(), after.end());
        if (before != after)
            abort();
    }
    if (pm_config_current_trans() != nullptr)
        abort();
    pm_config_state = PM_CONFIG_NONE;
    for (cl_config_object *o : objs)
        cl_config_destroy_object(o);
    cl_list_delete_deep(&ev_data.ops);
    drop_world();
    return 0;
}
