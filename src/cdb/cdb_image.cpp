// Database image writer and checked reader (layout in cdb_image.h).
//
// The reader checks the header, the version words and the CRC, then walks
// every object and link record once without touching the tree: each record
// must lie inside total_length, records must move strictly forward, and
// every path must be NUL-terminated inside the image. Only an image that
// passes is loaded, so a damaged one is refused whole.
#include "cdb/cdb_image.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_errno.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "cdb/cdb_wire.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/crc.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

using cdb_wire::pad4;

namespace {

constexpr uint32_t OBJ_RECORD = 28;
constexpr uint32_t LINK_RECORD = 12;

// The tree as a prepared transaction will leave it once committed (see
// cdb_db_mem_to_flat_committed): objects being deleted are gone, staged
// values are in place, and the sources of the transaction's link and
// unlink operations have the out-links the commit will give them. Null
// for the tree as it is.
struct committed_view {
    std::unordered_map<const cdbo *, std::vector<cdbo *>> links;

    static bool gone(const cdbo *o) { return (o->flags & CDBO_DELETING) != 0; }
};

const cl_config_object *value_of(const cdbo *o, const committed_view *v)
{
    return v && o->staged ? o->staged : o->co;
}

// Calls f(target) for each out-link of o in the image's order.
template <class F>
void for_each_link(const cdbo *o, const committed_view *v, F f)
{
    if (v) {
        auto it = v->links.find(o);
        if (it != v->links.end()) {
            for (cdbo *t : it->second)
                if (!committed_view::gone(t))
                    f(t);
            return;
        }
    }
    for (cdbo_x *x = cdb_first_x(&o->out_links); x; x = x->next)
        if (!v || !committed_view::gone(x->obj))
            f(x->obj);
}

size_t image_size(const cdbo *o, const committed_view *v)
{
    size_t n = OBJ_RECORD + pad4(o->co->handle.path_length) + pad4(value_of(o, v)->value_size);
    for_each_link(o, v, [&](const cdbo *t) { n += LINK_RECORD + pad4(t->co->handle.path_length); });
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        if (!v || !committed_view::gone(c))
            n += image_size(c, v);
    return n;
}

struct writer {
    unsigned char *base;
    size_t off;
    size_t last_record = 0;
    cl_clogh *log;
    const committed_view *view = nullptr;
    bool trace_objects = true; // the level-6 line per object and link
    std::unordered_map<const cdbo *, uint32_t> *records = nullptr; // object -> its record's offset

