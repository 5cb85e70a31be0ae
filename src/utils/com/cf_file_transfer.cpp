// Remote whole-file operations (see cf_file_transfer.h).
//
// A single-node request is one round trip on the node's offline target:
// open (or share) the connection, send, wait for the reply at most
// cf_file_reply_timeout_s, give the connection back (closed after a
// transport failure), check the reply's header, then decode its fields
// against the received length. The write goes through cf_private_multicast
// so that every node receives the request before any reply is awaited.
#include "utils/com/cf_file_transfer.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

int cf_file_reply_timeout_s = CF_FILE_REPLY_TIMEOUT_S;

namespace {

#define CNF CL_MOD_CNF

// Frees a request or a received reply on scope exit.
struct Req {
    void *p = nullptr;
    ~Req() { hm_free(p); }
};
struct Reply {
    void *p = nullptr;
    ~Reply() { cl_msg_free(&p); }
};

const char *target_name(cl_com_handle *h)
{
    const char *n = cl_com_see_target_name(h, CL_COM_OFFLINE_TARGET);
    return n != nullptr ? n : "";
}

bool full_hostname(cl_com_handle *h, cl_clogh *log)
{
    if (cl_com_has_remote_node(h) && cf_fullhostname_init(log) != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 2, CNF, "Unable to set fullhostname in msg header.\n");
        return false;
    }
    return true;
}

// Sends req to the daemon of h's node and receives its reply, which is
// checked to be expected_op. 0 with the reply in *reply; -1 with errno.
int round_trip(cl_com_handle *h, const void *req, uint32_t len, uint32_t expected_op,
               Reply *reply, uint32_t *rlen, cl_clogh *log)
{
    // Every wait is bounded: a daemon that takes the connection or the
    // request and never answers must not hold the caller (who may hold
    // configuration locks).
    timeval tv{cf_file_reply_timeout_s, 0};
    const timeval *timeout = cf_file_reply_timeout_s > 0 ? &tv : nullptr;
    int fd = -1;
    if (cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &fd, timeout, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Unable to open communications to configuration daemon: %s\n", strerror(e));
        errno = e;
        return -1;
    }
    // The connection has passed the token exchange: a file of the
    // largest size may come back on it.
    if (expected_op == GET_FILE_ACK)
        cl_msg_allow_large_frames(fd, &cf_file_frame_rule);
    if (cl_msg_tcp_send(fd, req, len, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Unable to send message to configuration daemon: %s\n", strerror(e));
        cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    // hxcfgd runs the transport non-blocking: a file comes in pieces.
    if (cl_msg_tcp_recv_whole(fd, &reply->p, rlen, timeout, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Unable to receive message from configuration daemon: %s\n", strerror(e));
        cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_CLOSE, log);
        errno = e;
        return -1;
    }
    cl_com_close_target(h, CL_COM_OFFLINE_TARGET, fd, CL_COM_RELEASE_KEEP, log);
    return cf_check_ack_msg(reply->p, *rlen, expected_op, target_name(h), log);
}

// Daemons older than message version 6 know only op 6 (and answer a write
// with op 5). 0 means not reported: treated as current.
bool old_daemon(cl_com_handle *h)
{
    uint32_t v = cl_com_config_message_version(h);
    return v != 0 && v < 6;
}

struct WriteResult {
    int last_error = 0;
};

int write_reply(void *ctx, cl_com_handle *nh, int error, void *msg, uint32_t len, cl_clogh *log)
{
    auto *r = static_cast<WriteResult *>(ctx);
    const char *node = target_name(nh);
    if (error != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to copy file to %s due to error: %s\n",
                node, strerror(error));
        r->last_error = error;
        return -1;
    }
    bool old = old_daemon(nh);
    if (cf_check_ack_msg(msg, len, old ? SEND_FILE_ACK : GENERIC_ACK, node, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to copy file to %s: %s\n", node,
                strerror(errno));
        r->last_error = EIO;
        return -1;
    }
    // The old acknowledgement carries its error number in the word at 32.
    if (old) {
        int e = len >= CF_MSG_HDR_LEN + 4 ? static_cast<int>(hm_get_be32(
                                                static_cast<const uint8_t *>(msg) + 32))
                                          : EPROTO;
        if (e != 0) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                    "Unable to deliver file: Failed to copy to %s: %s\n", node, strerror(e));
            r->last_error = e;
            return -1;
        }
    }
    return 0;
}

int fail(int e)
{
    errno = e;
    return -1;
}

} // namespace

int cf_remote_file_attributes(cl_com_handle *h, const char *path, cf_remote_file_attr *attr,
                              cl_clogh *log)
{
    if (attr == nullptr || path == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Invalid file attributes specified for remote file.\n");
        return fail(EINVAL);
    }
    if (!full_hostname(h, log))
        return -1;
    bool old = old_daemon(h);
    uint32_t op = old ? GET_FILE_REQ : GET_FILE_ATTR_REQ;
    Req req;
    uint32_t len = 0;
    if (cf_encode_getf_req(op, path, &req.p, &len) != 0)
        return -1;
    if (old)
        hm_put_be32(static_cast<uint8_t *>(req.p), cl_com_config_message_version(h));
    Reply reply;
    uint32_t rlen = 0;
    uint32_t expected = old ? GET_FILE_ACK : GET_FILE_ATTR_ACK;
    if (round_trip(h, req.p, len, expected, &reply, &rlen, log) != 0)
        return -1;
    cf_file_reply r;
    if (cf_decode_file_reply(reply.p, rlen, expected, &r, log) != 0)
        return -1;
    if (r.path_len > sizeof attr->path) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Resolved path of %s on %s is %u bytes long; at most %u fit.\n", path,
                target_name(h), r.path_len, static_cast<unsigned>(sizeof attr->path));
        return fail(ENAMETOOLONG);
    }
    attr->size = old ? (S_ISDIR(r.mode) ? 0 : r.data_len) : r.size;
    attr->mode = r.mode;
    attr->uid = r.uid;
    attr->gid = r.gid;
    memset(attr->path, 0, sizeof attr->path);
    if (r.path != nullptr)
        memcpy(attr->path, r.path, r.path_len);
    return 0;
}

