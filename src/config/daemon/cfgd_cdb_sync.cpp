// The database fetch of the sync check (CDB_SYNC_REQ and the node start):
// when another node holds a newer configuration of our cluster, its
// database file is fetched through its configuration daemon and replaces
// ours whole; a node that is no longer in that node's cluster puts its own
// database file aside.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_image.h"
#include "config/model/cf_convert.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_rexec.h"
#include "config/daemon/cfgd.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log.h"
#include "utils/core/crc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/platform_vars.h"

#define SLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

int cfgd_sync_fetch_pause_ms = 1000;

namespace {

const int kFetchTries = 10;

// The data version in the header of our own database file; 0 when there is
// no readable image.
uint32_t local_image_version(const char *file)
{
    uint8_t head[8];
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    ssize_t n = read(fd, head, sizeof head);
    close(fd);
    return n == ssize_t(sizeof head) ? cdb_db_flat_cdb_data_version(head) : 0;
}

// Replaces file whole with len bytes of data and the mode of attr: a new
// file beside it, synced, then renamed over it. 0 or an errno value.
int replace_file(const char *file, const void *data, size_t len, const cf_file_attr &attr)
{
    std::string tmp = std::string(file) + ".sync." + std::to_string(getpid());
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return errno;
    const auto *p = static_cast<const uint8_t *>(data);
    size_t done = 0;
    int err = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            err = n < 0 ? errno : EIO;
            break;
        }
        done += size_t(n);
    }
    if (err == 0 && fchmod(fd, attr.mode & 07777) != 0)
        err = errno;
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), file) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

// Whether data is a whole database image: magic, its total length and its
// CRC. A file that is not one never replaces ours.
bool whole_image(const void *data, size_t len)
{
    if (data == nullptr || len < CDB_IMAGE_HEADER_SIZE)
        return false;
    const auto *b = static_cast<const uint8_t *>(data);
    if (hm_get_be32(b) != CDB_IMAGE_MAGIC || hm_get_be32(b + 24) != len)
        return false;
    std::vector<uint8_t> copy(b, b + len);
    hm_put_be32(copy.data() + 16, 0);
    return crc_mem(len, copy.data()) == hm_get_be32(b + 16);
}

struct Handles {
    cl_com_handle *node = nullptr, *cluster = nullptr;
    ~Handles()
    {
        if (cluster != nullptr)
            cl_com_close_cluster(cluster);
        if (node != nullptr)
            cl_com_close_node(node);
    }
};

} // namespace

// The last copy of the sync, by release (defined below get_latest_cdb): each
// takes N's whole image (data, len, attr) and returns the sync result.
static int same_release_copy(const char *node, const char *file, const void *data, size_t len,
                             const cf_file_attr &attr);
static int down_converted_copy(cl_com_handle *nh, const char *node, const char *mine, const char *file,
                               const void *data, size_t len, const cf_file_attr &attr);
static int up_converted_copy(const char *node, const char *mine, const char *file, const void *data,
                             size_t len, const cf_file_attr &attr);

