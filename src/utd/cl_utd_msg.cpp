// Utility-daemon messages and their local-communication form.
#include "utd/cl_utd_msg.h"

#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define UTD_LOG(level, ...) cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, (level), CL_MOD_UTD, __VA_ARGS__)

namespace {

std::string cut(const char *s)
{
    std::string t = s ? s : "";
    if (t.size() > UTD_STRING_LENGTH)
        t.resize(UTD_STRING_LENGTH);
    return t;
}

uint64_t pad4(uint64_t n)
{
    return (n + 3) & ~3ull;
}

const std::string *find_value(const cl_utd_msg *msg, const char *key)
{
    for (const auto &p : msg->pairs)
        if (p.first == key)
            return &p.second;
    return nullptr;
}

// A text of the received form: false when it is outside the data, outside
// 1 to 1023 bytes, or holds a NUL.
bool form_text(const uint8_t *m, uint32_t len, uint32_t off, uint32_t n, std::string *out)
{
    if (n < 1 || n >= UTD_MAX_STRING_LEN || static_cast<uint64_t>(off) + n > len ||
        memchr(m + off, 0, n) != nullptr)
        return false;
    out->assign(reinterpret_cast<const char *>(m + off), n);
    return true;
}

} // namespace

cl_utd_msg *cl_utd_request_msg_create(const char *type)
{
    auto *m = new cl_utd_msg;
    m->type = cut(type);
    return m;
}

cl_utd_msg *cl_utd_reply_msg_create(const char *type, uint32_t status)
{
    cl_utd_msg *m = cl_utd_request_msg_create(type);
    cl_utd_msg_set_ubit32_value(m, UTD_REPLY_STATUS_KEY, status);
    return m;
}

void cl_utd_msg_free(cl_utd_msg **msg)
{
    if (msg == nullptr)
        return;
    delete *msg;
    *msg = nullptr;
}

void cl_utd_msg_set_str_value(cl_utd_msg *msg, const char *key, const char *value)
{
    std::string k = cut(key);
    for (auto &p : msg->pairs)
        if (p.first == k) {
            CL_CASSERT(nullptr, CL_MOD_UTD, k != UTD_REPLY_STATUS_KEY);
            p.second = cut(value);
            return;
        }
    msg->pairs.emplace_back(k, cut(value));
}

void cl_utd_msg_set_ubit32_value(cl_utd_msg *msg, const char *key, uint32_t value)
{
    char text[16];
    snprintf(text, sizeof text, "%d", static_cast<int32_t>(value));
    cl_utd_msg_set_str_value(msg, key, text);
}

void cl_utd_msg_set_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length)
{
    const auto *b = static_cast<const uint8_t *>(bytes);
    msg->lent = nullptr;
    msg->lent_length = 0;
    msg->lent_hold.reset();
    if (b == nullptr || length == 0)
        msg->binary.clear();
    else
        msg->binary.assign(b, b + length);
}

void cl_utd_msg_lend_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length)
{
    msg->binary.clear();
    msg->binary.shrink_to_fit();
    const auto *b = static_cast<const uint8_t *>(bytes);
    msg->lent = b != nullptr && length > 0 ? b : nullptr;
    msg->lent_length = msg->lent != nullptr ? length : 0;
    msg->lent_hold.reset();
}

void cl_utd_msg_lend_held_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length,
                                       void (*release)(void *), void *arg)
{
    cl_utd_msg_lend_binary_value(msg, bytes, length);
    // The deleter runs once, when the last holder lets go.
    std::shared_ptr<void> hold(arg, release);
    if (msg->lent != nullptr)
        msg->lent_hold = std::move(hold);
}

const char *cl_utd_msg_get_msg_type(const cl_utd_msg *msg)
{
    return msg->type.c_str();
}

uint32_t cl_utd_msg_get_ubit32_value(const cl_utd_msg *msg, const char *key)
{
    const std::string *v = find_value(msg, key);
    if (v == nullptr) {
        UTD_LOG(1, "Utility daemon message %s carries no %s\n", msg->type.c_str(), key);
        return 0;
    }
    return static_cast<uint32_t>(strtoll(v->c_str(), nullptr, 10));
}

int cl_utd_msg_read_ubit32(const cl_utd_msg *msg, const char *key, uint32_t *value)
{
    const std::string *v = find_value(msg, key);
    if (v == nullptr) {
        errno = ENOENT;
        return -1;
    }
    if (v->empty() || !(isdigit(static_cast<unsigned char>((*v)[0])) || (*v)[0] == '-')) {
        errno = EINVAL;
        return -1;
    }
    int saved = errno;
    errno = 0;
    char *end = nullptr;
    long long n = strtoll(v->c_str(), &end, 10);
    bool number = errno == 0 && *end == '\0' && n >= INT32_MIN && n <= UINT32_MAX;
    errno = saved;
    if (!number) {
        errno = EINVAL;
        return -1;
    }
    *value = static_cast<uint32_t>(n);
    return 0;
}

