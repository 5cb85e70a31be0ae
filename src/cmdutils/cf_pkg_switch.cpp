// Package switching, node switching, maintenance mode and restart counts
// (see cf_pkg_switch.h).
#include "cmdutils/cf_pkg_switch.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <cstdint>
#include <functional>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/cf_rec_names.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"

#define CNF CL_MOD_CNF
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

namespace {

using cf_rec::name_of;
using cf_rec::id_of;

bool verbose_on(unsigned verbose)
{
    return (verbose & ~CF_PKG_SWITCH_QUIET_BITS) != 0;
}

// One request through the package request loop; true when its last
// interpretation is success.
bool request(cl_com_handle *h, const pkg *p, const char *node, const char *op, const char *state,
             std::function<int(int32_t *)> send, cl_clogh *log)
{
    auto trampoline = [](void *arg, int32_t *detail) {
        return (*static_cast<std::function<int(int32_t *)> *>(arg))(detail);
    };
    cf_pkg_request_outcome o{};
    return cf_pkg_request_loop(h, name_of(p), node, op, state, trampoline, &send, &o, log) ==
           CF_RESULT_SUCCESS;
}

// The checks cf_enable_node and cf_disable_node make before sending: the
// validation's result, -1, or 0 with the entry of p on n in *entry.
int check_node_request(cl *c, cf_node *n, pkg *p, int op, cl_clogh *log, cf_p_node **entry)
{
    const char *pkgs[] = {name_of(p)};
    const char *nodes[] = {name_of(n)};
    int r = cf_verify_package_and_node_names(c, pkgs, 1, nodes, 1, op, log, 0);
    if (r != 0)
        return r;
    if (cf_pkg_is_system_multi_node(p)) {
        cl_clog(log, EXT, 0, CNF, op == CF_OP_ENABLE
                                      ? "Cannot enable system multi-node packages on a node\n"
                                      : "Cannot disable system multi-node packages on a node\n");
        errno = EINVAL;
        return -1;
    }
    *entry = cf_lookup_p_node(p, id_of(n));
    if (*entry == nullptr) {
        cl_clog(log, INT, 0, CNF, "Package %s has no entry for node %s\n", name_of(p), name_of(n));
        errno = EINVAL;
        return -1;
    }
    return 0;
}

cf_node *owner_of(cl *c, const pkg *p)
{
    return p->current_owner != CF_PKG_NO_OWNER ? cf_lookup_node(c, p->current_owner) : nullptr;
}

// A running failover package that could move elsewhere.
bool could_fail_over(const pkg *p)
{
    return cf_pkg_is_failover(p) && (p->flags & CF_PACKAGE_UP) && p->nodes.count > 1;
}

void warn_no_failover(cl *c, const pkg *p, cl_clogh *log)
{
    cl_clog(log, EVT, 0, CNF,
            "WARNING: Any failure of the package %s or the node %s, will cause the package to fail "
            "and not fail over\n",
            name_of(p), name_of(owner_of(c, p)));
}

// Whether an entry other than the owner's may take p over: node switching
// on, on a node that is up.
bool another_node_eligible(cl *c, const pkg *p)
{
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        uint32_t id = ntohl(pn->node.node_id);
        if (id == p->current_owner || !(pn->flags & CF_PACKAGE_NODE_SWITCHING))
            continue;
        cf_node *n = cf_lookup_node(c, id);
        if (n != nullptr && (n->flags & CF_NODE_UP))
            return true;
    }
    return false;
}

} // namespace

int cf_enable_pkg(cl_com_handle *h, cl *, pkg *p, const char *audit, cl_clogh *log)
{
    if (!request(h, p, nullptr, "enable", "enabled",
                 [&](int32_t *d) { return cln_pkg_sw_enable(h, name_of(p), d, audit, log); }, log))
        return -1;
    p->flags |= CF_PACKAGE_SWITCHING;
    return 0;
}

int cf_disable_pkg(cl_com_handle *h, cl *, pkg *p, const char *audit, cl_clogh *log)
{
    if (!request(h, p, nullptr, "disable", "disabled",
                 [&](int32_t *d) { return cln_pkg_sw_disable(h, name_of(p), d, audit, log); }, log))
        return -1;
    p->flags &= ~uint32_t(CF_PACKAGE_SWITCHING);
    return 0;
}

