// Building a placement-engine model from a cluster record.
#include <arpa/inet.h>
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <algorithm>
#include <utility>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/genres_criteria.h"
#include "pe/pe.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF
#define PLE CL_MOD_PLE

namespace {

constexpr uint32_t PKG_UNKNOWN = 0x1, PKG_DOWN = 0x2, PKG_RUNNING4 = 0x4, PKG_RUNNING8 = 0x8,
                   PKG_HALTING = 0x10, PKG_STARTING = 0x20, PKG_HALTWAIT = 0x40,
                   PKG_START_WAIT = 0x80, PKG_RELOCATE_WAIT = 0x100, PKG_FAILING = 0x200,
                   PKG_FAILWAIT = 0x400, PKG_RECONF = 0x2000, PKG_MAINT = 0x80000,
                   PKG_RUNNING_R = 0x800000, PKG_SWITCHING = 0x8000000;
constexpr uint32_t PN_DOWN = 0x2, PN_RUNNING = 0x4, PN_HALTWAIT = 0x8, PN_HALTING = 0x10,
                   PN_STARTING = 0x20, PN_ENABLED = 0x40, PN_HALTED = 0x80, PN_FAILING = 0x100,
                   PN_FAILWAIT = 0x200, PN_START_WAIT = 0x400, PN_AVAILABLE = 0x1000,
                   PN_RECONF1 = 0x2000, PN_RECONF2 = 0x4000, PN_MAINT = 0x10000,
                   PN_DETACHED = 0x20000;
constexpr uint32_t CFG_MULTI = 0x80, CFG_SMN = 0x100, CFG_MIN_PKG = 0x10, CFG_FAILBACK = 0x20,
                   CFG_NO_PRIMARY_CHECK = 0x4;
constexpr uint32_t NODE_UP = 0x4;
constexpr uint32_t SECOND_DOWN = 0x4;

const char *pname(const pkg *p)
{
    return p->pkg.pkg_name;
}

// A decimal number, whole text; false when it is none.
bool read_number(const char *text, float *out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || !isfinite(v))
        return false;
    *out = static_cast<float>(v);
    return true;
}

// Copy of the stored value text (at most its field size).
std::string stored_text(const cf_weight *w)
{
    if (w->value != nullptr)
        return w->value;
    return std::string(w->weight.value, strnlen(w->weight.value, sizeof w->weight.value));
}

bool refuse_pkg(pkg *p, const char *why, cl_clogh *log)
{
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Package %s cannot be modelled: %s.\n", pname(p),
            why);
    return false;
}

int global_state_of(const pkg *p)
{
    uint32_t f = p->flags;
    if (f & PKG_STARTING) return PE_STARTING;
    if (f & (PKG_RUNNING_R | PKG_RUNNING8 | PKG_RUNNING4)) return PE_RUNNING;
    if (f & PKG_HALTING) return PE_HALTING;
    if (f & PKG_FAILING) return PE_FAILING;
    if (f & PKG_FAILWAIT) return PE_FAIL_WAIT;
    if (f & PKG_HALTWAIT) return PE_HALT_WAIT;
    if (f & PKG_RELOCATE_WAIT) return PE_RELOCATE_WAIT;
    if (f & PKG_START_WAIT) return PE_START_WAIT;
    if (f & PKG_DOWN) return PE_DOWN;
    if (f & PKG_RECONF) return PE_RUNNING;
    if (p->flags2 & SECOND_DOWN) return PE_DOWN;
    return PE_UNKNOWN;
}

} // namespace

// ---- Capacity names ----------------------------------------------------------

cf_cap_table::cf_cap_table() : names{}, count(0) {}

cf_cap_table::~cf_cap_table()
{
    for (char *n : names)
        free(n);
}

int find_cap_in_cap_list(const char *name, const cf_cap_table *table, cl_clogh *)
{
    for (int i = 0; i < table->count; i++)
        if (strcmp(table->names[i], name) == 0)
            return i;
    return -1;
}

