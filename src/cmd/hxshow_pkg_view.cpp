// hxshow's package tables: the package line (STATUS, STATE, AUTO_RUN and
// NODE or SYSTEM), the multi-node and unowned sections and, in the verbose
// view, the policies, script items, node switching list, dependencies,
// weights, other attributes, the per-node blocks of multi-node packages
// and the site-controller workload section.
//
// The texts are derived from the status words the status loader left in
// the record (cmdutils/cf_status.h): the first matching rule of the
// package's word, refined for multi-node packages by the first package
// node that is in transition. An entry the record lacks (a service, a
// resource or a subnet without its node's entry, a package node whose
// node is missing) shows "unknown" or the node id.
#include <arpa/inet.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "cmd/cmd_utils.h"
#include "cmd/hxshow.h"
#include "cmd/hxshow_private.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/clfile/cf_clfile.h"
#include "config/model/cf_pkg_modules.h"
#include "config/model/genres_criteria.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

int heading_printed[3] = {0, 0, 0};

namespace {

using hxshow_view::name_of;
using hxshow_view::text_or;

constexpr uint32_t kInTransition = 0x6738;
constexpr uint32_t kPkgNodeRunning = 0x4;
constexpr uint32_t kPkgNodeDetached = CF_P_NODE_DETACHED;
constexpr const char *kRegularTop = "A.11.17.00";

uint32_t type_of(const pkg *p)
{
    return ntohl(p->pkg.flags);
}
bool is_multi(const pkg *p)
{
    return (type_of(p) & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE)) != 0;
}
bool is_smnp(const pkg *p)
{
    return (type_of(p) & BCONFIG_PKG_SYSTEM_MULTI_NODE) != 0;
}
bool verbose(const view_filter *f)
{
    return (f->flags & VIEW_VERBOSE) != 0;
}
// Plain multi-node packages and the per-node blocks are shown unless an
// older layout was asked for with -r.
bool regular_display(const view_filter *f)
{
    return f->release == nullptr || version_compare(f->release, kRegularTop) >= 0;
}
bool no_owner(const pkg *p)
{
    return p->current_owner == CF_PKG_NO_OWNER || p->current_owner == 0;
}

uint32_t node_id_of(const cf_p_node *pn)
{
    return ntohl(pn->node.node_id);
}

// The name of a package node's node, or its id when the record lacks it.
std::string p_node_name(cl *c, const cf_p_node *pn)
{
    cf_node *n = cf_lookup_node(c, node_id_of(pn));
    return n != nullptr ? name_of(n->node.node_name) : std::to_string(node_id_of(pn));
}

bool node_up(const cf_node *n)
{
    return n != nullptr && (n->flags & CF_NODE_CLUSTER_RUNNING) != 0;
}

// What a multi-node package's first node in transition without its own
// bit does to the texts.
enum class change { none, state, state_smnp_status, both };

struct status_rule {
    uint32_t bit;
    bool second_word;
    const char *status;
    const char *state;  // null: the same as status
    uint32_t node_bit;
    change effect;
};

const status_rule kRules[] = {
    {0x8, false, "reconfigure_wait", nullptr, 0x2000, change::state_smnp_status},
    {0x800000, false, "reconfiguring", nullptr, 0x4000, change::state_smnp_status},
    {0x2000, false, "detached", nullptr, 0x20000, change::both},
    {CF_PKG2_HALT_ABORTED, true, "partially_down", "halt_aborted", 0, change::none},
    {0x20, false, "starting", nullptr, 0x20, change::state_smnp_status},
    {0x10, false, "halting", nullptr, 0x10, change::state},
    {0x200, false, "failing", nullptr, 0x100, change::state},
    {0x40, false, "halt_wait", nullptr, 0x8, change::state},
    {0x80, false, "start_wait", nullptr, 0x400, change::state},
    {0x100, false, "relocate_wait", nullptr, 0, change::none},
    {0x400, false, "fail_wait", nullptr, 0x200, change::state},
};