    void object(const cdbo *o)
    {
        const cl_config_object *co = value_of(o, view);
        size_t rec = off;
        if (last_record)
            hm_put_be32(base + last_record, static_cast<uint32_t>(rec));
        last_record = rec;
        if (records)
            records->emplace(o, static_cast<uint32_t>(rec));
        size_t path_off = rec + OBJ_RECORD;
        size_t value_off = path_off + pad4(co->handle.path_length);
        hm_put_be32(base + rec + 4, co->handle.handle_word);
        hm_put_be32(base + rec + 8, static_cast<uint32_t>(path_off));
        hm_put_be32(base + rec + 12, static_cast<uint32_t>(co->handle.path_length));
        hm_put_be32(base + rec + 16, static_cast<uint32_t>(value_off));
        hm_put_be32(base + rec + 20, static_cast<uint32_t>(co->value_size));
        memcpy(base + path_off, co->handle.path_name, co->handle.path_length);
        if (co->value_size > 0)
            memcpy(base + value_off, co->value, co->value_size);
        if (trace_objects) {
            LOG(log, CL_LOG_ACTION, 6, "Adding object %s to flat format.\n", o->path);
            LOG(log, CL_LOG_ACTION, 6, "  path_offset: %d, path_length: %d, value_offset: %d, value_length: %d\n",
                static_cast<int>(path_off), co->handle.path_length, static_cast<int>(value_off),
                co->value_size);
        }
        off = value_off + pad4(co->value_size);
        size_t prev_link = 0;
        for_each_link(o, view, [&](const cdbo *target) {
            const cdb_handle &t = target->co->handle;
            if (trace_objects)
                LOG(log, CL_LOG_ACTION, 6, "  Object %s is linked to object %s.\n", o->path, target->path);
            hm_put_be32(base + (prev_link ? prev_link : rec + 24), static_cast<uint32_t>(off));
            prev_link = off;
            hm_put_be32(base + off + 4, static_cast<uint32_t>(off + LINK_RECORD));
            hm_put_be32(base + off + 8, static_cast<uint32_t>(t.path_length));
            memcpy(base + off + LINK_RECORD, t.path_name, t.path_length);
            off += LINK_RECORD + pad4(t.path_length);
            if (trace_objects)
                LOG(log, CL_LOG_ACTION, 6, "  added link %s\n", target->path);
        });
        if (!prev_link && trace_objects)
            LOG(log, CL_LOG_ACTION, 6, "  Object %s is not linked to any other objects.\n", o->path);
        for (cdbo *c = cdb_first_child(o); c; c = c->next)
            if (!view || !committed_view::gone(c))
                object(c);
    }
};

// The image of the tree under `view` with this data version; without
// trace_objects, no line per object. With records, each object's record
// offset goes there, and *reg gets the CRC register (the field 0).
void make_image(const cdbo *root, const committed_view *view, uint32_t data_version, void **out, size_t *out_size,
                cl_clogh *log, bool trace_objects = true,
                std::unordered_map<const cdbo *, uint32_t> *records = nullptr, uint32_t *reg = nullptr)
{
    size_t size = CDB_IMAGE_HEADER_SIZE + image_size(root, view);
    auto *base = static_cast<unsigned char *>(hm_alloc(size));
    hm_put_be32(base, CDB_IMAGE_MAGIC);
    hm_put_be32(base + 4, data_version);
    hm_put_be32(base + 8, CDB_IMAGE_FORMAT);
    hm_put_be32(base + 12, CDB_IMAGE_COMPAT);
    hm_put_be32(base + 20, CDB_IMAGE_HEADER_SIZE);
    hm_put_be32(base + 24, static_cast<uint32_t>(size));
    cdb_format_version = CDB_IMAGE_FORMAT;
    LOG(log, CL_LOG_ACTION, 3,
        "MtoF - flat header info: magic_number=%d format_version=%d data_version=%d length=%d\n",
        static_cast<int>(CDB_IMAGE_MAGIC), CDB_IMAGE_FORMAT, static_cast<int>(data_version),
        static_cast<int>(size));
    writer w{base, CDB_IMAGE_HEADER_SIZE, 0, log, view, trace_objects, records};
    w.object(root);
    if (w.off != size)
        CL_CABORT(CL_MOD_CDB, "ntohl(flat_hdr->total_length) <= current_offset");
    uint32_t full = crc_register(0xFFFFFFFFu, size, base);
    if (reg)
        *reg = full;
    unsigned crc = full & 0xFFFF;
    hm_put_be32(base + 16, crc);
    LOG(log, CL_LOG_ACTION, 3, "MtoF - flat header info (2): length=%d offset=%d crc=%d\n",
        static_cast<int>(size), static_cast<int>(w.off), static_cast<int>(crc));
    *out = base;
    *out_size = size;
}

// The image of the tree as last committed, kept by the commit that made
// it (cdb_image_committed), and the one the prepared transaction's commit
// would leave. Records are shared between an image and the one patched
// from it (the same layout).
struct kept_image {
    bool valid = false;
    uint64_t generation = 0; // cdb_tree_generation it shows (kept) or was made from (pending)
    std::vector<unsigned char> bytes;
    uint32_t reg = 0; // CRC register over bytes with the CRC field 0
    std::shared_ptr<const std::unordered_map<const cdbo *, uint32_t>> records;
};
kept_image kept, pending;

// Takes the kept image's bytes at [at, at + len) to new_bytes, with the
// register following.
void patch(std::vector<unsigned char> &b, uint32_t &reg, size_t at, const unsigned char *new_bytes, size_t len)
{
    std::vector<unsigned char> d(len);
    bool changed = false;
    for (size_t i = 0; i < len; i++) {
        d[i] = b[at + i] ^ new_bytes[i];
        changed |= d[i] != 0;
    }
    if (!changed)
        return;
    reg ^= crc_register_zeros(crc_register(0, len, d.data()), b.size() - at - len);
    memcpy(&b[at], new_bytes, len);
}

// The committed image of t patched into the kept one, when t only updates
// values whose padded size stays and the kept image shows the tree: true
// and pending set; false (nothing set) otherwise.
bool patch_kept(const cdb_trans *t, uint32_t data_version, cl_clogh *log)
{
    if (!kept.valid || kept.generation != cdb_tree_generation)
        return false;
    std::vector<std::pair<uint32_t, const cl_config_object *>> updates;
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        if (op->kind != CDB_OP_UPDATE)
            return false;
        cdbo *o;
        if (cdb_db_handle_lookup(cdb_arg_path(cdb_op_arg(op, 0)), &o, log) != 0 || !o->staged ||
            committed_view::gone(o))
            return false;
        auto at = kept.records->find(o);
        if (at == kept.records->end())
            return false;
        uint32_t rec = at->second;
        uint32_t old_size = hm_get_be32(&kept.bytes[rec + 20]);
        if (o->staged->value_size < 0 || pad4(uint32_t(o->staged->value_size)) != pad4(old_size) ||
            hm_get_be32(&kept.bytes[rec + 12]) != uint32_t(o->staged->handle.path_length))
            return false;
        updates.emplace_back(rec, o->staged);
    }
    pending.bytes = kept.bytes;
    pending.reg = kept.reg;
    pending.records = kept.records;
    unsigned char word[4];
    hm_put_be32(word, data_version);
    patch(pending.bytes, pending.reg, 4, word, 4);
    for (auto &[rec, co] : updates) {
        hm_put_be32(word, co->handle.handle_word);
        patch(pending.bytes, pending.reg, rec + 4, word, 4);
        hm_put_be32(word, uint32_t(co->value_size));
        patch(pending.bytes, pending.reg, rec + 20, word, 4);
        uint32_t value_off = hm_get_be32(&pending.bytes[rec + 16]);
        std::vector<unsigned char> v(pad4(uint32_t(co->value_size)), 0);
        if (co->value_size > 0)
            memcpy(v.data(), co->value, size_t(co->value_size));
        patch(pending.bytes, pending.reg, value_off, v.data(), v.size());
    }
    hm_put_be32(&pending.bytes[16], pending.reg & 0xFFFF);
    return true;
}

