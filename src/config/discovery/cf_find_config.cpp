// The discovery pipeline (see cf_discovery.h): completes a cluster record
// with what its nodes report. The caller picks the steps with a mask; the
// steps run in one fixed order - current configuration, storage, network
// query, probing and its evaluation, heartbeat subnets, polling targets,
// quorum server, package services - each going on after an earlier one
// failed, and the first failure's errno is the one returned. Progress
// lines (flags 0x1 with 0x8000) frame the storage, network and
// quorum-server checks. The query command caches the finished record in
// probe_cache; verification runs on a copy without caching; the start
// commands validate the networks with a reduced mask.
//
// Every step is one of the discovery functions of its own file, called
// through a table that tests replace (cf_set_find_config_steps_for_test).
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cm1.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_net_probe.h"
#include "config/discovery/cf_network.h"
#include "config/discovery/cf_storage_query.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log_modules.h"

#define CNF CL_MOD_CNF

namespace {

cl_com_handle *open_handle(cl *c, cl_clogh *log) { return cf_private_get_cluster_handle(c, 0, log); }
void close_handle(cl_com_handle *h) { cl_com_close_cluster(h); }

const cf_find_config_steps real_steps = {
    open_handle,
    close_handle,
    cf_private_gather_current_config,
    cf_private_gather_storage_config,
    cf_private_evaluate_storage_config,
    cf_private_gather_network_config,
    cf_private_probe_network,
    cf_private_evaluate_network_probing,
    cf_private_setup_hb_nets,
    cf_private_probe_polling_targets,
    cf_private_evaluate_polling_targets,
    cf_private_probe_qs,
    cf_private_gather_service_config,
    cf_private_evaluate_service_config,
};
const cf_find_config_steps *steps = &real_steps;

const int kStorageMask = 0xfc0, kNetworkMask = 0xf;
const int kHbNetworkSubtype = 18, kPollingSubtype = 6;

void record(cl_list &list, int subtype, const char *t)
{
    if (!zoption)
        return;
    char copy[CF_ERR_TEXT_SIZE];
    snprintf(copy, sizeof copy, "%s", t);
    cf_populate_cl_error_warning(cf_append<err_warn_entry>(list), CF_CL_ERR_NETWORK, subtype, copy);
}

void result_line(cl_clogh *log, const char *what, bool failed)
{
    cl_clog(log, CL_LOG_USER_MSG, 0, CNF, "%-70.70s[%s]\n\n", what, failed ? "FAILED" : "OK");
}

// The result of the pipeline: 0, and the errno of the first failure.
struct Outcome {
    int rc = 0;
    int first_errno = 0;
    void failed(int e)
    {
        if (rc == 0)
            first_errno = e != 0 ? e : EIO;
        rc = -1;
    }
};

} // namespace

void cf_set_find_config_steps_for_test(const cf_find_config_steps *s) { steps = s != nullptr ? s : &real_steps; }

int cf_private_gather_current_config(cl *c, int, cl_clogh *log)
{
    cl_com_handle *clh = cf_private_get_cluster_handle(c, 0, log);
    if (clh == nullptr)
        return -1;
    cl *cached = cf_private_lookup_cache_cl(&cdb_cache, c->cluster.cluster_name);
    bool any_up = false;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        cl_com_handle *nh = cl_com_open_node(clh, n->node.node_name, nullptr, log);
        if (nh == nullptr)
            continue; // the handle holds every node of the record
        sync_node_with_com(n, nh, log);
        if (cached != nullptr && cached != c) {
            if (cf_node *m = cf_lookup_node_by_name(cached, n->node.node_name)) {
                m->cluster_config_version = n->cluster_config_version;
                m->cluster_id = n->cluster_id;
                memcpy(m->cluster_name, n->cluster_name, sizeof m->cluster_name);
                memcpy(m->os_release, n->os_release, sizeof m->os_release);
                memcpy(m->hm_version, n->hm_version, sizeof m->hm_version);
                m->flags = n->flags;
            }
        }
        any_up = any_up || (n->flags & CF_NODE_UP);
        cl_com_close_node(nh);
    }
    if (cached != nullptr && any_up)
        cached->flags |= CF_CL_UP;
    const char *os = cl_com_see_os_release(clh);
    snprintf(c->os_release, sizeof c->os_release, "%s", os != nullptr ? os : "");
    if (cl_com_is_swiftel_installed(clh) == 1)
        c->flags |= CF_SWIFTEL_INSTALLED;
    if (cl_com_is_VM(clh) == 1)
        c->flags |= CF_CL_VM;
    const char *hm = cl_com_see_hm_version(clh);
    snprintf(c->hm_version, sizeof c->hm_version, "%s", hm != nullptr ? hm : "");
    cl_com_close_cluster(clh);
    return 0;
}

