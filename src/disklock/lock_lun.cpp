// The lock LUN: a record in sector 0 and the sectors of a fast mutual
// exclusion protocol (x in sector 1, y in sector 2, one flag per node id in
// sector id + 3), all in 2048-byte sectors with host-order u32 values.
// Nodes agree only through whole-sector direct I/O, in the order written
// below: no node may reorder or batch these writes. Each uncontended
// acquisition costs five sector I/Os before the critical section, two
// inside and two after; waits poll every 100 ms and are bounded.
#include "disklock/disklock.h"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "config/daemon/io_vol.h"
#include "utils/core/cl_log.h"

#define DLK(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_DLK, __VA_ARGS__)

namespace {

#define LL_READ 1
#define LL_WRITE 2

unsigned char *io_buf;

void io_buf_init()
{
    if (io_buf != nullptr)
        return;
    void *p = nullptr;
    int ret = posix_memalign(&p, DL_SECTOR_SIZE, DL_SECTOR_SIZE);
    CL_CASSERT(nullptr, CL_MOD_DLK, 0 == ret);
    memset(p, 0, DL_SECTOR_SIZE);
    io_buf = static_cast<unsigned char *>(p);
}

uint32_t get_u32(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return v;
}

void put_u32(unsigned char *p, uint32_t v) { memcpy(p, &v, sizeof v); }

int ll_io(int fd, uint32_t psn, void *value, size_t value_size, int mode)
{
    CL_CASSERT(nullptr, CL_MOD_DLK, value_size <= DL_SECTOR_SIZE);
    CL_CASSERT(nullptr, CL_MOD_DLK, UINT32_MAX / DL_SECTOR_SIZE > psn);
    off_t where = lseek(fd, static_cast<off_t>(psn) * DL_SECTOR_SIZE, SEEK_SET);
    if (where < 0) {
        DLK(CL_LOG_EXTERNAL_ERROR, 0, "Lseek failure: %d (%s)\n", static_cast<int>(where), strerror(errno));
        return -1;
    }
    if (mode == LL_READ) {
        ssize_t n = read(fd, io_buf, DL_SECTOR_SIZE);
        if (n != DL_SECTOR_SIZE) {
            if (n >= 0)
                errno = EIO;
            DLK(CL_LOG_EXTERNAL_ERROR, 0, "Read failure: %d (%s)\n", static_cast<int>(n), strerror(errno));
            return -1;
        }
        memcpy(value, io_buf, value_size);
        return DL_SECTOR_SIZE;
    }
    if (mode == LL_WRITE) {
        memcpy(io_buf, value, value_size);
        ssize_t n = write(fd, io_buf, DL_SECTOR_SIZE);
        if (n != DL_SECTOR_SIZE) {
            if (n >= 0)
                errno = EIO;
            DLK(CL_LOG_EXTERNAL_ERROR, 0, "Write failure: %d (%s)\n", static_cast<int>(n), strerror(errno));
            return -1;
        }
        return DL_SECTOR_SIZE;
    }
    CL_CABORT(CL_MOD_DLK, "Unexpected low level I/O mode\n");
}

int read_u32(lock_lun_device *d, uint32_t psn, uint32_t *v)
{
    unsigned char b[4];
    if (ll_io(d->fd, psn, b, sizeof b, LL_READ) < 0)
        return -1;
    *v = get_u32(b);
    return 0;
}

int write_u32(lock_lun_device *d, uint32_t psn, uint32_t v)
{
    unsigned char b[4];
    put_u32(b, v);
    return ll_io(d->fd, psn, b, sizeof b, LL_WRITE) < 0 ? -1 : 0;
}

int write_record(lock_lun_device *d, uint32_t state, uint32_t holder)
{
    dl_record rec{};
    rec.state = state;
    rec.cl_nodes[0] = holder;
    memcpy(rec.label, DL_LABEL, DL_LABEL_SIZE);
    unsigned char b[DL_RECORD_SIZE];
    dl_record_encode(&rec, b);
    return ll_io(d->fd, DL_LOCK_PSN, b, sizeof b, LL_WRITE) < 0 ? -1 : 0;
}

char *copy_text(const char *s)
{
    size_t n = strlen(s) + 1;
    char *c = static_cast<char *>(malloc(n));
    if (c != nullptr)
        memcpy(c, s, n);
    return c;
}

bool log_inaccessible_allowed(lock_lun_device *d)
{
    time_t now = time(nullptr);
    if (d->log_frequency != 0 && d->last_warning != 0 && now - d->last_warning < d->log_frequency)
        return false;
    d->last_warning = now;
    return true;
}

const char *const long_warning =
    "WARNING: Cluster lock LUN %s %s: %s.  Until this situation is corrected, a single failure could cause all "
    "nodes in the cluster to crash.\n";

void sleep_a_while() { usleep(DL_POLL_USEC); }

int open_device(lock_lun_device *d)
{
    DLK(CL_LOG_TRACE, 3, "Opening device %s\n", d->path);
    int err = 0;
    for (int attempt = 1; attempt <= DL_OPEN_ATTEMPTS_MAX; attempt++) {
        int fd = open(d->raw_path, O_RDWR | O_DIRECT | O_CLOEXEC);
        if (fd >= 0) {
            d->fd = fd;
            DLK(CL_LOG_EVENT, 2, "Successfully Opened device %s\n", d->path);
            return 0;
        }
        err = errno;
        if (err != ENODEV && err != ENXIO && err != ENOENT) {
            DLK(CL_LOG_EVENT, 0, "Could not open cluster lock lun %s: %s\n", d->path, strerror(err));
            break;
        }
        DLK(CL_LOG_EVENT, 0, "Could not open cluster lock lun %s, Retry: %s\n", d->path, strerror(err));
        if (attempt < DL_OPEN_ATTEMPTS_MAX)
            sleep(1);
    }
    DLK(CL_LOG_EVENT, 0,
        "Could not open cluster lock LUN %s: %s. Until it is fixed, a single failure could cause all nodes in the "
        "cluster to crash.\n",
        d->path, strerror(err));
    errno = err;
    return -1;
}

int ll_check_disk_unused(lock_lun_device *d)
{
    d->in_use = 0;
    int error = 0;
    int use = io_vol_get_use(d->fd, d->raw_path, &error, nullptr);
    if (io_vol_used(use) && use != IO_VOL_USE_LOCK_LUN) {
        d->in_use = 1;
        if (log_inaccessible_allowed(d))
            DLK(CL_LOG_EXTERNAL_ERROR, 0, "WARNING: Cluster lock LUN %s %s: %s.\n", d->path,
                io_vol_use_string(use), "");
        errno = EBUSY;
        return 0;
    }
    if (use == IO_VOL_USE_UNKNOWN && log_inaccessible_allowed(d))
        DLK(CL_LOG_EXTERNAL_ERROR, 0, long_warning, d->path, "has failed", strerror(error));
    return 1;
}

void log_reset_advice(lock_lun_device *d)
{
    DLK(CL_LOG_EVENT, 0,
        "After ensuring that all active nodes in the cluster have logged this message, run 'hxlockvol reset %s' to "
        "repair\n",
        d->path);
}

int ll_check(lock_lun_device *d, int *owner)
{
    DLK(CL_LOG_TRACE, 3, "Checking on device %s\n", d->path);
    unsigned char b[DL_RECORD_SIZE];
    if (ll_io(d->fd, DL_LOCK_PSN, b, sizeof b, LL_READ) < 0) {
        int err = errno;
        if (log_inaccessible_allowed(d))
            DLK(CL_LOG_EXTERNAL_ERROR, 0, long_warning, d->path, "has failed", strerror(err));
        errno = err;
        return DL_RESULT_ERROR;
    }
    return dl_ll_check_record(d, b, sizeof b, owner);
}

bool ll_good_magic(const lock_lun_device *d) { return d->magic_good || !d->label_seen; }

// Waits for a sector to hold want (or, with want_nonzero, anything but
// skip): 0 when it does, -1 on an I/O error, 1 at the bound (logged).
int wait_sector(lock_lun_device *d, uint32_t psn, uint32_t want, uint32_t *seen, const char *fmt, int with_id)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (*seen == want)
            return 0;
        if (with_id)
            DLK(CL_LOG_TRACE, 5, fmt, *seen, d->node_id);
        else
            DLK(CL_LOG_TRACE, 5, fmt, *seen);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= DL_ACQUIRE_WAIT_MAX_SECS) {
            DLK(CL_LOG_EXTERNAL_ERROR, 0,
                "Cluster lock LUN %s: sector %u still holds %u after %d seconds; a node may have stopped inside the "
                "lock protocol\n",
                d->path, psn, *seen, DL_ACQUIRE_WAIT_MAX_SECS);
            log_reset_advice(d);
            return 1;
        }
        sleep_a_while();
        if (read_u32(d, psn, seen) < 0)
            return -1;
    }
}

