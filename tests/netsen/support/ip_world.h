// A world for the network monitor's IP layer without touching the machine:
// a cluster record built from a short description, a recording status
// database, and a system of interfaces, aliases and IPv6 addresses kept in
// memory (with faults to inject). Header only: the fuzz targets use it too.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_sdb.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman_soft.h"

namespace ipworld {

struct Net {
    uint32_t id;
    std::string name;        // eth0
    std::string addr4;       // "" none
    int prefix4 = 24;
    bool primary = true;
    std::vector<std::string> addr6; // "2001:db8::1/64"
};
struct Node {
    std::string name;
    std::vector<Net> nets;
};

inline std::string text4(in_addr_t a)
{
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, t, sizeof t);
}
inline std::string text6(const uint8_t *a)
{
    char t[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, t, sizeof t);
}

// This machine's host name: the local node of a cluster record.
inline std::string local_name()
{
    char n[64] = {};
    hm_gethostname(n, sizeof n);
    return n;
}

// An address request {"op", "address", "subnet", "package"} (null values
// left out) handed to fn; fn's result.
inline int request(int (*fn)(const cl_map *), const char *op, const char *address, const char *subnet,
                   const char *package = "pkgA")
{
    cl_map *m = cl_map_create();
    cl_map_set_value(m, "op", op);
    if (address != nullptr)
        cl_map_set_value(m, "address", address);
    if (subnet != nullptr)
        cl_map_set_value(m, "subnet", subnet);
    if (package != nullptr)
        cl_map_set_value(m, "package", package);
    int rc = fn(m);
    cl_map_delete(&m);
    return rc;
}

inline uint32_t mask4(int prefix) { return prefix == 0 ? 0 : htonl(0xffffffffu << (32 - prefix)); }

// A cluster record of the nodes (the caller frees it with cf_destroy_cluster),
// with a subnet record for every subnet of their interfaces; those named in
// monitored ("10.1.0.0", "2001:db8:1::") have IP monitoring on.
// targets: polling targets by subnet text. Every interface's subnet lists
// it as a member; the polling interval is 2 s.
inline cl *make_cluster(const std::vector<Node> &nodes, uint32_t flags = 0,
                        const std::set<std::string> &monitored = {},
                        const std::map<std::string, std::vector<std::string>> &targets = {})
{
    cl_list holder;
    cl_list_init(&holder);
    cl *c = static_cast<cl *>(cl_list_add(&holder, sizeof(cl)));
    cl_list_remove(&holder, c);
    c->cluster.cluster_id = htonl(7);
    c->cluster.flags = htonl(flags);
    c->cluster.network_polling_interval = htonl(2000000);
    snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "%s", "ipworld");
    uint32_t id = 1;
    for (const Node &n : nodes) {
        auto *cn = cf_append<cf_node>(c->nodes);
        cn->node.node_id = htonl(id++);
        snprintf(cn->node.node_name, sizeof cn->node.node_name, "%s", n.name.c_str());
        for (const Net &x : n.nets) {
            auto *e = cf_append<cf_net>(cn->nets);
            e->net.if_id = htonl(x.id);
            snprintf(e->net.if_name, sizeof e->net.if_name, "%s", x.name.c_str());
            snprintf(e->net.hw_path, sizeof e->net.hw_path, "hw/%s", x.name.c_str());
            e->net.ip_flags = htonl(x.primary ? BCONFIG_IP_PRIMARY : BCONFIG_IP_STANDBY);
            if (!x.addr4.empty()) {
                inet_pton(AF_INET, x.addr4.c_str(), &e->net.ip_addr);
                e->net.netmask = mask4(x.prefix4);
                e->net.subnet = e->net.ip_addr & e->net.netmask;
                if (cf_find<cf_sub_net>(c->sub_nets, [&](cf_sub_net *s) { return s->subnet == ntohl(e->net.subnet); }) ==
                    nullptr) {
                    auto *s = cf_append<cf_sub_net>(c->sub_nets);
                    s->subnet = ntohl(e->net.subnet);
                    s->netmask = ntohl(e->net.netmask);
                    s->flags = monitored.count(text4(e->net.subnet)) ? uint32_t(CF_SUB_NET_IP_MONITOR) : 0u;
                    auto t = targets.find(text4(e->net.subnet));
                    for (size_t i = 0; t != targets.end() && i < t->second.size(); i++) {
                        auto *pt = cf_append<cf_polling_target>(s->polling_targets);
                        snprintf(pt->addr_text, sizeof pt->addr_text, "%s", t->second[i].c_str());
                        in_addr_t a = 0;
                        inet_pton(AF_INET, t->second[i].c_str(), &a);
                        pt->addr = ntohl(a);
                    }
                }
                cf_sub_net *s = cf_find<cf_sub_net>(c->sub_nets, [&](cf_sub_net *x) { return x->subnet == ntohl(e->net.subnet); });
                auto *d = cf_append<cf_netd>(s->members);
                d->node_id = ntohl(cn->node.node_id);
                d->if_id = x.id;
            }
            for (const std::string &a6 : x.addr6) {
                auto *ip6 = cf_append<cf_ip6>(e->ip6s);
                std::string a = a6.substr(0, a6.find('/'));
                int prefix = a6.find('/') == std::string::npos ? 64 : atoi(a6.c_str() + a6.find('/') + 1);
                inet_pton(AF_INET6, a.c_str(), ip6->addr);
                for (int i = 0; i < 16; i++) {
                    int bits = prefix - 8 * i;
                    ip6->prefix_mask[i] = uint8_t(bits >= 8 ? 0xff : bits <= 0 ? 0 : 0xff << (8 - bits));
                    ip6->subnet[i] = ip6->addr[i] & ip6->prefix_mask[i];
                }
                if (cf_find<cf_sub_net6>(c->sub_net6s, [&](cf_sub_net6 *s) {
                        return memcmp(s->subnet, ip6->subnet, 16) == 0;
                    }) == nullptr) {
                    auto *s = cf_append<cf_sub_net6>(c->sub_net6s);
                    memcpy(s->subnet, ip6->subnet, 16);
                    memcpy(s->prefix_mask, ip6->prefix_mask, 16);
                    s->flags = monitored.count(text6(ip6->subnet)) ? uint32_t(CF_SUB_NET_IP_MONITOR) : 0u;
                }
                cf_sub_net6 *s6 = cf_find<cf_sub_net6>(c->sub_net6s, [&](cf_sub_net6 *y) {
                    return memcmp(y->subnet, ip6->subnet, 16) == 0;
                });
                auto *d = cf_append<cf_netd>(s6->members);
                d->node_id = ntohl(cn->node.node_id);
                d->if_id = x.id;
            }
        }
    }
    return c;
}

