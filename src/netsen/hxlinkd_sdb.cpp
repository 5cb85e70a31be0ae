// Network status entries (see hxlinkd_sdb.h).
#include "netsen/hxlinkd_sdb.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <cstdint>
#include <map>
#include <vector>

#include "cmdutils/hxp_proxy.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "netsen/hxlinkd.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_map.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/passthru.h"

#define NET(level, ...) cl_clog(nullptr, CL_LOG_ACTION, (level), CL_MOD_NET, __VA_ARGS__)

namespace {

struct intf_entry {
    std::string key;
    uint32_t status = HXLINKD_STATUS_UP;
    uint32_t failure = 0;
    uint32_t disabled = 0;
};

cl_com_handle *node_handle = nullptr;

int real_create(uint32_t type, const char *key) { return cl_sdb_create_status(node_handle, type, key, 0, nullptr, 1); }
int real_set(uint32_t type, const char *key, uint32_t len, const void *value)
{
    return cl_sdb_set_status(node_handle, type, key, len, value, 0, nullptr, 1);
}
int real_create_and_set(uint32_t type, const char *key, uint32_t len, const void *value)
{
    return cl_sdb_create_and_set_status(node_handle, type, key, len, value, 0, nullptr, 1);
}
int real_remove(uint32_t type, const char *key) { return cl_sdb_delete_status(node_handle, type, key, 0, nullptr); }
uint32_t real_package_id(const char *package)
{
    cl *c = hxp_get_current_cluster();
    pkg *p = c != nullptr ? cf_lookup_package_by_name(c, package) : nullptr;
    return p != nullptr ? ntohl(p->pkg.pkg_id) : 0;
}
// A failed database call: hxcored is gone, and so is the daemon.
void real_dead(void) { hxlinkd_handle_dead_hxcored(); }

const hxlinkd_sdb_ops default_ops = {real_create,     real_set,        real_create_and_set,
                                     real_remove,     real_package_id, real_dead};

struct state {
    hxlinkd_sdb_ops ops = default_ops;
    bool standalone = false;
    std::map<std::string, intf_entry> intfs;     // by interface name
    std::map<std::string, uint32_t> subnets;     // subnet text -> status
    std::map<std::string, std::string> ips;      // key -> package ("" none)
};
state s;

// A pass-through container holding global (its size) and no items.
std::string container(const std::vector<uint8_t> &global)
{
    void *pt = alloc_passthru(uint32_t(global.size()), 0, 0);
    if (pt == nullptr)
        return "";
    memcpy(pt_get_global(pt), global.data(), global.size());
    std::string out(static_cast<const char *>(pt), pt_get_size(pt));
    hm_free(pt);
    return out;
}

std::vector<uint8_t> head(uint32_t size, uint32_t version)
{
    std::vector<uint8_t> g(size, 0);
    hm_put_be32(g.data() + 4, version);
    hm_put_be32(g.data() + 8, 1);
    return g;
}

void text_at(std::vector<uint8_t> *g, size_t off, size_t bound, const std::string &t)
{
    memcpy(g->data() + off, t.data(), t.size() < bound ? t.size() : bound);
}

bool is6(const std::string &t) { return t.find(':') != std::string::npos; }

void dead() { s.ops.dead(); }

void publish_intf(const std::string &name, const intf_entry &e)
{
    NET(5, "intf_name %s status is %d, failure_type is %d, disabled %d.\n", name.c_str(), int(e.status),
        int(e.failure), int(e.disabled));
    std::string v = hxlinkd_sdb_intf_value(name.c_str(), e.status, e.disabled, e.failure);
    if (s.ops.set(HXLINKD_SDB_INTF, e.key.c_str(), uint32_t(v.size()), v.data()) != 0) {
        NET(0, "Unable to set SDB entry for intf %s\n", name.c_str());
        dead();
        return;
    }
    NET(3, "Set SDB entry for intf %s\n", name.c_str());
}

void intf_status(const char *name, const char *key, uint32_t status)
{
    if (s.standalone)
        return;
    auto it = s.intfs.find(name);
    if (it == s.intfs.end()) {
        if (s.ops.create(HXLINKD_SDB_INTF, key) != 0) {
            NET(0, "Unable to create SDB entry for intf %s\n", name);
            dead();
            return;
        }
        NET(3, "Created SDB entry for intf %s\n", name);
        intf_entry e;
        e.key = key;
        it = s.intfs.emplace(name, e).first;
        // The new entry is up; a first report of down publishes at once.
        if (status == HXLINKD_STATUS_UP) {
            publish_intf(name, it->second);
            return;
        }
    }
    if (it->second.status == status)
        return;
    it->second.status = status;
    publish_intf(name, it->second);
}

intf_entry *known_intf(const char *name)
{
    auto it = s.intfs.find(name);
    if (it == s.intfs.end()) {
        NET(0, "No SDB entry for intf %s\n", name);
        return nullptr;
    }
    return &it->second;
}

void subnet_status(uint32_t intf_id, const char *subnet, uint32_t status)
{
    if (s.standalone)
        return;
    NET(3, "Setting status of SDB entry for subnet %s to %d\n", subnet, int(status));
    uint32_t type = is6(subnet) ? HXLINKD_SDB_SUBNET6 : HXLINKD_SDB_SUBNET;
    std::string v = hxlinkd_sdb_subnet_value(intf_id, status);
    auto it = s.subnets.find(subnet);
    if (it == s.subnets.end()) {
        if (s.ops.create_and_set(type, subnet, uint32_t(v.size()), v.data()) != 0) {
            NET(0, "Unable to create & set SDB entry for subnet %s\n", subnet);
            dead();
            return;
        }
        NET(3, "Created SDB entry for subnet %s\n", subnet);
        s.subnets[subnet] = status;
        return;
    }
    if (s.ops.set(type, subnet, uint32_t(v.size()), v.data()) != 0) {
        NET(0, "Unable to set SDB entry for subnet %s\n", subnet);
        dead();
        return;
    }
    NET(3, "Set SDB entry for subnet %s\n", subnet);
    it->second = status;
}

uint32_t package_id_of(const std::string &package)
{
    if (package.empty() || package == HXLINKD_SHUTDOWN_PACKAGE)
        return 0;
    return s.ops.package_id(package.c_str());
}

bool set_ip(const std::string &key, const std::string &package, uint32_t status)
{
    std::string v = hxlinkd_sdb_ip_value(key.c_str(), package_id_of(package), status);
    return s.ops.set(is6(key) ? HXLINKD_SDB_IP6 : HXLINKD_SDB_IP, key.c_str(), uint32_t(v.size()), v.data()) == 0;
}

} // namespace

