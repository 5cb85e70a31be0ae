// Package dependencies: the records loaded from the configuration
// database, their status entries (type 18), the publication of the
// placement engine's verdicts, the maintenance check of the packages
// depended on, and the health check that ends maintenance. See pm_dep.h.
//
// Cost: loading makes two lookups per package at start (the package value
// and its dependencies) and the maintenance check of a run command one, each
// on a connection to the daemon's own database, which it holds in memory. A publication allocates one passthru
// of 20 + 24 * nodes bytes and one message 68 bytes longer, sent once to
// every other member.
#include <errno.h>
#include <netinet/in.h>
#include <string.h>

#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_list_walk.h"
#include "pe/pe_types.h"
#include "pkg/pm_coord.h"
#include "pkg/pm_dep.h"
#include "pkg/pm_run_halt.h"
#include "statdb/statdb.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/passthru.h"

namespace {

// The package value's words read here.
const size_t kPkgWord8At = 8;
const size_t kPriorityAt = 2116;
const size_t kSuccHaltTimeoutAt = 2120;
const size_t kPkgValueMin = kSuccHaltTimeoutAt + 4;

// A dependency status value: global part and per-node item.
const uint32_t kDepGlobalSize = 20;
const uint32_t kDepItemSize = 24;
const uint32_t kDepStatusVersion = 1;

std::string pkg_path(pm_package *pkg) { return std::string("/pkgs/") + pm_pkg_name(pkg); }

std::string entry_name(pm_package *pkg, const pm_dependency *dep)
{
    return std::string(pm_pkg_name(pkg)) + "|" + (dep->name != nullptr ? dep->name : "");
}

// The children of path on the open connection: 0 with the set; ENOENT or
// the database's "no children" when there are none; else the error.
int kids(cl_config_handle *h, const std::string &path, cdbd::objset &out)
{
    errno = 0;
    out.s = cl_config_justkids_lookup(h, path.c_str(), nullptr);
    if (out.s != nullptr)
        return 0;
    return errno != 0 ? errno : ENOENT;
}

bool no_kids(int rc) { return rc == ENOENT || rc == CDB_E_NO_KIDS; }

// A dependency value decoded, or false (logged) when it is too short.
bool read_dep(const cl_config_object *o, const char *pkg_name, bconfig_p_dep *dep)
{
    const void *v = cl_config_get_value(o);
    int size = cl_config_get_value_size(o);
    if (v != nullptr && size > 0 && decode_stored_p_dep(dep, v, (size_t)size) != 0)
        return true;
    PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Dependency %s of package %s holds %d bytes, too few to read.\n",
            cdbd::last_element(o).c_str(), pkg_name, size);
    return false;
}

bool has_value(const cl_config_object *o)
{
    return cl_config_get_value(o) != nullptr && cl_config_get_value_size(o) > 0;
}

// Priority and successor halt time-out from the package value.
int load_pkg_words(cl_config_handle *h, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    cdbd::objset set;
    int rc = cdbd::lookup(h, pkg_path(pkg), 0, set, nullptr);
    const cl_config_object *o = rc == 0 ? set.first() : nullptr;
    const auto *v = o != nullptr ? static_cast<const uint8_t *>(cl_config_get_value(o)) : nullptr;
    int size = o != nullptr ? cl_config_get_value_size(o) : 0;
    if (v == nullptr || size < (int)(kPkgWord8At + 4)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to read the configuration of package %s (%d bytes): %s\n", name,
                size, strerror(rc != 0 ? rc : EINVAL));
        return -1;
    }
    // Values written before priorities existed carry 0 or 1 here.
    if ((int32_t)hm_get_be32(v + kPkgWord8At) <= 1) {
        pkg->priority = 0;
        pkg->succ_halt_timeout = 0;
        return 0;
    }
    if (size < (int)kPkgValueMin) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0,
                "Unable to read the priority of package %s: its configuration holds %d bytes, %d needed.\n", name, size,
                (int)kPkgValueMin);
        return -1;
    }
    pkg->succ_halt_timeout = (int32_t)hm_get_be32(v + kSuccHaltTimeoutAt);
    pkg->priority = hm_get_be32(v + kPriorityAt);
    return 0;
}

// One child of the dependencies object, as read.
struct found_dep {
    std::string name;
    bconfig_p_dep value;
    bool readable;
};

