// Refresh of a cluster or node handle (cl_com_search.h): re-probes the
// handle's nodes, brings the cluster handle's node list in line with the
// cluster's best node and its siblings (announcing joins and departures to
// the attachments), then runs the attachment refresh functions without
// com_lock.
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_search_pass.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

namespace {

struct RefreshPass {
    uint32_t flags;
    int timeout_s;
};

RefreshPass pass_for(int refresh_flags)
{
    if (cl_com_p_on_offline_target || (refresh_flags & CL_COM_REFRESH_LOCAL_TCP))
        return {CL_COM_PASS_LOCAL_TCP, CL_COM_LOCAL_TIMEOUT_S};
    if (refresh_flags & CL_COM_REFRESH_LOCAL_UDP)
        return {CL_COM_PASS_LOCAL_UDP, CL_COM_LOCAL_TIMEOUT_S};
    return {CL_COM_PASS_REFRESH_TCP, CL_COM_REFRESH_TIMEOUT_S};
}

void probe_one(pnode *p, uint32_t flags, int timeout_s, cl_clogh *log)
{
    std::string name = p->name;
    char *names[1] = {name.data()};
    cl_com_p_age_pnode(p, log);
    cl_com_p_destroy_cluster_name_list();
    cl_com_p_search_pass(flags, timeout_s, names, 1, nullptr, 0, log);
    cl_com_p_check_pnode_age(p, log);
}

void refresh_node_handle(cl_com_handle *nh, const RefreshPass &rp, int refresh_flags,
                         cl_clogh *log)
{
    pnode *p = nh->pnode;
    probe_one(p, rp.flags, (p->flags & EXPIRED) ? rp.timeout_s : CL_COM_LOCAL_TIMEOUT_S, log);
    if ((refresh_flags & CL_COM_REFRESH_BROADCAST_RETRY) && (p->flags & EXPIRED)) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF,
                "Search on %s found it expired. Trying to serach again with "
                "CL_COM_SEARCH_BROADCAST flag\n",
                p->name);
        probe_one(p, CL_COM_PASS_BROADCAST, rp.timeout_s, log);
    }
    cl_com_p_update_node_handle(nh, log);
    if (nh->parent != nullptr)
        cl_com_p_update_cluster_handle(nh->parent, log);
}

bool is_sibling(pnode *best, pnode *p)
{
    for (cl_list_node *n = best->siblings.first; n != nullptr; n = n->next)
        if (reinterpret_cast<pnode_x *>(n)->sibling == p)
            return true;
    return false;
}

void drop_node(cl_com_handle *clh, cl_com_handle *nh, cl_clogh *log)
{
    cl_list_remove(&clh->nodes, nh);
    nh->parent = nullptr;
    cl_com_p_release_handle(nh, log);
}

// Brings the cluster handle's nodes in line with its cluster. 0, -1 with
// errno ENOENT, or the non-zero result of a cluster-change function.
int refresh_cluster_handle(cl_com_handle *clh, const RefreshPass &rp, int refresh_flags,
                           cl_clogh *log)
{
    std::vector<cl_com_handle *> nodes;
    for (cl_list_node *n = clh->nodes.first; n != nullptr; n = n->next)
        nodes.push_back(reinterpret_cast<cl_com_handle *>(n));
    for (cl_com_handle *nh : nodes)
        refresh_node_handle(nh, rp, refresh_flags, log);

    pnode *best = cl_com_p_find_best_pnode(clh->cluster_name ? clh->cluster_name : "", log);
    if (best == nullptr) {
        while (cl_com_handle *nh = reinterpret_cast<cl_com_handle *>(clh->nodes.first)) {
            cl_com_p_hat_cluster_change(clh, nh, CL_COM_NODE_LEAVES, log);
            drop_node(clh, nh, log);
        }
        cl_com_p_update_cluster_handle(clh, log);
        errno = ENOENT;
        return -1;
    }
    std::vector<pnode *> members{best};
    for (cl_list_node *n = best->siblings.first; n != nullptr; n = n->next)
        members.push_back(reinterpret_cast<pnode_x *>(n)->sibling);
    for (pnode *q : members) {
        cl_com_handle *nh = cl_com_p_lookup_node_handle(clh, q->name);
        if (nh != nullptr) {
            cl_com_p_update_node_handle(nh, log);
            continue;
        }
        nh = cl_com_p_build_node_handle(clh, q, log);
        int r = cl_com_p_hat_cluster_change(clh, nh, CL_COM_NODE_JOINS, log);
        if (r != 0)
            return r;
    }
    for (cl_list_node *n = clh->nodes.first; n != nullptr;) {
        cl_com_handle *nh = reinterpret_cast<cl_com_handle *>(n);
        n = n->next;
        if (nh->pnode == best || is_sibling(best, nh->pnode))
            continue;
        int r = cl_com_p_hat_cluster_change(clh, nh, CL_COM_NODE_LEAVES, log);
        if (r != 0)
            return r;
        drop_node(clh, nh, log);
    }
    cl_com_p_update_cluster_handle(clh, log);
    if (clh->nodes.count == 0) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}

} // namespace

