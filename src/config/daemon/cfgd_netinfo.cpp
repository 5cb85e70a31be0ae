// Interface and address gathering for the network interface query: one
// record per primary IPv4 interface (address, netmask, subnet, gateway,
// hardware address and type; VLAN and bond facts), IPv6-only interfaces
// added to them, and one entry per usable IPv6 address, without the
// relocatable IPv6 addresses of the packages running here.
//
// Order: the IPv4 pass (SIOCGIFCONF, each entry's ioctls), then, when the
// host has IPv6, the IPv6 pass (the address records, the package
// addresses of the local cluster daemon, the filters, the gateways), then
// the bond finishing (slaves marked with their bond's PPA, bonds with
// their slave count and mode). The slave and bond lists, the IPv6 records
// and the package addresses live for one gathering only. Each pass opens
// and closes its own socket and route cache on every path.
//
// Cost: a handful of ioctls per interface, two route dumps and one status
// lookup on the local cluster daemon; the daemon's loop waits meanwhile.
#include <arpa/inet.h>
#include <errno.h>
// net/if.h before the kernel headers, which then leave its types alone.
#include <net/if.h>
#include <linux/if_bonding.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "config/daemon/cfgd_net.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"

#define NLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

namespace {

struct bond_entry {
    std::string name;
    int num_slaves = 0;
    int mode = 0;
    std::vector<std::string> slaves;
};

// The module state of one gathering.
struct gather_state {
    std::vector<std::string> slave_list;
    std::vector<bond_entry> bond_list;
    cl_list2 *ip6_system_info_list = nullptr;
    std::vector<cfgd_addr6> package_ip6_addrs;
};
gather_state g;

struct fd_guard {
    int fd = -1;
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

struct route_guard {
    cfgd_route_cache *cache = nullptr;
    ~route_guard() { cfgd_net_ops.route_close(cache); }
};

void copy_name(char *dst, size_t size, const char *src)
{
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    memset(dst + n, 0, size - n);
}

bool is_link_local6(const uint8_t *a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0x80; }
bool is_site_local6(const uint8_t *a) { return a[0] == 0xfe && (a[1] & 0xc0) == 0xc0; }
bool is_multicast6(const uint8_t *a) { return a[0] == 0xff; }
bool is_zero6(const uint8_t *a) { return memcmp(a, zero_ip6_addr, 16) == 0; }

void ifreq_for(ifreq *r, const char *name)
{
    memset(r, 0, sizeof *r);
    copy_name(r->ifr_name, sizeof r->ifr_name, name);
}

// The IPv4 address of one SIOCGIF* request, host order.
uint32_t ifreq_ip4(const ifreq &r)
{
    return ntohl(reinterpret_cast<const sockaddr_in *>(&r.ifr_addr)->sin_addr.s_addr);
}

void cleanup_slaves() { g.slave_list.clear(); }
void cleanup_bond() { g.bond_list.clear(); }

void add_slave(const char *name) { g.slave_list.emplace_back(name); }

int is_mii_supported(int s, const char *name) { return hm_get_mii_ioctl(s, name) != -1; }

// The bond's mode and slaves from the bonding driver: 0, or -1 with the
// failure logged (fail_slave: the line of a failed slave query).
int query_bond(int s, const char *name, bond_entry *b, bool ip6_pass)
{
    ifbond info = {};
    ifreq r;
    ifreq_for(&r, name);
    r.ifr_data = reinterpret_cast<char *>(&info);
    if (hm_ioctl(s, SIOCBONDINFOQUERY, &r) < 0) {
        NLOG(CL_LOG_ACTION, 0, "Failed to get bonding information of interface %s: %s\n", name,
             strerror(errno));
        return -1;
    }
    b->name = name;
    b->mode = info.bond_mode;
    b->num_slaves = info.num_slaves > 0 ? info.num_slaves : 0;
    if (ip6_pass)
        NLOG(CL_LOG_ACTION, 3, "BOND_INFO_QUERY for %s returns %d slaves\n", name, b->num_slaves);
    else
        NLOG(CL_LOG_ACTION, 3, "Configured bonding mode is [%d]\n", b->mode);
    for (int i = 0; i < b->num_slaves; i++) {
        ifslave sl = {};
        sl.slave_id = i;
        ifreq_for(&r, name);
        r.ifr_data = reinterpret_cast<char *>(&sl);
        if (hm_ioctl(s, SIOCBONDSLAVEINFOQUERY, &r) < 0) {
            NLOG(CL_LOG_ACTION, 0, "Failed to get slave information of slave %d: %s\n", i,
                 strerror(errno));
            return -1;
        }
        char slave[IFNAMSIZ + 1] = {};
        copy_name(slave, sizeof slave, sl.slave_name);
        b->slaves.emplace_back(slave);
        if (ip6_pass)
            NLOG(CL_LOG_ACTION, 3, "BOND_SLAVE_INFO_QUERY for %s returns %s slave\n", name, slave);
    }
    return 0;
}

uint32_t get_ipv4_gateway(cfgd_route_cache *cache, const char *name)
{
    if (cache == nullptr)
        return 0;
    uint8_t gw[4];
    if (cfgd_net_ops.route_gateway(cache, AF_INET, name, gw)) {
        uint32_t v = uint32_t(gw[0]) << 24 | uint32_t(gw[1]) << 16 | uint32_t(gw[2]) << 8 | gw[3];
        NLOG(CL_LOG_ACTION, 3, "Discovered gateway for %s: %s.\n", name, cfgd_ip4_text(v).c_str());
        return v;
    }
    NLOG(CL_LOG_ACTION, 4, "No gateway found for %s.\n", name);
    return 0;
}

void get_ipv6_gateway(cfgd_route_cache *cache, const char *name, uint8_t *gw)
{
    memset(gw, 0, 16);
    if (cache == nullptr)
        return;
    if (cfgd_net_ops.route_gateway(cache, AF_INET6, name, gw)) {
        NLOG(CL_LOG_ACTION, 3, "Discovered gateway for %s: %s.\n", name, cfgd_ip6_text(gw).c_str());
        return;
    }
    memset(gw, 0, 16);
    NLOG(CL_LOG_ACTION, 4, "No IPv6 gateway found for %s.\n", name);
}

// Reads the kernel's interface entries (SIOCGIFCONF): 0, or -1 logged.
int read_ifconf(int s, std::vector<ifreq> *entries)
{
    for (int attempt = 0;; attempt++) {
        int count = hm_get_interface_count(s);
        if (count < 0)
            return -1;
        // Room for one more than counted, so that a buffer is always given.
        entries->assign(size_t(count) + 1, ifreq{});
        ifconf ifc;
        ifc.ifc_len = int(entries->size() * sizeof(ifreq));
        ifc.ifc_buf = reinterpret_cast<char *>(entries->data());
        if (hm_ioctl(s, SIOCGIFCONF, &ifc) == 0) {
            size_t got = size_t(ifc.ifc_len > 0 ? ifc.ifc_len : 0) / sizeof(ifreq);
            entries->resize(got < entries->size() ? got : entries->size());
            return 0;
        }
        if (errno == EINVAL && attempt < 3)
            continue;
        NLOG(CL_LOG_ACTION, 0, "Failed to gather information on IP addresses: %s\n",
             strerror(errno));
        return -1;
    }
}

// Fills the chosen record of an IPv4 interface: 0, or -1 logged.
int fill_ipv4_record(int s, const char *name, short flags, uint32_t addr, cfgd_route_cache *cache,
                     neti *n)
{
    ifreq r;
    n->ip_address = addr;
    ifreq_for(&r, name);
    if (hm_ioctl(s, SIOCGIFNETMASK, &r) < 0) {
        NLOG(CL_LOG_ACTION, 1, "Failed to get NETMASK of interface %s: %s\n", name,
             strerror(errno));
        return -1;
    }
    n->netmask = ifreq_ip4(r);
    n->subnet = n->ip_address & n->netmask;
    n->gateway = get_ipv4_gateway(cache, name);
    copy_name(n->hw_path, sizeof n->hw_path, name);
    ifreq_for(&r, name);
    if (hm_ioctl(s, SIOCGIFHWADDR, &r) < 0) {
        NLOG(CL_LOG_ACTION, 1, "Failed to get HWADDR of interface %s: %s\n", name,
             strerror(errno));
        return -1;
    }
    memset(n->mac_addr, 0, sizeof n->mac_addr);
    memcpy(n->mac_addr, r.ifr_hwaddr.sa_data, 6);
    n->mac_addr_length = 6;
    char hex[13];
    for (int i = 0; i < 6; i++)
        snprintf(hex + 2 * i, 3, "%02x", n->mac_addr[i]);
    NLOG(CL_LOG_ACTION, 3, "Assigning MAC 0x%s to %s\n", hex, name);
    n->type = r.ifr_hwaddr.sa_family;
    NLOG(CL_LOG_ACTION, 3, "Obtaining NET type %d for %s\n", (int)n->type, name);

    NLOG(CL_LOG_ACTION, 3, "Check if %s is a vlan using v_info.\n", name);
    vlan_ioctl_args v = {};
    v.cmd = GET_VLAN_REALDEV_NAME_CMD;
    copy_name(v.device1, sizeof v.device1, name);
    bool vlan = false;
    if (hm_ioctl(s, SIOCGIFVLAN, &v) == 0) {
        NLOG(CL_LOG_ACTION, 3, "%s is a vlan interface.\n", name);
        vlan = true;
    } else {
        NLOG(CL_LOG_ACTION, 3, "Failed to probe VLAN %s: %s\n", name, strerror(errno));
    }
    if (!vlan && (flags & IFF_SLAVE))
        add_slave(name);
    if (!vlan && (flags & IFF_MASTER)) {
        NLOG(CL_LOG_ACTION, 3, "Calling BOND_INFO_QUERY for %s\n", name);
        bond_entry b;
        if (query_bond(s, name, &b, false) != 0) {
            cleanup_slaves();
            cleanup_bond();
            return -1;
        }
        g.bond_list.push_back(std::move(b));
    }
    return 0;
}

// An IPv6-only interface's hardware address into n: true, or false
// logged (the record is skipped).
bool fill_ipv6_only(const char *name, neti *n)
{
    fd_guard s6;
    s6.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s6.fd < 0) {
        NLOG(CL_LOG_ACTION, 0, "Unable to open IPv6 stream socket: %s\n", strerror(errno));
        return false;
    }
    ifreq r;
    ifreq_for(&r, name);
    if (hm_ioctl(s6.fd, SIOCGIFHWADDR, &r) < 0) {
        NLOG(CL_LOG_ACTION, 1, "Failed to get HWADDR of interface %s: %s\n", name,
             strerror(errno));
        return false;
    }
    memset(n->mac_addr, 0, sizeof n->mac_addr);
    memcpy(n->mac_addr, r.ifr_hwaddr.sa_data, 6);
    n->mac_addr_length = 6;
    n->type = r.ifr_hwaddr.sa_family;
    n->ppa = 0;
    copy_name(n->hw_path, sizeof n->hw_path, name);
    return true;
}

void add_ip6_only_info(const ip6_system_info *rec, std::vector<neti> *netis, int list)
{
    if ((rec->if_flags & IFF_LOOPBACK) || is_link_local6(rec->addr) || is_multicast6(rec->addr)) {
        NLOG(CL_LOG_ACTION, 3, "Skip loopback interface or ll/mc addresses\n");
        return;
    }
    neti *n = find_neti_by_name(rec->if_name, netis);
    if (list) {
        if (n == nullptr || n->mac_addr_length != 0) {
            NLOG(CL_LOG_ACTION, 4, "Found device %s in neti list\n", rec->if_name);
            return;
        }
        NLOG(CL_LOG_ACTION, 3, "Fill in information for device: %s\n", rec->if_name);
        if (!fill_ipv6_only(rec->if_name, n))
            return;
    } else {
        if (n != nullptr)
            return;
        NLOG(CL_LOG_ACTION, 3, "Add new information for IPv6-only interface: %s\n", rec->if_name);
        neti added;
        if (!fill_ipv6_only(rec->if_name, &added))
            return;
        added.ip_address = 0;
        copy_name(added.name, sizeof added.name, rec->if_name);
        netis->push_back(added);
    }
    if (rec->if_flags & IFF_SLAVE) {
        add_slave(rec->if_name);
        NLOG(CL_LOG_ACTION, 3, "Added slave %s to the list of slaves\n", rec->if_name);
    }
    if (rec->if_flags & IFF_MASTER) {
        fd_guard s;
        s.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bond_entry b;
        if (s.fd < 0 || query_bond(s.fd, rec->if_name, &b, true) != 0) {
            cleanup_slaves();
            cleanup_bond();
            return;
        }
        g.bond_list.push_back(std::move(b));
    }
}

struct ip6_net {
    std::string name;
    uint32_t flags;
    uint8_t address[16], prefix[16], netmask[16];
};

void build_ip6_net_list(const ip6_system_info *rec, const std::vector<neti> &netis, int list,
                        std::vector<ip6_net> *nets)
{
    const std::string a = cfgd_ip6_text(rec->addr);
    if (!primary_lan_name(rec->if_name)) {
        NLOG(CL_LOG_ACTION, 3, "Skip IP alias interface %s.\n", rec->if_name);
        return;
    }
    if (rec->if_flags & IFF_LOOPBACK) {
        NLOG(CL_LOG_ACTION, 3, "Skip IPv6 loopback address %s.\n", a.c_str());
        return;
    }
    if (is_zero6(rec->addr)) {
        NLOG(CL_LOG_ACTION, 3, "Skip Zero IPv6 address %s.\n", a.c_str());
        return;
    }
    if (is_package_ip6(rec->addr, g.package_ip6_addrs)) {
        NLOG(CL_LOG_ACTION, 3, "Skip IPv6 Package IPv6 address %s.\n", a.c_str());
        return;
    }
    if (is_link_local6(rec->addr)) {
        NLOG(CL_LOG_ACTION, 3, "Skip Link Local IPv6 address %s.\n", a.c_str());
        return;
    }
    if (is_multicast6(rec->addr)) {
        NLOG(CL_LOG_ACTION, 3, "Skip Multicast IPv6 address %s.\n", a.c_str());
        return;
    }
    if (list) {
        bool listed = false;
        for (const neti &n : netis)
            listed = listed || strncmp(n.name, rec->if_name, NETI_NAME_LEN) == 0;
        if (!listed)
            return;
    }
    NLOG(CL_LOG_ACTION, 3, "INFO: Adding address %s to the ip6_net_list\n", a.c_str());
    ip6_net e;
    e.name = rec->if_name;
    e.flags = is_site_local6(rec->addr) ? IP6_FLAG_SITE_LOCAL : IP6_FLAG_OTHER;
    memcpy(e.address, rec->addr, 16);
    memcpy(e.netmask, rec->netmask, 16);
    for (int i = 0; i < 16; i++)
        e.prefix[i] = rec->addr[i] & rec->netmask[i];
    nets->push_back(e);
}

void release_state()
{
    cleanup_slaves();
    cleanup_bond();
    cleanup_ip6_system_info(&g.ip6_system_info_list);
    g.package_ip6_addrs.clear();
}

// The package addresses from the local cluster daemon's status entries.
void package_ip6_query_local(std::vector<cfgd_addr6> *addrs)
{
    addrs->clear();
    cl_com_search(CL_COM_SEARCH_LOCAL_NODE_ONLINE, nullptr, 0, nullptr, 0, nullptr);
    cl_com_handle *h = cl_com_open_node(nullptr, nullptr, nullptr, nullptr);
    if (h == nullptr || !cl_com_target_available(h, CL_COM_ONLINE_TARGET)) {
        NLOG(CL_LOG_ACTION, 3, "Unable to open the local node: %s\n",
             strerror(h == nullptr && errno ? errno : ENOTCONN));
        if (h != nullptr)
            cl_com_close_node(h);
        return;
    }
    int rc = cl_sdb_init();
    if (rc != 0 && rc != CL_SDB_E_ALREADY) {
        NLOG(CL_LOG_ACTION, 0, "ERROR: cl_sdb_init returned %d\n", rc);
        cl_com_close_node(h);
        return;
    }
    cl_list requests, results;
    cl_list_init(&requests);
    cl_list_init(&results);
    cl_sdb_add_lookup_request(CFGD_STATUS_PACKAGE_IP6, nullptr, SDBAPI_LOOKUP_ALL_NAMES, &requests);
    rc = cl_sdb_lookup(h, &requests, &results, nullptr);
    if (rc != 0) {
        NLOG(CL_LOG_ACTION, 3, "INFO: cl_sdb_lookup returned %d\n", rc);
    } else {
        NLOG(CL_LOG_ACTION, 3, "INFO: Hxcored reports %d package IP addresses\n",
             (int)results.count);
        for (cl_list_node *n = results.first; n != nullptr; n = n->next) {
            auto *r = reinterpret_cast<cl_sdb_lookup_result *>(n);
            cfgd_addr6 a;
            if (r->name == nullptr || hm_inet_pton(AF_INET6, r->name, a.data()) != 1) {
                NLOG(CL_LOG_ACTION, 1, "Ignoring package address entry %s: not an IPv6 address\n",
                     r->name ? r->name : "(none)");
                continue;
            }
            addrs->push_back(a);
            NLOG(CL_LOG_ACTION, 3, "INFO: Hxcored reported %s as an IPv6 Package IP\n", r->name);
        }
    }
    cl_sdb_free_lookup_results(&results);
    cl_sdb_free_lookup_requests(&requests);
    cl_com_close_node(h);
}

} // namespace

