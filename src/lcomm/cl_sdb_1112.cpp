// Conversion between the current status database layout and the A.11.12
// layout (see cl_sdb_1112.h). The current request is our own, but its
// words are still read through the bounded readers, so a broken one is
// refused instead of read past.
#include "lcomm/cl_sdb_1112.h"

#include <string.h>

#include <cstdint>
#include <vector>

#include "lcomm/sdbapi_msg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

// Body offsets.
constexpr uint32_t B_TYPE = 4, B_NAME = 8, B_4104 = 4104, B_4108 = 4108, B_TOKEN = 4116,
                   B_SET_VALUE = 4124;

uint8_t *new_old_msg(uint32_t op, uint32_t client_id, uint32_t body_len, uint32_t type,
                     const char *name, uint32_t *total)
{
    *total = SDB1112_HDR_LEN + body_len;
    auto *m = static_cast<uint8_t *>(hm_alloc(*total));
    memset(m, 0, *total);
    init_1112_request_msg(m, op, 0, client_id, 1, body_len);
    uint8_t *b = m + SDB1112_HDR_LEN;
    hm_put_be32(b, 1);
    hm_put_be32(b + B_TYPE, type);
    if (name)
        strncpy(reinterpret_cast<char *>(b + B_NAME), name, SDB1112_NAME_LEN - 1);
    return m;
}

int refuse(const char *text)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA, "%s\n", text);
    return CL_SDB_E_OP;
}

} // namespace

void init_1112_request_msg(void *msg, uint32_t op, uint32_t, uint32_t client_id,
                           uint32_t has_body, uint32_t body_length)
{
    uint8_t *m = static_cast<uint8_t *>(msg);
    hm_put_be32(m, SDB1112_REQ_MAGIC);
    hm_put_be32(m + 4, 1);
    hm_put_be32(m + 8, 1);
    hm_put_be32(m + 12, 1);
    hm_put_be32(m + 16, 0);
    hm_put_be32(m + 20, op);
    hm_put_be32(m + 24, client_id);
    hm_put_be32(m + 28, has_body);
    hm_put_be32(m + 32, body_length ? SDB1112_HDR_LEN : 0);
    hm_put_be32(m + 36, body_length);
}

int cl_sdb_create_1112_msg(const void *req, uint32_t len, void **old, uint32_t *old_len)
{
    *old = nullptr;
    *old_len = 0;
    uint32_t op = sdbapi_word(req, len, SDBAPI_OFF_OP);
    if (op == SDBAPI_SET_CB_REQ || op == SDBAPI_DEL_CB_REQ)
        return refuse("Conversion of 11.12 callback requests not implemented");
    if (op == SDBAPI_CB_DONE)
        return refuse("Conversion of 11.12 notification ack not implemented");
    if (op != SDBAPI_CREATE_REQ && op != SDBAPI_DELETE_REQ && op != SDBAPI_GET_REQ &&
        op != SDBAPI_SET_REQ)
        return refuse("Unexpected ack message type");
    if (len < SDBAPI_HDR_LEN)
        return refuse("Refused converting a status request shorter than its header");
    uint32_t client = sdbapi_word(req, len, SDBAPI_OFF_CLIENT_ID);
    uint32_t flags = sdbapi_word(req, len, SDBAPI_OFF_FLAGS);
    uint32_t type = sdbapi_word(req, len, SDBAPI_OFF_TYPE);
    uint32_t permanence = (flags & SDBAPI_FLAG_TRANSIENT) ? 2 : (flags & SDBAPI_FLAG_PERMANENT) ? 1 : 0;
    const char *name;
    const uint8_t *token = nullptr, *value = nullptr;
    uint32_t token_len = 0, value_len = 0;
    bool ok = sdbapi_text(req, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &name);
    if (op != SDBAPI_GET_REQ)
        ok = ok && sdbapi_part(req, len, 36, 40, &token, &token_len);
    if (op == SDBAPI_SET_REQ)
        ok = ok && sdbapi_part(req, len, 44, 48, &value, &value_len);
    if (!ok || (name && strlen(name) >= SDB1112_NAME_LEN) || token_len > SDBAPI_TOKEN_MAX ||
        value_len > SDBAPI_VALUE_MAX)
        return refuse("Refused converting a malformed status request");

    uint32_t total = 0;
    uint8_t *m = nullptr;
    switch (op) {
    case SDBAPI_CREATE_REQ:
        m = new_old_msg(op, client, SDB1112_CREATE_BODY + token_len, type, name, &total);
        hm_put_be32(m + SDB1112_HDR_LEN + B_4104, permanence);
        hm_put_be32(m + SDB1112_HDR_LEN + B_4108, token_len);
        if (token_len)
            memcpy(m + SDB1112_HDR_LEN + B_TOKEN, token, token_len);
        break;
    case SDBAPI_DELETE_REQ:
        m = new_old_msg(op, client, SDB1112_CREATE_BODY + token_len, type, name, &total);
        hm_put_be32(m + SDB1112_HDR_LEN + B_4104, token_len);
        if (token_len)
            memcpy(m + SDB1112_HDR_LEN + B_TOKEN, token, token_len);
        break;
    case SDBAPI_GET_REQ:
        m = new_old_msg(op, client, SDB1112_GET_BODY, type, name, &total);
        break;
    default: { // set
        m = new_old_msg(op, client, SDB1112_SET_BODY + value_len + token_len, type, name, &total);
        uint8_t *b = m + SDB1112_HDR_LEN;
        hm_put_be32(b + B_4104, permanence);
        hm_put_be32(b + B_4108, value_len);
        if (value_len)
            memcpy(b + B_SET_VALUE, value, value_len);
        // The token length follows the value directly, unaligned.
        hm_put_be32(b + B_SET_VALUE + value_len, token_len);
        if (token_len)
            memcpy(b + B_SET_VALUE + value_len + 4, token, token_len);
        break;
    }
    }
    *old = m;
    *old_len = total;
    return 0;
}

