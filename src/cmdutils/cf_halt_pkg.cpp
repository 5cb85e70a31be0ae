// Package halt, client side (see cf_halt_pkg.h).
#include "cmdutils/cf_halt_pkg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_detached.h"
#include "cmdutils/cf_multi_pkg.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_status.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/cf_rec_names.h"
#include "cmdutils/cf_status.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_feature_checks.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_trans_lock.h"
#include "config/model/cf_records.h"
#include "utils/core/yo.h"

#define CNF CL_MOD_CNF
#define ACT CL_LOG_ACTION
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

namespace {

using cf_rec::name_of;
using cf_rec::id_of;

constexpr size_t TEXT_MAX = 4096;
// Unknown, down, waiting to start, waiting to relocate: not running.
constexpr uint32_t NOT_RUNNING = 0x183;

bool multi(const pkg *p)
{
    return !cf_pkg_is_failover(p);
}

bool maintenance(const pkg *p)
{
    return (p->flags & CF_PACKAGE_MAINTENANCE) != 0;
}

// Neither unknown nor down.
bool entry_running(const cf_p_node *pn)
{
    return pn != nullptr && !(pn->flags & (CF_PACKAGE_NODE_UNKNOWN | CF_PACKAGE_NODE_DOWN));
}

bool pkg_running(const pkg *p)
{
    return !(p->flags & (CF_PACKAGE_UNKNOWN | CF_PACKAGE_DOWN));
}

bool needs_up(const cf_p_dep *d)
{
    return (ntohl(d->dep.flags) & BCONFIG_DEP_DOWN) == 0;
}

bool named(const char *const *names, int count, const char *s)
{
    for (int i = 0; i < count; i++)
        if (strcmp(names[i], s) == 0)
            return true;
    return false;
}

// Appends "word " to text (size bytes with its NUL), never past the end.
void append_word(char *text, size_t size, const char *word)
{
    if (text == nullptr || size == 0)
        return;
    size_t len = strlen(text);
    snprintf(text + len, size - len, "%s ", word);
}

cf_node *owner_of(cl *c, const pkg *p)
{
    return p->current_owner != CF_PKG_NO_OWNER ? cf_lookup_node(c, p->current_owner) : nullptr;
}

} // namespace

void cf_get_running_dependents_deep(cl *c, pkg *p, pkg *decider, cf_node *node, pkg **array,
                                    int size, cl_clogh *log)
{
    if (maintenance(p))
        return;
    if (multi(decider)) {
        if (node == nullptr || !entry_running(cf_lookup_p_node(p, id_of(node))))
            return;
    } else if (p->flags & NOT_RUNNING) {
        return;
    }
    int i = 0;
    for (; i < size && array[i] != nullptr; i++)
        if (array[i] == p)
            return; // entered already: its dependents are being followed
    if (i == size) {
        cl_clog(log, INT, 0, CNF, "No room left to collect the dependents of package %s\n", name_of(p));
        return;
    }
    array[i] = p;
    for (pkg *q : cf_each<pkg>(c->pkgs))
        for (cf_p_dep *d : cf_each<cf_p_dep>(q->deps))
            if (needs_up(d) && ntohl(d->dep.pkg_id) == ntohl(p->pkg.pkg_id)) {
                cf_get_running_dependents_deep(c, q, p, node, array, size, log);
                break;
            }
}

int check_required_dependents(cl *c, const char *const *pkgs, int npkgs, const char *const *nodes,
                              int nnodes, cl_clogh *log)
{
    int size = static_cast<int>(c->pkgs.count);
    std::vector<pkg *> array(static_cast<size_t>(size > 0 ? size : 1), nullptr);
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (multi(p)) {
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
                if (n == nullptr || !entry_running(pn) || (nnodes > 0 && !named(nodes, nnodes, name_of(n))))
                    continue;
                cf_get_running_dependents_deep(c, p, p, n, array.data(), size, log);
            }
        } else if (pkg_running(p) && !maintenance(p)) {
            cf_get_running_dependents_deep(c, p, p, owner_of(c, p), array.data(), size, log);
        }
    }
    int result = 0;
    char list[TEXT_MAX] = "";
    std::string detached;
    for (pkg *q : array) {
        if (q == nullptr)
            break;
        if (named(pkgs, npkgs, name_of(q)))
            continue;
        result = -1;
        append_word(list, sizeof list, name_of(q));
        if (cf_pkg_is_detached(q, c, nullptr, 0, log))
            detached += std::string(name_of(q)) + " is detached\n";
    }
    if (result != 0) {
        cl_clog(log, EXT, 0, CNF,
                "Unable to execute command. The following dependency packages are not down:\n%s\n", list);
        if (!detached.empty())
            cl_clog(log, EXT, 0, CNF, "%s", detached.c_str());
        cl_clog(log, EXT, 0, CNF, "Need to halt above packages in order to execute the command.\n");
    }
    return result;
}

