// Package addresses of the IP layer: add, test, remove (see hxlinkd_ip.h).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cl_rba_uds/cl_rba_uds.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "netsen/hxlinkd_sdb.h"
#include "utils/core/cl_map.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/deadman_soft.h"

namespace hxlinkd_ip_detail {

namespace {

// The request's text of key, cut to the address-text limit ("" absent).
std::string request_text(const cl_map *request, const char *key)
{
    const char *v = cl_map_get_value(request, key);
    return v != nullptr ? std::string(v, strnlen(v, HXLINKD_MAX_ADDR_STR_LEN - 1)) : "";
}

void cut_prefix(std::string *t)
{
    size_t slash = t->find('/');
    if (slash != std::string::npos)
        t->resize(slash);
}

// Link-local, unspecified, loopback, multicast, IPv4-mapped and
// IPv4-compatible addresses cannot be package addresses.
bool unsupported6(const uint8_t *a)
{
    static const uint8_t zero[12] = {};
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return true;
    if (a[0] == 0xff)
        return true;
    if (memcmp(a, zero, 10) == 0 && a[10] == 0xff && a[11] == 0xff)
        return true;
    if (memcmp(a, zero, 12) == 0)
        return true; // ::, ::1 and the IPv4-compatible ::/96
    return false;
}

// Whether address is a stationary or heartbeat address of a node; *node
// names it.
bool configured_on_a_node(cl *c, const uint8_t *a, int ipv6, std::string *node)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *net : cf_each<cf_net>(n->nets)) {
            bool hit = false;
            if (ipv6) {
                for (cf_ip6 *x : cf_each<cf_ip6>(net->ip6s))
                    hit = hit || memcmp(x->addr, a, 16) == 0;
            } else {
                hit = net->net.ip_addr != 0 && memcmp(&net->net.ip_addr, a, 4) == 0;
            }
            if (hit) {
                *node = name_of(n->node.node_name, sizeof n->node.node_name);
                return true;
            }
        }
    return false;
}

bool temporary(int err) { return err == EINTR || err == ENOMEM || err == ENOBUFS || err == ENOSR; }

} // namespace

namespace {

// Prefix length of a netmask text (IPv4 dotted, IPv6 as an address).
uint8_t prefix_of(const std::string &netmask, int ipv6)
{
    uint8_t m[16] = {};
    if (hm_inet_pton(ipv6 ? AF_INET6 : AF_INET, netmask.c_str(), m) != 1)
        return uint8_t(ipv6 ? 128 : 32);
    int bits = 0;
    for (int i = 0; i < (ipv6 ? 16 : 4); i++)
        for (int b = 7; b >= 0 && (m[i] >> b & 1); b--)
            bits++;
    return uint8_t(bits);
}

bool to_record(const std::string &address, const hxlinkd_subnet *s, deadman_soft_addr *out)
{
    memset(out, 0, sizeof *out);
    out->family = s->ipv6 ? AF_INET6 : AF_INET;
    snprintf(out->ifname, sizeof out->ifname, "%s", s->interface->name);
    out->prefix_len = prefix_of(s->netmask, s->ipv6);
    return hm_inet_pton(out->family, address.c_str(), out->addr) == 1;
}

// Whether the last record could not be written (told once until one is).
bool record_failed = false;

} // namespace

void record_package_addresses(const std::string *address, const hxlinkd_subnet *s)
{
    std::vector<deadman_soft_addr> addrs;
    deadman_soft_addr a;
    for (auto &intf : hxlinkd_ip_primary_intfs)
        for (auto &sub : intf->subnets_on_intf)
            for (auto &ip : sub->ips)
                if (!ip->is_stationary && to_record(ip->address, sub.get(), &a))
                    addrs.push_back(a);
    if (address != nullptr && s != nullptr && to_record(*address, s, &a))
        addrs.push_back(a);
    if (addrs.size() > DEADMAN_SOFT_ADDRS_MAX)
        addrs.resize(DEADMAN_SOFT_ADDRS_MAX);
    if (sys.record_addresses(addrs.data(), int(addrs.size())) == 0) {
        record_failed = false;
        return;
    }
    if (!record_failed)
        NET_EXTERNAL(0, "Unable to record the package addresses for the safety timer's reset: %s; a reset takes "
                        "off only the IPv4 addresses it finds on aliases.\n",
                     strerror(errno));
    record_failed = true;
}

