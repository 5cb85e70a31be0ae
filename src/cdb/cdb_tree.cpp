// Object tree primitives: create with missing parents, delete, link and
// unlink, staged values, exact and pattern lookups, freeing a subtree.
//
// Children are kept in plain lists in creation order and searched linearly;
// a parent holds a few hundred children at most (the packages below /pkgs),
// so a create or an exact lookup costs a few hundred string compares.
#include "cdb/cdb_tree.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "cdb/cdb_errno.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

cdbo cdb;
uint64_t cdb_tree_generation;

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

int cdb_create_root(cl_clogh *)
{
    cdb_tree_generation++;
    if (!cdb.path)
        cdb.path = hm_strdup("/");
    cdb.state = CDB_IDLE;
    if (!cdb.co) {
        cdb.co = cl_config_allocate_object();
        cl_list_init(&cdb.children);
    }
    cdb.co->handle.handle_word = 1;
    if (!cdb.co->handle.path_name) {
        cdb.co->handle.path_name = hm_strdup("/");
        cdb.co->handle.path_length = 2;
    }
    return 0;
}

cdbo_x *cdb_append_x(cl_list *list, cdbo *o)
{
    auto *x = static_cast<cdbo_x *>(hm_alloc(sizeof(cdbo_x)));
    x->obj = o;
    cl_list_enqueue(list, x);
    return x;
}

void cdb_cleanup_cdb_object_x_list(cl_list *list)
{
    while (void *x = cl_list_dequeue(list))
        hm_free(x);
}

int cdb_search_cdbo_x_list(const cdbo *o, const cl_list *list)
{
    for (cdbo_x *x = cdb_first_x(list); x; x = x->next)
        if (x->obj == o)
            return 1;
    return 0;
}

void cdb_cleanup_config_object_list(cl_list *list, int flags)
{
    while (auto *co = static_cast<cl_config_object *>(cl_list_dequeue(list))) {
        hm_free(co->value);
        if (!(flags & 1))
            hm_free(co->handle.path_name);
        hm_free(co);
    }
}

int cdb_dup_handle(const cdb_handle *src, cdb_handle *dst, cl_clogh *)
{
    dst->path_name = static_cast<char *>(hm_alloc(src->path_length > 0 ? src->path_length : 1));
    if (src->path_length > 0) {
        memcpy(dst->path_name, src->path_name, src->path_length);
        dst->path_name[src->path_length - 1] = '\0';
    }
    dst->path_length = src->path_length;
    dst->handle_word = src->handle_word;
    return 0;
}

namespace {

// The child of `parent` whose path is exactly path[0..len).
cdbo *find_child(const cdbo *parent, const char *path, size_t len)
{
    for (cdbo *c = cdb_first_child(parent); c; c = c->next)
        if (strncmp(c->path, path, len) == 0 && c->path[len] == '\0')
            return c;
    return nullptr;
}

bool is_pattern_char(char c)
{
    return c == '*' || c == '?' || c == '[' || c == '\\';
}

int slashes(const char *s)
{
    int n = 0;
    for (; *s; s++)
        n += *s == '/';
    return n;
}

void free_object(cdbo *o)
{
    cdb_tree_generation++;
    if (o->staged) {
        hm_free(o->staged->value); // the name is shared with o->co
        hm_free(o->staged);
    }
    cl_config_destroy_object(o->co);
    hm_free(o->path);
}

} // namespace

int cdb_db_object_lookup(const char *path, cdbo **out, cl_clogh *)
{
    *out = nullptr;
    if (!path || path[0] != '/')
        return ENOENT;
    cdbo *cur = &cdb;
    if (path[1] == '\0') {
        *out = cur;
        return 0;
    }
    for (size_t i = 1;; i++) {
        if (path[i] != '/' && path[i] != '\0')
            continue;
        cur = find_child(cur, path, i);
        if (!cur)
            return ENOENT;
        if (path[i] == '\0')
            break;
    }
    *out = cur;
    return 0;
}

int cdb_db_handle_lookup(const char *path, cdbo **out, cl_clogh *log)
{
    int rc = cdb_db_object_lookup(path, out, log);
    if (rc != 0)
        LOG(log, CL_LOG_ACTION, 4, "cdb_db_handle_lookup - path match not found\n");
    return rc;
}

