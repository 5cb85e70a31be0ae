// The message object: a struct msghdr whose vector 0 holds the frame
// header and whose other vectors point at the caller's data. Built by the
// callers of cl_msg_tcp_send2 and cl_msg_udp_send2.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"

struct msghdr *cl_msg_create(int n)
{
    CL_CASSERT(nullptr, CL_MOD_MSG, n >= 0);
    struct msghdr *msg = static_cast<struct msghdr *>(hm_alloc(sizeof(*msg)));
    msg->msg_iov = static_cast<struct iovec *>(hm_alloc(sizeof(struct iovec) * size_t(n + 1)));
    msg->msg_iovlen = size_t(n + 1);
    uint8_t *hdr = static_cast<uint8_t *>(hm_alloc(MSG_HDR_LEN));
    struct msg_header h;
    msg_header_init(&h, 0);
    msg_header_encode(&h, hdr);
    msg->msg_iov[0].iov_base = hdr;
    msg->msg_iov[0].iov_len = MSG_HDR_LEN;
    return msg;
}

void cl_msg_set_next_vector(struct msghdr *msg, const void *ptr, size_t len)
{
    if (len == 0)
        return;
    CL_CASSERT(nullptr, CL_MOD_MSG, ptr != nullptr);
    for (size_t i = 1; i < msg->msg_iovlen; i++) {
        struct iovec *v = &msg->msg_iov[i];
        if (v->iov_base != nullptr || v->iov_len != 0)
            continue;
        v->iov_base = const_cast<void *>(ptr);
        v->iov_len = len;
        uint8_t *hdr = static_cast<uint8_t *>(msg->msg_iov[0].iov_base);
        struct msg_header h;
        msg_header_decode(hdr, &h);
        h.length += uint32_t(len);
        msg_header_encode(&h, hdr);
        return;
    }
    CL_CABORT(CL_MOD_MSG, "No more room for message vectors");
}

void cl_msg_set_address(struct msghdr *msg, const struct sockaddr *addr, socklen_t len)
{
    msg->msg_name = const_cast<struct sockaddr *>(addr);
    msg->msg_namelen = len;
}

struct iovec *cl_msg_get_vector(struct msghdr *msg, int i)
{
    CL_CASSERT(nullptr, CL_MOD_MSG, i >= 0 && size_t(i) + 1 < msg->msg_iovlen);
    return &msg->msg_iov[i + 1];
}

void cl_msg_delete(struct msghdr **msg)
{
    if (!msg || !*msg)
        return;
    struct msghdr *m = *msg;
    void *blocks[] = {m->msg_iov ? m->msg_iov[0].iov_base : nullptr, m->msg_iov, m};
    for (void *b : blocks) {
        if (!b)
            continue;
        if (hmMallocEnabledFlag)
            hm_malloc_remove(b);
        free(b);
    }
    *msg = nullptr;
}
