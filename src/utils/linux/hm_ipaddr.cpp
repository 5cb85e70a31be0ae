// Relocatable IP addresses (hm_ipaddr.h).
#include "utils/linux/hm_ipaddr.h"

#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_addr.h"
#include "utils/linux/hm_net_retry.h"
#include "utils/linux/hm_intf.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <set>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <vector>

namespace {

// The kernel's IPv6 interface request.
struct in6_ifreq_rec {
    struct in6_addr ifr6_addr;
    uint32_t ifr6_prefixlen;
    int ifr6_ifindex;
};

#define EV(...) cl_clog(nullptr, CL_LOG_EVENT, 1, CL_MOD_UTL, __VA_ARGS__)

std::string ip4(in_addr_t a)
{
    char t[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, t, sizeof t) ? t : "?";
}

std::string ip6(const uint8_t *a)
{
    char t[INET6_ADDRSTRLEN];
    return inet_ntop(AF_INET6, a, t, sizeof t) ? t : "?";
}

void set_name(struct ifreq &ifr, const char *name)
{
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, name, strnlen(name, sizeof ifr.ifr_name - 1));
}

void set_ip4(struct sockaddr &sa, in_addr_t a)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof sin);
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = a;
    memcpy(&sa, &sin, sizeof sin);
}

// The IPv4 interface entries, counted first (messages of the search).
int read_entries(int s, std::vector<struct ifreq> &entries)
{
    int n = hm_get_interface_count(s);
    if (n < 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Failed to get number of interfaces (%d): %s\n", err, strerror(err));
        return err;
    }
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "Found %d interfaces\n", n);
    entries.assign((size_t)n + 1, ifreq{});
    struct ifconf ifc;
    ifc.ifc_len = (int)(sizeof(struct ifreq) * (size_t)n);
    ifc.ifc_req = entries.data();
    if (hm_ioctl(s, SIOCGIFCONF, &ifc) < 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                "Failed to gather information on interfaces (%d): %s\n", err, strerror(err));
        return err;
    }
    entries.resize((size_t)ifc.ifc_len / sizeof(struct ifreq));
    return 0;
}

std::string entry_name(const struct ifreq &e)
{
    return std::string(e.ifr_name, strnlen(e.ifr_name, IFNAMSIZ));
}

int ifindex_of(int s, const char *if_name, int *index)
{
    struct ifreq ifr;
    set_name(ifr, if_name);
    if (hm_ioctl(s, SIOCGIFINDEX, &ifr) < 0) {
        int err = errno;
        EV("Getting Interface index for %s failed (SIOCGIFINDEX): %d,%s\n", if_name, err,
           strerror(err));
        return err;
    }
    *index = ifr.ifr_ifindex;
    return 0;
}

} // namespace

int hm_find_interface_by_subnet(int s, in_addr_t subnet, char *if_name, size_t if_name_size,
                                in_addr_t *netmask)
{
    std::vector<struct ifreq> entries;
    if (int err = read_entries(s, entries))
        return err;
    for (const struct ifreq &e : entries) {
        std::string name = entry_name(e);
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "Checking interface %s\n", name.c_str());
        if (name.find(':') != std::string::npos) {
            cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL,
                    "Skip interface %s - not for a primary IP address.\n", name.c_str());
            continue;
        }
        struct ifreq ifr;
        set_name(ifr, name.c_str());
        if (hm_ioctl(s, SIOCGIFADDR, &ifr) < 0) {
            int err = errno;
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed to get IP address of interface %s (%d): %s\n", name.c_str(), err,
                    strerror(err));
            return err;
        }
        in_addr_t addr = reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr;
        if (hm_ioctl(s, SIOCGIFNETMASK, &ifr) < 0) {
            int err = errno;
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed to get netmask of interface %s (%d): %s\n", name.c_str(), err,
                    strerror(err));
            return err;
        }
        in_addr_t mask = reinterpret_cast<sockaddr_in *>(&ifr.ifr_netmask)->sin_addr.s_addr;
        *netmask = mask;
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "Found IP subnet %s on %s\n",
                ip4(addr & mask).c_str(), name.c_str());
        if ((addr & mask) == subnet) {
            CL_CASSERT(nullptr, CL_MOD_UTL, if_name_size > strlen(ifr.ifr_name));
            snprintf(if_name, if_name_size, "%s", name.c_str());
            return 0;
        }
    }
    return ENOENT;
}

int hm_find_interface6_by_subnet6(int s, const uint8_t *subnet, char *if_name, size_t if_name_size,
                                  uint8_t *netmask)
{
    ip6_system_info info;
    int r = hm_get_interface6_info_from_subnet6(s, subnet, &info);
    if (r != 0)
        return r;
    CL_CASSERT(nullptr, CL_MOD_UTL, if_name_size > strlen(info.if_name));
    snprintf(if_name, if_name_size, "%s", info.if_name);
    memcpy(netmask, info.netmask, 16);
    return 0;
}