// Withdraws from the protocol at a wait's bound: this node's flag, and y
// while it still names this node. Never another node's sector.
int withdraw(lock_lun_device *d, uint32_t my_psn)
{
    uint32_t y = 0;
    if (write_u32(d, my_psn, 0) < 0)
        return DL_RESULT_ERROR;
    if (read_u32(d, DL_Y_PSN, &y) == 0 && y == static_cast<uint32_t>(d->node_id))
        write_u32(d, DL_Y_PSN, 0);
    errno = EDEADLK;
    return DL_RESULT_ERROR;
}

int ll_get(lock_lun_device *d, int *owner)
{
    const uint32_t i = static_cast<uint32_t>(d->node_id);
    const uint32_t my_psn = i + DL_FLAG_PSN_BASE;
    int result = DL_RESULT_ERROR;
    uint32_t v = 0;
    DLK(CL_LOG_TRACE, 5, "In ll_get node_id=%d.\n", d->node_id);
    DLK(CL_LOG_TRACE, 5, "In ll_get: x_psn=%d, y_psn=%d, my_node_psn=%d.\n", DL_X_PSN, DL_Y_PSN, my_psn);
    for (;;) {
        if (write_u32(d, my_psn, 1) < 0 || write_u32(d, DL_X_PSN, i) < 0 || read_u32(d, DL_Y_PSN, &v) < 0)
            return result;
        DLK(CL_LOG_TRACE, 5, "In ll_get: y_val_p=%d.\n", v);
        if (v != 0) {
            if (write_u32(d, my_psn, 0) < 0)
                return result;
            int w = wait_sector(d, DL_Y_PSN, 0, &v, "In ll_get: y_val_p still not 0: %d.\n", 0);
            if (w < 0)
                return result;
            if (w > 0)
                return withdraw(d, my_psn);
            continue;
        }
        if (write_u32(d, DL_Y_PSN, i) < 0 || read_u32(d, DL_X_PSN, &v) < 0)
            return result;
        if (v != i) {
            if (write_u32(d, my_psn, 0) < 0)
                return result;
            for (uint32_t j = 1; j <= DL_NODES_MAX; j++) {
                if (read_u32(d, j + DL_FLAG_PSN_BASE, &v) < 0)
                    return result;
                int w = wait_sector(d, j + DL_FLAG_PSN_BASE, 0, &v, "In ll_get: b_node_val_p != FALSE.\n", 0);
                if (w < 0)
                    return result;
                if (w > 0)
                    return withdraw(d, my_psn);
            }
            if (read_u32(d, DL_Y_PSN, &v) < 0)
                return result;
            if (v != i) {
                int w = wait_sector(d, DL_Y_PSN, 0, &v,
                                    "In ll_get: y_val_p != my_node_ID.y_val_p: %d, my_node_ID: %d\n", 1);
                if (w < 0)
                    return result;
                if (w > 0)
                    return withdraw(d, my_psn);
                continue;
            }
        }
        break;
    }
    // Critical section.
    result = ll_check(d, owner);
    if (result == DL_RESULT_CLEARED || result == DL_RESULT_GRANTED) {
        if (write_record(d, DL_STATE_HELD, i) < 0)
            return DL_RESULT_ERROR;
        *owner = d->node_id;
        result = DL_RESULT_GRANTED;
    }
    int err = errno;
    if (write_u32(d, DL_Y_PSN, 0) < 0 || write_u32(d, my_psn, 0) < 0)
        return result;
    errno = err;
    return result;
}

