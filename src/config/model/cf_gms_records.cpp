// The group-membership elements of the cluster record (see cf_gms_records.h).
#include "config/model/cf_gms_records.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "cdb/cl_config.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

namespace {

struct Value {
    const unsigned char *bytes = nullptr;
    size_t size = 0;
};

Value object_value(const cl_config_object *o)
{
    int n = cl_config_get_value_size(o);
    const void *v = cl_config_get_value(o);
    if (v == nullptr || n <= 0)
        return {};
    return {static_cast<const unsigned char *>(v), static_cast<size_t>(n)};
}

}  // namespace

cf_gms_group *cf_add_gms_group_object(cl_list *groups, cl_config_object *o, cl_clogh *log)
{
    Value v = object_value(o);
    if (v.bytes == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_GMD,
                "cf_add_group_object: unable to get group object from cdb.\n");
        errno = EINVAL;
        return nullptr;
    }
    auto *g = static_cast<cf_gms_group *>(cl_list_add(groups, sizeof(cf_gms_group)));
    memcpy(g->value, v.bytes, std::min(v.size, sizeof g->value));
    cl_list_init(&g->primaries);
    char name[CF_GMS_GROUP_VALUE_SIZE];
    cf_gms_group_name(g, name, sizeof name);
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_GMD, "added group %s to group_list.\n", name);
    return g;
}

cf_gms_primary *cf_add_gms_primary_object(cl_list *primaries, cl_config_object *o,
                                          cl_clogh *log)
{
    Value v = object_value(o);
    if (v.bytes == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_GMD,
                "cf_add_gms_primary_object: unable to get primary object from CDB.\n");
        errno = EINVAL;
        return nullptr;
    }
    auto *p = static_cast<cf_gms_primary *>(cl_list_add(primaries, sizeof(cf_gms_primary)));
    p->first = 1;
    p->second = 0;
    memcpy(p->value, v.bytes, std::min(v.size, sizeof p->value));
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_GMD, "added primary id %d\n",
            static_cast<int>(cf_gms_primary_id(p)));
    return p;
}

void cf_gms_group_name(const cf_gms_group *g, char *out, size_t size)
{
    if (size == 0)
        return;
    const char *name = reinterpret_cast<const char *>(g->value) + CF_GMS_GROUP_NAME_OFFSET;
    size_t n = strnlen(name, CF_GMS_GROUP_VALUE_SIZE - CF_GMS_GROUP_NAME_OFFSET);
    n = std::min(n, size - 1);
    memcpy(out, name, n);
    out[n] = '\0';
}

uint32_t cf_gms_primary_id(const cf_gms_primary *p) { return hm_get_be32(p->value + 12); }
uint32_t cf_gms_primary_node_id(const cf_gms_primary *p) { return hm_get_be32(p->value + 20); }
uint32_t cf_gms_primary_pid(const cf_gms_primary *p) { return hm_get_be32(p->value + 16); }
