// The volume-group evaluation across the nodes: the cluster's groups built
// from every node's groups, the nodes that hold each, and every
// inconsistency reported (cluster marks, names, ids, cluster ids, physical
// volumes, offline volumes, activation on several nodes, groups no node
// has); then the lock volumes' interface types and the cluster's physical
// volumes and devices.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_errors.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_storage_query.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF

namespace {

const int kClTypeStorage = 3;
const int kClSubVg = 11;
const int kNodeTypeStorage = 2;
const int kNodeSubVg = 4;

bool empty_id(const char *id)
{
    return id[0] == 0;
}

bool same_id(const char *a, const char *b)
{
    return strncmp(a, b, CF_STORAGE_ID_LEN) == 0;
}

bool same_name(const char *a, const char *b)
{
    return strncmp(a, b, 40) == 0;
}

bool offline_name(const char *n)
{
    return strcmp(n, "unknown device") == 0 || strcmp(n, "unknown") == 0;
}

std::string id_text(const char *id)
{
    return std::string(id, strnlen(id, CF_STORAGE_ID_LEN));
}

struct Eval {
    cl *c;
    int flags;
    cl_clogh *log;
    int result = 0;
    int level_cat = CL_LOG_EXTERNAL_ERROR;
    bool level_errors = true; // records on the error list
    bool level_set_by_compare = false;
    bool note_given = false;
    bool multi_activation = false;

    void record(cl_list &l, const char *t)
    {
        if (!zoption)
            return;
        auto *e = static_cast<err_warn_entry *>(cl_list_add(&l, sizeof(err_warn_entry)));
        cf_populate_cl_error_warning(e, kClTypeStorage, kClSubVg, const_cast<char *>(t));
    }
    void report(int cat, bool to_errors, const char *t)
    {
        cl_clog(log, cat, 0, CNF, "%s", t);
        record(to_errors ? c->errors : c->warnings, t);
    }
    void error(const char *t) { report(CL_LOG_EXTERNAL_ERROR, true, t); }
    void event(const char *t) { report(CL_LOG_EVENT, false, t); }
    void at_level(const char *t) { report(level_cat, level_errors, t); }
    void node_warning(cf_node *n, const char *t)
    {
        cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", t);
        if (!zoption)
            return;
        auto *e = static_cast<err_warn_entry *>(cl_list_add(&n->warnings, sizeof(err_warn_entry)));
        cf_populate_node_error_warning(e, kNodeTypeStorage, kNodeSubVg, const_cast<char *>(t));
    }
    void raise_error(const char *vg_name)
    {
        if (pkg *p = cf_lookup_pkg_by_storage(c, vg_name, "vg"))
            p->error_count++;
    }
    void raise_warning(const char *vg_name)
    {
        if (pkg *p = cf_lookup_pkg_by_storage(c, vg_name, "vg"))
            p->warning_count++;
    }
};

// Formats into a line buffer.
template <class... A>
std::string fmt(const char *f, A... a)
{
    char buf[2048];
    snprintf(buf, sizeof buf, f, a...);
    return buf;
}

void collect(Eval &ev)
{
    cl *c = ev.c;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        const char *nn = n->node.node_name;
        for (cf_vg *v : cf_each<cf_vg>(n->vgs)) {
            bool marked = v->flags & (CF_VG_EXCLUSIVE | CF_VG_SHARED);
            if (marked && v->cluster_id == 0)
                ev.node_warning(n, fmt("The volume group %s on node %s has an inconsistent cluster configuration.\n"
                                       "This can be cleared using vgchange with \"-c\".\n",
                                       v->name, nn)
                                       .c_str());
            if (v->cluster_id != 0 && !marked)
                ev.node_warning(n, fmt("The volume group %s on node %s has inconsistent cluster configuration data\n"
                                       "This can be cleared using vgchange with \"-c\".\n",
                                       v->name, nn)
                                       .c_str());
            cf_cl_vg *m = nullptr;
            for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
                if (empty_id(g->vg_id) && same_name(g->name, v->name)) {
                    memcpy(g->vg_id, v->vg_id, CF_STORAGE_ID_LEN);
                    m = g;
                    break;
                }
                if (same_id(g->vg_id, v->vg_id)) {
                    m = g;
                    break;
                }
            }
            if (m == nullptr) {
                m = cf_append<cf_cl_vg>(c->cl_vgs);
                memcpy(m->vg_id, v->vg_id, CF_STORAGE_ID_LEN);
                memcpy(m->name, v->name, sizeof m->name);
                m->cluster_id = v->cluster_id;
                cl_clog(ev.log, CL_LOG_ACTION, 4, CNF, "Added cluster VG %s (%s) cluster id: %u\n", m->name,
                        id_text(m->vg_id).c_str(), m->cluster_id);
            }
            if (m->cluster_id == 0)
                m->cluster_id = v->cluster_id;
        }
    }
}

