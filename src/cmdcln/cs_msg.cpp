// Command-server message codec (see cs_msg.h). The items of cs_data are
// described once, in the table below, in the order the writer emits them;
// writer, reader and length computation all follow the table.
#include "cmdcln/cs_msg.h"

#include <string.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define CSV CL_MOD_CSV

namespace {

enum Kind { INT, TEXT };

struct ItemField {
    uint32_t type;
    Kind kind;
    size_t offset;
    size_t width;      // text fields: bytes with the NUL
    int32_t none;      // integer fields: the value that is not written
};

#define INT_FIELD(t, f, none) {t, INT, offsetof(cs_data, f), 4, none}
#define TEXT_FIELD(t, f) {t, TEXT, offsetof(cs_data, f), sizeof(cs_data::f), 0}

// Writer order; the reader finds a field by type whatever the order.
constexpr ItemField fields[] = {
    TEXT_FIELD(CS_NODE_NAME, node_name),
    INT_FIELD(CS_NODE_ID, node_id, 0),
    TEXT_FIELD(CS_PKG_NAME, pkg_name),
    INT_FIELD(CS_ITEM6, item6, 0),
    INT_FIELD(CS_PKG_ERROR, pkg_error, CS_PKG_ERROR_NONE),
    TEXT_FIELD(CS_SERVICE_NAME, service_name),
    TEXT_FIELD(CS_ITEM11, item11),
    INT_FIELD(CS_SAFETY_STATE, safety_state, CS_SAFETY_STATE_NONE),
    TEXT_FIELD(CS_STATUS_NAME, status_name),
    INT_FIELD(CS_STATUS_TYPE, status_type, 0),
    INT_FIELD(CS_OBJECT_OFFSET, object_offset, 0),
    INT_FIELD(CS_OBJECT_LEN, object_len, 0),
    TEXT_FIELD(CS_ENVIRONMENT, environment),
    TEXT_FIELD(CS_AUDIT_MSG, audit_msg),
    INT_FIELD(CS_DAEMON_ID, daemon_id, 0),
    TEXT_FIELD(CS_DUMP_FILE, dump_file),
};

const ItemField *field_of(uint32_t type)
{
    for (const ItemField &f : fields)
        if (f.type == type)
            return &f;
    return nullptr;
}

int32_t int_of(const cs_data *rec, const ItemField &f)
{
    int32_t v;
    memcpy(&v, reinterpret_cast<const char *>(rec) + f.offset, 4);
    return v;
}

const char *text_of(const cs_data *rec, const ItemField &f)
{
    return reinterpret_cast<const char *>(rec) + f.offset;
}

// Length of a given text field's item data (with its NUL), 0 when empty.
// A field is NUL-terminated within its width by construction.
uint32_t text_len(const cs_data *rec, const ItemField &f)
{
    const char *s = text_of(rec, f);
    if (s[0] == '\0')
        return 0;
    return static_cast<uint32_t>(strnlen(s, f.width - 1) + 1);
}

bool given(const cs_data *rec, const ItemField &f)
{
    return f.kind == INT ? int_of(rec, f) != f.none : text_of(rec, f)[0] != '\0';
}

} // namespace