int cf_check_dependents_down(cl *c, pkg *p, cf_node *node, char *text, size_t size, cl_clogh *log)
{
    if (text != nullptr && size > 0)
        text[0] = '\0';
    int result = 0;
    for (pkg *q : cf_each<pkg>(c->pkgs)) {
        if (maintenance(q))
            continue;
        for (cf_p_dep *d : cf_each<cf_p_dep>(q->deps)) {
            if (!needs_up(d) || ntohl(d->dep.pkg_id) != ntohl(p->pkg.pkg_id))
                continue;
            bool up;
            if (multi(p)) {
                cf_p_node *pn = node != nullptr ? cf_lookup_p_node(q, id_of(node)) : nullptr;
                up = entry_running(pn);
                if (up)
                    cl_clog(log, EVT, 3, CNF, "dependent package %s flags set to %d\n", name_of(q),
                            int(pn->flags));
            } else {
                up = !(q->flags & NOT_RUNNING);
            }
            if (up) {
                append_word(text, size, name_of(q));
                result = -1;
            }
        }
    }
    return result;
}

int cf_private_disable_halting_packages(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                        const char *audit, cl_clogh *log)
{
    int handled = 0;
    bool told = false;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || !cf_pkg_is_failover(p) || !pkg_running(p) || !(p->flags & CF_PACKAGE_SWITCHING))
            continue;
        if (!told)
            cl_clog(log, EVT, 0, CNF, "Disabling automatic failover for failover packages to be halted.\n");
        told = true;
        handled++;
        if (cf_disable_pkg(h, c, p, audit, log) == 0)
            p->flags |= CF_PACKAGE_SW_DISABLED_BY_HALT;
    }
    return handled;
}

int cf_private_enable_unhalted_packages(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                        const char *audit, cl_clogh *log)
{
    int handled = 0;
    bool told = false;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || !(p->flags & CF_PACKAGE_SW_DISABLED_BY_HALT))
            continue;
        if (!told)
            cl_clog(log, EVT, 0, CNF, "Re-enabling AUTO_RUN for packages that were not halted.\n");
        told = true;
        handled++;
        cf_enable_pkg(h, c, p, audit, log);
        p->flags &= ~uint32_t(CF_PACKAGE_SW_DISABLED_BY_HALT);
    }
    return handled;
}

void disable_exclusion_dep_halting_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                        const char *audit, cl_clogh *log)
{
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || !cf_pkg_is_failover(p))
            continue;
        for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
            if (needs_up(d))
                continue;
            pkg *dee = cf_lookup_package(c, ntohl(d->dep.pkg_id));
            if (dee == nullptr || (dee->flags & CF_PACKAGE_SW_DISABLED_BY_HALT) ||
                !(dee->flags & CF_PACKAGE_SWITCHING))
                continue;
            if (cf_disable_pkg(h, c, dee, audit, log) != 0)
                continue;
            if (!cf_is_pkg_in_cmd_list(name_of(dee), pkgs, npkgs, log))
                cl_clog(log, EVT, 0, CNF,
                        "Disabling automatic failover for package %s because it has an exclusionary "
                        "dependency on package %s which is being halted.\n",
                        name_of(dee), name_of(p));
            dee->flags |= CF_PACKAGE_SW_DISABLED_BY_HALT;
        }
    }
}

