// hxshow's table views above the packages: the cluster line with the
// weight defaults, the nodes grouped by site, each node line with its
// verbose details (quorum server, cluster lock, interfaces, capacities)
// and the group-membership view. Levels: the cluster line at 0, site
// headings at 0, node lines at 1, node details and a node's packages at 2.
// The package lines come from hxshow_pkg_view.cpp.
//
// Column widths follow the longest name of a column, so the cost is one
// pass over the nodes and one over the packages before the lines; every
// node prints its packages by walking the package list once.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "cmd/cmd_utils.h"
#include "cmd/hxshow.h"
#include "cmd/hxshow_private.h"
#include "cmdutils/cf_gms.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

const cmd_view_text cmd_view_generic_status_map[] = {
    {0, "unknown"}, {1, "down"}, {2, "up"}, {3, "timeout"}, {4, "recovering"}, {0, nullptr},
};

namespace {

using hxshow_view::name_of;
using hxshow_view::text_or;

// The walk over the sites of the cluster map.
struct site_view_ctx {
    cl_com_handle *clh;
    cl *c;
    const view_filter *f;
    cl_clogh *log;
    yo *members;
    int heading;
    int site_heading;
    const char *site_name;
    int site_id;
    int name_width;
};

const char *cluster_status(cl *c, cl_clogh *log)
{
    if (c->flags & CF_CL_UP)
        return "up";
    if (c->flags & (CF_CL_STARTING | CF_CL_REFORMING))
        return "starting";
    if (c->flags & CF_CL_DOWN)
        return "down";
    if (!(c->flags & (CF_CL_UNKNOWN | CF_CL_FROM_CDB)))
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CMD, "Invalid cluster status 0x%x of cluster %s\n", c->flags,
                c->cluster.cluster_name);
    return "unknown";
}

void view_weight_defaults(cl *c)
{
    if (c->weight_defaults.count == 0)
        return;
    cmd_view_print(nullptr, "\n");
    cmd_view_indent++;
    cmd_view_print(nullptr, "%s\n", "Package_Weight_Default_Parameters:");
    cmd_view_print(nullptr, "%-40s%-16s\n", "WEIGHT_NAME", "WEIGHT_VALUE");
    for (cf_weight *w : cf_each<cf_weight>(c->weight_defaults))
        cmd_view_print(nullptr, "%-40s%-16s\n", text_or(w->name, ""), text_or(w->value, ""));
    cmd_view_indent--;
}

// The status and state of a quorum-server address for the node: its map in
// the address's per-node list ("unknown" when the node has none).
void qs_node_state(qsip *a, uint32_t node_id, const char **status, const char **state)
{
    *status = *state = "unknown";
    yo *m = a->nodes != nullptr && yo_is_list(a->nodes) ? yo_list_find_by_unsigned_value(a->nodes, "id", node_id)
                                                         : nullptr;
    if (m == nullptr)
        return;
    *status = text_or(yo_get_string(m, "status"), "unknown");
    *state = text_or(yo_get_string(m, "state"), "unknown");
}

void view_quorum_server(cl *c, cf_node *n)
{
    if (!(ntohl(c->cluster.flags) & BCONFIG_CL_QS_LOCK) || c->qs.count == 0)
        return;
    const char *server =
        text_or(c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "quorum_server") : nullptr, "");
    int name_width = std::max(12, int(strlen(server)));
    int addr_width = 12;
    for (cf_qs *q : cf_each<cf_qs>(c->qs))
        for (qsip *a : cf_each<qsip>(q->addrs))
            addr_width = std::max(addr_width, int(strlen(text_or(a->addr_text, ""))));
    const char *fmt = "%-*s%-13.12s%-20.19s%-*s\n";
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Quorum_Server_Status:");
    cmd_view_print(nullptr, fmt, name_width + 3, "NAME", "STATUS", "STATE", addr_width + 3, "ADDRESS");
    for (cf_qs *q : cf_each<cf_qs>(c->qs))
        for (qsip *a : cf_each<qsip>(q->addrs)) {
            const char *status, *state;
            qs_node_state(a, ntohl(n->node.node_id), &status, &state);
            cmd_view_print(nullptr, fmt, name_width + 3, server, status, state, addr_width + 3,
                           text_or(a->addr_text, ""));
        }
}

