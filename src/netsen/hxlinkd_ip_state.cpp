// Link and IP failure state of the IP layer's interfaces and subnets (see
// hxlinkd_ip.h).
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "netsen/hxlinkd_ip.h"
#include "netsen/hxlinkd_ip_internal.h"
#include "netsen/hxlinkd_sdb.h"

namespace {

void (*link_recovery_hook)(hxlinkd_subnet *) = nullptr;

void subnet_up(hxlinkd_subnet *s, hxlinkd_intf *intf)
{
    NET(0, "Subnet %s up\n", s->subnet.c_str());
    hxlinkd_sdb_set_subnet_status_up(intf->id, s->subnet.c_str());
    s->status_up = 1;
}

void subnet_down(hxlinkd_subnet *s, hxlinkd_intf *intf)
{
    NET(0, "Subnet %s down\n", s->subnet.c_str());
    hxlinkd_sdb_set_subnet_status_down(intf->id, s->subnet.c_str());
    s->status_up = 0;
}

void handle_up_or_enabled_intf(hxlinkd_intf *intf)
{
    if (intf->disabled) {
        NET(2, "Ignoring is_up status for disabled interface %s.\n", intf->name);
        return;
    }
    if (intf->is_up != 1 && intf->ip_up == 0 && intf->link_up == 1) {
        intf->is_up = 1;
        intf->ip_up = 1;
        hxlinkd_sdb_set_intf_status_up(intf->name, intf->hw_path);
        hxlinkd_sdb_clear_intf_failure_type(intf->name, HXLINKD_FAIL_IP);
    }
    for (auto &s : intf->subnets_on_intf)
        if (s->status_up == 0)
            subnet_up(s.get(), intf);
}

void handle_down_or_disabled_intf(hxlinkd_intf *intf)
{
    if (intf->disabled)
        return;
    for (auto &s : intf->subnets_on_intf)
        if (intf->ip_up == 1 || s->ip_up == 0)
            subnet_down(s.get(), intf);
}

hxlinkd_subnet *known_subnet(const char *subnet, const char *what)
{
    hxlinkd_subnet *s = subnet != nullptr ? hxlinkd_ip_lookup_subnet(subnet) : nullptr;
    if (s == nullptr)
        NET(0, "Ignoring %s for subnet %s: it is on no primary interface.\n", what, subnet ? subnet : "");
    return s;
}

} // namespace

void hxlinkd_ip_set_link_recovery_hook(void (*fn)(hxlinkd_subnet *subnet)) { link_recovery_hook = fn; }

void hxlinkd_ip_intf_up(hxlinkd_intf *intf)
{
    intf->is_up = 1;
    NET(2, "Interface %s is now up.\n", intf->name);
    hxlinkd_sdb_set_intf_status_up(intf->name, intf->hw_path);
    handle_up_or_enabled_intf(intf);
}

void hxlinkd_ip_intf_down(hxlinkd_intf *intf)
{
    intf->is_up = 0;
    hxlinkd_sdb_set_intf_status_down(intf->name, intf->hw_path);
    handle_down_or_disabled_intf(intf);
}

void hxlinkd_ip_intf_change_link_status(uint32_t intf_id, int up)
{
    hxlinkd_intf *intf = hxlinkd_ip_lookup_intf_by_id(intf_id);
    if (intf == nullptr) {
        NET(3, "Ignoring a link report for interface %u: it is not a primary interface.\n", intf_id);
        return;
    }
    if (up) {
        if (intf->link_up != 1) {
            intf->link_up = 1;
            hxlinkd_sdb_clear_intf_failure_type(intf->name, HXLINKD_FAIL_LINK);
            if (intf->ip_up == 1)
                NET_EVENT(0, "%s recovered.\n", intf->name);
        }
        if (intf->ip_up == 1) {
            hxlinkd_ip_intf_up(intf);
            if (link_recovery_hook != nullptr)
                for (auto &s : intf->subnets_on_intf)
                    link_recovery_hook(s.get());
        } else {
            NET_EVENT(0, "%s is still down at the IP layer.\n", intf->name);
            NET(3,
                "Even though intf %s has recovered at the link layer, it is still down at the IP layer.\n Hence not "
                "marking intf up just yet.\n",
                intf->name);
        }
        return;
    }
    intf->link_up = 0;
    hxlinkd_sdb_set_intf_failure_type(intf->name, HXLINKD_FAIL_LINK);
    if (intf->ip_up == 1) {
        NET_EVENT(0, "%s failed.\n", intf->name);
        hxlinkd_ip_intf_down(intf);
    } else {
        NET(3, "Link failure happens after an IP-only failure on intf %s.\n", intf->name);
    }
}