const char *cs_op_name(uint32_t op)
{
    switch (op) {
    case PKG_SW_ENABLE_REQ: return "PKG_SW_ENABLE_REQ";
    case PKG_SW_DISABLE_REQ: return "PKG_SW_DISABLE_REQ";
    case PKG_NODE_ENABLE_REQ: return "PKG_NODE_ENABLE_REQ";
    case PKG_NODE_DISABLE_REQ: return "PKG_NODE_DISABLE_REQ";
    case PKG_START_REQ: return "PKG_START_REQ";
    case PKG_HALT_REQ: return "PKG_HALT_REQ";
    case NODE_DISABLE_REQ: return "NODE_DISABLE_REQ";
    case NODE_DISABLE_FORCE_REQ: return "NODE_DISABLE_FORCE_REQ";
    case GET_HEALTH_REQ: return "GET_HEALTH_REQ";
    case SET_SAFETY_REQ: return "SET_SAFETY_REQ";
    case GENERAL_ACK: return "GENERAL_ACK";
    case PKG_ACK: return "PKG_ACK";
    case NODE_ACK: return "NODE_ACK";
    case GET_HEALTH_ACK: return "GET_HEALTH_ACK";
    case WRONG_VERSION_ACK: return "WRONG_VERSION_ACK";
    case BAD_OP_TYPE_ACK: return "BAD_OP_TYPE_ACK";
    case PKG_RESET_RC_REQ: return "PKG_RESET_RC_REQ";
    case STARTRES_REQ: return "STARTRES_REQ";
    case STOPRES_REQ: return "STOPRES_REQ";
    case AUDIT_MSG_REQ: return "AUDIT_MSG_REQ";
    case FR_DUMP_REQ: return "FR_DUMP_REQ";
    case PKG_RELOCATE_REQ: return "PKG_RELOCATE_REQ";
    case PKG_MAINTENANCE_ON_REQ: return "PKG_MAINTENANCE_ON_REQ";
    case PKG_MAINTENANCE_OFF_REQ: return "PKG_MAINTENANCE_OFF_REQ";
    case NODE_DISABLE_DETACH_REQ: return "NODE_DISABLE_DETACH_REQ";
    case PKG_CLEAR_DETACHED_REQ: return "PKG_CLEAR_DETACHED_REQ";
    case PKG_PARALLEL_START_REQ: return "PKG_PARALLEL_START_REQ";
    case PKG_PARALLEL_HALT_REQ: return "PKG_PARALLEL_HALT_REQ";
    case PKG_PARALLEL_SW_ENABLE_REQ: return "PKG_PARALLEL_SW_ENABLE_REQ";
    case PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ: return "PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ";
    default: return "UNKNOWN";
    }
}

void cs_build_hdr(void *hdr, uint32_t op, uint32_t result, uint32_t num_items,
                  uint32_t data_offset, uint32_t data_length)
{
    auto *p = static_cast<uint8_t *>(hdr);
    memset(p, 0, CS_HDR_LEN);
    hm_put_be32(p + 0, op);
    hm_put_be32(p + 4, CS_VERSION);
    hm_put_be32(p + 8, CS_MIN_VERSION);
    hm_put_be32(p + 12, CS_VERSION);
    hm_put_be32(p + 16, CS_VERSION);
    hm_put_be32(p + 20, result);
    hm_put_be32(p + 24, num_items);
    hm_put_be32(p + 28, data_offset);
    hm_put_be32(p + 32, data_length);
    hm_put_be32(p + 36, CS_STYLE_ITEMS);
}

void cs_set_num_items(void *msg, uint32_t num_items)
{
    hm_put_be32(static_cast<uint8_t *>(msg) + 24, num_items);
}

void cs_set_msg_style(void *msg, uint32_t style)
{
    hm_put_be32(static_cast<uint8_t *>(msg) + 36, style);
}

int cs_read_hdr(const void *msg, size_t len, cs_hdr *out)
{
    memset(out, 0, sizeof *out);
    if (msg == nullptr || len < CS_HDR_LEN)
        return CS_CORRUPT;
    auto *p = static_cast<const uint8_t *>(msg);
    out->op = hm_get_be32(p + 0);
    out->version = hm_get_be32(p + 4);
    out->min_version = hm_get_be32(p + 8);
    out->result = hm_get_be32(p + 20);
    out->num_items = hm_get_be32(p + 24);
    out->data_offset = hm_get_be32(p + 28);
    out->data_length = hm_get_be32(p + 32);
    out->msg_style = hm_get_be32(p + 36);
    uint64_t end = uint64_t{out->data_offset} + out->data_length;
    if (end > len)
        return CS_CORRUPT;
    // A region that overlaps the header would read header words as items.
    if (out->data_length > 0 && out->data_offset < CS_HDR_LEN)
        return CS_CORRUPT;
    return 0;
}