const cfgd_net_sys cfgd_net_ops_default = {
    ipv6_enabled,     hm_get_interface6_count, hm_get_interface6_info, cfgd_route_open,
    cfgd_route_gateway, cfgd_route_close,     package_ip6_query_local,
};
cfgd_net_sys cfgd_net_ops = cfgd_net_ops_default;

neti *find_neti_by_name(const char *name, std::vector<neti> *netis)
{
    for (neti &n : *netis)
        if (strncmp(n.name, name, NETI_NAME_LEN) == 0)
            return &n;
    return nullptr;
}

int primary_lan_name(const char *name) { return strchr(name, ':') == nullptr; }


void package_ip6_query(std::vector<cfgd_addr6> *addrs) { cfgd_net_ops.package_ip6_query(addrs); }

int is_package_ip6(const uint8_t *addr, const std::vector<cfgd_addr6> &addrs)
{
    for (size_t i = 0; i < addrs.size(); i++) {
        NLOG(CL_LOG_ACTION, 4, "INFO: Comparing %s against %s, ndx = %d\n", cfgd_ip6_text(addr).c_str(),
             cfgd_ip6_text(addrs[i].data()).c_str(), (int)i);
        if (memcmp(addr, addrs[i].data(), 16) == 0) {
            NLOG(CL_LOG_ACTION, 3, "ndx = %d, found a package ip match from hxcored\n", (int)i);
            return 1;
        }
    }
    return 0;
}