int cdb_db_create(const char *path, const void *value, int size, uint32_t handle_word,
                  cl_list *created, cdbo **out, cl_clogh *log)
{
    *out = nullptr;
    LOG(log, CL_LOG_ACTION, 6, "Create for: %s\n", path);
    if (path[0] != '/') {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_create - path needs to begin with '/'\n");
        return EINVAL;
    }
    if (path[1] == '\0') {
        LOG(log, CL_LOG_ACTION, 4,
            "cdb_db_create - %s object already exists in configuration database.\n", path);
        *out = &cdb;
        return EEXIST;
    }
    size_t len = strlen(path);
    const char *last = strrchr(path, '/');
    if (last[1] == '\0') {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_db_create - Cannot create /\n");
        return EINVAL;
    }
    // Refuse every malformed path before anything is created, so a failed
    // create never leaves parents behind.
    if (strstr(path, "//") || !cdb_name_is_literal(path)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_db_create - Invalid path %s\n", path);
        return EINVAL;
    }

    cdbo *parent = &cdb;
    if (last != path) {
        std::string ppath(path, last - path);
        if (cdb_db_object_lookup(ppath.c_str(), &parent, log) != 0) {
            int rc = cdb_db_create(ppath.c_str(), nullptr, 0, 0, created, &parent, log);
            if (rc != 0) {
                LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_create - Cannot create parent object %s\n",
                    ppath.c_str());
                return rc;
            }
        }
    }
    if (cdbo *dup = find_child(parent, path, len)) {
        LOG(log, CL_LOG_ACTION, 4,
            "cdb_db_create - %s object already exists in configuration database.\n", path);
        *out = dup;
        return EEXIST;
    }

    *out = cdb_db_create_child(parent, path, value, size, handle_word, created, log);
    return 0;
}

cdbo *cdb_db_create_child(cdbo *parent, const char *path, const void *value, int size,
                          uint32_t handle_word, cl_list *created, cl_clogh *log)
{
    cdb_tree_generation++;
    auto *o = static_cast<cdbo *>(hm_alloc(sizeof(cdbo)));
    o->path = hm_strdup(path);
    o->co = cl_config_allocate_object();
    o->co->handle.path_name = hm_strdup(path);
    o->co->handle.path_length = static_cast<int32_t>(strlen(path) + 1);
    o->co->handle.handle_word = handle_word ? handle_word : 1;
    if (size > 0 && value) {
        o->co->value = hm_alloc(size);
        memcpy(o->co->value, value, size);
        o->co->value_size = size;
    }
    o->parent = parent;
    cl_list_enqueue(&parent->children, o);
    if (created)
        cdb_append_x(created, o);
    LOG(log, CL_LOG_ACTION, 6, "Entry added for: %s\n", path);
    return o;
}

int cdb_db_create_commit(cdbo *o, cl_clogh *)
{
    if (o->state == CDB_IDLE || (o->state == CDB_PREPARED && (o->flags & CDBO_NEW))) {
        o->state = CDB_IDLE;
        o->flags &= ~CDBO_NEW;
        return 0;
    }
    return CDB_E_BAD_STATE;
}

int cdb_db_delete(cdbo *o, cl_clogh *log)
{
    if (o->in_links.count) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_db_delete - in_links exist for path %s \n", o->path);
        return EBUSY;
    }
    if (o->out_links.count) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_db_delete - out_links exist for path %s \n", o->path);
        return EBUSY;
    }
    if (o->children.count) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_db_delete - children exist\n");
        return EBUSY;
    }
    if (!o->parent)
        return EINVAL; // the root is never freed this way
    cl_list_remove(&o->parent->children, o);
    free_object(o);
    hm_free(o);
    return 0;
}

static cdbo_x *find_x(cl_list *list, const cdbo *o)
{
    for (cdbo_x *x = cdb_first_x(list); x; x = x->next)
        if (x->obj == o)
            return x;
    return nullptr;
}

int cdb_db_link(cdbo *target, cdbo *source, cl_clogh *log, bool *added)
{
    if (added)
        *added = false;
    LOG(log, CL_LOG_ACTION, 6, "cdb_db_link - Linking target obj %s to source obj %s\n", target->path,
        source->path);
    if (find_x(&target->in_links, source) && find_x(&source->out_links, target)) {
        LOG(log, CL_LOG_EVENT, 0, "cdb_db_link - object %s is already linked to %s\n", source->path,
            target->path);
        return 0;
    }
    cdb_tree_generation++;
    cdb_append_x(&target->in_links, source);
    cdb_append_x(&source->out_links, target);
    if (added)
        *added = true;
    return 0;
}

int cdb_db_unlink(cdbo *target, cdbo *source, cl_clogh *log)
{
    LOG(log, CL_LOG_ACTION, 6, "cdb_db_unlink - Unlinking target obj %s from source obj %s\n",
        target->path, source->path);
    cdbo_x *in = find_x(&target->in_links, source);
    cdbo_x *out = find_x(&source->out_links, target);
    if (!in && !out) {
        LOG(log, CL_LOG_EXTERNAL_ERROR, 0, "cdb_db_unlink - objects not linked\n");
        return EINVAL;
    }
    cdb_tree_generation++;
    if (in) {
        cl_list_remove(&target->in_links, in);
        hm_free(in);
    }
    if (out) {
        cl_list_remove(&source->out_links, out);
        hm_free(out);
    }
    return 0;
}