int cf_enable_node(cl_com_handle *h, cl *c, cf_node *n, pkg *p, const char *audit, cl_clogh *log)
{
    cf_p_node *pn = nullptr;
    int r = check_node_request(c, n, p, CF_OP_ENABLE, log, &pn);
    if (r != 0)
        return r;
    if (check_dr_dependencies(name_of(p), name_of(n), CF_DR_SPANVALES, log) != 0) {
        cl_clog(log, EVT, 0, CNF, "Error: Cannot enable package %s: on node %s Disallowed by the %s product\n",
                name_of(p), name_of(n), CF_DR_SPANVALES);
        return -1;
    }
    if (!request(h, p, name_of(n), "enable", "enabled",
                 [&](int32_t *d) { return cln_pkg_node_enable(h, name_of(n), name_of(p), d, audit, log); },
                 log))
        return -1;
    pn->flags |= CF_PACKAGE_NODE_SWITCHING;
    return 0;
}

int cf_disable_node(cl_com_handle *h, cl *c, cf_node *n, pkg *p, const char *audit, cl_clogh *log)
{
    cf_p_node *pn = nullptr;
    int r = check_node_request(c, n, p, CF_OP_DISABLE, log, &pn);
    if (r != 0)
        return r;
    if (!request(h, p, name_of(n), "disable", "disabled",
                 [&](int32_t *d) { return cln_pkg_node_disable(h, name_of(n), name_of(p), d, audit, log); },
                 log))
        return -1;
    pn->flags &= ~uint32_t(CF_PACKAGE_NODE_SWITCHING);
    return 0;
}

int cf_can_pkgs_be_enabled(cl_com_handle *, cl *c, const char *const *pkgs, int npkgs,
                           const char *const *nodes, int nnodes, int preview, cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes, CF_OP_ENABLE, log, 0);
    if (r != 0)
        return r;
    if (preview) {
        if (cf_pe_run_adjust_c_cl(c, log) != 0)
            return -1;
        for (int i = 0; i < npkgs; i++) {
            pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
            if (p == nullptr)
                continue;
            if (nnodes == 0) {
                if (p->flags & CF_PACKAGE_SWITCHING)
                    cl_clog(log, EXT, 0, CNF, "Package %s is already enabled\n", name_of(p));
                else
                    p->flags |= CF_PACKAGE_SWITCHING;
                continue;
            }
            for (int j = 0; j < nnodes; j++) {
                cf_node *n = cf_lookup_node_by_name(c, nodes[j]);
                cf_p_node *pn = n != nullptr ? cf_lookup_p_node(p, id_of(n)) : nullptr;
                if (pn == nullptr)
                    continue;
                if (pn->flags & CF_PACKAGE_NODE_SWITCHING)
                    cl_clog(log, EXT, 0, CNF, "Package %s is already enabled on node %s\n", name_of(p),
                            name_of(n));
                else
                    pn->flags |= CF_PACKAGE_NODE_SWITCHING;
            }
        }
        if (cf_pe_run_setup_node_availability(c, 1, log) != 0)
            return -1;
    }
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        p->flags &= ~uint32_t(CF_PACKAGE_ENABLE_HANDLED);
        if (cf_pkg_is_system_multi_node(p)) {
            cl_clog(log, EXT, 0, CNF, "System Multi Node package, %s, can only be enabled by running\n",
                    name_of(p));
            return -1;
        }
        if (check_dr_dependencies(name_of(p), nullptr, CF_DR_FARVALE, log) != 0) {
            cl_clog(log, EVT, 0, CNF, "Error: Cannot enable package %s:  Disallowed by the %s product\n",
                    name_of(p), CF_DR_FARVALE);
            return -1;
        }
    }
    return 0;
}