// A lock column: 22 below 19 characters, else the length and 3.
int lock_width(size_t len)
{
    return len < 19 ? 22 : int(len) + 3;
}

void view_cluster_lock(cl *c, cf_node *n)
{
    const uint32_t flags = ntohl(c->cluster.flags);
    const char *first_status = get_string_for_value(lock_status_map, int(n->first_lock_status));
    if (flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)) {
        const bool second = (flags & BCONFIG_CL_SECOND_LOCK_VG) != 0;
        std::string vg1 = name_of(c->cluster.first_cluster_lock_vg), vg2 = name_of(c->cluster.second_cluster_lock_vg);
        std::string pv1 = name_of(n->node.first_lock_pv), pv2 = name_of(n->node.second_lock_pv);
        size_t vg_len = second ? std::max(vg1.size(), vg2.size()) : vg1.size();
        size_t pv_len = second ? std::max(pv1.size(), pv2.size()) : pv1.size();
        int vw = lock_width(vg_len), pw = lock_width(pv_len);
        const char *fmt = "%-*s%-*s%-20.19s\n";
        cmd_view_print(nullptr, "\n");
        cmd_view_print(nullptr, "%s\n", "Cluster_Lock_LVM:");
        cmd_view_print(nullptr, fmt, vw, "VOLUME_GROUP", pw, "PHYSICAL_VOLUME", "STATUS");
        cmd_view_print(nullptr, fmt, vw, vg1.c_str(), pw, pv1.c_str(), first_status);
        if (second)
            cmd_view_print(nullptr, fmt, vw, vg2.c_str(), pw, pv2.c_str(),
                           get_string_for_value(lock_status_map, int(n->second_lock_status)));
    } else if (flags & BCONFIG_CL_LOCK_LUN) {
        std::string dev = name_of(n->node.first_lock_pv);
        int w = lock_width(dev.size());
        cmd_view_print(nullptr, "\n");
        cmd_view_print(nullptr, "%s\n", "Cluster_Lock_LUN:");
        cmd_view_print(nullptr, "%-*s%-20.19s\n", w, "DEVICE", "STATUS");
        cmd_view_print(nullptr, "%-*s%-20.19s\n", w, dev.c_str(), first_status);
    }
}

// The role the configuration gave the interface (the record's views mark
// each one primary or standby).
void view_net(cf_net *net)
{
    char status[28];
    snprintf(status, sizeof status, "%s%s%s", cmd_view_get_text(cmd_view_generic_status_map, net->status),
             net->disabled == 1 ? " (disabled)" : "",
             (net->failure_type & 0x2)   ? " (Link and IP)"
             : (net->failure_type & 0x1) ? " (IP only)"
                                         : "");
    cmd_view_print(nullptr, "%-13.12s%-27.26s%-13.12s\n",
                   (ntohl(net->net.ip_flags) & BCONFIG_IP_PRIMARY) ? "PRIMARY" : "STANDBY", status,
                   name_of(net->net.if_name).c_str());
}

void view_capacities(cl *c, cf_node *n)
{
    if (n->capacities.count == 0)
        return;
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Capacity_Parameters:");
    cmd_view_print(nullptr, "%-30s%-15s%-15s%-12s\n", "CAPACITY_NAME", "CAPACITY_LIMIT", "CAPACITY_USED",
                   "PERCENT_USED");
    for (cf_weight *cap : cf_each<cf_weight>(n->capacities)) {
        float used = 0;
        int percent = 0;
        cf_compute_capacity_used(c, n, cap, &used, &percent);
        const char *limit = text_or(cap->value, "");
        cmd_view_print(nullptr, "%-30s%-15s%-15.3f%-12d\n", text_or(cap->name, ""),
                       strcmp(limit, "-1") == 0 ? "infinite" : limit, double(used), percent);
    }
}