int remove_request(const std::string &address, const std::string &subnet, const char *package)
{
    hxlinkd_ip *ip = hxlinkd_ip_lookup_ip_by_addr_str(address.c_str(), subnet.c_str());
    if (ip == nullptr) {
        NET_EVENT(0, "Attempt to remove IP address %s that was never added.\n", address.c_str());
        return EADDRNOTAVAIL;
    }
    hxlinkd_subnet *s = ip->subnet;
    hxlinkd_intf *intf = s->interface;
    char lif[64];
    snprintf(lif, sizeof lif, "%s:%d", intf->name, ip->lif_index);
    int rc = EINVAL;
    for (int attempt = 0; attempt < 10; attempt++) {
        if (s->ipv6) {
            uint8_t sub[16], a[16], mask[16];
            if (hm_inet_pton(AF_INET6, s->subnet.c_str(), sub) != 1 || hm_inet_pton(AF_INET6, address.c_str(), a) != 1 ||
                hm_inet_pton(AF_INET6, s->netmask.c_str(), mask) != 1)
                break;
            rc = sys.delete_ip6(sub, a, mask, intf->name);
        } else {
            in_addr_t sub, a;
            // The interface's own address (lif 0) is never a package's.
            if (ip->lif_index <= 0 || hm_inet_pton(AF_INET, s->subnet.c_str(), &sub) != 1 ||
                hm_inet_pton(AF_INET, address.c_str(), &a) != 1 || a == 0)
                break;
            rc = sys.delete_ip(sub, a, lif);
        }
        if (!temporary(rc))
            break;
        NET_EXTERNAL(1, "Retry removing IP %s from subnet %s because encountered temporary situation %s.\n",
                     address.c_str(), s->subnet.c_str(), strerror(rc));
    }
    if (rc != 0 && rc != EADDRNOTAVAIL) {
        NET(0, "Failed to remove IP address %s from %s on %s: %s\n", address.c_str(), s->subnet.c_str(),
            s->ipv6 ? intf->name : lif, strerror(rc));
        return rc;
    }
    cl_map *entry = cl_map_create();
    cl_map_set_value(entry, "address", address.c_str());
    if (package != nullptr)
        cl_map_set_value(entry, "package", package);
    hxlinkd_sdb_set_and_delete_ip_entry(entry);
    cl_map_delete(&entry);
    NET(3, "Successfully removed IP address %s from %s on %s\n", address.c_str(), s->subnet.c_str(), intf->name);
    delete_ip_record(ip);
    record_package_addresses();
    return 0;
}

} // namespace hxlinkd_ip_detail

using namespace hxlinkd_ip_detail;

int hxlinkd_add_or_test_ip(const cl_map *request)
{
    std::string address = request_text(request, "address");
    std::string subnet = request_text(request, "subnet");
    const char *op = cl_map_get_value(request, "op");
    int ipv6 = address.find(':') != std::string::npos;
    uint8_t a[16] = {}, sub[16] = {};
    if (ipv6) {
        cut_prefix(&address);
        cut_prefix(&subnet);
        if (hm_inet_pton(AF_INET6, subnet.c_str(), sub) != 1) {
            NET_EVENT(0, "IPv6 subnet specified (%s) is not in valid IPv6 format.\n", subnet.c_str());
            return EINVAL;
        }
        if (hm_inet_pton(AF_INET6, address.c_str(), a) != 1) {
            NET_EVENT(0, "IPv6 address specified (%s) is not in valid IPv6 format.\n", address.c_str());
            return EINVAL;
        }
        if (unsupported6(a)) {
            NET_EVENT(0, "%s is either an invalid IPv6 address or an unsupported format of IPv6 address \n",
                      address.c_str());
            return EINVAL;
        }
        address = addr_text(AF_INET6, a);
        subnet = addr_text(AF_INET6, sub);
    } else {
        if (hm_inet_pton(AF_INET, address.c_str(), a) != 1) {
            NET_EVENT(0, "IPv4 address specified (%s) is not in valid IPv4 format.\n", address.c_str());
            return EINVAL;
        }
        if (hm_inet_pton(AF_INET, subnet.c_str(), sub) != 1) {
            NET_EVENT(0, "IPv4 subnet specified (%s) is not in valid IPv4 format.\n", subnet.c_str());
            return EINVAL;
        }
        address = addr_text(AF_INET, a);
        subnet = addr_text(AF_INET, sub);
    }
    cl *c = sys.current_cluster();
    if (c == nullptr) {
        NET_EVENT(0, "No cluster configuration.\n");
        sys.no_cluster();
        return EINVAL;
    }
    std::string node;
    if (configured_on_a_node(c, a, ipv6, &node)) {
        NET_EXTERNAL(0, "Cannot add IP address %s. It has been configured as a heartbeat or stationary IP for node %s.\n",
                     address.c_str(), node.c_str());
        return EINVAL;
    }
    hxlinkd_subnet *s = hxlinkd_ip_lookup_subnet(subnet.c_str());
    if (s == nullptr) {
        NET_EVENT(0, "Subnet %s is not configured on any interfaces.\n", subnet.c_str());
        return EINVAL;
    }
    if (hxlinkd_ip_lookup_ip_by_addr_str(address.c_str(), subnet.c_str()) != nullptr) {
        NET_EVENT(0, "Attempt to re-add IP address %s. This address is already added\n", address.c_str());
        return EEXIST;
    }
    uint8_t mask[16] = {};
    bool in_subnet = hm_inet_pton(ipv6 ? AF_INET6 : AF_INET, s->netmask.c_str(), mask) == 1 && s->ipv6 == ipv6;
    for (int i = 0; in_subnet && i < (ipv6 ? 16 : 4); i++)
        in_subnet = (a[i] & mask[i]) == sub[i];
    if (!in_subnet) {
        NET_EVENT(0, "The IP address %s does not belong to the Subnet %s.\n", address.c_str(), subnet.c_str());
        return EINVAL;
    }
    if (op != nullptr && strcmp(op, "test") == 0) {
        NET(3, "The IPaddress %s can be added to the subnet: %s \n", address.c_str(), subnet.c_str());
        return 0;
    }
    hxlinkd_intf *intf = s->interface;
    int lif = hxlinkd_ip_get_next_available_lif_index(intf, 1, ipv6);
    int rc;
    // Recorded before it goes on: a reset that comes while this daemon
    // hangs in the middle of the add still takes it off.
    if (lif >= 0)
        record_package_addresses(&address, s);
    if (lif < 0) {
        rc = -lif;
        lif = 0;
    } else if (ipv6) {
        rc = sys.add_ip6(sub, a, mask, intf->name, lif);
    } else {
        in_addr_t sub4, a4, mask4;
        memcpy(&sub4, sub, 4);
        memcpy(&a4, a, 4);
        memcpy(&mask4, mask, 4);
        rc = sys.add_ip(sub4, a4, mask4, intf->name, lif);
    }
    if (rc != 0) {
        if (rc != EBUSY)
            NET(0, "Failed to add IP address %s to %s on %s:%d : %s\n", address.c_str(), subnet.c_str(), intf->name, lif,
                strerror(rc));
        record_package_addresses();
        return rc;
    }
    NET(3, "Successfully added IP address %s to %s on %s\n", address.c_str(), subnet.c_str(), intf->name);
    const char *package = cl_map_get_value(request, "package");
    cl_map *entry = cl_map_create();
    cl_map_set_value(entry, "address", address.c_str());
    if (package != nullptr)
        cl_map_set_value(entry, "package", package);
    hxlinkd_sdb_create_and_set_ip_entry(entry);
    cl_map_delete(&entry);
    add_ip(address, s, 0, lif, package);
    return 0;
}

