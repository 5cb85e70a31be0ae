// SDBAPI message codec (see sdbapi_msg.h). Builders append parts at a
// running offset; readers check every word, offset and length against the
// received length first. Lookups cost O(entries) both ways.
#include "lcomm/sdbapi_msg.h"

#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <utility>

#include "lcomm/cl_sdb_1112.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

const struct {
    int code;
    const char *text;
} error_texts[] = {
    {6000, "cl_sdb_init has been invoked"},
    {6001, "cl_sdb_init failed"},
    {6002, "Invalid input parameter"},
    {6004, "Unable to send msg to HM daemon"},
    {6006, "Binding of client routine failed"},
    {6007, "Unable to retrieve status info"},
    {6008, "Invalid status value"},
    {6009, "Invalid node name"},
    {6010, "Invalid status type"},
    {6011, "Invalid status name"},
    {6012, "Invalid status value size"},
    {6013, "Entry does not exist"},
    {6014, "Client does not exist"},
    {6015, "Invalid operation"},
    {6016, "Invalid message version"},
    {6017, "Invalid message type"},
    {6018, "Invalid client id"},
    {6019, "Status entry exist in statdb"},
    {6020, "Status entry create failed"},
    {6021, "Status entry delete failed"},
    {6022, "Status entry get failed"},
    {6023, "Status entry set failed"},
    {6024, "Status entry set callback failed"},
    {6025, "Status entry del callback failed"},
    {6026, "Invalid access token"},
    {6027, "Failed to open the connection"},
    {6028, "Failed to initialize client"},
    {6029, "NULL status value returned"},
    {6030, "gethostname failed"},
    {6031, "callback does not exist in cb list"},
    {6032, "Invalid data structure version"},
};

// A message under construction: the fixed part, then parts appended at
// the running offset.
struct Builder {
    std::vector<uint8_t> m;
    explicit Builder(uint32_t fixed) : m(fixed, 0) {}
    void word(uint32_t off, uint32_t v) { hm_put_be32(&m[off], v); }
    uint32_t at() const { return static_cast<uint32_t>(m.size()); }
    // A string, NUL and padding; its offset and length go to the two
    // words. Nothing (both words 0) for NULL.
    void text(const char *s, uint32_t off_word, uint32_t len_word)
    {
        if (s == nullptr)
            return;
        uint32_t n = static_cast<uint32_t>(strlen(s));
        word(off_word, at());
        word(len_word, n + 1);
        size_t start = m.size();
        m.resize(start + sdbapi_padded(n), 0);
        memcpy(&m[start], s, n);
    }
    // Binary bytes, padded to 4 when pad is set.
    void bytes(const void *p, uint32_t n, uint32_t off_word, uint32_t len_word, bool pad)
    {
        if (p == nullptr || n == 0)
            return;
        word(off_word, at());
        word(len_word, n);
        size_t start = m.size();
        m.resize(start + (pad ? (n + 3) & ~3u : n), 0);
        memcpy(&m[start], p, n);
    }
};

Builder start(uint32_t fixed, uint32_t op, uint32_t client_id, uint32_t flags, uint32_t status,
              uint32_t type)
{
    Builder b(fixed);
    uint32_t off = fixed;
    sdbapi_init_hdr(b.m.data(), op, client_id, flags, status, type, nullptr, &off);
    return b;
}

const char *or_empty(const char *s)
{
    return s ? s : "";
}

} // namespace

void sdbapi_init_hdr(void *hdr, uint32_t op, uint32_t client_id, uint32_t flags, uint32_t status,
                     uint32_t type, const char *name, uint32_t *offset)
{
    uint8_t *h = static_cast<uint8_t *>(hdr);
    hm_put_be32(h + SDBAPI_OFF_OP, op);
    hm_put_be32(h + SDBAPI_OFF_MIN_CAST_VERSION, SDBAPI_MIN_CAST_VERSION);
    hm_put_be32(h + SDBAPI_OFF_VERSION, SDBAPI_VERSION);
    hm_put_be32(h + SDBAPI_OFF_CLIENT_ID, client_id);
    hm_put_be32(h + SDBAPI_OFF_FLAGS, flags);
    hm_put_be32(h + SDBAPI_OFF_TYPE, type);
    hm_put_be32(h + SDBAPI_OFF_STATUS, status);
    if (name == nullptr)
        return;
    uint32_t n = static_cast<uint32_t>(strlen(name));
    hm_put_be32(h + SDBAPI_OFF_NAME_OFFSET, *offset);
    hm_put_be32(h + SDBAPI_OFF_NAME_LENGTH, n + 1);
    memset(h + *offset, 0, sdbapi_padded(n));
    memcpy(h + *offset, name, n);
    *offset += sdbapi_padded(n);
}

