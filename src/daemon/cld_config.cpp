// Loading and checking the configuration at start, and the configuration
// report in the log. The configuration comes from this node's database
// file, read with the cl_config_ client.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_yo_view.h"
#include "daemon/hxcored.h"
#include "config/model/hxcore_info.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_dlog.h"
#include "cdb/clm_cluster.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

#define UTL(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

cld_config_info cld_config;

namespace {

// The objects matching pattern, each as (name, value bytes).
struct db_object {
    std::string name;
    std::vector<unsigned char> value;
};

std::vector<db_object> lookup_all(cl_config_handle *h, const std::string &pattern)
{
    std::vector<db_object> out;
    cl_config_object_set *set = cl_config_lookup(h, pattern.c_str(), 0, nullptr);
    if (set == nullptr)
        return out;
    for (cl_config_object *co = cl_config_first_object(set); co != nullptr; co = cl_config_next_object(co)) {
        db_object o;
        const char *n = cl_config_get_name(co);
        o.name = n != nullptr ? n : "";
        int size = cl_config_get_value_size(co);
        const unsigned char *v = static_cast<const unsigned char *>(cl_config_get_value(co));
        if (v != nullptr && size > 0)
            o.value.assign(v, v + size);
        out.push_back(std::move(o));
    }
    cl_config_destroy_object_set(set);
    return out;
}

std::string hex_address(const unsigned char *a, size_t len)
{
    std::string s;
    char b[4];
    for (size_t i = 0; i < len; i++) {
        snprintf(b, sizeof b, "%02x", a[i]);
        if (i > 0)
            s += ':';
        s += b;
    }
    return s;
}

double seconds(uint32_t be_usec) { return (double)ntohl(be_usec) / 1000000.0; }

void add_once(std::vector<std::string> &list, const std::string &item)
{
    for (const auto &s : list)
        if (s == item)
            return;
    list.push_back(item);
}

int report(cl_config_handle *h, const char *local_node)
{
    std::vector<db_object> cl = lookup_all(h, "/cluster");
    if (cl.size() != 1) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Lookup cluster failed.\n");
        return 1;
    }
    bconfig_cluster c{};
    decode_bconfig_cluster(&c, cl[0].value.data(), cl[0].value.size());
    UTL(CL_LOG_ACTION, 0, "Global Cluster Information:\n");
    if (ntohl(c.membership_version) <= 3) {
        UTL(CL_LOG_ACTION, 0, "Heartbeat Interval is %.2f seconds.\n", seconds(c.heartbeat_interval));
        UTL(CL_LOG_ACTION, 0, "Node Timeout is %.2f seconds.\n", seconds(c.node_timeout));
        UTL(CL_LOG_ACTION, 0, "Max reformation duration is %.2f seconds.\n", seconds(c.quiescence_timeout));
        UTL(CL_LOG_ACTION, 3, "Safety time  duration is %.2f seconds.\n", seconds(c.safety_time_interval));
    }
    UTL(CL_LOG_ACTION, 0, "Network Polling Interval is %.2f seconds.\n", seconds(c.network_polling_interval));
    UTL(CL_LOG_ACTION, 0, "IO Timeout Extension is %.2f seconds.\n", seconds(c.io_timeout_extension));
    UTL(CL_LOG_ACTION, 0, "Auto Start Timeout is %.2f seconds.\n", seconds(c.auto_start_timeout));
    if (ntohl(c.flags) & BCONFIG_CL_FAILOVER_2NODE)
        UTL(CL_LOG_ACTION, 0, "Failover Optimization is enabled.\n");

