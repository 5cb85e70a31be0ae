// Local whole-file operations (see cf_file_local.h).
#include "utils/core/cf_file_local.h"

#include <dirent.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr size_t kPathSize = 820;

bool expand(const char *path, char *buf, cl_clogh *log)
{
    if (expand_platform_vars(path, buf, kPathSize) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_UNK, "Unable to expand %s, %s\n", path,
                strerror(e));
        errno = e;
        return false;
    }
    return true;
}

// Closes an fd on scope exit.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The directory listing of `path`.
int list_dir(const char *path, void **data, size_t *len, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Opened directory %s for reader\n", path);
    DIR *d = opendir(path);
    if (d == nullptr) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to open directory %s, %s\n", path,
                strerror(e));
        errno = e;
        return -1;
    }
    size_t cap = 10, n = 0;
    auto *table = static_cast<unsigned char *>(hm_alloc(cap * CF_DIR_ENTRY_REPORTED));
    while (struct dirent *de = readdir(d)) {
        if (n == cap) {
            size_t grown = cap + 10;
            auto *t = static_cast<unsigned char *>(hm_alloc(grown * CF_DIR_ENTRY_REPORTED));
            memcpy(t, table, cap * CF_DIR_ENTRY_REPORTED);
            hm_free(table);
            table = t;
            cap = grown;
        }
        unsigned char *e = table + n * CF_DIR_ENTRY_STEP;
        memcpy(e, de->d_name, strnlen(de->d_name, CF_DIR_ENTRY_NAME - 1));
        struct stat st;
        uint32_t mode = 0;
        if (fstatat(dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            mode = st.st_mode;
        else
            cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Unable to stat %s, %s.\n", de->d_name,
                    strerror(errno));
        hm_put_be32(e + CF_DIR_ENTRY_NAME, mode);
        ++n;
    }
    closedir(d);
    // The buffer is at least as long as the length reported with it.
    *len = n * CF_DIR_ENTRY_REPORTED;
    *data = table;
    return 0;
}

// Reads up to `want` bytes, repeating short reads. The count read, or -1.
ssize_t read_all(int fd, unsigned char *buf, size_t want)
{
    size_t got = 0;
    while (got < want) {
        ssize_t r = read(fd, buf + got, want - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Whether path may be replaced: a regular file, a link or nothing there;
// false with errno, logged, otherwise.
bool replaceable(const char *path, cl_clogh *log)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                    "Unable to write to %s. File mode 0x%x is unsupported.\n", path,
                    static_cast<unsigned>(st.st_mode));
            errno = EINVAL;
            return false;
        }
    } else if (errno != ENOENT) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to stat %s, %s\n", path, strerror(e));
        errno = e;
        return false;
    }
    return true;
}

// A new file, created exclusively and never through a symbolic link. Its
// writes are not synchronous: the one flush of fill_and_close puts the
// data, mode and owner on disk together (synchronous writes would flush
// the data once more before the mode and owner are set).
int open_new(const char *tmp, const cf_file_attr *attr)
{
    return open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, attr->mode & 07777);
}

// Writes the whole content to fd with the record's mode, uid and gid,
// syncs and closes it: 0 or the first error, logged.
int fill_and_close(int fd, const char *tmp, const void *data, size_t len, const cf_file_attr *attr,
                   cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Opened file %s for writer\n", tmp);
    int first = 0;
    size_t done = 0;
    while (done < len && first == 0) {
        ssize_t w = write(fd, static_cast<const char *>(data) + done, len - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0) {
            first = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to write to file %s: %s\n", tmp,
                    strerror(first));
        } else if (w == 0) {
            first = ENOSPC;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                    "Unable to write full length to file %s: wrote %d bytes, needed %d bytes.\n", tmp,
                    static_cast<int>(done), static_cast<int>(len));
        } else {
            done += static_cast<size_t>(w);
        }
    }
    if (first == 0 && fchmod(fd, attr->mode & 07777) != 0) {
        first = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to change permissions on %s: %s\n",
                tmp, strerror(first));
    }
    if (first == 0 && fchown(fd, attr->uid, attr->gid) != 0) {
        first = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                "Unable to change owner to %d for file %s: %s\n", static_cast<int>(attr->uid), tmp,
                strerror(first));
    }
    if (first == 0 && fsync(fd) != 0)
        first = errno;
    if (close(fd) != 0 && first == 0)
        first = errno;
    return first;
}

