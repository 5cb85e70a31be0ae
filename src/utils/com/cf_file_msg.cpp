// File request and reply codecs (see cf_file_msg.h).
#include "utils/com/cf_file_msg.h"

#include <cerrno>
#include <cstring>

#include "utils/com/cl_com_msg.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"

namespace {

constexpr uint32_t OFF_MODE = 32, OFF_UID = 36, OFF_GID = 40, OFF_PATH = 44, OFF_PATH_LEN = 48,
                   OFF_DATA = 52, OFF_DATA_LEN = 56, OFF_BCONFIG = 60;

bool fits(uint32_t len, uint64_t off, uint64_t n) { return off + n <= len; }

// Path length with its NUL, or 0 for an unusable path.
uint32_t path_length(const char *path)
{
    if (path == nullptr || path[0] == 0)
        return 0;
    size_t n = strnlen(path, CF_FILE_PATH_MAX);
    return n >= CF_FILE_PATH_MAX ? 0 : static_cast<uint32_t>(n + 1);
}

// A path of plen bytes at off: inside the message, not empty, not above the
// maximum, terminated exactly at its last byte.
bool path_ok(const uint8_t *b, uint32_t len, uint32_t off, uint32_t plen)
{
    return off >= CF_MSG_HDR_LEN && plen >= 2 && plen <= CF_FILE_PATH_MAX && fits(len, off, plen) &&
           b[off + plen - 1] == 0 && memchr(b + off, 0, plen - 1) == nullptr;
}

bool names_bconfig(const char *path)
{
    char db[820], expanded[820];
    if (get_bconfig_filename(db) != 0)
        return false;
    if (strcmp(path, db) == 0)
        return true;
    return expand_platform_vars(path, expanded, sizeof expanded) == 0 && strcmp(expanded, db) == 0;
}

int fail(int e)
{
    errno = e;
    return -1;
}

// The fixed part of a large frame (cl_msg_frame.h): see cf_file_frame_rule.
int accept_large_file_frame(const uint8_t *fixed, uint32_t body_length)
{
    uint32_t op = hm_get_be32(fixed + 4);
    uint32_t plen = hm_get_be32(fixed + OFF_PATH_LEN), dlen = hm_get_be32(fixed + OFF_DATA_LEN);
    if (op != SEND_FILE_REQ && op != GET_FILE_ACK)
        return 0;
    if (dlen > CF_FILE_SIZE_MAX || plen > CF_FILE_PATH_MAX)
        return 0;
    return static_cast<uint64_t>(body_length) <= static_cast<uint64_t>(dlen) + CF_FILE_FRAME_EXTRA;
}

} // namespace

const msg_rx_large_rule cf_file_frame_rule = {CF_FILE_SIZE_MAX + CF_FILE_FRAME_EXTRA, CF_FILE_MSG_FIXED,
                                              accept_large_file_frame};

int cf_encode_getf_req(uint32_t op, const char *path, void **msg, uint32_t *len)
{
    uint32_t plen = path_length(path);
    if ((op != GET_FILE_REQ && op != GET_FILE_ATTR_REQ) || plen == 0 || msg == nullptr ||
        len == nullptr)
        return fail(EINVAL);
    uint32_t total = plen + static_cast<uint32_t>(cf_local_hdr_length) + CF_FILE_MSG_FIXED + 1;
    auto *b = static_cast<uint8_t *>(hm_alloc(total));
    uint32_t off = CF_FILE_MSG_FIXED;
    cf_build_msg_hdr(b, op, &off);
    hm_put_be32(b + OFF_PATH, off);
    hm_put_be32(b + OFF_PATH_LEN, plen);
    memcpy(b + off, path, plen);
    *msg = b;
    *len = total;
    return 0;
}