int ip_address_info(std::vector<neti> *netis, int list)
{
    fd_guard s;
    s.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s.fd < 0) {
        NLOG(CL_LOG_ACTION, 0, "Unable to open stream socket: %s\n", strerror(errno));
        return -1;
    }
    std::vector<ifreq> entries;
    if (read_ifconf(s.fd, &entries) != 0)
        return -1;
    // Without a list every kernel entry reserves a record, so aliases and
    // the loopback interface leave empty ones.
    if (!list)
        netis->assign(entries.size(), neti{});
    route_guard routes;
    routes.cache = cfgd_net_ops.route_open(AF_INET, "IPv4");
    for (const ifreq &e : entries) {
        char name[IFNAMSIZ + 1] = {};
        copy_name(name, sizeof name, e.ifr_name);
        NLOG(CL_LOG_ACTION, 3, "Checking interface %s\n", name);
        if (!primary_lan_name(name)) {
            NLOG(CL_LOG_ACTION, 3, "Skip interface %s.  It's not for a primary IP address.\n",
                 name);
            continue;
        }
        ifreq r;
        ifreq_for(&r, name);
        if (hm_ioctl(s.fd, SIOCGIFFLAGS, &r) < 0) {
            NLOG(CL_LOG_ACTION, 0, "Failed to get flags for interface %s: %s\n", name,
                 strerror(errno));
            return -1;
        }
        short flags = r.ifr_flags;
        if (flags & IFF_LOOPBACK) {
            NLOG(CL_LOG_ACTION, 3, "Skip loopback interface.\n");
            continue;
        }
        if (!is_mii_supported(s.fd, name)) {
            NLOG(CL_LOG_ACTION, 1,
                 "Skip interface %s.  Its driver doesn't support mii status monitoring.\n", name);
            continue;
        }
        neti *chosen = nullptr;
        bool have_addr = false;
        uint32_t addr = 0;
        for (neti &n : *netis) {
            if (!list && n.name[0] == '\0')
                copy_name(n.name, sizeof n.name, name);
            if (strncmp(n.name, name, NETI_NAME_LEN) != 0)
                continue;
            if (!have_addr) {
                ifreq_for(&r, name);
                if (hm_ioctl(s.fd, SIOCGIFADDR, &r) < 0) {
                    NLOG(CL_LOG_ACTION, 0, "Failed to get IP address of interface %s: %s\n", name,
                         strerror(errno));
                    return -1;
                }
                addr = ifreq_ip4(r);
                have_addr = true;
                NLOG(CL_LOG_ACTION, 3, "IP found address %s for %s at PPA %d\n",
                     cfgd_ip4_text(addr).c_str(), name, (int)n.ppa);
            }
            if (n.ip_address == 0 || n.ip_address == addr) {
                chosen = &n;
                break;
            }
        }
        if (chosen == nullptr)
            continue;
        if (fill_ipv4_record(s.fd, name, flags, addr, routes.cache, chosen) != 0)
            return -1;
        NLOG(CL_LOG_ACTION, 3, "Adding IP %s for %s at PPA %d\n", cfgd_ip4_text(addr).c_str(), name,
             (int)chosen->ppa);
    }
    return 0;
}