void cs_add_to_msg(void *region, uint32_t *pos, uint32_t type, uint32_t len, const void *data)
{
    auto *p = static_cast<uint8_t *>(region) + *pos;
    cs_append_data_msg(data, len, type, p);
    *pos += CS_ITEM_HEAD_LEN + len;
}

void cs_append_data_msg(const void *data, uint32_t len, uint32_t type, void *dest)
{
    auto *p = static_cast<uint8_t *>(dest);
    hm_put_be32(p, type);
    hm_put_be32(p + 4, len);
    if (len > 0)
        memcpy(p + CS_ITEM_HEAD_LEN, data, len);
}

uint32_t cs_data_msg_length(const cs_data *rec)
{
    uint32_t total = 0;
    for (const ItemField &f : fields)
        if (given(rec, f))
            total += CS_ITEM_HEAD_LEN + (f.kind == INT ? 4 : text_len(rec, f));
    return total;
}

void cs_build_msg(const cs_data *rec, void *region, uint32_t region_len, uint32_t *count)
{
    CL_CASSERT(nullptr, CSV, cs_data_msg_length(rec) <= region_len);
    uint32_t pos = 0;
    uint32_t n = 0;
    for (const ItemField &f : fields) {
        if (!given(rec, f))
            continue;
        if (f.kind == INT) {
            uint8_t be[4];
            hm_put_be32(be, static_cast<uint32_t>(int_of(rec, f)));
            cs_add_to_msg(region, &pos, f.type, 4, be);
        } else {
            uint32_t n = text_len(rec, f);
            CL_CASSERT(nullptr, CSV, text_of(rec, f)[n - 1] == '\0');
            cs_add_to_msg(region, &pos, f.type, n, text_of(rec, f));
        }
        ++n;
    }
    *count = n;
}

void cs_init_data(cs_data *rec)
{
    memset(rec, 0, sizeof *rec);
    rec->pkg_error = CS_PKG_ERROR_NONE;
    rec->safety_state = CS_SAFETY_STATE_NONE;
}

int cs_get_data(const uint8_t *region, uint32_t region_len, cs_data *rec, uint32_t *pos,
                uint32_t type, uint32_t version, cl_clogh *log)
{
    uint64_t at = *pos;
    if (region_len < at + 4) {
        cl_clog(log, CL_LOG_ACTION, 2, CSV,
                "command server message corrupt: item length overflows data region.\n");
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "item type %d length has offset,len %d,%ld,  data region length is %d.\n",
                static_cast<int>(type), static_cast<int>(at), 4L, static_cast<int>(region_len));
        return CS_CORRUPT;
    }
    int32_t len = static_cast<int32_t>(hm_get_be32(region + at));
    at += 4;
    cl_clog(log, CL_LOG_ACTION, 5, CSV, "item length= %d \n", len);
    if (len < 0 || at + static_cast<uint64_t>(len) > region_len) {
        cl_clog(log, CL_LOG_ACTION, 2, CSV,
                "command server message corrupt: item data overflows data region.\n");
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "item type %d data has offset,len %d,%d,  data region length is %d.\n",
                static_cast<int>(type), static_cast<int>(at), len, static_cast<int>(region_len));
        return CS_CORRUPT;
    }
    const uint8_t *data = region + at;
    const ItemField *f = field_of(type);
    if (f != nullptr) {
        char *dst = reinterpret_cast<char *>(rec) + f->offset;
        if (f->kind == INT) {
            if (len != 4) {
                cl_clog(log, CL_LOG_ACTION, 2, CSV,
                        "command server message corrupt: integer item type %d has length %d.\n",
                        static_cast<int>(type), len);
                return CS_CORRUPT;
            }
            int32_t v = static_cast<int32_t>(hm_get_be32(data));
            memcpy(dst, &v, 4);
        } else {
            size_t n = static_cast<size_t>(len);
            // A text that fills its field must end in its NUL: cutting it
            // would name another object.
            if (n > f->width || (n == f->width && data[n - 1] != '\0')) {
                cl_clog(log, CL_LOG_ACTION, 2, CSV,
                        "command server message corrupt: text item type %d of %d bytes does "
                        "not fit its field of %d bytes.\n",
                        static_cast<int>(type), len, static_cast<int>(f->width));
                return CS_CORRUPT;
            }
            memset(dst, 0, f->width);
            memcpy(dst, data, n);
            if (type == CS_ENVIRONMENT)
                cl_clog(log, CL_LOG_ACTION, 3, CSV,
                        "msg with environment variables length = %d, environment variables = %s",
                        len, dst);
        }
    } else if (type == CS_PKG_SCR) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CSV,
                "An invalid CS_PKG_SCR parameter was sent to the cmdsrv.  This is no longer "
                "allowed for security reasons\n");
    } else if (version == CS_VERSION) {
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "An item type retrieved from the message is invalid.                         The "
                "item type is (%d).\n",
                static_cast<int>(type));
        return CS_BAD_ITEM;
    } else {
        cl_clog(log, CL_LOG_ACTION, 3, CSV,
                "An unknown item type was retrieved from the message.                         "
                "The version numbers are different, thus this item will                         "
                "be skipped.  The item type is (%d).\n",
                static_cast<int>(type));
    }
    *pos = static_cast<uint32_t>(at + static_cast<uint64_t>(len));
    return 0;
}

