// Configuration readers of the status and configuration readers (see
// status_readers.h): raw values of "/cluster", "/cluster/gms" and the first
// quorum server, a node's lock devices and network interfaces, and node id
// to name. The direct lookups used here open their own connection, so the
// interface list is copied out before addresses are looked up.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config.h"
#include "cmdutils/status_readers.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "cdb/clm_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

namespace {

constexpr uint32_t CLUSTER_VALUE_LEN = 256, CLUSTER_FLAGS_AT = 52, FIRST_VG_AT = 132,
                   SECOND_VG_AT = 172, VG_LEN = 40;
constexpr uint32_t GMS_VALUE_LEN = 1040, QS_VALUE_LEN = 68, QS_NAME_AT = 28;
constexpr uint32_t LAN_ID_AT = 4, LAN_HW_PATH_AT = 32, LAN_HW_PATH_LEN = 30, LAN_IF_NAME_AT = 62,
                   LAN_IF_NAME_LEN = 12;

const char *const ROLE_PRIMARY = "PRIMARY";
const char *const ROLE_STANDBY = "STANDBY";

void fail(const char *text)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "%s", text);
}

// The connection of one reader: open, and a close that makes the result
// -1 when it fails.
struct Reader {
    cdbd::conn c;
    bool open(cl_com_handle *clh)
    {
        if (c.open(clh, nullptr) == 0)
            return true;
        fail("Failed to connect to CDB.\n");
        return false;
    }
    int close(int rc)
    {
        if (c.h == nullptr)
            return rc;
        if (cl_config_disconnect(&c.h, nullptr) != 0) {
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 2, CL_MOD_UTL, "Unable to disconnect from CDB.\n");
            c.h = nullptr;
            return -1;
        }
        return rc;
    }
};

// The value of the first object matching path, up to want bytes (missing
// bytes zero); false after logging the lookup's failure.
bool first_value(Reader &r, const std::string &path, const char *what, std::vector<uint8_t> &out,
                 uint32_t want)
{
    cdbd::objset s;
    if (cdbd::lookup(r.c.h, path, 0, s, nullptr) != 0) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to lookup %s information in CDB.\n", what);
        return false;
    }
    cl_config_object *o = s.first();
    if (o == nullptr) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to get %s object in configuration database.\n",
                what);
        return false;
    }
    out.assign(want, 0);
    int n = cl_config_get_value_size(o);
    const void *v = cl_config_get_value(o);
    if (v != nullptr && n > 0)
        memcpy(out.data(), v, static_cast<uint32_t>(n) < want ? static_cast<size_t>(n) : want);
    return true;
}

void copy_field(const uint8_t *field, size_t len, char *out, size_t size)
{
    if (size == 0)
        return;
    size_t n = strnlen(reinterpret_cast<const char *>(field), len);
    if (n > size - 1)
        n = size - 1;
    memcpy(out, field, n);
    out[n] = 0;
}

int copy_config(cl_com_handle *clh, const char *path, const char *what, uint32_t len, void **out,
                const char *log_name_format)
{
    *out = nullptr;
    Reader r;
    if (!r.open(clh))
        return -1;
    std::vector<uint8_t> v;
    if (!first_value(r, path, what, v, len)) {
        r.close(-1);
        return -1;
    }
    if (log_name_format) {
        char name[QS_VALUE_LEN];
        copy_field(v.data() + QS_NAME_AT, QS_VALUE_LEN - QS_NAME_AT, name, sizeof name);
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, log_name_format, name);
    }
    int rc = r.close(0);
    if (rc != 0)
        return rc;
    *out = hm_alloc(len);
    memcpy(*out, v.data(), len);
    return 0;
}

} // namespace

int get_cdb_node_name(cl_com_handle *clh, uint32_t node_id, char *out)
{
    clm_cluster *c = nullptr;
    int rc;
    if (clh != nullptr) {
        rc = clm_connect_and_get_cluster_info(clh, &c, 0, nullptr);
    } else {
        cl_config_handle *h = nullptr;
        rc = cl_config_connect_local(&h, nullptr, nullptr);
        if (rc == 0) {
            rc = clm_get_cluster_info(h, &c, 0, nullptr);
            cl_config_disconnect(&h, nullptr);
        }
    }
    if (rc != 0)
        return rc;
    const char *name = clm_find_node_name_by_id(c, node_id);
    if (name != nullptr) {
        strncpy(out, name, ST_NODE_NAME_LEN - 1);
        out[ST_NODE_NAME_LEN - 1] = 0;
    }
    clm_free_cluster(&c);
    return name ? 0 : ENOENT;
}