void give_pending(void **out, size_t *out_size)
{
    pending.valid = true;
    pending.generation = cdb_tree_generation;
    *out_size = pending.bytes.size();
    *out = hm_alloc(pending.bytes.size());
    memcpy(*out, pending.bytes.data(), pending.bytes.size());
}

} // namespace

void cdb_image_commit_begins(void)
{
    if (pending.valid && pending.generation != cdb_tree_generation)
        pending = kept_image{};
}

void cdb_image_committed(void)
{
    if (!pending.valid) {
        kept = kept_image{};
        return;
    }
    kept = std::move(pending);
    kept.generation = cdb_tree_generation;
    pending = kept_image{};
}

void cdb_image_forget_pending(void)
{
    pending = kept_image{};
}

int cdb_db_mem_to_flat(void **out, size_t *out_size, cl_clogh *log)
{
    if (!cdb.co)
        cdb_create_root(log);
    make_image(&cdb, nullptr, cdb_data_version, out, out_size, log);
    return 0;
}

int cdb_db_mem_to_flat_committed(const cdb_trans *t, uint32_t data_version, void **out, size_t *out_size,
                                 cl_clogh *log)
{
    *out = nullptr;
    *out_size = 0;
    if (!t || t->state != CDB_DB_TRANS_PREPARED) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "MtoF - no prepared transaction to write\n");
        return EINVAL;
    }
    if (!cdb.co)
        cdb_create_root(log);
    // A delete all of the root leaves the root alone, as it is made anew.
    cdbo empty_root{};
    cl_config_object root_co{};
    pending = kept_image{};
    if (committed_view::gone(&cdb)) {
        static char slash[] = "/";
        root_co.handle = cdb_handle{1, slash, 2};
        empty_root.co = &root_co;
        empty_root.path = slash;
        make_image(&empty_root, nullptr, data_version, out, out_size, log, false);
        return 0;
    }
    if (patch_kept(t, data_version, log)) {
        give_pending(out, out_size);
        return 0;
    }
    // The out-links of every source the transaction links or unlinks, as
    // the commit's link and unlink steps will leave them, in operation
    // order: a link appends, an unlink removes.
    committed_view view;
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        if (op->kind != CDB_OP_LINK && op->kind != CDB_OP_UNLINK)
            continue;
        cdbo *target, *source;
        if (cdb_db_handle_lookup(cdb_arg_path(cdb_op_arg(op, 0)), &target, log) != 0 ||
            cdb_db_handle_lookup(cdb_arg_path(cdb_op_arg(op, 1)), &source, log) != 0) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "MtoF - object of a prepared link operation not found\n");
            return EINVAL;
        }
        auto [it, fresh] = view.links.try_emplace(source);
        std::vector<cdbo *> &l = it->second;
        if (fresh)
            for (cdbo_x *x = cdb_first_x(&source->out_links); x; x = x->next)
                l.push_back(x->obj);
        auto at = std::find(l.begin(), l.end(), target);
        if (op->kind == CDB_OP_LINK && at == l.end())
            l.push_back(target);
        else if (op->kind == CDB_OP_UNLINK && at != l.end())
            l.erase(at);
    }
    auto records = std::make_shared<std::unordered_map<const cdbo *, uint32_t>>();
    uint32_t reg = 0;
    make_image(&cdb, &view, data_version, out, out_size, log, false, records.get(), &reg);
    const auto *b = static_cast<const unsigned char *>(*out);
    pending.bytes.assign(b, b + *out_size);
    pending.reg = reg;
    pending.records = std::move(records);
    pending.valid = true;
    pending.generation = cdb_tree_generation;
    return 0;
}