int ip6_address_info(uint32_t version, std::vector<neti> *netis, std::vector<ip6_neti> *ip6,
                     int list)
{
    (void)version; // every version gets the same entries; the reply cuts them
    fd_guard s6;
    s6.fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s6.fd < 0) {
        NLOG(CL_LOG_ACTION, 0, "Unable to open ipv6 stream socket: %s\n", strerror(errno));
        return -1;
    }
    int count = cfgd_net_ops.interface6_count(s6.fd);
    if (count < 0)
        return -1;
    NLOG(CL_LOG_ACTION, 3, "Found %d IPv6 network interfaces\n", count);
    g.ip6_system_info_list = cl_list2_create();
    if (cfgd_net_ops.interface6_info(s6.fd, g.ip6_system_info_list) != 0) {
        NLOG(CL_LOG_ACTION, 0, "ip6_address_info: Error calling hm_get_interface6_info\n");
        return -1;
    }
    std::vector<const ip6_system_info *> records;
    for (cl_list2_element *e = cl_list2_first(g.ip6_system_info_list); e != nullptr;
         e = cl_list2_next(e))
        records.push_back(static_cast<const ip6_system_info *>(cl_list2_element_get_data(e)));
    for (const ip6_system_info *rec : records)
        NLOG(CL_LOG_ACTION, 3, "INFO: Have IPv6 Address info for dev:%s, ip6=%s, netmask6=%s\n",
             rec->if_name, cfgd_ip6_text(rec->addr).c_str(), cfgd_ip6_text(rec->netmask).c_str());
    for (const ip6_system_info *rec : records)
        add_ip6_only_info(rec, netis, list);

    package_ip6_query(&g.package_ip6_addrs);
    std::vector<ip6_net> nets;
    for (const ip6_system_info *rec : records)
        build_ip6_net_list(rec, *netis, list, &nets);

    route_guard routes;
    routes.cache = cfgd_net_ops.route_open(AF_INET6, "IPv6");
    for (const ip6_net &n : nets) {
        ip6_neti e;
        copy_name(e.name, sizeof e.name, n.name.c_str());
        e.flags = n.flags;
        memcpy(e.prefix, n.prefix, 16);
        memcpy(e.netmask, n.netmask, 16);
        memcpy(e.address, n.address, 16);
        std::string a = cfgd_ip6_text(n.address);
        NLOG(CL_LOG_ACTION, 3, "IPv6 found address %s for %s\n", a.c_str(), e.name);
        get_ipv6_gateway(routes.cache, e.name, e.gateway);
        NLOG(CL_LOG_ACTION, 3, "Adding IPv6 %s for %s\n", a.c_str(), e.name);
        ip6->push_back(e);
    }
    return 0;
}

