// The status database server's side of the A.11.12 layout: old requests
// rewritten into the current layout, replies rewritten back.
#include <string.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lcomm/cl_sdb_1112.h"
#include "sdbapi/cld_sdb_srv.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

#define STA(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_STA, __VA_ARGS__)

namespace {

// Body offsets.
constexpr uint32_t B_TYPE = 4, B_NAME = 8, B_4104 = 4104, B_4108 = 4108, B_4112 = 4112,
                   B_TOKEN = 4116, B_SET_VALUE = 4124, B_CLIENT_NAME_LEN = 64;

// The body of an old request, bounded by what was received.
struct old_body {
    const uint8_t *b;
    uint32_t len;
    uint32_t word(uint32_t off) const { return hm_get_be32(b + off); }
    bool has(uint64_t end) const { return end <= len; }
};

std::vector<uint8_t> refuse(const char *why, uint32_t op)
{
    STA(CL_LOG_EXTERNAL_ERROR, 0, "Old SDBAPI request %u refused: %s\n", op, why);
    return {};
}

uint32_t value_flags(uint32_t f)
{
    return (f == 1 || f == 2) ? f : 0;
}

// A current-layout request: the header with the name at `name_at`, then
// the parts in the order given, each right after the one before (the
// name padded, the parts as they are); their offset and length words are
// filled in.
struct converted_part {
    uint32_t off_word, len_word;
    const uint8_t *bytes;
    uint32_t len;
};
std::vector<uint8_t> converted(uint32_t op, uint32_t client_id, uint32_t flags, uint32_t type, const char *name,
                               uint32_t name_at, std::initializer_list<converted_part> parts)
{
    uint32_t total = name_at + sdbapi_padded(static_cast<uint32_t>(strlen(name)));
    for (const converted_part &p : parts)
        total += p.len;
    std::vector<uint8_t> m(total, 0);
    uint32_t at = name_at;
    sdbapi_init_hdr(m.data(), op, client_id, flags, 0, type, name, &at);
    for (const converted_part &p : parts) {
        if (p.len == 0)
            continue;
        hm_put_be32(&m[p.off_word], at);
        hm_put_be32(&m[p.len_word], p.len);
        memcpy(&m[at], p.bytes, p.len);
        at += p.len;
    }
    return m;
}

} // namespace

void init_1112_reply_msg(void *msg, uint32_t op, uint32_t status, uint32_t client_id,
                         uint32_t body_length)
{
    uint8_t *m = static_cast<uint8_t *>(msg);
    memset(m, 0, SDB1112_HDR_LEN);
    hm_put_be32(m + 4, 1);
    hm_put_be32(m + 8, SDBAPI_VERSION_1112);
    hm_put_be32(m + 12, 1);
    hm_put_be32(m + 16, op);
    hm_put_be32(m + 20, status);
    hm_put_be32(m + 24, client_id);
    if (body_length > 0) {
        hm_put_be32(m + 28, 1);
        hm_put_be32(m + 32, SDB1112_HDR_LEN);
        hm_put_be32(m + 36, body_length);
    }
}

std::vector<uint8_t> srv_sdb_convert_1112_msg(const void *old, uint32_t len)
{
    const uint8_t *m = static_cast<const uint8_t *>(old);
    if (len < SDB1112_HDR_LEN)
        return refuse("shorter than its header", 0);
    uint32_t op = hm_get_be32(m + 20);
    STA(CL_LOG_ACTION, 2, "Received old SDBAPI request:%d.\n", op);
    if (hm_get_be32(m) != SDB1112_REQ_MAGIC) {
        STA(CL_LOG_ACTION, 0, "Cannot process this msg type:%d.\n", hm_get_be32(m));
        return {};
    }
    if (op != SDBAPI_CREATE_REQ && op != SDBAPI_DELETE_REQ && op != SDBAPI_GET_REQ &&
        op != SDBAPI_SET_REQ && op != SDBAPI_SET_CB_REQ && op != SDBAPI_DEL_CB_REQ) {
        STA(CL_LOG_ACTION, 0, "Invalid SDBAPI op=%d is requested.\n", op);
        return {};
    }
    uint32_t client_id = hm_get_be32(m + 24), boff = hm_get_be32(m + 32), blen = hm_get_be32(m + 36);
    if (boff < SDB1112_HDR_LEN || static_cast<uint64_t>(boff) + blen > len)
        return refuse("body outside the message", op);
    old_body b{m + boff, blen};
    if (!b.has(B_4104))
        return refuse("body too short", op);
    const char *name = reinterpret_cast<const char *>(b.b + B_NAME);
    if (memchr(name, 0, SDB1112_NAME_LEN) == nullptr)
        return refuse("name without its end", op);
    uint32_t type = b.word(B_TYPE);

    switch (op) {
    case SDBAPI_CREATE_REQ: {
        if (!b.has(B_TOKEN))
            return refuse("body too short", op);
        uint32_t tlen = b.word(B_4108);
        if (!b.has(static_cast<uint64_t>(B_TOKEN) + tlen))
            return refuse("token outside the body", op);
        return sdbapi_encode_token_req(op, client_id, value_flags(b.word(B_4104)), type, name,
                                       b.b + B_TOKEN, tlen);
    }
    case SDBAPI_DELETE_REQ: {
        if (!b.has(B_TOKEN))
            return refuse("body too short", op);
        uint32_t tlen = b.word(B_4104);
        if (!b.has(static_cast<uint64_t>(B_TOKEN) + tlen))
            return refuse("token outside the body", op);
        STA(CL_LOG_ACTION, 3,
            "a1112_del_st_req->access_token_size = %d delete_req->access_token_length = %d.\n", tlen, tlen);
        return sdbapi_encode_token_req(op, client_id, 0, type, name, b.b + B_TOKEN, tlen);
    }
    case SDBAPI_GET_REQ:
        return sdbapi_encode_get_req(client_id, type, name);
    case SDBAPI_SET_REQ: {
        if (!b.has(B_SET_VALUE))
            return refuse("body too short", op);
        uint64_t vlen = b.word(B_4108);
        uint64_t tword = B_SET_VALUE + vlen;
        if (!b.has(tword + 4))
            return refuse("value outside the body", op);
        uint32_t tlen = b.word(static_cast<uint32_t>(tword));
        if (!b.has(tword + 4 + tlen))
            return refuse("token outside the body", op);
        // The value right after the padded name, the token right after
        // the value.
        return converted(op, client_id, value_flags(b.word(B_4104)), type, name, SDBAPI_SET_REQ_LEN,
                         {{44, 48, b.b + B_SET_VALUE, static_cast<uint32_t>(vlen)}, {36, 40, b.b + tword + 4, tlen}});
    }
    case SDBAPI_SET_CB_REQ: {
        if (!b.has(B_4112 + B_CLIENT_NAME_LEN))
            return refuse("body too short", op);
        // The whole client-name field; the server reads the name up to its
        // end inside it.
        std::vector<uint8_t> m = converted(op, client_id, 0, type, name, SDBAPI_SET_CB_REQ_LEN,
                                           {{44, 48, b.b + B_4112, B_CLIENT_NAME_LEN}});
        hm_put_be32(&m[36], b.word(B_4104));
        hm_put_be32(&m[40], b.word(B_4108));
        return m;
    }
    default: // SDBAPI_DEL_CB_REQ
        if (!b.has(B_4108))
            return refuse("body too short", op);
        return sdbapi_encode_del_cb_req(client_id, 0, type, name, b.word(B_4104));
    }
}