int hm_get_next_if_index(int s, const char *if_name, int *index)
{
    std::vector<struct ifreq> entries;
    if (int err = read_entries(s, entries))
        return err;
    std::string prefix = std::string(if_name) + ":";
    std::set<long> used;
    for (const struct ifreq &e : entries) {
        std::string name = entry_name(e);
        if (name == if_name) {
            used.insert(0);
            continue;
        }
        // Any name that holds "<if_name>:" counts, as "veth0:1" does for eth0.
        size_t at = name.find(prefix);
        if (at == std::string::npos)
            continue;
        const char *num = name.c_str() + at + prefix.size();
        char *end;
        long v = strtol(num, &end, 10);
        if (end != num && *end == 0 && v >= 0)
            used.insert(v);
    }
    int i = 0;
    while (used.count(i))
        i++;
    *index = i;
    return 0;
}

int hm_get_next_if6_index(void) { return 0; }

int hm_add_ip(int s, in_addr_t, in_addr_t addr, in_addr_t netmask, const char *if_name, int index)
{
    char lif[64];
    snprintf(lif, sizeof lif, "%s:%d", if_name, index);
    std::string a = ip4(addr);
    if (strlen(lif) >= IFNAMSIZ) {
        EV("Adding IP address %s to %s failed (SIOCSIFADDR): %d, %s\n", a.c_str(), lif,
           ENAMETOOLONG, strerror(ENAMETOOLONG));
        return ENAMETOOLONG;
    }
    struct ifreq ifr;
    set_name(ifr, lif);
    set_ip4(ifr.ifr_addr, addr);
    if (hm_ioctl(s, SIOCSIFADDR, &ifr) < 0) {
        int err = errno;
        EV("Adding IP address %s to %s failed (SIOCSIFADDR): %d, %s\n", a.c_str(), lif, err,
           strerror(err));
        return err;
    }

    int err = 0;
    set_name(ifr, lif);
    set_ip4(ifr.ifr_netmask, netmask);
    if (hm_ioctl(s, SIOCSIFNETMASK, &ifr) < 0) {
        err = errno;
        EV("Setting netmask for IP address %s on %s failed (SIOCSIFNETMASK): %d, %s\n", a.c_str(),
           lif, err, strerror(err));
    }
    if (!err) {
        set_name(ifr, lif);
        set_ip4(ifr.ifr_broadaddr, (addr & netmask) | ~netmask);
        if (hm_ioctl(s, SIOCSIFBRDADDR, &ifr) < 0) {
            err = errno;
            EV("Setting broadcast address for IP address %s on %s failed (SIOCSIFBRDADDR): %d, %s\n",
               a.c_str(), lif, err, strerror(err));
        }
    }
    if (!err) {
        set_name(ifr, lif);
        if (hm_ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
            err = errno;
            EV("Adding IP address %s to %s failed (SIOCGIFFLAGS): %d, %s\n", a.c_str(), lif, err,
               strerror(err));
        } else {
            ifr.ifr_flags |= IFF_UP;
            if (hm_ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
                err = errno;
                EV("Adding IP address %s to %s failed (SIOCSIFFLAGS): %d, %s\n", a.c_str(), lif,
                   err, strerror(err));
            }
        }
    }
    if (!err) {
        err = hm_arp_send(addr, if_name);
        if (err)
            cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
                    "Failed to send gratuitous arp reply on interface %s\n", if_name);
    }
    if (err) {
        // Undo: address 0.0.0.0 on the logical interface removes it.
        set_name(ifr, lif);
        set_ip4(ifr.ifr_addr, 0);
        if (hm_ioctl(s, SIOCSIFADDR, &ifr) < 0) {
            int uerr = errno;
            EV("Undoing IP address %s on %s failed: %d, %s.\n", a.c_str(), lif, uerr,
               strerror(uerr));
        }
    }
    return err;
}

// The address request of an IPv6 add or delete: address, prefix length
// and interface index. 0, or the errno of the index lookup.
static int in6_request(int s, const uint8_t *addr, const uint8_t *netmask, const char *if_name,
                       in6_ifreq_rec *req)
{
    memset(req, 0, sizeof *req);
    req->ifr6_prefixlen = (uint32_t)hm_netmask6_to_prefix(netmask);
    if (int err = ifindex_of(s, if_name, &req->ifr6_ifindex))
        return err;
    EV("ifr6_ifindex = %d, ifr6_prefixlen = %d\n", req->ifr6_ifindex, (int)req->ifr6_prefixlen);
    memcpy(&req->ifr6_addr, addr, 16);
    return 0;
}