int slave_info_query(std::vector<neti> *netis, int list)
{
    for (const std::string &slave : g.slave_list) {
        NLOG(CL_LOG_ACTION, 3, "Begin slave_info_query loop for slave device %s\n", slave.c_str());
        neti *n = find_neti_by_name(slave.c_str(), netis);
        if (n == nullptr) {
            NLOG(CL_LOG_ACTION, 4, "Unable to find neti for slave device %s\n", slave.c_str());
            continue;
        }
        uint32_t value = NETI_SLAVE_NETMASK_LISTED;
        if (!list) {
            const bond_entry *master = nullptr;
            for (const bond_entry &b : g.bond_list) {
                NLOG(CL_LOG_ACTION, 4, "Working on tmp_master_info for %s\n", b.name.c_str());
                for (size_t i = 0; i < b.slaves.size() && master == nullptr; i++) {
                    NLOG(CL_LOG_ACTION, 4, "Going to compare slave(%d) = %s against %s\n", (int)i,
                         b.slaves[i].c_str(), slave.c_str());
                    if (b.slaves[i] == slave) {
                        master = &b;
                        NLOG(CL_LOG_ACTION, 3, "Found the master for slave %s; It is %s\n",
                             slave.c_str(), b.name.c_str());
                    }
                }
                if (master != nullptr)
                    break;
            }
            if (master == nullptr) {
                NLOG(CL_LOG_ACTION, 0,
                     "Unable to find information about the master device of slave %s\n",
                     slave.c_str());
                return -1;
            }
            NLOG(CL_LOG_ACTION, 3, "master device for slave is %s\n", master->name.c_str());
            int ppa = get_ppa_from_bond_name(master->name.c_str());
            if (ppa == -1) {
                NLOG(CL_LOG_ACTION, 0, "Unable to parse bond name %s for PPA value\n",
                     master->name.c_str());
                return -1;
            }
            value = uint32_t(ppa);
        }
        n->ip_address = 0;
        n->subnet = 0;
        n->netmask = value;
        NLOG(CL_LOG_ACTION, 3, "Slave %s got netmask %d\n", slave.c_str(), (int)value);
    }
    return 0;
}

