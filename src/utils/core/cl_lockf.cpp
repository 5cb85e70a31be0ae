#include "utils/core/cl_lockf.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"

int cl_lockf(const char *path, int *fd, off_t offset, int *err)
{
    cl_clog(NULL, CL_LOG_ACTION, 1, CL_MOD_UNK, "Locking %s \n", path);
    *fd = open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0);
    if (*fd < 0) {
        cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to open %s, %s\n", path, cl_strerror(errno));
        *err = EIO;
        *fd = -1;
        return -1;
    }
    if (lseek(*fd, offset, SEEK_SET) == (off_t)-1) {
        cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to seek to byte %lu in file %s. Error = %s.\n",
                (unsigned long)offset, path, cl_strerror(errno));
        *err = EIO;
        close(*fd);
        *fd = -1;
        return -1;
    }
    cl_clog(NULL, CL_LOG_ACTION, 5, CL_MOD_UNK, "About to lock file %s.\n", path);
    if (lockf(*fd, F_TLOCK, 1) == 0) {
        cl_clog(NULL, CL_LOG_ACTION, 3, CL_MOD_UNK, "Successfully locked file %s\n", path);
        return 0;
    }
    int e = errno;
    if (e == EAGAIN || e == EACCES)
        cl_clog(NULL, CL_LOG_EVENT, 0, CL_MOD_UNK, "Collided on lock in file %s\n", path);
    else
        cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to test/lock %s, %s\n", path, cl_strerror(e));
    *err = e;
    close(*fd);
    *fd = -1;
    return -1;
}

int cl_unlockf(const char *path, int *fd, off_t offset, int *err)
{
    int rc = 0;
    if (lseek(*fd, offset, SEEK_SET) == (off_t)-1) {
        cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Unable to seek to byte %d in file %s. Error = %s.\n",
                (int)offset, path, cl_strerror(errno));
        *err = EIO;
        rc = -1;
    } else if (lockf(*fd, F_ULOCK, 1) != 0) {
        *err = errno;
        cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to unlock %s, %s\n", path, cl_strerror(*err));
        rc = -1;
    } else {
        cl_clog(NULL, CL_LOG_ACTION, 3, CL_MOD_UNK, "Successfully unlocked lock in file %s\n", path);
    }
    close(*fd);
    *fd = -1;
    return rc;
}
