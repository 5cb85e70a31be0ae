// Configuration lock of every node of a cluster handle (cf_lock.h): the
// walk over the nodes with its flags, the unlock, the counts kept in the
// cluster attachment, its clean-up and its cluster-change function.
//
// Nodes are locked one after the other in the handle's order; each node
// costs at most one connect and one bounded reply wait, so a cluster lock
// of n silent nodes can take n times CF_LOCK_REPLY_TIMEOUT_S.
#include <errno.h>
#include <string.h>

#include <string>

#include "utils/com/cf_lock.h"
#include "utils/com/cf_lock_io.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF

namespace {

cf_lock_cluster_data *cluster_data(cl_com_handle *clh, cl_clogh *log)
{
    return static_cast<cf_lock_cluster_data *>(
        cl_com_lookup_attachment(clh, CF_LOCK_CLUSTER_ATTACHMENT, log));
}

void forget_cluster_lock(cl_com_handle *clh, cl_clogh *log)
{
    cf_lock_cluster_data *d = cluster_data(clh, log);
    if (d == nullptr)
        return;
    cl_com_delete_attachment(clh, CF_LOCK_CLUSTER_ATTACHMENT, log);
    hm_free(d);
}

void cluster_cleanup(cl_com_handle *clh, cl_clogh *log)
{
    cf_lock_cluster_destructor(clh, log);
}

// A release that cannot take the lock: unknown, or before A.10.09.
bool too_old(const char *release)
{
    return release == nullptr || release[0] == 0 ||
           version_compare(release, CF_LOCK_MIN_RELEASE) < 0;
}

bool may_skip(int result, int flags)
{
    return (result == CF_LOCK_NO_CONNECTION && (flags & CF_LOCK_SKIP_UNREACHABLE)) ||
           (result == CF_LOCK_REFUSED && (flags & CF_LOCK_SKIP_HELD));
}

} // namespace

extern "C" int cf_lock_cluster(cl_com_handle *clh, int flags, cl_clogh *log)
{
    if (clh == nullptr) {
        cl_clog(log, CL_LOG_USER_MSG, 1, CNF, "NULL cluster handle.\n");
        errno = EINVAL;
        return -1;
    }
    if (!cl_com_is_cluster(clh)) {
        errno = EINVAL;
        return -1;
    }
    int locked = 0, unlocked = 0, pending = 0;
    std::string stopped_at;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != 0) {
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
        if (nh == nullptr) {
            pending = errno != 0 ? errno : ENOENT;
            stopped_at = name;
            break;
        }
        const char *release = cl_com_see_hm_version(nh);
        if (too_old(release)) {
            ++unlocked;
            if (release == nullptr || release[0] == 0) {
                cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                        "Node %s was not locked. It is currently unavailable.\n", name);
                pending = EHOSTUNREACH;
            } else {
                cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                        "Node %s was not locked. It is on a pre-10.09 release of Hexmoor.\n", name);
                pending = EXDEV;
            }
            cl_com_close_node(nh);
            if (flags & CF_LOCK_OLD_RELEASE_FAILS) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF,
                        "Unable to obtain configuration lock on node %s\n", name);
                stopped_at = name;
                break;
            }
            pending = 0;
            continue;
        }
        int r = cf_lock_node(nh, log);
        if (r == 0) {
            ++locked;
        } else {
            ++unlocked;
            pending = errno != 0 ? errno : EIO;
            if (!may_skip(r, flags)) {
                cl_com_close_node(nh);
                stopped_at = name;
                break;
            }
            cl_clog(log, CL_LOG_EVENT, 2, CNF, "Continuing operation with node %s unprotected.\n",
                    name);
            pending = 0;
        }
        // A locked node's connection stays with the cluster handle's node.
        cl_com_close_node(nh);
    }

    cf_lock_cluster_data *d = cluster_data(clh, log);
    if (d == nullptr && locked > 0) {
        d = static_cast<cf_lock_cluster_data *>(hm_alloc(sizeof(cf_lock_cluster_data)));
        cl_com_add_attachment(clh, CF_LOCK_CLUSTER_ATTACHMENT, d, cluster_cleanup,
                              cf_lock_cluster_ownership_change, nullptr, log);
    }
    if (d != nullptr) {
        d->flags = flags;
        d->locked = locked;
        d->unlocked = unlocked;
    }
    if (pending != 0) {
        cl_clog(log, CL_LOG_USER_MSG, 2, CNF, "Unable to lock cluster config lock on node %s: %s.\n",
                stopped_at.c_str(), strerror(pending));
        cf_unlock_cluster(clh, log);
        errno = pending;
        return -1;
    }
    cl_clog(log, CL_LOG_USER_MSG, 3, CNF, "cf_lock_cluster - Locked %d out of %d nodes in cluster %s.\n",
            locked, locked + unlocked, clh->cluster_name != nullptr ? clh->cluster_name : "");
    return 0;
}

