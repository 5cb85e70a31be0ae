// Package subnets on this node (pm_subnet.h): the status entries of the
// network monitor turned into eligibility and failover, and the subnet
// part of the owner evaluation. IPv4 and IPv6 run the same code; a family
// record carries what differs between them (entry type, texts, the
// maintenance rule, the address lookups).
//
// Load: one status event walks the package list once; a running
// package's check reads this node's address records from the database
// file once, the owner evaluation once per configured subnet.
#include "pkg/pm_subnet.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "config/model/cdb_direct.h"
#include "config/model/cf_globals.h"
#include "config/model/cf_list_walk.h"
#include "pkg/pm_coord.h"
#include "statdb/statdb.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_event.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/passthru.h"

namespace {

// Bytes of the entry's global part that are read.
constexpr uint32_t ENTRY_NET_ID = 16;
constexpr uint32_t ENTRY_STATUS = 20;

// How this node's address records on an interface relate to a subnet.
enum class on_intf { same_subnet, no_address, other_subnet, lookup_failed };

// What differs between the two families.
struct family {
    int af;
    uint32_t addr_len;
    uint32_t st_type;
    uint32_t private_kind;
    // While the owner starts, maintenance leaves IPv4 events acting.
    bool acts_in_maintenance_while_starting;
    // An interconnect subnet going down has its own line.
    bool interconnect_down_line;
    const char *reform_line;
    const char *callback_check;
    const char *uninitialized;
    const char *not_subnet;
    const char *not_target;
    const char *has_subnet;
    const char *pkg_not_found;
    const char *check_line;
    const char *down_not_eligible;
    const char *ownership;
    const char *not_eligible;
    const char *running;
    const char *abort_line;
    const char *invalid_state;
    const char *not_connected;
    const char *eval_local_switch;
};

const family v4 = {
    AF_INET,
    4,
    ST_SUBNET,
    PM_PRIVATE_SUBNET,
    true,
    true,
    "Enqueueing subnet_status_event until cluster reformation is completed. \n",
    "pm_subnet_callback: Check for subnet %s with status of %d\n",
    "pm_subnet_callback: value = STATUS_UNINITIALIZED\n",
    "pm_subnet_callback: not a subnet for package\n",
    "pm_subnet_callback: not a target for package\n",
    "pm_subnet_callback: package has the subnet\n",
    "Subnet check on package failed with package %d not found.\n",
    "pm_subnet_check: Check for package %d with subnet status of %d\n",
    "pm_subnet_check: subnet down,  notify not eligible\n",
    "pm_subnet_check: notify ownership\n",
    "pm_subnet_check: notify not eligible\n",
    "pm_subnet_check: package is RUNNING\n",
    "Since package %s is in halt_aborted state the subnet events will not impact the status of the package.\n",
    "Invalid Package state.\n",
    "Subnet %s is not connected to this node.\n",
    "pm_check_subnet: Local switch has occurred for %s\n",
};

const family v6 = {
    AF_INET6,
    16,
    ST_SUBNET6,
    PM_PRIVATE_SUBNET6,
    false,
    false,
    "Enqueueing subnet6_status_event until cluster reformation is completed. \n",
    "pm_subnet6_callback: Check for subnet6 %s with status of %d\n",
    "pm_subnet6_callback: value = STATUS_UNINITIALIZED\n",
    "pm_subnet6_callback: not a subnet6 for package\n",
    "pm_subnet6_callback: not a target for package\n",
    "pm_subnet6_callback: package has the subnet6\n",
    "IPv6 subnet check on package failed with package %d not found.\n",
    "pm_subnet6_check: Check for package %d with subnet6 status of %d\n",
    "pm_subnet6_check: subnet down,  notify not eligible\n",
    "pm_subnet6_check: notify ownership\n",
    "pm_subnet6_check: notify not eligible\n",
    "pm_subnet6_check: package is RUNNING\n",
    "Since package %s is in suspended state the subnet events will not impact the status of the package.\n",
    "Invalid Subnet status.\n",
    "Subnet6 %s is not connected to this node.\n",
    "pm_check_subnet6: Local switch has occurred for %s\n",
};

// The text form of an address of the family.
struct addr_text {
    char s[INET6_ADDRSTRLEN] = "";
    addr_text(const family &f, const unsigned char *addr)
    {
        if (hm_inet_ntop(f.af, addr, s, sizeof s) == nullptr)
            snprintf(s, sizeof s, "<unprintable>");
    }
};

// Reads net id and status from an entry's value (received from another
// process): false when the value is no container or its global part is
// too short.
bool entry_fields(void *value, uint32_t size, uint32_t *net_id, uint32_t *status)
{
    if (value == nullptr || pt_check_received(value, size) != 0 ||
        pt_get_global_size(value) < ENTRY_STATUS + 4)
        return false;
    const uint8_t *g = static_cast<const uint8_t *>(pt_get_global(value));
    if (g == nullptr)
        return false;
    *net_id = hm_get_be32(g + ENTRY_NET_ID);
    *status = hm_get_be32(g + ENTRY_STATUS);
    return true;
}

// The configured subnets of the package in the family, in order: address
// (network order) and interconnect flag.
struct configured {
    const unsigned char *addr;
    uint32_t interconnect;
};

template <class F>
void each_configured(const family &f, const bc_pkg *conf, F fn)
{
    if (conf == nullptr)
        return;
    if (f.af == AF_INET) {
        for (bc_p_subnet *s : cf_each<bc_p_subnet>(conf->subnets))
            if (!fn(configured{reinterpret_cast<const unsigned char *>(&s->subnet.subnet),
                               ntohl(s->subnet.cluster_interconnect) != 0 ? 1u : 0u}))
                return;
    } else {
        for (bc_p_subnet6 *s : cf_each<bc_p_subnet6>(conf->subnet6s))
            if (!fn(configured{s->subnet6.subnet, ntohl(s->subnet6.cluster_interconnect) != 0 ? 1u : 0u}))
                return;
    }
}

int count_configured(const family &f, const bc_pkg *conf)
{
    if (conf == nullptr)
        return 0;
    return f.af == AF_INET ? conf->subnets.count : conf->subnet6s.count;
}

bool find_configured(const family &f, const bc_pkg *conf, const unsigned char *addr, configured *out)
{
    if (f.af == AF_INET) {
        const bc_p_subnet *s = bc_lookup_p_subnet(conf, hm_get_be32(addr));
        if (s != nullptr)
            *out = configured{addr, ntohl(s->subnet.cluster_interconnect) != 0 ? 1u : 0u};
        return s != nullptr;
    }
    const bc_p_subnet6 *s = bc_lookup_p_subnet6(conf, addr);
    if (s != nullptr)
        *out = configured{addr, ntohl(s->subnet6.cluster_interconnect) != 0 ? 1u : 0u};
    return s != nullptr;
}

// This node's address records on the interface with that id, against the
// subnet.
on_intf lookup_on_intf(const family &f, uint32_t net_id, const unsigned char *subnet)
{
    if (f.af == AF_INET) {
        bconfig_ip ip{};
        int rc = cdb_lookup_ip(nullptr, bc_local_node_id, net_id, &ip, nullptr);
        if (rc == ENOENT)
            return on_intf::no_address;
        if (rc != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Lookup of the address on interface %u failed: %d\n", net_id, rc);
            return on_intf::lookup_failed;
        }
        return memcmp(&ip.subnet, subnet, 4) == 0 ? on_intf::same_subnet : on_intf::other_subnet;
    }
    int count = 0;
    bconfig_ip6 *list = nullptr;
    int rc = cdb_lookup_ip6_list(nullptr, bc_local_node_id, net_id, &count, &list, nullptr);
    if (rc == ENOENT) {
        hm_free(list);
        return on_intf::no_address;
    }
    if (rc != 0 || list == nullptr) {
        PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Lookup of the IPv6 addresses on interface %u failed: %d\n", net_id, rc);
        hm_free(list);
        return on_intf::lookup_failed;
    }
    on_intf r = on_intf::other_subnet;
    for (int i = 0; i < count; i++)
        if (memcmp(list[i].subnet, subnet, 16) == 0)
            r = on_intf::same_subnet;
    hm_free(list);
    return r;
}

// ---- postponed forms

void free_postponed(void *data)
{
    auto *p = static_cast<pm_private_event *>(data);
    if (p == nullptr)
        return;
    hm_free(p->data[0]);
    hm_free(p);
}

cl_event *postponed_form(const family &f, pm_subnet_check_rec *rec)
{
    auto *p = static_cast<pm_private_event *>(hm_alloc(sizeof(pm_private_event)));
    p->kind = f.private_kind;
    p->data[0] = rec;
    return cl_create_event(CL_PRIVATE_EVENT, p, free_postponed);
}

bool is_subnet_form(cl_event *e)
{
    if (cl_get_event_type(e) != CL_PRIVATE_EVENT)
        return false;
    auto *p = static_cast<pm_private_event *>(cl_get_event(e));
    return p != nullptr && (p->kind == PM_PRIVATE_SUBNET || p->kind == PM_PRIVATE_SUBNET6);
}

// The waiting subnet events of both families, gone.
void discard_waiting(pm_package *pkg)
{
    cl_event *e = cl_first_event(pkg->p_owner_status_events);
    while (e != nullptr) {
        cl_event *next = cl_next_event(e);
        if (is_subnet_form(e)) {
            auto *p = static_cast<pm_private_event *>(cl_get_event(e));
            PKG_LOG(CL_LOG_ACTION, 3, "Removing and discarding p_owner_status_events  for the package %s.\n",
                    pm_pkg_name(pkg));
            PKG_LOG(CL_LOG_ACTION, 3, "Removed event type is: %s \n",
                    p->kind == PM_PRIVATE_SUBNET ? "INTERNAL_SUBNET_EVENT" : "INTERNAL_SUBNET6_EVENT");
            cl_remove_event(pkg->p_owner_status_events, e);
            cl_delete_event(e);
        }
        e = next;
    }
}

// ---- one package

// A running package owned here.
void check_running(const family &f, pm_package *pkg, const pm_subnet_check_rec *rec)
{
    const char *name = pm_pkg_name(pkg);
    addr_text text(f, rec->subnet);
    uint32_t flags = pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]);
    PKG_LOG(CL_LOG_ACTION, 3, "%s", f.running);
    bool must_go = false, local_switch = false;
    if (rec->status == PM_SUBNET_STATUS_UP) {
        switch (lookup_on_intf(f, rec->net_id, rec->subnet)) {
        case on_intf::no_address:
            PKG_LOG(CL_LOG_EVENT, 0, "Local switch has occurred since net_id 0x%x was not found on subnet %s.\n",
                    rec->net_id, text.s);
            local_switch = true;
            break;
        case on_intf::other_subnet:
            PKG_LOG(CL_LOG_EVENT, 0, "Local switch has occurred on subnet %s.\n", text.s);
            local_switch = true;
            break;
        case on_intf::same_subnet:
        case on_intf::lookup_failed: break;
        }
    } else {
        if (f.interconnect_down_line && rec->interconnect)
            PKG_LOG(CL_LOG_EVENT, 0, "Interconnect subnet %s in package %s is down.\n", text.s, name);
        else
            PKG_LOG(CL_LOG_EVENT, 0, "Subnet %s in package %s is down.\n", text.s, name);
        must_go = true;
    }
    if (local_switch) {
        if (flags & BCONFIG_PKG_LOCAL_LAN_FAILOVER)
            PKG_LOG(CL_LOG_ACTION, 1, "Package %s continues to run on subnet %s.\n", name, text.s);
        else
            must_go = true;
    }
    if (!must_go)
        return;
    if (rec->interconnect) {
        pm_setup_notify_request(pkg, P_NOTIFY_INTERCONNECT_FAILED, 11);
        return;
    }
    if (flags & BCONFIG_PKG_NODE_FAIL_FAST)
        pm_fail_node(pkg);
    PKG_LOG(CL_LOG_ACTION, 1, "Halting package %s and releasing ownership.\n", name);
    pm_setup_notify_request(pkg, P_NOTIFY_FAIL_WAIT, 6);
}

