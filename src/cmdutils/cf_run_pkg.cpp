// Package start, client side (see cf_run_pkg.h).
//
// Order of a start: validate the names, make sure every dependee that
// must start first is named, let the placement simulation accept the
// whole start, then pass over the named packages in command-line order
// until a pass defers nothing: a package whose down dependees are named
// but not yet started waits for a later pass. Dependencies form no cycle
// (the configuration refuses them); a pass that starts nothing ends the
// run all the same.
#include "cmdutils/cf_run_pkg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_multi_pkg.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/cf_rec_names.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "cmdutils/cf_pkg_excl.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF
#define ACT CL_LOG_ACTION
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR

namespace {

using cf_rec::name_of;
using cf_rec::id_of;
using cf_rec::node_up;
using cf_rec::is_up;

bool entry_up(const cf_p_node *pn)
{
    return pn != nullptr && (pn->flags & CF_PACKAGE_NODE_UP);
}

bool needs_up(const cf_p_dep *d)
{
    return (ntohl(d->dep.flags) & BCONFIG_DEP_DOWN) == 0;
}

bool in_names(const char *const *names, int count, const char *s, size_t len)
{
    for (int i = 0; i < count; i++)
        if (strlen(names[i]) == len && strncmp(names[i], s, len) == 0)
            return true;
    return false;
}

// Appends word and a blank to text (size bytes with the NUL), never past it.
void append_word(char *text, size_t size, const char *word, size_t len)
{
    if (text == nullptr || size == 0)
        return;
    size_t used = strnlen(text, size - 1);
    size_t room = size - 1 - used;
    size_t n = len < room ? len : room;
    memcpy(text + used, word, n);
    used += n;
    if (used < size - 1)
        text[used++] = ' ';
    text[used] = '\0';
}

// Calls fn(word, len) for each blank-separated word of text.
template <class F>
void each_word(const char *text, F fn)
{
    const char *s = text;
    while (s != nullptr && *s != '\0') {
        while (*s == ' ')
            s++;
        const char *e = s;
        while (*e != '\0' && *e != ' ')
            e++;
        if (e > s)
            fn(s, static_cast<size_t>(e - s));
        s = e;
    }
}

cf_node *first_named(cl *c, const char *const *nodes, int nnodes)
{
    return nnodes > 0 ? cf_lookup_node_by_name(c, nodes[0]) : nullptr;
}

struct StartArgs {
    cl_com_handle *h;
    const char *node;
    const char *pkg;
    const yo *env;
    const char *audit;
    cl_clogh *log;
};

int send_start(void *arg, int32_t *detail)
{
    auto *a = static_cast<StartArgs *>(arg);
    return cln_pkg_start(a->h, a->node, a->pkg, detail, a->env, a->audit, a->log);
}

// Whether p already runs where the command asks.
bool already_running(cl *c, pkg *p, const char *const *nodes, int nnodes, int any_node,
                     cl_clogh *log)
{
    if (cf_pkg_is_failover(p)) {
        if (!is_up(p))
            return false;
        cf_node *on = nullptr;
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
            if (entry_up(pn)) {
                on = cf_lookup_node(c, ntohl(pn->node.node_id));
                break;
            }
        cl_clog(log, ACT, 0, CNF, "Package %s is already running on node %s\n", name_of(p),
                name_of(on));
        return true;
    }
    if (nnodes == 0 || any_node) {
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
            if (node_up(cf_lookup_node(c, ntohl(pn->node.node_id))) && !entry_up(pn))
                return false;
        cl_clog(log, ACT, 0, CNF, "Package %s is already running on all active nodes\n",
                name_of(p));
        return true;
    }
    for (int i = 0; i < nnodes; i++) {
        cf_node *n = cf_lookup_node_by_name(c, nodes[i]);
        if (n == nullptr || !entry_up(cf_lookup_p_node(p, id_of(n))))
            return false;
    }
    cl_clog(log, ACT, 0, CNF, "Package %s is already running on all requested nodes\n",
            name_of(p));
    return true;
}

enum Pass { START, DEFER, FAIL };

// Dependee check of one package on one node for the passes: START when
// all are up, DEFER when the down ones are named but not processed yet,
// FAIL (reported with msg) when one is not named.
Pass dependees_ready(cl *c, pkg *p, cf_node *node, const char *const *pkgs, int npkgs,
                     const char *msg, cl_clogh *log)
{
    char down[CF_DEP_TEXT_MAX] = "";
    if (check_dependees_up(c, p, node, down, sizeof down, log) == 0)
        return START;
    char missing[CF_DEP_TEXT_MAX] = "";
    if (names_not_specified(pkgs, npkgs, down, missing, sizeof missing) != 0) {
        cl_clog(log, EXT, 0, CNF, msg, name_of(p), missing);
        return FAIL;
    }
    return is_dependee_processed(down, c, pkgs, npkgs, log) ? START : DEFER;
}

// Preview: the flags of a simulated start, in memory only.
int simulate(cl *c, const char *const *pkgs, int npkgs, const char *const *nodes, int nnodes,
             int any_node, cl_clogh *log)
{
    if (cf_pe_run_adjust_c_cl(c, log) != 0)
        return -1;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (p->flags & CF_PACKAGE_SWITCHING) {
            cl_clog(log, EVT, 3, CNF, "Package %s is already enabled\n", name_of(p));
        } else {
            p->flags |= CF_PACKAGE_SWITCHING;
            if (nnodes > 0)
                for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
                    pn->flags &= ~uint32_t{CF_PACKAGE_NODE_SWITCHING};
        }
        bool multi = cf_pkg_is_multi_node(p);
        if (nnodes > 0) {
            for (int j = 0; j < nnodes; j++) {
                cf_node *n = cf_lookup_node_by_name(c, nodes[j]);
                cf_p_node *pn = n != nullptr ? cf_lookup_p_node(p, id_of(n)) : nullptr;
                if (pn == nullptr)
                    continue;
                pn->flags |= CF_PACKAGE_NODE_SWITCHING;
                if (multi)
                    pn->flags &= ~uint32_t{CF_PACKAGE_NODE_HALTED};
            }
        } else if (multi) {
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
                pn->flags &= ~uint32_t{CF_PACKAGE_NODE_HALTED};
        } else if (cf_pkg_is_failover(p) && any_node) {
            for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                if (ntohl(pn->node.node_id) == p->viable_node_id)
                    pn->flags |= CF_PACKAGE_NODE_SWITCHING;
                else
                    pn->flags &= ~uint32_t{CF_PACKAGE_NODE_SWITCHING};
            }
        }
    }
    return cf_pe_run_setup_node_availability(c, 1, log);
}

} // namespace