void membership(Eval &ev)
{
    cl *c = ev.c;
    uint32_t ours = ntohl(c->cluster.cluster_id);
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        g->on_all_nodes = 1;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            cf_vg *v = cf_lookup_vg(n, g->vg_id);
            if (v == nullptr) {
                g->on_all_nodes = 0;
                continue;
            }
            uint32_t nid = ntohl(n->node.node_id);
            if (cf_lookup_vg_node(g, nid) == nullptr) {
                cf_append<cf_noded>(g->nodeds)->node_id = nid;
                cl_clog(ev.log, CL_LOG_ACTION, 4, CNF, "Added node %s to cluster VG %s (%s)\n", n->node.node_name,
                        g->name, id_text(g->vg_id).c_str());
            }
            if (!same_name(v->name, g->name)) {
                ev.error(fmt("ERROR: The volume group called %s on node %s is called %s on other nodes.\n", v->name,
                             n->node.node_name, g->name)
                             .c_str());
                ev.result = EXDEV;
                ev.raise_error(g->name);
            }
            if (v->cluster_id != 0 && v->cluster_id != g->cluster_id) {
                std::string t = fmt("Volume group %s has mismatched cluster ids. (%u != %u)\n", g->name, v->cluster_id,
                                    g->cluster_id);
                if (v->cluster_id == ours || g->cluster_id == ours) {
                    ev.error(t.c_str());
                    ev.result = EXDEV;
                    ev.level_errors = true;
                } else {
                    ev.event(t.c_str());
                    ev.level_errors = false;
                }
            }
            if (g->nodeds.count > 1)
                g->flags |= CF_CL_VG_MULTI_NODE;
        }
    }
}

void two_ids(Eval &ev)
{
    for (cf_cl_vg *a : cf_each<cf_cl_vg>(ev.c->cl_vgs))
        for (cf_cl_vg *b : cf_each<cf_cl_vg>(ev.c->cl_vgs)) {
            if (a == b || same_id(a->vg_id, b->vg_id) || !same_name(a->name, b->name))
                continue;
            if (!empty_id(a->vg_id) && !empty_id(b->vg_id)) {
                ev.error(fmt("ERROR: Found two volume groups with the same name %s but different uuids:, %s and %s\n",
                             a->name, id_text(b->vg_id).c_str(), id_text(a->vg_id).c_str())
                             .c_str());
                ev.raise_error(a->name);
                ev.result = EINVAL;
                continue;
            }
            if (empty_id(b->vg_id))
                ev.error(fmt("ERROR: Volume group %s doesn't have any uuid associated with it\n", b->name).c_str());
            if (!empty_id(a->vg_id)) {
                ev.result = EINVAL;
            } else {
                ev.error(fmt("ERROR: Volume group %s doesn't have any uuid associated with it\n", a->name).c_str());
                ev.raise_error(a->name);
                ev.result = EINVAL;
            }
        }
}

