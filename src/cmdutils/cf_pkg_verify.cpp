// Package request validation (see cf_pkg_verify.h).
#include "cmdutils/cf_pkg_verify.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_rec_names.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"

#define CNF CL_MOD_CNF
#define EXT CL_LOG_EXTERNAL_ERROR

namespace {

using cf_rec::id_of;
using cf_rec::node_up;

// Step 1: the named nodes. -1 when any is unusable.
int verify_nodes(cl *c, const char *const *pkgs, int npkgs, const char *const *nodes, int nnodes,
                 int op, cl_clogh *log)
{
    int result = 0;
    for (int i = 0; i < nnodes; i++) {
        cf_node *n = cf_lookup_node_by_name(c, nodes[i]);
        if (n == nullptr) {
            cl_clog(log, EXT, 0, CNF, "%s is not a configured node name\n", nodes[i]);
            errno = ENXIO;
            result = -1;
            continue;
        }
        if ((op == CF_OP_START || op == CF_OP_MAINTENANCE_ON) && !node_up(n)) {
            cl_clog(log, EXT, 0, CNF,
                    "Node %s is currently not up to perform the requested operation.\n", nodes[i]);
            errno = ENXIO;
            result = -1;
            continue;
        }
        for (int j = 0; j < npkgs; j++) {
            pkg *p = cf_lookup_package_by_name(c, pkgs[j]);
            if (p == nullptr)
                continue;
            cf_p_node *pn = cf_lookup_p_node(p, id_of(n));
            if (pn == nullptr) {
                cl_clog(log, EXT, 0, CNF, "%s is not configured for node %s\n", pkgs[j], nodes[i]);
                errno = ENXIO;
                result = -1;
                continue;
            }
            if (op == CF_OP_HALT && (pn->flags & CF_PACKAGE_NODE_DETACHED) &&
                !(n->flags & CF_NODE_NO_CLUSTER)) {
                cl_clog(log, EXT, 0, CNF,
                        "Unable to halt the detached package %s on node %s as the node is not "
                        "reachable.\nRetry once the node is reachable.\n",
                        pkgs[j], nodes[i]);
                errno = EAGAIN;
                result = -1;
            }
        }
    }
    return result;
}

} // namespace

int verify_package_state_for_multinode(cl *c, pkg *p, int op, cl_clogh *log)
{
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        if (!(pn->flags & CF_PACKAGE_NODE_BUSY))
            continue;
        cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
        cl_clog(log, EXT, 0, CNF, "Cannot %s %s while it is %s on node %s.\n", op_string(op),
                p->pkg.pkg_name, cf_pkg_node_state_to_string(pn->flags),
                n != nullptr ? n->node.node_name : "?");
        errno = EBUSY;
        return -1;
    }
    return 0;
}