std::vector<uint8_t> srv_sdb_1112_reply(const void *reply, uint32_t len)
{
    uint32_t op = sdbapi_word(reply, len, SDBAPI_OFF_OP);
    uint32_t status = sdbapi_word(reply, len, SDBAPI_OFF_STATUS);
    uint32_t client_id = sdbapi_word(reply, len, SDBAPI_OFF_CLIENT_ID);
    uint32_t type = sdbapi_word(reply, len, SDBAPI_OFF_TYPE);
    std::vector<uint8_t> out(SDB1112_HDR_LEN, 0);
    const char *name = nullptr;
    const uint8_t *value = nullptr;
    uint32_t vlen = 0;
    switch (op) {
    case SDBAPI_CREATE_ACK:
    case SDBAPI_DELETE_ACK:
    case SDBAPI_SET_ACK:
    case SDBAPI_SET_CB_ACK:
    case SDBAPI_DEL_CB_ACK:
    case SDBAPI_GENERIC_ACK:
        init_1112_reply_msg(out.data(), op, status, client_id, 0);
        return out;
    case SDBAPI_GET_ACK:
        if (status != 0 || !sdbapi_text(reply, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &name) ||
            !sdbapi_part(reply, len, 36, 40, &value, &vlen)) {
            init_1112_reply_msg(out.data(), op, status, client_id, 0);
            return out;
        }
        out.resize(SDB1112_HDR_LEN + SDB1112_GET_ACK_BODY + vlen, 0);
        init_1112_reply_msg(out.data(), op, status, client_id, SDB1112_GET_ACK_BODY + vlen);
        {
            uint8_t *b = out.data() + SDB1112_HDR_LEN;
            hm_put_be32(b, 1);
            hm_put_be32(b + B_TYPE, type);
            if (name)
                strncpy(reinterpret_cast<char *>(b + B_NAME), name, SDB1112_NAME_LEN - 1);
            hm_put_be32(b + B_4104, vlen);
            if (vlen)
                memcpy(b + B_TOKEN, value, vlen);
        }
        return out;
    case SDBAPI_CB_MSG: {
        if (!sdbapi_text(reply, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &name) ||
            !sdbapi_part(reply, len, 36, 40, &value, &vlen))
            CL_CABORT(CL_MOD_STA, "Unexpected ack message type");
        uint32_t body = 4128 + vlen;
        out.resize(SDB1112_HDR_LEN + body, 0);
        init_1112_reply_msg(out.data(), op, status, client_id, body);
        uint8_t *b = out.data() + SDB1112_HDR_LEN;
        hm_put_be32(b, 1);
        hm_put_be32(b + 4, sdbapi_word(reply, len, 44));
        hm_put_be32(b + 8, 1);
        hm_put_be32(b + 12, type);
        if (name)
            strncpy(reinterpret_cast<char *>(b + 16), name, SDB1112_NAME_LEN - 1);
        hm_put_be32(b + 4112, vlen);
        if (vlen)
            memcpy(b + 4124, value, vlen);
        return out;
    }
    default:
        CL_CABORT(CL_MOD_STA, "Unexpected ack message type");
    }
    return out;
}