void check(const family &f, pm_subnet_check_rec *rec)
{
    PM_ASSERT(rec != nullptr && (rec->status == PM_SUBNET_STATUS_DOWN || rec->status == PM_SUBNET_STATUS_UP));
    pm_package *pkg = pm_find_pkg(rec->package_id);
    if (pkg == nullptr) {
        PKG_LOG(CL_LOG_ACTION, 3, f.pkg_not_found, (int)rec->package_id);
        hm_free(rec);
        return;
    }
    const char *name = pm_pkg_name(pkg);
    if (pkg->p_config_state == P_CONFIG_BUSY) {
        PKG_LOG(CL_LOG_ACTION, 5, "Postponing network status event until online config operation completes for package %s\n",
                name);
        cl_enqueue_event(pm_postponed_events, postponed_form(f, rec));
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 2, f.check_line, (int)pkg->id, (int)rec->status);
    PKG_LOG(CL_LOG_ACTION, 4, "owner Global flags = x%x\n", pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]));
    auto owner_state = [&] { return pm_w(pkg->p_owner_info[PO_STATE]); };
    if (pm_is_node_maintenance_on(pkg) && !(f.acts_in_maintenance_while_starting && owner_state() == P_STARTING)) {
        PKG_LOG(CL_LOG_ACTION, 2,
                "Since package %s is in maintenance mode. the subnet events will not impact the status of the package.\n",
                name);
        hm_free(rec);
        return;
    }
    if (owner_state() == P_ABORT) {
        PKG_LOG(CL_LOG_ACTION, 2, f.abort_line, name);
        hm_free(rec);
        return;
    }
    bool up = rec->status == PM_SUBNET_STATUS_UP, eligible = true;
    if (!up) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s", f.down_not_eligible);
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 6);
        eligible = false;
    } else if (pm_owner_eval(pkg) == 1) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s", f.ownership);
        pm_setup_notify_request(pkg, P_NOTIFY_OWNERSHIP, 0);
    } else {
        PKG_LOG(CL_LOG_ACTION, 3, "%s", f.not_eligible);
        pm_setup_notify_request(pkg, P_NOTIFY_NOT_ELIGIBLE, 6);
        eligible = false;
    }
    if (pm_w(pkg->p_owner_info[PO_OWNER]) != bc_local_node_id) {
        hm_free(rec);
        return;
    }
    uint32_t state = owner_state();
    if ((!up || !eligible) && (state == P_STARTING || state == P_RECONFIGURE_WAIT || state == P_RECONFIGURING)) {
        PKG_LOG(CL_LOG_ACTION, 5, "Enqueueing network status event for package %s\n", name);
        cl_enqueue_event(pkg->p_owner_status_events, postponed_form(f, rec));
        return;
    }
    if (up && eligible && state == P_STARTING)
        discard_waiting(pkg);
    switch (state) {
    case P_NOT_OWNED:
    case P_STARTING:
    case P_HALTING:
    case P_HALT_WAIT:
    case P_FAIL_WAIT:
    case P_FAILING:
    case P_RECONFIGURE_WAIT:
    case P_RECONFIGURING:
    case P_DETACHED:
    case P_ABORT: break;
    case P_RUNNING: check_running(f, pkg, rec); break;
    default: PM_ABORT(f.invalid_state);
    }
    hm_free(rec);
}