int sdb_validate_request(const char *name, int type, uint32_t flags)
{
    bool name_ok = (flags & SDBAPI_LOOKUP_ALL_NAMES) || (name != nullptr && name[0] != 0);
    bool type_ok = (flags & SDBAPI_LOOKUP_ALL_TYPES) || (type >= ST_MIN_TYPE && type <= ST_MAX_TYPE);
    if (name_ok && type_ok)
        return 0;
    cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
            "Request for status name %s, type %d, flags 0x%x is invalid\n", or_empty(name), type,
            flags);
    return CL_SDB_E_PARAM;
}

void cl_sdb_error_string(int code, char *buf, size_t size)
{
    if (buf == nullptr || size == 0)
        return;
    for (const auto &e : error_texts)
        if (e.code == code) {
            snprintf(buf, size, "%s", e.text);
            return;
        }
    snprintf(buf, size, "Error number %d", code);
}

std::vector<uint8_t> sdbapi_encode_token_req(uint32_t op, uint32_t client_id, uint32_t flags,
                                             uint32_t type, const char *name, const void *token,
                                             uint32_t token_len)
{
    Builder b = start(SDBAPI_TOKEN_REQ_LEN, op, client_id, flags, 0, type);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    b.bytes(token, token_len, 36, 40, false);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_get_req(uint32_t client_id, uint32_t type, const char *name)
{
    Builder b = start(SDBAPI_HDR_LEN, SDBAPI_GET_REQ, client_id, 0, 0, type);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_set_req(uint32_t op, uint32_t client_id, uint32_t flags,
                                           uint32_t type, const char *name, const void *token,
                                           uint32_t token_len, const void *value,
                                           uint32_t value_len)
{
    Builder b = start(SDBAPI_SET_REQ_LEN, op, client_id, flags, 0, type);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    b.bytes(token, token_len, 36, 40, true);
    b.bytes(value, value_len, 44, 48, false);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_set_cb_req(uint32_t client_id, uint32_t flags, uint32_t type,
                                              const char *name, uint32_t priority,
                                              uint32_t sync_timeout, const char *client_name)
{
    Builder b = start(SDBAPI_SET_CB_REQ_LEN, SDBAPI_SET_CB_REQ, client_id, flags, 0, type);
    b.word(36, priority);
    b.word(40, sync_timeout);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    b.text(client_name, 44, 48);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_del_cb_req(uint32_t client_id, uint32_t flags, uint32_t type,
                                              const char *name, uint32_t priority)
{
    Builder b = start(SDBAPI_DEL_CB_REQ_LEN, SDBAPI_DEL_CB_REQ, client_id, flags, 0, type);
    b.word(36, priority);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_bare(uint32_t op, uint32_t client_id, uint32_t status)
{
    return std::move(start(SDBAPI_HDR_LEN, op, client_id, 0, status, 0).m);
}

std::vector<uint8_t> sdbapi_encode_get_ack(uint32_t client_id, uint32_t status, uint32_t type,
                                           const char *name, const void *value,
                                           uint32_t value_len)
{
    Builder b = start(SDBAPI_GET_ACK_LEN, SDBAPI_GET_ACK, client_id, 0, status, type);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    b.bytes(value, value_len, 36, 40, false);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_cb_msg(const sdbapi_cb_fields &f, const char *name,
                                          const void *value, uint32_t value_len)
{
    Builder b = start(SDBAPI_CB_MSG_LEN, SDBAPI_CB_MSG, f.client_id, f.flags, 0, f.type);
    b.word(SDBAPI_OFF_VERSION, f.version);
    b.word(44, f.priority);
    b.word(52, f.sequence);
    b.word(56, f.change_time);
    b.text(name, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH);
    b.bytes(value, value_len, 36, 40, false);
    return std::move(b.m);
}

std::vector<uint8_t> sdbapi_encode_lookup_ack(uint32_t client_id, uint32_t status,
                                              uint32_t version, cl_list *results)
{
    Builder b = start(SDBAPI_LOOKUP_LEN, SDBAPI_LOOKUP_ACK, client_id, 0, status, 0);
    b.word(SDBAPI_OFF_VERSION, version);
    uint32_t n = results ? static_cast<uint32_t>(results->count) : 0;
    b.word(36, n);
    if (n == 0)
        return std::move(b.m);
    b.word(40, SDBAPI_LOOKUP_LEN);
    b.m.resize(SDBAPI_LOOKUP_LEN + 4 * n, 0);
    uint32_t i = 0;
    for (cl_list_node *p = results->first; p != nullptr; p = p->next, i++) {
        auto *r = reinterpret_cast<cl_sdb_lookup_result *>(p);
        uint32_t e = b.at();
        b.word(SDBAPI_LOOKUP_LEN + 4 * i, e);
        b.m.resize(e + SDBAPI_LOOKUP_ACK_ENTRY_LEN, 0);
        b.word(e + 8, r->type);
        b.word(e + 20, r->change_time);
        b.text(r->name, e, e + 4);
        b.bytes(r->value, r->value_length, e + 12, e + 16, true);
    }
    return std::move(b.m);
}

uint32_t sdbapi_word(const void *msg, uint32_t len, uint32_t off)
{
    if (msg == nullptr || static_cast<uint64_t>(off) + 4 > len)
        return 0;
    return hm_get_be32(static_cast<const uint8_t *>(msg) + off);
}

bool sdbapi_part(const void *msg, uint32_t len, uint32_t off_word, uint32_t len_word,
                 const uint8_t **part, uint32_t *part_len)
{
    *part = nullptr;
    *part_len = 0;
    if (static_cast<uint64_t>(off_word) + 4 > len || static_cast<uint64_t>(len_word) + 4 > len)
        return false;
    uint32_t off = sdbapi_word(msg, len, off_word);
    uint32_t n = sdbapi_word(msg, len, len_word);
    if (n == 0)
        return true;
    if (off == 0 || static_cast<uint64_t>(off) + n > len)
        return false;
    *part = static_cast<const uint8_t *>(msg) + off;
    *part_len = n;
    return true;
}

bool sdbapi_text(const void *msg, uint32_t len, uint32_t off_word, uint32_t len_word,
                 const char **text)
{
    const uint8_t *p;
    uint32_t n;
    *text = nullptr;
    if (!sdbapi_part(msg, len, off_word, len_word, &p, &n))
        return false;
    if (p == nullptr)
        return true;
    if (p[n - 1] != 0)
        return false;
    *text = reinterpret_cast<const char *>(p);
    return true;
}

int sdbapi_check_reply(const void *msg, uint32_t len, void **converted, uint32_t *converted_len)
{
    if (converted)
        *converted = nullptr;
    if (msg == nullptr || len < SDBAPI_HDR_LEN) {
        cl_clog(nullptr, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_STA,
                "Refused a status database reply of %u bytes\n", len);
        return CL_SDB_E_OP;
    }
    const void *m = msg;
    uint32_t mlen = len;
    void *conv = nullptr;
    if (sdbapi_word(msg, len, SDBAPI_OFF_VERSION) == SDBAPI_VERSION_1112) {
        conv = cl_sdb_convert_1112_msg(msg, len, &mlen);
        if (conv == nullptr)
            return CL_SDB_E_VERSION;
        m = conv;
    }
    int rc;
    uint32_t op = sdbapi_word(m, mlen, SDBAPI_OFF_OP);
    if (sdbapi_word(m, mlen, SDBAPI_OFF_MIN_CAST_VERSION) >= SDBAPI_NEWER_MIN_CAST)
        rc = CL_SDB_E_VERSION;
    else if (op == 2 || op == 4 || op == 6 || op == 8 || op == 10 || op == 12 || op == 13 ||
             op == 14 || op == 17 || op == 19)
        rc = static_cast<int>(sdbapi_word(m, mlen, SDBAPI_OFF_STATUS));
    else
        rc = CL_SDB_E_OP;
    if (conv != nullptr && converted != nullptr) {
        *converted = conv;
        *converted_len = mlen;
    } else {
        hm_free(conv);
    }
    return rc;
}

// ---- lookups

void cl_sdb_add_lookup_request(uint32_t type, const char *name, uint32_t flags, cl_list *requests)
{
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_STA, "Adding lookup request type %d, name %s, flags 0x%x\n",
            static_cast<int>(type), name ? name : "null", flags);
    CL_CASSERT(nullptr, CL_MOD_STA, sdb_validate_request(name, static_cast<int>(type), flags) == 0);
    auto *r = static_cast<cl_sdb_lookup_request *>(cl_list_add(requests, sizeof(cl_sdb_lookup_request)));
    r->type = type;
    r->name = name ? hm_strdup(name) : nullptr;
    r->flags = flags;
}

void cl_sdb_free_lookup_requests(cl_list *requests)
{
    if (requests == nullptr)
        return;
    while (auto *r = static_cast<cl_sdb_lookup_request *>(cl_list_dequeue(requests))) {
        hm_free(r->name);
        hm_free(r);
    }
}

void cl_sdb_results_free_entry(cl_sdb_lookup_result *r)
{
    if (r == nullptr)
        return;
    hm_free(r->name);
    hm_free(r->value);
    hm_free(r);
}

void cl_sdb_free_lookup_results(cl_list *results)
{
    if (results == nullptr)
        return;
    while (auto *r = static_cast<cl_sdb_lookup_result *>(cl_list_dequeue(results)))
        cl_sdb_results_free_entry(r);
}

void cl_sdb_results_free_entry_list(cl_list *results)
{
    cl_sdb_free_lookup_results(results);
}

int cl_sdb_add_result(cl_list *results, uint32_t node_id, const char *name, uint32_t type,
                      uint32_t change_time, const void *value, uint32_t value_length)
{
    auto *r = static_cast<cl_sdb_lookup_result *>(cl_list_add(results, sizeof(cl_sdb_lookup_result)));
    r->type = type;
    r->name = name ? hm_strdup(name) : nullptr;
    r->node_id = node_id;
    r->change_time = change_time;
    if (value != nullptr && value_length > 0) {
        r->value = hm_alloc(value_length);
        memcpy(r->value, value, value_length);
        r->value_length = value_length;
    }
    return 0;
}

void cl_sdb_fill_in_lookup_request_entry(const cl_sdb_lookup_request *req, void *msg,
                                         uint32_t bufsize, uint32_t *offset)
{
    uint8_t *m = static_cast<uint8_t *>(msg);
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_STA,
            "Filling in lookup req entry: req %p, buf %p, bufsize %d, offset %u\n",
            static_cast<const void *>(req), msg, static_cast<int>(bufsize), *offset);
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_STA, "req->sdb_name %s, req->type %d, req->flags 0x%x\n",
            req->name ? req->name : "null", static_cast<int>(req->type), req->flags);
    uint32_t e = *offset;
    uint32_t n = req->name ? static_cast<uint32_t>(strlen(req->name)) : 0;
    CL_CASSERT(nullptr, CL_MOD_STA,
               static_cast<uint64_t>(e) + SDBAPI_LOOKUP_REQ_ENTRY_LEN + (req->name ? sdbapi_padded(n) : 0) <= bufsize);
    hm_put_be32(m + e + 8, req->type);
    hm_put_be32(m + e + 12, req->flags);
    *offset += SDBAPI_LOOKUP_REQ_ENTRY_LEN;
    if (req->name == nullptr) {
        hm_put_be32(m + e, 0);
        hm_put_be32(m + e + 4, 0);
        return;
    }
    hm_put_be32(m + e, *offset);
    hm_put_be32(m + e + 4, n + 1);
    memcpy(m + *offset, req->name, n);
    *offset += sdbapi_padded(n);
}

void *cl_sdb_build_lookup_request_msg(cl_list *requests, uint32_t client_id, uint32_t *size,
                                      cl_clogh *log)
{
    CL_CASSERT(log, CL_MOD_STA, requests != nullptr && requests->count > 0);
    uint32_t count = static_cast<uint32_t>(requests->count);
    cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_STA, "building lookup req msg: requests %p, #requests %d, client %d\n",
            static_cast<void *>(requests), static_cast<int>(count), static_cast<int>(client_id));
    uint64_t total = SDBAPI_LOOKUP_LEN + uint64_t(4 + SDBAPI_LOOKUP_REQ_ENTRY_LEN) * count;
    for (cl_list_node *p = requests->first; p != nullptr; p = p->next) {
        auto *r = reinterpret_cast<cl_sdb_lookup_request *>(p);
        if (r->name)
            total += sdbapi_padded(static_cast<uint32_t>(strlen(r->name)));
    }
    CL_CASSERT(log, CL_MOD_STA, total <= UINT32_MAX);
    uint32_t sz = static_cast<uint32_t>(total);
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_STA, "Alocating %u bytes for lookup request message\n", sz);
    uint8_t *m = static_cast<uint8_t *>(hm_alloc(sz));
    memset(m, 0, sz);
    uint32_t off = SDBAPI_LOOKUP_LEN;
    sdbapi_init_hdr(m, SDBAPI_LOOKUP_REQ, client_id, 0, 0, 0, nullptr, &off);
    cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_STA, "# requests %d, offset %u\n", static_cast<int>(count), off);
    hm_put_be32(m + 36, count);
    hm_put_be32(m + 40, SDBAPI_LOOKUP_LEN);
    off = SDBAPI_LOOKUP_LEN + 4 * count;
    uint32_t i = 0;
    for (cl_list_node *p = requests->first; p != nullptr; p = p->next, i++) {
        hm_put_be32(m + SDBAPI_LOOKUP_LEN + 4 * i, off);
        cl_sdb_fill_in_lookup_request_entry(reinterpret_cast<cl_sdb_lookup_request *>(p), m, sz, &off);
    }
    *size = sz;
    sdb_log_lookup_req_msg(log, CL_LOG_ACTION, 5, m, sz);
    return m;
}

