// Site ids of the packages' nodes, from the cluster's node map
// "/cluster_config": a yo map whose "sites" key, when present, comes with
// a list "members" of maps {"id": node id, "siteid": site id}, both in
// decimal text. Site 0 is no site.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "config/model/cdb_direct_util.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_detach.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

// A whole decimal number that fits 32 bits, else 0.
uint32_t decimal(const char *text)
{
    if (text == nullptr || text[0] < '0' || text[0] > '9')
        return 0;
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0' || v > 0xffffffffUL)
        return 0;
    return (uint32_t)v;
}

struct match_arg {
    const char *id;
};

int member_has_id(yo *member, void *arg)
{
    if (!yo_is_map(member))
        return 0;
    yo *id = yo_map_get(member, "id");
    const char *text = id != nullptr && yo_is_string(id) ? yo_string_get(id) : nullptr;
    return text != nullptr && strcmp(text, static_cast<match_arg *>(arg)->id) == 0;
}

int fail(int err)
{
    errno = err;
    return -1;
}

} // namespace

int pm_apply_site_map(pm_package *pkg, const void *value, int size)
{
    PM_ASSERT(pkg != nullptr);
    // The stored value need not end in a NUL: the parser gets a terminated
    // copy of at most its size.
    std::string text;
    if (value != nullptr && size > 0)
        text.assign(static_cast<const char *>(value), strnlen(static_cast<const char *>(value), (size_t)size));
    yo *map = yo_unserialize(text.c_str(), text.size() + 1);
    if (map == nullptr || !yo_is_map(map)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to unserialize node map\n");
        if (map != nullptr)
            yo_delete(&map);
        return fail(EINVAL);
    }
    if (yo_map_get(map, "sites") == nullptr) {
        yo_delete(&map);
        return 0;
    }
    yo *members = yo_map_get(map, "members");
    if (members == nullptr || !yo_is_list(members)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to get node map.\n");
        yo_delete(&map);
        return fail(EINVAL);
    }
    int rc = 0;
    for (p_node *n : cf_each<p_node>(pkg->p_nodes)) {
        uint32_t node_id = pm_node_id_of(n);
        std::string id = std::to_string(node_id);
        match_arg arg{id.c_str()};
        yo *member = yo_list_find(members, member_has_id, &arg, nullptr);
        if (member == nullptr) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not match node id: %u with node map\n", node_id);
            rc = fail(EINVAL);
            break;
        }
        yo *site = yo_map_get(member, "siteid");
        const char *site_text = site != nullptr && yo_is_string(site) ? yo_string_get(site) : nullptr;
        uint32_t site_id = decimal(site_text);
        if (site_id == 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Node %u in the node map has no valid site id (%s).\n", node_id,
                    site_text != nullptr ? site_text : "none");
            rc = fail(EINVAL);
            break;
        }
        pm_set_w(n->node_info[PN_SITE], site_id);
    }
    yo_delete(&map);
    return rc;
}

int pm_load_pkg_site_config(pm_package *pkg)
{
    PM_ASSERT(pkg != nullptr);
    std::string value;
    cdbd::conn c;
    int rc = c.open(nullptr, nullptr);
    if (rc == 0) {
        cdbd::objset set;
        rc = cdbd::lookup(c.h, "/cluster_config", 0, set, nullptr);
        if (rc == 0 && set.first() == nullptr)
            rc = ENOENT;
        if (rc == 0) {
            const void *v = cl_config_get_value(set.first());
            int size = cl_config_get_value_size(set.first());
            if (v != nullptr && size > 0)
                value.assign(static_cast<const char *>(v), (size_t)size);
        }
    }
    c.close(0);
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to look up node information in CDB: %s\n", strerror(rc));
        return fail(rc);
    }
    return pm_apply_site_map(pkg, value.data(), (int)value.size());
}
