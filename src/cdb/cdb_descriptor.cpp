// Transaction descriptor writer and checked reader (layout in
// cdb_descriptor.h). The reader trusts nothing it receives: it walks the
// records strictly forward inside the received length and checks each
// operation's arguments against what the engine will read from them.
#include "cdb/cdb_descriptor.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "cdb/cdb_wire.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

using cdb_wire::pad4;

namespace {

constexpr size_t OP_RECORD = 24;
constexpr size_t ARG_RECORD = 20;

} // namespace

size_t cdb_trans_descriptor_size(const cdb_trans *t)
{
    size_t size = CDB_DESC_HEADER_SIZE;
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        size += 2 * OP_RECORD;
        for (auto *a = cdb_first<cdb_argument>(&op->arguments); a; a = a->next)
            size += 2 * ARG_RECORD + pad4(a->length > 0 ? a->length : 0);
    }
    return size;
}

int cdb_trans_to_descriptor(const cdb_trans *t, void *buf)
{
    auto *base = static_cast<unsigned char *>(buf);
    memset(base, 0, cdb_trans_descriptor_size(t));
    memcpy(base, &t->id, CDB_TRANS_ID_SIZE);
    hm_put_be32(base + 48, static_cast<uint32_t>(t->operations.count));
    hm_put_be32(base + 52, CDB_DESC_HEADER_SIZE);

    size_t off = CDB_DESC_HEADER_SIZE;
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        unsigned char *rec = base + off;
        hm_put_be32(rec, op->kind);
        hm_put_be32(rec + 4, static_cast<uint32_t>(op->arguments.count));
        hm_put_be32(rec + 12, OP_RECORD);
        size_t aoff = off + OP_RECORD;
        for (auto *a = cdb_first<cdb_argument>(&op->arguments); a; a = a->next) {
            unsigned char *ar = base + aoff;
            size_t dlen = a->data && a->length > 0 ? static_cast<size_t>(a->length) : 0;
            hm_put_be32(ar, a->kind);
            hm_put_be32(ar + 8, dlen ? ARG_RECORD : 0);
            hm_put_be32(ar + 12, static_cast<uint32_t>(dlen));
            hm_put_be32(ar + 16, static_cast<uint32_t>(ARG_RECORD + pad4(dlen)));
            unsigned char *data = ar + ARG_RECORD;
            if (dlen && a->kind == CDB_ARG_HANDLE) {
                auto *h = static_cast<const cdb_handle *>(a->data);
                hm_put_be32(data + 16, h->handle_word);
                hm_put_be32(data + 32, static_cast<uint32_t>(h->path_length));
                memcpy(data + CDB_HANDLE_BLOCK_SIZE,
                       static_cast<const char *>(a->data) + CDB_HANDLE_BLOCK_SIZE,
                       dlen - CDB_HANDLE_BLOCK_SIZE);
            } else if (dlen) {
                memcpy(data, a->data, dlen);
            }
            aoff += ARG_RECORD + pad4(dlen);
        }
        hm_put_be32(rec + 20, static_cast<uint32_t>(aoff - off));
        off = aoff;
    }
    return 0;
}

namespace {

struct reader {
    const unsigned char *base;
    size_t len;
    cl_clogh *log;

    int refuse(const char *what, size_t at) const
    {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CDB,
                "cdb_descriptor_to_trans - refused descriptor of %zu bytes: %s at offset %zu\n", len,
                what, at);
        return EINVAL;
    }
};

// Which argument kinds an operation must carry, in order. A create has a
// path and an optional value; the others a fixed list.
bool args_fit(uint32_t kind, const uint32_t *kinds, uint32_t n)
{
    switch (kind) {
    case CDB_OP_CREATE:
        return (n == 1 || n == 2) && kinds[0] == CDB_ARG_PATHNAME &&
               (n == 1 || kinds[1] == CDB_ARG_VALUE);
    case CDB_OP_DELETE:
    case CDB_OP_DELETE_ALL:
        return n == 1 && kinds[0] == CDB_ARG_HANDLE;
    case CDB_OP_LINK:
    case CDB_OP_UNLINK:
        return n == 2 && kinds[0] == CDB_ARG_HANDLE && kinds[1] == CDB_ARG_HANDLE;
    case CDB_OP_UPDATE:
        return n == 2 && kinds[0] == CDB_ARG_HANDLE && kinds[1] == CDB_ARG_VALUE;
    default:
        return false;
    }
}

