// Local-node implementation of the database file access (cdb_node_file.h):
// a temporary file beside the target, written, synced, given its mode and
// owner, then renamed over the target.
#include "cdb/cdb_node_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "utils/hm_alloc.h"
#include "utils/platform_vars.h"

namespace {

struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

int expand(const char *path, std::string &out)
{
    if (!path || !*path) {
        errno = EINVAL;
        return -1;
    }
    char buf[PATH_MAX];
    if (expand_platform_vars(path, buf, sizeof buf) != 0) {
        if (!errno)
            errno = ENOENT;
        return -1;
    }
    out = buf;
    return 0;
}

} // namespace

int cdb_node_file_read(const char *path, void **buf, size_t *len)
{
    std::string p;
    if (expand(path, p) != 0)
        return -1;
    Fd f;
    f.fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (f.fd < 0)
        return -1;
    std::string data;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(f.fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return -1;
        }
        if (n == 0)
            break;
        data.append(chunk, static_cast<size_t>(n));
    }
    *len = data.size();
    *buf = nullptr;
    if (!data.empty()) {
        *buf = hm_alloc(data.size());
        std::copy(data.begin(), data.end(), static_cast<char *>(*buf));
    }
    return 0;
}

int cdb_node_file_attributes(const char *path, cdb_file_attributes *attr)
{
    std::string p;
    if (expand(path, p) != 0)
        return -1;
    struct stat st;
    if (stat(p.c_str(), &st) != 0)
        return -1;
    attr->size = static_cast<uint32_t>(st.st_size);
    attr->mode = st.st_mode;
    attr->owner = st.st_uid;
    attr->group = st.st_gid;
    return 0;
}

int cdb_node_file_write(const char *path, const void *buf, size_t len,
                        const cdb_file_attributes *attr)
{
    std::string p;
    if (expand(path, p) != 0)
        return -1;
    std::string tmp = p + ".new" + std::to_string(getpid());
    int err = 0;
    {
        Fd f;
        f.fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (f.fd < 0)
            return -1;
        const char *c = static_cast<const char *>(buf);
        size_t done = 0;
        while (done < len && !err) {
            ssize_t n = write(f.fd, c + done, len - done);
            if (n < 0 && errno != EINTR)
                err = errno;
            else if (n > 0)
                done += static_cast<size_t>(n);
        }
        if (!err && fchmod(f.fd, attr->mode & 07777) != 0)
            err = errno;
        if (!err && fchown(f.fd, attr->owner, attr->group) != 0)
            err = errno;
        if (!err && fsync(f.fd) != 0)
            err = errno;
    }
    if (!err && rename(tmp.c_str(), p.c_str()) != 0)
        err = errno;
    if (err) {
        unlink(tmp.c_str());
        errno = err;
        return -1;
    }
    return 0;
}
