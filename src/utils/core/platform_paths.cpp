// Standard paths below the platform variables, and the pid files of the
// daemons.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

// Each standard path expands one fixed text into the caller's buffer.
#define STANDARD_PATH(fn, text)                                   \
    int fn(char *buf)                                             \
    {                                                             \
        return expand_platform_vars(text, buf, PLATFORM_VAR_BUF_SIZE); \
    }

STANDARD_PATH(get_config_dir, "$HMCONF")
STANDARD_PATH(get_run_dir, "$HMRUN")
STANDARD_PATH(get_bconfig_filename, "$HMCONF/hxclconfig")
STANDARD_PATH(get_nodelist_file, "$HMCONF/hxpeerallow")
STANDARD_PATH(get_lock_file, "$HMCONF/config.lck")
STANDARD_PATH(get_hxnotdisk_file, "$HMCONF/hxnotdisk.conf")
STANDARD_PATH(get_hxignoretypes_file, "$HMCONF/hxignoretypes.conf")
STANDARD_PATH(get_pd_file, "$HMCONF/hmlxpdf.txt")

int cl_write_pid_file(const char *path)
{
    char file[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(path, file, sizeof file) != 0) {
        int e = errno;
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to open %s: %s\n", path, strerror(e));
        errno = e;
        return -1;
    }
    int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        int e = errno;
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to open %s: %s\n", file, strerror(e));
        errno = e;
        return -1;
    }
    int rc = 0;
    if (fchmod(fd, 0644) != 0) {
        int e = errno;
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to change permissions on %s: %s\n", file,
                strerror(e));
        errno = e;
        rc = -1;
    }
    char text[32];
    int n = snprintf(text, sizeof text, "%u\n", static_cast<unsigned>(getpid()));
    if (write(fd, text, static_cast<size_t>(n)) != n)
        rc = -1;
    int e = errno;
    close(fd);
    errno = e;
    return rc;
}

int cl_clear_pid_file(const char *path)
{
    char file[PLATFORM_VAR_BUF_SIZE];
    if (expand_platform_vars(path, file, sizeof file) != 0)
        return -1;
    return unlink(file);
}