int bond_info_query(std::vector<neti> *netis)
{
    for (const bond_entry &b : g.bond_list) {
        neti *n = find_neti_by_name(b.name.c_str(), netis);
        if (n == nullptr) {
            NLOG(CL_LOG_ACTION, 4, "Unable to find neti for bond device %s\n", b.name.c_str());
            continue;
        }
        n->if_index = uint32_t(b.num_slaves) << 24 | (uint32_t(b.mode) & 0xff) << 16;
        n->ppa = 0;
        NLOG(CL_LOG_ACTION, 3, "if_index for %s is now %d, slave_cnt = %d, bond_mode = %d\n",
             b.name.c_str(), (int)n->if_index, b.num_slaves, b.mode);
    }
    return 0;
}

int net_info_query(std::vector<neti> *netis, std::vector<ip6_neti> *ip6, uint32_t version)
{
    release_state();
    ip6->clear();
    const int list = netis->empty() ? 0 : 1;
    int rc = ip_address_info(netis, list);
    if (rc != 0) {
        NLOG(CL_LOG_ACTION, 0, "Error in ip_address_info\n");
    } else if (cfgd_net_ops.ipv6_enabled() == 1) {
        rc = ip6_address_info(version, netis, ip6, list);
        if (rc != 0)
            NLOG(CL_LOG_ACTION, 0, "Error in ip6_address_info\n");
    }
    if (rc == 0) {
        NLOG(CL_LOG_ACTION, 3, "After ip_address_info, num_slaves = %d, num_bonds = %d\n",
             (int)g.slave_list.size(), (int)g.bond_list.size());
        rc = slave_info_query(netis, list);
        if (rc != 0) {
            NLOG(CL_LOG_ACTION, 0, "Error in slave_info_query\n");
        } else {
            rc = bond_info_query(netis);
            if (rc != 0)
                NLOG(CL_LOG_ACTION, 0, "Error in bond_info_query\n");
        }
    }
    release_state();
    return rc;
}