int hxlinkd_remove_ip(const cl_map *request)
{
    std::string address = request_text(request, "address");
    std::string subnet = request_text(request, "subnet");
    if (address.find(':') != std::string::npos) {
        cut_prefix(&address);
        cut_prefix(&subnet);
    }
    // Recorded texts are canonical; a text that does not parse was never
    // added and is looked up (and missed) as it is.
    std::string ca = hxlinkd_ip_canonical(address.c_str());
    std::string cs = hxlinkd_ip_canonical(subnet.c_str());
    return remove_request(ca.empty() ? address : ca, cs.empty() ? subnet : cs, cl_map_get_value(request, "package"));
}

void hxlinkd_remove_all_ips(void)
{
    for (auto &intf : hxlinkd_ip_primary_intfs)
        for (auto &s : intf->subnets_on_intf) {
            std::vector<std::string> packaged;
            for (auto &ip : s->ips)
                if (!ip->is_stationary)
                    packaged.push_back(ip->address);
            for (const std::string &a : packaged) {
                NET(0, "Removing %s from %s as part of shutdown.\n", a.c_str(), s->subnet.c_str());
                remove_request(a, s->subnet, HXLINKD_SHUTDOWN_PACKAGE);
            }
        }
}

int hxlinkd_ip_init(const char *daemon_name)
{
    NET(3, "%s: starting the IP layer\n", daemon_name != nullptr ? daemon_name : "hxlinkd");
    hxlinkd_ip_primary_intfs.clear();
    hxlinkd_ip_num_ipv6_configured = 0;
    hxlinkd_ip_fd4 = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (hxlinkd_ip_fd4 < 0) {
        NET_EXTERNAL(0, "Unable to create socket to switch IPv4 addresses\n");
        return -1;
    }
    if (ipv6_enabled()) {
        hxlinkd_ip_fd6 = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (hxlinkd_ip_fd6 < 0) {
            NET_EXTERNAL(0, "Unable to create socket to switch IPv6 addresses\n");
            hxlinkd_ip_reset();
            return -1;
        }
    }
    hxlinkd_ip_update_config();
    validate_and_reattach_ips();
    // What this start holds replaces what an earlier run recorded: the
    // addresses a detached halt left are in the tree again, and those that
    // could not be taken back are on the system no more.
    record_package_addresses();
    return 0;
}

void hxlinkd_ip_reset(void)
{
    hxlinkd_ip_primary_intfs.clear();
    hxlinkd_ip_num_ipv6_configured = 0;
    if (hxlinkd_ip_fd4 >= 0)
        close(hxlinkd_ip_fd4);
    if (hxlinkd_ip_fd6 >= 0)
        close(hxlinkd_ip_fd6);
    hxlinkd_ip_fd4 = hxlinkd_ip_fd6 = -1;
}

void hxlinkd_ip_shutdown(int detach)
{
    cl_rba_uds_shutdown();
    if (detach)
        hxlinkd_write_reloc_ips_to_file();
    else
        hxlinkd_remove_all_ips();
}