int add_to_cap_list(const char *name, cf_cap_table *table, cl_clogh *log)
{
    int i = find_cap_in_cap_list(name, table, log);
    if (i >= 0)
        return i;
    if (table->count >= PE_MAX_NUM_CAPACITIES)
        return -1;
    table->names[table->count] = hm_strdup(name);
    return table->count++;
}

int setup_node_cap_list(cl *c, cf_cap_table *table, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_weight *cap : cf_each<cf_weight>(n->capacities)) {
            const char *name = cap->name != nullptr ? cap->name : "";
            if (add_to_cap_list(name, table, log) < 0) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, PLE,
                        "Invalid capacity %s for node %s. Number of capacities in the cluster "
                        "exceeds maximum %d\n",
                        name, n->node.node_name, PE_MAX_NUM_CAPACITIES);
                return -1;
            }
        }
    return 0;
}

int cf_verify_node_capacities(cl *c, cl_clogh *log)
{
    cf_cap_table table;
    return setup_node_cap_list(c, &table, log);
}

// ---- Node states -----------------------------------------------------------------

void set_per_node_state(const cf_p_node *e, pe_pkg_node *pn, cl_clogh *)
{
    uint32_t f = e->flags;
    int s;
    if (f & PN_STARTING) s = PE_STARTING;
    else if (f & (PN_RUNNING | PN_RECONF1 | PN_RECONF2)) s = PE_RUNNING;
    else if (f & PN_HALTING) s = PE_HALTING;
    else if (f & PN_FAILING) s = PE_FAILING;
    else if (f & PN_FAILWAIT) s = PE_FAIL_WAIT;
    else if (f & PN_HALTWAIT) s = PE_HALT_WAIT;
    else if (f & PN_DOWN) s = PE_DOWN;
    else if (f & PN_START_WAIT) s = PE_START_WAIT;
    else if (f & PN_DETACHED) s = PE_RUNNING;
    else s = PE_DOWN;
    pn->state = s;
    pn->next_state = s;
}

uint32_t cf_pe_pkg_state_to_flag(int state, cl_clogh *log)
{
    switch (state) {
    case PE_NONE:
    case PE_UNKNOWN: return PKG_UNKNOWN;
    case PE_DOWN: return PKG_DOWN;
    case PE_RELOCATE_WAIT: return PKG_RELOCATE_WAIT;
    case PE_START_WAIT: return PKG_START_WAIT;
    case PE_STARTING: return PKG_STARTING;
    case PE_RUNNING:
    case PE_RESTART_NEEDED: return PKG_RUNNING4;
    case PE_HALT_WAIT: return PKG_HALTWAIT;
    case PE_HALTING: return PKG_HALTING;
    case PE_FAIL_WAIT: return PKG_FAILWAIT;
    case PE_FAILING: return PKG_FAILING;
    default:
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "pe_pkg_state_to_flag:Invalid package state %d\n",
                state);
        cl_abort(CNF, "pe_pkg_state_to_flag:Invalid package state", __FILE__, __LINE__);
    }
}

// ---- Packages ------------------------------------------------------------------------

namespace {

bool add_dependees(pkg *p, pe_pkg *pp, cl_clogh *log)
{
    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
        uint32_t f = ntohl(d->dep.flags);
        int loc;
        if (f & 0x1) loc = PE_DEP_LOC_SAME_NODE;
        else if (f & 0x2) loc = PE_DEP_LOC_ANY_NODE;
        else if (f & 0x4) loc = PE_DEP_LOC_DIFFERENT_NODE;
        else if (f & 0x8) loc = PE_DEP_LOC_ALL_NODES;
        else {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Invalid dependency location %x\n", f);
            return refuse_pkg(p, "invalid dependency location", log);
        }
        // Dependencies are numbered by their place in the package.
        pe_dependee *dep = pe_create_dependee(pp->dependees.count + 1,
                                              d->name != nullptr ? d->name : "", log);
        dep->location = loc;
        dep->dependee_id = static_cast<int32_t>(ntohl(d->dep.pkg_id));
        dep->dependee_cond = (f & 0x10) ? PE_EXCLUSION_DEPENDENCY : PE_REQUIRED_DEPENDENCY;
        cl_list_enqueue(&pp->dependees, dep);
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "dep cond:%s\n",
                d->condition != nullptr ? d->condition : "");
    }
    return true;
}