// ---- status changes

void status_event(const family &f, cl_event *event)
{
    if (pm_reform_state != PM_NONE) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s", f.reform_line);
        cl_insert_event(pm_postponed_owner_events, nullptr, event);
        return;
    }
    auto *req = static_cast<st_request *>(cl_get_event(event));
    cl_set_event(event, nullptr, nullptr);
    cl_delete_event(event);
    if (req == nullptr)
        return;
    const char *entry = req->name != nullptr ? req->name : "";
    // Only this node's entries are ours; a deleted entry says nothing.
    if ((req->flags & ST_REQUEST_DELETE) || (req->node_id != 0 && req->node_id != bc_local_node_id)) {
        st_done(req);
        return;
    }
    uint32_t net_id = 0, status = 0;
    if (!entry_fields(req->value, req->value_size, &net_id, &status)) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The status of subnet %s cannot be read; ignored.\n", entry);
        st_done(req);
        return;
    }
    PKG_LOG(CL_LOG_ACTION, 2, f.callback_check, entry, (int)status);
    if (status > PM_SUBNET_STATUS_UP) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Subnet %s has the unknown status %u; ignored.\n", entry, status);
        st_done(req);
        return;
    }
    if (status == PM_SUBNET_STATUS_UNINITIALIZED) {
        PKG_LOG(CL_LOG_ACTION, 3, "%s", f.uninitialized);
        st_done(req);
        return;
    }
    unsigned char addr[16] = {};
    if (hm_inet_pton(f.af, entry, addr) != 1) {
        PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The status entry %s names no subnet; ignored.\n", entry);
        st_done(req);
        return;
    }
    for (pm_package *pkg : cf_each<pm_package>(p_packages)) {
        configured c{};
        if (!find_configured(f, pkg->p_config, addr, &c)) {
            PKG_LOG(CL_LOG_ACTION, 6, "%s", f.not_subnet);
            continue;
        }
        if (pm_find_node(pkg, bc_local_node_id) == nullptr) {
            PKG_LOG(CL_LOG_ACTION, 6, "%s", f.not_target);
            continue;
        }
        PKG_LOG(CL_LOG_ACTION, 6, "%s", f.has_subnet);
        auto *rec = static_cast<pm_subnet_check_rec *>(hm_alloc(sizeof(pm_subnet_check_rec)));
        rec->package_id = pkg->id;
        rec->status = status;
        memcpy(rec->subnet, addr, f.addr_len);
        rec->net_id = net_id;
        rec->interconnect = c.interconnect;
        check(f, rec);
    }
    st_done(req);
}