    UTL(CL_LOG_ACTION, 0, "Information Specific to node %s:\n", local_node);
    std::string node_path = std::string("/nodes/") + local_node;
    std::vector<db_object> nd = lookup_all(h, node_path);
    if (nd.size() != 1) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Lookup local node failed.\n");
        return 1;
    }
    bconfig_node n{};
    decode_bconfig_node(&n, nd[0].value.data(), nd[0].value.size());
    std::string lan_path = node_path + "/networks/lan";
    std::string ip_path = node_path + "/networks/ip/address";
    std::string ip6_path = node_path + "/networks/ip6/address";
    UTL(CL_LOG_ACTION, 4, "bc_local_lan_path: %s\n", lan_path.c_str());
    UTL(CL_LOG_ACTION, 4, "bc_local_address_path: %s\n", ip_path.c_str());
    if (n.first_lock_pv[0] != '\0')
        UTL(CL_LOG_ACTION, 0, "Cluster lock disk: %s.\n", n.first_lock_pv);
    if (n.second_lock_pv[0] != '\0')
        UTL(CL_LOG_ACTION, 0, "Cluster lock disk: %s.\n", n.second_lock_pv);

    std::vector<db_object> qs = lookup_all(h, "/quorum_servers/*");
    if (!qs.empty() && qs[0].value.size() > 28) {
        std::string name(reinterpret_cast<const char *>(qs[0].value.data()) + 28, qs[0].value.size() - 28);
        name = name.c_str(); // up to its NUL
        UTL(CL_LOG_ACTION, 0, "Quorum Server: %s.\n", name.c_str());
    }

    std::vector<db_object> lans = lookup_all(h, lan_path + "/*");
    if (lans.empty()) {
        UTL(CL_LOG_ACTION, 0, "No lan configured for local node in Configuration Database.\n");
        return 1;
    }
    std::vector<bconfig_ip> ips;
    for (const auto &o : lookup_all(h, ip_path + "/*")) {
        bconfig_ip ip{};
        decode_bconfig_ip(&ip, o.value.data(), o.value.size());
        ips.push_back(ip);
    }
    std::vector<bconfig_ip6> ip6s;
    for (const auto &o : lookup_all(h, ip6_path + "/*")) {
        bconfig_ip6 ip{};
        decode_bconfig_ip6(&ip, o.value.data(), o.value.size());
        ip6s.push_back(ip);
    }
    std::vector<std::string> hb4, hb6;
    for (const auto &o : lans) {
        bconfig_lan l{};
        decode_bconfig_lan(&l, o.value.data(), o.value.size());
        uint32_t type = ntohl(l.type);
        const unsigned char *hw = type == BCONFIG_LAN_TYPE_LONG_HW_ADDR ? l.long_hw_addr : l.hw_addr;
        size_t max = type == BCONFIG_LAN_TYPE_LONG_HW_ADDR ? sizeof l.long_hw_addr : sizeof l.hw_addr;
        size_t len = ntohl(l.mac_addr_length);
        if (len > max)
            len = max;
        std::string mac = hex_address(hw, len);
        std::string line;
        char text[INET6_ADDRSTRLEN];
        for (const auto &ip : ips) {
            if (ip.if_id != l.if_id)
                continue;
            inet_ntop(AF_INET, &ip.ip_addr, text, sizeof text);
            line += std::string(text) + "  ";
            if (ntohl(ip.flags) & BCONFIG_HB_NET) {
                inet_ntop(AF_INET, &ip.subnet, text, sizeof text);
                add_once(hb4, text);
            }
            break; // the interface's one IPv4 record
        }
        for (const auto &ip : ip6s) {
            if (ip.if_id != l.if_id)
                continue;
            inet_ntop(AF_INET6, ip.addr, text, sizeof text);
            line += std::string(text) + "  ";
            if (ntohl(ip.flags) & BCONFIG_HB_NET) {
                inet_ntop(AF_INET6, ip.subnet, text, sizeof text);
                add_once(hb6, text);
            }
        }
        if (line.empty())
            UTL(CL_LOG_ACTION, 0, "%s  0x%s    standby    bridged net:%d\n", l.if_name, mac.c_str(),
                (int)ntohl(l.br_net_id));
        else
            UTL(CL_LOG_ACTION, 0, "%s  0x%s  %sbridged net:%d\n", l.if_name, mac.c_str(), line.c_str(),
                (int)ntohl(l.br_net_id));
    }
    for (const auto &s : hb4)
        UTL(CL_LOG_ACTION, 0, "Heartbeat Subnet: %s\n", s.c_str());
    for (const auto &s : hb6)
        UTL(CL_LOG_ACTION, 0, "Heartbeat Subnet: %s\n", s.c_str());
    return 0;
}

[[noreturn]] void fail(int cat, const char *msg)
{
    UTL(cat, 0, "%s", msg);
    cld_exit(1);
}

} // namespace