int cf_remote_file_to_mem(cl_com_handle *h, const char *path, void **data, size_t *len,
                          cf_file_attr *attr, cl_clogh *log)
{
    if (data == nullptr || len == nullptr || attr == nullptr || path == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Invalid file attributes specified for remote file.\n");
        return fail(EINVAL);
    }
    *data = nullptr;
    *len = 0;
    if (!full_hostname(h, log))
        return -1;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Retrieving file %s\n", path);
    Req req;
    uint32_t qlen = 0;
    if (cf_encode_getf_req(GET_FILE_REQ, path, &req.p, &qlen) != 0)
        return -1;
    Reply reply;
    uint32_t rlen = 0;
    if (round_trip(h, req.p, qlen, GET_FILE_ACK, &reply, &rlen, log) != 0)
        return -1;
    cf_file_reply r;
    if (cf_decode_file_reply(reply.p, rlen, GET_FILE_ACK, &r, log) != 0)
        return -1;
    if (r.data_len != 0) {
        *data = hm_alloc(r.data_len);
        memcpy(*data, r.data, r.data_len);
    }
    *len = r.data_len;
    attr->size = S_ISDIR(r.mode) ? 0 : r.data_len;
    attr->mode = r.mode;
    attr->uid = r.uid;
    attr->gid = r.gid;
    return 0;
}

int cf_mem_to_remote_file(cl_com_handle *h, const char *path, const void *data, size_t len,
                          const cf_file_attr *attr, cl_clogh *log)
{
    if (path == nullptr || attr == nullptr || (data == nullptr && len != 0))
        return fail(EINVAL);
    if (cl_com_has_remote_node(h) && cf_fullhostname_init(log) != 0)
        return -1;
    if (len > CF_FILE_SIZE_MAX) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
                "Unable to copy file %s: %lu bytes exceed the largest file (%u bytes).\n", path,
                static_cast<unsigned long>(len), CF_FILE_SIZE_MAX);
        return fail(EFBIG);
    }
    // The data is sent from the caller's buffer: a large file is not
    // copied into the request first.
    Req head;
    uint32_t head_len = 0;
    if (cf_encode_send_req_head(path, len, attr->mode, attr->uid, attr->gid, &head.p, &head_len) != 0)
        return -1;
    std::vector<uint8_t> tail(cf_send_req_tail(head.p, head_len), 0);
    struct iovec iov[3] = {{head.p, head_len}, {const_cast<void *>(data), len}, {tail.data(), tail.size()}};
    if (len == 0)
        iov[1] = iov[2];
    WriteResult res;
    errno = 0;
    int rc = cf_private_multicast_v(h, CL_COM_OFFLINE_TARGET, iov, len == 0 ? 2 : 3, &res, write_reply,
                                    0, cf_file_reply_timeout_s, log);
    if (rc == 0)
        return 0;
    // A node that could not be reached at all never reached write_reply.
    return fail(res.last_error != 0 ? res.last_error : (errno != 0 ? errno : EIO));
}

int copy_file_from_src_to_dest(cl_com_handle *src, const char *src_path, cl_com_handle *dst,
                               const char *dst_path, cl_clogh *log)
{
    if (src == nullptr || dst == nullptr || src_path == nullptr || dst_path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const char *from = cl_com_see_node_name(src), *to = cl_com_see_node_name(dst);
    from = from != nullptr ? from : "";
    to = to != nullptr ? to : "";
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Copying %s:%s to %s:%s\n", from, src_path, to, dst_path);
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    if (cf_remote_file_to_mem(src, src_path, &data, &len, &attr, log) != 0) {
        int e = errno;
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to load file from %s:%s : %s\n", from, src_path,
                strerror(e));
        errno = e;
        return -1;
    }
    int rc = cf_mem_to_remote_file(dst, dst_path, data, len, &attr, log);
    int saved = errno;
    if (rc != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to update file %s:%s : %s.\n", to, dst_path,
                strerror(saved));
    hm_free(data);
    errno = saved;
    return rc;
}

int cf_private_get_file(cl_com_handle *nh, const char *remote_path, const char *local_path,
                        cl_clogh *log)
{
    void *data = nullptr;
    size_t len = 0;
    cf_file_attr attr{};
    if (cf_remote_file_to_mem(nh, remote_path, &data, &len, &attr, log) != 0)
        return -1;
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Updating file %s\n", local_path);
    int rc = cf_mem_to_local_file(local_path, data, len, &attr, log);
    int e = errno;
    hm_free(data);
    errno = e;
    return rc;
}