bool add_nodes(pkg *p, pe_pkg *pp, cl_clogh *log)
{
    bool failover = pp->type == PE_FAILOVER_PKG;
    bool maint = (p->flags & PKG_MAINT) != 0;
    uint32_t last_order = 0;
    int owners = 0;
    for (cf_p_node *e : cf_each<cf_p_node>(p->nodes)) {
        uint32_t id = ntohl(e->node.node_id);
        uint32_t order = ntohl(e->node.order);
        if (id == 0 || id > PE_MAX_NODE_NUM)
            return refuse_pkg(p, "node id out of range", log);
        if (pe_lookup_pkg_node(pp, static_cast<int32_t>(id), log) != nullptr)
            return refuse_pkg(p, "node listed twice", log);
        if (failover && order <= last_order) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "invalid node order\n");
            return refuse_pkg(p, "invalid node order", log);
        }
        last_order = order;
        pe_pkg_node *pn = pe_create_pkg_node(log);
        pn->node_id = static_cast<int32_t>(id);
        pn->order = order;
        pn->available = (e->flags & PN_AVAILABLE) ? 1 : 0;
        if (pp->type == PE_MULTI_NODE_PKG && (e->flags & PN_HALTED)) {
            pn->available = 0;
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    "Make node %d in-eligible. Package %s is halted  on node\n", id, pname(p));
        }
        set_per_node_state(e, pn, log);
        if (e->flags & PN_MAINT) {
            pn->maintenance_flag = 1;
            pp->maintenance_flag = 1;
        }
        pn->detached_flag = (e->flags & PN_DETACHED) ? 1 : 0;
        cl_list_enqueue(&pp->node_list, pn);
        if (!failover)
            continue;
        if (pn->state == PE_UNKNOWN)
            return refuse_pkg(p, "unknown state on a node", log);
        if (maint)
            pn->state = pn->next_state = PE_DOWN;
        if (pn->state != PE_DOWN) {
            pp->fop_owner = pn;
            owners++;
        }
    }
    if (owners > 1)
        return refuse_pkg(p, "active on more than one node", log);
    if (failover && pp->fop_owner != nullptr && (p->flags & PKG_RELOCATE_WAIT) && !maint)
        pp->fop_owner->state = pp->fop_owner->next_state = PE_RELOCATE_WAIT;
    return true;
}

bool add_weights(pkg *p, pe_pkg *pp, const cf_cap_table *table, cl_clogh *log)
{
    for (cf_weight *w : cf_each<cf_weight>(p->weights)) {
        const char *name = w->name != nullptr ? w->name : "";
        if (find_cap_in_cap_list(name, table, log) < 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Error: Invalid weight %s for package %s. No node has capacity %s defined.\n",
                    name, pname(p), name);
            return false;
        }
        float v = 0;
        if (!read_number(stored_text(w).c_str(), &v) || v < 0)
            return refuse_pkg(p, "a weight that is no number", log);
        cl_list2_element_create(pp->weights, pe_create_weight(name, v, log));
    }
    return true;
}

} // namespace

