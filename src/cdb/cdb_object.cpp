// Configuration objects and object sets: the small library every lookup and
// every change request uses. See cdb_object.h for the contracts.
#include "cdb/cdb_object.h"

#include <cerrno>
#include <cstring>

#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

void refuse(cl_clogh *log, const char *fmt, int arg = 0)
{
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CDB, fmt, arg);
    errno = EINVAL;
}

} // namespace

bool cdb_name_is_literal(const char *name)
{
    return name && *name && !strpbrk(name, "*?[]\\");
}

cl_config_object *cl_config_allocate_object(void)
{
    return static_cast<cl_config_object *>(hm_alloc(sizeof(cl_config_object)));
}

cl_config_object_set *cl_config_allocate_object_set(void)
{
    return static_cast<cl_config_object_set *>(hm_alloc(sizeof(cl_config_object_set)));
}

cl_config_object *cl_config_duplicate_object(const cl_config_object *co, cl_clogh *log)
{
    if (!co) {
        refuse(log, "Can not duplicate null object pointer.\n");
        return nullptr;
    }
    if (co->handle.path_length <= 0 || !co->handle.path_name) {
        refuse(log, "Invalid name size: %d.\n", co->handle.path_length);
        return nullptr;
    }
    cl_config_object *dup = cl_config_allocate_object();
    dup->handle.handle_word = co->handle.handle_word;
    dup->handle.path_length = co->handle.path_length;
    dup->handle.path_name = static_cast<char *>(hm_alloc(co->handle.path_length));
    memcpy(dup->handle.path_name, co->handle.path_name, co->handle.path_length);
    dup->handle.path_name[co->handle.path_length - 1] = '\0';
    if (co->value_size > 0 && co->value) {
        dup->value = hm_alloc(co->value_size);
        memcpy(dup->value, co->value, co->value_size);
        dup->value_size = co->value_size;
    }
    return dup;
}

void cl_config_destroy_object(cl_config_object *co)
{
    if (!co)
        return;
    hm_free(co->value);
    hm_free(co->handle.path_name);
    hm_free(co);
}

void cl_config_destroy_object_set(cl_config_object_set *set)
{
    if (!set)
        return;
    while (void *co = cl_list_dequeue(set))
        cl_config_destroy_object(static_cast<cl_config_object *>(co));
    hm_free(set);
}

int cl_config_set_name(cl_config_object *co, const char *name)
{
    if (!co) {
        refuse(nullptr, "Invalid object (NULL).\n");
        return -1;
    }
    if (!name || !*name) {
        refuse(nullptr, "Invalid name size: %d.\n", name ? 1 : 0);
        return -1;
    }
    // Names are matched as shell patterns by lookups; a name holding pattern
    // characters could stand for other objects, so it is refused.
    if (!cdb_name_is_literal(name)) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CDB,
                "Invalid name %s: pattern characters are not allowed.\n", name);
        errno = EINVAL;
        return -1;
    }
    CL_CASSERT(nullptr, CL_MOD_CDB, NULL == co->handle.path_name);
    co->handle.path_name = hm_strdup(name);
    co->handle.path_length = static_cast<int32_t>(strlen(name) + 1);
    return 0;
}

int cl_config_set_value(cl_config_object *co, const void *value, int size)
{
    if (!co) {
        refuse(nullptr, "Invalid object (NULL).\n");
        return -1;
    }
    if (size <= 0 || !value) {
        refuse(nullptr, "Invalid value size: %d.\n", size);
        return -1;
    }
    void *copy = hm_alloc(size);
    memcpy(copy, value, size);
    hm_free(co->value);
    co->value = copy;
    co->value_size = size;
    return 0;
}

int cl_config_object_count(const cl_config_object_set *set)
{
    return set->count;
}

cl_config_object *cl_config_first_object(cl_config_object_set *set)
{
    if (!set) {
        refuse(nullptr, "Invalid object set to get first object (NULL).\n");
        return nullptr;
    }
    return cdb_first<cl_config_object>(set);
}

cl_config_object *cl_config_next_object(cl_config_object *co)
{
    if (!co) {
        refuse(nullptr, "Invalid object to get next object (NULL).\n");
        return nullptr;
    }
    return co->next;
}

int cl_config_remove_object(cl_config_object_set *set, cl_config_object *co)
{
    if (!set || !co) {
        refuse(nullptr, "Invalid object to remove from object set (NULL).\n");
        return -1;
    }
    cl_list_remove(set, co);
    return 0;
}

int cl_config_get_name_size(const cl_config_object *co)
{
    if (!co) {
        refuse(nullptr, "Invalid object to get name size (NULL).\n");
        return -1;
    }
    return co->handle.path_length;
}

char *cl_config_get_name(const cl_config_object *co)
{
    if (!co) {
        refuse(nullptr, "Invalid object to get name (NULL).\n");
        return nullptr;
    }
    return co->handle.path_name;
}

int cl_config_get_value_size(const cl_config_object *co)
{
    if (!co) {
        refuse(nullptr, "Invalid object to get value size (NULL).\n");
        return -1;
    }
    return co->value_size;
}

void *cl_config_get_value(const cl_config_object *co)
{
    if (!co) {
        refuse(nullptr, "Invalid object to get value (NULL).\n");
        return nullptr;
    }
    return co->value;
}
