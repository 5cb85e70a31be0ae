// A file copied between the nodes of a cluster record (see cf_file_remote.h).
#include "config/model/cf_file_remote.h"

#include <cerrno>
#include <cstring>

#include "utils/com/cl_com_init.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

#define CNF CL_MOD_CNF

int fail(int e)
{
    errno = e;
    return -1;
}

} // namespace

int cf_private_deliver_file(cl_com_handle *clh, const cf_node *src, const cf_node *dst,
                            const char *path, const char *dst_path, cl_clogh *log)
{
    if (cl_com_is_cluster(clh) != 1 || path == nullptr || src == CF_DELIVER_ALL_NODES)
        return fail(EINVAL);
    if (dst_path == nullptr)
        dst_path = path;
    if (src == nullptr && dst == nullptr)
        return strcmp(path, dst_path) == 0 ? 0 : fail(EINVAL);

    void *data = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    int rc = 0, err = 0;
    if (src != nullptr) {
        cl_com_handle *nh = cl_com_open_node(clh, src->node.node_name, nullptr, log);
        if (nh == nullptr || cf_remote_file_to_mem(nh, path, &data, &len, &attr, log) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to copy file %s on node %s into memory: %s\n", path,
                    src->node.node_name, strerror(err));
            rc = -1;
        }
        if (nh != nullptr)
            cl_com_close_node(nh);
    } else if (cf_local_file_to_mem(path, &data, &len, &attr, log) != 0) {
        err = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to read file %s into memory: %s\n",
                path, strerror(err));
        rc = -1;
    }

    if (rc == 0 && dst == nullptr) {
        if (cf_mem_to_local_file(dst_path, data, len, &attr, log) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to write file %s on node %s: %s\n",
                    dst_path, cl_com_p_local_hostname, strerror(err));
            rc = -1;
        }
    } else if (rc == 0 && dst == CF_DELIVER_ALL_NODES) {
        if (cf_mem_to_remote_file(clh, dst_path, data, len, &attr, log) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to write file %s remotely: %s\n",
                    dst_path, strerror(err));
            rc = -1;
        }
    } else if (rc == 0) {
        cl_com_handle *nh = cl_com_open_node(clh, dst->node.node_name, nullptr, log);
        if (nh == nullptr || cf_mem_to_remote_file(nh, dst_path, data, len, &attr, log) != 0) {
            err = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to write file %s to node %s: %s\n",
                    dst_path, dst->node.node_name, strerror(err));
            rc = -1;
        }
        if (nh != nullptr)
            cl_com_close_node(nh);
    }
    hm_free(data);
    if (rc != 0)
        errno = err;
    return rc;
}