int check_dependees_up(cl *c, pkg *p, cf_node *node, char *text, size_t size, cl_clogh *)
{
    if (text != nullptr && size > 0)
        text[0] = '\0';
    int result = 0;
    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
        if (!needs_up(d))
            continue;
        pkg *dee = cf_lookup_package(c, ntohl(d->dep.pkg_id));
        if (dee == nullptr)
            continue;
        bool up;
        if (cf_pkg_is_failover(dee))
            up = (dee->flags & (CF_PACKAGE_UP | CF_PACKAGE_DETACHED)) != 0;
        else
            up = node != nullptr && entry_up(cf_lookup_p_node(dee, id_of(node)));
        if (!up) {
            result = -1;
            append_word(text, size, name_of(dee), strlen(name_of(dee)));
        }
    }
    return result;
}

int names_not_specified(const char *const *names, int count, const char *text, char *out,
                        size_t size)
{
    if (out != nullptr && size > 0)
        out[0] = '\0';
    int result = 0;
    each_word(text, [&](const char *w, size_t len) {
        if (!in_names(names, count, w, len)) {
            result = -1;
            append_word(out, size, w, len);
        }
    });
    return result;
}

int is_dependee_processed(const char *text, cl *c, const char *const *names, int count,
                          cl_clogh *)
{
    int done = 1;
    each_word(text, [&](const char *w, size_t len) {
        if (!in_names(names, count, w, len))
            return;
        std::string name(w, len);
        pkg *p = cf_lookup_package_by_name(c, name.c_str());
        if (p != nullptr && !(p->flags & CF_PACKAGE_PROCESSED))
            done = 0;
    });
    return done;
}