// The rename of tmp onto path reaches the disk with their directory: its
// entries (and its size, should it have grown), not its times.
int flush_directory_of(const char *path, cl_clogh *log)
{
    const char *slash = strrchr(path, '/');
    std::string dir = slash == nullptr ? "." : slash == path ? "/" : std::string(path, size_t(slash - path));
    Fd d;
    d.fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d.fd < 0 || fdatasync(d.fd) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to flush directory %s: %s\n", dir.c_str(),
                strerror(e));
        errno = e;
        return -1;
    }
    return 0;
}

void remove_quietly(const char *tmp, cl_clogh *log)
{
    if (unlink(tmp) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to remove file %s: %s\n", tmp,
                strerror(errno));
}

} // namespace

int cf_local_file_attributes(const char *path, cf_file_attr *attr, cl_clogh *log)
{
    if (path == nullptr || attr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (stat(path, &st) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Unable to stat %s, %s.\n", path, strerror(e));
        errno = e;
        return -1;
    }
    if (S_ISDIR(st.st_mode)) {
        attr->size = 0;
    } else if (S_ISREG(st.st_mode)) {
        if (st.st_size > UINT32_MAX) {
            errno = EFBIG;
            return -1;
        }
        attr->size = static_cast<uint32_t>(st.st_size);
    } else {
        if (S_ISCHR(st.st_mode))
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_CNF, "Can't read in device special file %s\n",
                    path);
        else
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 2, CL_MOD_CNF, "Unknown file type: %x\n",
                    static_cast<unsigned>(st.st_mode & S_IFMT));
        errno = EINVAL;
        return -1;
    }
    attr->mode = st.st_mode;
    attr->uid = st.st_uid;
    attr->gid = st.st_gid;
    return 0;
}

int cf_local_file_to_mem(const char *path_in, void **data, size_t *len, cf_file_attr *attr,
                         cl_clogh *log)
{
    if (path_in == nullptr || data == nullptr || len == nullptr || attr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    *data = nullptr;
    *len = 0;
    char path[kPathSize];
    if (!expand(path_in, path, log))
        return -1;
    for (int pass = 0; pass < CF_READ_PASSES; ++pass) {
        if (cf_local_file_attributes(path, attr, log) != 0)
            return -1;
        if (S_ISDIR(attr->mode))
            return list_dir(path, data, len, log);
        Fd f;
        f.fd = open(path, O_RDONLY | O_CLOEXEC);
        if (f.fd < 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to open %s, %s\n", path,
                    strerror(e));
            errno = e;
            return -1;
        }
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Opened file %s for reader\n", path);
        size_t before = attr->size;
        unsigned char *buf = before ? static_cast<unsigned char *>(hm_alloc(before + 1)) : nullptr;
        // One byte more than expected shows a file that grew.
        ssize_t got = before ? read_all(f.fd, buf, before + 1) : 0;
        if (got < 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to read %s, %s\n", path,
                    strerror(e));
            hm_free(buf);
            errno = e;
            return -1;
        }
        close(f.fd);
        f.fd = -1;
        struct stat st;
        if (stat(path, &st) != 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to stat %s, %s\n", path,
                    strerror(e));
            hm_free(buf);
            errno = e;
            return -1;
        }
        if (static_cast<size_t>(got) == before && static_cast<uint64_t>(st.st_size) == before) {
            *data = buf;
            *len = before;
            return 0;
        }
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_UNK,
                "Read %d bytes, old size %d bytes, new size %lu bytes, from file %s\n",
                static_cast<int>(got), static_cast<int>(before),
                static_cast<unsigned long>(st.st_size), path);
        hm_free(buf);
    }
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "File %s keeps changing; giving up\n", path);
    errno = EAGAIN;
    return -1;
}