const cf_p_node *first_other_transition(const pkg *p, uint32_t own_bit)
{
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
        if ((pn->flags & kInTransition) && !(pn->flags & own_bit))
            return pn;
    return nullptr;
}

// Formats and heading flags -------------------------------------------------

// "<what> (<count>/<of>)", cut to fit its buffer.
void count_text(char (&out)[VIEW_COUNT_TEXT_SIZE], const char *what, int count, int of)
{
    std::string text = std::string(what) + " (" + std::to_string(count) + "/" + std::to_string(of) + ")";
    size_t n = std::min(text.size(), sizeof out - 1);
    memcpy(out, text.data(), n);
    out[n] = '\0';
}

// The heading rule of a section: after a package with details the heading
// comes again; after a bare line it does not.
int next_heading(int heading, int result)
{
    return result > 1 ? 1 : result == 1 ? 0 : heading;
}

// The verbose sections ------------------------------------------------------

void view_policies(const pkg *p)
{
    const uint32_t type = type_of(p);
    const char *failover = (type & BCONFIG_PKG_MIN_PACKAGE_NODE)          ? "min_package_node"
                           : (type & BCONFIG_PKG_SITE_PREFERRED_MANUAL) ? "site_preferred_manual"
                           : (type & BCONFIG_PKG_SITE_PREFERRED)        ? "site_preferred"
                                                                        : "configured_node";
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Policy_Parameters:");
    cmd_view_print(nullptr, "%-16s%s\n", "POLICY_NAME", "CONFIGURED_VALUE");
    cmd_view_print(nullptr, "%-16s%s\n", "Failover", failover);
    cmd_view_print(nullptr, "%-16s%s\n", "Failback", (type & BCONFIG_PKG_FAILBACK_AUTOMATIC) ? "automatic" : "manual");
}

// The script items of one package (under node n, or for all its nodes).
struct script_view {
    cl *c;
    pkg *p;
    cf_node *n;
    int node_width;
    cl_clogh *log;

    void line(const char *item, const char *status, const char *col3, const char *col4, const char *node_name,
              const std::string &name) const
    {
        if (n != nullptr)
            cmd_view_print(nullptr, "%-19.19s%-9.8s%-14.12s%-9.8s%s\n", item, status, col3, col4, name.c_str());
        else
            cmd_view_print(nullptr, "%-19.19s%-9.8s%-*s%s\n", item, status, node_width, node_name, name.c_str());
    }
    // A status code's text, or "detached" on a node where the package is.
    static const char *status_of(const cf_p_node *pn, const cf_noded *entry)
    {
        if (pn->flags & kPkgNodeDetached)
            return "detached";
        return entry != nullptr ? cmd_view_get_text(cmd_view_generic_status_map, entry->status) : "unknown";
    }

    void services(const cf_p_node *pn) const
    {
        const bool configured_limit = (type_of(p) & BCONFIG_PKG_MODULAR) != 0;
        for (cf_p_service *s : cf_each<cf_p_service>(p->services)) {
            std::string name = name_of(s->service.service_name);
            cf_noded *e = cf_lookup_p_service_node(s, node_id_of(pn));
            if (e == nullptr) {
                line("Service", "", "", "", "", name);
                continue;
            }
            // A modular package's service keeps its configured restart limit
            // (word 52 of the stored service, -2 when not set).
            int32_t limit = int32_t(e->word1);
            const int32_t own = int32_t(ntohl(s->service.spare_52));
            if (configured_limit && own != -2)
                limit = own;
            std::string max = limit < 0 ? "Unlimited" : std::to_string(limit);
            std::string restarts = std::to_string(e->word2);
            line("Service", status_of(pn, e), max.c_str(), restarts.c_str(), "", name);
        }
    }

