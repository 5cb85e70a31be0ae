#include "config/cf_cluster_handle.h"

#include <errno.h>
#include <string.h>

#include <vector>

#include "config/cf_file_remote.h"
#include "config/cf_list_walk.h"
#include "utils/cl_com_search.h"
#include "utils/cl_log_modules.h"

cl_com_handle *cf_private_get_cluster_handle(cl *c, int node_flags, cl_clogh *log)
{
    if (c == nullptr || node_flags != 0) {
        errno = EINVAL;
        return nullptr;
    }
    std::vector<char *> names;
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        names.push_back(n->node.node_name);
    if (names.empty()) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Cluster %s has no nodes to contact.\n",
                c->cluster.cluster_name);
        errno = ENOENT;
        return nullptr;
    }
    cl_com_search(0, names.data(), static_cast<int>(names.size()), nullptr, 0, log);
    cl_com_handle *clh =
        cl_com_create_temporary_cluster(c->cluster.cluster_name, c->cluster.cluster_id, log);
    if (clh == nullptr)
        return nullptr;
    int added = 0, last_error = EHOSTUNREACH;
    for (char *name : names) {
        cl_com_handle *nh = cl_com_add_node(clh, name, log);
        if (nh == nullptr) {
            last_error = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF, "Unable to contact node %s: %s\n", name,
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
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    int result = cf_private_deliver_file(clh, src, dst, path, dst_path, log);
    int saved = errno;
    cl_com_close_cluster(clh);
    errno = saved;
    return result;
}