int get_latest_cdb(uint32_t version, const char *node)
{
    char file[4096];
    if (expand_platform_vars("$HMCONF/hxclconfig", file, sizeof file) != 0 || file[0] == '\0') {
        SLOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to lookup the location of the configuration\n");
        return EINVAL;
    }
    uint32_t local = local_image_version(file);
    char *names[] = {const_cast<char *>(node)};
    cl_com_search(0, names, 1, nullptr, 0, nullptr);
    SLOG(CL_LOG_ACTION, 3, "Local configuration version is %d, Cluster configuration version is %d\n", int(local),
         int(version));
    Handles h;
    h.node = cl_com_open_node(nullptr, node, nullptr, nullptr);
    if (h.node == nullptr) {
        SLOG(CL_LOG_INTERNAL_ERROR, 0,
             "Unable to get the node handle for %s.  It must not be in a cluster with us anymore, so we should not be "
             "syncing our configuration with it.\n",
             node);
        return EINVAL;
    }
    h.cluster = cl_com_open_node_cluster(h.node, nullptr);
    if (h.cluster == nullptr) {
        SLOG(CL_LOG_INTERNAL_ERROR, 0,
             "We were told that node %s has the latest configuration, but it does not appear to be configured in a "
             "cluster\n",
             node);
        return EINVAL;
    }
    cl_com_handle *me = cl_com_open_node(h.cluster, cl_auth_get_local_hostname(), nullptr, nullptr);
    if (me == nullptr) {
        SLOG(CL_LOG_EVENT, 0,
             "We were told that node %s has the latest configuration, and we do not appear to be configured in a "
             "cluster with that node.  We must have been removed from the configuration while we were down.  The "
             "Hexmoor configuration on this node will be removed.\n",
             node);
        // Put aside rather than deleted: an administrator can still look.
        std::string aside = std::string(file) + ".removed";
        if (rename(file, aside.c_str()) != 0 && errno != ENOENT)
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to move %s to %s: %s\n", file, aside.c_str(), strerror(errno));
        else
            SLOG(CL_LOG_ACTION, 0, "Moved the configuration %s to %s\n", file, aside.c_str());
        return ENOENT;
    }
    cl_com_close_node(me);
    if (local == version) {
        SLOG(CL_LOG_ACTION, 3, "Configuration is already in sync\n");
        return 0;
    }
    SLOG(CL_LOG_ACTION, 0, "Syncing configuration information from node %s\n", node);
    const char *theirs = cl_com_see_hm_version(h.node);
    const char *mine = cfgd_release_text();
    SLOG(CL_LOG_ACTION, 3, "Node %s is at HM Version %s, Local node is at HM Version %s\n", node,
         theirs != nullptr ? theirs : "", mine);
    if (theirs == nullptr || theirs[0] == '\0') {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to determine the release of node %s; not syncing from it\n", node);
        return EINVAL;
    }
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    uint32_t got = 0;
    for (int i = 0; i < kFetchTries; i++) {
        hm_free(data);
        data = nullptr;
        if (cf_remote_file_to_mem(h.node, "$HMCONF/hxclconfig", &data, &len, &attr, nullptr) != 0) {
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to retrieve configuration file from node %s: %s\n", node,
                 strerror(errno));
            return -1;
        }
        got = data != nullptr && len >= CDB_IMAGE_HEADER_SIZE ? cdb_db_flat_cdb_data_version(data) : 0;
        SLOG(CL_LOG_ACTION, 3, "good CDB version: %u. We got version: %u \n", version, got);
        if (got >= version)
            break;
        if (i + 1 < kFetchTries) {
            timespec pause{cfgd_sync_fetch_pause_ms / 1000, long(cfgd_sync_fetch_pause_ms % 1000) * 1000000L};
            nanosleep(&pause, nullptr);
        }
    }
    if (got < version) {
        hm_free(data);
        SLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "We were told that the node %s has the latest configuration version %d but on disk configuration's "
             "version on that node is %d.\n",
             node, int(version), int(got));
        SLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Previous configuration change wouldn't have been available on the disk yet. Please retry later.\n");
        return EINVAL;
    }
    if (!whole_image(data, len)) {
        hm_free(data);
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "The configuration file of node %s is not a whole database image; not used\n",
             node);
        return EINVAL;
    }
    int cmp = version_compare(mine, theirs);
    int rc = cmp < 0   ? down_converted_copy(h.node, node, mine, file, data, len, attr)
             : cmp > 0 ? up_converted_copy(node, mine, file, data, len, attr)
                       : same_release_copy(node, file, data, len, attr);
    hm_free(data);
    return rc;
}

static int same_release_copy(const char *node, const char *file, const void *data, size_t len,
                             const cf_file_attr &attr)
{
    int err = replace_file(file, data, len, attr);
    if (err != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the configuration from %s: %s\n", node, strerror(err));
        return EINVAL;
    }
    return 0;
}

