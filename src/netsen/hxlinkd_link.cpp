// Link-level monitoring and the polling pass (see hxlinkd_link.h).
#include "netsen/hxlinkd_link.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/ethtool.h>
#include <linux/mii.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "netsen/hxlinkd_icmp.h"
#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "netsen/hxlinkd_ipmon.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_intf.h"
#include "utils/core/platform_vars.h"

using namespace hxlinkd_ip_detail;

namespace {

constexpr uint16_t LINK_UP = 0x0004, AUTONEG_DONE = 0x0020;

int mii_socket = -1;
std::vector<monitored_interface> current, previous;

int mii_init(monitored_interface *m)
{
    NET(3, "Initializing MII variables for %s.\n", m->name);
    m->error = 0;
    m->status = 0x24;
    int q = hm_get_mii_ioctl(mii_socket, m->name);
    const char *name = q == SIOCETHTOOL ? "SIOCETHTOOL" : q == SIOCGMIIPHY ? "SIOCGMIIPHY" : q == SIOCDEVPRIVATE ? "SIOCDEVPRIVATE" : nullptr;
    if (name == nullptr) {
        NET_EXTERNAL(0, "Failed to discover proper MII ioctl for %s.  This may be\ndue to unsupported network drivers.\n",
                     m->name);
        return -1;
    }
    m->query = q;
    NET(3, "Proper MII ioctl for %s is %s.\n", m->name, name);
    return 0;
}

void check_interface(monitored_interface *m, const monitored_interface *prev)
{
    if (get_platform_var("NETSEN_IGNORE_LINK_STATUS") != nullptr) {
        NET(5, "Ignoring MII Link Status\n");
        m->status = LINK_UP;
        return;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    memcpy(ifr.ifr_name, m->name, strnlen(m->name, sizeof ifr.ifr_name - 1));
    struct ethtool_value ev = {ETHTOOL_GLINK, 0};
    auto *mii = reinterpret_cast<struct mii_ioctl_data *>(&ifr.ifr_ifru);
    if (m->query == SIOCETHTOOL)
        ifr.ifr_data = reinterpret_cast<char *>(&ev);
    else
        mii->reg_num = MII_BMSR;
    if (hm_ioctl(mii_socket, (unsigned long)m->query, &ifr) != 0) {
        m->error = errno;
    } else if (m->query == SIOCETHTOOL) {
        m->status = uint16_t(ev.data ? LINK_UP : 0);
    } else if (m->query == SIOCGMIIPHY) {
        mii->reg_num = MII_BMSR;
        if (hm_ioctl(mii_socket, SIOCGMIIREG, &ifr) != 0)
            m->error = errno;
        else
            m->status = mii->val_out;
    } else {
        m->status = mii->val_out;
    }
    if (m->error != 0) {
        if (prev == nullptr || prev->error != m->error)
            NET_EXTERNAL(0, "Failed to obtain link status of interface %s due to: %s.\n", m->name, strerror(m->error));
        // The link state stays what it was; nothing is reported.
        m->link = prev != nullptr ? prev->link : 1;
        return;
    }
    bool up = (m->status & (LINK_UP | AUTONEG_DONE)) != 0;
    NET(5, "link status of interface %s is %s\n", m->name, (m->status & LINK_UP) ? "up" : "down");
    m->link = up ? 1 : 0;
    if (prev == nullptr || prev->link != m->link)
        hxlinkd_ip_intf_change_link_status(m->id, m->link);
}

// A link back: its subnets' local addresses are judged afresh.
void addresses_unknown(hxlinkd_subnet *s) { hxlinkd_ip_monitor_ip_status_unknown(s->subnet.c_str()); }

} // namespace

int hxlinkd_monitor_init(void)
{
    hxlinkd_ip_monitor_reset();
    hxlinkd_ip_set_link_recovery_hook(addresses_unknown);
    mii_socket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (mii_socket < 0) {
        NET_EXTERNAL(0, "MII link status socket open failed: %s\n", strerror(errno));
        return -1;
    }
    hxlinkd_icmp_init(hxlinkd_ip_monitor_msg_callback);
    hxlinkd_ip_monitor_update_config();
    return 0;
}

void hxlinkd_monitor(void)
{
    if (mii_socket < 0)
        return;
    cl *c = sys.current_cluster();
    if (c == nullptr) {
        NET_EVENT(0, "No configuration.\n");
        sys.no_cluster();
        return;
    }
    previous.swap(current);
    current.clear();
    cf_node *local = cf_lookup_local_node(c);
    if (local == nullptr) {
        NET(0, "This node is not in the configuration.\n");
        return;
    }
    for (cf_net *net : cf_each<cf_net>(local->nets)) {
        monitored_interface m;
        m.id = ntohl(net->net.if_id);
        memcpy(m.name, net->net.if_name, strnlen(net->net.if_name, sizeof net->net.if_name));
        if (mii_init(&m) == 0)
            current.push_back(m);
    }
    for (auto &m : current) {
        const monitored_interface *prev = nullptr;
        for (auto &p : previous)
            if (p.id == m.id)
                prev = &p;
        check_interface(&m, prev);
    }
    hxlinkd_do_ip_monitor();
}

void hxlinkd_monitor_shutdown(void)
{
    if (mii_socket >= 0)
        close(mii_socket);
    mii_socket = -1;
    current.clear();
    previous.clear();
    hxlinkd_icmp_shutdown();
    hxlinkd_ip_monitor_reset();
    hxlinkd_ip_set_link_recovery_hook(nullptr);
}

const std::vector<monitored_interface> &hxlinkd_monitor_current(void) { return current; }