int ll_clear(lock_lun_device *d)
{
    if (write_u32(d, DL_X_PSN, 0) < 0)
        return DL_RESULT_ERROR;
    DLK(CL_LOG_TRACE, 5, "Just cleared x_psn: %d.\n", DL_X_PSN);
    if (write_u32(d, DL_Y_PSN, 0) < 0)
        return DL_RESULT_ERROR;
    DLK(CL_LOG_TRACE, 5, "Just cleared y_psn: %d.\n", DL_Y_PSN);
    for (uint32_t j = 1; j <= DL_NODES_MAX; j++)
        if (write_u32(d, j + DL_FLAG_PSN_BASE, 0) < 0)
            return DL_RESULT_ERROR;
    if (write_record(d, DL_STATE_FREE, 0) < 0)
        return DL_RESULT_ERROR;
    DLK(CL_LOG_TRACE, 5, "Just cleared disk_lock_psn: %d.\n", DL_LOCK_PSN);
    return DL_RESULT_CLEARED;
}

// The LUN kind has no operation still under way: an error never carries
// ETIMEDOUT, which the controller would read as one.
int no_timeout(int result)
{
    if (result == DL_RESULT_ERROR && errno == ETIMEDOUT)
        errno = EIO;
    return result;
}

// Only ids with a flag sector can take part in the protocol.
bool id_takes_part(const lock_lun_device *d) { return d->node_id >= 1 && d->node_id <= DL_NODES_MAX; }

} // namespace