    void resources(const cf_p_node *pn, const char *node_name) const
    {
        for (cf_p_resource *r : cf_each<cf_p_resource>(p->resources)) {
            cf_resource *cr = cf_lookup_resource(c, ntohl(r->res.resource_id));
            std::string name = cr != nullptr ? name_of(cr->resource.name) : text_or(r->name, "unknown");
            cf_noded *e = cf_lookup_p_res_node(r, node_id_of(pn));
            line("Resource", status_of(pn, e), "", "", node_name, name);
        }
    }

    void subnets(const cf_p_node *pn, const char *node_name) const
    {
        for (cf_p_subnet *s : cf_each<cf_p_subnet>(p->subnets)) {
            uint32_t subnet = ntohl(s->subnet.subnet);
            cf_sub_net *cs = cf_lookup_sub_net(c, subnet);
            cf_noded *e = cs != nullptr ? cf_lookup_subnet_node(cs, node_id_of(pn)) : nullptr;
            // A subnet that need not exist on every node has no line where
            // the node lacks it.
            if (e == nullptr && ntohl(s->subnet.access) == 2)
                continue;
            char text[INET_ADDRSTRLEN] = "";
            in_addr a{htonl(subnet)};
            inet_ntop(AF_INET, &a, text, sizeof text);
            line("Subnet", status_of(pn, e), "", "", node_name, text);
        }
    }

    void subnet6s(const cf_p_node *pn, const char *node_name) const
    {
        for (cf_p_subnet6 *s : cf_each<cf_p_subnet6>(p->subnet6s)) {
            cf_sub_net6 *cs = cf_lookup_sub_net6(c, s->subnet);
            cf_noded *e = cs != nullptr ? cf_lookup_subnet6_node(cs, node_id_of(pn)) : nullptr;
            if (e == nullptr && ntohl(s->access) == 2)
                continue;
            char text[INET6_ADDRSTRLEN] = "";
            hm_inet_ntop(AF_INET6, s->subnet, text, sizeof text);
            const unsigned char *mask = cs != nullptr ? cs->prefix_mask : s->prefix_mask;
            line("Subnet", status_of(pn, e), "", "", node_name,
                 std::string(text) + "/" + std::to_string(hm_netmask6_to_prefix(mask)));
        }
    }

    void genres(const cf_p_node *pn, const std::string &node_name) const
    {
        if (c->genres == nullptr || !yo_is_list(c->genres))
            return;
        std::string pname = name_of(p->pkg.pkg_name);
        for (cl_list2_element *e = cl_list2_first(yo_get_list(c->genres)); e != nullptr; e = cl_list2_next(e)) {
            yo *res = static_cast<yo *>(cl_list2_element_get_data(e));
            if (res == nullptr || !yo_is_map(res))
                continue;
            yo *pkgs = yo_map_get(res, "pkgs");
            yo *mine = pkgs != nullptr && yo_is_list(pkgs) ? yo_list_find_by_value(pkgs, "pkg_name", pname.c_str())
                                                           : nullptr;
            if (mine == nullptr || !yo_is_map(mine))
                continue;
            const char *status = "unknown";
            if (pn->flags & kPkgNodeDetached) {
                status = "detached";
            } else {
                yo *per_node = yo_map_get(res, "per_node_status");
                yo *reported = per_node != nullptr && yo_is_list(per_node)
                                   ? yo_list_find_by_value(per_node, "node_name", node_name.c_str())
                                   : nullptr;
                if (reported != nullptr && yo_is_map(reported)) {
                    long value = yo_get_int(reported, "status_value");
                    int code = genres_get_genres_type_from_yo(res) == GENRES_TYPE_SIMPLE
                                   ? int(value)
                                   : genres_evaluate_genres_criteria(value, yo_get_string(mine, "up_criteria"), log);
                    status = cmd_view_get_text(cmd_view_generic_status_map, code);
                }
            }
            line("Generic Resource", status, "", "", node_name.c_str(), text_or(yo_get_string(res, "genres_name"), ""));
        }
    }
};

bool has_genres(cl *c)
{
    return c->genres != nullptr && yo_is_list(c->genres) && yo_list_size(c->genres) > 0;
}