void node_texts(const cf_node *n, const char **status, const char **state)
{
    if (n->flags & CF_NODE_UP) {
        *status = "up";
        *state = (n->flags & CF_NODE_REFORMING) ? "reforming" : "running";
    } else if (n->flags & CF_NODE_DOWN) {
        *status = "down";
        *state = (n->flags & CF_NODE_FAILED)   ? "failed"
                 : (n->flags & CF_NODE_HALTED) ? "halted"
                                               : "unknown";
    } else if (n->flags & CF_NODE_STARTING) {
        *status = "starting";
        *state = "reforming";
    } else {
        *status = *state = "unknown";
    }
}

int view_site_node(yo *member, void *arg)
{
    auto *ctx = static_cast<site_view_ctx *>(arg);
    if (member == nullptr || !yo_is_map(member) || yo_get_int(member, "siteid") != ctx->site_id)
        return 0;
    if (ctx->site_heading) {
        cmd_view_indent--;
        cmd_view_print(nullptr, "\n");
        cmd_view_print(nullptr, " %-14s%s\n", "SITE_NAME", ctx->site_name);
        cmd_view_indent++;
        ctx->site_heading = 0;
    }
    const char *name = yo_get_string(member, "name");
    cf_node *n = name != nullptr ? cf_lookup_node_by_name(ctx->c, name) : nullptr;
    if (n == nullptr) {
        // The member list comes with the stored configuration; a member
        // without its node record is reported and passed over.
        cl_clog(ctx->log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CMD, "Site member %s is not a node of the cluster.\n",
                text_or(name, "(no name)"));
        return 0;
    }
    ctx->heading = cmd_view_node(ctx->clh, ctx->c, n, ctx->heading, 0, ctx->f, ctx->name_width, ctx->log);
    return 0;
}

void each_map(yo *list, int (*fn)(yo *, void *), void *arg)
{
    if (list == nullptr || !yo_is_list(list))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr;) {
        cl_list2_element *next = cl_list2_next(e);
        fn(static_cast<yo *>(cl_list2_element_get_data(e)), arg);
        e = next;
    }
}

void view_sites(site_view_ctx *ctx)
{
    yo *sites = ctx->c->cluster_config != nullptr ? yo_map_get(ctx->c->cluster_config, "sites") : nullptr;
    if (sites == nullptr || !yo_is_list(sites))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(sites)); e != nullptr; e = cl_list2_next(e)) {
        yo *site = static_cast<yo *>(cl_list2_element_get_data(e));
        if (site == nullptr || !yo_is_map(site))
            continue;
        ctx->heading = 1;
        ctx->site_heading = 1;
        ctx->site_name = text_or(yo_get_string(site, "name"), "");
        ctx->site_id = yo_get_int(site, "id");
        if (ctx->f->site_count > 0 && !cmd_view_name_in_list(ctx->f->sites, ctx->site_name))
            continue;
        each_map(ctx->members, view_site_node, ctx);
    }
}

} // namespace

void cmd_view_cluster(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log)
{
    const bool verbose = (f->flags & VIEW_VERBOSE) != 0;
    if ((f->limit == VIEW_LIMIT_NONE || f->limit == VIEW_LIMIT_CLUSTER) && f->node_count == 0 &&
        f->site_count == 0) {
        std::string name = name_of(c->cluster.cluster_name);
        int width = name.size() >= 12 ? int(name.size()) + 3 : 15;
        cmd_view_print(nullptr, "\n");
        cmd_view_print(nullptr, "%-*s%-13.12s\n", width, "CLUSTER", "STATUS");
        cmd_view_print(nullptr, "%-*s%-13.12s\n", width, name.c_str(), cluster_status(c, log));
        if (verbose)
            view_weight_defaults(c);
    }
    cmd_view_indent++;
    if (f->limit == VIEW_LIMIT_GROUP) {
        cmd_view_groups(c, f, log);
        return;
    }
    if (f->limit == VIEW_LIMIT_CLUSTER)
        return;

    int width = 12;
    bool sites = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        std::string name = name_of(n->node.node_name);
        width = std::max(width, int(name.size()));
        if (cf_lookup_node_siteid(c, name.c_str()) != 0)
            sites = true;
    }
    if (sites && f->limit != VIEW_LIMIT_PACKAGE) {
        site_view_ctx ctx{clh, c, f, log, nullptr, 1, 1, "", 0, width};
        if (c->cluster_config != nullptr) {
            ctx.members = yo_map_get(c->cluster_config, "members");
            if (ctx.members == nullptr)
                ctx.members = yo_map_get(c->cluster_config, "nodes");
        }
        view_sites(&ctx);
    } else {
        int heading = 1;
        int first = 1;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            heading = cmd_view_node(clh, c, n, heading, first, f, width, log);
            first = 0;
        }
    }
    if (f->limit != VIEW_LIMIT_NODE && f->limit != VIEW_LIMIT_GROUP && f->node_count == 0) {
        cmd_view_multinode_packages(clh, c, f, log);
        cmd_view_unowned_packages(clh, c, f, log);
    }
}