void check_event(const family &f, cl_event *event)
{
    auto *p = static_cast<pm_private_event *>(cl_get_event(event));
    auto *rec = p != nullptr ? static_cast<pm_subnet_check_rec *>(p->data[0]) : nullptr;
    if (p != nullptr)
        p->data[0] = nullptr;
    cl_delete_event(event);
    if (rec != nullptr)
        check(f, rec);
}

// ---- owner evaluation

int owner_check(const family &f, pm_package *pkg)
{
    const char *name = pm_pkg_name(pkg);
    if (f.af == AF_INET6)
        PKG_LOG(CL_LOG_ACTION, 5, "pm_check_subnet6: number of subnet6 to pkg %s is %d\n", name,
                count_configured(f, pkg->p_config));
    char node[64] = "";
    pm_get_node_name_by_id(bc_local_node_id, node, sizeof node);
    uint32_t flags = pm_w(pkg->p_owner_info[PO_GLOBAL_FLAGS]);
    int result = 1;
    each_configured(f, pkg->p_config, [&](const configured &c) {
        addr_text text(f, c.addr);
        if (f.af == AF_INET6)
            PKG_LOG(CL_LOG_ACTION, 5, "pm_check_subnet6: Checking status for %s\n", text.s);
        uint32_t stored = 0;
        memcpy(&stored, c.addr, 4);
        int on_node = f.af == AF_INET ? cdb_lookup_is_subnet_on_node(nullptr, bc_local_node_id, stored, nullptr)
                                      : cdb_lookup_is_subnet6_on_node(nullptr, bc_local_node_id, c.addr, nullptr);
        if (on_node != 0) {
            PKG_LOG(CL_LOG_ACTION, 3, f.not_connected, text.s);
            return true;
        }
        if (pm_w(pkg->p_owner_info[PO_STATE]) == P_RECONFIGURE_WAIT && c.interconnect) {
            PKG_LOG(CL_LOG_ACTION, 3, "Subnet %s is configured as cluster interconnect. So, skipping status check\n",
                    text.s);
            return true;
        }
        uint32_t size = 0, hsize = 0;
        void *value = nullptr, *history = nullptr;
        int rc = st_get_status(0, f.st_type, text.s, &size, &value, &hsize, &history);
        uint32_t net_id = 0, status = 0;
        bool readable = rc == 0 && entry_fields(value, size, &net_id, &status);
        st_free_status(&value, &history);
        if (!readable) {
            if (rc == ENOENT)
                PKG_LOG(CL_LOG_ACTION, 0,
                        "Status for subnet %s is not yet available. Network Monitor daemon may not have created status "
                        "entry yet.\n",
                        text.s);
            else if (rc != 0)
                PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to find status for subnet %s, ret=%d\n", text.s, rc);
            else
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "The status of subnet %s cannot be read.\n", text.s);
            PKG_LOG(CL_LOG_ACTION, 0, "Node %s cannot own package %s\n", node, name);
            result = 0;
            return false;
        }
        if (status != PM_SUBNET_STATUS_UP) {
            if (status > PM_SUBNET_STATUS_UP)
                PKG_LOG(CL_LOG_EXTERNAL_ERROR, 0, "Subnet %s has the unknown status %u.\n", text.s, status);
            PKG_LOG(CL_LOG_ACTION, 0, "Package %s cannot run on this node because subnet %s is not up\n", name,
                    text.s);
            result = 0;
            return false;
        }
        on_intf where = lookup_on_intf(f, net_id, c.addr);
        if (where == on_intf::lookup_failed) {
            PKG_LOG(CL_LOG_ACTION, 0, "Node %s cannot own package %s\n", node, name);
            result = 0;
            return false;
        }
        if (where == on_intf::same_subnet)
            return true;
        PKG_LOG(CL_LOG_ACTION, 6, f.eval_local_switch, text.s);
        if (flags & BCONFIG_PKG_LOCAL_LAN_FAILOVER) {
            PKG_LOG(CL_LOG_ACTION, 6, "LOCAL_SWITCH is enabled\n");
            return true;
        }
        PKG_LOG(CL_LOG_ACTION, 0,
                "Package %s cannot run on this node because a local switch has occured on subnet %s and "
                "LOCAL_LAN_FAILOVER is not enabled\n",
                name, text.s);
        result = 0;
        return false;
    });
    return result;
}

} // namespace