// This node runs an older release than N: N's image is converted down on
// N, in a file of N's run directory that only this sync uses, and the
// result replaces our database. The file on N is removed afterwards,
// whatever happened.
static int down_converted_copy(cl_com_handle *nh, const char *node, const char *mine, const char *file,
                               const void *data, size_t len, const cf_file_attr &attr)
{
    const std::string tmp =
        "$HMRUN/hxclconfig." + std::string(cl_auth_get_local_hostname()) + "." + std::to_string(getpid());
    // Never write over a file that is already there: it is not ours.
    cf_remote_file_attr there{};
    if (cf_remote_file_attributes(nh, tmp.c_str(), &there, nullptr) == 0 || errno != ENOENT) {
        int err = errno;
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy %s's configuration to %s:%s: %s\n", node, node, tmp.c_str(),
             there.path[0] != '\0' ? "the file exists already" : strerror(err));
        return EINVAL;
    }
    if (cf_mem_to_remote_file(nh, tmp.c_str(), data, len, &attr, nullptr) != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy %s's configuration to %s:%s: %s\n", node, node, tmp.c_str(),
             strerror(errno));
        return EINVAL;
    }
    int rc = EINVAL;
    // The tool on N gets the path as N resolves it.
    if (cf_remote_file_attributes(nh, tmp.c_str(), &there, nullptr) != 0 || there.path[0] != '/') {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy %s's configuration to %s:%s: %s\n", node, node, tmp.c_str(),
             there.path[0] == '\0' ? "no resolved path" : strerror(errno));
        there.path[0] = '\0';
    } else {
        std::string prog = "$HMSBIN/convert", f = "-f", r = "-r", rel = mine;
        std::string path = there.path;
        char *argv[] = {prog.data(), f.data(), path.data(), r.data(), rel.data(), nullptr};
        void *conv = nullptr;
        size_t conv_len = 0;
        cf_file_attr conv_attr{};
        if (convert_cdb_file(argv, node, nullptr) != 0) {
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to down-convert the configuration on node %s: %s\n", node,
                 strerror(errno));
        } else if (cf_remote_file_to_mem(nh, path.c_str(), &conv, &conv_len, &conv_attr, nullptr) != 0) {
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the down-converted configuration: %s\n",
                 strerror(errno));
        } else if (!whole_image(conv, conv_len)) {
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the down-converted configuration: %s\n",
                 "not a whole database image");
        } else {
            int err = replace_file(file, conv, conv_len, conv_attr);
            if (err != 0)
                SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the down-converted configuration: %s\n",
                     strerror(err));
            else
                rc = 0;
        }
        hm_free(conv);
    }
    // Remove the file on N: by its resolved path, through N's daemon.
    std::string rm = "/bin/rm", opt = "-f", end = "--", victim = there.path[0] == '/' ? there.path : "";
    int status = 127;
    if (victim.empty()) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s:%s: its path on that node is not known\n", node,
             tmp.c_str());
    } else {
        char *argv[] = {rm.data(), opt.data(), end.data(), victim.data(), nullptr};
        if (cf_rexec_node_cmd(node, argv, &status, nullptr, nullptr) != 0)
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s:%s: %s\n", node, victim.c_str(), strerror(errno));
        else if (status != 0)
            SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to remove %s:%s: exit status %d\n", node, victim.c_str(), status);
    }
    return rc;
}

// This node runs a newer release than N: N's image is written beside our
// database, converted up there by "$HMSBIN/convert -f <copy>", and
// replaces the database only when the conversion succeeded and left a
// whole image.
static int up_converted_copy(const char *node, const char *mine, const char *file, const void *data,
                             size_t len, const cf_file_attr &attr)
{
    char prog[4096];
    if (expand_platform_vars("$HMSBIN/convert", prog, sizeof prog) != 0 || prog[0] != '/') {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to lookup the location of the conversion tool\n");
        return EINVAL;
    }
    const std::string copy = std::string(file) + ".convert." + std::to_string(getpid());
    int err = replace_file(copy.c_str(), data, len, attr);
    if (err != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the configuration from %s: %s\n", node, strerror(err));
        return EINVAL;
    }
    std::string f = "-f", path = copy;
    char *argv[] = {prog, f.data(), path.data(), nullptr};
    char *envp[] = {nullptr};
    int status = 127;
    int rc = EINVAL;
    void *conv = nullptr;
    size_t conv_len = 0;
    cf_file_attr conv_attr{};
    if (fork_cmd(prog, argv, envp, nullptr, 1, &status, nullptr) != 0 || status != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to convert the configuration of node %s to release %s (status %d); the local configuration "
             "is kept\n",
             node, mine, status);
    } else if (cf_local_file_to_mem(copy.c_str(), &conv, &conv_len, &conv_attr, nullptr) != 0 ||
               !whole_image(conv, conv_len)) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "The converted configuration of node %s is not a whole database image; the local configuration is "
             "kept\n",
             node);
    } else if (rename(copy.c_str(), file) != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the configuration from %s: %s\n", node, strerror(errno));
    } else {
        rc = 0;
    }
    hm_free(conv);
    if (rc != 0)
        unlink(copy.c_str());
    return rc;
}