int cf_encode_send_req_head(const char *path, size_t data_len, uint32_t mode, uint32_t uid,
                            uint32_t gid, void **head, uint32_t *head_len)
{
    uint32_t plen = path_length(path);
    if (plen == 0 || head == nullptr || head_len == nullptr)
        return fail(EINVAL);
    uint64_t len64 = static_cast<uint64_t>(plen) + static_cast<uint64_t>(cf_local_hdr_length) +
                     CF_FILE_MSG_FIXED;
    // The whole request (with the end byte after the data) must fit the
    // frame's 32-bit length.
    if (len64 + data_len + 1 > UINT32_MAX)
        return fail(EFBIG);
    auto *b = static_cast<uint8_t *>(hm_alloc(len64));
    uint32_t off = CF_FILE_MSG_FIXED;
    cf_build_msg_hdr(b, SEND_FILE_REQ, &off);
    hm_put_be32(b + OFF_MODE, mode);
    hm_put_be32(b + OFF_UID, uid);
    hm_put_be32(b + OFF_GID, gid);
    hm_put_be32(b + OFF_PATH, off);
    hm_put_be32(b + OFF_PATH_LEN, plen);
    hm_put_be32(b + OFF_DATA, off + plen);
    hm_put_be32(b + OFF_DATA_LEN, static_cast<uint32_t>(data_len));
    hm_put_be32(b + OFF_BCONFIG, names_bconfig(path) ? 1 : 0);
    memcpy(b + off, path, plen);
    *head = b;
    *head_len = off + plen;
    return 0;
}

uint32_t cf_send_req_tail(const void *head, uint32_t head_len)
{
    // The room of the names may be larger than the names, and one zero
    // byte ends the request.
    uint32_t room = static_cast<uint32_t>(cf_local_hdr_length) + CF_FILE_MSG_FIXED +
                    hm_get_be32(static_cast<const uint8_t *>(head) + OFF_PATH_LEN);
    return room - head_len + 1;
}

int cf_encode_send_req(const char *path, const void *data, size_t data_len, uint32_t mode,
                       uint32_t uid, uint32_t gid, void **msg, uint32_t *len)
{
    if ((data == nullptr && data_len != 0) || msg == nullptr || len == nullptr)
        return fail(EINVAL);
    void *head = nullptr;
    uint32_t head_len = 0;
    if (cf_encode_send_req_head(path, data_len, mode, uid, gid, &head, &head_len) != 0)
        return -1;
    auto total = static_cast<uint32_t>(head_len + data_len + cf_send_req_tail(head, head_len));
    auto *b = static_cast<uint8_t *>(hm_alloc(total));
    memcpy(b, head, head_len);
    hm_free(head);
    if (data_len != 0)
        memcpy(b + head_len, data, data_len);
    *msg = b;
    *len = total;
    return 0;
}

int cf_decode_getf_req(const void *msg, uint32_t len, cf_getf_req *out)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    if (b == nullptr || out == nullptr || len < CF_FILE_MSG_FIXED)
        return fail(EPROTO);
    uint32_t op = hm_get_be32(b + 4);
    uint32_t off = hm_get_be32(b + OFF_PATH), plen = hm_get_be32(b + OFF_PATH_LEN);
    if ((op != GET_FILE_REQ && op != GET_FILE_ATTR_REQ) || !path_ok(b, len, off, plen))
        return fail(EPROTO);
    out->op = op;
    out->path = reinterpret_cast<const char *>(b + off);
    out->path_len = plen;
    return 0;
}

int cf_decode_send_req(const void *msg, uint32_t len, cf_send_req *out)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    if (b == nullptr || out == nullptr || len < CF_FILE_MSG_FIXED ||
        hm_get_be32(b + 4) != SEND_FILE_REQ)
        return fail(EPROTO);
    uint32_t off = hm_get_be32(b + OFF_PATH), plen = hm_get_be32(b + OFF_PATH_LEN);
    uint32_t doff = hm_get_be32(b + OFF_DATA), dlen = hm_get_be32(b + OFF_DATA_LEN);
    if (!path_ok(b, len, off, plen) || static_cast<uint64_t>(doff) != static_cast<uint64_t>(off) + plen ||
        !fits(len, doff, dlen))
        return fail(EPROTO);
    out->mode = hm_get_be32(b + OFF_MODE);
    out->uid = hm_get_be32(b + OFF_UID);
    out->gid = hm_get_be32(b + OFF_GID);
    out->path = reinterpret_cast<const char *>(b + off);
    out->path_len = plen;
    out->data = dlen != 0 ? b + doff : nullptr;
    out->data_len = dlen;
    out->is_bconfig = hm_get_be32(b + OFF_BCONFIG);
    return 0;
}