uint32_t cdb_db_flat_cdb_data_version(const void *image)
{
    return hm_get_be32(static_cast<const unsigned char *>(image) + 4);
}

namespace {

struct record_ref {
    uint32_t handle_word;
    const char *path; // null: record without path, skipped
    const unsigned char *value;
    uint32_t value_size;
    std::vector<const char *> links;
};

// A path of `len` bytes at `off`, NUL-terminated, inside [0, total).
const char *checked_path(const unsigned char *base, uint32_t total, uint32_t off, uint32_t len)
{
    if (len == 0 || off > total || len > total - off || base[off + len - 1] != '\0')
        return nullptr;
    return reinterpret_cast<const char *>(base + off);
}

// Walks every record without touching the tree. False on the first offset
// or length that leaves the image or does not move forward.
bool check_records(const unsigned char *base, uint32_t total, std::vector<record_ref> &out)
{
    uint32_t rec = hm_get_be32(base + 20);
    uint32_t min_next = CDB_IMAGE_HEADER_SIZE;
    while (rec != 0) {
        if (rec < min_next || rec > total || total - rec < OBJ_RECORD)
            return false;
        record_ref r{};
        r.handle_word = hm_get_be32(base + rec + 4);
        uint32_t plen = hm_get_be32(base + rec + 12);
        uint32_t voff = hm_get_be32(base + rec + 16);
        uint32_t vlen = hm_get_be32(base + rec + 20);
        if (plen != 0) {
            r.path = checked_path(base, total, hm_get_be32(base + rec + 8), plen);
            if (!r.path)
                return false;
        }
        if (vlen > INT32_MAX || (vlen && (voff > total || vlen > total - voff)))
            return false;
        r.value = vlen ? base + voff : nullptr;
        r.value_size = vlen;
        uint32_t link = hm_get_be32(base + rec + 24);
        uint32_t link_min = rec + OBJ_RECORD;
        while (link != 0) {
            if (link < link_min || link > total || total - link < LINK_RECORD)
                return false;
            const char *tp = checked_path(base, total, hm_get_be32(base + link + 4), hm_get_be32(base + link + 8));
            if (!tp)
                return false;
            r.links.push_back(tp);
            link_min = link + LINK_RECORD;
            link = hm_get_be32(base + link);
        }
        out.push_back(std::move(r));
        min_next = rec + OBJ_RECORD;
        rec = hm_get_be32(base + rec);
    }
    return true;
}

// Objects created by this load, by path (the key points into the object or
// into the image, which outlives the index).
using loaded_index = std::unordered_map<std::string_view, cdbo *>;

void add_created(loaded_index &index, cl_list *created)
{
    for (cdbo_x *x = cdb_first_x(created); x; x = x->next)
        index.emplace(std::string_view(x->obj->path), x->obj);
}

// Finds the parent of each record when this load created it. The writer
// emits the tree depth first, so the parent is nearly always on the chain
// of ancestors of the previous record; the index answers the rest.
struct parent_finder {
    const loaded_index &index;
    std::vector<std::pair<std::string_view, cdbo *>> chain; // root-most first