// The children with a value, in lookup order: 1 with *out; 0 without any
// (logged); -1 when the lookup fails (logged). A value too short to read
// is logged here and kept unreadable, so that loading stops at it.
int read_deps(cl_config_handle *h, pm_package *pkg, std::vector<found_dep> *out)
{
    std::string path = pkg_path(pkg) + "/dependencies";
    cdbd::objset set;
    int rc = kids(h, path, set);
    if (no_kids(rc)) {
        PKG_LOG(CL_LOG_ACTION, 3, "No package dependencies specified in the configuration database.\n");
        return 0;
    }
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Failed to lookup kids objects for %s in configuration database: %s\n",
                path.c_str(), strerror(rc));
        return -1;
    }
    for (cl_config_object *o : cdbd::each(set)) {
        if (!has_value(o))
            continue;
        found_dep f{cdbd::last_element(o), {}, false};
        f.readable = read_dep(o, pm_pkg_name(pkg), &f.value);
        out->push_back(f);
        if (!f.readable)
            break;
    }
    return 1;
}

void empty_dependencies(pm_package *pkg)
{
    while (auto *d = static_cast<pm_dependency *>(cl_list_dequeue(&pkg->dependencies)))
        pm_del_pkg_dep_elem(d);
}

} // namespace

// ---- records

int pm_set_dep_location(pm_dependency *dep, const bconfig_p_dep *value)
{
    static const struct {
        uint32_t bit;
        uint32_t location;
    } order[] = {
        {BCONFIG_DEP_SAME_NODE, PE_DEP_LOC_SAME_NODE},
        {BCONFIG_DEP_ANY_NODE, PE_DEP_LOC_ANY_NODE},
        {BCONFIG_DEP_DIFFERENT_NODE, PE_DEP_LOC_DIFFERENT_NODE},
        {BCONFIG_DEP_ALL_NODES, PE_DEP_LOC_ALL_NODES},
    };
    uint32_t flags = ntohl(value->flags);
    for (const auto &o : order) {
        if (flags & o.bit) {
            dep->location = o.location;
            return 0;
        }
    }
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Illegal DEPENDENCY_LOCATION specified for the package dependency %s.\n",
            dep->name != nullptr ? dep->name : "");
    return -1;
}

pm_dependency *pm_find_pkg_dependency(pm_package *pkg, uint32_t dependency_id)
{
    for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies))
        if (d->dependency_id == dependency_id)
            return d;
    return nullptr;
}

pm_dependency *pm_lookup_dep(cl_list *dependencies, const char *name)
{
    for (pm_dependency *d : cf_each<pm_dependency>(*dependencies))
        if (d->name != nullptr && name != nullptr && strcmp(d->name, name) == 0)
            return d;
    return nullptr;
}

void pm_del_pkg_dep_elem(pm_dependency *dep)
{
    if (dep == nullptr)
        return;
    hm_free(dep->name);
    hm_free(dep);
}

int pm_create_dep_sdb_entry(pm_package *pkg, pm_dependency *dep)
{
    std::string name = entry_name(pkg, dep);
    int rc = st_create(0, ST_PKG_DEPENDENCY, name.c_str());
    if (rc == 0)
        return 0;
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not create status entry for dependency %s. of package %s\n",
            dep->name != nullptr ? dep->name : "", pm_pkg_name(pkg));
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status create returned %d.\n", rc);
    return -1;
}

int pm_delete_dep_sdb_entry(pm_package *pkg, pm_dependency *dep)
{
    std::string name = entry_name(pkg, dep);
    int rc = st_delete(0, ST_PKG_DEPENDENCY, name.c_str());
    if (rc == 0)
        return 0;
    PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not delete status entry for dependency %s. of package %s\n",
            dep->name != nullptr ? dep->name : "", pm_pkg_name(pkg));
    return -1;
}

int pm_create_dep_sdb_entries(pm_package *pkg)
{
    int result = 0;
    for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies)) {
        PKG_LOG(CL_LOG_ACTION, 3, "pm_create_dep_sdb_entries: create entry %s %s\n", d->name, pm_pkg_name(pkg));
        if (int rc = pm_create_dep_sdb_entry(pkg, d))
            result = rc;
    }
    return result;
}

int pm_delete_dep_sdb_entries(pm_package *pkg)
{
    int result = 0;
    for (pm_dependency *d : cf_each<pm_dependency>(pkg->dependencies)) {
        PKG_LOG(CL_LOG_ACTION, 3, "pm_delete_dep_sdb_entries: delete entry %s %s\n", d->name, pm_pkg_name(pkg));
        if (int rc = pm_delete_dep_sdb_entry(pkg, d))
            result = rc;
    }
    return result;
}

// ---- loading

