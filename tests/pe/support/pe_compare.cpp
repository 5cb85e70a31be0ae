#include "pe/support/pe_compare.h"

#include <stddef.h>

#include <sstream>

#include "utils/core/cl_list.h"

namespace pe_test {

namespace {

template <class T> T *first(const cl_list &l) { return reinterpret_cast<T *>(l.first); }

template <class T> std::vector<T *> items(const cl_list2 *l)
{
    std::vector<T *> out;
    for (cl_list2_element *e = l ? l->first : nullptr; e; e = e->next)
        out.push_back(static_cast<T *>(cl_list2_element_get_data(e)));
    return out;
}

template <class T> std::vector<T *> items(const cl_list &l)
{
    std::vector<T *> out;
    for (T *r = first<T>(l); r; r = r->next)
        out.push_back(r);
    return out;
}

std::string str(const char *s) { return s ? s : "(none)"; }

struct differ {
    std::vector<std::string> out;
    template <class V> void field(const std::string &where, const char *what, const V &a, const V &b)
    {
        if (a == b)
            return;
        std::ostringstream t;
        t << where << ": " << what << " " << a << " / " << b;
        out.push_back(t.str());
    }
    void text(const std::string &where, const char *what, const char *a, const char *b)
    {
        field(where, what, str(a), str(b));
    }
    // Equal counts, else a difference and false.
    bool count(const std::string &where, const char *what, size_t a, size_t b)
    {
        field(where, what, a, b);
        return a == b;
    }
};

std::string pkg_name(const pe_pkg *p) { return p ? str(p->name) : "(none)"; }

void weights(differ &d, const std::string &where, const cl_list2 *a, const cl_list2 *b)
{
    auto wa = items<pe_weight>(a), wb = items<pe_weight>(b);
    if (!d.count(where, "weights", wa.size(), wb.size()))
        return;
    for (size_t i = 0; i < wa.size(); i++) {
        std::string w = where + " weight " + str(wa[i]->name);
        d.text(w, "name", wa[i]->name, wb[i]->name);
        d.field(w, "value", wa[i]->value, wb[i]->value);
        d.field(w, "cap_id", wa[i]->cap_id, wb[i]->cap_id);
    }
}

void cl_nodes(differ &d, const pe_handle *a, const pe_handle *b)
{
    auto na = items<pe_cl_node>(a->cl_nodes), nb = items<pe_cl_node>(b->cl_nodes);
    if (!d.count("handle", "cluster nodes", na.size(), nb.size()))
        return;
    for (size_t i = 0; i < na.size(); i++) {
        std::string where = "cluster node " + str(na[i]->name);
        d.text(where, "name", na[i]->name, nb[i]->name);
        d.field(where, "id", int(na[i]->id), int(nb[i]->id));
        auto ca = items<pe_capacity>(na[i]->capacities), cb = items<pe_capacity>(nb[i]->capacities);
        if (!d.count(where, "capacities", ca.size(), cb.size()))
            continue;
        for (size_t k = 0; k < ca.size(); k++) {
            std::string c = where + " capacity " + str(ca[k]->name);
            d.text(c, "name", ca[k]->name, cb[k]->name);
            d.field(c, "value", ca[k]->value, cb[k]->value);
            d.field(c, "cap_id", ca[k]->cap_id, cb[k]->cap_id);
        }
    }
    for (int i = 0; i < PE_MAX_NODE_NUM; i++)
        d.field("handle node slot " + std::to_string(i + 1), "node",
                a->cl_node_ptrs[i] ? int(a->cl_node_ptrs[i]->id) : 0,
                b->cl_node_ptrs[i] ? int(b->cl_node_ptrs[i]->id) : 0);
}

void pkg_nodes(differ &d, const std::string &where, const pe_pkg *a, const pe_pkg *b)
{
    auto na = items<pe_pkg_node>(a->node_list), nb = items<pe_pkg_node>(b->node_list);
    if (!d.count(where, "nodes", na.size(), nb.size()))
        return;
    for (size_t i = 0; i < na.size(); i++) {
        const pe_pkg_node *x = na[i], *y = nb[i];
        std::string n = where + " node " + std::to_string(i + 1);
        d.field(n, "node_id", x->node_id, y->node_id);
        d.field(n, "order", x->order, y->order);
        d.field(n, "available", x->available, y->available);
        d.field(n, "state", x->state, y->state);
        d.field(n, "next_state", x->next_state, y->next_state);
        d.field(n, "halt_reason", x->halt_reason, y->halt_reason);
        d.field(n, "halter_id", x->halter_id, y->halter_id);
        d.field(n, "is_eligible", x->is_eligible, y->is_eligible);
        d.field(n, "maintenance_flag", x->maintenance_flag, y->maintenance_flag);
        d.field(n, "detached_flag", x->detached_flag, y->detached_flag);
        d.field(n, "site_id", x->site_id, y->site_id);
    }
}

void dependees(differ &d, const std::string &where, const pe_pkg *a, const pe_pkg *b)
{
    auto da = items<pe_dependee>(a->dependees), db = items<pe_dependee>(b->dependees);
    if (!d.count(where, "dependencies", da.size(), db.size()))
        return;
    for (size_t i = 0; i < da.size(); i++) {
        const pe_dependee *x = da[i], *y = db[i];
        std::string n = where + " dependency " + str(x->dependency_name);
        d.text(n, "name", x->dependency_name, y->dependency_name);
        d.field(n, "id", x->dependency_id, y->dependency_id);
        d.field(n, "location", x->location, y->location);
        d.field(n, "dependee_id", x->dependee_id, y->dependee_id);
        d.field(n, "condition", x->dependee_cond, y->dependee_cond);
        d.field(n, "dependee", pkg_name(x->dependee_pep), pkg_name(y->dependee_pep));
        d.field(n, "dependent", pkg_name(x->dependent_pep), pkg_name(y->dependent_pep));
        auto sa = items<pe_dep_node_status>(x->node_status), sb = items<pe_dep_node_status>(y->node_status);
        if (!d.count(n, "node status", sa.size(), sb.size()))
            continue;
        for (size_t k = 0; k < sa.size(); k++) {
            std::string s = n + " status " + std::to_string(k + 1);
            d.field(s, "node_id", sa[k]->node_id, sb[k]->node_id);
            d.field(s, "satisfied", sa[k]->satisfied, sb[k]->satisfied);
        }
    }
}

void setup_data(differ &d, const std::string &where, const pe_pkg *a, const pe_pkg *b)
{
    if (!d.count(where, "setup data", a->pe_private != nullptr, b->pe_private != nullptr) || !a->pe_private)
        return;
    const pe_private *x = a->pe_private, *y = b->pe_private;
    d.field(where, "time_slot", x->time_slot, y->time_slot);
    d.field(where, "dfs_state", x->dfs_state, y->dfs_state);
    auto sa = items<pe_dependent>(x->dependents), sb = items<pe_dependent>(y->dependents);
    if (!d.count(where, "dependents", sa.size(), sb.size()))
        return;
    for (size_t k = 0; k < sa.size(); k++) {
        std::string s = where + " dependent " + std::to_string(k + 1);
        d.field(s, "package", pkg_name(sa[k]->succ_pkgp), pkg_name(sb[k]->succ_pkgp));
        d.text(s, "dependency", sa[k]->depp ? sa[k]->depp->dependency_name : nullptr,
               sb[k]->depp ? sb[k]->depp->dependency_name : nullptr);
    }
}

void packages(differ &d, const pe_handle *a, const pe_handle *b)
{
    auto pa = items<pe_pkg>(*a->pkgs), pb = items<pe_pkg>(*b->pkgs);
    if (!d.count("handle", "packages", pa.size(), pb.size()))
        return;
    for (size_t i = 0; i < pa.size(); i++) {
        const pe_pkg *x = pa[i], *y = pb[i];
        std::string where = "package " + str(x->name);
        d.text(where, "name", x->name, y->name);
        d.field(where, "id", x->id, y->id);
        d.field(where, "priority", x->priority, y->priority);
        d.field(where, "type", x->type, y->type);
        d.field(where, "failover_policy", x->failover_policy, y->failover_policy);
        d.field(where, "failback_policy", x->failback_policy, y->failback_policy);
        d.field(where, "switching_flag", x->switching_flag, y->switching_flag);
        d.field(where, "maintenance_flag", x->maintenance_flag, y->maintenance_flag);
        d.field(where, "detached_flag", x->detached_flag, y->detached_flag);
        d.field(where, "global_state", x->global_state, y->global_state);
        d.field(where, "fop_owner", x->fop_owner ? x->fop_owner->node_id : 0, y->fop_owner ? y->fop_owner->node_id : 0);
        d.field(where, "is_ha", x->is_ha, y->is_ha);
        d.field(where, "drag_flag", x->drag_flag, y->drag_flag);
        pkg_nodes(d, where, x, y);
        dependees(d, where, x, y);
        weights(d, where, x->weights, y->weights);
        setup_data(d, where, x, y);
    }
}

std::string order(pe_pkg *const *pkgs, int count)
{
    std::string out;
    for (int i = 0; pkgs && i < count; i++)
        out += (i ? " " : "") + pkg_name(pkgs[i]);
    return out;
}

} // namespace

std::vector<std::string> model_differences(const pe_handle *a, const pe_handle *b)
{
    differ d;
    d.field("handle", "setup_status", a->setup_status, b->setup_status);
    d.field("handle", "load_balancing", a->load_balancing, b->load_balancing);
    d.field("handle", "num_caps", a->num_caps, b->num_caps);
    cl_nodes(d, a, b);
    weights(d, "defaults", a->weight_defaults, b->weight_defaults);
    packages(d, a, b);
    d.field("handle", "num_priority_pkgs", a->num_priority_pkgs, b->num_priority_pkgs);
    d.field("handle", "priority order", order(a->pri_sorted_pkgs, a->pri_sorted_count),
            order(b->pri_sorted_pkgs, b->pri_sorted_count));
    d.field("handle", "predecessor order", order(a->pred_sorted_pkgs, a->pred_sorted_count),
            order(b->pred_sorted_pkgs, b->pred_sorted_count));
    return d.out;
}

} // namespace pe_test