void reenable_exclusion_dependencies(cl_com_handle *h, cl *c, const char *const *, int,
                                     const char *audit, cl_clogh *log)
{
    for (pkg *p : cf_each<pkg>(c->pkgs)) {
        if (!(p->flags & CF_PACKAGE_SW_DISABLED_BY_HALT))
            continue;
        cl_clog(log, EVT, 0, CNF,
                "Re-enabling AUTO_RUN for package %s which was disabled because of on an exclusionary "
                "dependency\n",
                name_of(p));
        cf_enable_pkg(h, c, p, audit, log);
        p->flags &= ~uint32_t(CF_PACKAGE_SW_DISABLED_BY_HALT);
    }
}

int check_update_pkg_halt_op_result(pkg_op_result *r)
{
    bool halted = (r->answer == CF_RESULT_SUCCESS || r->result == 13) && r->script_result == 0;
    if (halted) {
        bool all_down = true;
        for (cf_p_node *pn : cf_each<cf_p_node>(r->p->nodes)) {
            if (r->node == nullptr || ntohl(pn->node.node_id) == id_of(r->node))
                cf_set_pkg_node_state(pn, CF_PACKAGE_NODE_DOWN);
            else if (!(pn->flags & CF_PACKAGE_NODE_DOWN))
                all_down = false;
        }
        if (all_down)
            cf_set_pkg_state(r->p, CF_PACKAGE_DOWN);
        if (r->answer == CF_RESULT_SUCCESS) {
            if (r->node != nullptr)
                cl_clog(r->log, ACT, 0, CNF, "Successfully halted package %s on node %s\n", name_of(r->p),
                        name_of(r->node));
            else
                cl_clog(r->log, ACT, 0, CNF, "Successfully halted package %s\n", name_of(r->p));
        }
        r->outcome = 0;
        return 0;
    }
    if (r->detail == 16) {
        if (r->node != nullptr)
            cl_clog(r->log, ACT, 0, CNF, "Package halt aborted for package %s on node %s\n", name_of(r->p),
                    name_of(r->node));
        else
            cl_clog(r->log, ACT, 0, CNF, "Package halt aborted for package  %s\n", name_of(r->p));
    } else if (r->node != nullptr) {
        cl_clog(r->log, ACT, 0, CNF, "Unable to halt package %s on node %s\n", name_of(r->p), name_of(r->node));
    } else {
        cl_clog(r->log, ACT, 0, CNF, "Unable to halt package %s\n", name_of(r->p));
    }
    if (!r->per_node) {
        if (r->detail == 114)
            cl_clog(r->log, ACT, 0, CNF, "Please, try again. Command might succeed if retried.\n");
        cl_clog(r->log, ACT, 0, CNF, "Check the syslog and pkg log files for more detailed information\n");
    }
    if (cf_sites_configured(r->c) && cf_pkg_is_multi_node(r->p) && r->h != nullptr &&
        cf_update_package_status(r->h, r->c, r->p, r->log) == 0) {
        for (cf_p_node *pn : cf_each<cf_p_node>(r->p->nodes)) {
            if (r->node != nullptr && ntohl(pn->node.node_id) != id_of(r->node))
                continue;
            uint32_t f = pn->flags;
            if (!(f & (CF_PACKAGE_NODE_HALTED | CF_PACKAGE_NODE_FAILED)) || (f & CF_PACKAGE_NODE_SWITCHING) ||
                !(f & CF_PACKAGE_NODE_COMPONENTS))
                continue;
            const char *n = name_of(cf_lookup_node(r->c, ntohl(pn->node.node_id)));
            const char *p = name_of(r->p);
            cl_clog(r->log, ACT, 0, CNF,
                    "\nNote: Node %s cannot be halted because package %s may have running components on that "
                    "node.\nTo allow node %s to halt, ensure that all components of package %s are halted and "
                    "run:\n  hxpkgset -e -n %s %s\n\n",
                    n, p, n, p, n, p);
        }
    }
    r->outcome = -1;
    return -1;
}