int cld_print_config_info(const char *db_file, const char *local_node)
{
    if (local_node == nullptr || local_node[0] == '\0')
        return 1;
    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db_file, nullptr) != 0 || h == nullptr) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Lookup cluster failed.\n");
        return 1;
    }
    int rc = report(h, local_node);
    cl_config_disconnect(&h, nullptr);
    return rc;
}

void cld_load_configuration(cl_clogh *log)
{
    if (cl_com_am_online_target(log) != 0) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Unable to initialize cl_com communication: %s\n", cl_strerror(errno));
        cld_exit(1);
    }
    // Only the local node is probed: its configuration daemon holds the
    // database and names the other members. Left to the default search of
    // the first cluster open, every member would be probed, and a member
    // whose configuration daemon is not up holds the start for the whole
    // probe timeout.
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE, nullptr, 0, nullptr, 0, log);
    // The database the daemon runs on, read through the local
    // configuration daemon.
    if (cld_hooks.cdb_load == nullptr || cld_hooks.cdb_reload == nullptr)
        fail(CL_LOG_INTERNAL_ERROR, "Configuration database replication is not built.\n");
    cld_hooks.cdb_load();
    char db_file[PLATFORM_VAR_BUF_SIZE];
    if (get_bconfig_filename(db_file) != 0)
        fail(CL_LOG_INTERNAL_ERROR, "Unable to get cluster info.\n");

    if (cf_init_globals() != 0)
        fail(CL_LOG_INTERNAL_ERROR, "Unable to initialize globals");
    UTL(CL_LOG_ACTION, 0,
        "Daemon Initialization - Maximum number of packages supported for this incarnation is %d.\n", 300);

    cl_config_handle *h = nullptr;
    if (cl_config_connect_local(&h, db_file, nullptr) != 0 || h == nullptr)
        fail(CL_LOG_INTERNAL_ERROR, "Unable to get cluster info.\n");
    clm_cluster *summary = nullptr;
    if (clm_get_cluster_info(h, &summary, 0, nullptr) != 0 || summary == nullptr) {
        cl_config_disconnect(&h, nullptr);
        fail(CL_LOG_INTERNAL_ERROR, "Unable to get cluster info.\n");
    }
    cld_config.configured_nodes = summary->nodes.count;
    cld_config.local_node = bc_local_node_name != nullptr ? bc_local_node_name : "";
    bool local_in_summary = clm_find_node_by_name(summary, cld_config.local_node.c_str()) != nullptr;
    clm_free_cluster(&summary);

    yo *map = cf_get_cluster_yo(h, nullptr);
    cl_config_disconnect(&h, nullptr);
    if (map == nullptr)
        fail(CL_LOG_INTERNAL_ERROR, "Did not find required cluster object in the Configuration Database. \n");
    bool has_mt = yo_map_get(map, "member_timeout") != nullptr;
    yo_delete(&map);
    if (!has_mt)
        fail(CL_LOG_INTERNAL_ERROR, "Did not find required member timeout object in the Configuration Database. \n");

    struct utsname u;
    if (uname(&u) != 0) {
        UTL(CL_LOG_INTERNAL_ERROR, 0, "Unable to obtain O.S. release information, %d.\n", errno);
        cld_exit(1);
    }
    int max_nodes = 0;
    if (hxcore_info(HXCORE_INFO_MAX_NODES_KEY, &max_nodes) != 0)
        fail(CL_LOG_EXTERNAL_ERROR, "Unable to determine installed version\n");
    cld_config.max_nodes = max_nodes;
    if (cld_config.configured_nodes > max_nodes) {
        UTL(CL_LOG_EXTERNAL_ERROR, 0, "Number of configured nodes (%d), exceeds supported maximum (%d)\n",
            cld_config.configured_nodes, max_nodes);
        cld_exit(1);
    }
    if (cl_log_setsize(40 * cld_config.configured_nodes) != 0)
        CL_CABORT(CL_MOD_UTL, "Unable to initialize logging buffer\n");
    if (!local_in_summary || cld_print_config_info(db_file, cld_config.local_node.c_str()) != 0)
        cld_exit(1);
    // The offline reads above replaced the database read at start.
    cld_hooks.cdb_reload();
}