void hxlinkd_ip_intf_change_ip_status(const char *subnet, int up)
{
    hxlinkd_subnet *s = known_subnet(subnet, up ? "an IP up report" : "an IP down report");
    if (s == nullptr)
        return;
    hxlinkd_intf *intf = s->interface;
    if (up) {
        if (intf->link_up != 1) {
            // The link is evidently up again: its bit goes with it.
            intf->link_up = 1;
            hxlinkd_sdb_clear_intf_failure_type(intf->name, HXLINKD_FAIL_LINK);
        }
        s->ip_up = 1;
        NET_EVENT(2, "Subnet %s recovered on %s.\n", s->subnet.c_str(), intf->name);
        for (auto &other : intf->subnets_on_intf)
            if (other->ip_up == 0) {
                if (s->status_up == 1)
                    return;
                NET_EVENT(1, "Subnet %s is up, but subnet %s is still down. Hence, not marking %s up just yet.\n",
                          s->subnet.c_str(), other->subnet.c_str(), intf->name);
                NET(5, "Marking %s up only.\n", s->subnet.c_str());
                if (!intf->disabled)
                    subnet_up(s, intf);
                return;
            }
        if (s->status_up == 0 && !intf->disabled)
            subnet_up(s, intf);
        if (intf->ip_up == 0) {
            intf->ip_up = 1;
            NET_EVENT(0, "%s is up at the IP layer.\n", intf->name);
            NET_EVENT(0, "%s recovered.\n", intf->name);
            hxlinkd_sdb_clear_intf_failure_type(intf->name, HXLINKD_FAIL_IP);
            hxlinkd_ip_intf_up(intf);
        }
        return;
    }
    s->ip_up = 0;
    NET(2, "Subnet %s failed on %s.\n", s->subnet.c_str(), intf->name);
    if (intf->link_up != 1) {
        NET(3, "This is a link failure. Hence not marking intf %s IP-only failed (ip status not INTF_DOWN).\n",
            intf->name);
        return;
    }
    if (intf->ip_up == 1) {
        NET_EVENT(0, "%s is down at the IP layer.\n", intf->name);
        NET_EVENT(0, "%s failed.\n", intf->name);
        hxlinkd_sdb_set_intf_failure_type(intf->name, HXLINKD_FAIL_IP);
        intf->ip_up = 0;
        hxlinkd_ip_intf_down(intf);
        return;
    }
    NET(5, "Subnet %s is down but interface %s is already marked IP down.\n", s->subnet.c_str(), intf->name);
    NET(5, "So marking subnet down but not marking intf down again.\n");
    if (!intf->disabled)
        subnet_down(s, intf);
}

int hxlinkd_ip_enable_intf(hxlinkd_intf *intf)
{
    if (!intf->disabled) {
        NET_EXTERNAL(0, "Attempt to enable network interface %s when it is already enabled.\n", intf->name);
        return EALREADY;
    }
    intf->disabled = 0;
    if (intf->is_up == 1 || (intf->link_up == 1 && intf->ip_up == 0))
        handle_up_or_enabled_intf(intf);
    hxlinkd_sdb_set_intf_enabled(intf->name);
    return 0;
}

int hxlinkd_ip_disable_intf(hxlinkd_intf *intf)
{
    if (intf->disabled) {
        NET_EXTERNAL(0, "Attempt to disable network interface %s when it is already disabled.\n", intf->name);
        return EALREADY;
    }
    if (intf->is_up == 1)
        handle_down_or_disabled_intf(intf);
    intf->disabled = 1;
    hxlinkd_sdb_set_intf_disabled(intf->name);
    return 0;
}

int hxlinkd_ip_intf_is_link_down(const char *subnet)
{
    hxlinkd_subnet *s = subnet != nullptr ? hxlinkd_ip_lookup_subnet(subnet) : nullptr;
    return s != nullptr && s->interface->link_up == 0;
}

int hxlinkd_ip_intf_is_ip_down(const char *subnet)
{
    hxlinkd_subnet *s = subnet != nullptr ? hxlinkd_ip_lookup_subnet(subnet) : nullptr;
    return s != nullptr && s->interface->ip_up == 0;
}