int cf_halt_pkg_on_node(cl_com_handle *h, cl *c, pkg *p, cf_node *n, const yo *env, const char *audit,
                        int relocate, cl_clogh *log)
{
    bool detached = false;
    if (cf_pkg_is_detached_on_node(p, n, log)) {
        if (cf_load_status(h, c, 0x41000, log) != 0) {
            cl_clog(log, ACT, 0, CNF, "Unable to update cluster status.\n");
            return 1;
        }
        detached = cf_pkg_is_detached_on_node(p, n, log) != 0;
    }
    const char *node = n != nullptr ? name_of(n) : nullptr;
    std::function<int(int32_t *)> send;
    const char *op = "halt", *state = "halted";
    int script_result = 0;
    if (detached) {
        if (n != nullptr)
            cl_clog(log, ACT, 0, CNF, "Halting detached package %s on node %s\n", name_of(p), name_of(n));
        else
            cl_clog(log, ACT, 0, CNF, "Halting detached package %s\n", name_of(p));
        int not_locked = 1;
        cl_config_handle *lock = nullptr;
        if (cf_lock_cluster_if_online(c, &not_locked, &lock, log) != 0) {
            // Nothing was run: the halt is reported failed, and a lock
            // held by another transaction as worth a retry.
            pkg_op_result r{c, p, n, log, CF_RESULT_FAILURE, -1, "halt", 0, 0, h, errno == 3014 ? 114 : 0, 0};
            check_update_pkg_halt_op_result(&r);
            return -1;
        }
        script_result = run_mscript_by_confd(c, p, n, log);
        cf_unlock_cluster_if_online(not_locked, &lock, log);
        if (script_result == -1) {
            cl_clog(log, ACT, 0, CNF,
                    "Couldn't start the halt operation for detached package %s\nUnable to halt detached package\n",
                    name_of(p));
            return -1;
        }
        if (script_result != 0)
            log_pkg_error(name_of(p), script_result, log);
        else
            remove_genres_by_confd(c, p, n, log);
        // The coordinator clears the detached state on that node: the
        // given node of a multi-node package, a failover package's owner.
        cf_node *on = cf_pkg_is_multi_node(p) ? n : owner_of(c, p);
        const char *at = on != nullptr ? name_of(on) : nullptr;
        op = "clear detached";
        send = [&, at](int32_t *d) {
            return cln_pkg_halt_clear_detached(h, name_of(p), at, script_result != 0, d, audit, log);
        };
    } else {
        if (n != nullptr)
            cl_clog(log, ACT, 0, CNF, "Halting package %s on node %s\n", name_of(p), name_of(n));
        else
            cl_clog(log, ACT, 0, CNF, "Halting package %s\n", name_of(p));
        if (relocate) {
            op = "relocate";
            state = "relocated";
            send = [&](int32_t *d) { return cln_relocate_pkg(h, name_of(p), node, d, env, audit, log); };
        } else {
            send = [&](int32_t *d) { return cln_pkg_halt(h, name_of(p), node, d, env, audit, log); };
        }
    }
    auto trampoline = [](void *arg, int32_t *detail) {
        return (*static_cast<std::function<int(int32_t *)> *>(arg))(detail);
    };
    cf_pkg_request_outcome o{};
    cf_pkg_request_loop(h, name_of(p), node, op, state, trampoline, &send, &o, log);
    pkg_op_result r{c, p, n, log, o.answer, o.result, "halt", 0, 0, h, o.detail, script_result};
    if (check_update_pkg_halt_op_result(&r) == 0)
        return 0;
    return o.detail == 16 ? 16 : -1;
}