void hxlinkd_sdb_set_ops(const hxlinkd_sdb_ops *ops)
{
    s = state{};
    if (ops != nullptr)
        s.ops = *ops;
}

void hxlinkd_sdb_set_handle(cl_com_handle *node) { node_handle = node; }

int hxlinkd_sdb_init(const char *daemon_name)
{
    s.intfs.clear();
    s.subnets.clear();
    s.ips.clear();
    NET(3, "%s: network status entries initialised\n", daemon_name ? daemon_name : "hxlinkd");
    return 0;
}

void hxlinkd_sdb_hxcored_is_down(void) { s.standalone = true; }
void hxlinkd_sdb_set_standalone(int on) { s.standalone = on != 0; }

std::string hxlinkd_sdb_intf_value(const char *name, uint32_t status, uint32_t disabled, uint32_t failure)
{
    std::vector<uint8_t> g = head(HXLINKD_SDB_INTF_SIZE, 4);
    text_at(&g, 16, 16, name);
    hm_put_be32(g.data() + 32, status);
    hm_put_be32(g.data() + 72, disabled);
    hm_put_be32(g.data() + 76, failure);
    return container(g);
}

std::string hxlinkd_sdb_subnet_value(uint32_t intf_id, uint32_t status)
{
    std::vector<uint8_t> g = head(HXLINKD_SDB_SUBNET_SIZE, 4);
    hm_put_be32(g.data() + 16, intf_id);
    hm_put_be32(g.data() + 20, status);
    return container(g);
}

