// The cached list of the node's usable interface addresses (hm_intf.h):
// primary IPv4 addresses of interfaces that are neither loopback nor
// bonding slaves, and global IPv6 addresses (not link-local, not multicast,
// not on a loopback interface). The first successful read is kept until
// cl_clear_interfaces; the cost of a read (one ioctl per entry and field)
// is paid once per process.
#include "utils/linux/hm_intf.h"

#include "utils/core/cl_log_modules.h"
#include "utils/linux/hm_net_retry.h"
#include "utils/core/hm_alloc.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

const int IFCONF_EINVAL_RETRIES = 3;

cl_intf *cache = nullptr;
int cache_v4 = 0;
int cache_v6 = 0;
bool cache_valid = false;

struct sock_guard {
    int fd;
    explicit sock_guard(int family) : fd(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {}
    ~sock_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// New copy of the cached records of the family asked for.
int copy_out(cl_intf **out, int *count, int family)
{
    int first = family == PROTO_IPV6 ? cache_v4 : 0;
    int n = family == PROTO_IPV4 ? cache_v4 : family == PROTO_IPV6 ? cache_v6 : cache_v4 + cache_v6;
    cl_intf *copy = static_cast<cl_intf *>(hm_alloc(sizeof(cl_intf) * (size_t)(n ? n : 1)));
    memcpy(copy, cache + first, sizeof(cl_intf) * (size_t)n);
    *out = copy;
    *count = n;
    return 0;
}

const char *ip4_text(in_addr_t a, char *buf)
{
    return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

in_addr_t ifr_ip4(const struct ifreq &ifr)
{
    return reinterpret_cast<const sockaddr_in *>(&ifr.ifr_addr)->sin_addr.s_addr;
}

// The SIOCGIFCONF entries, counted first; EINVAL (the list grew between
// count and read) counts again.
bool read_ifconf(int s, std::vector<struct ifreq> &entries, cl_clogh *h)
{
    for (int attempt = 0;; attempt++) {
        int n = hm_get_interface_count(s);
        if (n < 0) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get number of IPv4 interfaces: %s\n",
                    strerror(errno));
            return false;
        }
        entries.assign((size_t)n + 1, ifreq{});
        struct ifconf ifc;
        ifc.ifc_len = (int)(sizeof(struct ifreq) * (size_t)n);
        ifc.ifc_req = entries.data();
        if (hm_ioctl(s, SIOCGIFCONF, &ifc) == 0) {
            entries.resize((size_t)ifc.ifc_len / sizeof(struct ifreq));
            return true;
        }
        if (errno != EINVAL || attempt >= IFCONF_EINVAL_RETRIES) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL,
                    "Failed to gather information on IPv4 addresses: %s\n", strerror(errno));
            return false;
        }
    }
}

void add_ipv4(int s, const std::vector<struct ifreq> &entries, std::vector<cl_intf> &out,
              cl_clogh *h)
{
    char t[INET_ADDRSTRLEN];
    for (const struct ifreq &entry : entries) {
        char name[IFNAMSIZ + 1] = {0};
        memcpy(name, entry.ifr_name, IFNAMSIZ);
        if (strchr(name, ':'))
            continue; // a logical interface
        struct ifreq ifr;
        memset(&ifr, 0, sizeof ifr);
        memcpy(ifr.ifr_name, name, IFNAMSIZ);
        if (hm_ioctl(s, SIOCGIFFLAGS, &ifr) < 0) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get flags for interface %s: %s\n",
                    name, strerror(errno));
            continue;
        }
        if (ifr.ifr_flags & (IFF_LOOPBACK | IFF_SLAVE))
            continue;
        if (hm_ioctl(s, SIOCGIFADDR, &ifr) < 0) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get IP address of interface %s: %s\n",
                    name, strerror(errno));
            continue;
        }
        in_addr_t addr = ifr_ip4(ifr);
        if (addr == 0)
            continue;
        cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Interface %s using IP address %s\n", name,
                ip4_text(addr, t));
        if (hm_ioctl(s, SIOCGIFNETMASK, &ifr) < 0) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get netmask of interface %s: %s\n",
                    name, strerror(errno));
            continue;
        }
        in_addr_t mask = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_netmask)->sin_addr.s_addr;
        if (mask == 0) {
            cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Warning: Interface %s has no netmask\n", name);
            continue;
        }
        cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Interface %s using netmask: %s\n", name,
                ip4_text(mask, t));
        if (hm_ioctl(s, SIOCGIFBRDADDR, &ifr) < 0) {
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL,
                    "Failed to get broadcast address of interface %s: %s\n", name, strerror(errno));
            continue;
        }
        in_addr_t bcast = reinterpret_cast<const sockaddr_in *>(&ifr.ifr_broadaddr)->sin_addr.s_addr;
        if (bcast == 0)
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Warning: Interface %s has no broadcast address\n",
                    name);
        else
            cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Interface %s using broadcast address %s\n", name,
                    ip4_text(bcast, t));
        cl_intf rec;
        memset(&rec, 0, sizeof rec);
        snprintf(rec.name, sizeof rec.name, "%s", name);
        rec.addr.ip4 = ntohl(addr);
        rec.netmask.ip4 = ntohl(mask);
        rec.broadcast.ip4 = ntohl(bcast);
        rec.address_family = PROTO_IPV4;
        cl_clog(h, CL_LOG_ACTION, 5, CL_MOD_UTL, "Interface name: %s family: %d addr: %x brdaddr: %x\n",
                rec.name, rec.address_family, rec.addr.ip4, rec.broadcast.ip4);
        out.push_back(rec);
    }
}

