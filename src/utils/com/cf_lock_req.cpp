// The lock request (CONF_LOCK_REQ / CONF_UNLOCK_REQ), the lock file text
// by release, and the bounded exchange of one request and its reply (see
// cf_lock.h). Used by cf_lock_node.cpp and cf_lock_cluster.cpp.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>

#include "utils/com/cf_lock.h"
#include "utils/com/cf_lock_io.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_version.h"

namespace {

int connect_ms = CF_LOCK_CONNECT_TIMEOUT_S * 1000;
int reply_ms = CF_LOCK_REPLY_TIMEOUT_S * 1000;

timeval to_timeval(int ms)
{
    return timeval{ms / 1000, (ms % 1000) * 1000};
}

} // namespace

extern "C" const char *cf_lock_file_for_release(const char *release)
{
    if (release == nullptr || release[0] == 0)
        return CF_LOCK_FILE_OLD;
    return version_compare(release, CF_LOCK_FILE_RELEASE) < 0 ? CF_LOCK_FILE_OLD : CF_LOCK_FILE;
}

extern "C" uint32_t cf_build_lock_req(uint32_t op, const char *path, void **msg)
{
    uint32_t path_len = (uint32_t)strlen(path) + 1;
    // The names are padded by cf_build_msg_hdr; one spare byte as the
    // request always had.
    size_t room = CF_LOCK_REQ_FIXED_LEN + (size_t)cf_local_hdr_length + path_len + 1;
    uint8_t *b = static_cast<uint8_t *>(hm_alloc(room));
    uint32_t offset = CF_LOCK_REQ_FIXED_LEN;
    cf_build_msg_hdr(b, op, &offset);
    hm_put_be32(b + 32, 0);
    hm_put_be32(b + 36, CF_LOCK_BYTE);
    hm_put_be32(b + 40, offset);
    hm_put_be32(b + 44, path_len);
    memcpy(b + offset, path, path_len);
    *msg = b;
    return offset + path_len;
}

extern "C" void cf_lock_set_timeouts_for_test(int connect, int reply)
{
    connect_ms = connect > 0 ? connect : CF_LOCK_CONNECT_TIMEOUT_S * 1000;
    reply_ms = reply > 0 ? reply : CF_LOCK_REPLY_TIMEOUT_S * 1000;
}

timeval cf_lock_p_connect_timeout()
{
    return to_timeval(connect_ms);
}

int cf_lock_p_exchange(int fd, uint32_t op, const char *path, void **reply, uint32_t *reply_len,
                       cl_clogh *log)
{
    *reply = nullptr;
    *reply_len = 0;
    void *req = nullptr;
    uint32_t len = cf_build_lock_req(op, path, &req);
    int r = cl_msg_tcp_send(fd, req, len, log);
    int e = errno;
    hm_free(req);
    if (r != 0) {
        errno = e;
        return CF_LOCK_SEND_FAILED;
    }
    // Bounded: a daemon that never answers must not hang a command that
    // holds the lock of other nodes.
    timeval tv = to_timeval(reply_ms);
    if (cl_msg_tcp_recv(fd, reply, reply_len, &tv, log) != 0) {
        e = errno;
        cl_msg_free(reply);
        *reply_len = 0;
        errno = e;
        return CF_LOCK_NO_REPLY;
    }
    return 0;
}