int pm_load_pkg_dep_config(pm_package *pkg)
{
    // Read first, then make the records and entries: creating a status
    // entry reads the configuration itself, which a process outside the
    // daemon (a test) cannot while it holds a connection.
    std::vector<found_dep> found;
    {
        cdbd::conn c;
        if (int rc = c.open(nullptr, nullptr)) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Unable to connect to the configuration database: %s\n", strerror(rc));
            return -1;
        }
        if (load_pkg_words(c.h, pkg) != 0)
            return -1;
        empty_dependencies(pkg);
        int rc = read_deps(c.h, pkg, &found);
        if (rc <= 0)
            return rc;
    }
    for (const found_dep &f : found) {
        if (!f.readable)
            return -1;
        uint32_t flags = ntohl(f.value.flags);
        pm_dependency *d =
            pm_add_dependency(pkg, ntohl(f.value.spare_8), f.name.c_str(), 0, ntohl(f.value.pkg_id),
                              (flags & BCONFIG_DEP_DOWN) ? PE_EXCLUSION_DEPENDENCY : PE_REQUIRED_DEPENDENCY);
        if (pm_set_dep_location(d, &f.value) != 0)
            return -1;
        std::string entry = entry_name(pkg, d);
        if (int st = st_create(0, ST_PKG_DEPENDENCY, entry.c_str())) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not create status entry for package dependency %s\n",
                    f.name.c_str());
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status create returned %d.\n", st);
            return -1;
        }
    }
    return 0;
}

// ---- publishing a verdict

void pm_publish_pkg_dep_status(pm_package *pkg, pe_dependee *dep)
{
    const char *name = pm_pkg_name(pkg);
    uint32_t count = (uint32_t)dep->node_status.count;
    void *pt = alloc_passthru(kDepGlobalSize, count, kDepItemSize);
    if (pt == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Daemon ran out of memory.\n");
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not set package dependency status for package %s in database.\n",
                name);
        PM_ABORT("Could not set package dependency status for package in database.\n");
    }
    auto stamp = [](uint8_t *words) {
        hm_put_be32(words + 0, 0);
        hm_put_be32(words + 4, kDepStatusVersion);
        hm_put_be32(words + 8, kDepStatusVersion);
        hm_put_be32(words + 12, pkg_incarnation);
    };
    auto *g = static_cast<uint8_t *>(pt_get_global(pt));
    stamp(g);
    hm_put_be32(g + 16, (uint32_t)dep->dependency_id);
    uint32_t i = 0;
    for (auto *s = reinterpret_cast<pe_dep_node_status *>(dep->node_status.first); s != nullptr; s = s->next) {
        auto *item = static_cast<uint8_t *>(pt_get_item(pt, i++));
        stamp(item);
        hm_put_be32(item + 16, (uint32_t)s->node_id);
        hm_put_be32(item + 20, s->satisfied ? 1 : 0);
    }
    uint32_t size = pt_get_size(pt);

    // Our own engine model carries only dependencies loaded here.
    pm_dependency *d = pm_find_pkg_dependency(pkg, (uint32_t)dep->dependency_id);
    PM_ASSERT(d != nullptr);
    std::string entry = entry_name(pkg, d);
    if (st_set_status(0, ST_PKG_DEPENDENCY, entry.c_str(), size, pt, 0, nullptr) != 0) {
        hm_free(pt);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Could not set dependency status for package %s in database.\n", name);
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Hexmoor will not work correctly for package %s.\n", name);
        PM_ABORT("Could not set dependency status for package in database.\n");
    }

    pm_send_status_copy(pkg, 1, pt, size);
    hm_free(pt);
}

// ---- dependees in maintenance

int pm_count_dependees_in_maintenance(pm_package *pkg, std::string *names)
{
    cdbd::conn c;
    if (int rc = c.open(nullptr, nullptr)) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Unable to connect to the configuration database: %s\n", strerror(rc));
        return -1;
    }
    std::string path = pkg_path(pkg) + "/dependencies";
    cdbd::objset set;
    int rc = kids(c.h, path, set);
    if (no_kids(rc)) {
        PKG_LOG(CL_LOG_ACTION, 3, "No package dependencies specified in the configuration database\n");
        return 0;
    }
    if (rc != 0) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 3, "Failed to lookup kids objects for %s in configuration database: %s\n",
                path.c_str(), strerror(rc));
        return -1;
    }
    int count = 0;
    for (cl_config_object *o : cdbd::each(set)) {
        bconfig_p_dep value{};
        if (!has_value(o) || !read_dep(o, pm_pkg_name(pkg), &value))
            continue;
        pm_package *dependee = pm_find_pkg(ntohl(value.pkg_id));
        if (dependee == nullptr || !pm_is_node_maintenance_on(dependee))
            continue;
        if (names != nullptr) {
            if (count > 0)
                names->append(", ");
            names->append(pm_pkg_name(dependee));
        }
        count++;
        PKG_LOG(CL_LOG_ACTION, 3, "pm_check_pkg_dependencies_in_maintenance: %s pkg is maintenance \n",
                pm_pkg_name(dependee));
    }
    return count;
}

// ---- health after maintenance

int pm_check_pkg_health(pm_package *pkg)
{
    return pm_owner_eval2(pkg, 0, 1) == 1 && pm_check_service_status_for_maintenance(pkg) == 1 ? 1 : 0;
}