int cf_mem_to_local_file(const char *path_in, const void *data, size_t len,
                         const cf_file_attr *attr, cl_clogh *log)
{
    if (path_in == nullptr || attr == nullptr || (len && data == nullptr)) {
        errno = EINVAL;
        return -1;
    }
    char path[kPathSize];
    if (!expand(path_in, path, log))
        return -1;
    auto fail = [&](int e, const char *fmt, const char *a, const char *b) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, fmt, a, b);
        errno = e;
        return -1;
    };
    if (S_ISDIR(attr->mode)) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Creating directory %s\n", path);
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode))
            cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Directory %s already exists.\n", path);
        else if (mkdir(path, attr->mode & 07777) != 0)
            return fail(errno, "Unable to create directory %s: %s\n", path, strerror(errno));
        if (chown(path, attr->uid, attr->gid) != 0) {
            int e = errno;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK,
                    "Unable to change owner to %d for directory %s: %s\n", static_cast<int>(attr->uid),
                    path, strerror(e));
            errno = e;
            return -1;
        }
        return 0;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_UNK, "Writing file %s\n", path);
    if (!replaceable(path, log))
        return -1;
    if (strchr(path, '/') == nullptr)
        return fail(EINVAL, "Unable to create a temporary file in %s, %s\n", path, strerror(EINVAL));
    // A name that somebody takes between its choice and our exclusive create
    // just costs another name.
    char *tmp = nullptr;
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 20; ++tries) {
        hm_free(tmp);
        tmp = gen_temp_name(path);
        if (tmp == nullptr)
            return fail(errno, "Unable to create a temporary file in %s, %s\n", path, strerror(errno));
        fd = open_new(tmp, attr);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to open %s: %s\n", tmp, strerror(e));
        hm_free(tmp);
        errno = e;
        return -1;
    }
    int first = fill_and_close(fd, tmp, data, len, attr, log);
    if (first == 0 && rename(tmp, path) != 0) {
        first = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to move temporary file %s to %s, %s\n",
                tmp, path, strerror(first));
    }
    if (first != 0)
        remove_quietly(tmp, log);
    hm_free(tmp);
    if (first != 0) {
        errno = first;
        return -1;
    }
    // The new name is on disk too before the writer says so.
    return flush_directory_of(path, log);
}

int cf_mem_to_local_temp(const char *tmp_in, const void *data, size_t len, const cf_file_attr *attr,
                         cl_clogh *log)
{
    if (tmp_in == nullptr || attr == nullptr || (len && data == nullptr) || S_ISDIR(attr->mode)) {
        errno = EINVAL;
        return -1;
    }
    char tmp[kPathSize];
    if (!expand(tmp_in, tmp, log) || !replaceable(tmp, log))
        return -1;
    // What an earlier run left under this name goes first; the exclusive
    // create then never follows a link planted in its place.
    if (unlink(tmp) != 0 && errno != ENOENT) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to remove file %s: %s\n", tmp, strerror(e));
        errno = e;
        return -1;
    }
    // One flush at the end, none per write: this file is waited for.
    int fd = open_new(tmp, attr);
    if (fd < 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to open %s: %s\n", tmp, strerror(e));
        errno = e;
        return -1;
    }
    int first = fill_and_close(fd, tmp, data, len, attr, log);
    if (first != 0) {
        remove_quietly(tmp, log);
        errno = first;
        return -1;
    }
    return 0;
}

namespace {

int move_onto(const char *tmp, const char *path, cl_clogh *log)
{
    if (rename(tmp, path) == 0)
        return 0;
    int e = errno;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to move temporary file %s to %s, %s\n", tmp, path,
            strerror(e));
    errno = e;
    return -1;
}