void get_down_dependees_deep(cl *c, pkg *p, cf_node *node, pkg **array, int size, cl_clogh *log)
{
    bool running;
    if (!cf_pkg_is_failover(p) && node != nullptr) {
        cf_p_node *pn = cf_lookup_p_node(p, id_of(node));
        running = pn == nullptr || entry_up(pn);
    } else {
        running = (p->flags & (CF_PACKAGE_UP | CF_PACKAGE_DETACHED)) != 0;
    }
    if (running)
        return;
    int i = 0;
    for (; i < size && array[i] != nullptr; i++)
        if (array[i] == p)
            return; // entered already: its dependees are being followed
    if (i == size)
        return;
    array[i] = p;
    for (cf_p_dep *d : cf_each<cf_p_dep>(p->deps)) {
        if (!needs_up(d))
            continue;
        pkg *dee = cf_lookup_package(c, ntohl(d->dep.pkg_id));
        if (dee != nullptr)
            get_down_dependees_deep(c, dee, node, array, size, log);
    }
}

int check_required_dependees(cl *c, const char *const *pkgs, int npkgs,
                             const char *const *nodes, int nnodes, int any_node, cl_clogh *log)
{
    int size = static_cast<int>(c->pkgs.count);
    std::vector<pkg *> array(static_cast<size_t>(size > 0 ? size : 1), nullptr);
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (cf_pkg_is_failover(p)) {
            if (is_up(p) || is_package_in_maintenance(p) || (p->flags & CF_PACKAGE_MAINTENANCE))
                continue;
            cf_node *from = nnodes > 0 ? first_named(c, nodes, nnodes) : cf_lookup_local_node(c);
            if (nnodes == 0 && !any_node && !node_up(from)) {
                cl_clog(log, EXT, 0, CNF, "Unable to run package %s on node %s. \nNode %s is not up. \n",
                        name_of(p), name_of(from), name_of(from));
                return -1;
            }
            get_down_dependees_deep(c, p, from, array.data(), size, log);
        } else if (nnodes > 0) {
            for (int j = 0; j < nnodes; j++) {
                cf_node *n = cf_lookup_node_by_name(c, nodes[j]);
                if (n != nullptr && !entry_up(cf_lookup_p_node(p, id_of(n))))
                    get_down_dependees_deep(c, p, n, array.data(), size, log);
            }
        } else if (!is_up(p)) {
            get_down_dependees_deep(c, p, nullptr, array.data(), size, log);
        }
    }
    int result = 0;
    char list[CF_DEP_TEXT_MAX] = "";
    for (pkg *q : array) {
        if (q == nullptr)
            break;
        if (!in_names(pkgs, npkgs, name_of(q), strlen(name_of(q)))) {
            result = -1;
            append_word(list, sizeof list, name_of(q), strlen(name_of(q)));
        }
    }
    if (result != 0)
        cl_clog(log, EXT, 0, CNF,
                "Unable to execute command. Dependency on the following packages not met:\n%s\n",
                list);
    return result;
}

