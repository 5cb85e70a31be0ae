// CONFP message building and reading (see cdb_confp.h).
#include "cdb/cdb_confp.h"

#include <cerrno>
#include <cstring>

#include "cdb/cdb_lookup.h"
#include "cdb/cdb_wire.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"
#include "utils/core/hm_alloc.h"

using cdb_wire::pad4;

uint32_t confp_get32(const void *msg, size_t off)
{
    return hm_get_be32(static_cast<const unsigned char *>(msg) + off);
}

void confp_put32(void *msg, size_t off, uint32_t v)
{
    hm_put_be32(static_cast<unsigned char *>(msg) + off, v);
}

void confp_add_reply_text(std::vector<uint8_t> &reply, const char *text)
{
    if (text == nullptr || reply.size() != CONFP_HEADER_SIZE)
        return;
    size_t n = strnlen(text, CONFP_TEXT_MAX - 1);
    confp_put32(reply.data(), CONFP_OFF_TEXT_OFFSET, CONFP_HEADER_SIZE);
    confp_put32(reply.data(), CONFP_OFF_TEXT_LENGTH, static_cast<uint32_t>(n + 1));
    reply.insert(reply.end(), text, text + n);
    reply.push_back(0);
}

const char *confp_reply_text(const void *reply, size_t len)
{
    if (reply == nullptr || len < CONFP_HEADER_SIZE)
        return nullptr;
    size_t off = confp_get32(reply, CONFP_OFF_TEXT_OFFSET), n = confp_get32(reply, CONFP_OFF_TEXT_LENGTH);
    if (off < CONFP_HEADER_SIZE || n == 0 || off > len || n > len - off)
        return nullptr;
    const char *text = static_cast<const char *>(reply) + off;
    return text[n - 1] == '\0' ? text : nullptr;
}

bool confp_version_ok(uint32_t version, uint32_t min_version)
{
    return version == CONFP_VERSION || min_version <= CONFP_VERSION;
}

void *alloc_msg(size_t len, uint32_t type)
{
    void *m = hm_alloc(len);
    memset(m, 0, len);
    confp_put32(m, CONFP_OFF_TYPE, type);
    confp_put32(m, CONFP_OFF_VERSION, CONFP_VERSION);
    confp_put32(m, CONFP_OFF_MIN_VERSION, CONFP_MIN_VERSION);
    return m;
}

int cdb_alloc_msg(size_t len, uint32_t type, void **out)
{
    *out = alloc_msg(len, type);
    confp_put32(*out, CONFP_OFF_INCARNATION, config_incarnation);
    return 0;
}

namespace {

uint32_t path_len(const char *p)
{
    return static_cast<uint32_t>(strlen(p) + 1);
}

void put_id(void *m, const cdb_trans_id *id)
{
    if (id)
        memcpy(static_cast<unsigned char *>(m) + CONFP_OFF_ID, id, CDB_TRANS_ID_SIZE);
}

void put_bytes(void *m, size_t off, const void *p, size_t n)
{
    if (n)
        memcpy(static_cast<unsigned char *>(m) + off, p, n);
}

} // namespace

void *confp_build_plain(uint32_t type, const cdb_trans_id *id, size_t *len)
{
    *len = CONFP_HEADER_SIZE;
    void *m = alloc_msg(*len, type);
    put_id(m, id);
    return m;
}

void *confp_build_create(const cdb_trans_id *id, const char *path, const void *value,
                         uint32_t size, size_t *len)
{
    uint32_t pl = path_len(path);
    if (value == nullptr)
        size = 0;
    *len = CONFP_LONG_HEADER + pl + size;
    void *m = alloc_msg(*len, CONFP_CREATE_REQ);
    put_id(m, id);
    confp_put32(m, CONFP_OFF_B, CONFP_LONG_HEADER);
    confp_put32(m, CONFP_OFF_C, pl);
    put_bytes(m, CONFP_LONG_HEADER, path, pl);
    if (size) {
        confp_put32(m, CONFP_OFF_F, CONFP_LONG_HEADER + pl);
        confp_put32(m, CONFP_OFF_G, size);
        put_bytes(m, CONFP_LONG_HEADER + pl, value, size);
    }
    return m;
}

void *confp_build_delete(uint32_t type, const cdb_trans_id *id, const char *path,
                         uint32_t handle_word, size_t *len)
{
    uint32_t pl = path_len(path);
    *len = CONFP_HEADER_SIZE + pl;
    void *m = alloc_msg(*len, type);
    put_id(m, id);
    confp_put32(m, CONFP_OFF_A, CONFP_HEADER_SIZE);
    confp_put32(m, CONFP_OFF_B, pl);
    confp_put32(m, CONFP_OFF_E, handle_word);
    put_bytes(m, CONFP_HEADER_SIZE, path, pl);
    return m;
}