struct ipv6_take {
    std::vector<cl_intf> *out;
    int left; // records still to look at
};

void take_ipv6(void *data, void *arg)
{
    auto *info = static_cast<ip6_system_info *>(data);
    auto *take = static_cast<ipv6_take *>(arg);
    if (take->left <= 0)
        return;
    take->left--;
    const uint8_t *a = info->addr;
    bool link_local = a[0] == 0xfe && (a[1] & 0xc0) == 0x80;
    if ((info->if_flags & IFF_LOOPBACK) || link_local || a[0] == 0xff)
        return;
    cl_intf rec;
    memset(&rec, 0, sizeof rec);
    snprintf(rec.name, sizeof rec.name, "%.15s", info->if_name);
    memcpy(rec.addr.ip6, a, 16);
    memcpy(rec.broadcast.ip6, mcast_ip6_addr, 16);
    memcpy(rec.netmask.ip6, info->netmask, 16);
    rec.address_family = PROTO_IPV6;
    char t[INET6_ADDRSTRLEN];
    cl_clog(nullptr, CL_LOG_ACTION, 5, CL_MOD_UTL, "Interface details: name: %s addr: %s family: %d\n",
            rec.name, inet_ntop(AF_INET6, a, t, sizeof t), rec.address_family);
    take->out->push_back(rec);
}

} // namespace

int cl_get_interfaces(cl_intf **intfs, int *count, int family, cl_clogh *h)
{
    CL_CASSERT(h, CL_MOD_UTL, family != PROTO_NONE);
    if (cache_valid)
        return copy_out(intfs, count, family);

    cl_clear_interfaces();
    sock_guard s4(AF_INET), s6(AF_INET6);
    if (s4.fd < 0)
        cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Unable to open IPv4 stream socket: %s\n",
                strerror(errno));
    if (s6.fd < 0)
        cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Unable to open IPv6 stream socket: %s\n",
                strerror(errno));
    if (s4.fd < 0 && s6.fd < 0) {
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Unable to open IPv4 or IPv6 stream socket\n");
        return -1;
    }

    std::vector<struct ifreq> entries;
    bool have_v4 = s4.fd >= 0 && read_ifconf(s4.fd, entries, h);
    int n6 = -1;
    if (s6.fd >= 0) {
        n6 = hm_get_interface6_count(s6.fd);
        if (n6 < 0)
            cl_clog(h, CL_LOG_ACTION, 0, CL_MOD_UTL, "Failed to get number of IPv6 interfaces: %s\n",
                    strerror(errno));
        else
            cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "Found %d IPv6 network interfaces\n", n6);
    }
    if (!have_v4 && n6 < 0) {
        cl_clog(h, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UTL, "Failed to gather information on IP addresses\n");
        return -1;
    }
    cl_clog(h, CL_LOG_ACTION, 5, CL_MOD_UTL, "num_ip4_interfaces: %d num_ip6_interfaces: %d\n",
            have_v4 ? (int)entries.size() : 0, n6 < 0 ? 0 : n6);

    std::vector<cl_intf> v4, v6;
    if (have_v4)
        add_ipv4(s4.fd, entries, v4, h);
    if (n6 > 0) {
        cl_clog(h, CL_LOG_ACTION, 5, CL_MOD_UTL, "Assessing IPv6 interfaces\n");
        cl_list2 *list = cl_list2_create();
        if (hm_get_interface6_info(s6.fd, list) != 0) {
            cl_clog(h, CL_LOG_ACTION, 3, CL_MOD_UTL, "hm_get_interface6_info() failed\n");
        } else {
            // At most as many records as lines were counted.
            ipv6_take take = {&v6, n6};
            cl_list2_each(list, take_ipv6, &take);
        }
        cleanup_ip6_system_info(&list);
    }
    cl_clog(h, CL_LOG_ACTION, 5, CL_MOD_UTL, "num_ip4_interfaces: %d num_ip6_interfaces: %d\n",
            (int)v4.size(), (int)v6.size());

    if (v4.empty() && v6.empty())
        return -1;
    size_t total = v4.size() + v6.size();
    cache = static_cast<cl_intf *>(hm_alloc(sizeof(cl_intf) * total));
    // An empty vector's data() may be null, which memcpy must never get.
    std::copy(v4.begin(), v4.end(), cache);
    std::copy(v6.begin(), v6.end(), cache + v4.size());
    cache_v4 = (int)v4.size();
    cache_v6 = (int)v6.size();
    cache_valid = true;
    if ((family == PROTO_IPV4 && cache_v4 == 0) || (family == PROTO_IPV6 && cache_v6 == 0))
        return -1;
    return copy_out(intfs, count, family);
}

void cl_clear_interfaces(void)
{
    hm_free(cache);
    cache = nullptr;
    cache_v4 = cache_v6 = 0;
    cache_valid = false;
}