void check_disable_haltnode_fail(pkg *p, cf_node *n, cl_clogh *log)
{
    if (!cf_pkg_is_multi_node(p) || n == nullptr)
        return;
    cf_p_node *pn = cf_lookup_p_node(p, id_of(n));
    if (pn == nullptr)
        return;
    uint32_t f = pn->flags;
    if ((f & (CF_PACKAGE_NODE_HALTED | CF_PACKAGE_NODE_FAILED)) && (f & CF_PACKAGE_NODE_SWITCHING) &&
        (f & CF_PACKAGE_NODE_COMPONENTS))
        cl_clog(log, EXT, 0, CNF,
                "As a result of this operation, hxnodedown will not be able to halt node %s.\n"
                "This is done because package components may still be running on this node.\n"
                "To recover, ensure that all package components are halted and run\n"
                "  hxpkgset -e -n %s %s\nto allow the node to halt.\n",
                name_of(n), name_of(n), name_of(p));
}

int cf_disable_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                    const char *const *nodes, int nnodes, unsigned verbose, const char *audit,
                    cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes, CF_OP_DISABLE, log, 0);
    if (r != 0)
        return r;
    bool v = verbose_on(verbose);
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (cf_pkg_is_system_multi_node(p)) {
            cl_clog(log, EVT, 0, CNF, "System Multi Node package, %s, can only be disabled by halting\n",
                    name_of(p));
            return -1;
        }
        if (nnodes == 0) {
            if (v)
                cl_clog(log, EVT, 0, CNF, "Disabling switching for package %s\n", name_of(p));
            if (cf_disable_pkg(h, c, p, audit, log) != 0)
                return 1;
            if (could_fail_over(p))
                warn_no_failover(c, p, log);
            if (v)
                cl_clog(log, EVT, 0, CNF, "Successfully disabled package %s\n", name_of(p));
            continue;
        }
        for (int j = 0; j < nnodes; j++) {
            cf_node *n = cf_lookup_node_by_name(c, nodes[j]);
            if (n == nullptr) {
                cl_clog(log, EXT, 0, CNF, "%s is not a configured node name\n", nodes[j]);
                return -1;
            }
            if (v)
                cl_clog(log, EVT, 0, CNF, "Disabling node %s from switching of package %s\n",
                        name_of(n), name_of(p));
            if (cf_sites_configured(c))
                check_disable_haltnode_fail(p, n, log);
            if (cf_disable_node(h, c, n, p, audit, log) != 0)
                return 1;
            if (v)
                cl_clog(log, EVT, 0, CNF, "Successfully disabled package %s from running on node %s\n",
                        name_of(p), name_of(n));
        }
        if (could_fail_over(p) && !another_node_eligible(c, p))
            warn_no_failover(c, p, log);
    }
    return 0;
}

pkg *cf_get_next_pri_pkg(cl *c, const char *const *pkgs, int npkgs, cl_clogh *)
{
    pkg *best = nullptr;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || (p->flags & CF_PACKAGE_ENABLE_HANDLED))
            continue;
        uint32_t pri = ntohl(p->pkg.priority), best_pri = best != nullptr ? ntohl(best->pkg.priority) : 0;
        if (best == nullptr || (best_pri == 0 && pri != 0) || (best_pri != 0 && pri != 0 && pri < best_pri))
            best = p;
    }
    return best;
}

int cf_reset_rs_count(cl_com_handle *h, const char *pkg_name, const char *service, const char *node,
                      cl_clogh *log)
{
    for (;;) {
        errno = 0;
        int r = cln_pkg_reset_rs_count(h, pkg_name, service, node, log);
        if (r == 0)
            return 0;
        errno = r;
        switch (r) {
        case 2:
            cl_clog(log, EXT, 0, CNF, "Package %s is not a configured package name\n", pkg_name);
            return -1;
        case 3:
            cl_clog(log, EXT, 0, CNF, "Package %s does not contain service %s\n", pkg_name, service);
            return -1;
        case 13:
            cl_clog(log, EXT, 0, CNF,
                    "Either package %s is not currently running, or service %s is not currently running\n",
                    pkg_name, service);
            return -1;
        case 22:
            cl_clog(log, EXT, 0, CNF, "Internal Error\n");
            return -1;
        case 26:
            // The cluster re-forms: the same request again once it settled.
            cl_clog(log, EXT, 0, CNF, "Warning: reconfiguration occurred while executingcommand, retrying...\n");
            cln_sleep(5);
            continue;
        case 38:
            cl_clog(log, EXT, 0, CNF,
                    "The version of Hexmoor on the packages owning node does not support resetting the "
                    "restart count\n");
            return -1;
        case 67:
            cl_clog(log, EXT, 0, CNF, "Connection to the daemon has been broken: %s\n", strerror(r));
            return -1;
        case 70:
            cl_clog(log, EXT, 0, CNF, "Unable to connect to daemon: %s\n", strerror(r));
            return -1;
        default:
            cl_clog(log, EXT, 0, CNF, "Unable to reset restart counter for service %s in package %s (%s)\n",
                    service, pkg_name, strerror(r));
            return -1;
        }
    }
}

