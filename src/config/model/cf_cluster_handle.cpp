#include "config/model/cf_cluster_handle.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <vector>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

namespace {

// Chosen node names of the record, in the record's order.
std::vector<const char *> chosen_nodes(cl *c, const char *const *names, int count)
{
    std::vector<const char *> out;
    if (names == nullptr || count < 0)
        count = 0;
    for (cf_node *n = cf_next_named_node(c, nullptr, names, count); n != nullptr;
         n = cf_next_named_node(c, n, names, count))
        out.push_back(n->node.node_name);
    return out;
}

// 1 when the handle lists that node (by its own name).
bool holds(cl_com_handle *clh, const char *name, cl_clogh *log)
{
    cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
    if (nh == nullptr)
        return false;
    const char *seen = cl_com_see_node_name(nh);
    bool same = seen != nullptr && strcmp(seen, name) == 0;
    cl_com_close_node(nh);
    return same;
}

// Removes the handle's nodes that were not chosen; removing changes the
// walk, so it starts again after each removal. false (logged) on failure.
bool drop_others(cl_com_handle *clh, cl *c, const std::vector<const char *> &chosen, cl_clogh *log)
{
    for (bool removed = true; removed;) {
        removed = false;
        char name[CL_COM_NAME_MAX] = "";
        while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != '\0') {
            bool wanted = false;
            for (const char *n : chosen)
                wanted = wanted || strcmp(n, name) == 0;
            if (wanted)
                continue;
            if (cl_com_remove_node(clh, name, log) != 0) {
                int e = errno;
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to adjust node %s in cluster %s\n", name,
                        c->cluster.cluster_name);
                errno = e;
                return false;
            }
            removed = true;
            break;
        }
    }
    return true;
}

} // namespace

void cf_report_node_unreachable(const char *node, int error, cl_clogh *log)
{
    if (error == EACCES) {
        const char *fmt =
            "ERROR: Node %s is refusing Hexmoor communication.\nPlease make sure that the proper "
            "security access is configured on node\n%s through either file-based "
            "authorization(pre-A.11.16 version) or\naccess control policies (version A.11.16 or "
            "higher)\nand/or that the host name lookup on node %s\nresolves the IP address "
            "correctly.\nPlease make sure that hxpeerallow on node %s has entries\nfor all the "
            "nodes in the cluster.\n";
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, node, node, node, node);
        cf_cmd_misc_errorf(fmt, node, node, node, node);
        return;
    }
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to establish communication to node %s: %s\n", node,
            strerror(error));
    cf_cmd_misc_errorf("Unable to establish communication to node %s: %s\n", node, strerror(error));
}

cl_com_handle *cf_private_get_cluster_handle2(cl *c, const char *const *names, int count,
                                              int flags, cl_clogh *log)
{
    if (c == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<const char *> chosen = chosen_nodes(c, names, count);
    if (chosen.empty()) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Cluster %s has no nodes to contact.\n",
                c->cluster.cluster_name);
        errno = ENOENT;
        return nullptr;
    }
    // A node the search never named cannot be added: probe the chosen ones.
    std::vector<char *> probe;
    for (const char *n : chosen)
        probe.push_back(const_cast<char *>(n));
    cl_com_search(0, probe.data(), int(probe.size()), nullptr, 0, log);
    cl_com_handle *clh = nullptr;
    if (flags & CF_HANDLE_RECORD_NAME) {
        clh = cl_com_open_cluster(c->cluster.cluster_name, nullptr, log);
        if (clh == nullptr)
            clh = cl_com_create_cluster(c->cluster.cluster_name, ntohl(c->cluster.cluster_id), 0, log);
    } else {
        clh = cl_com_create_cluster(CF_TEMPORARY_CLUSTER, ntohl(c->cluster.cluster_id), 0, log);
        if (clh == nullptr && errno == EEXIST)
            clh = cl_com_open_cluster(CF_TEMPORARY_CLUSTER, nullptr, log);
    }
    if (clh == nullptr) {
        int e = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unable to setup a cluster called %s\n",
                c->cluster.cluster_name);
        errno = e;
        return nullptr;
    }
    for (const char *name : chosen) {
        errno = 0;
        // A node the handle holds stays, answering or not.
        if (holds(clh, name, log))
            continue;
        cl_com_handle *nh = cl_com_add_node(clh, name, log);
        if (nh != nullptr) {
            cl_com_close_node(nh); // the handle keeps its own reference
            continue;
        }
        int e = errno != 0 ? errno : EHOSTUNREACH;
        cf_report_node_unreachable(name, e, log);
        cl_com_close_cluster(clh);
        errno = e;
        return nullptr;
    }
    if (!(flags & CF_HANDLE_KEEP_OTHERS) && !drop_others(clh, c, chosen, log)) {
        int e = errno;
        cl_com_close_cluster(clh);
        errno = e;
        return nullptr;
    }
    return clh;
}

cl_com_handle *cf_private_get_cluster_handle(cl *c, int flags, cl_clogh *log)
{
    return cf_private_get_cluster_handle2(c, nullptr, 0, flags, log);
}

cl_com_handle *cf_private_get_reachable_cluster_handle(cl *c, int node_flags, cl_clogh *log)
{
    if (c == nullptr || node_flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<char *> names;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        names.push_back(n->node.node_name);
    if (names.empty()) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Cluster %s has no nodes to contact.\n",
                c->cluster.cluster_name);
        errno = ENOENT;
        return nullptr;
    }
    cl_com_search(0, names.data(), static_cast<int>(names.size()), nullptr, 0, log);
    // A record not named yet (the discovery command's new record without a
    // template) takes the placeholder name of temporary handles.
    const char *name = c->cluster.cluster_name[0] != '\0' ? c->cluster.cluster_name : CF_TEMPORARY_CLUSTER;
    cl_com_handle *clh = cl_com_create_temporary_cluster(name, c->cluster.cluster_id, log);
    if (clh == nullptr)
        return nullptr;
    int added = 0, last_error = EHOSTUNREACH;
    for (char *name : names) {
        cl_com_handle *nh = cl_com_add_node(clh, name, log);
        if (nh == nullptr) {
            last_error = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CNF, "Unable to contact node %s: %s\n", name,
                    strerror(last_error));
            continue;
        }
        cl_com_close_node(nh); // the handle's own reference stays
        added++;
    }
    if (added == 0) {
        cl_com_close_cluster(clh);
        errno = last_error;
        return nullptr;
    }
    return clh;
}

int cf_deliver_file(cl *c, const cf_node *src, const cf_node *dst, const char *path,
                    const char *dst_path, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_reachable_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    int result = cf_private_deliver_file(clh, src, dst, path, dst_path, log);
    int saved = errno;
    cl_com_close_cluster(clh);
    errno = saved;
    return result;
}
