// Database files of the nodes of a handle (see cdb_node_file.h).
#include "cdb/cdb_node_file.h"

#include <cerrno>
#include <cstring>

#include "utils/cl_com_probed.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

// True when `node` is served by this node's own file system.
bool local(cl_com_handle *node)
{
    return node == nullptr || cl_com_is_local_node(node) == 1;
}

int remote_unavailable(cl_com_handle *node, const char *path, cl_clogh *log)
{
    const char *name = cl_com_see_node_name(node);
    LOG(log, CL_LOG_EXTERNAL_ERROR, 1, "File %s of node %s cannot be reached from here\n", path,
        name ? name : "?");
    errno = ENOSYS;
    return -1;
}

int write_one(cl_com_handle *node, const char *path, const void *buf, size_t len,
              const cf_file_attr *attr, cl_clogh *log)
{
    if (!local(node))
        return remote_unavailable(node, path, log);
    return cf_mem_to_local_file(path, buf, len, attr, log);
}

} // namespace

int cdb_node_file_read(cl_com_handle *node, const char *path, void **buf, size_t *len,
                       cf_file_attr *attr, cl_clogh *log)
{
    *buf = nullptr;
    *len = 0;
    if (!local(node))
        return remote_unavailable(node, path, log);
    cf_file_attr a{};
    return cf_local_file_to_mem(path, buf, len, attr ? attr : &a, log);
}

int cdb_node_file_attributes(cl_com_handle *node, const char *path, cf_file_attr *attr,
                             cl_clogh *log)
{
    if (!local(node))
        return remote_unavailable(node, path, log);
    return cf_local_file_attributes(path, attr, log);
}

int cdb_node_file_write(cl_com_handle *target, const char *path, const void *buf, size_t len,
                        const cf_file_attr *attr, cl_clogh *log)
{
    if (cl_com_is_cluster(target) != 1)
        return write_one(target, path, buf, len, attr, log);
    int first_err = 0;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(target, name, sizeof name) == 0 && name[0]) {
        cl_com_handle *node = cl_com_open_node(target, name, nullptr, log);
        int rc = node ? write_one(node, path, buf, len, attr, log) : -1;
        int err = errno;
        if (node)
            cl_com_close_node(node);
        if (rc != 0 && first_err == 0)
            first_err = err ? err : EIO;
    }
    if (first_err) {
        errno = first_err;
        return -1;
    }
    return 0;
}