int cf_private_setup_hb_nets(cl *c, cl_clogh *log)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        for (cf_net *net : cf_each<cf_net>(n->nets)) {
            const uint32_t subnet = ntohl(net->net.subnet);
            if (subnet != 0) {
                cf_sub_net *s = cf_lookup_sub_net(c, subnet);
                cf_routed_sub_net *r = cf_lookup_routed_sub_net_by_subnet(c, subnet);
                if (ntohl(net->net.ip_flags) & BCONFIG_HB_NET) {
                    if (r != nullptr)
                        r->flags |= 0x1;
                    // A heartbeat route over several subnets carries the
                    // heartbeat; none of its subnets does on its own.
                    if (s != nullptr && (r == nullptr || r->conns.count <= 1))
                        s->flags |= CF_SUB_NET_HB;
                } else if (net->flags & CF_NET_HAS_IP) {
                    if (s != nullptr)
                        s->flags |= CF_SUB_NET_STATIONARY;
                    if (r != nullptr)
                        r->flags &= ~uint32_t(0x1);
                }
            }
            for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s)) {
                static const unsigned char zero[16] = {};
                if (memcmp(a->subnet, zero, 16) == 0)
                    continue;
                cf_sub_net6 *s6 = cf_lookup_sub_net6(c, a->subnet);
                if (s6 == nullptr)
                    continue;
                if (ntohl(a->addr_flags) & 0x1)
                    s6->flags |= CF_SUB_NET_HB;
                else if (a->flags & CF_NET_HAS_IP)
                    s6->flags |= CF_SUB_NET_STATIONARY;
            }
        }
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
        r->word = 1;
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            const uint32_t id = ntohl(n->node.node_id);
            bool found = false;
            for (cf_sub_net *s : cf_each<cf_sub_net>(r->conns)) {
                for (cf_netd *d : cf_each<cf_netd>(s->members))
                    if (d->node_id == id && cf_lookup_net(n, d->if_id) != nullptr) {
                        found = true;
                        break;
                    }
                if (found)
                    break;
            }
            if (!found) {
                r->word = 0;
                cl_clog(log, CL_LOG_ACTION, 4, CNF, "Route id %d is not available on all nodes.\n", int(r->route_id));
                break;
            }
        }
    }
    return 0;
}