int cdb_db_update_prepare(cdbo *o, const void *value, int size, cl_clogh *log)
{
    const cl_config_object *cur = o->co;
    if (cur->value_size == (size > 0 ? size : 0) &&
        (size <= 0 || (cur->value && memcmp(cur->value, value, size) == 0)))
        LOG(log, CL_LOG_ACTION, 1, "Update prepare for %s - identical value information.\n", o->path);
    if (o->staged) {
        hm_free(o->staged->value);
        hm_free(o->staged);
    }
    auto *s = cl_config_allocate_object();
    s->handle = cur->handle; // the path name text is shared
    if (size > 0 && value) {
        s->value = hm_alloc(size);
        memcpy(s->value, value, size);
        s->value_size = size;
    }
    o->staged = s;
    return 0;
}

int cdb_db_update_commit(cdbo *o, cl_list *old_values)
{
    if (!o->staged)
        return 0;
    cdb_tree_generation++;
    cl_list_enqueue(old_values, o->co);
    o->co = o->staged;
    o->staged = nullptr;
    return 0;
}

int cdb_db_update_rollback(cdbo *o, cl_list *discarded)
{
    if (o->staged)
        cl_list_enqueue(discarded, o->staged);
    o->staged = nullptr;
    return 0;
}

void cdb_subtree_preorder(cdbo *o, cl_list *result)
{
    cdb_append_x(result, o);
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        cdb_subtree_preorder(c, result);
}

namespace {

// An object matches a pattern when fnmatch accepts it with FNM_PATHNAME and
// both hold the same number of '/'. The root matches only "/".
bool matches(const char *pattern, int pattern_slashes, bool literal, const cdbo *o)
{
    if (o == &cdb)
        return strcmp(pattern, "/") == 0;
    if (literal)
        return strcmp(pattern, o->path) == 0;
    return slashes(o->path) == pattern_slashes && fnmatch(pattern, o->path, FNM_PATHNAME) == 0;
}

bool has_pattern_chars(const std::string &s)
{
    for (char c : s)
        if (is_pattern_char(c))
            return true;
    return false;
}

} // namespace

int cdb_db_path_lookup(const char *pattern, uint32_t flags, cl_list *result, cl_clogh *log)
{
    if (!pattern || !result) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Invalid arguments to cdb_db_path_lookup: %p %p\n",
            static_cast<const void *>(pattern), static_cast<void *>(result));
        return EINVAL;
    }
    if (pattern[0] != '/') {
        LOG(log, CL_LOG_ACTION, 0, "db lookups must start with '/', %s is invalid\n", pattern);
        return EINVAL;
    }
    if ((flags & CDB_LOOKUP_OUT_LINKS) && (flags & CDB_LOOKUP_IN_LINKS)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Cannot lookup both out links and in links\n");
        return EINVAL;
    }
    if (cdb.children.count == 0 && strcmp(pattern, "/") == 0) {
        cdb_append_x(result, &cdb);
        return 0;
    }

    // Level scan: round k checks the objects of depth k-1 against the whole
    // pattern and against the prefix of its first k-1 components; only the
    // children of objects matching the prefix go on to the next round. An
    // object deeper than the pattern can never match it, so the scan stops
    // at the pattern's depth; a literal prefix admits at most one child.
    const int pslashes = slashes(pattern);
    const bool whole_literal = !has_pattern_chars(pattern);
    std::vector<cdbo *> level{&cdb}, next, found;
    size_t pend = 1; // prefix = pattern[0..pend)
    for (int round = 0; !level.empty() && round <= pslashes; round++) {
        std::string prefix(pattern, pend);
        int prefix_slashes = slashes(prefix.c_str());
        bool prefix_literal = !has_pattern_chars(prefix);
        // The prefix the children will be checked against in the next round.
        size_t nend = pend;
        if (pattern[nend] != '\0') {
            const char *s = strchr(pattern + nend + 1, '/');
            nend = s ? static_cast<size_t>(s - pattern) : strlen(pattern);
        }
        std::string nprefix(pattern, nend);
        bool nliteral = !has_pattern_chars(nprefix);
        next.clear();
        for (cdbo *o : level) {
            LOG(log, CL_LOG_ACTION, 6, "Checking %s with %s\n", o->path, pattern);
            if (matches(pattern, pslashes, whole_literal, o)) {
                LOG(log, CL_LOG_ACTION, 6, "Matched %s to %s\n", o->path, pattern);
                found.push_back(o);
            }
            if (round < pslashes && matches(prefix.c_str(), prefix_slashes, prefix_literal, o)) {
                LOG(log, CL_LOG_ACTION, 6, "matched %s to %s\n", o->path, prefix.c_str());
                if (nliteral) {
                    if (cdbo *c = find_child(o, nprefix.c_str(), nprefix.size()))
                        next.push_back(c);
                    continue;
                }
                for (cdbo *c = cdb_first_child(o); c; c = c->next) {
                    LOG(log, CL_LOG_ACTION, 6, "Searching child %s based on %s\n", c->path,
                        prefix.c_str());
                    next.push_back(c);
                }
            }
        }
        level.swap(next);
        pend = nend;
    }
    if (found.empty())
        return ENOENT;

    if (flags & (CDB_LOOKUP_OUT_LINKS | CDB_LOOKUP_IN_LINKS)) {
        std::vector<cdbo *> linked;
        std::unordered_set<cdbo *> seen;
        for (cdbo *o : found) {
            cl_list *links = (flags & CDB_LOOKUP_OUT_LINKS) ? &o->out_links : &o->in_links;
            for (cdbo_x *x = cdb_first_x(links); x; x = x->next) {
                if (!seen.insert(x->obj).second)
                    continue;
                LOG(log, CL_LOG_ACTION, 6, "Adding link %s to link match list\n", x->obj->path);
                linked.push_back(x->obj);
            }
        }
        if (linked.empty())
            return ENOENT;
        found.swap(linked);
    }

    for (cdbo *o : found) {
        if (!(flags & CDB_LOOKUP_SUBTREE)) {
            cdb_append_x(result, o);
            continue;
        }
        auto *tail = cdb_last<cdbo_x>(result);
        cdb_subtree_preorder(o, result);
        for (cdbo_x *x = tail ? tail->next : cdb_first_x(result); x; x = x->next)
            LOG(log, CL_LOG_ACTION, 6, "Adding %s to lookup list\n", x->obj->path);
    }
    return 0;
}