    cdbo *find(const char *path)
    {
        const char *last = strrchr(path, '/');
        if (!last || last == path || last[1] == '\0')
            return nullptr;
        std::string_view want(path, static_cast<size_t>(last - path));
        while (!chain.empty() && chain.back().first != want)
            chain.pop_back();
        if (!chain.empty())
            return chain.back().second;
        auto it = index.find(want);
        if (it == index.end())
            return nullptr;
        chain.emplace_back(it->first, it->second);
        return it->second;
    }
    // o, just created below the last parent found, may be the next one.
    void descend(std::string_view path, cdbo *o) { chain.emplace_back(path, o); }
};

void make_idle(cl_list *created, cl_clogh *log)
{
    for (cdbo_x *x = cdb_first_x(created); x; x = x->next) {
        x->obj->state = CDB_PREPARED;
        x->obj->flags |= CDBO_NEW;
        cdb_db_create_commit(x->obj, log);
    }
    cdb_cleanup_cdb_object_x_list(created);
}

} // namespace

int cdb_db_flat_to_mem(void *image, size_t len, const char *file, const char *node, cl_clogh *log)
{
    auto *base = static_cast<unsigned char *>(image);
    if (!file)
        file = "";
    auto say = [&](int cat, const char *with_node, const char *local) {
        if (node)
            LOG(log, cat, 0, with_node, file, node);
        else
            LOG(log, cat, 0, local, file);
    };
    auto corrupt = [&](int cat) {
        say(cat, "Configuration file %s from %s is corrupt.\n", "Configuration file %s is corrupt.\n");
        return CDB_E_BAD_IMAGE;
    };
    if (!image || len < CDB_IMAGE_HEADER_SIZE)
        return corrupt(CL_LOG_EXTERNAL_ERROR);
    uint32_t magic = hm_get_be32(base), data_version = hm_get_be32(base + 4), format = hm_get_be32(base + 8);
    uint32_t compat = hm_get_be32(base + 12), stored_crc = hm_get_be32(base + 16), total = hm_get_be32(base + 24);
    LOG(log, CL_LOG_ACTION, 3,
        "FtoM - flat header info: magic_number=%d format_version=%d data_version=%d length=%d "
        "size=%d crc=%d\n",
        static_cast<int>(magic), static_cast<int>(format), static_cast<int>(data_version),
        static_cast<int>(total), static_cast<int>(len), static_cast<int>(stored_crc));
    if (total > len || total < CDB_IMAGE_HEADER_SIZE)
        return corrupt(CL_LOG_EXTERNAL_ERROR);
    if (magic != CDB_IMAGE_MAGIC) {
        if (magic == CDB_IMAGE_OLD_MAGIC) {
            say(CL_LOG_EXTERNAL_ERROR,
                "Configuration file %s from %s is from an old (pre-10.10) release.\n",
                "Configuration file %s is from an old (pre-10.10) release.\n");
        } else {
            say(CL_LOG_EXTERNAL_ERROR, "Configuration file %s from %s is invalid.\n",
                "Configuration file %s is invalid.\n");
            LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Invalid Magic Number: 0x%x\n", magic);
        }
        return CDB_E_BAD_IMAGE;
    }
    if (format != CDB_IMAGE_FORMAT && (compat < CDB_IMAGE_COMPAT || compat > CDB_IMAGE_FORMAT)) {
        say(CL_LOG_EXTERNAL_ERROR, "Configuration file %s from %s is invalid.\n",
            "Configuration file %s is invalid.\n");
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "Invalid Version number %d: Expected %d\n",
            static_cast<int>(compat), CDB_IMAGE_FORMAT);
        return CDB_E_BAD_IMAGE;
    }
    if (format == 5) {
        if (node)
            LOG(log, CL_LOG_EVENT, 0,
                "Configuration file %s from %s has old 10.10 configuration information.\n The "
                "configuration file must be converted before it can be used on the local node.",
                file, node);
        else
            LOG(log, CL_LOG_EVENT, 0,
                "Configuration file %s has old 10.10 configuration information.\n The "
                "configuration file must be converted before it can be used on the local node.",
                file);
    }
    cdb_data_version = data_version;
    cdb_format_version = format;

    hm_put_be32(base + 16, 0);
    unsigned crc = crc_mem(total, base);
    if (crc != stored_crc) {
        corrupt(CL_LOG_EVENT);
        LOG(log, CL_LOG_EVENT, 0, "Invalid CRC value %d: Expected %d\n", static_cast<int>(crc),
            static_cast<int>(stored_crc));
        return CDB_E_BAD_IMAGE;
    }

    std::vector<record_ref> records;
    if (!check_records(base, total, records))
        return corrupt(CL_LOG_EXTERNAL_ERROR);

    // Objects first, in record order, so that children keep their order;
    // then the links, whose targets then exist unless no record names them.
    //
    // Every object this load creates is indexed by path. A parent created
    // by this load has only children created by this load, so the index
    // answers both the parent lookup and the duplicate check without
    // scanning siblings, and reading stays linear in the image. Objects
    // that were there before (the root, at least) take the engine's lookup.
    loaded_index index;
    index.reserve(records.size() * 2);
    parent_finder parents{index, {}};
    std::vector<cdbo *> objs(records.size(), nullptr);
    for (size_t i = 0; i < records.size(); i++) {
        const record_ref &r = records[i];
        if (!r.path) {
            LOG(log, CL_LOG_ACTION, 3, "Skipping an object with no path\n");
            continue;
        }
        cdbo *o = nullptr;
        int rc;
        // A path the engine would refuse takes the engine's path and its
        // refusal.
        cdbo *parent = cdb_name_is_literal(r.path) ? parents.find(r.path) : nullptr;
        if (parent) {
            auto [it, fresh] = index.try_emplace(std::string_view(r.path), nullptr);
            if (fresh) {
                o = cdb_db_create_child(parent, r.path, r.value, static_cast<int>(r.value_size),
                                        r.handle_word, nullptr, log);
                it->second = o;
                o->state = CDB_IDLE; // as make_idle leaves every new object
                parents.descend(it->first, o);
                rc = 0;
            } else {
                o = it->second;
                rc = EEXIST;
            }
        } else {
            cl_list created{};
            rc = cdb_db_create(r.path, r.value, static_cast<int>(r.value_size), r.handle_word,
                               &created, &o, log);
            add_created(index, &created);
            make_idle(&created, log);
        }
        if (rc == 0) {
            LOG(log, CL_LOG_ACTION, 6, "Created object %s with value_size %d\n", r.path,
                static_cast<int>(r.value_size));
        } else if (rc == EEXIST) {
            cdb_tree_generation++;
            o->co->handle.handle_word = r.handle_word;
            hm_free(o->co->value);
            o->co->value = nullptr;
            o->co->value_size = 0;
            if (r.value_size) {
                o->co->value = hm_alloc(r.value_size);
                memcpy(o->co->value, r.value, r.value_size);
                o->co->value_size = static_cast<int32_t>(r.value_size);
            }
            LOG(log, CL_LOG_ACTION, 6, "Object %s already created, adding value_size %d\n", r.path,
                static_cast<int>(r.value_size));
        } else {
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to create object %s with value_size %d\n",
                r.path, static_cast<int>(r.value_size));
            return rc;
        }
        objs[i] = o;
    }
    for (size_t i = 0; i < records.size(); i++) {
        cdbo *o = objs[i];
        if (!o)
            continue;
        for (const char *tp : records[i].links) {
            cdbo *target;
            auto hit = index.find(std::string_view(tp));
            if (hit != index.end()) {
                target = hit->second;
                LOG(log, CL_LOG_ACTION, 6, "  Linking to object %s\n", tp);
            } else if (cdb_db_object_lookup(tp, &target, log) == 0) {
                LOG(log, CL_LOG_ACTION, 6, "  Linking to object %s\n", tp);
            } else {
                cl_list made{};
                int trc = cdb_db_create(tp, nullptr, 0, 0, &made, &target, log);
                add_created(index, &made);
                make_idle(&made, log);
                if (trc != 0) {
                    LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Failed to set up %s for linking\n", tp);
                    break;
                }
                LOG(log, CL_LOG_ACTION, 6, "  Created object %s to link to.\n", tp);
            }
            bool added = false;
            if (int lrc = cdb_db_link(target, o, log, &added)) {
                LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_flat_to_mem Link for %s failed\n",
                    o->path);
                return lrc;
            }
            // A repeated link record adds nothing, so it must not count.
            if (added) {
                target->new_in_count++;
                o->new_out_count++;
            }
        }
    }
    return 0;
}

