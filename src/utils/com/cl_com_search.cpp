// The node search (cl_com_search.h): the scopes, the sibling waves, the
// named passes, the expiry at the end, the clearing of the table and the
// name-array helpers. The passes themselves are in cl_com_search_pass.cpp
// and the legs in cl_com_search_udp.cpp and cl_com_search_tcp.cpp.
#include "utils/com/cl_com_search.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <deque>
#include <string>
#include <vector>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

#define CNF CL_MOD_CNF

int cl_com_p_search_count = 0;

namespace {

using Names = std::vector<char *>;

// Texts of the names a search works on. Pnodes may be deleted while the
// search runs, so the names the search keeps are its own copies; a deque
// keeps every text where it is while more are added.
class NameArena {
public:
    char *keep(const char *name)
    {
        texts_.emplace_back(name);
        return texts_.back().data();
    }

private:
    std::deque<std::string> texts_;
};

// A pass's wait for answers: the product's figure, or for tests whose
// nodes answer within milliseconds (or are known to be absent) the
// platform variable named (whole seconds, 1 up to that figure; any other
// value is ignored).
int test_timeout_s(const char *var, int product_s)
{
    const char *v = get_platform_var(var);
    if (v == nullptr)
        return product_s;
    char *end = nullptr;
    errno = 0;
    long s = strtol(v, &end, 10);
    if (errno != 0 || end == v || *end != '\0' || s < 1 || s > product_s)
        return product_s;
    return int(s);
}

// The named passes' wait: CL_COM_NAMED_TIMEOUT_S, or
// CL_COM_TEST_NAMED_SEARCH_SECONDS.
int named_timeout_s() { return test_timeout_s("CL_COM_TEST_NAMED_SEARCH_SECONDS", CL_COM_NAMED_TIMEOUT_S); }

// The local pass's wait for this node's configuration daemon:
// CL_COM_LOCAL_TIMEOUT_S, or CL_COM_TEST_LOCAL_SEARCH_SECONDS.
int local_timeout_s() { return test_timeout_s("CL_COM_TEST_LOCAL_SEARCH_SECONDS", CL_COM_LOCAL_TIMEOUT_S); }

bool contains(const Names &names, const char *name)
{
    for (char *n : names)
        if (strcmp(n, name) == 0)
            return true;
    return false;
}

bool remove_name(Names &names, const char *name)
{
    for (size_t i = 0; i < names.size(); i++)
        if (strcmp(names[i], name) == 0) {
            names.erase(names.begin() + (long)i);
            return true;
        }
    return false;
}

int run_pass(uint32_t flags, int timeout_s, Names &nodes, Names &clusters, cl_clogh *log)
{
    return cl_com_p_search_pass(flags, timeout_s, nodes.data(), (int)nodes.size(),
                                clusters.data(), (int)clusters.size(), log);
}

// The next sibling wave of wave (see cl_com_adjust_probed_siblings).
Names next_wave(const Names &wave, Names &probed, Names &nodes, NameArena &arena, cl_clogh *log)
{
    Names next;
    for (char *name : wave) {
        pnode *p = cl_com_p_lookup_pnode(name);
        if (p == nullptr)
            continue;
        for (cl_list_node *n = p->siblings.first; n != nullptr; n = n->next) {
            pnode *s = reinterpret_cast<pnode_x *>(n)->sibling;
            if (contains(probed, s->name))
                continue;
            cl_com_p_age_pnode(s, log);
            remove_name(nodes, s->name);
            char *kept = arena.keep(s->name);
            probed.push_back(kept);
            next.push_back(kept);
        }
    }
    return next;
}

// Named nodes whose pnode is missing or has not answered, then the
// siblings of each cluster's best pnode that have not answered.
Names unprobed_nodes(const Names &nodes, const Names &clusters, NameArena &arena, cl_clogh *log)
{
    Names out;
    for (char *name : nodes) {
        pnode *p = cl_com_p_lookup_pnode(name);
        if (p == nullptr || (p->flags & (AGING | EXPIRED))) {
            cl_clog(log, CL_LOG_ACTION, 5, CNF, "UNPROBED NODE -  Node %s has not been probed\n",
                    name);
            out.push_back(name);
        }
    }
    size_t named = out.size();
    for (char *cluster : clusters) {
        pnode *best = cl_com_p_find_best_pnode(cluster, log);
        if (best == nullptr)
            continue;
        for (cl_list_node *n = best->siblings.first; n != nullptr; n = n->next) {
            pnode *s = reinterpret_cast<pnode_x *>(n)->sibling;
            if (!(s->flags & (AGING | EXPIRED)))
                continue;
            bool seen = false;
            for (size_t i = 0; i < named && !seen; i++)
                seen = strcmp(out[i], s->name) == 0;
            if (seen)
                continue;
            cl_clog(log, CL_LOG_ACTION, 5, CNF,
                    "UNPROBED NODE - Private Node %s has not probed sibling node %s .\n",
                    best->name, s->name);
            out.push_back(arena.keep(s->name));
        }
    }
    return out;
}

// Hands every expired, unreferenced pnode once to deletion. Deleting one
// may delete others (the links it held), so the walk starts again from
// the head after each deletion; DELETE_TRIED keeps a survivor from being
// handed over twice.
void delete_expired(bool only_expired, cl_clogh *log)
{
    for (cl_list_node *n = private_nodes.first; n != nullptr;) {
        pnode *p = reinterpret_cast<pnode *>(n);
        bool take = !(p->flags & DELETE_TRIED) && p->refcount < 1 &&
                    (!only_expired || (p->flags & EXPIRED));
        if (!take) {
            n = n->next;
            continue;
        }
        p->flags |= DELETE_TRIED;
        if (p == local_pnode && !only_expired)
            local_pnode = nullptr;
        cl_com_p_delete_private_node(p, log);
        n = private_nodes.first;
    }
}

void clear_delete_tried()
{
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next)
        reinterpret_cast<pnode *>(n)->flags &= ~DELETE_TRIED;
}