int dl_record_decode(const unsigned char *buf, size_t len, dl_record *out)
{
    if (buf == nullptr || len < DL_RECORD_SIZE)
        return -1;
    out->state = get_u32(buf);
    for (int k = 0; k < DL_NODES_MAX; k++)
        out->cl_nodes[k] = get_u32(buf + DL_RECORD_NODES_OFFSET + 4 * k);
    memcpy(out->label, buf + DL_RECORD_LABEL_OFFSET, DL_LABEL_SIZE);
    return 0;
}

void dl_record_encode(const dl_record *rec, unsigned char *buf)
{
    put_u32(buf, rec->state);
    for (int k = 0; k < DL_NODES_MAX; k++)
        put_u32(buf + DL_RECORD_NODES_OFFSET + 4 * k, rec->cl_nodes[k]);
    memcpy(buf + DL_RECORD_LABEL_OFFSET, rec->label, DL_LABEL_SIZE);
}

int dl_ll_check_record(lock_lun_device *d, const unsigned char *buf, size_t len, int *owner)
{
    dl_record rec;
    if (dl_record_decode(buf, len, &rec) < 0) {
        errno = EIO;
        return DL_RESULT_ERROR;
    }
    d->magic_good = 1;
    if (memcmp(rec.label, DL_LABEL, DL_LABEL_SIZE) == 0) {
        d->label_seen = 1;
    } else if (d->label_seen) {
        d->magic_good = 0;
        DLK(CL_LOG_EVENT, 0, long_warning, d->path, "is corrupt", "bad label");
        log_reset_advice(d);
    }
    d->last_warning = 0;
    if (rec.state == DL_STATE_FREE)
        return DL_RESULT_CLEARED;
    if (rec.state == DL_STATE_HELD) {
        for (int k = 0; k < DL_NODES_MAX; k++) {
            DLK(CL_LOG_TRACE, 5, "disk_lock_p.cl_nodes[%d] = %d\n", k, static_cast<int>(rec.cl_nodes[k]));
            if (rec.cl_nodes[k] != 0)
                *owner = static_cast<int>(rec.cl_nodes[k]);
            if (rec.cl_nodes[k] == static_cast<uint32_t>(d->node_id)) {
                DLK(CL_LOG_TRACE, 3, "This node is a member of the lock.\n");
                return DL_RESULT_GRANTED;
            }
        }
        return DL_RESULT_DENIED;
    }
    d->magic_good = 1;
    errno = EIO;
    return DL_RESULT_ERROR;
}

