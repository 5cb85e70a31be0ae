// Connections to one node's configuration daemon through a cluster handle
// built for a record, and the refresh of every node of such a handle.
#include <errno.h>

#include "config/discovery/cf_discovery.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"

namespace {
const int kConfigTarget = 1;
} // namespace

int cf_private_open_node_target(cl_com_handle *clh, const cf_node *node, cl_com_handle **nh,
                                int *fd, const struct timeval *connect_timeout, cl_clogh *log)
{
    if (nh == nullptr || fd == nullptr || node == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *nh = cl_com_open_node(clh, node->node.node_name, nullptr, log);
    if (*nh == nullptr)
        return -1;
    if (cl_com_open_target(*nh, kConfigTarget, 0, fd, connect_timeout, log) != 0) {
        int e = errno;
        cl_com_close_node(*nh);
        *nh = nullptr;
        errno = e;
        return -1;
    }
    return 0;
}

int cf_private_close_node_target(cl_com_handle *nh, int fd, int how, cl_clogh *log)
{
    if (how != CL_COM_RELEASE_KEEP && how != CL_COM_RELEASE_CLOSE) {
        errno = EINVAL;
        return -1;
    }
    int rc = cl_com_close_target(nh, kConfigTarget, fd, how, log);
    int e = errno;
    cl_com_close_node(nh);
    errno = e;
    return rc;
}

int cf_private_refresh_cluster_handle(cl_com_handle *clh, cl_clogh *log)
{
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(clh, name, sizeof name) == 0 && name[0] != '\0') {
        cl_com_handle *nh = cl_com_open_node(clh, name, nullptr, log);
        if (nh == nullptr)
            return -1;
        int rc = cl_com_refresh(nh, log);
        int e = errno;
        cl_com_close_node(nh);
        if (rc != 0) {
            errno = e;
            return -1;
        }
    }
    return 0;
}