pe_pkg *cf_create_pe_pkg(pkg *p, cl *c, const cf_cap_table *table, cl_clogh *log)
{
    (void)c;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_create_pe_pkg: pkg %s\n", pname(p));
    pe_pkg *pp = pe_create_pkg(static_cast<int32_t>(ntohl(p->pkg.pkg_id)), pname(p), log);
    uint32_t cfg = ntohl(p->pkg.flags);
    pp->priority = ntohl(p->pkg.priority);
    pp->type = (cfg & CFG_SMN) ? PE_SYSTEM_MULTI_NODE_PKG
               : (cfg & CFG_MULTI) ? PE_MULTI_NODE_PKG
                                   : PE_FAILOVER_PKG;
    pp->failover_policy = (cfg & CFG_MIN_PKG) ? PE_MIN_PACKAGE_NODE : PE_CONFIGURED_NODE;
    pp->failback_policy = (cfg & CFG_FAILBACK) ? PE_FAILBACK_AUTOMATIC : PE_FAILBACK_MANUAL;
    pp->switching_flag = (p->flags & PKG_SWITCHING) ? 1 : 0;
    bool maint = (p->flags & PKG_MAINT) != 0;
    bool ok = true;
    if (maint && pp->type != PE_FAILOVER_PKG)
        ok = refuse_pkg(p, "maintenance of a package that is not a failover package", log);
    ok = ok && add_dependees(p, pp, log) && add_nodes(p, pp, log);
    if (ok) {
        pp->global_state = maint ? PE_DOWN : global_state_of(p);
        pp->detached_flag = (p->flags & PKG_RECONF) ? 1 : 0;
        bool check = !maint && !pp->detached_flag && !(p->flags2 & SECOND_DOWN) &&
                     pp->type == PE_FAILOVER_PKG && p->current_owner != CF_PKG_NO_OWNER &&
                     p->current_owner != 0;
        if (check && (pp->fop_owner == nullptr ||
                      p->current_owner != static_cast<uint32_t>(pp->fop_owner->node_id) ||
                      pp->global_state != pp->fop_owner->state))
            ok = refuse_pkg(p, "its owner disagrees with its status", log);
        // The same agreement when the record names no owner: the engine
        // takes the active node as the owner.
        bool plain = !maint && !pp->detached_flag && !(p->flags2 & SECOND_DOWN) &&
                     pp->type == PE_FAILOVER_PKG;
        if (ok && plain && pp->fop_owner != nullptr && pp->global_state != pp->fop_owner->state)
            ok = refuse_pkg(p, "its active node disagrees with its status", log);
        if (ok && pp->type == PE_FAILOVER_PKG && pp->fop_owner == nullptr &&
            pp->global_state != PE_DOWN && pp->global_state != PE_UNKNOWN && !pp->detached_flag)
            ok = refuse_pkg(p, "active without a node", log);
    }
    ok = ok && add_weights(p, pp, table, log);
    if (!ok) {
        pe_destroy_pkg(pp, log);
        return nullptr;
    }
    return pp;
}

// ---- Handle ----------------------------------------------------------------------------

pe_handle *cf_create_pe_handle(cl *c, cl_clogh *log, cl_clogh *)
{
    cf_cap_table table;
    if (setup_node_cap_list(c, &table, log) != 0)
        return nullptr;
    pe_handle *h = pe_create_handle(log);
    auto fail = [&]() -> pe_handle * {
        pe_destroy_handle(h, log);
        return nullptr;
    };
    for (cf_weight *w : cf_each<cf_weight>(c->weight_defaults)) {
        const char *name = w->name != nullptr ? w->name : "";
        if (find_cap_in_cap_list(name, &table, log) < 0) {
            cl_clog(log, CL_LOG_EVENT, 0, PLE,
                    "Error: Default for weight %s is defined but no node has capacity %s\n", name,
                    name);
            return fail();
        }
        float v = 0;
        std::string text = stored_text(w);
        if (!read_number(text.c_str(), &v) || v < 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Default weight %s is no number (%s).\n", name, text.c_str());
            return fail();
        }
        pe_add_weight_default(h, name, v, log);
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "added weight default %s %s\n", name, text.c_str());
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        uint32_t id = ntohl(n->node.node_id);
        if (id == 0 || id > PE_MAX_NODE_NUM || pe_lookup_cl_node_by_id(h->cl_nodes, uint8_t(id))) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Node %s has an invalid id %u.\n",
                    n->node.node_name, id);
            return fail();
        }
        pe_cl_node *cn = pe_create_cl_node(uint8_t(id), n->node.node_name, log);
        pe_add_cl_node(h, cn, log);
        for (cf_weight *cap : cf_each<cf_weight>(n->capacities)) {
            float v = 0;
            std::string text = stored_text(cap);
            if (!read_number(text.c_str(), &v) || (v < 0 && v != PE_CAP_UNLIMITED)) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                        "Capacity %s of node %s is no number (%s).\n",
                        cap->name != nullptr ? cap->name : "", n->node.node_name, text.c_str());
                return fail();
            }
            cl_list2_element_create(cn->capacities,
                                    pe_create_capacity(cap->name != nullptr ? cap->name : "", v, log));
        }
    }
    std::vector<std::pair<uint32_t, const char *>> priorities;
    priorities.reserve(c->pkgs.count);
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        pe_pkg *pp = cf_create_pe_pkg(p, c, &table, log);
        if (pp == nullptr)
            return fail();
        if (pe_lookup_pkg(h, pp->id, log) != nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Package %s has a duplicate id %d.\n",
                    pname(p), pp->id);
            pe_destroy_pkg(pp, log);
            return fail();
        }
        if (pp->priority != PE_NO_DRAG_PRIORITY)
            priorities.push_back({pp->priority, pname(p)});
        pe_add_pkg(h, pp, log);
    }
    // The placement order needs distinct priorities; a configuration change
    // refuses a shared one, a record written otherwise may hold it.
    std::stable_sort(priorities.begin(), priorities.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (size_t i = 1; i < priorities.size(); i++) {
        if (priorities[i].first == priorities[i - 1].first) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Packages %s and %s have the same priority %u.\n", priorities[i - 1].second,
                    priorities[i].second, priorities[i].first);
            return fail();
        }
    }
    if (c->cluster_config != nullptr) {
        if (yo *lb = yo_map_get(c->cluster_config, "load_balancing")) {
            const char *v = yo_get_string(lb, "");
            bool on = v != nullptr && strcmp(v, "true") == 0;
            cl_clog(log, CL_LOG_ACTION, 3, CNF,
                    on ? "Setting LOAD_BALANCE to TRUE \n" : "Setting LOAD_BALANCE to FALSE \n");
            pe_set_load_balancing(h, on ? 1 : 0);
        }
    }
    return h;
}