int cf_halt_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes, const yo *env,
                const char *audit, int relocate, cl_clogh *log)
{
    p->flags &= ~uint32_t(CF_PACKAGE_SW_DISABLED_BY_HALT);
    const char *pkgs[] = {name_of(p)};
    int r = cf_verify_package_and_node_names(c, pkgs, 1, nodes, nnodes, CF_OP_HALT, log, 0);
    if (r != 0)
        return r;
    if (!cf_pkg_is_multi_node(p) && (p->flags & CF_PACKAGE_SWITCHING) && (p->flags & 0x8007fau) &&
        !(p->flags & 0x800028u)) {
        cl_clog(log, EVT, 0, CNF, "Warning: Package %s is not currently running.  It is %s\n", name_of(p),
                pkg_state_to_string(p->flags));
        if (!cf_pkg_is_system_multi_node(p)) {
            cl_clog(log, EVT, 0, CNF, "Warning: Switching will be disabled\n");
            r = cf_disable_pkg(h, c, p, audit, log);
        }
        if (!(p->flags & CF_PACKAGE_DOWN)) {
            errno = EBUSY;
            return -1;
        }
        return r;
    }
    if (cf_pkg_is_multi_node(p)) {
        if (!cf_is_feature_disabled("DFCT5520418867", log) && cf_verify_config_message_version(c, 28) == 0)
            return halt_multi_pkg_parallel(h, c, p, nodes, nnodes, nullptr, audit, log);
        return halt_multi_pkg(h, c, p, nodes, nnodes, nullptr, audit, log);
    }
    // A system multi-node package is halted by one request without a
    // node, once no dependent runs on any of its nodes: the package
    // manager halts it on every node.
    if (cf_pkg_is_system_multi_node(p)) {
        char text[TEXT_MAX];
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
            cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
            if (n != nullptr && cf_check_dependents_down(c, p, n, text, sizeof text, log) != 0) {
                cl_clog(log, EXT, 0, CNF,
                        "Unable to halt package %s on node %s\nDependent package(s) must be halted first:\n%s\n",
                        name_of(p), name_of(n), text);
                errno = EBUSY;
                return -1;
            }
        }
    }
    if (nnodes > 0 && cf_pkg_is_failover(p)) {
        cf_node *n = cf_lookup_node_by_name(c, nodes[0]);
        if (n == nullptr || p->current_owner != id_of(n)) {
            cl_clog(log, EXT, 0, CNF, "Package %s is not currently running on node %s\n", name_of(p), nodes[0]);
            errno = EINVAL;
            return -1;
        }
    }
    if (p->current_owner == CF_PKG_NO_OWNER) {
        cl_clog(log, EXT, 0, CNF, "Package %s is already halted.\n", name_of(p));
        return 0;
    }
    return cf_halt_pkg_on_node(h, c, p, nullptr, env, audit, relocate, log);
}