std::string hxlinkd_sdb_ip_key(const char *address)
{
    if (address == nullptr)
        return "";
    std::string t = address;
    if (is6(t)) {
        size_t slash = t.find('/');
        if (slash != std::string::npos)
            t.resize(slash);
        uint8_t a[16];
        char out[INET6_ADDRSTRLEN];
        if (hm_inet_pton(AF_INET6, t.c_str(), a) != 1 || inet_ntop(AF_INET6, a, out, sizeof out) == nullptr)
            return "";
        return out;
    }
    uint8_t a[4];
    char out[INET_ADDRSTRLEN];
    if (hm_inet_pton(AF_INET, t.c_str(), a) != 1 || inet_ntop(AF_INET, a, out, sizeof out) == nullptr)
        return "";
    return out;
}

std::string hxlinkd_sdb_ip_value(const char *key, uint32_t package_id, uint32_t status)
{
    std::string k = hxlinkd_sdb_ip_key(key);
    if (k.empty())
        return "";
    if (is6(k)) {
        std::vector<uint8_t> g = head(HXLINKD_SDB_IP6_SIZE, 1);
        text_at(&g, 16, 46, k);
        hm_inet_pton(AF_INET6, k.c_str(), g.data() + 62);
        hm_put_be32(g.data() + 80, package_id);
        hm_put_be32(g.data() + 84, status);
        return container(g);
    }
    std::vector<uint8_t> g = head(HXLINKD_SDB_IP_SIZE, 1);
    text_at(&g, 16, 16, k);
    hm_inet_pton(AF_INET, k.c_str(), g.data() + 32);
    hm_put_be32(g.data() + 36, package_id);
    hm_put_be32(g.data() + 40, status);
    return container(g);
}

void hxlinkd_sdb_set_intf_status_up(const char *name, const char *key) { intf_status(name, key, HXLINKD_STATUS_UP); }
void hxlinkd_sdb_set_intf_status_down(const char *name, const char *key)
{
    intf_status(name, key, HXLINKD_STATUS_DOWN);
}

void hxlinkd_sdb_set_intf_failure_type(const char *name, uint32_t bits)
{
    if (s.standalone)
        return;
    intf_entry *e = known_intf(name);
    if (e == nullptr || (e->failure & bits) == bits)
        return;
    e->failure |= bits;
    publish_intf(name, *e);
}

void hxlinkd_sdb_clear_intf_failure_type(const char *name, uint32_t bits)
{
    if (s.standalone)
        return;
    intf_entry *e = known_intf(name);
    if (e == nullptr || (e->failure & bits) == 0)
        return;
    e->failure &= ~bits;
    publish_intf(name, *e);
}

void hxlinkd_sdb_set_intf_disabled(const char *name)
{
    if (s.standalone)
        return;
    intf_entry *e = known_intf(name);
    if (e == nullptr || e->disabled == 1)
        return;
    e->disabled = 1;
    publish_intf(name, *e);
}

void hxlinkd_sdb_set_intf_enabled(const char *name)
{
    if (s.standalone)
        return;
    intf_entry *e = known_intf(name);
    if (e == nullptr || e->disabled == 0)
        return;
    e->disabled = 0;
    publish_intf(name, *e);
}

void hxlinkd_sdb_delete_intf_entry(const char *name)
{
    if (s.standalone)
        return;
    intf_entry *e = known_intf(name);
    if (e == nullptr)
        return;
    if (s.ops.remove(HXLINKD_SDB_INTF, e->key.c_str()) != 0) {
        NET(0, "Unable to delete SDB entry for %s\n", name);
        dead();
        return;
    }
    NET(3, "Destroying hxlinkd_sdb intf %s.\n", name);
    s.intfs.erase(name);
}