// ---- Eligibility ----------------------------------------------------------------------------

namespace {

bool subnets_ok(cl *c, pkg *p, cf_node *n, uint32_t id, uint32_t cfg, cl_clogh *log)
{
    for (cf_p_subnet *s : cf_each<cf_p_subnet>(p->subnets)) {
        uint32_t net = ntohl(s->subnet.subnet);
        cf_sub_net *cs = cf_lookup_sub_net(c, net);
        char text[INET_ADDRSTRLEN] = "";
        uint32_t be = htonl(net);
        inet_ntop(AF_INET, &be, text, sizeof text);
        if (cs == nullptr) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Subnet %s is down on node %s\n", text,
                    n->node.node_name);
            return false;
        }
        cf_noded *nd = cf_lookup_subnet_node(cs, id);
        if (nd == nullptr) {
            if (ntohl(s->subnet.access) == 2)
                continue;
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Subnet %s is down on node %s\n", text,
                    n->node.node_name);
            return false;
        }
        if (nd->status != 2) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Subnet %s is down on node %s\n", text,
                    n->node.node_name);
            return false;
        }
        if (!(cfg & CFG_NO_PRIMARY_CHECK)) {
            cf_net *iface = cf_lookup_net_by_subnet(n, net);
            cf_netd *prim = cf_lookup_sub_netd_by_node(cs, id);
            uint32_t got = iface != nullptr ? ntohl(iface->net.if_id) : 0;
            uint32_t want = prim != nullptr ? prim->if_id : 0;
            if (prim != nullptr && got != want) {
                cl_clog(log, CL_LOG_ACTION, 3, CNF,
                        "Subnet %s is not on the primary interface on node %s (%d != %d)\n", text,
                        n->node.node_name, got, want);
                return false;
            }
        }
    }
    for (cf_p_subnet6 *s : cf_each<cf_p_subnet6>(p->subnet6s)) {
        cf_sub_net6 *cs = cf_lookup_sub_net6(c, s->subnet);
        char text[INET6_ADDRSTRLEN] = "";
        inet_ntop(AF_INET6, s->subnet, text, sizeof text);
        cf_noded *nd = cs != nullptr ? cf_lookup_subnet6_node(cs, id) : nullptr;
        if (cs != nullptr && nd == nullptr && ntohl(s->access) == 2)
            continue;
        if (nd == nullptr || nd->status != 2) {
            cl_clog(log, CL_LOG_ACTION, 3, CNF, "Subnet %s is down on node %s\n", text,
                    n->node.node_name);
            return false;
        }
    }
    return true;
}

