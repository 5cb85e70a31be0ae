// Local-node implementation of the database file access (cdb_node_file.h),
// on the configuration library's whole-file operations (cf_file_local.h):
// a write goes to a temporary file beside the target, synced, given its
// mode and owner, then renamed over it.
#include "cdb/cdb_node_file.h"

#include <sys/stat.h>

#include <cerrno>

#include "config/cf_file_local.h"
#include "utils/hm_alloc.h"
#include "utils/platform_vars.h"

namespace {

constexpr size_t kPathSize = 820;

int fail(int e)
{
    errno = e;
    return -1;
}

} // namespace

int cdb_node_file_read(const char *path, void **buf, size_t *len)
{
    if (path == nullptr || path[0] == 0)
        return fail(EINVAL);
    cf_file_attr a{};
    if (cf_local_file_to_mem(path, buf, len, &a, nullptr) != 0)
        return -1;
    // A directory reads as its listing; the database is never one.
    if (S_ISDIR(a.mode)) {
        hm_free(*buf);
        *buf = nullptr;
        *len = 0;
        return fail(EISDIR);
    }
    return 0;
}

int cdb_node_file_attributes(const char *path, cdb_file_attributes *attr)
{
    if (path == nullptr || path[0] == 0 || attr == nullptr)
        return fail(EINVAL);
    char p[kPathSize];
    if (expand_platform_vars(path, p, sizeof p) != 0)
        return -1;
    cf_file_attr a{};
    if (cf_local_file_attributes(p, &a, nullptr) != 0)
        return -1;
    attr->size = a.size;
    attr->mode = a.mode;
    attr->owner = a.uid;
    attr->group = a.gid;
    return 0;
}

int cdb_node_file_write(const char *path, const void *buf, size_t len,
                        const cdb_file_attributes *attr)
{
    if (path == nullptr || path[0] == 0 || attr == nullptr)
        return fail(EINVAL);
    // Always a regular file: attributes taken from whatever stands at the
    // path (a directory, say) must not turn the write into a mkdir.
    cf_file_attr a{static_cast<uint32_t>(len), S_IFREG | (attr->mode & 07777), attr->owner,
                   attr->group};
    return cf_mem_to_local_file(path, buf, len, &a, nullptr);
}