int cl_sdb_parse_lookup_reply(const void *msg, uint32_t size, uint32_t node_id, cl_list *results,
                              cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_STA, "lookup reply %p, size %u\n", msg, size);
    if (msg == nullptr || size < SDBAPI_LOOKUP_LEN) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                "cl_sdb_parse_lookup_reply: reply of %u bytes is shorter than its %d-byte header\n",
                size, SDBAPI_LOOKUP_LEN);
        return CL_SDB_E_OP;
    }
    sdb_log_lookup_result_msg(log, CL_LOG_ACTION, 5, msg, size);
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    uint32_t num = sdbapi_word(m, size, 36);
    uint32_t array = sdbapi_word(m, size, 40);
    bool times = sdbapi_word(m, size, SDBAPI_OFF_VERSION) >= SDBAPI_CHANGE_TIME_VERSION;
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_STA, "ack entry offsets %d\n", static_cast<int>(array));
    for (uint32_t i = 0; i < num; i++) {
        uint64_t word_at = uint64_t(array) + 4ull * i;
        if (word_at + 4 > size) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                    "cl_sdb_parse_lookup_reply: entry #%u offset lies beyond the %u-byte message\n",
                    i, size);
            return CL_SDB_E_OP;
        }
        uint32_t e = hm_get_be32(m + word_at);
        if (uint64_t(e) + SDBAPI_LOOKUP_ACK_ENTRY_LEN > size) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                    "cl_sdb_parse_lookup_reply: entry exceeds message: %u + %d > %u\n", e,
                    SDBAPI_LOOKUP_ACK_ENTRY_LEN, size);
            return CL_SDB_E_OP;
        }
        uint32_t type = hm_get_be32(m + e + 8);
        uint32_t ctime = times ? hm_get_be32(m + e + 20) : 0;
        uint32_t name_off = hm_get_be32(m + e), name_len = hm_get_be32(m + e + 4);
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_STA, "entry #%d: offset %d, node %u, type %u\n",
                static_cast<int>(i), static_cast<int>(e), node_id, type);
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_STA, "entry #%d: name_offset %u, length %u\n",
                static_cast<int>(i), name_off, name_len);
        const char *name = nullptr;
        if (name_len != 0) {
            if (uint64_t(name_off) + name_len > size) {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                        "cl_sdb_parse_lookup_reply: name exceeds message: %u + %u > %u\n", name_off,
                        name_len, size);
                return CL_SDB_E_OP;
            }
            if (m[name_off + name_len - 1] != 0) {
                cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                        "cl_sdb_parse_lookup_reply: name not terminated\n");
                return CL_SDB_E_OP;
            }
            name = reinterpret_cast<const char *>(m + name_off);
        }
        uint32_t value_off = hm_get_be32(m + e + 12), value_len = hm_get_be32(m + e + 16);
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_STA, "entry #%d: value_offset %u, length %u\n",
                static_cast<int>(i), value_off, value_len);
        if (value_len != 0 && uint64_t(value_off) + value_len > size) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_STA,
                    "cl_sdb_parse_lookup_reply: value exceeds message: %u + %u > %u\n", value_off,
                    value_len, size);
            return CL_SDB_E_OP;
        }
        cl_sdb_add_result(results, node_id, name, type, ctime, value_len ? m + value_off : nullptr,
                          value_len);
    }
    return 0;
}