int cs_unpack_msg(const void *msg, size_t len, cs_data *rec, cl_clogh *log)
{
    cs_init_data(rec);
    cs_hdr h;
    if (cs_read_hdr(msg, len, &h) != 0) {
        cl_clog(log, CL_LOG_ACTION, 2, CSV,
                "command server message corrupt: %zu bytes received do not hold its header "
                "and data region (offset %u, length %u).\n",
                len, h.data_offset, h.data_length);
        return CS_CORRUPT;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CSV, "num of items %d\n", static_cast<int>(h.num_items));
    const uint8_t *region = static_cast<const uint8_t *>(msg) + h.data_offset;
    uint32_t pos = 0;
    for (uint32_t i = 0; i < h.num_items; i++) {
        if (h.data_length < uint64_t{pos} + 4) {
            cl_clog(log, CL_LOG_ACTION, 2, CSV,
                    "command server message corrupt: type overflows data region.\n");
            cl_clog(log, CL_LOG_ACTION, 3, CSV,
                    "item %d type has offset,len: %d,%ld,  data region length is %d.\n",
                    static_cast<int>(i), static_cast<int>(pos), 4L,
                    static_cast<int>(h.data_length));
            return CS_CORRUPT;
        }
        uint32_t type = hm_get_be32(region + pos);
        pos += 4;
        cl_clog(log, CL_LOG_ACTION, 4, CSV, "item type= %d \n", static_cast<int>(type));
        int r = cs_get_data(region, h.data_length, rec, &pos, type, h.version, log);
        if (r != 0) {
            cl_clog(log, CL_LOG_ACTION, 2, CSV, "Unable to retrieve all data from the message.\n");
            return r;
        }
    }
    return 0;
}

int cs_unpack_appended_msg(const void *object, size_t avail, void *buf, size_t buf_len,
                           uint32_t version)
{
    if (avail < CS_ITEM_HEAD_LEN)
        return CS_CORRUPT;
    auto *p = static_cast<const uint8_t *>(object);
    uint32_t type = hm_get_be32(p);
    uint32_t len = hm_get_be32(p + 4);
    if (len > buf_len || len > avail - CS_ITEM_HEAD_LEN)
        return CS_CORRUPT;
    if (type == CS_OBJECT) {
        memcpy(buf, p + CS_ITEM_HEAD_LEN, len);
        return 0;
    }
    memset(buf, 0, len);
    return version == CS_VERSION ? CS_BAD_ITEM : CS_BAD_OBJECT;
}

void cs_free_msg_ptr(void **msg)
{
    if (msg == nullptr)
        return;
    hm_free(*msg);
    *msg = nullptr;
}

void cs_free_data_ptr(cs_data **rec)
{
    if (rec == nullptr)
        return;
    hm_free(*rec);
    *rec = nullptr;
}