int check_dependencies_and_dependees_in_maintanence(cl *c, pkg *p, cl_clogh *log)
{
    int r = check_dr_dependencies(name_of(p), nullptr, CF_DR_FARVALE, log);
    if (r != 0) {
        cl_clog(log, EVT, 0, CNF, "Error: Cannot start package %s: Disallowed by the %s product\n",
                name_of(p), CF_DR_FARVALE);
        return r;
    }
    if (cf_check_dependees_in_maintenance(c, p) && !is_package_in_maintenance(p)) {
        cl_clog(log, EVT, 0, CNF,
                "Error: Cannot start package %s: One or more of the packages that it depends on "
                "is in maintenance mode, whereas the package itself is not.\n",
                name_of(p));
        return -1;
    }
    return 0;
}

int check_update_pkg_run_op_result(pkg_op_result *r)
{
    bool started = r->answer == CF_RESULT_SUCCESS ||
                   (cf_pkg_is_multi_node(r->p) && r->result == EACCES);
    if (!started) {
        if (r->per_node)
            cl_clog(r->log, ACT, 0, CNF, "Unable to run package %s on node %s\n", name_of(r->p),
                    name_of(r->node));
        r->outcome = -1;
        return r->outcome;
    }
    for (cf_p_node *pn : cf_each<cf_p_node>(r->p->nodes))
        if (r->node == nullptr || ntohl(pn->node.node_id) == id_of(r->node))
            cf_set_pkg_node_state(pn, CF_PACKAGE_NODE_UP);
    cf_set_pkg_state(r->p, CF_PACKAGE_UP);
    if (r->answer == CF_RESULT_SUCCESS) {
        if (r->node != nullptr)
            cl_clog(r->log, ACT, 0, CNF, "Successfully started package %s on node %s\n",
                    name_of(r->p), name_of(r->node));
        else
            cl_clog(r->log, ACT, 0, CNF, "Successfully started package %s\n", name_of(r->p));
    }
    r->outcome = 0;
    return 0;
}

int run_pkg_on_node(cl_com_handle *h, cl *c, pkg *p, cf_node *node, const char *audit,
                    const yo *env, cl_clogh *log)
{
    int r = check_dependencies_and_dependees_in_maintanence(c, p, log);
    if (r != 0)
        return r;
    r = check_dr_dependencies(name_of(p), name_of(node), CF_DR_SPANVALES, log);
    if (r != 0) {
        cl_clog(log, EVT, 0, CNF,
                "Error: Cannot start package %s: on node %s. Disallowed by the %s product\n",
                name_of(p), name_of(node), CF_DR_SPANVALES);
        return r;
    }
    cl_clog(log, ACT, 0, CNF, "Running package %s on node %s\n", name_of(p), name_of(node));
    StartArgs args{h, name_of(node), name_of(p), env, audit, log};
    cf_pkg_request_outcome o{};
    cf_pkg_request_loop(h, name_of(p), name_of(node), "run", "running", send_start, &args, &o,
                        log);
    pkg_op_result res{c, p, node, log, o.answer, o.result, "run", 0, 0, h, o.detail, 0};
    if (check_update_pkg_run_op_result(&res) == 0)
        return 0;
    if (o.result == EACCES) {
        // The daemon reports the package running already; the detail names its node.
        cl_clog(log, ACT, 4, CNF, "Package %s is currently running on node_id %d.\n", name_of(p),
                o.detail);
        cf_node *on = o.detail > 0 ? cf_lookup_node(c, static_cast<uint32_t>(o.detail)) : nullptr;
        cf_p_node *pn = on != nullptr ? cf_lookup_p_node(p, id_of(on)) : nullptr;
        if (pn != nullptr) {
            cl_clog(log, ACT, 0, CNF, "Package %s is currently running on node %s.\n", name_of(p),
                    name_of(on));
            cf_set_pkg_node_state(pn, CF_PACKAGE_NODE_UP);
            cf_set_pkg_state(p, CF_PACKAGE_UP);
        } else {
            cl_clog(log, ACT, 0, CNF,
                    "Check the syslog and pkg log files for more detailed information\n");
        }
        return 0;
    }
    cl_clog(log, ACT, 0, CNF, "Unable to run package %s on node %s\n", name_of(p), name_of(node));
    cl_clog(log, ACT, 0, CNF, "Check the syslog and pkg log files for more detailed information\n");
    return -1;
}