uint32_t cl_utd_reply_msg_get_status(const cl_utd_msg *msg)
{
    // A reply that does not say how it went did not succeed: read as 0, it
    // would tell the cluster daemon that a file is on disk that is not.
    uint32_t status = 0;
    if (cl_utd_msg_read_ubit32(msg, UTD_REPLY_STATUS_KEY, &status) == 0)
        return status;
    const std::string *v = find_value(msg, UTD_REPLY_STATUS_KEY);
    UTD_LOG(0, "Reply %s from a utility daemon carries no readable %s (%s); it counts as failed\n",
            msg->type.c_str(), UTD_REPLY_STATUS_KEY, v != nullptr ? v->c_str() : "none");
    return UTD_STATUS_UNREADABLE;
}

const char *cl_utd_msg_get_str_value(const cl_utd_msg *msg, const char *key)
{
    const std::string *v = find_value(msg, key);
    return v ? v->c_str() : nullptr;
}

const void *cl_utd_msg_get_binary_value(const cl_utd_msg *msg, uint32_t *length)
{
    if (msg->lent != nullptr) {
        *length = msg->lent_length;
        return msg->lent;
    }
    *length = static_cast<uint32_t>(msg->binary.size());
    return msg->binary.empty() ? nullptr : msg->binary.data();
}

namespace {

// The form's parts; the bytes are referred to when refer is set, else
// copied into the head. Every byte is written, the padding included.
void encode_parts(const cl_utd_msg *msg, const char *daemon_identifier, bool refer, utd_lcomm_parts *out)
{
    std::string id = daemon_identifier ? daemon_identifier : "";
    uint32_t blen = 0;
    const auto *bytes = static_cast<const uint8_t *>(cl_utd_msg_get_binary_value(msg, &blen));
    uint32_t ilen = static_cast<uint32_t>(id.size()), tlen = static_cast<uint32_t>(msg->type.size());
    uint64_t names_end = UTD_LCOMM_HDR_LEN + static_cast<uint64_t>(ilen) + tlen + blen;
    uint64_t total64 = pad4(names_end);
    for (const auto &p : msg->pairs)
        total64 += pad4(UTD_PAIR_HDR_LEN + p.first.size() + p.second.size());
    // The callers bound the bytes (a file below the frame cap).
    CL_CASSERT(nullptr, CL_MOD_UTD, total64 <= UINT32_MAX);
    uint32_t pairs_at = static_cast<uint32_t>(pad4(names_end)), total = static_cast<uint32_t>(total64);
    uint32_t first_pair = msg->pairs.empty() ? 0 : pairs_at;

    std::vector<uint8_t> &h = out->head;
    h.assign(UTD_LCOMM_HDR_LEN + ilen + tlen + (refer ? 0 : blen), 0);
    uint32_t words[12] = {1, 1, 1, 1, 0, UTD_LCOMM_HDR_LEN, ilen, UTD_LCOMM_HDR_LEN + ilen, tlen,
                          UTD_LCOMM_HDR_LEN + ilen + tlen, blen, first_pair};
    for (int i = 0; i < 12; i++)
        hm_put_be32(h.data() + 4 * i, words[i]);
    memcpy(h.data() + UTD_LCOMM_HDR_LEN, id.data(), ilen);
    memcpy(h.data() + UTD_LCOMM_HDR_LEN + ilen, msg->type.data(), tlen);
    if (!refer && blen > 0)
        memcpy(h.data() + UTD_LCOMM_HDR_LEN + ilen + tlen, bytes, blen);
    out->bytes = refer && blen > 0 ? bytes : nullptr;
    out->bytes_length = refer ? blen : 0;

    // The tail starts at names_end: the padding, then the pairs.
    std::vector<uint8_t> &t = out->tail;
    t.assign(total - names_end, 0);
    uint32_t e = first_pair;
    for (size_t i = 0; i < msg->pairs.size(); i++) {
        const auto &p = msg->pairs[i];
        uint32_t klen = static_cast<uint32_t>(p.first.size()), vlen = static_cast<uint32_t>(p.second.size());
        uint32_t next = e + static_cast<uint32_t>(pad4(UTD_PAIR_HDR_LEN + klen + vlen));
        uint8_t *q = t.data() + (e - names_end);
        hm_put_be32(q, e + UTD_PAIR_HDR_LEN);
        hm_put_be32(q + 4, klen);
        hm_put_be32(q + 8, e + UTD_PAIR_HDR_LEN + klen);
        hm_put_be32(q + 12, vlen);
        hm_put_be32(q + 16, i + 1 < msg->pairs.size() ? next : 0);
        memcpy(q + UTD_PAIR_HDR_LEN, p.first.data(), klen);
        memcpy(q + UTD_PAIR_HDR_LEN + klen, p.second.data(), vlen);
        e = next;
    }
}

} // namespace

