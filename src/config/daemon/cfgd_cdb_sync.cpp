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

#include <string>
#include <vector>

#include "cdb/cdb_image.h"
#include "config/cf_file_local.h"
#include "config/cf_file_remote.h"
#include "config/daemon/cfgd.h"
#include "utils/cl_com_handle.h"
#include "utils/cl_com_search.h"
#include "utils/cl_log.h"
#include "utils/crc.h"
#include "utils/hm_be.h"
#include "utils/hm_alloc.h"
#include "utils/hm_version.h"
#include "utils/platform_vars.h"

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
    SLOG(CL_LOG_ACTION, 3, "Node %s is at HM Version %s, Local node is at HM Version %s\n", node,
         theirs != nullptr ? theirs : "", CFGD_RELEASE_TEXT);
    if (theirs == nullptr || version_compare(theirs, CFGD_RELEASE_TEXT) != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Converting the configuration between releases %s and %s is not supported by this build of hxcfgd; "
             "not syncing from node %s\n",
             theirs != nullptr ? theirs : "(unknown)", CFGD_RELEASE_TEXT, node);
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
    int err = replace_file(file, data, len, attr);
    hm_free(data);
    if (err != 0) {
        SLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to copy the configuration from %s: %s\n", node, strerror(err));
        return EINVAL;
    }
    return 0;
}