int longest_node_name(cl *c, pkg *p)
{
    int w = 12;
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
        w = std::max(w, int(p_node_name(c, pn).size()));
    return w;
}

int view_script(cl *c, cf_node *n, pkg *p, cl_clogh *log)
{
    if (p->services.count == 0 && p->resources.count == 0 && p->subnets.count == 0 && p->subnet6s.count == 0 &&
        !has_genres(c))
        return 0;
    script_view v{c, p, n, longest_node_name(c, p) + 3, log};
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Script_Parameters:");
    if (n != nullptr)
        cmd_view_print(nullptr, "%-19.19s%-9.8s%-14.12s%-9.8s%s\n", "ITEM", "STATUS", "MAX_RESTARTS", "RESTARTS",
                       "NAME");
    else
        cmd_view_print(nullptr, "%-19.19s%-9.8s%-*s%s\n", "ITEM", "STATUS", v.node_width, "NODE_NAME", "NAME");
    const cf_p_node *own = n != nullptr ? cf_lookup_p_node(p, ntohl(n->node.node_id)) : nullptr;
    if (n != nullptr && own == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CMD, "Package %s has no entry for node %s.\n",
                p->pkg.pkg_name, n->node.node_name);
        return 1;
    }
    if (own != nullptr)
        v.services(own);
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        if (own != nullptr && pn != own)
            continue;
        std::string node = p_node_name(c, pn);
        v.resources(pn, node.c_str());
        v.subnets(pn, node.c_str());
        v.subnet6s(pn, node.c_str());
        v.genres(pn, node);
    }
    return 1;
}

int view_failover_nodes(cl *c, pkg *p, const view_filter *f)
{
    const char *fmt = "%-12s %-13.12s%-13.12s%s %s\n";
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Node_Switching_Parameters:");
    cmd_view_print(nullptr, fmt, "NODE_TYPE", "STATUS", "SWITCHING", "NAME", "");
    int lines = 0;
    bool primary = true;
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        const char *type = primary ? "Primary" : "Alternate";
        primary = false;
        cf_node *n = cf_lookup_node(c, node_id_of(pn));
        if (f->site_count > 0 && (n == nullptr || !cf_node_in_site_list(c, n, f->sites)))
            continue;
        const char *status = "unknown", *switching = "";
        if (node_up(n)) {
            status = "up";
            switching = (pn->flags & CF_P_NODE_SWITCHING) ? "enabled" : "disabled";
        } else if (n != nullptr && (n->flags & CF_NODE_NO_CLUSTER)) {
            status = "down";
        }
        const bool current = (pn->flags & (kPkgNodeRunning | kInTransition)) != 0;
        cmd_view_print(nullptr, fmt, type, status, switching, p_node_name(c, pn).c_str(), current ? "(current)" : "");
        lines++;
    }
    return lines;
}

int view_dependencies(cl *c, cf_node *n, pkg *p)
{
    if (p->deps.count == 0)
        return 0;
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Dependency_Parameters:");
    int lines = 0;
    if (n != nullptr) {
        cmd_view_print(nullptr, "%-24s%-16s%s\n", "DEPENDENCY_NAME", "SATISFIED", "");
        for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
            cf_noded *e = cf_lookup_p_dep_node(d, ntohl(n->node.node_id));
            cmd_view_print(nullptr, "%-24s%-16s%s\n", text_or(d->name, ""),
                           e != nullptr ? get_string_for_value(dep_satisfied_map, e->status) : "unknown", "");
            lines++;
        }
        return lines;
    }
    int w = longest_node_name(c, p) + 3;
    cmd_view_print(nullptr, "%-24s%-*s%s\n", "DEPENDENCY_NAME", w, "NODE_NAME", "SATISFIED");
    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps))
        for (cf_noded *e : cf_each<cf_noded>(d->nodeds)) {
            cf_node *en = cf_lookup_node(c, e->node_id);
            std::string node = en != nullptr ? name_of(en->node.node_name) : std::to_string(e->node_id);
            cmd_view_print(nullptr, "%-24s%-*s%s\n", text_or(d->name, ""), w, node.c_str(),
                           get_string_for_value(dep_satisfied_map, e->status));
            lines++;
        }
    return lines;
}

