// Database files of the nodes of a handle (see cdb_node_file.h).
#include "cdb/cdb_node_file.h"

#include <sys/stat.h>

#include <cerrno>

#include <unistd.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/com/cf_file_transfer.h"
#include "utils/com/cl_com_probed.h"


namespace {

// True when `node` is served by this node's own file system.
bool local(cl_com_handle *node)
{
    return node == nullptr || cl_com_is_local_node(node) == 1;
}

int write_one(cl_com_handle *node, const char *path, const void *buf, size_t len,
              const cf_file_attr *attr, cl_clogh *log)
{
    if (!local(node))
        return cf_mem_to_remote_file(node, path, buf, len, attr, log);
    return cf_mem_to_local_file(path, buf, len, attr, log);
}

int remove_one(cl_com_handle *node, const char *path, cl_clogh *log)
{
    if (local(node)) {
        char expanded[PLATFORM_VAR_BUF_SIZE];
        if (expand_platform_vars(path, expanded, sizeof expanded) != 0)
            return -1;
        return unlink(expanded) == 0 || errno == ENOENT ? 0 : -1;
    }
    // By the path the node itself resolves, as its daemon runs no shell.
    cf_remote_file_attr ra{};
    if (cf_remote_file_attributes(node, path, &ra, log) != 0)
        return errno == ENOENT ? 0 : -1;
    char name[CL_COM_NAME_MAX] = "";
    if (ra.path[0] != '/' || cl_com_get_node_name(node, name, sizeof name) != 0 || name[0] == '\0') {
        errno = EINVAL;
        return -1;
    }
    return cdb_node_file_remote_remove(name, ra.path, log);
}

// The record a write uses: always a regular file, whatever the caller's
// record (say, attributes read from a directory) says.
cf_file_attr regular(const cf_file_attr *attr)
{
    cf_file_attr a = attr ? *attr : cf_file_attr{0, 0100600, 0, 0};
    a.mode = S_IFREG | (a.mode & 07777);
    return a;
}

} // namespace

int cdb_node_file_read(cl_com_handle *node, const char *path, void **buf, size_t *len,
                       cf_file_attr *attr, cl_clogh *log)
{
    *buf = nullptr;
    *len = 0;
    cf_file_attr a{};
    int rc = local(node) ? cf_local_file_to_mem(path, buf, len, &a, log)
                         : cf_remote_file_to_mem(node, path, buf, len, &a, log);
    if (rc != 0)
        return -1;
    if (S_ISDIR(a.mode)) {
        // A listing is not a database file.
        hm_free(*buf);
        *buf = nullptr;
        *len = 0;
        errno = EISDIR;
        return -1;
    }
    if (attr)
        *attr = a;
    return 0;
}

int cdb_node_file_attributes(cl_com_handle *node, const char *path, cf_file_attr *attr,
                             cl_clogh *log)
{
    if (local(node))
        return cf_local_file_attributes(path, attr, log);
    cf_remote_file_attr ra{};
    if (cf_remote_file_attributes(node, path, &ra, log) != 0)
        return -1;
    *attr = cf_file_attr{ra.size, ra.mode, ra.uid, ra.gid};
    return 0;
}

namespace {
void (*write_hook)(const char *node, const char *path) = nullptr;
// op on every node of the cluster handle, each opened for it (a node that
// cannot be opened is given nullptr) after before(name): all are tried,
// and the first failure's errno is the result's.
template <typename Before, typename Op> int each_node(cl_com_handle *target, cl_clogh *log, Before before, Op op)
{
    int first_err = 0;
    char name[CL_COM_NAME_MAX] = "";
    while (cl_com_get_next_node_name(target, name, sizeof name) == 0 && name[0]) {
        before(name);
        cl_com_handle *node = cl_com_open_node(target, name, nullptr, log);
        int rc = op(name, node);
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

} // namespace

void cdb_set_node_file_write_hook_for_test(void (*hook)(const char *node, const char *path)) { write_hook = hook; }

int cdb_node_file_write(cl_com_handle *target, const char *path, const void *buf, size_t len,
                        const cf_file_attr *given, cl_clogh *log)
{
    cf_file_attr reg = regular(given);
    const cf_file_attr *attr = &reg;
    if (cl_com_is_cluster(target) != 1)
        return write_one(target, path, buf, len, attr, log);
    return each_node(
        target, log,
        [&](const char *name) {
            if (write_hook != nullptr)
                write_hook(name, path);
        },
        [&](const char *, cl_com_handle *node) { return node ? write_one(node, path, buf, len, attr, log) : -1; });
}

int cdb_node_file_remove(cl_com_handle *target, const char *path, cl_clogh *log)
{
    if (cl_com_is_cluster(target) != 1)
        return remove_one(target, path, log);
    return each_node(
        target, log, [](const char *) {},
        [&](const char *, cl_com_handle *node) { return node ? remove_one(node, path, log) : -1; });
}