namespace {

// An image's objects in a form that does not depend on their order: path,
// value and sorted link targets, sorted by path. False when the image
// cannot be walked.
using canonical_object = std::pair<std::string_view, std::pair<std::string_view, std::vector<std::string_view>>>;

bool canonical(const void *image, size_t len, const char *ignore, std::vector<canonical_object> *out)
{
    auto *base = static_cast<const unsigned char *>(image);
    if (!image || len < CDB_IMAGE_HEADER_SIZE)
        return false;
    uint32_t total = hm_get_be32(base + 24);
    if (total > len || total < CDB_IMAGE_HEADER_SIZE || hm_get_be32(base) != CDB_IMAGE_MAGIC)
        return false;
    std::vector<record_ref> records;
    if (!check_records(base, total, records))
        return false;
    for (const record_ref &r : records) {
        // The data version is the header's and its object's, never the
        // configuration's.
        if (!r.path || strcmp(r.path, "/configuration_data_version") == 0 ||
            (ignore != nullptr && strcmp(r.path, ignore) == 0))
            continue;
        std::vector<std::string_view> links(r.links.begin(), r.links.end());
        std::sort(links.begin(), links.end());
        std::string_view value(reinterpret_cast<const char *>(r.value), r.value_size);
        out->push_back({std::string_view(r.path), {value, std::move(links)}});
    }
    std::sort(out->begin(), out->end());
    return true;
}

} // namespace

bool cdb_images_equivalent(const void *a, size_t alen, const void *b, size_t blen, const char *ignore)
{
    std::vector<canonical_object> ca, cb;
    return canonical(a, alen, ignore, &ca) && canonical(b, blen, ignore, &cb) && ca == cb;
}