void view_weights(pkg *p)
{
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Weight_Parameters:");
    cmd_view_print(nullptr, "%-40s%-s\n", "WEIGHT_NAME", "WEIGHT_VALUE");
    for (cf_weight *w : cf_each<cf_weight>(p->weights))
        cmd_view_print(nullptr, "%-40s%-s\n", text_or(w->name, ""), text_or(w->value, ""));
}

void view_other_parameters(pkg *p)
{
    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Other_Attributes:");
    cmd_view_print(nullptr, "%-40s%-s\n", "ATTRIBUTE_NAME", "ATTRIBUTE_VALUE");
    cmd_view_print(nullptr, "%-40s%-s\n", "Style", (type_of(p) & BCONFIG_PKG_MODULAR) ? "modular" : "legacy");
    uint32_t priority = ntohl(p->pkg.priority);
    std::string text = priority != BCONFIG_PKG_NO_PRIORITY ? std::to_string(priority) : "no_priority";
    cmd_view_print(nullptr, "%-40s%-s\n", "Priority", text.c_str());
}

// One node's block of a multi-node package: 1 when printed, 0 when the
// node lies outside the named sites.
int view_mnp_details(cl *c, pkg *p, cf_p_node *pn, const view_filter *f, cl_clogh *log)
{
    cf_node *n = cf_lookup_node(c, node_id_of(pn));
    if (f->site_count > 0 && (n == nullptr || !cf_node_in_site_list(c, n, f->sites)))
        return 0;
    std::string name = p_node_name(c, pn);
    int w = name.size() >= 12 ? int(name.size()) + 3 : 15;
    const char *fmt = "%-*s%-17.16s%-17.16s%-12s%s\n";
    const char *switching = node_up(n) ? ((pn->flags & CF_P_NODE_SWITCHING) ? "enabled" : "disabled") : "";
    const char *status = cmd_view_get_status_text(pn->flags);
    cmd_view_print(nullptr, "\n");
    if (is_smnp(p)) {
        cmd_view_print(nullptr, fmt, w, "NODE_NAME", "STATUS", "SWITCHING", "", "");
        cmd_view_print(nullptr, fmt, w, name.c_str(), status, switching, "", "");
    } else {
        cmd_view_print(nullptr, fmt, w, "NODE_NAME", "STATUS", "STATE", "SWITCHING", "");
        cmd_view_print(nullptr, fmt, w, name.c_str(), status, cmd_view_get_state_text(pn->flags, n), switching, "");
    }
    if (n != nullptr) {
        cmd_view_indent++;
        view_script(c, n, p, log);
        view_dependencies(c, n, p);
        cmd_view_indent--;
    }
    return 1;
}

// The site-controller section -----------------------------------------------

// Each text of a module attribute that may hold one text or a list.
template <class Fn> void each_text(yo *v, Fn fn)
{
    if (v == nullptr)
        return;
    if (yo_is_string(v)) {
        fn(yo_string_get(v));
        return;
    }
    if (!yo_is_list(v))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(v)); e != nullptr; e = cl_list2_next(e)) {
        yo *x = static_cast<yo *>(cl_list2_element_get_data(e));
        if (x != nullptr && yo_is_string(x))
            fn(yo_string_get(x));
    }
}

template <class Fn> void each_map_of(yo *list, Fn fn)
{
    if (list == nullptr || !yo_is_list(list))
        return;
    for (cl_list2_element *e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
        yo *x = static_cast<yo *>(cl_list2_element_get_data(e));
        if (x != nullptr && yo_is_map(x))
            fn(x);
    }
}

