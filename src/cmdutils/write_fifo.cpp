#include "cmdutils/write_fifo.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"

void write_fifo(const char *path, const void *record, size_t size)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        cl_clog(NULL, CL_LOG_EVENT, 1, CL_MOD_HXP, "proxy at %s does not appear to be listening: %s\n", path,
                cl_strerror(errno));
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
        cl_clog(NULL, CL_LOG_EVENT, 1, CL_MOD_HXP, "%s is not a fifo; not written\n", path);
        close(fd);
        return;
    }
    ssize_t n = write(fd, record, size);
    if (n != (ssize_t)size) {
        int e = n < 0 ? errno : EAGAIN;
        if (e == EAGAIN) {
            cl_clog(NULL, CL_LOG_EVENT, 0, CL_MOD_HXP, "proxy at %s does not appear to be running\n", path);
            cl_clog(NULL, CL_LOG_EVENT, 0, CL_MOD_HXP, "Unable to write %d bytes into %s\n", (int)size, path);
        } else {
            cl_clog(NULL, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_HXP, "Error writing to %s: %s\n", path, cl_strerror(e));
        }
    }
    close(fd);
}
