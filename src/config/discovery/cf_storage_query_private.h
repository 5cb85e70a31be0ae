// Small helpers the disk and volume-group queries share (not for other
// callers).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <errno.h>
#include <string.h>
#include <sys/time.h>

#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_storage_query.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/cl_msg.h"

namespace cf_storage_detail {

// A NUL-terminated copy in buf (N + 1 bytes) of a fixed text field that
// need not hold a NUL.
template <size_t N>
const char *text(const char (&f)[N], char *buf)
{
    size_t n = strnlen(f, N);
    memcpy(buf, f, n);
    buf[n] = 0;
    return buf;
}

// Fills dst with at most N - 1 bytes of src (src_size bytes, not always
// NUL-terminated) and NULs to its end.
template <size_t N>
void set_text(char (&dst)[N], const char *src, size_t src_size)
{
    size_t n = strnlen(src, src_size < N ? src_size : N);
    if (n >= N)
        n = N - 1;
    memcpy(dst, src, n);
    memset(dst + n, 0, N - n);
}

// A query request of operation op for node as a new buffer (hm_free) of
// *len bytes: the fixed part (the version word for nodes of version 5-7,
// the descriptors' offset, their count and query_word at 40), the message
// header, then count descriptors of desc_size bytes copied from descs and
// chained through their first word (0 in the last).
inline uint8_t *query_req_build(const cf_node *node, uint32_t op, const void *descs, uint32_t desc_size, int count,
                                uint32_t query_word, uint32_t *len)
{
    if (count < 0 || descs == nullptr)
        count = 0;
    uint32_t size = CF_DISK_QUERY_FIXED + uint32_t(cf_local_hdr_length) + uint32_t(count) * desc_size;
    auto *m = static_cast<uint8_t *>(hm_alloc(size));
    memset(m, 0, size);
    uint32_t at = CF_DISK_QUERY_FIXED;
    cf_build_msg_hdr(m, op, &at);
    uint32_t v = node->config_message_version;
    if (v > 4 && v <= 7)
        hm_put_be32(m, v);
    hm_put_be32(m + 32, at);
    hm_put_be32(m + 36, uint32_t(count));
    const auto *src = static_cast<const uint8_t *>(descs);
    for (int i = 0; i < count; i++) {
        uint32_t off = at + uint32_t(i) * desc_size;
        memcpy(m + off, src + size_t(i) * desc_size, desc_size);
        hm_put_be32(m + off, i + 1 < count ? off + desc_size : 0);
    }
    hm_put_be32(m + 40, query_word);
    *len = size;
    return m;
}

// The older one-node-at-a-time paths, on a connection (nh, fd) opened with
// cf_private_open_node_target.

// Sends a request: the full host name is resolved first when the node is
// remote (the connection closed when that fails), then send(fd) gives 0 or
// an errno value and the connection is given back to be kept. 0, or -1
// with errno.
template <class Send>
int older_send(cl_com_handle *nh, int fd, Send send, cl_clogh *log)
{
    if (cl_com_has_remote_node(nh) == 1 && cf_fullhostname_init(log) != 0) {
        int e = errno;
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    int rc = send(fd);
    cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    return 0;
}

// The reply of op from node nn within wait_s seconds (cl_msg_free), *rlen
// bytes; the connection stays open for the caller to give back. Null with
// errno when none came ("<what> message from <nn>: <error>" logged, the
// connection closed) or when it is not an acceptable reply of op (the
// connection given back to be kept).
inline void *older_reply(cl_com_handle *nh, int fd, uint32_t op, const char *nn, int wait_s, const char *what,
                         uint32_t *rlen, cl_clogh *log)
{
    void *reply = nullptr;
    struct timeval wait = {wait_s, 0};
    if (cl_msg_tcp_recv(fd, &reply, rlen, &wait, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s message from %s: %s\n", what, nn, strerror(e));
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return nullptr;
    }
    if (cf_check_ack_msg(reply, *rlen, op, nn, log) != 0) {
        int e = errno;
        cl_msg_free(&reply);
        cf_private_close_node_target(nh, fd, CL_COM_RELEASE_KEEP, log);
        errno = e;
        return nullptr;
    }
    return reply;
}

} // namespace cf_storage_detail