void hxlinkd_sdb_set_subnet_status_up(uint32_t intf_id, const char *subnet)
{
    subnet_status(intf_id, subnet, HXLINKD_STATUS_UP);
}
void hxlinkd_sdb_set_subnet_status_down(uint32_t intf_id, const char *subnet)
{
    subnet_status(intf_id, subnet, HXLINKD_STATUS_DOWN);
}

void hxlinkd_sdb_delete_subnet_entry(const char *subnet)
{
    if (s.standalone)
        return;
    if (s.subnets.find(subnet) == s.subnets.end()) {
        NET(0, "No SDB entry for subnet %s\n", subnet);
        return;
    }
    if (s.ops.remove(is6(subnet) ? HXLINKD_SDB_SUBNET6 : HXLINKD_SDB_SUBNET, subnet) != 0) {
        NET(0, "Unable to delete SDB entry for %s\n", subnet);
        dead();
        return;
    }
    NET(3, "Destroying hxlinkd_sdb subnet %s.\n", subnet);
    s.subnets.erase(subnet);
}

int hxlinkd_sdb_create_and_set_ip_entry(const cl_map *request)
{
    if (s.standalone)
        return 0;
    std::string key = hxlinkd_sdb_ip_key(cl_map_get_value(request, "address"));
    if (key.empty())
        return EINVAL;
    if (s.ips.count(key) != 0) {
        NET(0, "SDB entry for %s exists already\n", key.c_str());
        return EEXIST;
    }
    const char *package = cl_map_get_value(request, "package");
    std::string pkg = package ? package : "";
    s.ips[key] = pkg;
    if (!pkg.empty())
        NET(3, "create_and_set created ip %s for package %s.\n", key.c_str(), pkg.c_str());
    else
        NET(3, "create_and_set created ip %s (no package).\n", key.c_str());
    if (s.ops.create(is6(key) ? HXLINKD_SDB_IP6 : HXLINKD_SDB_IP, key.c_str()) != 0) {
        NET(0, "Unable to create SDB entry for %s\n", key.c_str());
        s.ips.erase(key);
        dead();
        return EIO;
    }
    if (!set_ip(key, pkg, HXLINKD_STATUS_UP)) {
        NET(0, "Unable to set SDB entry to UP for %s\n", key.c_str());
        dead();
        return EIO;
    }
    return 0;
}

int hxlinkd_sdb_set_and_delete_ip_entry(const cl_map *request)
{
    if (s.standalone)
        return 0;
    std::string key = hxlinkd_sdb_ip_key(cl_map_get_value(request, "address"));
    if (key.empty())
        return EINVAL;
    if (s.ips.count(key) == 0) {
        NET(0, "No SDB entry for %s\n", key.c_str());
        return ENOENT;
    }
    const char *package = cl_map_get_value(request, "package");
    if (!set_ip(key, package ? package : "", HXLINKD_STATUS_DOWN)) {
        NET(0, "Unable to set SDB entry to DOWN for %s\n", key.c_str());
        dead();
        return EIO;
    }
    if (s.ops.remove(is6(key) ? HXLINKD_SDB_IP6 : HXLINKD_SDB_IP, key.c_str()) != 0) {
        NET(0, "Unable to delete SDB entry for %s\n", key.c_str());
        dead();
        return EIO;
    }
    NET(3, "Destroying hxlinkd_sdb ip %s.\n", key.c_str());
    s.ips.erase(key);
    return 0;
}

int hxlinkd_sdb_has_intf(const char *name) { return s.intfs.count(name) != 0; }
int hxlinkd_sdb_has_subnet(const char *subnet) { return s.subnets.count(subnet) != 0; }
int hxlinkd_sdb_has_ip(const char *key) { return s.ips.count(hxlinkd_sdb_ip_key(key)) != 0; }
