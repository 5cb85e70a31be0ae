// The interface tree of the IP layer (see hxlinkd_ip.h).
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cl_rba_uds/cl_rba_uds.h"
#include "cmdutils/hxp_proxy.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "netsen/hxlinkd_sdb.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman_soft.h"
#include "utils/linux/hm_ipaddr.h"

std::vector<std::unique_ptr<hxlinkd_intf>> hxlinkd_ip_primary_intfs;
int hxlinkd_ip_num_ipv6_configured = 0;
int hxlinkd_ip_fd4 = -1;
int hxlinkd_ip_fd6 = -1;

namespace hxlinkd_ip_detail {

namespace {

int real_add_ip(in_addr_t subnet, in_addr_t addr, in_addr_t netmask, const char *if_name, int lif)
{
    return hm_add_ip(hxlinkd_ip_fd4, subnet, addr, netmask, if_name, lif);
}
int real_add_ip6(const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask, const char *if_name, int lif)
{
    return hm_add_ip6(hxlinkd_ip_fd6, subnet, addr, netmask, if_name, lif);
}
int real_delete_ip(in_addr_t subnet, in_addr_t addr, const char *lif_name)
{
    return hm_delete_ip(hxlinkd_ip_fd4, subnet, addr, lif_name);
}
int real_delete_ip6(const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask, const char *if_name)
{
    return hm_delete_ip6(hxlinkd_ip_fd6, subnet, addr, netmask, if_name);
}
int real_lif_addr(const char *lif_name, in_addr_t *addr)
{
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    if (strlen(lif_name) >= sizeof ifr.ifr_name)
        return ENAMETOOLONG;
    memcpy(ifr.ifr_name, lif_name, strlen(lif_name));
    if (hm_ioctl(hxlinkd_ip_fd4, SIOCGIFADDR, &ifr) < 0)
        return errno;
    sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    *addr = sin.sin_addr.s_addr;
    return 0;
}
int real_verify_ip(const char *address, const char *if_name, int lif)
{
    return hm_verify_ip_on_intf(hxlinkd_ip_fd4, address, if_name, lif);
}
int real_verify_ip6(const char *address, const char *if_name, int lif)
{
    return hm_verify_ip6_on_intf(hxlinkd_ip_fd6, address, if_name, lif);
}
void real_no_cluster(void) { exit(1); }
int real_record_addresses(const deadman_soft_addr *addrs, int count)
{
    return deadman_soft_write_addresses(deadman_soft_addresses_path(), addrs, count);
}

} // namespace

const hxlinkd_ip_sys default_sys = {real_add_ip,    real_add_ip6,         real_delete_ip,  real_delete_ip6,
                                    real_lif_addr,  real_verify_ip,       real_verify_ip6, hxp_get_current_cluster,
                                    real_no_cluster, real_record_addresses};
hxlinkd_ip_sys sys = default_sys;

std::string addr_text(int af, const void *a)
{
    char out[INET6_ADDRSTRLEN];
    return inet_ntop(af, a, out, sizeof out) != nullptr ? out : "";
}

std::string name_of(const char *field, size_t size) { return std::string(field, strnlen(field, size)); }

namespace {

void copy_field(char *to, size_t size, const char *from, size_t from_size)
{
    memset(to, 0, size);
    size_t n = strnlen(from, from_size);
    memcpy(to, from, n < size - 1 ? n : size - 1);
}

bool is_primary(const cf_net *net) { return (ntohl(net->net.ip_flags) & BCONFIG_IP_PRIMARY) != 0; }

hxlinkd_subnet *add_subnet(hxlinkd_intf *intf, const std::string &subnet, const std::string &netmask, int ipv6)
{
    NET(3, "Adding subnet %s to intf %s.\n", subnet.c_str(), intf->name);
    auto s = std::make_unique<hxlinkd_subnet>();
    s->subnet = subnet.substr(0, HXLINKD_MAX_ADDR_STR_LEN - 1);
    s->netmask = netmask.substr(0, HXLINKD_MAX_ADDR_STR_LEN - 1);
    s->interface = intf;
    s->ipv6 = ipv6;
    if (ipv6)
        hxlinkd_ip_num_ipv6_configured++;
    hxlinkd_sdb_set_subnet_status_up(intf->id, s->subnet.c_str());
    intf->subnets_on_intf.push_back(std::move(s));
    return intf->subnets_on_intf.back().get();
}

// The subnets an interface entry of the configuration gives: {subnet,
// netmask, address, IPv6 flag} in order.
struct net_subnet {
    std::string subnet, netmask, address;
    int ipv6;
};
std::vector<net_subnet> subnets_of(const cf_net *net)
{
    std::vector<net_subnet> out;
    if (net->net.subnet != 0 && net->net.netmask != 0)
        out.push_back({addr_text(AF_INET, &net->net.subnet), addr_text(AF_INET, &net->net.netmask),
                       addr_text(AF_INET, &net->net.ip_addr), 0});
    else if (net->net.subnet != 0)
        NET(0, "Interface %s has subnet %s without a netmask; the subnet is left out.\n",
            name_of(net->net.if_name, sizeof net->net.if_name).c_str(), addr_text(AF_INET, &net->net.subnet).c_str());
    for (const cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
        out.push_back({addr_text(AF_INET6, a->subnet), addr_text(AF_INET6, a->prefix_mask), addr_text(AF_INET6, a->addr),
                       1});
    return out;
}

void add_intf(const cf_net *net)
{
    auto intf = std::make_unique<hxlinkd_intf>();
    intf->id = ntohl(net->net.if_id);
    copy_field(intf->name, sizeof intf->name, net->net.if_name, sizeof net->net.if_name);
    copy_field(intf->hw_path, sizeof intf->hw_path, net->net.hw_path, sizeof net->net.hw_path);
    hxlinkd_sdb_set_intf_status_up(intf->name, intf->hw_path);
    hxlinkd_sdb_clear_intf_failure_type(intf->name, HXLINKD_FAIL_IP | HXLINKD_FAIL_LINK);
    if (!is_primary(net))
        return;
    NET(3, "Adding primary intf %s.\n", intf->name);
    hxlinkd_intf *i = intf.get();
    hxlinkd_ip_primary_intfs.push_back(std::move(intf));
    for (const net_subnet &s : subnets_of(net)) {
        hxlinkd_subnet *sub = add_subnet(i, s.subnet, s.netmask, s.ipv6);
        add_ip(s.address, sub, 1, 0, nullptr);
    }
}

// Takes the interface's records out of the tree; package addresses are
// removed from the system first.
void delete_intf(hxlinkd_intf *intf)
{
    for (auto &s : intf->subnets_on_intf) {
        std::vector<std::string> packaged;
        for (auto &ip : s->ips)
            if (!ip->is_stationary)
                packaged.push_back(ip->address);
        for (const std::string &a : packaged) {
            NET(0, "Removing %s from %s: interface %s leaves the configuration.\n", a.c_str(), s->subnet.c_str(),
                intf->name);
            remove_request(a, s->subnet, HXLINKD_SHUTDOWN_PACKAGE);
        }
    }
    for (auto &s : intf->subnets_on_intf) {
        hxlinkd_sdb_delete_subnet_entry(s->subnet.c_str());
        if (s->ipv6 && hxlinkd_ip_num_ipv6_configured > 0)
            hxlinkd_ip_num_ipv6_configured--;
    }
    hxlinkd_sdb_delete_intf_entry(intf->name);
    for (size_t i = 0; i < hxlinkd_ip_primary_intfs.size(); i++)
        if (hxlinkd_ip_primary_intfs[i].get() == intf) {
            hxlinkd_ip_primary_intfs.erase(hxlinkd_ip_primary_intfs.begin() + long(i));
            return;
        }
}

// Whether the record still matches the configuration entry: primary, and
// each of its subnets already known.
bool still_matches(hxlinkd_intf *intf, const cf_net *net)
{
    if (!is_primary(net))
        return false;
    for (const net_subnet &s : subnets_of(net))
        if (hxlinkd_ip_lookup_subnet_on_intf(intf, s.subnet.c_str()) == nullptr)
            return false;
    return true;
}

} // namespace

hxlinkd_ip *add_ip(const std::string &address, hxlinkd_subnet *subnet, int stationary, int lif, const char *package)
{
    NET(3, "Adding IP %s on subnet %s with lif %d.\n", address.c_str(), subnet->subnet.c_str(), lif);
    auto ip = std::make_unique<hxlinkd_ip>();
    ip->address = address.substr(0, HXLINKD_MAX_ADDR_STR_LEN - 1);
    ip->subnet = subnet;
    ip->lif_index = lif;
    ip->is_stationary = stationary;
    if (package != nullptr)
        copy_field(ip->package, sizeof ip->package, package, strlen(package));
    subnet->ips.push_back(std::move(ip));
    return subnet->ips.back().get();
}

void delete_ip_record(hxlinkd_ip *ip)
{
    auto &ips = ip->subnet->ips;
    for (size_t i = 0; i < ips.size(); i++)
        if (ips[i].get() == ip) {
            ips.erase(ips.begin() + long(i));
            return;
        }
}

} // namespace hxlinkd_ip_detail

using namespace hxlinkd_ip_detail;

void hxlinkd_ip_set_sys(const hxlinkd_ip_sys *s)
{
    hxlinkd_ip_primary_intfs.clear();
    hxlinkd_ip_num_ipv6_configured = 0;
    sys = s != nullptr ? *s : default_sys;
}

hxlinkd_ip_sys hxlinkd_ip_default_sys(void) { return default_sys; }

void hxlinkd_ip_update_config(void)
{
    cl *c = sys.current_cluster();
    if (c == nullptr) {
        NET_EVENT(0, "No configuration.\n");
        sys.no_cluster();
        return;
    }
    hxlinkd_ip_update_config_from(c);
}

void hxlinkd_ip_update_config_from(cl *c)
{
    if (ntohl(c->cluster.flags) & 0x200)
        NET_EVENT(0, "Auto Failback is disabled.\n");
    else
        NET_EVENT(0, "Auto Failback is enabled.\n");
    cf_node *local = cf_lookup_local_node(c);
    for (auto &i : hxlinkd_ip_primary_intfs)
        i->expired = 1;
    if (local != nullptr) {
        for (cf_net *net : cf_each<cf_net>(local->nets)) {
            hxlinkd_intf *known = hxlinkd_ip_lookup_intf_by_id(ntohl(net->net.if_id));
            if (known != nullptr && still_matches(known, net)) {
                known->expired = 0;
                continue;
            }
            if (known != nullptr) {
                NET(0, "Interface %s changed in the configuration; its record is rebuilt.\n", known->name);
                delete_intf(known);
            }
            add_intf(net);
        }
    } else {
        NET(0, "This node is not in the configuration.\n");
    }
    std::vector<hxlinkd_intf *> expired;
    for (auto &i : hxlinkd_ip_primary_intfs)
        if (i->expired)
            expired.push_back(i.get());
    for (hxlinkd_intf *i : expired)
        delete_intf(i);
    cl_rba_uds_setup_users();
}

hxlinkd_intf *hxlinkd_ip_lookup_intf_by_id(uint32_t id)
{
    for (auto &i : hxlinkd_ip_primary_intfs)
        if (i->id == id)
            return i.get();
    return nullptr;
}

hxlinkd_intf *hxlinkd_ip_lookup_intf_by_name(const char *name)
{
    for (auto &i : hxlinkd_ip_primary_intfs)
        if (strcmp(i->name, name) == 0)
            return i.get();
    return nullptr;
}

hxlinkd_subnet *hxlinkd_ip_lookup_subnet(const char *subnet)
{
    for (auto &i : hxlinkd_ip_primary_intfs)
        if (hxlinkd_subnet *s = hxlinkd_ip_lookup_subnet_on_intf(i.get(), subnet))
            return s;
    return nullptr;
}

hxlinkd_subnet *hxlinkd_ip_lookup_subnet_on_intf(hxlinkd_intf *intf, const char *subnet)
{
    for (auto &s : intf->subnets_on_intf)
        if (s->subnet == subnet)
            return s.get();
    return nullptr;
}

hxlinkd_ip *hxlinkd_ip_lookup_ip_by_addr_str(const char *address, const char *subnet)
{
    for (auto &i : hxlinkd_ip_primary_intfs) {
        NET(5, "key ip addr = %s, key subnet = %s \n", address, subnet);
        for (auto &s : i->subnets_on_intf) {
            if (s->subnet != subnet)
                continue;
            for (auto &ip : s->ips)
                if (!ip->is_stationary && ip->address == address)
                    return ip.get();
        }
    }
    return nullptr;
}

int hxlinkd_ip_get_next_available_lif_index(hxlinkd_intf *intf, int first, int ipv6)
{
    if (ipv6)
        return 0;
    // The lifs of the tree, collected once: the search stays linear in the
    // number of addresses on the interface.
    std::map<int, const hxlinkd_ip *> in_tree;
    for (auto &s : intf->subnets_on_intf)
        if (!s->ipv6)
            for (auto &ip : s->ips)
                in_tree.emplace(ip->lif_index, ip.get());
    for (int n = first < 0 ? 0 : first;; n++) {
        char lif[64];
        if (n == 0)
            snprintf(lif, sizeof lif, "%s", intf->name);
        else
            snprintf(lif, sizeof lif, "%s:%d", intf->name, n);
        if (strlen(lif) >= IFNAMSIZ)
            return -ENOSPC;
        auto taken = in_tree.find(n);
        if (taken != in_tree.end()) {
            NET(4, "Checking lif %d against lif %d for ip %s.\n", n, taken->second->lif_index,
                taken->second->address.c_str());
            continue;
        }
        NET(4, "Checking IPv4 lif index availability for %s.\n", lif);
        in_addr_t a = 0;
        if (sys.lif_addr(lif, &a) != 0 || a == 0)
            return n;
    }
}

std::string hxlinkd_ip_canonical(const char *text)
{
    if (text == nullptr)
        return "";
    std::string t(text, strnlen(text, HXLINKD_MAX_ADDR_STR_LEN - 1));
    if (t.find(':') != std::string::npos) {
        size_t slash = t.find('/');
        if (slash != std::string::npos)
            t.resize(slash);
        uint8_t a[16];
        return hm_inet_pton(AF_INET6, t.c_str(), a) == 1 ? addr_text(AF_INET6, a) : "";
    }
    uint8_t a[4];
    return hm_inet_pton(AF_INET, t.c_str(), a) == 1 ? addr_text(AF_INET, a) : "";
}