int cf_verify_package_and_node_names(cl *c, const char *const *pkgs, int npkgs,
                                     const char *const *nodes, int nnodes, int op, cl_clogh *log,
                                     int any_node)
{
    if (verify_nodes(c, pkgs, npkgs, nodes, nnodes, op, log) != 0)
        return -1;
    int result = 0;
    auto busy = [&](int e) {
        errno = e;
        if (result == 0)
            result = -2;
    };
    auto invalid = [&](int e) {
        errno = e;
        result = -1;
    };
    for (int i = 0; i < npkgs; i++) {
        const char *name = pkgs[i];
        pkg *p = cf_lookup_package_by_name(c, name);
        if (p == nullptr) {
            cl_clog(log, EXT, 0, CNF, "%s is not a configured package name\n", name);
            invalid(ENXIO);
            continue;
        }
        bool failover = cf_pkg_is_failover(p);
        if (cf_pkg_is_system_multi_node(p) && nnodes > 0 && op != CF_OP_RESET_RESTART_COUNT) {
            cl_clog(log, EXT, 0, CNF,
                    "Node names cannot be specified when %s a system multi-node package  "
                    "\"%s\"\n.",
                    progressive_op_string(op), name);
            invalid(EINVAL);
            continue;
        }
        if (failover && nnodes >= 2 && op != CF_OP_ENABLE && op != CF_OP_DISABLE) {
            cl_clog(log, EXT, 0, CNF,
                    "Multiple nodes cannot be specified when %s a failover package  \"%s\"\n.",
                    progressive_op_string(op), name);
            invalid(EINVAL);
            continue;
        }
        if (op == CF_OP_START && failover && nnodes == 0 && !any_node) {
            cf_node *local = cf_lookup_local_node(c);
            const char *lname = local != nullptr ? local->node.node_name : "";
            if (!node_up(local)) {
                cl_clog(log, EXT, 0, CNF, "Unable to run package %s on node %s. Node %s is not up. \n",
                        name, lname, lname);
                invalid(ENXIO);
                continue;
            }
            if (cf_lookup_p_node(p, id_of(local)) == nullptr) {
                cl_clog(log, EXT, 0, CNF, "Package %s is not configured for node %s\n", name,
                        lname);
                invalid(ENXIO);
                continue;
            }
        }
        if (op == CF_OP_START && failover) {
            cf_p_node *mpn = cf_lookup_maintenance_package_node(p);
            if (mpn != nullptr) {
                cf_node *target = nnodes > 0 ? cf_lookup_node_by_name(c, nodes[0])
                                             : cf_lookup_local_node(c);
                cf_node *mnode = cf_lookup_node(c, ntohl(mpn->node.node_id));
                if (target == nullptr || mnode == nullptr || target != mnode) {
                    cl_clog(log, EXT, 0, CNF,
                            "Package %s cannot run on node %s because it is on maintenance mode "
                            "on node %s.\n",
                            name, target != nullptr ? target->node.node_name : "",
                            mnode != nullptr ? mnode->node.node_name : "?");
                    invalid(EINVAL);
                    continue;
                }
            }
        }
        if (p->flags & CF_PACKAGE_BUSY) {
            cl_clog(log, EXT, 0, CNF, "Cannot %s %s while it is %s\n", op_string(op), name,
                    pkg_state_to_string(p->flags));
            busy(EBUSY);
        } else if (p->flags & CF_PACKAGE_UNKNOWN) {
            cl_clog(log, EXT, 0, CNF, "Cannot %s %s while it is in transition\n", op_string(op),
                    name);
            busy(EBUSY);
        } else if (op == CF_OP_MAINTENANCE_ON) {
            bool up = (p->flags & CF_PACKAGE_UP) != 0;
            if (up && nnodes > 0) {
                cf_node *first = cf_lookup_node_by_name(c, nodes[0]);
                cf_p_node *pn = first != nullptr ? cf_lookup_p_node(p, id_of(first)) : nullptr;
                if (pn != nullptr && !(pn->flags & CF_PACKAGE_NODE_UP)) {
                    cl_clog(log, EXT, 0, CNF,
                            "Cannot place %s into maintenance mode on node %s because it is "
                            "running on a different node.\n",
                            name, nodes[0]);
                    invalid(EINVAL);
                }
            } else if (!up && nnodes == 0) {
                cl_clog(log, EXT, 0, CNF,
                        "Cannot place %s into maintenance mode. You must specify a node name\n",
                        name);
                invalid(EINVAL);
            }
        } else if (cf_pkg_is_multi_node(p) && op >= CF_OP_START && op <= CF_OP_DISABLE) {
            if (verify_package_state_for_multinode(c, p, op, log) != 0)
                busy(EBUSY);
        }
    }
    return result;
}

int cf_validate_package_details(const char *script, const char *audit, cl_clogh *)
{
    // The package record keeps a script path in a 1024-byte field, so a
    // longer path could not be stored whole.
    constexpr size_t kScriptMax = sizeof(bconfig_pkg{}.run_script); // with the terminator
    constexpr size_t kAuditMax = 256;
    if (script != nullptr && strlen(script) + 1 > kScriptMax) {
        fprintf(stderr, "Package Script length should not be longer than %d characters.\n", int(kScriptMax));
        return 0;
    }
    if (audit != nullptr && strlen(audit) + 1 > kAuditMax) {
        fprintf(stderr, "Audit Message length should not be longer than %d characters.\n", int(kAuditMax));
        return 0;
    }
    return 1;
}