void consistency(Eval &ev)
{
    cl *c = ev.c;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        std::string active;
        int j = 0;
        g->flags &= ~(CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED | CF_CL_VG_ACTIVATED | CF_CL_VG_ACTIVATED_SHARED);
        bool mismatch = false;
        for (cf_noded *e : cf_each<cf_noded>(g->nodeds)) {
            cf_node *n = cf_lookup_node(c, e->node_id);
            cf_vg *v = n != nullptr ? cf_lookup_vg(n, g->vg_id) : nullptr;
            if (v == nullptr)
                continue; // a node or group gone since: nothing to compare
            if (v->flags & CF_VG_ACTIVATED) {
                g->flags |= CF_CL_VG_ACTIVATED;
                j++;
                active += std::string(n->node.node_name, strnlen(n->node.node_name, 40)) + "\n";
            }
            g->flags = (g->flags & ~(CF_CL_VG_EXCLUSIVE | CF_CL_VG_SHARED)) |
                       ((v->flags & CF_VG_EXCLUSIVE) ? uint32_t(CF_CL_VG_EXCLUSIVE) : 0u) |
                       ((v->flags & CF_VG_SHARED) ? uint32_t(CF_CL_VG_SHARED) : 0u);
            if (v->flags & CF_VG_ACTIVATED_SHARED)
                g->flags |= CF_CL_VG_ACTIVATED_SHARED;
            bool last_diff = false;
            for (cf_noded *f : cf_each<cf_noded>(g->nodeds)) {
                if (f == e)
                    continue;
                cf_node *m = cf_lookup_node(c, f->node_id);
                cf_vg *w = m != nullptr ? cf_lookup_vg(m, g->vg_id) : nullptr;
                if (w == nullptr)
                    continue;
                if (!ev.level_set_by_compare) {
                    ev.level_set_by_compare = true;
                    ev.level_cat = CL_LOG_EVENT;
                    ev.level_errors = false;
                }
                bool diff = false;
                for (cf_pv *p : cf_each<cf_pv>(v->pvs)) {
                    cf_device *d = cf_lookup_device_by_name(n, p->name);
                    if (d == nullptr)
                        continue; // no device record (an offline volume): nothing to match by
                    if (cf_lookup_pv_by_ssn(m, w, d->ssn) != nullptr)
                        continue;
                    if (!diff) {
                        diff = true;
                        ev.event(fmt("ERROR: Volume group %s is configured differently on node %s than on node %s\n",
                                     g->name, n->node.node_name, m->node.node_name)
                                     .c_str());
                        ev.raise_error(g->name);
                    }
                    if (!offline_name(p->name)) {
                        mismatch = true;
                        ev.at_level(fmt("ERROR: Volume group %s on node %s does not appear to have a physical volume "
                                        "corresponding to %s on node %s.\n",
                                        g->name, m->node.node_name, p->name, n->node.node_name)
                                        .c_str());
                        ev.raise_error(g->name);
                    }
                    if (!(ev.flags & CF_STOR_FLAG_WRITE_BACK))
                        ev.result = ENXIO;
                }
                last_diff = diff;
            }
            if (last_diff && (ev.flags & CF_STOR_FLAG_WRITE_BACK) && !ev.note_given) {
                ev.note_given = true;
                ev.event("The following data must not be used when reapplying cluster configuration.\n"
                         "Please correct the volume group before running hxexport again and applying the cluster "
                         "configuration.\n");
            }
        }
        if (!mismatch) {
            int offline = 0;
            for (cf_noded *e : cf_each<cf_noded>(g->nodeds)) {
                cf_node *n = cf_lookup_node(c, e->node_id);
                cf_vg *v = n != nullptr ? cf_lookup_vg(n, g->vg_id) : nullptr;
                if (v != nullptr)
                    for (cf_pv *p : cf_each<cf_pv>(v->pvs))
                        if (offline_name(p->name))
                            offline++;
            }
            if (offline == g->nodeds.count) {
                ev.at_level(fmt("WARNING: Volume group %s has an offline(unknown) physical volume on all the nodes in "
                                "which volume group is configured.\n",
                                g->name)
                                .c_str());
                ev.raise_warning(g->name);
            }
        }
        if (!(g->flags & CF_CL_VG_SHARED) && j > 1) {
            ev.event(fmt("The volume group %s is activated on more than one node:\n%s", g->name, active.c_str()).c_str());
            ev.multi_activation = true;
        }
    }
    if (ev.multi_activation) {
        ev.event("Volume groups should not be activated on more than one node.\n"
                 "Use vgchange to de-activate a volume group on a node.\n");
        ev.result = EINVAL;
    }
}