const char *const kWorkloadLists[3] = {"critical_package", "managed_package", "remote_managed_package"};
const char *const kWorkloadHeadings[3] = {"CRITICAL_PACKAGE", "MANAGED_PACKAGE", "REMOTE_MANAGED_PACKAGE"};

void view_sc_parameters(cl *c, pkg *p, cl_clogh *log)
{
    if (cf_sites_configured(c) == 0 || p->attributes == nullptr)
        return;
    yo *sc_sites = yo_map_get(p->attributes, "sc_site");
    yo *latches = yo_map_get(p->attributes, "generic_resource_name");
    if (sc_sites == nullptr || !yo_is_list(sc_sites) || latches == nullptr || !yo_is_list(latches))
        return;
    int site_w = 12, latch_w = 23, work_w = 23;
    each_map_of(sc_sites, [&](yo *s) {
        site_w = std::max(site_w, int(strlen(text_or(yo_get_string(s, "sc_site"), ""))));
        for (const char *list : kWorkloadLists)
            each_text(yo_map_get(s, list), [&](const char *name) { work_w = std::max(work_w, int(strlen(name))); });
    });
    each_map_of(latches, [&](yo *l) {
        latch_w = std::max(latch_w, int(strlen(text_or(yo_get_string(l, "generic_resource_name"), ""))));
    });
    const char *latch_fmt = "%-*s%-*s%-17.16s\n";
    const char *work_fmt = "%-*s%-*s%-17.16s%-17.16s%-12.12s\n";

    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, latch_fmt, site_w + 3, "SITE_NAME", latch_w + 3, "SITE_SAFETY_LATCH", "STATUS");
    yo *site_list = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "sites") : nullptr;
    each_map_of(sc_sites, [&](yo *s) {
        const char *site = text_or(yo_get_string(s, "sc_site"), "");
        cf_latch_site ctx{c, p, site, 0, nullptr};
        each_map_of(site_list, [&](yo *cs) {
            if (ctx.site_id == 0)
                cf_match_site(cs, &ctx);
        });
        each_map_of(latches, [&](yo *l) {
            const char *status = "unknown";
            cf_view_latch_status(l, &ctx, &status);
            cmd_view_print(nullptr, latch_fmt, site_w + 3, site, latch_w + 3,
                           text_or(yo_get_string(l, "generic_resource_name"), ""), status);
        });
    });

    cmd_view_print(nullptr, "\n");
    cmd_view_print(nullptr, "%s\n", "Workload packages Information:");
    for (int kind = 0; kind < 3; kind++)
        each_map_of(sc_sites, [&](yo *s) {
            const char *site = text_or(yo_get_string(s, "sc_site"), "");
            each_text(yo_map_get(s, kWorkloadLists[kind]), [&](const char *name) {
                if (!heading_printed[kind]) {
                    cmd_view_print(nullptr, "\n");
                    cmd_view_print(nullptr, work_fmt, site_w + 3, "SITE_NAME", work_w + 3, kWorkloadHeadings[kind],
                                   "STATUS", "STATE", "AUTO_RUN");
                    heading_printed[kind] = 1;
                }
                pkg *w = cf_lookup_package_by_name(c, name);
                view_pkg_texts t{};
                int detached = 0;
                if (w != nullptr) {
                    detached = view_package_parameters(c, w, &t, log);
                } else {
                    t.status = t.state = t.autorun = "unknown";
                }
                cmd_view_print(nullptr, work_fmt, site_w + 3, site, work_w + 3, name, t.status, t.state, t.autorun);
                if (detached > 0)
                    cmd_view_print(nullptr, work_fmt, site_w + 3, "", work_w + 3, "", t.detached, "detached", "");
            });
        });
}

} // namespace

const char *cmd_view_get_status_text(uint32_t f)
{
    static const struct {
        uint32_t bit;
        const char *text;
    } rows[] = {
        {0x20000, "detached"}, {0x2, "down"},        {0x4, "up"},           {0x20, "starting"},
        {0x4000, "reconfiguring"}, {0x2000, "reconfigure_wait"}, {0x10, "halting"}, {0x8, "halt_wait"},
        {0x100, "failing"},    {0x200, "fail_wait"}, {0x400, "start_wait"}, {0x1, "down"},
    };
    for (const auto &r : rows)
        if (f & r.bit)
            return r.text;
    return "unknown";
}