void *confp_build_update(const cdb_trans_id *id, const char *path, uint32_t handle_word,
                         const void *value, uint32_t size, size_t *len)
{
    uint32_t pl = path_len(path);
    if (value == nullptr)
        size = 0;
    *len = CONFP_HEADER_SIZE + pl + size;
    void *m = alloc_msg(*len, CONFP_UPDATE_REQ);
    put_id(m, id);
    confp_put32(m, CONFP_OFF_A, CONFP_HEADER_SIZE);
    confp_put32(m, CONFP_OFF_B, pl);
    confp_put32(m, CONFP_OFF_C, CONFP_HEADER_SIZE + pl);
    confp_put32(m, CONFP_OFF_D, size);
    confp_put32(m, CONFP_OFF_E, handle_word);
    put_bytes(m, CONFP_HEADER_SIZE, path, pl);
    put_bytes(m, CONFP_HEADER_SIZE + pl, value, size);
    return m;
}

void *confp_build_link(uint32_t type, const cdb_trans_id *id, const char *target,
                       const char *source, size_t *len)
{
    // The target path starts inside the header (at word E), so a link
    // message is 8 bytes shorter than header + paths would suggest and ends
    // with 8 zero bytes.
    const uint32_t first = CONFP_OFF_E;
    uint32_t tl = path_len(target), sl = path_len(source);
    *len = CONFP_HEADER_SIZE + tl + sl;
    void *m = alloc_msg(*len, type);
    put_id(m, id);
    confp_put32(m, CONFP_OFF_A, first);
    confp_put32(m, CONFP_OFF_B, tl);
    confp_put32(m, CONFP_OFF_C, first + tl);
    confp_put32(m, CONFP_OFF_D, sl);
    put_bytes(m, first, target, tl);
    put_bytes(m, first + tl, source, sl);
    return m;
}

void *confp_build_lookup(uint32_t type, const char *path, uint32_t word, size_t *len)
{
    uint32_t pl = path_len(path);
    *len = CONFP_LONG_HEADER + pl;
    void *m = alloc_msg(*len, type);
    confp_put32(m, CONFP_OFF_B, CONFP_LONG_HEADER);
    confp_put32(m, CONFP_OFF_C, pl);
    if (type == CONFP_LOOKUP_REQ)
        confp_put32(m, CONFP_OFF_D, word);
    else if (type == CONFP_LOOKUP_LINKS_REQ)
        confp_put32(m, CONFP_OFF_A, word);
    put_bytes(m, CONFP_LONG_HEADER, path, pl);
    return m;
}

void *confp_build_create_callback(const char *path, uint32_t pid, uint32_t lookup_flags,
                                  uint32_t entry, uint32_t flags, size_t *len)
{
    void *m = confp_build_lookup(CONFP_CREATE_CALLBACK_REQ, path, 0, len);
    confp_put32(m, CONFP_OFF_A, pid);
    confp_put32(m, CONFP_OFF_D, lookup_flags);
    confp_put32(m, CONFP_OFF_E, entry);
    confp_put32(m, CONFP_OFF_H, flags);
    return m;
}

void *confp_build_delete_callback(const char *path, uint32_t lookup_flags, uint32_t entry,
                                  size_t *len)
{
    void *m = confp_build_lookup(CONFP_DELETE_CALLBACK_REQ, path, 0, len);
    confp_put32(m, CONFP_OFF_D, lookup_flags);
    confp_put32(m, CONFP_OFF_E, entry);
    return m;
}

void *confp_build_lookup_failure(uint32_t type, uint32_t status, size_t *len)
{
    void *m = nullptr;
    *len = CONFP_LOOKUP_HEADER;
    cdb_alloc_msg(*len, type, &m);
    confp_put32(m, CONFP_OFF_ID, status);
    return m;
}

int cdb_build_lookup_reply(void **out, size_t *len, cl_config_object_set *set, uint32_t type,
                           cl_clogh *log)
{
    uint32_t count = 0;
    for (auto *co = cdb_first<cl_config_object>(set); co; co = co->next) {
        *len += CONFP_OBJECT_RECORD + pad4(co->value ? co->value_size : 0) +
                pad4(co->handle.path_length);
        ++count;
    }
    cdb_alloc_msg(*len, type, out);
    void *m = *out;
    confp_put32(m, CONFP_OFF_ID, 0);
    confp_put32(m, 32, CONFP_LOOKUP_HEADER);
    confp_put32(m, 36, count);
    size_t rec = CONFP_LOOKUP_HEADER;
    for (auto *co = cdb_first<cl_config_object>(set); co; co = co->next) {
        uint32_t vs = co->value ? static_cast<uint32_t>(co->value_size) : 0;
        uint32_t pl = static_cast<uint32_t>(co->handle.path_length);
        size_t voff = rec + CONFP_OBJECT_RECORD;
        size_t poff = voff + pad4(vs);
        size_t next = poff + pad4(pl);
        confp_put32(m, rec + 0, static_cast<uint32_t>(voff));
        confp_put32(m, rec + 4, vs);
        confp_put32(m, rec + 8, static_cast<uint32_t>(poff));
        confp_put32(m, rec + 12, pl);
        confp_put32(m, rec + 24, co->handle.handle_word);
        confp_put32(m, rec + 28, static_cast<uint32_t>(next));
        put_bytes(m, voff, co->value, vs);
        put_bytes(m, poff, co->handle.path_name, pl);
        rec = next;
    }
    while (auto *co = static_cast<cl_config_object *>(cl_list_dequeue(set)))
        cdb_db_delete_co(co, log);
    return 0;
}