struct Entry {
    uint32_t type;
    uint32_t package_id;
    uint32_t status;
    uint32_t disabled = 0; // interfaces
    uint32_t failure = 0;  // interfaces: bits 1 IP, 2 link
};

// The state behind the seams; one at a time (install() makes it current).
struct World {
    cl *cluster = nullptr;
    std::set<std::string> interfaces{"eth0", "eth1"};
    std::map<std::string, std::string> lifs;  // "eth0:1" -> address (system)
    std::set<std::string> v6;                 // "eth0 2001:db8::10"
    std::deque<int> delete_results;           // injected results of deletes
    std::deque<int> add_results;              // injected results of adds
    std::map<std::string, Entry> sdb;         // status database by key
    int sdb_calls = 0;
    int deaths = 0;
    int no_cluster = 0;
    int adds = 0;
    int deletes = 0;
    // Each reset record handed over: "<interface> <address>/<prefix>".
    std::vector<std::set<std::string>> records;
    // Adds that reached the system while the last record lacked them.
    int unrecorded_adds = 0;
};

inline World *&current()
{
    static World *w = nullptr;
    return w;
}

inline std::string base(const std::string &lif) { return lif.substr(0, lif.find(':')); }
inline int take(std::deque<int> &q)
{
    if (q.empty())
        return 0;
    int r = q.front();
    q.pop_front();
    return r;
}

// Whether the last reset record holds the address on the interface.
inline bool recorded(const std::string &ifn, const std::string &addr)
{
    World &w = *current();
    if (w.records.empty())
        return false;
    for (const std::string &e : w.records.back())
        if (e.rfind(ifn + " " + addr + "/", 0) == 0)
            return true;
    return false;
}
inline int sys_record(const deadman_soft_addr *addrs, int count)
{
    std::set<std::string> r;
    for (int i = 0; i < count; i++)
        r.insert(std::string(addrs[i].ifname) + " " +
                 (addrs[i].family == AF_INET6 ? text6(addrs[i].addr) : text4(*(const in_addr_t *)addrs[i].addr)) +
                 "/" + std::to_string(addrs[i].prefix_len));
    current()->records.push_back(r);
    return 0;
}