const char *cmd_view_get_state_text(uint32_t f, const cf_node *n)
{
    if (f & 0x2) {
        if (f & 0x80)
            return "halted";
        if (f & 0x800)
            return "failed";
        return n != nullptr && (n->flags & CF_NODE_DOWN) ? "unknown" : "blocked";
    }
    static const struct {
        uint32_t bit;
        const char *text;
    } rows[] = {
        {0x20000, "detached"}, {0x4, "running"},    {0x20, "starting"}, {0x4000, "reconfiguring"},
        {0x2000, "reconfigure_wait"}, {0x10, "halting"}, {0x8, "halt_wait"}, {0x100, "failing"},
        {0x200, "fail_wait"},  {0x400, "start_wait"},
    };
    for (const auto &r : rows)
        if (f & r.bit)
            return r.text;
    return "unknown";
}

int view_package_parameters(cl *c, pkg *p, view_pkg_texts *t, cl_clogh *)
{
    t->count_status[0] = t->detached[0] = '\0';
    const bool multi = is_multi(p), smnp = is_smnp(p);
    const uint32_t word = p->flags;
    int detached = 0;
    if (word & CF_PKG_UP) {
        t->status = "up";
        t->state = "running";
        if (multi) {
            int running = 0, configured = 0;
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                configured++;
                if (pn->flags & kInTransition)
                    t->state = "changing";
                if (pn->flags & kPkgNodeRunning)
                    running++;
                if (pn->flags & kPkgNodeDetached)
                    detached++;
            }
            if (running != configured) {
                count_text(t->count_status, "up", running, configured);
                t->status = t->count_status;
            }
            if (detached > 0)
                count_text(t->detached, "detached", detached, configured);
        }
    } else {
        const status_rule *rule = nullptr;
        for (const status_rule &r : kRules)
            if ((r.second_word ? p->flags2 : word) & r.bit) {
                rule = &r;
                break;
            }
        if (rule != nullptr) {
            t->status = rule->status;
            t->state = rule->state != nullptr ? rule->state : rule->status;
            if (multi && rule->effect != change::none && first_other_transition(p, rule->node_bit) != nullptr) {
                t->state = "changing";
                if (rule->effect == change::both || (rule->effect == change::state_smnp_status && smnp))
                    t->status = "changing";
            }
        } else if (word & CF_PKG_DOWN) {
            const bool unknown_cluster = (c->flags & CF_CL_FROM_CDB) != 0;
            t->status = unknown_cluster ? "unknown" : "down";
            t->state = unknown_cluster ? "unknown" : cf_has_pkg_failed(p) ? "failed" : "halted";
        } else {
            t->status = t->state = "unknown";
        }
    }
    if (is_package_in_maintenance(p))
        t->state = "maintenance";
    t->autorun = (word & CF_PKG_SWITCHING) ? "enabled" : "disabled";
    return detached;
}

