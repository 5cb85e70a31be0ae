// Status entry readers and the quorum-server texts (see status_readers.h).
// Each reader names the part it needs and the bytes of its field; Span
// answers whether they are there before anything is read.
#include "cmdutils/status_readers.h"

#include <errno.h>
#include <string.h>

#include "utils/com/cl_com_handle.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

struct Span {
    uint8_t *p = nullptr;
    uint32_t size = 0;
    bool has(uint32_t off, uint32_t len) const { return p && uint64_t(off) + len <= size; }
    uint32_t word(uint32_t off) const { return has(off, 4) ? hm_get_be32(p + off) : 0; }
};

Span global(void *entry)
{
    Span g;
    if (entry == nullptr)
        return g;
    g.p = static_cast<uint8_t *>(pt_get_global(entry));
    g.size = g.p ? pt_get_global_size(entry) : 0;
    return g;
}

// Item index; empty when out of range or not held by the container.
Span item(void *entry, uint32_t index)
{
    Span it;
    if (entry == nullptr || index >= pt_get_num_items(entry))
        return it;
    it.p = static_cast<uint8_t *>(pt_get_item(entry, index));
    it.size = it.p ? pt_get_item_size(entry) : 0;
    return it;
}

// Copies a fixed-size name field (len bytes at off) into out of size
// bytes, terminated.
void copy_name(const Span &part, uint32_t off, uint32_t len, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t n = strnlen(reinterpret_cast<const char *>(part.p + off), len);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, part.p + off, n);
    out[n] = 0;
}

// The checks every cluster-global reader starts with.
int check_cl_global(const Span &g)
{
    if (!g.has(0, 12) || g.word(0) != ST_CL_GLOBAL_TYPE)
        return ENOENT;
    if (g.word(8) > ST_CL_READER_LEVEL)
        return EINVAL;
    return 0;
}

// The checks of a cluster node item; it is empty when the index is out of
// range.
int check_cl_item(void *entry, uint32_t index, Span *it)
{
    *it = item(entry, index);
    if (!it->has(0, 12))
        return EINVAL;
    if (it->word(0) != ST_CL_NODE_TYPE)
        return ENOENT;
    if (it->word(8) > ST_CL_READER_LEVEL)
        return EINVAL;
    return 0;
}

int check_pkg_item(void *entry, uint32_t index, Span *it)
{
    *it = item(entry, index);
    if (!it->has(0, 12) || it->word(8) > ST_PKG_READER_LEVEL)
        return EINVAL;
    return 0;
}

int word_out(const Span &part, uint32_t off, uint32_t *out)
{
    if (!part.has(off, 4))
        return EINVAL;
    *out = part.word(off);
    return 0;
}

} // namespace

// ---- cluster status entry

int get_cl_name(cl_com_handle *clh, void *entry, char *out)
{
    Span g = global(entry);
    if (!g.has(0, 4) || g.word(0) != ST_CL_GLOBAL_TYPE)
        return ENOENT;
    const char *name = cl_com_see_cluster_name(clh);
    strncpy(out, name ? name : "", ST_CL_NAME_LEN - 1);
    out[ST_CL_NAME_LEN - 1] = 0;
    return 0;
}

int get_cl_name2(void *entry, char *out, size_t size)
{
    Span g = global(entry);
    if (int rc = check_cl_global(g))
        return rc;
    if (g.word(4) <= 2)
        return ESRCH;
    if (!g.has(64, ST_CL_NAME_LEN))
        return EINVAL;
    copy_name(g, 64, ST_CL_NAME_LEN, out, size);
    return 0;
}

int get_cl_id(void *entry, uint32_t *out)
{
    Span g = global(entry);
    if (int rc = check_cl_global(g))
        return rc;
    return word_out(g, 16, out);
}

int get_cl_coordinator(void *entry, uint32_t *out)
{
    Span g = global(entry);
    if (int rc = check_cl_global(g))
        return rc;
    return word_out(g, 20, out);
}

uint32_t get_cl_incarnation(void *entry)
{
    return global(entry).word(12);
}

uint32_t get_cl_num_nodes(void *entry)
{
    return entry ? pt_get_num_items(entry) : 0;
}

int get_node_in_cluster(cl_com_handle *clh, void *entry, uint32_t index, char *out)
{
    Span it;
    if (int rc = check_cl_item(entry, index, &it))
        return rc;
    if (!it.has(16, 4))
        return EINVAL;
    return get_cdb_node_name(clh, it.word(16), out);
}

int get_node_status(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_cl_item(entry, index, &it))
        return rc;
    return word_out(it, 20, out);
}

int get_cl_node_id(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_cl_item(entry, index, &it))
        return rc;
    return word_out(it, 16, out);
}

int get_cl_node_name(void *entry, uint32_t index, char *out, size_t size)
{
    Span it;
    if (int rc = check_cl_item(entry, index, &it))
        return rc;
    if (it.word(4) < 2)
        return ESRCH;
    if (!it.has(25, ST_NODE_NAME_LEN))
        return EINVAL;
    copy_name(it, 25, ST_NODE_NAME_LEN, out, size);
    return 0;
}

int get_cl_node_new(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_cl_item(entry, index, &it))
        return rc;
    if (!it.has(24, 1))
        return EINVAL;
    *out = (it.p[24] & 0x1) ? 1 : 0;
    return 0;
}