bool resources_ok(cl *c, pkg *p, cf_node *n, uint32_t id, cl_clogh *log)
{
    (void)c;
    for (cf_p_resource *r : cf_each<cf_p_resource>(p->resources)) {
        if (ntohl(r->res.flags) & 0x2)
            continue;
        cf_noded *nd = cf_lookup_p_res_node(r, id);
        if (nd != nullptr && nd->status == 2)
            continue;
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Resource %s is down on node %s\n",
                r->name != nullptr ? r->name : "", n->node.node_name);
        return false;
    }
    return true;
}

// The weight of the package for a capacity name: its own (the last of
// that name), else the cluster default (the last), else none (NULL).
const cf_weight *weight_for(cl *c, pkg *p, const char *name)
{
    const cf_weight *w = nullptr;
    for (cf_weight *pw : cf_each<cf_weight>(p->weights))
        if (pw->name != nullptr && strcmp(pw->name, name) == 0)
            w = pw;
    if (w == nullptr)
        for (cf_weight *dw : cf_each<cf_weight>(c->weight_defaults))
            if (dw->name != nullptr && strcmp(dw->name, name) == 0)
                w = dw;
    return w;
}

} // namespace

namespace {

// The checks of is_node_eligible_to_run_pkg on the node n and the
// package's record e of node id (both found), with the capacities of a
// failover package checked by fits().
template <class Fits>
int eligible_on(cl *c, pkg *p, cf_node *n, cf_p_node *e, uint32_t id, int check, cl_clogh *log, Fits fits)
{
    const char *node = n->node.node_name;
    if (!(n->flags & NODE_UP) && !(e->flags & PN_DETACHED)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "Node %s is not up and package is not detached on this node.\n", node);
        return 0;
    }
    if (e->flags & (PN_DETACHED | PN_RECONF2 | PN_RECONF1 | PN_START_WAIT | PN_STARTING | PN_RUNNING)) {
        e->flags |= PN_AVAILABLE;
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "Package %s is running or starting or reconfiguring or detached on node %s\n",
                pname(p), node);
        return 1;
    }
    if (!(e->flags & PN_ENABLED)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Package %s is disabled on node %s\n", pname(p), node);
        return 0;
    }
    uint32_t cfg = ntohl(p->pkg.flags);
    if (check == 1) {
        if (!subnets_ok(c, p, n, id, cfg, log) || !resources_ok(c, p, n, id, log))
            return 0;
        if (c->genres != nullptr &&
            genres_check_pkg_genres_availability_on_node(c->genres, pname(p), node, 1, 0, log) != 0)
            return 0;
    }
    if (!(cfg & CFG_MULTI) && !fits())
        return 0;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %s is eligible to run package %s\n", node, pname(p));
    return 1;
}

// A capacity of a node as the eligibility check reads it.
struct read_cap {
    const char *name;
    bool number; // its text is a number
    float value;
};

std::vector<read_cap> read_caps(const cf_node *n)
{
    std::vector<read_cap> caps;
    for (cf_weight *cap : cf_each<cf_weight>(n->capacities)) {
        read_cap r{cap->name != nullptr ? cap->name : "", false, 0};
        r.number = read_number(stored_text(cap).c_str(), &r.value);
        caps.push_back(r);
    }
    return caps;
}

// Whether a package's weights fit every capacity read (unlimited ones
// aside; an unreadable capacity or weight does not fit), the weights of
// one package looked up once per capacity name.
class weights_read {
  public:
    weights_read(cl *c, pkg *p) : c_(c), p_(p) {}

    bool fit(const std::vector<read_cap> &caps)
    {
        for (const read_cap &cap : caps) {
            if (!cap.number)
                return false;
            if (cap.value == PE_CAP_UNLIMITED)
                continue;
            if (!fits(cap.name, cap.value))
                return false;
        }
        return true;
    }