extern "C" int cf_unlock_cluster(cl_com_handle *clh, cl_clogh *log)
{
    if (!cl_com_is_cluster(clh)) {
        errno = EINVAL;
        return -1;
    }
    int failed = 0;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != 0) {
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
        if (nh == nullptr)
            continue;
        if (cf_is_node_locked(nh, log)) {
            if (cf_unlock_node(nh, log) != 0)
                failed = errno;
        } else {
            cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                    "Node %s was not locked.  Skipping unlock attempt.\n", name);
        }
        cl_com_close_node(nh);
    }
    forget_cluster_lock(clh, log);
    if (failed != 0) {
        errno = failed;
        return -1;
    }
    return 0;
}

extern "C" int cf_any_nodes_locked(cl_com_handle *clh, cl_clogh *log)
{
    if (!cl_com_is_cluster(clh))
        return 0;
    cf_lock_cluster_data *d = cluster_data(clh, log);
    return d != nullptr && d->locked > 0;
}

extern "C" int cf_any_nodes_not_locked(cl_com_handle *clh, cl_clogh *log)
{
    if (!cl_com_is_cluster(clh))
        return 1;
    cf_lock_cluster_data *d = cluster_data(clh, log);
    return d == nullptr || d->unlocked > 0;
}

// Runs with com_lock held while the handle is destroyed: the node list is
// walked directly and each lock released on its own open connection.
extern "C" int cf_lock_cluster_destructor(cl_com_handle *clh, cl_clogh *log)
{
    for (cl_list_node *n = clh->nodes.first; n != nullptr; n = n->next) {
        cl_com_handle *nh = reinterpret_cast<cl_com_handle *>(n);
        if (cl_com_lookup_attachment(nh, CF_LOCK_NODE_ATTACHMENT, log) != nullptr)
            cf_lock_p_unlock_node_held(nh, log);
    }
    forget_cluster_lock(clh, log);
    return 0;
}

extern "C" int cf_lock_cluster_ownership_change(cl_com_handle *clh, cl_com_handle *nh, int kind,
                                                cl_clogh *log)
{
    cf_lock_cluster_data *d = cluster_data(clh, log);
    if (d == nullptr || nh == nullptr)
        return 0;
    const char *name = nh->pnode != nullptr ? nh->pnode->name : "";
    if (kind == CL_COM_NODE_LEAVES) {
        // Count the node where it was counted, so that the counts keep
        // answering cf_any_nodes_locked / _not_locked truthfully.
        if (cl_com_lookup_attachment(nh, CF_LOCK_NODE_ATTACHMENT, log) != nullptr) {
            cf_lock_p_unlock_node_held(nh, log);
            --d->locked;
        } else if (d->unlocked > 0) {
            --d->unlocked;
        }
        return 0;
    }
    if (kind != CL_COM_NODE_JOINS)
        return 0;
    const char *release = (nh->flags & EXPIRED) ? nullptr : nh->release_version;
    if (too_old(release)) {
        ++d->unlocked;
        if (release != nullptr && release[0] != 0)
            cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                    "Node %s was not locked. It is on a pre-10.09 release of Hexmoor.\n", name);
        else
            cl_clog(log, CL_LOG_USER_MSG, 3, CNF,
                    "Node %s was not locked. The node is currently unavailable.\n", name);
        return 0;
    }
    int r = cf_lock_node(nh, log);
    if (r == 0) {
        ++d->locked;
        return 0;
    }
    int e = errno;
    ++d->unlocked;
    if (may_skip(r, d->flags)) {
        cl_clog(log, CL_LOG_EVENT, 2, CNF,
                "Refreshed locked cluster handle with new node %s unprotected.\n", name);
        return 0;
    }
    if (r == CF_LOCK_NO_CONNECTION)
        cl_clog(log, CL_LOG_EVENT, 1, CNF,
                "Unable to refresh locked cluster handle because new node %s is unreachable.\n",
                name);
    else if (r == CF_LOCK_REFUSED)
        cl_clog(log, CL_LOG_EVENT, 1, CNF,
                "Unable to refresh locked cluster handle because new node %s is either starting up "
                "or is involved in a configuration change.\n",
                name);
    else
        cl_clog(log, CL_LOG_EVENT, 1, CNF,
                "Unable to refresh locked cluster handle because new node %s is unlockable (%s).\n",
                name, strerror(e));
    errno = e;
    return -1;
}