void not_found(Eval &ev)
{
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(ev.c->cl_vgs))
        if (empty_id(g->vg_id)) {
            ev.error(fmt("ERROR: Volume Group %s is not found on any nodes in the cluster.\n", g->name).c_str());
            ev.result = ENXIO;
            ev.raise_error(g->name);
        }
}

void lock_types(Eval &ev)
{
    if (ev.c->cluster.first_cluster_lock_vg[0] == 0)
        return;
    for (cf_node *n : cf_each<cf_node>(ev.c->nodes)) {
        bconfig_node &b = n->node;
        for (cf_vg *v : cf_each<cf_vg>(n->vgs))
            for (cf_pv *p : cf_each<cf_pv>(v->pvs)) {
                if (b.first_lock_pv[0] != 0 && strncmp(p->name, b.first_lock_pv, sizeof b.first_lock_pv) == 0)
                    memcpy(b.first_lock_pv_type, p->intf_type, sizeof b.first_lock_pv_type);
                if (b.second_lock_pv[0] != 0 && strncmp(p->name, b.second_lock_pv, sizeof b.second_lock_pv) == 0)
                    memcpy(b.second_lock_pv_type, p->intf_type, sizeof b.second_lock_pv_type);
            }
    }
}

void cluster_pvs(Eval &ev, int scope)
{
    cl *c = ev.c;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs)) {
        if (g->nodeds.count == 0)
            continue;
        while (g->pvs.first != nullptr)
            cl_list_delete(&g->pvs, g->pvs.first);
        auto *first = reinterpret_cast<cf_noded *>(g->nodeds.first);
        cf_node *n = cf_lookup_node(c, first->node_id);
        cf_vg *v = n != nullptr ? cf_lookup_vg(n, g->vg_id) : nullptr;
        if (v == nullptr || !(scope & CF_STOR_SCOPE_CL_PVS))
            continue;
        for (cf_pv *p : cf_each<cf_pv>(v->pvs)) {
            if (cf_lookup_device(n, p->pv_id) == nullptr || cf_lookup_cl_vg_pv(g, p->pv_id) != nullptr)
                continue;
            memcpy(cf_append<cf_pv>(g->pvs)->pv_id, p->pv_id, CF_STORAGE_ID_LEN);
            cl_clog(ev.log, CL_LOG_ACTION, 4, CNF, "Added pv %s to cluster VG %s (%s)\n", id_text(p->pv_id).c_str(),
                    g->name, id_text(g->vg_id).c_str());
            if (!(scope & CF_STOR_SCOPE_NO_CL_DEVICES) && cf_lookup_cl_device(c, p->pv_id) == nullptr)
                memcpy(cf_append<cf_cl_device>(c->cl_devices)->disk_id, p->pv_id, CF_STORAGE_ID_LEN);
        }
    }
}

} // namespace

int cf_private_evaluate_lvm_config(cl *c, int scope, int flags, cl_clogh *log)
{
    Eval ev{c, flags, log};
    collect(ev);
    membership(ev);
    two_ids(ev);
    consistency(ev);
    not_found(ev);
    lock_types(ev);
    cluster_pvs(ev, scope);
    if (ev.result != 0) {
        errno = ev.result;
        return -1;
    }
    return 0;
}