int cf_reset_rs_counts(cl_com_handle *h, cl *c, const char *pkg_name, const char *const *nodes,
                       int nnodes, const char *service, unsigned verbose, const char *, cl_clogh *log)
{
    const char *pkgs[] = {pkg_name};
    int r = cf_verify_package_and_node_names(c, pkgs, 1, nodes, nnodes, CF_OP_RESET_RESTART_COUNT, log, 0);
    if (r != 0)
        return r;
    pkg *p = cf_lookup_package_by_name(c, pkg_name);
    if (p == nullptr) {
        errno = ENXIO;
        return -1;
    }
    if (!cf_pkg_is_failover(p)) {
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
            if (n == nullptr || !(pn->flags & CF_PACKAGE_NODE_UP))
                continue;
            bool named = nnodes == 0;
            for (int j = 0; j < nnodes && !named; j++)
                named = strcmp(nodes[j], name_of(n)) == 0;
            if (!named)
                continue;
            if (cf_reset_rs_count(h, pkg_name, service, name_of(n), log) != 0)
                return -1;
            if (verbose_on(verbose))
                cl_clog(log, EVT, 0, CNF, "Successfully reset restart count for service %s in package %s on node %s\n",
                        service, pkg_name, name_of(n));
        }
        return 0;
    }
    if (nnodes > 0) {
        cl_clog(log, EXT, 0, CNF, "The -R option cannot be used with -n option on a failover package, %s\n",
                pkg_name);
        errno = EINVAL;
        return -1;
    }
    return cf_reset_rs_count(h, pkg_name, service, nullptr, log);
}

int cf_on_maintenance_pkg(cl_com_handle *h, cl *, pkg *p, const char *node, const char *audit,
                          cl_clogh *log)
{
    if (!request(h, p, node, "maintenance on", "in maintenance mode",
                 [&](int32_t *d) { return cln_pkg_on_maintenance(h, name_of(p), node, d, audit, log); },
                 log))
        return -1;
    p->flags |= CF_PACKAGE_MAINTENANCE;
    return 0;
}

int cf_off_maintenance_pkg(cl_com_handle *h, cl *, pkg *p, const char *audit, cl_clogh *log)
{
    if (!request(h, p, nullptr, "maintenance off", "off maintenance mode",
                 [&](int32_t *d) { return cln_pkg_off_maintenance(h, name_of(p), d, audit, log); }, log))
        return -1;
    p->flags &= ~uint32_t(CF_PACKAGE_MAINTENANCE);
    return 0;
}

int cf_set_maintenance_mode_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                 const char *const *nodes, int nnodes, unsigned, int on,
                                 const char *audit, cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes,
                                             on ? CF_OP_MAINTENANCE_ON : CF_OP_MAINTENANCE_OFF, log, 0);
    if (r != 0)
        return r;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (!on) {
            if (cf_off_maintenance_pkg(h, c, p, audit, log) != 0)
                return -1;
            continue;
        }
        const char *node = nnodes > 0 ? nodes[0] : name_of(owner_of(c, p));
        r = cf_pe_check_maintenance_halt(c, p, node, log);
        if (r != 0)
            return r;
        if (cf_on_maintenance_pkg(h, c, p, node, audit, log) != 0)
            return -1;
    }
    return 0;
}