int cf_run_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
               int any_node, const char *audit, const yo *env, cl_clogh *log)
{
    const char *one[] = {name_of(p)};
    int r = cf_verify_package_and_node_names(c, one, 1, nodes, nnodes, 0, log, any_node);
    if (r != 0)
        return r;
    if (p->flags2 & CF_PACKAGE_HALT_ABORTED) {
        cl_clog(log, EVT, 0, CNF,
                "Cannot run package %s while it is in halt_aborted state. Halt the package first "
                "before trying to run it.\n",
                name_of(p));
        return -1;
    }
    pkg *excl = nullptr;
    if (cf_check_excl_dependees_in_abort(c, p, &excl, 0, log)) {
        cl_clog(log, EVT, 0, CNF,
                "Cannot run the package %s while its mutually exclusive \npackage %s is in the "
                "halt_aborted state.\n",
                name_of(p), name_of(excl));
        return -1;
    }
    if (cf_pkg_is_detached(p, c, nodes, nnodes, log)) {
        cl_clog(log, EVT, 0, CNF,
                "Cannot run package %s while it is running in the cluster in detached mode.\n",
                name_of(p));
        cl_clog(log, EVT, 0, CNF, "Use hxpkgstop to halt the package first before trying to run it.\n");
        return -1;
    }
    if (!cf_pkg_is_failover(p)) {
        const char *oldest = cf_get_oldest_hm_version(c);
        int r = oldest != nullptr && version_compare(oldest, "A.11.20.00") >= 0
                    ? run_multi_pkg_parallel(h, c, p, nodes, nnodes, audit, log)
                    : run_multi_pkg(h, c, p, nodes, nnodes, audit, log);
        return r == EACCES ? 0 : r;
    }
    cf_node *target = any_node ? cf_lookup_node(c, p->viable_node_id)
                      : nnodes > 0 ? first_named(c, nodes, nnodes)
                                   : cf_lookup_local_node(c);
    if (target == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Unable to run package %s: no node was chosen for it.\n", name_of(p));
        return -1;
    }
    if (!(p->flags & CF_PACKAGE_MAINTENANCE)) {
        char down[CF_DEP_TEXT_MAX] = "";
        if (check_dependees_up(c, p, target, down, sizeof down, log) != 0) {
            cl_clog(log, ACT, 0, CNF,
                    "Unable to run package %s on node %s \nDependencies on the following "
                    "package(s) are not met:\n%s\n",
                    name_of(p), name_of(target), down);
            errno = EBUSY;
            return -1;
        }
    }
    r = run_pkg_on_node(h, c, p, target, audit, env, log);
    if (r != 0 && errno == EACCES)
        return 0;
    return r;
}