int get_cdb_cluster_lock(cl_com_handle *clh, uint32_t *flags, char *first, size_t first_size,
                         char *second, size_t second_size)
{
    if (first_size)
        first[0] = 0;
    if (second_size)
        second[0] = 0;
    Reader r;
    if (!r.open(clh))
        return -1;
    std::vector<uint8_t> v;
    if (!first_value(r, "/cluster", "cluster", v, CLUSTER_VALUE_LEN)) {
        r.close(-1);
        return -1;
    }
    memcpy(flags, v.data() + CLUSTER_FLAGS_AT, 4); // as stored
    uint32_t host = hm_get_be32(v.data() + CLUSTER_FLAGS_AT);
    if (host & BCONFIG_CL_LOCK_LUN) {
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "get_cdb_cluster_lock -  cluster lock lun\n");
    } else if (host & BCONFIG_CL_FIRST_LOCK_VG) {
        copy_field(v.data() + FIRST_VG_AT, VG_LEN, first, first_size);
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "get_cdb_cluster_lock -  single cluster lock %s\n", first);
    } else if (host & BCONFIG_CL_SECOND_LOCK_VG) {
        copy_field(v.data() + FIRST_VG_AT, VG_LEN, first, first_size);
        copy_field(v.data() + SECOND_VG_AT, VG_LEN, second, second_size);
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "get_cdb_cluster_lock -  dual cluster lock %s %s\n", first,
                second);
    }
    return r.close(0);
}

int get_cdb_node_lock(cl_com_handle *clh, const char *node, uint32_t cluster_flags, char *first,
                      size_t first_size, char *second, size_t second_size)
{
    if (first_size)
        first[0] = 0;
    if (second_size)
        second[0] = 0;
    uint32_t host = ntohl(cluster_flags);
    if (!(host & (BCONFIG_CL_LOCK_LUN | BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)))
        return 0;
    bconfig_node rec;
    if (int rc = cdb_lookup_node_by_name(clh, node, &rec, nullptr))
        return rc;
    if (rec.node_id == 0)
        return EINVAL;
    copy_field(reinterpret_cast<const uint8_t *>(rec.first_lock_pv), sizeof rec.first_lock_pv, first,
               first_size);
    if (host & BCONFIG_CL_SECOND_LOCK_VG)
        copy_field(reinterpret_cast<const uint8_t *>(rec.second_lock_pv), sizeof rec.second_lock_pv,
                   second, second_size);
    return 0;
}

int get_cdb_node_number_nif(cl_com_handle *clh, const char *node)
{
    if (!cdbd::plain_name(node))
        return 0;
    int count = 0;
    std::string path = std::string("/nodes/") + node + "/networks/lan";
    if (cdb_num_kids(clh, path.c_str(), &count, nullptr) != 0)
        return 0;
    return count;
}

int get_node_num_nifs(cl_com_handle *clh, const char *node)
{
    return get_cdb_node_number_nif(clh, node);
}

int get_cdb_node_nifs_list(cl_com_handle *clh, const char *node, int n, char (*names)[16],
                           char (*hw_paths)[32], const char **roles)
{
    if (!cdbd::plain_name(node) || n < 0)
        return EINVAL;
    bconfig_node rec;
    if (int rc = cdb_lookup_node_by_name(clh, node, &rec, nullptr))
        return rc;
    uint32_t node_id = ntohl(rec.node_id); // records keep network order
    // The interfaces first, on a connection of our own.
    std::string path = std::string("/nodes") + "/" + node + "/networks/lan";
    std::vector<std::vector<uint8_t>> lans;
    {
        Reader r;
        if (!r.open(clh))
            return -1;
        cdbd::objset s;
        if (cdbd::lookup(r.c.h, path + "/*", 0, s, nullptr) != 0) {
            cl_clog(nullptr, CL_LOG_ACTION, 2, CL_MOD_UTL,
                    "Failed to lookup objects for %s in configuration database.\n", path.c_str());
            r.close(-1);
            return -1;
        }
        for (cl_config_object *o : cdbd::each(s)) {
            if (static_cast<int>(lans.size()) == n)
                break;
            std::vector<uint8_t> v(sizeof(bconfig_lan), 0);
            int size = cl_config_get_value_size(o);
            if (const void *p = cl_config_get_value(o); p && size > 0)
                memcpy(v.data(), p, std::min(static_cast<size_t>(size), v.size()));
            lans.push_back(std::move(v));
        }
        if (int rc = r.close(0))
            return rc;
    }
    if (static_cast<int>(lans.size()) < n)
        return EINVAL;
    for (int i = 0; i < n; i++) {
        const uint8_t *lan = lans[i].data();
        uint32_t lan_id = hm_get_be32(lan + LAN_ID_AT);
        bconfig_ip ip;
        int rc = cdb_lookup_ip(clh, node_id, lan_id, &ip, nullptr);
        if (rc != 0 && rc != ENOENT)
            return rc;
        copy_field(lan + LAN_IF_NAME_AT, LAN_IF_NAME_LEN, names[i], 16);
        copy_field(lan + LAN_HW_PATH_AT, LAN_HW_PATH_LEN, hw_paths[i], 32);
        if (rc == 0) {
            roles[i] = ROLE_PRIMARY;
            continue;
        }
        int count = 0;
        bconfig_ip6 *list = nullptr;
        cdb_lookup_ip6_list(clh, node_id, lan_id, &count, &list, nullptr);
        roles[i] = count > 0 ? ROLE_PRIMARY : ROLE_STANDBY;
        hm_free(list);
    }
    return 0;
}

int get_cdb_gms_config(cl_com_handle *clh, void **out)
{
    return copy_config(clh, "/cluster/gms", "gms", GMS_VALUE_LEN, out, nullptr);
}

int get_cdb_qs_config(cl_com_handle *clh, void **out)
{
    return copy_config(clh, "/quorum_servers/*", "QS", QS_VALUE_LEN, out,
                       "get_cdb_qs_config -  Quorum Server %s\n");
}
