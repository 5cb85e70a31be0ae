// Packages related through required dependencies (predecessors for a run,
// successors for a halt), and the package-list entries the engine hands
// out.
#include "pe/pe_model.h"

#include <stddef.h>

#include <unordered_set>
#include <vector>

#include "pe/pe_internal.h"

namespace {

// Depth-first, pre-order: a package before the packages reached through
// it, each once.
struct related_walk {
    std::vector<pe_pkg *> order;
    std::unordered_set<const pe_pkg *> seen;

    void preds(pe_pkg *pkg)
    {
        if (!seen.insert(pkg).second)
            return;
        order.push_back(pkg);
        // Before setup the dependees are not linked yet: nothing to follow.
        for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
            if (d->dependee_cond == PE_REQUIRED_DEPENDENCY && d->dependee_pep)
                preds(d->dependee_pep);
    }

    void succs(pe_pkg *pkg, cl_clogh *log)
    {
        PE_ASSERT(pkg->pe_private != NULL, log);
        if (!seen.insert(pkg).second)
            return;
        order.push_back(pkg);
        for (auto *s = pe_first<pe_dependent>(pkg->pe_private->dependents); s;
             s = s->next)
            if (s->depp->dependee_cond == PE_REQUIRED_DEPENDENCY)
                succs(s->succ_pkgp, log);
    }
};

bool in_list(const cl_list &list, const pe_pkg *pkg)
{
    for (auto *e = pe_first<pe_pkg_list_entry>(list); e; e = e->next)
        if (e->pep == pkg)
            return true;
    return false;
}

void append_entry(cl_list *list, pe_pkg *pkg, cl_clogh *log)
{
    pe_pkg_list_entry *entry = pe_create_pkg_list_entry(log);
    entry->pkg_id = pkg->id;
    entry->pep = pkg;
    cl_list_enqueue(list, entry);
}

} // namespace

float pe_succ_weight_sum(pe_pkg *pkg)
{
    related_walk walk;
    walk.succs(pkg, nullptr);
    float sum = 0.0f;
    for (pe_pkg *p : walk.order) {
        cl_list2_element *first = cl_list2_first(p->weights);
        if (first)
            sum += static_cast<pe_weight *>(cl_list2_element_get_data(first))->value;
    }
    return sum;
}

extern "C" {

cl_list *pe_get_related_pkgs(const pe_handle *handle, const cl_list *pkg_list,
                             int flag, cl_clogh *log)
{
    if (flag != PE_GET_RELATED_FOR_RUN)
        PE_ASSERT(flag == PE_GET_RELATED_FOR_HALT, log);
    related_walk walk;
    for (auto *e = pe_first<pe_pkg_list_entry>(*pkg_list); e; e = e->next) {
        pe_pkg *pkg = pe_lookup_pkg(handle, e->pkg_id, log);
        PE_ASSERT(pkg != NULL, log);
        if (flag == PE_GET_RELATED_FOR_HALT)
            walk.succs(pkg, log);
        else
            walk.preds(pkg);
    }
    auto *list = static_cast<cl_list *>(hm_alloc(sizeof(cl_list)));
    cl_list_init(list);
    for (pe_pkg *p : walk.order)
        append_entry(list, p, log);
    return list;
}

void pe_get_predecessors_deep(pe_pkg *pkg, cl_list *list, cl_clogh *log)
{
    if (in_list(*list, pkg))
        return;
    append_entry(list, pkg, log);
    for (auto *d = pe_first<pe_dependee>(pkg->dependees); d; d = d->next)
        if (d->dependee_cond == PE_REQUIRED_DEPENDENCY && d->dependee_pep)
            pe_get_predecessors_deep(d->dependee_pep, list, log);
}

pe_pkg_list_entry *pe_create_pkg_list_entry(cl_clogh *)
{
    return static_cast<pe_pkg_list_entry *>(hm_alloc(sizeof(pe_pkg_list_entry)));
}

void pe_destroy_pkg_list_entry(pe_pkg_list_entry *entry, cl_clogh *)
{
    pe_free(entry);
}

void pe_destroy_pkg_list_entry_list2(cl_list *list, int free_head, cl_clogh *log)
{
    if (!list)
        return;
    while (void *e = cl_list_dequeue(list))
        pe_destroy_pkg_list_entry(static_cast<pe_pkg_list_entry *>(e), log);
    if (free_head == 1)
        pe_free(list);
}

void pe_destroy_pkg_list_entry_list(cl_list *list, cl_clogh *log)
{
    pe_destroy_pkg_list_entry_list2(list, 1, log);
}

} // extern "C"