// ---- logging

void sdb_log_sdbapi_hdr(cl_clogh *log, int category, int level, const void *msg, uint32_t len)
{
    const uint8_t *m = static_cast<const uint8_t *>(msg);
    cl_clog(log, category, level, CL_MOD_STA,
            "sdbapi_hdr: op %u, min_cast_version %u, version %u, client_id %u\n",
            sdbapi_word(m, len, 0), sdbapi_word(m, len, 4), sdbapi_word(m, len, 8),
            sdbapi_word(m, len, 12));
    cl_clog(log, category, level, CL_MOD_STA,
            "   flags 0x%x, type %u, name_offset %u, name_length %u, status %u\n",
            sdbapi_word(m, len, 16), sdbapi_word(m, len, 20), sdbapi_word(m, len, 24),
            sdbapi_word(m, len, 28), sdbapi_word(m, len, 32));
    const char *name;
    if (sdbapi_text(m, len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &name) && name)
        cl_clog(log, category, level, CL_MOD_STA, "   name %s\n", name);
    else
        cl_clog(log, category, level, CL_MOD_STA, "\n");
}

void sdb_log_lookup_req_msg(cl_clogh *log, int category, int level, const void *msg,
                            uint32_t len)
{
    cl_clog(log, category, level, CL_MOD_STA, "sdbapi_lookup_req: %p\n", msg);
    sdb_log_sdbapi_hdr(log, category, level, msg, len);
    uint32_t num = sdbapi_word(msg, len, 36), array = sdbapi_word(msg, len, 40);
    cl_clog(log, category, level, CL_MOD_STA, "    num_entries: %u, entry_offsets: %u\n", num, array);
    for (uint32_t i = 0; i < num && uint64_t(array) + 4ull * i + 4 <= len; i++) {
        uint32_t e = sdbapi_word(msg, len, array + 4 * i);
        if (uint64_t(e) + SDBAPI_LOOKUP_REQ_ENTRY_LEN > len)
            break;
        cl_clog(log, category, level, CL_MOD_STA, "sdbapi_lookup_req_entry #%d: offset %u\n",
                static_cast<int>(i), e);
        cl_clog(log, category, level, CL_MOD_STA,
                "sdbapi_lookup_req_entry: name_offset=%u, name_length=%u\n",
                sdbapi_word(msg, len, e), sdbapi_word(msg, len, e + 4));
        const char *name;
        int type = static_cast<int>(sdbapi_word(msg, len, e + 8));
        uint32_t flags = sdbapi_word(msg, len, e + 12);
        if (sdbapi_text(msg, len, e, e + 4, &name) && name)
            cl_clog(log, category, level, CL_MOD_STA, "    type=%d, flags=0x%x, name=%s\n", type,
                    flags, name);
        else
            cl_clog(log, category, level, CL_MOD_STA, "    type=%d, flags=0x%x\n", type, flags);
    }
}