int cf_halt_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs, const char *const *nodes,
                 int nnodes, const yo *env, const char *audit, int preview, cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes, CF_OP_HALT, log, 0);
    if (r != 0)
        return r;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr || !cf_pkg_is_failover(p))
            continue;
        bool detached = (p->flags & CF_PACKAGE_DETACHED) != 0;
        cf_node *owner = owner_of(c, p);
        if (nnodes > 0 && ((p->flags & CF_PACKAGE_UP) || detached) && strcmp(name_of(owner), nodes[0]) != 0) {
            cl_clog(log, EXT, 0, CNF, detached ? "%s is detached on node %s\n" : "%s is running on node %s\n",
                    name_of(p), name_of(owner));
            errno = ENXIO;
            return -1;
        }
        if (detached && (owner == nullptr || (owner->flags & CF_NODE_EXPIRED) || !(owner->flags & CF_NODE_NO_CLUSTER))) {
            cl_clog(log, EXT, 0, CNF,
                    "Unable to halt the detached package %s on node %s as the node is not reachable.\n"
                    "Retry once the node is reachable.\n",
                    name_of(p), name_of(owner));
            errno = EAGAIN;
            return -1;
        }
    }
    r = check_required_dependents(c, pkgs, npkgs, nodes, nnodes, log);
    if (r != 0)
        return r;
    std::vector<const char *> to_check;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p != nullptr && !maintenance(p))
            to_check.push_back(pkgs[i]);
    }
    if (!to_check.empty()) {
        std::vector<uint32_t> ids = cf_rec::ids_of(c, nodes, nnodes);
        int v = cf_pe_run_validate_haltpkg(c, nnodes > 0 ? ids.data() : nullptr, nnodes, to_check.data(),
                                           int(to_check.size()), log);
        if (v != 0) {
            if (errno != ENOSYS)
                errno = EBUSY;
            return -1;
        }
    }
    if (preview) {
        if (cf_pe_run_adjust_c_cl(c, log) != 0)
            return -1;
        for (int i = 0; i < npkgs; i++) {
            pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
            if (p == nullptr)
                continue;
            p->flags &= ~uint32_t(CF_PACKAGE_SWITCHING);
            if (cf_pkg_is_system_multi_node(p))
                continue;
            if (cf_pkg_is_failover(p))
                p->current_owner = CF_PKG_NO_OWNER;
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
                if (nnodes > 0 && (n == nullptr || !named(nodes, nnodes, name_of(n))))
                    continue;
                pn->flags &= ~uint32_t(CF_PACKAGE_NODE_SWITCHING);
                if (pn->flags & (CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_DETACHED))
                    cf_set_pkg_node_state(pn, CF_PACKAGE_NODE_WAIT_HALT);
            }
        }
        if (cf_pe_run_setup_node_availability(c, 1, log) != 0 || cf_pe_run_eval(c, stdout, log) != 0)
            return -1;
        return 0;
    }
    for (int i = 0; i < npkgs; i++)
        if (pkg *p = cf_lookup_package_by_name(c, pkgs[i]))
            p->flags &= ~uint32_t(CF_PACKAGE_HALTED_BY_CMD | CF_PACKAGE_SW_DISABLED_BY_HALT);
    cf_private_disable_halting_packages(h, c, pkgs, npkgs, audit, log);
    disable_exclusion_dep_halting_pkgs(h, c, pkgs, npkgs, audit, log);
    bool iscsi_note = false;
    // Each pass halts at least one package or defers none: a package is
    // deferred only while a dependent is up, and every running dependent
    // is named and halted before it. The bound guards a record whose
    // states say otherwise.
    for (int pass = 0; pass <= npkgs; pass++) {
        cl_clog(log, ACT, 5, CNF, "Checking all packages for dependencies.\n");
        bool deferred = false;
        for (int i = 0; i < npkgs; i++) {
            pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
            if (p == nullptr || (p->flags & CF_PACKAGE_HALTED_BY_CMD))
                continue;
            cl_clog(log, ACT, 5, CNF, "Checking package\"%s\" for dependencies.\n", name_of(p));
            bool defer = false;
            if (multi(p)) {
                for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                    cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
                    if (n == nullptr || !(pn->flags & CF_PACKAGE_NODE_UP) ||
                        (nnodes > 0 && !named(nodes, nnodes, name_of(n))))
                        continue;
                    if (cf_check_dependents_down(c, p, n, nullptr, 0, log) != 0) {
                        defer = true;
                        break;
                    }
                }
            } else if (p->current_owner != CF_PKG_NO_OWNER) {
                defer = cf_check_dependents_down(c, p, owner_of(c, p), nullptr, 0, log) != 0;
            }
            if (defer) {
                deferred = true;
                continue;
            }
            if (cf_pkg_is_multi_node(p) && p->attributes != nullptr && (p->pkg.flags & htonl(BCONFIG_PKG_MODULAR))) {
                const yo *mode = yo_map_get(p->attributes, "pkg_pr_mode");
                const char *text = mode != nullptr ? yo_string_get(mode) : nullptr;
                if (text != nullptr && strcmp(text, "pr_enabled") == 0)
                    iscsi_note = true;
            }
            r = cf_halt_pkg(h, c, p, nodes, nnodes, env, audit, 0, log);
            if (r != 0) {
                if (r == 16) {
                    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps))
                        if (ntohl(d->dep.flags) & BCONFIG_DEP_ALL_NODES)
                            if (pkg *dee = cf_lookup_package(c, ntohl(d->dep.pkg_id)))
                                dee->flags &= ~uint32_t(CF_PACKAGE_SW_DISABLED_BY_HALT);
                    r = -1;
                }
                cf_private_enable_unhalted_packages(h, c, pkgs, npkgs, audit, log);
                reenable_exclusion_dependencies(h, c, pkgs, npkgs, audit, log);
                return r;
            }
            p->flags |= CF_PACKAGE_HALTED_BY_CMD;
        }
        if (!deferred)
            break;
        if (pass == npkgs) {
            cl_clog(log, EXT, 0, CNF,
                    "Unable to halt the packages: their dependents are still reported running.\n");
            cf_private_enable_unhalted_packages(h, c, pkgs, npkgs, audit, log);
            reenable_exclusion_dependencies(h, c, pkgs, npkgs, audit, log);
            errno = EBUSY;
            return -1;
        }
    }
    reenable_exclusion_dependencies(h, c, pkgs, npkgs, audit, log);
    if (iscsi_note)
        cl_clog(log, ACT, 0, CNF,
                "A multinode package with iSCSI disk(s) was halted.\nPlease check the syslog to ensure that no "
                "errors were encountered.\n");
    return 0;
}