int cf_encode_file_reply(uint32_t op, uint32_t mode, uint32_t uid, uint32_t gid, const char *path,
                         const void *data, size_t data_len, uint32_t size, void **msg,
                         uint32_t *len)
{
    if ((op != GET_FILE_ACK && op != GET_FILE_ATTR_ACK) || msg == nullptr || len == nullptr ||
        (op == GET_FILE_ACK && data == nullptr && data_len != 0))
        return fail(EINVAL);
    uint32_t plen = path != nullptr ? path_length(path) : 0;
    if (path != nullptr && plen == 0)
        return fail(EINVAL);
    if (op == GET_FILE_ATTR_ACK)
        data_len = 0;
    uint64_t doff = CF_FILE_MSG_FIXED + cf_pad4(plen);
    if (doff + data_len > UINT32_MAX)
        return fail(EFBIG);
    auto total = static_cast<uint32_t>(doff + data_len);
    auto *b = static_cast<uint8_t *>(hm_alloc(total));
    msg_hdr h = {CF_MSG_VERSION, op, 0, 0, 0, 0, CF_MSG_MIN_COMPAT_VERSION, CF_MSG_VERSION};
    cf_msg_hdr_encode(&h, b);
    hm_put_be32(b + OFF_MODE, mode);
    hm_put_be32(b + OFF_UID, uid);
    hm_put_be32(b + OFF_GID, gid);
    if (plen != 0) {
        hm_put_be32(b + OFF_PATH, CF_FILE_MSG_FIXED);
        hm_put_be32(b + OFF_PATH_LEN, plen);
        memcpy(b + CF_FILE_MSG_FIXED, path, plen);
    }
    if (op == GET_FILE_ACK) {
        hm_put_be32(b + OFF_DATA, static_cast<uint32_t>(doff));
        hm_put_be32(b + OFF_DATA_LEN, static_cast<uint32_t>(data_len));
        if (data_len != 0)
            memcpy(b + doff, data, data_len);
    } else {
        hm_put_be32(b + OFF_DATA_LEN, size);
    }
    *msg = b;
    *len = total;
    return 0;
}

int cf_decode_file_reply(const void *msg, uint32_t len, uint32_t expected_op, cf_file_reply *out,
                         cl_clogh *log)
{
    const auto *b = static_cast<const uint8_t *>(msg);
    auto refuse = [&](const char *why, uint32_t off, uint32_t n) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                "Refused file reply (op %u, %u bytes): %s at offset %u, length %u\n",
                expected_op, len, why, off, n);
        return fail(EPROTO);
    };
    if (b == nullptr || out == nullptr ||
        (expected_op != GET_FILE_ACK && expected_op != GET_FILE_ATTR_ACK))
        return fail(EINVAL);
    if (len < CF_FILE_MSG_FIXED)
        return refuse("short reply", 0, len);
    *out = cf_file_reply{};
    out->mode = hm_get_be32(b + OFF_MODE);
    out->uid = hm_get_be32(b + OFF_UID);
    out->gid = hm_get_be32(b + OFF_GID);
    uint32_t off = hm_get_be32(b + OFF_PATH), plen = hm_get_be32(b + OFF_PATH_LEN);
    if (off != 0) {
        if (!path_ok(b, len, off, plen))
            return refuse("bad path", off, plen);
        out->path = reinterpret_cast<const char *>(b + off);
        out->path_len = plen;
    }
    if (expected_op == GET_FILE_ATTR_ACK) {
        out->size = hm_get_be32(b + OFF_DATA_LEN);
        return 0;
    }
    uint32_t doff = hm_get_be32(b + OFF_DATA), dlen = hm_get_be32(b + OFF_DATA_LEN);
    if (dlen != 0 && (doff < CF_FILE_MSG_FIXED || !fits(len, doff, dlen)))
        return refuse("data outside the reply", doff, dlen);
    out->data = dlen != 0 ? b + doff : nullptr;
    out->data_len = dlen;
    return 0;
}