void sdb_log_lookup_result_msg(cl_clogh *log, int category, int level, const void *msg,
                               uint32_t len)
{
    cl_clog(log, category, level, CL_MOD_STA, "sdbapi_lookup_result: %p\n", msg);
    sdb_log_sdbapi_hdr(log, category, level, msg, len);
    uint32_t num = sdbapi_word(msg, len, 36), array = sdbapi_word(msg, len, 40);
    cl_clog(log, category, level, CL_MOD_STA, "    num_entries %u, entry_offsets %u\n", num, array);
    for (uint32_t i = 0; i < num && uint64_t(array) + 4ull * i + 4 <= len; i++) {
        uint32_t e = sdbapi_word(msg, len, array + 4 * i);
        if (uint64_t(e) + SDBAPI_LOOKUP_ACK_ENTRY_LEN > len)
            break;
        cl_clog(log, category, level, CL_MOD_STA, "sdbapi_lookup_ack_entry #%d: offset %u\n",
                static_cast<int>(i), e);
        cl_clog(log, category, level, CL_MOD_STA,
                "sdbapi_lookup_ack_entry: name_offset=%u, name_length=%u\n",
                sdbapi_word(msg, len, e), sdbapi_word(msg, len, e + 4));
        const char *name;
        uint32_t type = sdbapi_word(msg, len, e + 8);
        if (sdbapi_text(msg, len, e, e + 4, &name) && name)
            cl_clog(log, category, level, CL_MOD_STA, "    type=%u, name=%s\n", type, name);
        else
            cl_clog(log, category, level, CL_MOD_STA, "    type=%d\n", static_cast<int>(type));
        cl_clog(log, category, level, CL_MOD_STA, "    value_offset %u, value_length %u\n",
                sdbapi_word(msg, len, e + 12), sdbapi_word(msg, len, e + 16));
    }
}
