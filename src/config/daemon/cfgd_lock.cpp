// The configuration change lock (CONF_LOCK_REQ op 13, CONF_UNLOCK_REQ op
// 14): one byte of this node's $HMCONF/config.lck, locked for the session
// that asked. The lock is an open-file-description lock, so two sessions
// of one daemon exclude each other as two processes do; it is released by
// the unlock or when the session goes.
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>

#include "utils/com/cf_lock.h"
#include "config/daemon/cfgd.h"
#include "session/cl_req.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/platform_vars.h"

#define LLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

struct held_lock {
    int fd;
    uint32_t byte;
};
std::map<cl_session *, held_lock> locks;

void ack(cl_session *s, uint32_t op, int error)
{
    if (cl_cproto_generic_ack(s, op, error) != 0)
        cfgd_reply_failed(s, "cl_session_send");
}

int release(held_lock &l)
{
    struct flock fl{};
    fl.l_type = F_UNLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = l.byte;
    fl.l_len = 1;
    int rc = fcntl(l.fd, F_OFD_SETLK, &fl) == 0 ? 0 : errno;
    close(l.fd);
    l.fd = -1;
    return rc;
}

void drop_hook(cl_session *s)
{
    auto it = locks.find(s);
    if (it == locks.end())
        return;
    LLOG(CL_LOG_ACTION, 1, "Releasing configuration change lock of a closed session of %s\n",
         s->hostname);
    release(it->second);
    locks.erase(it);
}

// The path and byte of a lock request: false (answered) when malformed or
// not the lock file clients send. *path: this node's lock file.
bool lock_target(cl_session *s, uint32_t op, const void *msg, uint32_t len, std::string *path,
                 uint32_t *byte, std::string *text)
{
    cfgd_lock_req req;
    if (cfgd_lock_req_read(msg, len, &req) != 0) {
        LLOG(CL_LOG_EXTERNAL_ERROR, 0, "Malformed lock request from %s: %s.\n", s->hostname,
             req.why);
        ack(s, op, EINVAL);
        return false;
    }
    *byte = req.byte;
    *text = req.path;
    // Any other path would let a peer create and lock files of its choice.
    if (*text != CF_LOCK_FILE && *text != CF_LOCK_FILE_OLD) {
        LLOG(CL_LOG_EXTERNAL_ERROR, 0, "Refusing to lock %s for node %s: not the lock file.\n",
             text->c_str(), s->hostname);
        ack(s, op, EPERM);
        return false;
    }
    char buf[820];
    if (get_lock_file(buf) != 0 || buf[0] == '\0') {
        ack(s, op, EIO);
        return false;
    }
    *path = buf;
    return true;
}

} // namespace

int cfgd_lock_req_read(const void *msg, uint32_t len, cfgd_lock_req *out)
{
    cl_req r = cl_req_of(msg, len);
    uint32_t off = 0;
    const char *t;
    uint32_t n;
    *out = cfgd_lock_req();
    if (!cl_req_u32(&r, 36, &out->byte) || !cl_req_u32(&r, 40, &off)) {
        out->why = "shorter than its fixed part";
        return EINVAL;
    }
    if (!cl_req_cstr(&r, off, &t, &n)) {
        out->why = "lock file name outside the message";
        return EINVAL;
    }
    out->path.assign(t, n);
    return 0;
}

void conf_lock(cl_session *s, void *msg, uint32_t len)
{
    cl_session_drop_hook = drop_hook;
    std::string path, text;
    uint32_t byte = 0;
    if (!lock_target(s, CONF_LOCK_REQ, msg, len, &path, &byte, &text))
        return;
    LLOG(CL_LOG_ACTION, 1, "Locking configuration change lock %s for node %s\n", path.c_str(),
         s->hostname);
    if (locks.count(s)) {
        ack(s, CONF_LOCK_REQ, 0);
        return;
    }
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        int e = errno == ELOOP ? EPERM : EIO;
        LLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to open lock file %s: %s\n", path.c_str(),
             strerror(errno));
        ack(s, CONF_LOCK_REQ, e);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LLOG(CL_LOG_EXTERNAL_ERROR, 0, "Lock file %s is not a regular file.\n", path.c_str());
        close(fd);
        ack(s, CONF_LOCK_REQ, EPERM);
        return;
    }
    struct flock fl{};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int e = errno;
        close(fd);
        if (e == EAGAIN || e == EACCES)
            LLOG(CL_LOG_ACTION, 1, "Collided on lock in file %s\n", path.c_str());
        ack(s, CONF_LOCK_REQ, e == EAGAIN || e == EACCES ? e : EIO);
        return;
    }
    locks[s] = held_lock{fd, byte};
    ack(s, CONF_LOCK_REQ, 0);
}

void conf_unlock(cl_session *s, void *msg, uint32_t len)
{
    std::string path, text;
    uint32_t byte = 0;
    if (!lock_target(s, CONF_UNLOCK_REQ, msg, len, &path, &byte, &text))
        return;
    LLOG(CL_LOG_ACTION, 1, "Unlocking configuration change lock %s for node %s\n", text.c_str(),
         s->hostname);
    auto it = locks.find(s);
    if (it == locks.end()) {
        LLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Trying to unlock configuration lock in file %s, but the lock is not currently "
             "held by us.\n",
             text.c_str());
        ack(s, CONF_UNLOCK_REQ, ENXIO);
        return;
    }
    LLOG(CL_LOG_ACTION, 5, "About to unlock lock in file %s.\n", path.c_str());
    int rc = release(it->second);
    locks.erase(it);
    if (rc != 0)
        LLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to unlock %s, %s\n", path.c_str(), strerror(rc));
    ack(s, CONF_UNLOCK_REQ, rc);
}