int cmd_view_package(cl_com_handle *, cl *c, cf_node *n, pkg *p, int heading, const view_filter *f, int name_width,
                     cl_clogh *log)
{
    const bool multi = is_multi(p);
    if (multi && n != nullptr)
        return 0;
    if (n != nullptr ? p->current_owner != ntohl(n->node.node_id) : !no_owner(p))
        return 0;
    std::string name = name_of(p->pkg.pkg_name);
    if (f->package_count > 0 && !cmd_view_name_in_list(f->packages, name.c_str()))
        return 0;
    if (f->site_count > 0 && !cf_package_in_site_list(c, f->sites, p, log))
        return 0;

    view_pkg_texts t{};
    const int detached = view_package_parameters(c, p, &t, log);
    const bool regular = regular_display(f);
    const int w = name_width + 3;
    const char *fmt = "%-*s%-17.16s%-17.16s%-12.12s%-12s\n";
    if (multi) {
        if (heading) {
            cmd_view_print(nullptr, "\n");
            cmd_view_print(nullptr, fmt, w, "PACKAGE", "STATUS", "STATE", "AUTO_RUN", regular ? "SYSTEM" : "");
        }
        cmd_view_print(nullptr, fmt, w, name.c_str(), t.status, t.state, t.autorun,
                       regular ? (is_smnp(p) ? "yes" : "no") : "");
        if (detached > 0)
            cmd_view_print(nullptr, fmt, w, "", t.detached, "detached", "", "");
    } else {
        std::string node = "unowned";
        if (n != nullptr) {
            node = name_of(n->node.node_name);
        } else if (cf_p_node *m = cf_lookup_maintenance_package_node(p)) {
            node = p_node_name(c, m);
        }
        if (heading) {
            cmd_view_print(nullptr, "\n");
            cmd_view_print(nullptr, fmt, w, "PACKAGE", "STATUS", "STATE", "AUTO_RUN", "NODE");
        }
        cmd_view_print(nullptr, fmt, w, name.c_str(), t.status, t.state, t.autorun, node.c_str());
        if (verbose(f) && f->package_count > 0 && cf_check_if_pkg_has_sc_module(p, log)) {
            cmd_view_indent++;
            view_sc_parameters(c, p, log);
            cmd_view_indent--;
        }
    }
    int result = 1;
    if (!verbose(f))
        return result;
    cmd_view_indent++;
    if (multi) {
        if (regular)
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
                result += view_mnp_details(c, p, pn, f, log);
    } else {
        view_policies(p);
        result++;
        result += view_script(c, n, p, log);
        result += view_failover_nodes(c, p, f);
        if (regular)
            result += view_dependencies(c, nullptr, p);
    }
    if (p->weights.count > 0)
        view_weights(p);
    view_other_parameters(p);
    cmd_view_indent--;
    return result;
}

void cmd_view_multinode_packages(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log)
{
    const bool regular = regular_display(f);
    auto shown = [&](pkg *p) { return is_multi(p) && (regular || is_smnp(p)); };
    bool any = false;
    int width = 12;
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (!shown(p))
            continue;
        width = std::max(width, int(name_of(p->pkg.pkg_name).size()));
        if ((f->package_count == 0 || cmd_view_name_in_list(f->packages, p->pkg.pkg_name)) &&
            (f->site_count == 0 || cf_package_in_site_list(c, f->sites, p, log)))
            any = true;
    }
    if (!any)
        return;
    cmd_view_print(nullptr, "\n%s\n", regular ? "MULTI_NODE_PACKAGES" : "SYSTEM_MULTI_NODE_PACKAGES");
    int heading = 1;
    for (pkg *p : cf_each<pkg>(c->pkgs))
        if (shown(p))
            heading = next_heading(heading, cmd_view_package(clh, c, nullptr, p, heading, f, width, log));
}

void cmd_view_unowned_packages(cl_com_handle *clh, cl *c, const view_filter *f, cl_clogh *log)
{
    bool any = false;
    int width = 12;
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (is_multi(p))
            continue;
        width = std::max(width, int(name_of(p->pkg.pkg_name).size()));
        if (no_owner(p) && (f->package_count == 0 || cmd_view_name_in_list(f->packages, p->pkg.pkg_name)) &&
            (f->site_count == 0 || cf_package_in_site_list(c, f->sites, p, log)))
            any = true;
    }
    if (!any)
        return;
    cmd_view_indent++;
    cmd_view_print(nullptr, "\n%s\n", "UNOWNED_PACKAGES");
    int heading = 1;
    for (pkg *p : cf_each<pkg>(c->pkgs))
        if (!is_multi(p))
            heading = next_heading(heading, cmd_view_package(clh, c, nullptr, p, heading, f, width, log));
    cmd_view_indent--;
}