const bc_p_subnet *bc_lookup_p_subnet(const bc_pkg *conf, uint32_t subnet_host_order)
{
    if (conf == nullptr)
        return nullptr;
    for (bc_p_subnet *s : cf_each<bc_p_subnet>(conf->subnets))
        if (ntohl(s->subnet.subnet) == subnet_host_order)
            return s;
    return nullptr;
}

const bc_p_subnet6 *bc_lookup_p_subnet6(const bc_pkg *conf, const unsigned char subnet[16])
{
    if (conf == nullptr)
        return nullptr;
    for (bc_p_subnet6 *s : cf_each<bc_p_subnet6>(conf->subnet6s))
        if (memcmp(s->subnet6.subnet, subnet, 16) == 0)
            return s;
    return nullptr;
}

void pm_create_subnet_callbacks(void)
{
    for (uint32_t type : {(uint32_t)ST_SUBNET, (uint32_t)ST_SUBNET6}) {
        int rc = st_set_callback_e(0, type, nullptr, 50, nullptr, pm_event_queue, ST_CALLBACK_ALL_NAMES);
        if (rc != 0) {
            PKG_LOG(CL_LOG_INTERNAL_ERROR, 0, "Status set callback return value of %s.\n", cl_strerror(rc));
            PM_ABORT("Package Manager initialization failed during callback setup.");
        }
    }
}

void pm_subnet_status_event(cl_event *event) { status_event(v4, event); }
void pm_subnet6_status_event(cl_event *event) { status_event(v6, event); }
void pm_subnet_check(pm_subnet_check_rec *rec) { check(v4, rec); }
void pm_subnet6_check(pm_subnet_check_rec *rec) { check(v6, rec); }
void pm_subnet_check_event(cl_event *event) { check_event(v4, event); }
void pm_subnet6_check_event(cl_event *event) { check_event(v6, event); }
int pm_owner_check_subnet_status(pm_package *pkg) { return owner_check(v4, pkg); }
int pm_owner_check_subnet6_status(pm_package *pkg) { return owner_check(v6, pkg); }