lock_lun_device *dl_ll_create(const char *path, int node_id, int log_frequency)
{
    io_buf_init();
    auto *d = static_cast<lock_lun_device *>(calloc(1, sizeof(lock_lun_device)));
    if (d == nullptr)
        return nullptr;
    d->fd = -1;
    d->node_id = node_id;
    d->log_frequency = log_frequency;
    d->path = copy_text(path);
    struct stat st;
    int err = 0;
    if (d->path == nullptr)
        err = ENOMEM;
    else if (stat(path, &st) != 0)
        err = errno;
    else if ((d->interface_type = copy_text("unknown")) == nullptr || (d->raw_path = copy_text(path)) == nullptr)
        err = ENOMEM;
    if (err != 0) {
        if (log_inaccessible_allowed(d))
            DLK(CL_LOG_EVENT, 0, "Cannot access device \"%s\" (%s).\n", path, strerror(err));
        dl_ll_delete(&d);
        errno = err;
        return nullptr;
    }
    return d;
}

void dl_ll_delete(lock_lun_device **dev)
{
    if (dev == nullptr || *dev == nullptr)
        return;
    lock_lun_device *d = *dev;
    if (d->fd >= 0)
        close(d->fd);
    free(d->raw_path);
    free(d->path);
    free(d->interface_type);
    free(d);
    *dev = nullptr;
}

int dl_is_lock_valid_disk(lock_lun_device *d)
{
    if (d->fd < 0 && open_device(d) < 0)
        return 0;
    return ll_check_disk_unused(d);
}

int dl_ll_check(lock_lun_device *d, int *owner, int)
{
    errno = 0;
    if (d->fd < 0 && open_device(d) < 0)
        return no_timeout(DL_RESULT_ERROR);
    if (!ll_check_disk_unused(d))
        return no_timeout(DL_RESULT_ERROR);
    return no_timeout(ll_check(d, owner));
}

int dl_ll_get(lock_lun_device *d, int *owner, int)
{
    errno = 0;
    DLK(CL_LOG_ACTION, 0, "Obtaining cluster lock device %s\n", d->path);
    int result = DL_RESULT_ERROR;
    if (!id_takes_part(d)) {
        DLK(CL_LOG_INTERNAL_ERROR, 0, "Node id %d cannot take part in the lock on %s (ids 1 to %d)\n", d->node_id,
            d->path, DL_NODES_MAX);
        errno = EINVAL;
    } else if (d->fd < 0 || d->in_use || !ll_good_magic(d)) {
        errno = d->fd < 0 ? ENXIO : EIO;
    } else {
        result = ll_get(d, owner);
    }
    DLK(CL_LOG_ACTION, 0, result == DL_RESULT_GRANTED ? "Successfully obtained the lock!\n"
                                                      : "Unable to obtain the lock!\n");
    return no_timeout(result);
}

int dl_ll_clear(lock_lun_device *d, int)
{
    errno = 0;
    DLK(CL_LOG_ACTION, 0, "Clearing cluster lock device %s\n", d->path);
    int result = DL_RESULT_ERROR;
    if (d->fd < 0 || d->in_use || !ll_good_magic(d))
        errno = d->fd < 0 ? ENXIO : EIO;
    else
        result = ll_clear(d);
    DLK(CL_LOG_ACTION, 0, result == DL_RESULT_CLEARED ? "Cluster lock clear completed\n"
                                                      : "Cluster lock clear failed\n");
    return no_timeout(result);
}

int dl_ll_reset(lock_lun_device *d, int, int force)
{
    errno = 0;
    DLK(CL_LOG_ACTION, 0, "Resetting cluster lock device %s\n", d->path);
    int result = DL_RESULT_ERROR;
    if (d->fd >= 0) {
        int kept = 0;
        if (d->in_use && force == 1) {
            DLK(CL_LOG_ACTION, 0, "Force requested, erasing VM/FS labels on %s\n", d->path);
            kept = io_vol_clear_labels() < 0 ? errno : 0;
            ll_check_disk_unused(d);
        }
        if (d->in_use) {
            if (force == 1)
                DLK(CL_LOG_EXTERNAL_ERROR, 0, "Unable to clear labels on %s: %s\n", d->path, strerror(kept));
            errno = EBUSY;
        } else {
            result = ll_clear(d);
            if (result == DL_RESULT_CLEARED) {
                int owner = 0;
                ll_check(d, &owner);
            }
        }
    } else {
        errno = ENXIO;
    }
    DLK(CL_LOG_ACTION, 0, result == DL_RESULT_CLEARED ? "Cluster lock reset completed\n"
                                                      : "Cluster lock reset failed\n");
    return no_timeout(result);
}