// Reads one operation record at `off` (inside [off, end)) into `t`.
int read_op(const reader &r, size_t off, size_t end, cdb_trans *t)
{
    const unsigned char *rec = r.base + off;
    uint32_t kind = hm_get_be32(rec);
    uint32_t argc = hm_get_be32(rec + 4);
    uint32_t first = hm_get_be32(rec + 12);
    if (kind < CDB_OP_CREATE || kind > CDB_OP_UPDATE)
        return r.refuse("unknown operation kind", off);
    if (argc > 2)
        return r.refuse("argument count", off);
    if (first < OP_RECORD || first > end - off)
        return r.refuse("first argument offset", off + 12);

    // First pass: check every argument record; second: build them.
    uint32_t kinds[2] = {};
    size_t at[2] = {};
    size_t aoff = off + first;
    for (uint32_t i = 0; i < argc; i++) {
        if (end - aoff < ARG_RECORD)
            return r.refuse("argument record past its operation", aoff);
        const unsigned char *ar = r.base + aoff;
        uint32_t akind = hm_get_be32(ar);
        uint32_t doff = hm_get_be32(ar + 8);
        uint32_t dlen = hm_get_be32(ar + 12);
        uint32_t rlen = hm_get_be32(ar + 16);
        if (akind != CDB_ARG_PATHNAME && akind != CDB_ARG_HANDLE && akind != CDB_ARG_VALUE)
            return r.refuse("unknown argument kind", aoff);
        if (rlen < ARG_RECORD || rlen > end - aoff)
            return r.refuse("argument record length", aoff + 16);
        if (dlen > INT32_MAX)
            return r.refuse("argument data length", aoff + 12);
        if (dlen && (doff < ARG_RECORD || doff > rlen || dlen > rlen - doff))
            return r.refuse("argument data outside its record", aoff + 8);
        const unsigned char *data = ar + doff;
        if (akind == CDB_ARG_PATHNAME && (dlen < 2 || data[dlen - 1] != '\0' || data[0] != '/'))
            return r.refuse("path name", aoff);
        if (akind == CDB_ARG_HANDLE) {
            if (dlen < CDB_HANDLE_BLOCK_SIZE + 2)
                return r.refuse("handle length", aoff);
            uint32_t plen = hm_get_be32(data + 32);
            if (plen != dlen - CDB_HANDLE_BLOCK_SIZE || data[dlen - 1] != '\0' ||
                data[CDB_HANDLE_BLOCK_SIZE] != '/')
                return r.refuse("handle path", aoff);
        }
        kinds[i] = akind;
        at[i] = aoff;
        aoff += rlen;
    }
    if (!args_fit(kind, kinds, argc))
        return r.refuse("arguments do not fit the operation", off);

    cdb_operation *op = cdb_append_operation(t, kind);
    for (uint32_t i = 0; i < argc; i++) {
        const unsigned char *ar = r.base + at[i];
        uint32_t dlen = hm_get_be32(ar + 12);
        const unsigned char *data = ar + hm_get_be32(ar + 8);
        if (kinds[i] == CDB_ARG_HANDLE) {
            cdb_handle h{hm_get_be32(data + 16),
                         const_cast<char *>(reinterpret_cast<const char *>(data) + CDB_HANDLE_BLOCK_SIZE),
                         static_cast<int32_t>(dlen - CDB_HANDLE_BLOCK_SIZE)};
            cdb_add_handle_arg(op, &h, nullptr);
        } else if (kinds[i] == CDB_ARG_PATHNAME) {
            cdb_add_pathname_arg(op, reinterpret_cast<const char *>(data));
        } else {
            cdb_add_value_arg(op, data, static_cast<int>(dlen));
        }
    }
    return 0;
}

} // namespace

int cdb_descriptor_to_trans(const void *desc, size_t len, cdb_trans *t, cl_clogh *log)
{
    reader r{static_cast<const unsigned char *>(desc), len, log};
    if (!desc || len < CDB_DESC_HEADER_SIZE)
        return r.refuse("short header", 0);
    uint32_t count = hm_get_be32(r.base + 48);
    uint32_t first = hm_get_be32(r.base + 52);
    if (count > (len - CDB_DESC_HEADER_SIZE) / OP_RECORD)
        return r.refuse("operation count", 48);
    if (first < CDB_DESC_HEADER_SIZE || first > len)
        return r.refuse("first operation offset", 52);

    auto *keep = cdb_last<cdb_operation>(&t->operations);
    size_t off = first;
    int rc = 0;
    for (uint32_t i = 0; i < count && rc == 0; i++) {
        if (len - off < OP_RECORD) {
            rc = r.refuse("operation record past the end", off);
            break;
        }
        uint32_t rlen = hm_get_be32(r.base + off + 20);
        if (rlen < OP_RECORD || rlen > len - off) {
            rc = r.refuse("operation record length", off + 20);
            break;
        }
        rc = read_op(r, off, off + rlen, t);
        off += rlen;
    }
    if (rc != 0) {
        // Leave the record as it was: drop what this call appended.
        while (cdb_last<cdb_operation>(&t->operations) != keep)
            cdb_destroy_operation(t, cdb_last<cdb_operation>(&t->operations));
    }
    return rc;
}
