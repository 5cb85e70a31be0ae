// Engine lookups and the visibility rule (see cdb_lookup.h).
#include "cdb/cdb_lookup.h"

#include <fnmatch.h>

#include <cerrno>
#include <cstring>

#include "cdb/cdb_errno.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

bool cdb_db_visible(const cdbo *o, uint32_t flags)
{
    if (o->state == CDB_DELETED && (o->flags & CDBO_DELETING))
        return false;
    if (o->state == CDB_ROLLING_BACK && (o->flags & CDBO_NEW))
        return false;
    if ((o->flags & CDBO_NEW) && !(flags & CDB_LOOKUP_NEW))
        return false;
    return true;
}

int cdb_db_build_co_from_cdbo(const cdbo *o, cl_config_object **out, cl_clogh *log)
{
    cl_config_object *co = cl_config_allocate_object();
    if (int rc = cdb_dup_handle(&o->co->handle, &co->handle, log)) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_build_co_from_cdbo - Duplicate handle error\n");
        hm_free(co);
        return rc;
    }
    if (o->co->value_size > 0 && o->co->value) {
        co->value = hm_alloc(o->co->value_size);
        memcpy(co->value, o->co->value, o->co->value_size);
        co->value_size = o->co->value_size;
    }
    *out = co;
    return 0;
}

int cdb_db_delete_co(cl_config_object *co, cl_clogh *log)
{
    if (!co) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_delete_coo - Null co\n");
        return EINVAL;
    }
    cl_config_destroy_object(co);
    return 0;
}

int cdb_db_get(const char *path, cl_config_object **out, cl_clogh *log)
{
    *out = nullptr;
    cdbo *o;
    if (int rc = cdb_db_handle_lookup(path, &o, log))
        return rc;
    return cdb_db_build_co_from_cdbo(o, out, log);
}

int cdb_db_lookup(const char *pattern, uint32_t flags, cl_config_object_set *set, cl_clogh *log)
{
    cl_list found{};
    int rc = cdb_db_path_lookup(pattern, flags & ~CDB_LOOKUP_NEW, &found, log);
    if (rc != 0) {
        LOG(log, CL_LOG_ACTION, 5, "cdb_db_lookup failed\n");
        return rc;
    }
    for (cdbo_x *x = cdb_first_x(&found); x; x = x->next) {
        if (!cdb_db_visible(x->obj, flags))
            continue;
        cl_config_object *co;
        cdb_db_build_co_from_cdbo(x->obj, &co, log);
        cl_list_enqueue(set, co);
    }
    cdb_cleanup_cdb_object_x_list(&found);
    return set->count ? 0 : ENOENT;
}

namespace {

cdbo *first_fnmatch(cdbo *o, const char *pattern)
{
    if (fnmatch(pattern, o->path, 0) == 0)
        return o;
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        if (cdbo *m = first_fnmatch(c, pattern))
            return m;
    return nullptr;
}

int find_first(const char *pattern, const char *who, cdbo **out, cl_clogh *log)
{
    if (!pattern || pattern[0] != '/') {
        LOG(log, CL_LOG_ACTION, 0, "%s - lookup must start with '/'\n", who);
        return EINVAL;
    }
    // A name without pattern characters matches only the object of that
    // path: descend to it instead of matching every object of the tree
    // (the loader asks for the links of each package this way).
    if (!cdb.path)
        *out = nullptr;
    else if (cdb_name_is_literal(pattern))
        cdb_db_object_lookup(pattern, out, log);
    else
        *out = first_fnmatch(&cdb, pattern);
    if (!*out) {
        LOG(log, CL_LOG_ACTION, 5, "Specified path %s is not in the Config DB.\n", pattern);
        return ENOENT;
    }
    return 0;
}

void copy_into(cl_config_object_set *set, cdbo *o, cl_clogh *log)
{
    cl_config_object *co;
    cdb_db_build_co_from_cdbo(o, &co, log);
    cl_list_enqueue(set, co);
}

} // namespace

int cdb_db_lookup_kids(const char *pattern, cl_config_object_set *set, cl_clogh *log)
{
    cdbo *o;
    if (int rc = find_first(pattern, "cdb_db_lookup_kids", &o, log))
        return rc;
    int before = set->count;
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        if (cdb_db_visible(c, 0))
            copy_into(set, c, log);
    return set->count > before ? 0 : CDB_E_NO_KIDS;
}

int cdb_db_lookup_links(const char *pattern, cl_config_object_set *set, int type, cl_clogh *log)
{
    cdbo *o;
    if (int rc = find_first(pattern, "cdb_db_lookup_links", &o, log))
        return rc;
    if (type != CDB_LINKS_OUT && type != CDB_LINKS_IN) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_lookup_links - Invalid link type \n");
        return EINVAL;
    }
    int before = set->count;
    for (cdbo_x *x = cdb_first_x(type == CDB_LINKS_OUT ? &o->out_links : &o->in_links); x; x = x->next)
        if (cdb_db_visible(x->obj, 0))
            copy_into(set, x->obj, log);
    return set->count > before ? 0 : CDB_E_NO_LINK;
}