int get_cm_state(void *entry, uint32_t index, uint32_t *out)
{
    Span it = item(entry, index);
    if (!it.has(0, 4))
        return EINVAL;
    if (it.word(0) != ST_CM_NODE_TYPE)
        return ENOENT;
    return word_out(it, 20, out);
}

// ---- group membership and package status entries

int validate_gms_status_version(void *entry)
{
    Span g = global(entry);
    return g.has(8, 4) && g.word(8) <= ST_GMS_READER_LEVEL ? 0 : EINVAL;
}

int get_gms_state(void *entry, uint32_t *out)
{
    Span g = global(entry);
    if (!g.has(16, 4))
        return EINVAL;
    *out = g.word(16);
    return 0;
}

int validate_pkg_version(void *entry)
{
    Span g = global(entry);
    return g.has(8, 4) && g.word(8) <= ST_PKG_READER_LEVEL ? 0 : EINVAL;
}

int get_pkg_owner(cl_com_handle *clh, void *entry, char *out)
{
    Span g = global(entry);
    if (!g.has(20, 4))
        return EINVAL;
    return get_cdb_node_name(clh, g.word(20), out);
}

uint32_t get_pkg_owner_id(void *entry)
{
    return global(entry).word(20);
}

uint32_t get_pkg_state(void *entry)
{
    return global(entry).word(24);
}

const char *convert_state(uint32_t state)
{
    static const char *const texts[] = {"not owned", "starting", "running", "halting"};
    return state >= 1 && state <= 4 ? texts[state - 1] : "unknown";
}

uint32_t get_pkg_global_flags(void *entry)
{
    return global(entry).word(28);
}

uint32_t get_pkg_num_nodes(void *entry)
{
    return entry ? pt_get_num_items(entry) : 0;
}

int get_p_node_name(cl_com_handle *clh, void *entry, uint32_t index, char *out)
{
    Span it;
    if (int rc = check_pkg_item(entry, index, &it))
        return rc;
    if (!it.has(16, 4))
        return EINVAL;
    return get_cdb_node_name(clh, it.word(16), out);
}

long get_p_node_id(void *, void *entry, uint32_t index)
{
    Span it;
    if (check_pkg_item(entry, index, &it) != 0 || !it.has(16, 4)) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<long>(it.word(16));
}

int get_p_node_local_flags(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_pkg_item(entry, index, &it))
        return rc;
    return word_out(it, 20, out);
}

int get_p_node_local_state(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_pkg_item(entry, index, &it))
        return rc;
    if (it.size <= ST_PKG_OLD_ITEM_SIZE)
        return EINVAL;
    return word_out(it, 24, out);
}

int get_p_node_p_state(void *entry, uint32_t index, uint32_t *out)
{
    Span it;
    if (int rc = check_pkg_item(entry, index, &it))
        return rc;
    if (it.size <= ST_PKG_OLD_ITEM_SIZE) {
        *out = 0;
        return 0;
    }
    return word_out(it, 24, out);
}

// ---- interface, subnet and service status entries

void get_if_status(void *entry, char *name, uint32_t *status)
{
    Span g = global(entry);
    name[0] = 0;
    if (g.has(16, ST_IF_NAME_LEN))
        copy_name(g, 16, ST_IF_NAME_LEN, name, ST_IF_NAME_LEN);
    *status = g.word(32);
}

uint32_t get_subnet_status(void *entry)
{
    return global(entry).word(20);
}

uint32_t get_serv_status(void *entry)
{
    return global(entry).word(28);
}

namespace {

uint32_t restart_field(void *entry, uint32_t off)
{
    Span g = global(entry);
    if (g.word(4) <= 2) {
        if (g.has(off, 4))
            hm_put_be32(g.p + off, 0);
        return 0;
    }
    return g.word(off);
}

} // namespace

uint32_t get_serv_restart_limit(void *entry)
{
    return restart_field(entry, 32);
}

uint32_t get_serv_restart_count(void *entry)
{
    return restart_field(entry, 36);
}

// ---- quorum-server texts

namespace {

struct QsFields {
    bool ok;
    uint32_t version;
    uint16_t status, state;
};

QsFields qs_fields(const void *global, size_t size)
{
    if (global == nullptr || size < 20)
        return {false, 0, 0, 0};
    const uint8_t *g = static_cast<const uint8_t *>(global);
    return {true, hm_get_be32(g + 4), hm_get_be16(g + 16), hm_get_be16(g + 18)};
}

template <size_t N>
const char *pick(const char *const (&table)[N], uint32_t i)
{
    return i < N ? table[i] : "unknown";
}

} // namespace

const char *cf_qs_status(const void *global, size_t size)
{
    static const char *const old_texts[] = {"unknown", "up", "down"};
    static const char *const texts[] = {"unknown", "down", "up", "error",
                                        "error",   "down", "error", "error"};
    QsFields f = qs_fields(global, size);
    if (!f.ok)
        return "unknown";
    return f.version <= 1 ? pick(old_texts, f.status) : pick(texts, f.status);
}

const char *cf_qs_state(const void *global, size_t size)
{
    static const char *const old_texts[] = {
        "unknown",         "unknown",       "down",       "invalid", "error", "unsupported_version",
        "setting_version", "access_denied", "setting_id", "running", "error"};
    static const char *const reasons[] = {"", "error", "error", "access_denied",
                                          "unsupported_version"};
    QsFields f = qs_fields(global, size);
    if (!f.ok)
        return "unknown";
    if (f.version <= 1)
        return pick(old_texts, f.state);
    return f.status == 2 ? "running" : pick(reasons, f.state);
}