int hm_add_ip6(int s, const uint8_t *subnet, const uint8_t *addr, const uint8_t *netmask,
               const char *if_name, int)
{
    std::string a = ip6(addr);
    in6_ifreq_rec req;
    if (int err = in6_request(s, addr, netmask, if_name, &req))
        return err;
    if (hm_ioctl(s, SIOCSIFADDR, &req) < 0) {
        int err = errno;
        EV("Adding IPv6 address %s to interface %s failed (SIOCSIFADDR): %d, %s\n", a.c_str(),
           if_name, err, strerror(err));
        return err;
    }
    int err = hm_ndp_send(addr, if_name);
    if (err == 0) {
        cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL,
                "A gratuitous neighbor advertisement has been successfully sent to subnet %s\n",
                ip6(subnet).c_str());
        return 0;
    }
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UTL,
            "Failed to send gratuitous neighbor advertisment on interface %s\n", if_name);
    if (hm_ioctl(s, SIOCDIFADDR, &req) < 0) {
        int uerr = errno;
        EV("Undoing IP address %s on interface %s failed: %d, %s.\n", a.c_str(), if_name, uerr,
           strerror(uerr));
    }
    return err;
}

int hm_delete_ip(int s, in_addr_t, in_addr_t ip_addr, const char *if_name)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, ip_addr != 0);
    CL_CASSERT(nullptr, CL_MOD_UTL, strchr(if_name, ':') != NULL);
    std::string a = ip4(ip_addr);
    struct ifreq ifr;
    set_name(ifr, if_name);
    if (hm_ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        int err = errno;
        EV("Deleting IP address %s from %s failed (SIOCGIFFLAGS): %d, %s.\n", a.c_str(), if_name,
           err, strerror(err));
        return err;
    }
    ifr.ifr_flags &= ~IFF_UP;
    if (hm_ioctl(s, SIOCSIFFLAGS, &ifr) < 0) {
        int err = errno;
        EV("Deleting IP address %s from %s failed (SIOCSIFFLAGS): %d, %s.\n", a.c_str(), if_name,
           err, strerror(err));
        return err;
    }
    set_name(ifr, if_name);
    set_ip4(ifr.ifr_addr, 0);
    if (hm_ioctl(s, SIOCSIFADDR, &ifr) < 0) {
        int err = errno;
        EV("Deleting IP address %s from %s failed (SIOCSIFADDR): %d, %s.\n", a.c_str(), if_name,
           err, strerror(err));
        return err;
    }
    return 0;
}

int hm_delete_ip6(int s, const uint8_t *, const uint8_t *ip6_addr, const uint8_t *netmask,
                  const char *if_name)
{
    CL_CASSERT(nullptr, CL_MOD_UTL, memcmp(ip6_addr, zero_ip6_addr, 16) != 0);
    std::string a = ip6(ip6_addr);
    struct ifreq ifr;
    set_name(ifr, if_name);
    if (hm_ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
        int err = errno;
        EV("Deleting IPv6 address %s from interface %s failed (SIOCGIFFLAGS): %d, %s.\n", a.c_str(),
           if_name, err, strerror(err));
        return err;
    }
    // An interface that is down may still hold the address: remove it all
    // the same, so that success always means the address is gone.
    in6_ifreq_rec req;
    if (int err = in6_request(s, ip6_addr, netmask, if_name, &req))
        return err;
    if (hm_ioctl(s, SIOCDIFADDR, &req) < 0) {
        int err = errno;
        EV("Deleting IPv6 address %s from interface %s failed (SIOCDIFADDR): %d, %s\n", a.c_str(),
           if_name, err, strerror(err));
        return err;
    }
    return 0;
}

int hm_verify_ip_on_intf(int s, const char *expected_ip, const char *if_name, int index)
{
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL,
            "hm_verify_ip_on_intf: intf_name=%s, lif_index=%d, expected_ip=%s\n", if_name, index,
            expected_ip);
    char name[64];
    if (index)
        snprintf(name, sizeof name, "%s:%d", if_name, index);
    else
        snprintf(name, sizeof name, "%s", if_name);
    struct ifreq ifr;
    set_name(ifr, name);
    if (hm_ioctl(s, SIOCGIFADDR, &ifr) < 0) {
        int err = errno;
        cl_clog(nullptr, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get IPv4 address on interface %s: %s\n",
                name, strerror(err));
        return err;
    }
    std::string ip = ip4(reinterpret_cast<sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr);
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "hm_verify_ip_on_intf: ip=%s, expected_ip=%s\n",
            ip.c_str(), expected_ip);
    return ip == expected_ip ? 1 : 0;
}

int hm_verify_ip6_on_intf(int s, const char *expected_ip, const char *if_name, int index)
{
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL,
            "hm_verify_ip6_on_intf: intf_name=%s, lif_index=%d, expected_ip=%s.\n", if_name, index,
            expected_ip);
    uint8_t addr[16];
    if (inet_pton(AF_INET6, expected_ip, addr) != 1)
        return 0;
    ip6_system_info info;
    memset(&info, 0, sizeof info);
    int r = hm_get_interface6_info_from_ip6(s, addr, &info);
    cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL,
            "hm_get_interface6_info_from_ip6: Return Value:%d, info.if_name:%s.\n", r, info.if_name);
    return r == 0 && strcmp(info.if_name, if_name) == 0 ? 1 : 0;
}
