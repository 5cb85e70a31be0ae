// Volume use detection (see io_vol.h).
#include "config/daemon/io_vol.h"

#include <blkid/blkid.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

const char *const io_vol_use_strings[IO_VOL_USE_LAST + 1] = {
    "use could not be determined",
    "is not a disk",
    "is unused",
    "is used by ASM",
    "contains a file system",
    "is used by Hexmoor for lock lun",
    "is used by LVM",
    "is used by VxVM",
    "is partitioned",
    "is a boot disk",
};

namespace {

int init_lvml = 0; // no LVM library on this platform: never set

// n bytes at off into buf: true, or false with errno set (a short read
// gives EIO).
bool read_at(int fd, off_t off, void *buf, size_t n)
{
    errno = 0;
    if (lseek(fd, off, SEEK_SET) != off) {
        if (errno == 0)
            errno = EIO;
        return false;
    }
    ssize_t got = read(fd, buf, n);
    if (got != static_cast<ssize_t>(n)) {
        if (got >= 0 || errno == 0)
            errno = EIO;
        return false;
    }
    return true;
}

bool lvm_label(int fd, int *error)
{
    static const off_t offsets[] = {0, 512, 1024, 1536};
    for (off_t off : offsets) {
        char buf[8];
        if (!read_at(fd, off, buf, sizeof buf)) {
            *error = errno;
            return false;
        }
        if (memcmp(buf, "LABELONE", 8) == 0)
            return true;
    }
    return false;
}

bool asm_header(int fd, int *error)
{
    unsigned char buf[512];
    if (!read_at(fd, 0, buf, sizeof buf)) {
        *error = errno;
        return false;
    }
    return memcmp(buf + 32, "ORCLDISK", 8) == 0 && buf[71] != 4;
}

// Probes the device itself: libblkid's cache answers from an entry up to
// two seconds old, so a device just formatted or just wiped would be
// reported as it was before.
bool file_system(const char *path)
{
    blkid_probe pr = blkid_new_probe_from_filename(path);
    if (pr == nullptr)
        return false;
    blkid_probe_enable_superblocks(pr, 1);
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
    const char *type = nullptr;
    bool found = blkid_do_safeprobe(pr) == 0 && blkid_probe_lookup_value(pr, "TYPE", &type, nullptr) == 0 &&
                 type != nullptr;
    blkid_free_probe(pr);
    return found;
}

bool lock_lun(int fd, int *error)
{
    char buf[2048];
    if (!read_at(fd, 0, buf, sizeof buf)) {
        *error = 1;
        return false;
    }
    return memcmp(buf + 132, "HMQuorum", 8) == 0;
}

} // namespace

int hm_lvml_session_is_open(void)
{
    return init_lvml;
}

int hm_open_lvml_session(void *)
{
    return 0;
}

int hm_close_lvml_session(void)
{
    return 0;
}

int io_vol_clear_labels(void)
{
    return 0;
}

int io_vol_get_use(int fd, const char *path, int *error, void *session_arg)
{
    int opened_session = 0;
    if (!hm_lvml_session_is_open()) {
        hm_open_lvml_session(session_arg);
        opened_session = 1;
    }
    // Lock devices are kept open with O_DIRECT; the small reads below must
    // go through the page cache, so O_DIRECT is off while they run.
    int saved_flags = fcntl(fd, F_GETFL);
    if (saved_flags >= 0 && (saved_flags & O_DIRECT))
        fcntl(fd, F_SETFL, saved_flags & ~O_DIRECT);

    int use = IO_VOL_USE_UNUSED;
    if (lvm_label(fd, error))
        use = IO_VOL_USE_LVM;
    else if (errno = 0, asm_header(fd, error))
        use = IO_VOL_USE_ASM;
    else if (path != nullptr && file_system(path))
        use = IO_VOL_USE_FS;
    else if (lock_lun(fd, error))
        use = IO_VOL_USE_LOCK_LUN;
    // Boot records, partition tables and VxVM are not recognised here.
    else if (*error != 0)
        use = IO_VOL_USE_UNKNOWN;

    if (saved_flags >= 0 && (saved_flags & O_DIRECT))
        fcntl(fd, F_SETFL, saved_flags);
    if (opened_session)
        hm_close_lvml_session();
    return use;
}

int io_vol_used(int use)
{
    return use >= IO_VOL_USE_ASM && use <= IO_VOL_USE_LAST ? 1 : 0;
}

const char *io_vol_use_string(int use)
{
    CL_CASSERT(nullptr, CL_MOD_UNK, (use >= IO_VOL_USE_FIRST) && (use <= IO_VOL_USE_LAST));
    return io_vol_use_strings[use];
}