void *cl_sdb_convert_1112_msg(const void *old, uint32_t len, uint32_t *new_len)
{
    *new_len = 0;
    if (old == nullptr || len < SDB1112_HDR_LEN) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                "Refused an old-format status reply of %u bytes\n", len);
        return nullptr;
    }
    const uint8_t *m = static_cast<const uint8_t *>(old);
    uint32_t version = hm_get_be32(m + 4);
    if (version != 1) {
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_STA, "Cannot process this msg version:%d.\n",
                static_cast<int>(version));
        return nullptr;
    }
    uint32_t op = hm_get_be32(m + 16), status = hm_get_be32(m + 20), client = hm_get_be32(m + 24);
    std::vector<uint8_t> out;
    switch (op) {
    case 2: case 4: case 8: case 10: case 12: case 13: case 14:
        out = sdbapi_encode_bare(op, client, status);
        break;
    case SDBAPI_GET_ACK: {
        uint32_t body_off = hm_get_be32(m + 32), body_len = hm_get_be32(m + 36);
        const uint8_t *value = nullptr;
        uint32_t value_len = 0;
        if (body_len != 0) {
            if (body_off < SDB1112_HDR_LEN || uint64_t(body_off) + body_len > len ||
                body_len < SDB1112_GET_ACK_BODY) {
                cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                        "Refused an old-format get reply: body %u + %u in %u bytes\n", body_off,
                        body_len, len);
                return nullptr;
            }
            value_len = hm_get_be32(m + body_off + B_4104);
            if (uint64_t(SDB1112_GET_ACK_BODY) + value_len > body_len) {
                cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                        "Refused an old-format get reply: value of %u bytes in a %u-byte body\n",
                        value_len, body_len);
                return nullptr;
            }
            value = m + body_off + B_TOKEN;
        }
        out = sdbapi_encode_get_ack(client, status, 0, nullptr, value, value_len);
        if (value_len == 0) // a bare reply still has the get's 44-byte fixed part
            out.resize(SDBAPI_GET_ACK_LEN, 0);
        break;
    }
    default:
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_STA, "Invalid SDBAPI op=%d is requested.\n",
                static_cast<int>(op));
        return nullptr;
    }
    void *copy = hm_alloc(out.size());
    memcpy(copy, out.data(), out.size());
    *new_len = static_cast<uint32_t>(out.size());
    return copy;
}