int cf_private_find_config(cl *c, int mask, int flags, int cache, cl_clogh *log)
{
    if (c == nullptr) {
        errno = EINVAL;
        return -1;
    }
    const bool progress = (flags & 0x1) && (flags & 0x8000);
    const bool lun = (ntohl(c->cluster.flags) & BCONFIG_CL_LOCK_LUN) != 0;
    Outcome o;
    bool storage_failed = false, network_failed = false, qs_failed = false;
    int qs_errno = 0;

    cl_com_handle *clh = steps->open_handle(c, log);
    if (clh == nullptr)
        return -1;
    if (mask & 0x10)
        if (steps->gather_current(c, flags, log) != 0)
            o.failed(errno);

    if (mask & kStorageMask) {
        if (progress && lun && !(flags & 0x2000))
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Begin lock lun checks\n");
        if (progress && (flags & 0x2000))
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Begin package volume group checks\n");
        if (steps->gather_storage(c, mask, flags, log) != 0) {
            o.failed(errno);
            storage_failed = true;
        }
        if (steps->evaluate_storage(c, mask, flags, log) != 0) {
            o.failed(errno);
            storage_failed = true;
        }
        if (progress && (flags & 0x2000))
            result_line(log, "Package volume group checks completed", storage_failed);
        else if (progress && lun)
            result_line(log, "Lock lun checks Completed", storage_failed);
    }

    if (mask & kNetworkMask) {
        if (progress)
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Begin network checks\n");
        auto *first = reinterpret_cast<cf_node *>(c->nodes.first);
        if (first != nullptr && strncmp(first->os_release, "Windows", 7) == 0)
            cf_private_remove_network_probe_data(c, log);
    }
    if (mask & 0x1)
        if (steps->gather_network(c, flags, log) != 0) {
            o.failed(errno);
            network_failed = true;
        }
    if (mask & (0x2 | 0x4 | 0x8)) {
        if (steps->probe_network(c, mask, flags, log) != 0) {
            const int e = errno;
            o.failed(e);
            network_failed = true;
            const char *t = (flags & 0x100) && e == EOPNOTSUPP
                                ? "Skipping network probing because one or more nodes in the cluster is \nrunning a "
                                  "Hexmoor version prior to A.11.15\n"
                                : "ERROR: Failed to probe network\n";
            cl_clog(log, (flags & 0x100) && e == EOPNOTSUPP ? CL_LOG_EVENT : CL_LOG_ACTION, 0, CNF, "%s", t);
            record(c->errors, kHbNetworkSubtype, t);
        }
        if (!((flags & 0x100) && o.first_errno == EOPNOTSUPP))
            if (steps->evaluate_network(c, mask, flags, log) != 0) {
                o.failed(errno);
                network_failed = true;
                const char *t = "ERROR: Failed to evaluate network\n";
                cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
                record(c->errors, kHbNetworkSubtype, t);
            }
    }
    if (mask & 0x1)
        steps->setup_hb_nets(c, log);
    if (mask & 0x8) {
        if (steps->probe_polling_targets(c, mask, flags, log) != 0) {
            if (errno == EOPNOTSUPP) {
                const char *t = "Skipping probing polling targets because one or more nodes in the cluster is "
                                "\nrunning a Hexmoor version prior to A.11.19\n";
                cl_clog(log, CL_LOG_EVENT, 0, CNF, "%s", t);
                record(c->warnings, kPollingSubtype, t);
                network_failed = true;
            } else {
                o.failed(errno);
                const char *t =
                    "ERROR: Failed to probe IP monitoring polling targets, please check syslog for errors.\n";
                cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
                record(c->errors, kPollingSubtype, t);
            }
        } else if (steps->evaluate_polling_targets(c, mask, flags, log) != 0) {
            o.failed(errno);
            const char *t = "ERROR: Failed to evaluate polling targets\n";
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "%s", t);
            record(c->errors, kPollingSubtype, t);
        }
    }
    if ((mask & 0x1) && progress)
        result_line(log, "Network checks completed", network_failed);

    if (mask & 0x1000) {
        const bool any_qs = c->qs.count > 0;
        if (progress && any_qs)
            cl_clog(log, CL_LOG_ACTION, 0, CNF, "Begin quorum server checks\n");
        errno = 0;
        if (steps->probe_qs(c, log) != 0) {
            o.failed(errno);
            qs_failed = true;
        }
        qs_errno = errno;
        if (progress && any_qs)
            result_line(log, "Quorum Server checks completed", qs_failed);
    }
    if (mask & 0x20) {
        if (steps->gather_services(c, flags, log) != 0)
            o.failed(errno);
        if (steps->evaluate_services(c, log) != 0)
            o.failed(errno);
    }

    steps->close_handle(clh);
    cf_private_fill_out_cluster_parameters(c);
    if (cache) {
        cf_private_cache_sequence++;
        if (cf_private_cache_cl(&probe_cache, c, cf_private_cache_sequence, log) != 0)
            o.failed(errno);
    }
    if (o.rc != 0) {
        errno = o.first_errno;
        return -1;
    }
    if (qs_errno == ENOKEY)
        errno = ENOKEY;
    return 0;
}

int cf_find_config(cl *c, int mask, int flags, cl_clogh *log)
{
    return cf_private_find_config(c, mask, flags, (mask & 0x1fff) != 0, log);
}

int cf_validate_network(cl *c, int flags, cl_clogh *log)
{
    if (c == nullptr)
        return EINVAL;
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        for (cf_net *net : cf_each<cf_net>(n->nets)) {
            cl_list_delete_deep(&net->br_members);
            cl_list_delete_deep(&net->sub_netds);
            for (cf_ip6 *a : cf_each<cf_ip6>(net->ip6s))
                cl_list_delete_deep(&a->sub_netds);
        }
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!(n->flags & CF_NODE_EXPIRED))
            continue;
        for (cl_list_node *e = n->nets.first; e != nullptr;) {
            cl_list_node *next = e->next;
            cf_private_remove_network_interface(c, n, reinterpret_cast<cf_net *>(e));
            e = next;
        }
    }
    if (cf_find_config(c, 0x19, flags | 0x150, log) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}