  private:
    struct known {
        const char *name;
        bool none;   // no weight of that name: it fits
        bool number; // the weight's text is a number
        float value;
    };

    bool fits(const char *name, float cap)
    {
        const known *k = nullptr;
        for (const known &x : known_)
            if (strcmp(x.name, name) == 0)
                k = &x;
        if (k == nullptr)
            k = &learn(name);
        return k->none || (k->number && k->value <= cap);
    }

    const known &learn(const char *name)
    {
        const cf_weight *w = weight_for(c_, p_, name);
        known k{name, w == nullptr, false, 0};
        if (w != nullptr)
            k.number = read_number(stored_text(w).c_str(), &k.value);
        known_.push_back(k);
        return known_.back();
    }

    cl *c_;
    pkg *p_;
    std::vector<known> known_;
};

} // namespace

int is_node_eligible_to_run_pkg(cl *c, pkg *p, uint32_t id, int check, cl_clogh *log)
{
    cf_node *n = cf_lookup_node(c, id);
    cf_p_node *e = cf_lookup_p_node(p, id);
    if (n == nullptr || e == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "Package %s is not configured for node %s\n", pname(p),
                n != nullptr ? n->node.node_name : "?");
        return 0;
    }
    return eligible_on(c, p, n, e, id, check, log, [&] { return weights_read(c, p).fit(read_caps(n)); });
}

// is_node_eligible_to_run_pkg for every record, with the nodes found by
// id and their capacities read once for the walk, and each package's
// weights once per capacity name.
void setup_node_availability(cl *c, int check, cl_clogh *log)
{
    // Node ids are small: an index by id (the first node of an id, as the
    // lookup finds it), or the lookup itself for an id beyond it.
    constexpr uint32_t INDEXED = 4096;
    std::vector<int> slot(INDEXED, -1);
    std::vector<cf_node *> nodes;
    std::vector<std::vector<read_cap>> caps;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        uint32_t id = ntohl(n->node.node_id);
        if (id < INDEXED && slot[id] < 0) {
            slot[id] = int(nodes.size());
            nodes.push_back(n);
            caps.push_back(read_caps(n));
        }
    }
    std::vector<char> seen(nodes.size());
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        std::fill(seen.begin(), seen.end(), 0);
        weights_read weights(c, p);
        for (cf_p_node *e : cf_each<cf_p_node>(p->nodes)) {
            e->flags &= ~PN_AVAILABLE;
            uint32_t id = ntohl(e->node.node_id);
            int ok;
            if (id < INDEXED && slot[id] >= 0) {
                int k = slot[id];
                // The package's record of the node is its first one of
                // that id.
                cf_p_node *first = seen[size_t(k)] ? cf_lookup_p_node(p, id) : e;
                seen[size_t(k)] = 1;
                ok = eligible_on(c, p, nodes[size_t(k)], first, id, check, log,
                                 [&] { return weights.fit(caps[size_t(k)]); });
            } else {
                ok = is_node_eligible_to_run_pkg(c, p, id, check, log);
            }
            if (ok == 1) {
                e->flags |= PN_AVAILABLE;
                cl_clog(log, CL_LOG_ACTION, 3, CNF, "Node %d is available to run package %s\n", id,
                        pname(p));
            }
        }
    }
}

// ---- Package helpers ------------------------------------------------------------------------

int cf_has_pkg_failed(const pkg *p)
{
    return (p->flags & 0x1000) ? 0 : 1;
}

int cf_is_pkg_in_cmd_list(const char *name, const char *const *names, int count, cl_clogh *)
{
    for (int i = 0; i < count; i++)
        if (names[i] != nullptr && strcmp(names[i], name) == 0)
            return 1;
    return 0;
}

int cf_is_pkg_node_available(pkg *p, uint32_t node_id, cl_clogh *)
{
    cf_p_node *e = cf_lookup_p_node(p, node_id);
    return (e != nullptr && (e->flags & PN_AVAILABLE)) ? 1 : 0;
}