inline int sys_add_ip(in_addr_t, in_addr_t a, in_addr_t, const char *ifn, int lif)
{
    World &w = *current();
    w.adds++;
    if (!recorded(ifn, text4(a)))
        w.unrecorded_adds++;
    if (int r = take(w.add_results))
        return r;
    if (!w.interfaces.count(ifn))
        return ENODEV;
    std::string name = std::string(ifn) + ":" + std::to_string(lif);
    if (name.size() >= 16)
        return ENAMETOOLONG;
    w.lifs[name] = text4(a);
    return 0;
}
inline int sys_add_ip6(const uint8_t *, const uint8_t *a, const uint8_t *, const char *ifn, int)
{
    World &w = *current();
    w.adds++;
    if (!recorded(ifn, text6(a)))
        w.unrecorded_adds++;
    if (int r = take(w.add_results))
        return r;
    if (!w.interfaces.count(ifn))
        return ENODEV;
    w.v6.insert(std::string(ifn) + " " + text6(a));
    return 0;
}
inline int sys_delete_ip(in_addr_t, in_addr_t a, const char *lif)
{
    World &w = *current();
    w.deletes++;
    if (int r = take(w.delete_results))
        return r;
    if (!w.interfaces.count(base(lif)))
        return ENODEV;
    auto it = w.lifs.find(lif);
    if (it == w.lifs.end() || it->second != text4(a))
        return EADDRNOTAVAIL;
    w.lifs.erase(it);
    return 0;
}
inline int sys_delete_ip6(const uint8_t *, const uint8_t *a, const uint8_t *, const char *ifn)
{
    World &w = *current();
    w.deletes++;
    if (int r = take(w.delete_results))
        return r;
    if (!w.interfaces.count(ifn))
        return ENODEV;
    return w.v6.erase(std::string(ifn) + " " + text6(a)) == 1 ? 0 : EADDRNOTAVAIL;
}
inline int sys_lif_addr(const char *lif, in_addr_t *a)
{
    auto it = current()->lifs.find(lif);
    if (it == current()->lifs.end())
        return EADDRNOTAVAIL;
    inet_pton(AF_INET, it->second.c_str(), a);
    return 0;
}
inline int sys_verify_ip(const char *address, const char *ifn, int lif)
{
    auto it = current()->lifs.find(std::string(ifn) + ":" + std::to_string(lif));
    return it != current()->lifs.end() && it->second == address ? 1 : 0;
}
inline int sys_verify_ip6(const char *address, const char *ifn, int)
{
    return current()->v6.count(std::string(ifn) + " " + address) ? 1 : 0;
}
inline cl *sys_cluster() { return current()->cluster; }
inline void sys_no_cluster() { current()->no_cluster++; }

inline int db_create(uint32_t t, const char *k)
{
    current()->sdb_calls++;
    current()->sdb[k] = Entry{t, 0, 0};
    return 0;
}
inline int db_set(uint32_t t, const char *k, uint32_t n, const void *v)
{
    World &w = *current();
    w.sdb_calls++;
    Entry &e = w.sdb[k];
    e.type = t;
    const uint8_t *b = static_cast<const uint8_t *>(v);
    auto be = [&](size_t off) {
        return off + 4 <= n ? uint32_t(b[off]) << 24 | uint32_t(b[off + 1]) << 16 | uint32_t(b[off + 2]) << 8 | b[off + 3]
                            : 0u;
    };
    // Address values: package id and status at the end of the global part.
    if (t == HXLINKD_SDB_IP) {
        e.package_id = be(48 + 36);
        e.status = be(48 + 40);
    } else if (t == HXLINKD_SDB_IP6) {
        e.package_id = be(48 + 80);
        e.status = be(48 + 84);
    } else if (t == HXLINKD_SDB_SUBNET || t == HXLINKD_SDB_SUBNET6) {
        e.status = be(48 + 20);
    } else if (t == HXLINKD_SDB_INTF) {
        e.status = be(48 + 32);
        e.disabled = be(48 + 72);
        e.failure = be(48 + 76);
    }
    return 0;
}
inline int db_create_and_set(uint32_t t, const char *k, uint32_t n, const void *v)
{
    db_create(t, k);
    current()->sdb_calls--;
    return db_set(t, k, n, v);
}
inline int db_remove(uint32_t, const char *k)
{
    current()->sdb_calls++;
    current()->sdb.erase(k);
    return 0;
}
inline uint32_t db_package_id(const char *p)
{
    if (strcmp(p, "pkgA") == 0)
        return 11;
    if (strcmp(p, "pkgB") == 0)
        return 12;
    return 0;
}
inline void db_dead() { current()->deaths++; }

// Makes w current and routes the IP layer (the system only when
// fake_system) and its status entries to it.
inline void install(World *w, bool fake_system = true)
{
    current() = w;
    static const hxlinkd_sdb_ops db = {db_create, db_set, db_create_and_set, db_remove, db_package_id, db_dead};
    hxlinkd_sdb_set_ops(&db);
    hxlinkd_ip_sys s = {sys_add_ip,    sys_add_ip6,    sys_delete_ip, sys_delete_ip6, sys_lif_addr,
                        sys_verify_ip, sys_verify_ip6, sys_cluster,   sys_no_cluster, sys_record};
    if (!fake_system) {
        s = hxlinkd_ip_default_sys();
        s.current_cluster = sys_cluster;
        s.no_cluster = sys_no_cluster;
        s.record_addresses = sys_record;
    }
    hxlinkd_ip_set_sys(&s);
}

} // namespace ipworld
