// Replies of the command server, turned into one result (see
// cln_request.h). A reply is outside input: every kind must hold the
// 40-byte header and a region (data_offset + data_length) inside the bytes
// received before anything else is read, and no item or appended object is
// read past the region or the message.
//
//   16 GENERAL_ACK       the result word
//   17 PKG_ACK, yo       the result word, else 0
//   17 PKG_ACK, items    0 for result 0; the result word, with item 7 in
//                        *detail when the reply carries items
//   18 NODE_ACK          0 for result 0 or 103 (halt under way), else it
//   19 GET_HEALTH_ACK    the result word, else the appended object
//   21 and any other     22
#include <stdint.h>
#include <string.h>

#include "cmdcln/cln_request.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/yo_text.h"

#define CSV CL_MOD_CSV
#define CMD CL_MOD_CMD

#define NODE_HALT_UNDER_WAY 103

namespace {

void truncated(cl_clogh *log, uint32_t op, size_t len, const cs_hdr &h)
{
    uint64_t want = uint64_t{h.data_offset} + h.data_length;
    const char *fmt = op == GET_HEALTH_ACK ? "get health ack message truncated, got %d out of %d bytes\n"
                      : op == PKG_ACK      ? "package ack message truncated, got %d out of %d bytes\n"
                                           : "command server reply truncated, got %d out of %d bytes\n";
    cl_clog(log, CL_LOG_ACTION, 3, CSV, fmt, static_cast<int>(len), static_cast<int>(want));
}

} // namespace

int cln_check_reply_msg(const void *reply, size_t len, int32_t *detail, void **value,
                        uint32_t *size, cl_clogh *log)
{
    cs_hdr h;
    if (reply == nullptr || len < CS_HDR_LEN) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "command server reply of %d bytes is shorter than its header\n",
                static_cast<int>(len));
        return CLN_E_CORRUPT;
    }
    if (cs_read_hdr(reply, len, &h) != 0) {
        truncated(log, h.op, len, h);
        return CLN_E_CORRUPT;
    }
    int result = static_cast<int>(h.result);
    switch (h.op) {
    case GENERAL_ACK:
        return result;
    case PKG_ACK:
        if (h.version > 3 && h.msg_style == CS_STYLE_YO)
            return result;
        if (result == 0)
            return 0;
        if (h.num_items == 0 || h.data_length == 0)
            return result;
        if (detail != nullptr) {
            int32_t d = *detail;
            if (cln_retrieve_pkgerr(reply, len, &d, log) == 0)
                *detail = d;
        }
        return result;
    case NODE_ACK:
        return result == 0 || result == NODE_HALT_UNDER_WAY ? 0 : result;
    case GET_HEALTH_ACK:
        if (result != 0)
            return result;
        return cln_retrieve_info(reply, len, value, size, log);
    case BAD_OP_TYPE_ACK:
    default:
        return CLN_E_INVALID;
    }
}

int cln_retrieve_pkgerr(const void *reply, size_t len, int32_t *detail, cl_clogh *log)
{
    cs_data *rec = static_cast<cs_data *>(hm_alloc(sizeof(cs_data)));
    int r = cs_unpack_msg(reply, len, rec, log);
    if (r == 0 && detail != nullptr)
        *detail = rec->pkg_error;
    cs_free_data_ptr(&rec);
    return r;
}

int cln_retrieve_info(const void *reply, size_t len, void **value, uint32_t *size, cl_clogh *log)
{
    if (value != nullptr)
        *value = nullptr;
    cs_data *rec = static_cast<cs_data *>(hm_alloc(sizeof(cs_data)));
    int r = cs_unpack_msg(reply, len, rec, log);
    if (r != 0) {
        cs_free_data_ptr(&rec);
        return r;
    }
    cs_hdr h;
    cs_read_hdr(reply, len, &h); // checked by cs_unpack_msg
    int64_t off = rec->object_offset;
    int64_t olen = rec->object_len;
    cs_free_data_ptr(&rec);
    if (olen == 0)
        return 0;
    int64_t region_end = int64_t{h.data_offset} + h.data_length;
    auto *obj = static_cast<const uint8_t *>(reply) + (off > 0 ? off : 0);
    // The object, head and data, must lie inside the region as well as
    // inside the bytes received.
    bool bad = off < CS_HDR_LEN || olen < 0 || off + CS_ITEM_HEAD_LEN + olen > region_end ||
               off + CS_ITEM_HEAD_LEN + olen > static_cast<int64_t>(len);
    if (!bad && hm_get_be32(obj + 4) > static_cast<uint64_t>(olen))
        bad = true;
    if (bad) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CMD,
                "Health info overflows data region: object offset %d, object len %d, data "
                "offset %d, data len %d\n",
                static_cast<int>(off), static_cast<int>(olen), static_cast<int>(h.data_offset),
                static_cast<int>(h.data_length));
        return CLN_E_CORRUPT;
    }
    void *buf = hm_alloc(static_cast<size_t>(olen));
    r = cs_unpack_appended_msg(obj, len - static_cast<size_t>(off), buf, static_cast<size_t>(olen),
                               h.version);
    if (r != 0) {
        hm_free(buf);
        buf = nullptr;
    }
    if (value != nullptr)
        *value = buf;
    else
        hm_free(buf);
    if (size != nullptr)
        *size = static_cast<uint32_t>(olen);
    return r;
}

int cln_get_reply_yo_msg(const void *reply, size_t len, yo **out, cl_clogh *log)
{
    *out = nullptr;
    cs_hdr h;
    if (cs_read_hdr(reply, len, &h) != 0)
        return CLN_E_CORRUPT;
    char *text = static_cast<char *>(hm_alloc(size_t{h.data_length} + 1));
    memcpy(text, static_cast<const uint8_t *>(reply) + h.data_offset, h.data_length);
    *out = yo_unserialize(text, size_t{h.data_length} + 1);
    hm_free(text);
    if (*out == nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV, "command server reply of %d bytes holds no yo text\n",
                static_cast<int>(h.data_length));
        return CLN_E_CORRUPT;
    }
    return 0;
}