int cf_run_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                const char *const *nodes, int nnodes, int any_node, const char *audit,
                int preview, const yo *env, cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes, 0, log, any_node);
    if (r != 0)
        return r;
    r = check_required_dependees(c, pkgs, npkgs, nodes, nnodes, any_node, log);
    if (r != 0)
        return r;
    cf_node *local = cf_lookup_local_node(c);
    if (local == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                "Unable to run packages: the local node is not in the cluster configuration.\n");
        errno = ENXIO;
        return -1;
    }
    std::vector<const char *> to_check;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p != nullptr && !is_package_in_maintenance(p))
            to_check.push_back(pkgs[i]);
    }
    if (!to_check.empty()) {
        std::vector<uint32_t> ids = cf_rec::ids_of(c, nodes, nnodes);
        int v = cf_pe_run_validate_runpkg(c, id_of(local), nnodes > 0 ? ids.data() : nullptr,
                                          nnodes, to_check.data(), static_cast<int>(to_check.size()),
                                          any_node, log);
        cl_clog(log, ACT, 3, CNF, "cf_pe_validate_runpkg returned %d\n", v);
        if (v != 0) {
            if (errno != ENOSYS)
                errno = EBUSY;
            return -1;
        }
    }
    if (preview && simulate(c, pkgs, npkgs, nodes, nnodes, any_node, log) != 0)
        return -1;
    for (int i = 0; i < npkgs; i++)
        if (pkg *p = cf_lookup_package_by_name(c, pkgs[i]))
            p->flags &= ~uint32_t{CF_PACKAGE_PROCESSED};

    for (bool deferred = true; deferred;) {
        deferred = false;
        bool progress = false;
        for (int i = 0; i < npkgs; i++) {
            pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
            if (p == nullptr || (p->flags & CF_PACKAGE_PROCESSED))
                continue;
            if (already_running(c, p, nodes, nnodes, any_node, log)) {
                p->flags |= CF_PACKAGE_PROCESSED;
                progress = true;
                continue;
            }
            bool maint = (p->flags & CF_PACKAGE_MAINTENANCE) || is_package_in_maintenance(p);
            Pass pass = START;
            if (cf_pkg_is_failover(p)) {
                cf_node *target;
                if (any_node && !(p->flags & CF_PACKAGE_DETACHED)) {
                    target = cf_lookup_node(c, p->viable_node_id);
                    if (p->viable_node_id == 0 || target == nullptr) {
                        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                                "Unable to run package %s: no node was chosen for it.\n",
                                name_of(p));
                        return -1;
                    }
                } else {
                    target = nnodes > 0 ? first_named(c, nodes, nnodes) : local;
                    if (nnodes == 0 && !node_up(local)) {
                        cl_clog(log, EXT, 0, CNF,
                                "Unable to run package %s on node %s. \nNode %s is not up. \n",
                                name_of(p), name_of(local), name_of(local));
                        return -1;
                    }
                }
                if (!maint)
                    pass = dependees_ready(c, p, target, pkgs, npkgs,
                                           "Unable to run package %s\nDependee package(s) must be "
                                           "run first:\n%s\n",
                                           log);
            } else if (!maint) {
                for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                    cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
                    if (n == nullptr)
                        continue;
                    bool wanted = nnodes > 0 ? in_names(nodes, nnodes, name_of(n), strlen(name_of(n)))
                                             : node_up(n);
                    if (!wanted)
                        continue;
                    char down[CF_DEP_TEXT_MAX] = "";
                    if (check_dependees_up(c, p, n, down, sizeof down, log) == 0)
                        continue;
                    char missing[CF_DEP_TEXT_MAX] = "";
                    if (nnodes > 0 &&
                        names_not_specified(pkgs, npkgs, down, missing, sizeof missing) != 0) {
                        cl_clog(log, EXT, 0, CNF,
                                "Unable to run package %s\nThe following dependency package(s) "
                                "must be run first:\n%s\n",
                                name_of(p), missing);
                        pass = FAIL;
                        break;
                    }
                    if (!is_dependee_processed(down, c, pkgs, npkgs, log))
                        pass = DEFER;
                }
            }
            if (pass == FAIL)
                return -1;
            if (pass == DEFER) {
                deferred = true;
                continue;
            }
            if (!preview) {
                r = cf_run_pkg(h, c, p, nodes, nnodes, any_node, audit, env, log);
                if (r != 0)
                    return r;
            }
            p->flags |= CF_PACKAGE_PROCESSED;
            progress = true;
        }
        if (deferred && !progress) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF,
                    "Unable to run packages: their dependencies wait on each other.\n");
            errno = EDEADLK;
            return -1;
        }
    }
    if (preview && cf_pe_run_eval(c, stdout, log) != 0)
        return -1;
    return 0;
}