void expire(cl_clogh *log)
{
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next)
        cl_com_p_check_pnode_age(reinterpret_cast<pnode *>(n), log);
    delete_expired(true, log);
    clear_delete_tried();
}

// The sibling expansion of the local-cluster scopes.
void expand_siblings(bool online, Names &nodes, Names &clusters, char **given_nodes,
                     int given_count, NameArena &arena, cl_clogh *log)
{
    Names probed{arena.keep(local_pnode->name)};
    Names wave = probed;
    uint32_t flags = online ? CL_COM_PASS_NAMED_STOP : CL_COM_PASS_NAMED;
    for (Names next = next_wave(wave, probed, nodes, arena, log); !next.empty();
         next = next_wave(wave, probed, nodes, arena, log)) {
        Names none;
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Probing a wave of %d sibling(s)\n", (int)next.size());
        run_pass(flags, named_timeout_s(), next, none, log);
        wave = next;
        if (local_pnode == nullptr)
            return;
    }
    for (cl_list_node *n = local_pnode->siblings.first; n != nullptr; n = n->next) {
        pnode *s = reinterpret_cast<pnode_x *>(n)->sibling;
        if (online && (s->flags & CLUSTER_RUNNING) && !(s->flags & AGING))
            return;
        if (!(s->flags & AGING))
            continue;
        // A sibling stayed silent: perhaps it is known by another name or
        // address; ask the local networks.
        Names all = probed;
        for (int i = 0; i < given_count; i++)
            if (!contains(all, given_nodes[i]))
                all.push_back(given_nodes[i]);
        cl_clog(log, CL_LOG_ACTION, 4, CNF, "Sibling %s did not answer: broadcasting\n", s->name);
        run_pass(CL_COM_PASS_BROADCAST, CL_COM_BROADCAST_TIMEOUT_S, all, clusters, log);
        nodes.clear();
        clusters.clear();
        return;
    }
}

// Ages the local pnode, drops its name and runs a local pass.
void local_pass(uint32_t flags, Names &nodes, cl_clogh *log)
{
    if (local_pnode != nullptr) {
        cl_com_p_age_pnode(local_pnode, log);
        remove_name(nodes, local_pnode->name);
    }
    Names none_nodes, none_clusters;
    run_pass(flags, local_timeout_s(), none_nodes, none_clusters, log);
}

} // namespace

void cl_com_search(int flags, char **node_names, int node_count, char **cluster_names,
                   int cluster_count, cl_clogh *log)
{
    CL_CASSERT(log, CNF,
               (flags & ~(CL_COM_SEARCH_LOCAL_NODE_ONLINE | CL_COM_SEARCH_LOCAL_NODE |
                          CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE | CL_COM_SEARCH_LOCAL_CLUSTER |
                          CL_COM_SEARCH_ALL)) == 0);
    ComLock lock;
    if (!(flags & CL_COM_SEARCH_LOCAL_NODE_ONLINE))
        cf_fullhostname_init(log);
    cl_com_p_search_count++;
    NameArena arena;
    Names nodes, clusters;
    for (int i = 0; i < node_count; i++)
        nodes.push_back(arena.keep(node_names[i]));
    for (int i = 0; i < cluster_count; i++)
        clusters.push_back(arena.keep(cluster_names[i]));

    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        if (contains(nodes, p->name) ||
            (p->cluster_name != nullptr && contains(clusters, p->cluster_name)))
            cl_com_p_age_pnode(p, log);
    }
    cl_com_p_destroy_cluster_name_list();

    if (flags & CL_COM_SEARCH_ALL) {
        for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next)
            cl_com_p_age_pnode(reinterpret_cast<pnode *>(n), log);
        run_pass(CL_COM_PASS_BROADCAST, CL_COM_BROADCAST_TIMEOUT_S, nodes, clusters, log);
        nodes.clear();
        clusters.clear();
    } else if (flags & (CL_COM_SEARCH_LOCAL_CLUSTER | CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE)) {
        bool online = !(flags & CL_COM_SEARCH_LOCAL_CLUSTER);
        local_pass(CL_COM_PASS_LOCAL_UDP, nodes, log);
        if (local_pnode != nullptr && (!online || !(local_pnode->flags & CLUSTER_RUNNING)) &&
            local_pnode->siblings.count > 0)
            expand_siblings(online, nodes, clusters, node_names, node_count, arena, log);
    } else if (flags & CL_COM_SEARCH_LOCAL_NODE) {
        local_pass(CL_COM_PASS_LOCAL_UDP, nodes, log);
    } else if (flags & CL_COM_SEARCH_LOCAL_NODE_ONLINE) {
        local_pass(CL_COM_PASS_LOCAL_TCP, nodes, log);
    }

    if (!nodes.empty() || !clusters.empty())
        run_pass(CL_COM_PASS_NAMED, named_timeout_s(), nodes, clusters, log);
    if (!clusters.empty()) {
        Names unprobed = unprobed_nodes(nodes, clusters, arena, log);
        Names none;
        if (!unprobed.empty())
            run_pass(CL_COM_PASS_NAMED, named_timeout_s(), unprobed, none, log);
    }
    expire(log);
}