int cl_com_refresh(cl_com_handle *h, cl_clogh *log)
{
    return cl_com_refresh2(h, 0, log);
}

int cl_com_refresh2(cl_com_handle *h, int refresh_flags, cl_clogh *log)
{
    if (h == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 1, CNF, "NULL com handle passed to cl_com_refresh2\n");
        errno = EINVAL;
        return -1;
    }
    hm_thread_mutex_lock(&com_lock);
    RefreshPass rp = pass_for(refresh_flags);
    int r = 0;
    if (h->magic_number == CL_COM_NODE_MAGIC) {
        if (h->flags & CL_COM_CATCH_REFRESH_RECURSION) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "It is illegal to call cl_com_refresh from a handle attachment refresh "
                    "function.\n");
            CL_CASSERT(log, CNF, !(h->flags & CL_COM_CATCH_REFRESH_RECURSION));
        }
        refresh_node_handle(h, rp, refresh_flags, log);
    } else if (h->magic_number == CL_COM_CLUSTER_MAGIC) {
        bool recursion = (h->flags & CL_COM_CATCH_REFRESH_RECURSION) != 0;
        for (cl_list_node *n = h->nodes.first; n != nullptr; n = n->next) {
            cl_com_handle *nodeh = reinterpret_cast<cl_com_handle *>(n);
            if (nodeh->flags & CL_COM_CATCH_REFRESH_RECURSION) {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                        "It is illegal to call cl_com_refresh from a handle attachment refresh "
                        "function.\n");
                CL_CASSERT(log, CNF, !(nodeh->flags & CL_COM_CATCH_REFRESH_RECURSION));
            }
        }
        if (recursion) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "It is illegal to call cl_com_refresh from a handle attachment refresh "
                    "function.\n");
            CL_CASSERT(log, CNF, !(h->flags & CL_COM_CATCH_REFRESH_RECURSION));
        }
        r = refresh_cluster_handle(h, rp, refresh_flags, log);
    } else {
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "Invalid cl_com handle magic number (%x).\n",
                h->magic_number);
        hm_thread_mutex_unlock(&com_lock);
        errno = EINVAL;
        return -1;
    }
    if (r != 0) {
        int e = errno;
        hm_thread_mutex_unlock(&com_lock);
        errno = e;
        return r;
    }
    h->flags |= CL_COM_CATCH_REFRESH_RECURSION;
    hm_thread_mutex_unlock(&com_lock);
    r = cl_com_p_hat_refresh(h, log);
    int e = errno;
    hm_thread_mutex_lock(&com_lock);
    CL_CASSERT(log, CNF, (h->flags & CL_COM_CATCH_REFRESH_RECURSION));
    h->flags &= ~CL_COM_CATCH_REFRESH_RECURSION;
    hm_thread_mutex_unlock(&com_lock);
    errno = e;
    return r;
}