int cmd_view_node(cl_com_handle *clh, cl *c, cf_node *n, int heading, int, const view_filter *f, int name_width,
                  cl_clogh *log)
{
    std::string name = name_of(n->node.node_name);
    if (f->node_count > 0 && !cmd_view_name_in_list(f->nodes, name.c_str()))
        return heading;
    int result = 0;
    if (f->limit != VIEW_LIMIT_PACKAGE) {
        const char *status, *state;
        node_texts(n, &status, &state);
        const char *fmt = "%-*s%-13.12s%-13.12s\n";
        if (heading) {
            cmd_view_print(nullptr, "\n");
            cmd_view_print(nullptr, fmt, name_width + 3, "NODE", "STATUS", "STATE");
        }
        cmd_view_print(nullptr, fmt, name_width + 3, name.c_str(), status, state);
        if (f->flags & VIEW_VERBOSE) {
            cmd_view_indent++;
            view_quorum_server(c, n);
            view_cluster_lock(c, n);
            cmd_view_print(nullptr, "\n");
            cmd_view_print(nullptr, "%s\n", "Network_Parameters:");
            cmd_view_print(nullptr, "%-13.12s%-27.26s%-13.12s\n", "INTERFACE", "STATUS", "NAME");
            for (cf_net *net : cf_each<cf_net>(n->nets))
                view_net(net);
            view_capacities(c, n);
            cmd_view_indent--;
            result = 1;
        }
    }
    if (f->limit != VIEW_LIMIT_NODE && f->limit != VIEW_LIMIT_GROUP) {
        cmd_view_indent++;
        int width = 12;
        for (pkg *p : cf_each<pkg>(c->pkgs))
            width = std::max(width, int(name_of(p->pkg.pkg_name).size()));
        int pkg_heading = 1;
        for (pkg *p : cf_each<pkg>(c->pkgs)) {
            int r = cmd_view_package(clh, c, n, p, pkg_heading, f, width, log);
            if (r == 1)
                pkg_heading = 0;
            else if (r > 1)
                pkg_heading = 1;
            if (r >= 1)
                result = 1;
        }
        cmd_view_indent--;
    }
    return result;
}

void cmd_view_groups(cl *c, const view_filter *, cl_clogh *)
{
    if (c->gms_groups.count == 0)
        return;
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%-23s%-12s%-8s%-12s\n", "GROUP", "MEMBER", "PID", "MEMBER_NODE");
    for (cf_gms_group *g : cf_each<cf_gms_group>(c->gms_groups)) {
        char name[CF_GMS_GROUP_VALUE_SIZE];
        cf_gms_group_name(g, name, sizeof name);
        bool first = true;
        for (cf_gms_primary *p : cf_each<cf_gms_primary>(g->primaries)) {
            std::string number = std::to_string(int32_t(cf_gms_primary_id(p)));
            std::string pid = std::to_string(int32_t(cf_gms_primary_pid(p)));
            uint32_t node_id = cf_gms_primary_node_id(p);
            cf_node *n = cf_lookup_node(c, node_id);
            // A member whose node is not in the record shows the node id.
            std::string node = n != nullptr ? name_of(n->node.node_name) : std::to_string(node_id);
            cmd_view_print(nullptr, "%-17s%10s%12s    %-20s\n", first ? name : "", number.c_str(), pid.c_str(),
                           node.c_str());
            first = false;
        }
    }
}