bool cdb_db_path_lookup_has(const char *pattern, uint32_t flags, const cdbo *o)
{
    // The lookup descends only through objects whose paths match the
    // pattern's leading components; with FNM_PATHNAME an object matching
    // the whole pattern has every ancestor matching its prefix, so the
    // lookup lists exactly the objects that match (with the subtree flag,
    // also everything below one that does).
    if (!pattern || pattern[0] != '/' || !o || (flags & (CDB_LOOKUP_OUT_LINKS | CDB_LOOKUP_IN_LINKS)))
        return false;
    const int pslashes = slashes(pattern);
    const bool literal = !has_pattern_chars(pattern);
    for (const cdbo *a = o; a; a = (flags & CDB_LOOKUP_SUBTREE) ? a->parent : nullptr)
        if (matches(pattern, pslashes, literal, a))
            return true;
    return false;
}

// Frees one object after removing its links; the root is only emptied.
static void free_one(cdbo *o, cl_clogh *log)
{
    while (cdbo_x *x = cdb_first_x(&o->out_links)) {
        int rc = cdb_db_unlink(x->obj, o, log);
        if (rc != 0) {
            LOG(log, CL_LOG_ACTION, 1, "cdb_db_delete_db - Bad unlink of the out_link, %d \n", rc);
            cl_list_remove(&o->out_links, x);
            hm_free(x);
        }
    }
    while (cdbo_x *x = cdb_first_x(&o->in_links)) {
        int rc = cdb_db_unlink(o, x->obj, log);
        if (rc != 0) {
            LOG(log, CL_LOG_ACTION, 1, "cdb_db_delete_db - Bad unlink of the in_link, %d \n", rc);
            cl_list_remove(&o->in_links, x);
            hm_free(x);
        }
    }
    free_object(o);
    if (o->parent) {
        cl_list_remove(&o->parent->children, o);
        hm_free(o);
    } else {
        memset(static_cast<void *>(o), 0, sizeof(*o));
    }
}

static void free_subtree(cdbo *o, cl_clogh *log)
{
    while (cdbo *c = cdb_first_child(o))
        free_subtree(c, log);
    free_one(o, log);
}

int cdb_db_delete_db(cdbo *o, int recreate, cl_clogh *log)
{
    if (!o) {
        LOG(log, CL_LOG_ACTION, 1, "cdb_db_delete_db - Null cdbo\n");
        return EINVAL;
    }
    bool root = o == &cdb;
    free_subtree(o, log);
    if (root && recreate == 1)
        cdb_create_root(log);
    return 0;
}