void cl_com_search_for_nodes(cl_clogh *log)
{
    cl_com_search(CL_COM_SEARCH_ALL, nullptr, 0, nullptr, 0, log);
}

void cl_com_disable_default_probing(void)
{
    cl_com_p_search_count = 1;
}

void cl_com_clear(cl_clogh *log)
{
    ComLock lock;
    cl_com_p_destroy_cluster_name_list();
    for (cl_list_node *n = private_nodes.first; n != nullptr; n = n->next) {
        pnode *p = reinterpret_cast<pnode *>(n);
        if (p->refcount == 0)
            p->flags |= EXPIRED;
    }
    // Survivors keep DELETE_TRIED until the next search's expiry clears it.
    delete_expired(false, log);
}

// ---- name arrays

int remove_node_name(char **names, int *count, const char *name)
{
    for (int i = 0; i < *count; i++)
        if (strcmp(names[i], name) == 0) {
            memmove(names + i, names + i + 1, (size_t)(*count - i - 1) * sizeof *names);
            (*count)--;
            return 1;
        }
    return 0;
}

namespace {

char **to_array(const Names &v, int *count)
{
    *count = (int)v.size();
    if (v.empty())
        return nullptr;
    char **a = static_cast<char **>(hm_alloc(v.size() * sizeof(char *)));
    memcpy(a, v.data(), v.size() * sizeof(char *));
    return a;
}

// The exported forms hand out pnode texts, as their callers expect; the
// arena there only satisfies the shared helpers and is left unused.
Names pnode_names(const Names &v)
{
    Names out;
    for (char *n : v) {
        pnode *p = cl_com_p_lookup_pnode(n);
        out.push_back(p != nullptr ? p->name : n);
    }
    return out;
}

} // namespace

int cl_com_adjust_probed_siblings(char ***wave, int *wave_count, char ***probed, int *probed_count,
                                  char **node_names, int *node_count, cl_clogh *log)
{
    Names w(*wave, *wave + *wave_count), pr(*probed, *probed + *probed_count);
    Names nodes(node_names, node_names + *node_count);
    NameArena arena;
    size_t before = pr.size();
    Names next = pnode_names(next_wave(w, pr, nodes, arena, log));
    for (size_t i = before; i < pr.size(); i++)
        pr[i] = next[i - before];
    hm_free(*wave);
    hm_free(*probed);
    *wave = to_array(next, wave_count);
    *probed = to_array(pr, probed_count);
    memcpy(node_names, nodes.data(), nodes.size() * sizeof(char *));
    *node_count = (int)nodes.size();
    return 0;
}

char **cl_com_create_union_list(char **a, int a_count, char **b, int b_count, int *count)
{
    Names u(a, a + a_count);
    for (int i = 0; i < b_count; i++)
        if (!contains(u, b[i]))
            u.push_back(b[i]);
    return to_array(u, count);
}

char **cl_com_find_unprobed_nodes(char **node_names, int node_count, char **cluster_names,
                                  int cluster_count, int *count, cl_clogh *log)
{
    NameArena arena;
    Names out = pnode_names(unprobed_nodes(Names(node_names, node_names + node_count),
                                           Names(cluster_names, cluster_names + cluster_count),
                                           arena, log));
    // Named nodes keep the caller's texts.
    for (size_t i = 0; i < out.size(); i++)
        for (int j = 0; j < node_count; j++)
            if (strcmp(out[i], node_names[j]) == 0)
                out[i] = node_names[j];
    return to_array(out, count);
}

void cleanup_node_name_lists(char **a, char **b, char **c)
{
    hm_free(a);
    hm_free(b);
    hm_free(c);
}
