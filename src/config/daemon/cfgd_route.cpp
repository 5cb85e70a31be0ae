// The route-cache adapter of the interface gathering, on libnl-3: a
// netlink socket connected to the routing protocol and one dump of the
// kernel's routes of a family. The gateway of an interface is that of the
// first route in the dump's order whose family matches, whose route flags
// word is 0, whose (first) next hop leaves through the interface and
// which has a gateway.
#include <errno.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>

#include <netlink/addr.h>
#include <netlink/cache.h>
#include <netlink/errno.h>
#include <netlink/handlers.h>
#include <netlink/netlink.h>
#include <netlink/object.h>
#include <netlink/route/nexthop.h>
#include <netlink/route/route.h>
#include <netlink/socket.h>
#include <stdint.h>

#include "config/daemon/cfgd_net.h"
#include "utils/core/cl_log.h"

#define RLOG(cat, lvl, ...) cl_clog(nullptr, (cat), (lvl), 0, __VA_ARGS__)

struct cfgd_route_cache {
    nl_sock *sock = nullptr;
    nl_cache *cache = nullptr;
};

cfgd_route_cache *cfgd_route_open(int family, const char *label)
{
    auto *c = new cfgd_route_cache;
    c->sock = nl_socket_alloc();
    if (c->sock == nullptr) {
        int e = errno ? errno : ENOMEM;
        RLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to determine %s gateways. Could not alloc space for nl_handle: errno = %d "
             "(%s).\n",
             label, e, strerror(e));
        delete c;
        return nullptr;
    }
    int rc = nl_connect(c->sock, NETLINK_ROUTE);
    if (rc < 0) {
        RLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to determine %s gateways. Could not connect to libnl: errno = %d (%s)\n.",
             label, -rc, nl_geterror(rc));
        cfgd_route_close(c);
        return nullptr;
    }
    rc = rtnl_route_alloc_cache(c->sock, family, 0, &c->cache);
    if (rc < 0) {
        c->cache = nullptr;
        RLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Unable to determine %s gateways. Could not alloc cache for rtnl data: errno = %d "
             "(%s).\n",
             label, -rc, nl_geterror(rc));
        cfgd_route_close(c);
        return nullptr;
    }
    return c;
}

int cfgd_route_gateway(cfgd_route_cache *c, int family, const char *if_name, uint8_t *gw)
{
    if (c == nullptr || c->cache == nullptr)
        return 0;
    const unsigned want = family == AF_INET6 ? 16 : 4;
    for (nl_object *o = nl_cache_get_first(c->cache); o != nullptr; o = nl_cache_get_next(o)) {
        auto *r = reinterpret_cast<rtnl_route *>(o);
        if (rtnl_route_get_family(r) != family || rtnl_route_get_flags(r) != 0)
            continue;
        rtnl_nexthop *nh = rtnl_route_get_nnexthops(r) > 0 ? rtnl_route_nexthop_n(r, 0) : nullptr;
        if (nh == nullptr)
            continue;
        char oif[IF_NAMESIZE] = {};
        int index = rtnl_route_nh_get_ifindex(nh);
        if (index <= 0 || if_indextoname(unsigned(index), oif) == nullptr ||
            strncmp(oif, if_name, IF_NAMESIZE) != 0)
            continue;
        nl_addr *a = rtnl_route_nh_get_gateway(nh);
        if (a == nullptr || nl_addr_get_len(a) != want)
            continue;
        memcpy(gw, nl_addr_get_binary_addr(a), want);
        return 1;
    }
    return 0;
}

void cfgd_route_close(cfgd_route_cache *c)
{
    if (c == nullptr)
        return;
    if (c->cache != nullptr)
        nl_cache_free(c->cache);
    if (c->sock != nullptr) {
        nl_close(c->sock);
        nl_socket_free(c->sock);
    }
    delete c;
}