// The content of the file at fd (old_size bytes) becomes the len bytes at
// data: only the pages that differ are written. 0 or the first error.
int rewrite_changed_pages(int fd, const unsigned char *data, size_t len, size_t old_size)
{
    const size_t page = 4096;
    std::string old(std::min(old_size, len), '\0');
    size_t have = 0;
    while (have < old.size()) {
        ssize_t r = pread(fd, &old[have], old.size() - have, off_t(have));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break; // what could not be read is written
        have += size_t(r);
    }
    auto same = [&](size_t off) {
        size_t n = std::min(page, len - off);
        return off + n <= have && memcmp(old.data() + off, data + off, n) == 0;
    };
    for (size_t off = 0; off < len;) {
        if (same(off)) {
            off += page;
            continue;
        }
        size_t end = off + page;
        while (end < len && !same(end))
            end += page;
        end = std::min(end, len);
        while (off < end) {
            ssize_t w = pwrite(fd, data + off, end - off, off_t(off));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return w < 0 ? errno : ENOSPC;
            off += size_t(w);
        }
    }
    if (old_size != len && ftruncate(fd, off_t(len)) != 0)
        return errno;
    return 0;
}

} // namespace

int cf_local_temp_rewrite(const char *tmp_in, const void *data, size_t len, const cf_file_attr *attr,
                          cl_clogh *log)
{
    if (tmp_in == nullptr || attr == nullptr || (len && data == nullptr) || S_ISDIR(attr->mode)) {
        errno = EINVAL;
        return -1;
    }
    char tmp[kPathSize];
    if (!expand(tmp_in, tmp, log))
        return -1;
    {
        Fd f;
        f.fd = open(tmp, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        struct stat st;
        // Only a file this replacement left (regular, one link, the
        // record's owner and mode) is taken over; anything else is made anew.
        if (f.fd >= 0 && fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
            st.st_uid == attr->uid && st.st_gid == attr->gid && (st.st_mode & 07777) == (attr->mode & 07777)) {
            int first = rewrite_changed_pages(f.fd, static_cast<const unsigned char *>(data), len,
                                              size_t(st.st_size));
            // Same size: the file's blocks and size are on disk already, so
            // its data need only reach the device (errors show here); the
            // exchange's directory flush then empties the disk's cache with
            // it. A new size goes to disk now, with the blocks it took.
            if (first == 0 && size_t(st.st_size) == len) {
                if (sync_file_range(f.fd, 0, 0,
                                    SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                    first = errno;
            } else if (first == 0 && fdatasync(f.fd) != 0) {
                first = errno;
            }
            int fd = f.fd;
            f.fd = -1;
            if (close(fd) != 0 && first == 0)
                first = errno;
            if (first == 0)
                return 0;
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to write to file %s: %s\n", tmp,
                    strerror(first));
            remove_quietly(tmp, log);
            errno = first;
            return -1;
        }
    }
    return cf_mem_to_local_temp(tmp_in, data, len, attr, log);
}

int cf_local_file_install(const char *tmp_in, const char *path_in, cl_clogh *log)
{
    if (tmp_in == nullptr || path_in == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char tmp[kPathSize], path[kPathSize];
    if (!expand(tmp_in, tmp, log) || !expand(path_in, path, log))
        return -1;
    if (move_onto(tmp, path, log) != 0)
        return -1;
    return flush_directory_of(path, log);
}

int cf_local_file_exchange(const char *tmp_in, const char *path_in, cl_clogh *log)
{
    if (tmp_in == nullptr || path_in == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char tmp[kPathSize], path[kPathSize];
    if (!expand(tmp_in, tmp, log) || !expand(path_in, path, log))
        return -1;
    if (renameat2(AT_FDCWD, tmp, AT_FDCWD, path, RENAME_EXCHANGE) != 0) {
        int e = errno;
        struct stat st;
        // No file yet at path, or a file system without exchanges: a rename.
        bool plain = (e == ENOENT && lstat(tmp, &st) == 0) || e == EINVAL || e == ENOSYS || e == EOPNOTSUPP;
        if (!plain) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to move temporary file %s to %s, %s\n",
                    tmp, path, strerror(e));
            errno = e;
            return -1;
        }
        if (move_onto(tmp, path, log) != 0)
            return -1;
    }
    return flush_directory_of(path, log);
}

int cf_local_flush_directory(const char *path_in, cl_clogh *log)
{
    if (path_in == nullptr) {
        errno = EINVAL;
        return -1;
    }
    char path[kPathSize];
    if (!expand(path_in, path, log))
        return -1;
    return flush_directory_of(path, log);
}
