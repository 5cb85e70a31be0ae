// What the package manager's fuzz targets share: a table of outward calls
// that accepts everything and sends nothing (the reply check is the
// target's), a membership view of nodes 1-3 named node1-node3, and
// package records built in memory as the loader builds them.
#pragma once

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "gmsg/gmsg.h"
#include "pkg/pm_private.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"

namespace pmfuzz {

inline int bind(cl_event_queue *) { return 0; }
// A key sent is the messaging layer's; no reply brings it back here.
inline int send(const uint32_t *, uint32_t, const void *, uint32_t, uint32_t, void *key, cl_event_queue *)
{
    hm_free(key);
    return 0;
}
inline int nack(const cl_comm_msg_t *, int) { return 0; }
inline void timer_start(const char *, int32_t, uint32_t, cl_event_queue *, void *) {}
inline void timer_stop(const char *, int32_t) {}
inline int sync(uint32_t, uint32_t, int32_t, int32_t, void *, cl_event_queue *) { return 1; }
inline int kill_node(uint32_t, int, const char *) { return 0; }
inline void failfast(const char *) {}
inline int sync_file(const char *) { return 0; }
inline int service_start(const char *, uint32_t, const char *, const char *, const char *, char *const *, int32_t,
                         uint32_t, uint32_t, void *, cl_event_queue *, const char *, const char *)
{
    return 0;
}
inline int service_halt(const char *, void *, cl_event_queue *) { return 0; }
inline int maintenance(yo *, const char *, cl_event_queue *, int) { return 0; }
inline void declare(const char *) {}
inline int callback(cl_event_queue *) { return 0; }
inline int type_callback(uint32_t, cl_event_queue *) { return 0; }
inline int config_callback(const char *, cl_event_queue *) { return 0; }
inline void rlog(int, const char *) {}

// The accepting table with the target's reply check.
inline pm_env accepting(int (*reply)(const cl_comm_msg_t *, const void *, uint32_t))
{
    return pm_env{bind,      send,     reply,     nack,          timer_start,  timer_stop,   sync,
                  kill_node, failfast, sync_file, service_start, service_halt, service_halt, maintenance,
                  declare,   callback, config_callback, rlog, callback, nullptr, type_callback, nullptr, nullptr};
}

// Nodes 1-3 by name, for the membership view and the names of log lines.
inline int summary(clm_cluster **out, int, cl_clogh *)
{
    auto *c = static_cast<clm_cluster *>(hm_alloc(sizeof(clm_cluster)));
    c->name = hm_strdup("fuzz");
    for (uint32_t id = 1; id <= 3; id++) {
        auto *n = static_cast<clm_node *>(cl_list_add(&c->nodes, sizeof(clm_node)));
        n->id = id;
        n->name = hm_strdup(("node" + std::to_string(id)).c_str());
    }
    *out = c;
    return 0;
}

// A package record on the nodes in that order (pm_bc_cluster must exist).
inline pm_package *add_package(uint32_t id, const char *name, uint32_t flags, std::vector<uint32_t> nodes)
{
    auto *conf = cf_append<bc_pkg>(pm_bc_cluster->pkgs);
    conf->pkg.pkg_id = htonl(id);
    snprintf(conf->pkg.pkg_name, sizeof conf->pkg.pkg_name, "%s", name);
    conf->pkg.flags = htonl(flags);
    uint32_t order = 1;
    for (uint32_t n : nodes) {
        auto *pn = cf_append<bc_p_node>(conf->nodes);
        pn->node.node_id = htonl(n);
        pn->node.order = htonl(order++);
    }
    return pm_add_package(conf);
}

} // namespace pmfuzz