uint8_t *utd_create_lcomm_msg_from_utd_msg(const cl_utd_msg *msg, uint32_t *size,
                                          const char *daemon_identifier)
{
    // The bytes are copied once, straight into the buffer.
    utd_lcomm_parts parts;
    encode_parts(msg, daemon_identifier, true, &parts);
    uint32_t total = parts.size();
    auto *m = static_cast<uint8_t *>(hm_alloc(total));
    memcpy(m, parts.head.data(), parts.head.size());
    if (parts.bytes_length > 0)
        memcpy(m + parts.head.size(), parts.bytes, parts.bytes_length);
    if (!parts.tail.empty())
        memcpy(m + parts.head.size() + parts.bytes_length, parts.tail.data(), parts.tail.size());
    *size = total;
    return m;
}

void utd_lcomm_msg_parts(const cl_utd_msg *msg, const char *daemon_identifier, utd_lcomm_parts *out)
{
    bool held = msg->lent != nullptr && msg->lent_hold != nullptr;
    encode_parts(msg, daemon_identifier, held, out);
    out->hold = held ? msg->lent_hold : nullptr;
}

bool utd_lcomm_msg_names(const void *form, uint32_t len, std::string *identifier, std::string *type)
{
    const auto *m = static_cast<const uint8_t *>(form);
    if (m == nullptr || len < UTD_LCOMM_HDR_LEN) {
        UTD_LOG(0, "Utility daemon message of %u bytes refused\n", len);
        return false;
    }
    if (!form_text(m, len, hm_get_be32(m + 20), hm_get_be32(m + 24), identifier) ||
        !form_text(m, len, hm_get_be32(m + 28), hm_get_be32(m + 32), type)) {
        UTD_LOG(0, "Utility daemon message with a bad identifier or type refused\n");
        return false;
    }
    return true;
}

namespace {

cl_utd_msg *decode(const void *form, uint32_t len, bool lend)
{
    std::string id, type;
    if (!utd_lcomm_msg_names(form, len, &id, &type))
        return nullptr;
    const auto *m = static_cast<const uint8_t *>(form);
    uint32_t boff = hm_get_be32(m + 36), blen = hm_get_be32(m + 40);
    if (blen > 0 && static_cast<uint64_t>(boff) + blen > len) {
        UTD_LOG(0, "Utility daemon message %s: bytes outside the message\n", type.c_str());
        return nullptr;
    }
    cl_utd_msg *msg = cl_utd_request_msg_create(type.c_str());
    if (blen > 0 && lend)
        cl_utd_msg_lend_binary_value(msg, m + boff, blen);
    else if (blen > 0)
        msg->binary.assign(m + boff, m + boff + blen);
    uint64_t prev = 0;
    for (uint32_t e = hm_get_be32(m + 44); e > 0;) {
        std::string key, value;
        if (e <= prev || static_cast<uint64_t>(e) + UTD_PAIR_HDR_LEN > len ||
            !form_text(m, len, hm_get_be32(m + e), hm_get_be32(m + e + 4), &key) ||
            !form_text(m, len, hm_get_be32(m + e + 8), hm_get_be32(m + e + 12), &value) ||
            (key == UTD_REPLY_STATUS_KEY && find_value(msg, key.c_str()) != nullptr)) {
            UTD_LOG(0, "Utility daemon message %s: bad pair at %u refused\n", type.c_str(), e);
            cl_utd_msg_free(&msg);
            return nullptr;
        }
        cl_utd_msg_set_str_value(msg, key.c_str(), value.c_str());
        prev = e;
        e = hm_get_be32(m + e + 16);
    }
    return msg;
}

} // namespace

cl_utd_msg *utd_create_utd_msg_from_lcomm_msg(const void *form, uint32_t len)
{
    return decode(form, len, false);
}

cl_utd_msg *utd_view_utd_msg_from_lcomm_msg(const void *form, uint32_t len)
{
    return decode(form, len, true);
}