int confp_parse_lookup_reply(const void *msg, size_t len, cl_config_object_set *set,
                             cl_clogh *log)
{
    const auto *b = static_cast<const unsigned char *>(msg);
    auto refuse = [&](const char *why) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CDB,
                "Configuration lookup reply of %zu bytes refused: %s\n", len, why);
        return EPROTO;
    };
    if (len < CONFP_LOOKUP_HEADER)
        return refuse("shorter than its header");
    if (uint32_t status = confp_get32(b, CONFP_OFF_ID))
        return static_cast<int>(status);
    uint32_t count = confp_get32(b, 36);
    // First pass: check everything, so that a refused reply adds nothing.
    size_t rec = confp_get32(b, 32);
    for (uint32_t i = 0; i < count; ++i) {
        if (rec < CONFP_LOOKUP_HEADER || rec > len || len - rec < CONFP_OBJECT_RECORD)
            return refuse("object record outside the message");
        size_t voff = confp_get32(b, rec), vs = confp_get32(b, rec + 4);
        size_t poff = confp_get32(b, rec + 8), pl = confp_get32(b, rec + 12);
        size_t next = confp_get32(b, rec + 28);
        if (voff > len || vs > len - voff || poff > len || pl == 0 || pl > len - poff)
            return refuse("value or path outside the message");
        if (b[poff + pl - 1] != 0 || memchr(b + poff, 0, pl) != b + poff + pl - 1)
            return refuse("path not terminated");
        if (!cdb_name_is_literal(reinterpret_cast<const char *>(b + poff)))
            return refuse("bad path");
        if (next > len)
            return refuse("next record past the end");
        if (i + 1 < count && next <= rec)
            return refuse("records do not move forward");
        rec = next;
    }
    rec = confp_get32(b, 32);
    for (uint32_t i = 0; i < count; ++i) {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, reinterpret_cast<const char *>(b + confp_get32(b, rec + 8)));
        co->handle.handle_word = confp_get32(b, rec + 24);
        if (uint32_t vs = confp_get32(b, rec + 4))
            cl_config_set_value(co, b + confp_get32(b, rec), static_cast<int>(vs));
        cl_list_enqueue(set, co);
        rec = confp_get32(b, rec + 28);
    }
    return 0;
}

void *confp_build_callback_req(uint32_t entry, uint32_t phase, const void *desc,
                               uint32_t desc_len, size_t *len)
{
    *len = CONFP_CALLBACK_HEADER + desc_len;
    void *m = alloc_msg(*len, CONFP_CALLBACK_REQ);
    confp_put32(m, CONFP_OFF_DESC_OFFSET, CONFP_CALLBACK_HEADER);
    confp_put32(m, CONFP_OFF_DESC_LENGTH, desc_len);
    confp_put32(m, 28, entry);
    confp_put32(m, 32, phase);
    put_bytes(m, CONFP_CALLBACK_HEADER, desc, desc_len);
    return m;
}

int confp_parse_callback_req(const void *msg, size_t len, uint32_t *entry, uint32_t *phase,
                             const unsigned char **desc, uint32_t *desc_len)
{
    const auto *b = static_cast<const unsigned char *>(msg);
    if (len < CONFP_CALLBACK_HEADER)
        return EPROTO;
    size_t off = confp_get32(b, CONFP_OFF_DESC_OFFSET), dl = confp_get32(b, CONFP_OFF_DESC_LENGTH);
    if (off < CONFP_CALLBACK_HEADER || off > len || dl > len - off)
        return EPROTO;
    *entry = confp_get32(b, 28);
    *phase = confp_get32(b, 32);
    *desc = b + off;
    *desc_len = static_cast<uint32_t>(dl);
    return 0;
}

void *confp_build_callback_rep(uint32_t status, size_t *len)
{
    *len = CONFP_CALLBACK_REP_SIZE;
    void *m = alloc_msg(*len, CONFP_CALLBACK_REP);
    confp_put32(m, CONFP_CALLBACK_REP_STATUS, status);
    return m;
}
