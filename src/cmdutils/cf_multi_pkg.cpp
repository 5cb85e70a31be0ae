// Multi-node package start and halt (see cf_multi_pkg.h).
#include "cmdutils/cf_multi_pkg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <string.h>

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_halt_pkg.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_status.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/cf_rec_names.h"
#include "cmdutils/cf_yo_reply.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/genres_criteria.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo_text.h"

#define CNF CL_MOD_CNF
#define ACT CL_LOG_ACTION
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

namespace {

using cf_rec::name_of;
using cf_rec::id_of;
using cf_rec::is_up;

constexpr int kNoCmdError = -66;
constexpr int kNoPkgError = -77;
constexpr int kNoStatus = -99;
constexpr int kNoNodePkgError = -88;
constexpr int kTextMax = 4096;

// Package errors of a halt reply: a package in transition depends on this
// one (retry), and "try again".
constexpr int kPkgErrorDependentBusy = 11;
constexpr int kPkgErrorTryAgain = 114;

bool named(const char *const *nodes, int nnodes, const cf_node *n)
{
    for (int i = 0; i < nnodes; i++)
        if (strcmp(nodes[i], name_of(n)) == 0)
            return true;
    return false;
}

cf_p_node *next_entry(pkg *p, cf_p_node *pn)
{
    return pn == nullptr ? reinterpret_cast<cf_p_node *>(p->nodes.first)
                         : reinterpret_cast<cf_p_node *>(pn->link.next);
}

// "Running package p on node n" for each node of each package.
void print_progress(yo *request, const char *verb, cl_clogh *log)
{
    for (yo *pm : cf_yo::maps(request, "packages")) {
        const char *pname = cf_yo::text(pm, "package_name");
        for (yo *nm : cf_yo::maps(pm, "nodes")) {
            const char *nname = cf_yo::text(nm, "node_name");
            if (nname != nullptr)
                cl_clog(log, ACT, 0, CNF, "%s package %s on node %s\n", verb, pname ? pname : "", nname);
            else
                cl_clog(log, ACT, 0, CNF, "%s package %s\n", verb, pname ? pname : "");
        }
    }
}

// What the request named: package names, and (package name, node id).
struct Asked {
    std::set<std::string> pkgs;
    std::set<std::pair<std::string, uint32_t>> nodes;
};

Asked asked_of(yo *request)
{
    Asked a;
    for (yo *pm : cf_yo::maps(request, "packages")) {
        const char *pname = cf_yo::text(pm, "package_name");
        if (pname == nullptr)
            continue;
        a.pkgs.insert(pname);
        for (yo *nm : cf_yo::maps(pm, "nodes"))
            a.nodes.insert({pname, static_cast<uint32_t>(cf_yo::number(nm, "node_id", 0))});
    }
    return a;
}

// ---- evaluation of a reply (or of the request when no reply came)

struct Eval {
    cl_com_handle *h;
    cl *c;
    cl_clogh *log;
    bool run; // else halt
    const Asked &asked;
    int cmd_error;
    int request_result;
    int pkg_error = kNoPkgError; // of the last package evaluated
    int outcome = 0;
    std::set<std::pair<std::string, uint32_t>> answered{};
};

void evaluate_node(Eval &e, pkg *p, yo *nm)
{
    uint32_t id = static_cast<uint32_t>(cf_yo::number(nm, "node_id", 0));
    cf_node *n = cf_lookup_node(e.c, id);
    if (n == nullptr || e.asked.nodes.count({name_of(p), id}) == 0) {
        cl_clog(e.log, INT, 0, CNF, "Reply for package %s names node id %u, which was not in the request\n",
                name_of(p), id);
        return;
    }
    e.answered.insert({name_of(p), id});
    int32_t detail = 0;
    int code;
    if (e.cmd_error != kNoCmdError) {
        code = e.cmd_error;
    } else if (e.pkg_error != kNoPkgError) {
        code = e.pkg_error;
    } else {
        code = e.request_result | cf_yo::number(nm, "status", kNoStatus);
        int d = cf_yo::number(nm, "node_pkg_error", kNoNodePkgError);
        if (d != kNoNodePkgError)
            detail = d;
    }
    const char *nname = cf_yo::text(nm, "node_name");
    pkg_op_result r{};
    r.c = e.c;
    r.p = p;
    r.node = n;
    r.log = e.log;
    r.per_node = 1;
    r.result = code;
    r.detail = e.pkg_error;
    r.h = e.h;
    r.op = e.run ? "run" : "halt";
    r.answer = check_command_operation_result(name_of(p), nname ? nname : name_of(n), r.op,
                                              e.run ? "running" : "halted", code, detail, e.log);
    if (e.run)
        check_update_pkg_run_op_result(&r);
    else
        check_update_pkg_halt_op_result(&r);
    if (r.outcome != 0)
        e.outcome = -1;
}

void evaluate_package(Eval &e, yo *pm)
{
    const char *pname = cf_yo::text(pm, "package_name");
    pkg *p = pname != nullptr && e.asked.pkgs.count(pname) ? cf_lookup_package_by_name(e.c, pname) : nullptr;
    if (p == nullptr) {
        cl_clog(e.log, INT, 0, CNF, "Reply names package %s, which was not in the request\n",
                pname ? pname : "(none)");
        return;
    }
    e.pkg_error = cf_yo::number(pm, "pkg_error", kNoPkgError);
    for (yo *nm : cf_yo::maps(pm, "nodes"))
        evaluate_node(e, p, nm);
    if (!e.run && e.pkg_error == kPkgErrorTryAgain)
        cl_clog(e.log, ACT, 0, CNF, "Please, try again. Command might succeed if retry.\n");
}

// Evaluates the reply, or the request itself when none came. A node of
// the request that the reply leaves without an answer is not done: nothing
// says it started or halted.
void evaluate(Eval &e, yo *reply, yo *request)
{
    if (reply != nullptr)
        e.cmd_error = cf_yo::number(reply, "cmd_error", kNoCmdError);
    for (yo *pm : cf_yo::maps(reply != nullptr ? reply : request, "packages"))
        evaluate_package(e, pm);
    for (const auto &[pname, id] : e.asked.nodes) {
        if (e.answered.count({pname, id}) != 0)
            continue;
        cl_clog(e.log, INT, 0, CNF, "Reply for package %s has no answer for node id %u\n", pname.c_str(), id);
        e.outcome = -1;
    }
}

typedef int (*parallel_send_fn)(cl_com_handle *, const yo *, yo **, cl_clogh *);

// One send with the peer-result rule; a reply's reconfiguration or
// not-connected becomes the result.
int send_once(parallel_send_fn send, cl_com_handle *h, yo *request, yo **reply, cl_clogh *log)
{
    yo_delete(reply);
    int r = cf_peer_result(h, send(h, request, reply, log));
    if (*reply != nullptr) {
        int ce = cf_yo::number(*reply, "cmd_error", kNoCmdError);
        if (ce == 26 || ce == 107)
            r = ce;
    }
    return r;
}

} // namespace

yo *cf_parallel_request_new(pkg *p, const yo *env, const char *audit, yo **node_list)
{
    yo *top = yo_map_create();
    yo_set_string(top, "audit_msg", audit != nullptr ? audit : "");
    yo_set_int(top, "cmd_error", kNoCmdError);
    yo *m = yo_map_create();
    yo_set_string(m, "package_name", name_of(p));
    yo_set_ubit32(m, "package_id", ntohl(p->pkg.pkg_id));
    std::string env_text;
    if (env != nullptr) {
        size_t len = 0;
        char *t = yo_serialize(env, &len);
        if (t != nullptr) {
            env_text.assign(t, len);
            hm_free(t);
        }
    }
    yo_set_string(m, "environment", env_text.c_str());
    yo_set_string(m, "pkg_script", "");
    yo_set_int(m, "pkg_error", kNoPkgError);
    *node_list = yo_list_create();
    yo_map_set(m, "nodes", *node_list);
    yo *list = yo_list_create();
    yo_list_append(list, m);
    yo_map_set(top, "packages", list);
    return top;
}

void cf_parallel_request_add_node(yo *node_list, const cf_node *n)
{
    yo *m = yo_map_create();
    yo_set_string(m, "node_name", name_of(n));
    yo_set_ubit32(m, "node_id", id_of(n));
    yo_set_int(m, "status", kNoStatus);
    yo_set_int(m, "node_pkg_error", kNoNodePkgError);
    yo_list_append(node_list, m);
}

int cf_eval_parallel_reply(cl_com_handle *h, cl *c, int run, yo *request, yo *reply, int request_result,
                           int *pkg_error, cl_clogh *log)
{
    Asked asked = asked_of(request);
    Eval e{h, c, log, run != 0, asked, request_result, request_result};
    evaluate(e, reply, request);
    if (pkg_error != nullptr)
        *pkg_error = e.pkg_error;
    return e.outcome;
}

int should_pkg_run_on_node(cl *c, cf_p_node **cursor, cf_node **node, int nnodes, pkg *p,
                           const char *const *nodes, cl_clogh *log)
{
    char text[kTextMax];
    for (cf_p_node *pn = *cursor != nullptr ? *cursor : next_entry(p, nullptr); pn != nullptr;
         pn = next_entry(p, pn)) {
        cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
        if (n == nullptr)
            continue;
        if (nnodes > 0 && !named(nodes, nnodes, n))
            continue;
        if (!(n->flags & CF_NODE_CLUSTER_RUNNING)) {
            if (nnodes > 0)
                cl_clog(log, EXT, 0, CNF, "Unable to run package %s on node %s, the node is down\n",
                        name_of(p), name_of(n));
            continue;
        }
        if (pn->flags & CF_PACKAGE_NODE_UP) {
            cl_clog(log, ACT, 0, CNF, "Package %s is already running on node %s\n", name_of(p), name_of(n));
            continue;
        }
        if (!(pn->flags & CF_PACKAGE_NODE_SWITCHING)) {
            cl_clog(log, ACT, 0, CNF, "Unable to run package %s on node %s, the node switching is disabled\n",
                    name_of(p), name_of(n));
            continue;
        }
        if (genres_check_pkg_genres_availability_on_node(c->genres, name_of(p), name_of(n), 1, 2, log) != 0)
            continue;
        text[0] = '\0';
        if (check_dependees_up(c, p, n, text, sizeof text, log) != 0) {
            cl_clog(log, ACT, 0, CNF,
                    "Unable to run package %s on node %s .Dependencies on the following package(s) are not met:\n%s\n",
                    name_of(p), name_of(n), text);
            if (nnodes > 0)
                errno = EBUSY;
        }
        if (check_dr_dependencies(name_of(p), name_of(n), CF_DR_SPANVALES, log) != 0) {
            cl_clog(log, EVT, 0, CNF, "Error: Cannot start package %s: on node %s. Disallowed by the %s product\n",
                    name_of(p), name_of(n), CF_DR_SPANVALES);
            continue;
        }
        *cursor = pn;
        *node = n;
        return 0;
    }
    return -1;
}

int should_pkg_halt_on_node(cl *c, cf_p_node **cursor, cf_node **node, int nnodes, pkg *p,
                            const char *const *nodes, int *matched, cl_clogh *log)
{
    char text[kTextMax];
    errno = 0;
    for (cf_p_node *pn = *cursor != nullptr ? *cursor : next_entry(p, nullptr); pn != nullptr;
         pn = next_entry(p, pn)) {
        cf_node *n = cf_lookup_node(c, ntohl(pn->node.node_id));
        if (n == nullptr)
            continue;
        if (nnodes > 0) {
            if (*matched >= nnodes)
                return -1;
            if (!named(nodes, nnodes, n))
                continue;
            (*matched)++;
        }
        uint32_t f = pn->flags;
        if ((f & CF_PACKAGE_NODE_STATE_MASK) == (CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_HALTED) ||
            (f & CF_PACKAGE_NODE_UNKNOWN) || ((f & CF_PACKAGE_NODE_DOWN) && (n->flags & CF_NODE_DOWN))) {
            if (nnodes > 0)
                cl_clog(log, EVT, 0, CNF, "Package %s is already halted on node %s \n", name_of(p), name_of(n));
            continue;
        }
        if (f & (CF_PACKAGE_NODE_HALTING | CF_PACKAGE_NODE_WAIT_HALT | CF_PACKAGE_NODE_WAIT_FAIL |
                 CF_PACKAGE_NODE_FAILING)) {
            if (nnodes > 0)
                cl_clog(log, EVT, 0, CNF, "Warning: Package %s is already %son node %s \n", name_of(p),
                        cf_pkg_node_state_to_string(f), name_of(n));
            continue;
        }
        text[0] = '\0';
        if (cf_check_dependents_down(c, p, n, text, sizeof text, log) != 0) {
            cl_clog(log, EXT, 0, CNF, "Unable to halt package %s on node %s\nDependent package(s) must be halted first:\n%s\n",
                    name_of(p), name_of(n), text);
            errno = EBUSY;
            return -1;
        }
        *cursor = pn;
        *node = n;
        return 0;
    }
    return -1;
}

int run_pkg_on_nodes(cl_com_handle *h, cl *c, pkg *p, yo *request, cl_clogh *log)
{
    print_progress(request, "Running", log);
    yo *reply = nullptr;
    int r = 0;
    int interp = CF_RESULT_RETRY;
    for (int tries = 0; interp == CF_RESULT_RETRY && tries < CF_PKG_REQUEST_TRIES; tries++) {
        r = send_once(cln_pkg_parallel_start, h, request, &reply, log);
        interp = check_command_operation_result(name_of(p), nullptr, "run", "running", r, 0, log);
        if (interp == CF_RESULT_RETRY)
            cln_sleep(CF_PKG_REQUEST_RETRY_S);
    }
    int outcome = cf_eval_parallel_reply(h, c, 1, request, reply, r, nullptr, log);
    yo_delete(&reply);
    if (outcome != 0)
        cl_clog(log, ACT, 0, CNF, "Check the syslog and pkg log files for more detailed information\n");
    return outcome;
}

int halt_pkg_on_nodes(cl_com_handle *h, cl *c, pkg *p, yo *request, cl_clogh *log)
{
    print_progress(request, "Halting", log);
    yo *reply = nullptr;
    int r = 0;
    int result = -1;
    bool done = false;
    bool last_was_busy = false;
    for (int tries = 0; !done && tries < CF_PKG_REQUEST_TRIES; tries++) {
        r = send_once(cln_pkg_parallel_halt, h, request, &reply, log);
        last_was_busy = false;
        int interp = check_command_operation_result(name_of(p), nullptr, "halt", "halted", r, 0, log);
        if (interp == CF_RESULT_RETRY) {
            cln_sleep(CF_PKG_REQUEST_RETRY_S);
            continue;
        }
        int pkg_error = kNoPkgError;
        int outcome = cf_eval_parallel_reply(h, c, 0, request, reply, r, &pkg_error, log);
        if (pkg_error == kPkgErrorDependentBusy) {
            cl_clog(log, EXT, 0, CNF, "Retrying halt operation on package %s due to package error \n", name_of(p));
            last_was_busy = true;
            cln_sleep(CF_PKG_REQUEST_RETRY_S);
            continue;
        }
        result = outcome;
        done = true;
    }
    yo_delete(&reply);
    if (!done)
        result = last_was_busy || r == 0 ? -1 : r;
    if (result != 0)
        cl_clog(log, ACT, 0, CNF, "Check the syslog and pkg log files for more detailed information\n");
    return result;
}

int run_multi_pkg_parallel(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                           const char *audit, cl_clogh *log)
{
    if (cf_pkg_is_system_multi_node(p))
        return start_system_multinode_pkg(h, c, p, audit, log);
    if (!cf_validate_package_details(nullptr, audit, log))
        return -1;
    int r = check_dependencies_and_dependees_in_maintanence(c, p, log);
    if (r != 0)
        return r;
    yo *node_list = nullptr;
    yo *request = cf_parallel_request_new(p, nullptr, audit, &node_list);
    int chosen = 0;
    cf_p_node *cursor = nullptr;
    cf_node *n = nullptr;
    while (should_pkg_run_on_node(c, &cursor, &n, nnodes, p, nodes, log) == 0) {
        cf_parallel_request_add_node(node_list, n);
        chosen++;
        cursor = next_entry(p, cursor);
        if (cursor == nullptr)
            break;
    }
    if (chosen == 0) {
        yo_delete(&request);
        return -1;
    }
    int result = run_pkg_on_nodes(h, c, p, request, log);
    yo_delete(&request);
    if (nnodes == 0 || result == 0)
        result = is_up(p) ? 0 : -1;
    return result;
}

int run_multi_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                  const char *audit, cl_clogh *log)
{
    if (cf_pkg_is_system_multi_node(p))
        return start_system_multinode_pkg(h, c, p, audit, log);
    int result = 0;
    cf_p_node *cursor = nullptr;
    cf_node *n = nullptr;
    while (should_pkg_run_on_node(c, &cursor, &n, nnodes, p, nodes, log) == 0) {
        int r = run_pkg_on_node(h, c, p, n, audit, nullptr, log);
        if (r != 0 && nnodes > 0)
            result = r;
        cursor = next_entry(p, cursor);
        if (cursor == nullptr)
            break;
    }
    if (nnodes == 0)
        return is_up(p) ? 0 : -1;
    // Every named node must now run it.
    for (int i = 0; i < nnodes && result == 0; i++) {
        cf_node *nn = cf_lookup_node_by_name(c, nodes[i]);
        cf_p_node *pn = nn != nullptr ? cf_lookup_p_node(p, id_of(nn)) : nullptr;
        if (pn == nullptr || !(pn->flags & CF_PACKAGE_NODE_UP))
            result = -1;
    }
    return result;
}

int halt_multi_pkg_parallel(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                            const yo *env, const char *audit, cl_clogh *log)
{
    yo *node_list = nullptr;
    yo *request = cf_parallel_request_new(p, env, audit, &node_list);
    std::vector<cf_node *> detached;
    int maps = 0;
    int matched = 0;
    cf_p_node *cursor = nullptr;
    cf_node *n = nullptr;
    int result = 0;
    for (;;) {
        if (should_pkg_halt_on_node(c, &cursor, &n, nnodes, p, nodes, &matched, log) != 0) {
            // A dependent still up refuses the halt there: not done.
            if (errno == EBUSY)
                result = -1;
            break;
        }
        if (cf_pkg_is_detached_on_node(p, n, log)) {
            detached.push_back(n);
        } else {
            cf_parallel_request_add_node(node_list, n);
            maps++;
        }
        cursor = next_entry(p, cursor);
        if (cursor == nullptr)
            break;
    }
    if (maps > 0)
        result |= halt_pkg_on_nodes(h, c, p, request, log);
    yo_delete(&request);
    for (cf_node *d : detached)
        result |= cf_halt_pkg_on_node(h, c, p, d, env, audit, 0, log);
    return result;
}

int halt_multi_pkg(cl_com_handle *h, cl *c, pkg *p, const char *const *nodes, int nnodes,
                   const yo *env, const char *audit, cl_clogh *log)
{
    int result = 0;
    int matched = 0;
    cf_p_node *cursor = nullptr;
    cf_node *n = nullptr;
    for (;;) {
        if (should_pkg_halt_on_node(c, &cursor, &n, nnodes, p, nodes, &matched, log) != 0) {
            if (errno == EBUSY)
                result = -1;
            break;
        }
        int r = cf_halt_pkg_on_node(h, c, p, n, env, audit, 0, log);
        if (r != 0)
            result = r;
        cursor = next_entry(p, cursor);
        if (cursor == nullptr)
            break;
    }
    return result;
}

int start_system_multinode_pkg(cl_com_handle *h, cl *c, pkg *p, const char *audit, cl_clogh *log)
{
    int r = cf_enable_pkg(h, c, p, audit, log);
    if (r == -1 && errno == EEXIST)
        r = 0;
    if (r != 0)
        return r;
    uint32_t limit = ntohl(p->pkg.run_script_timeout);
    if (limit == 0)
        limit = CF_SMNP_START_WAIT_S;
    for (uint32_t waited = 0;; waited++) {
        int u = cf_update_package_status(h, c, p, log);
        if (u != 0 || (p->flags & CF_PACKAGE_UNKNOWN)) {
            cl_clog(log, EXT, 0, CNF, "Unable to retrieve package status for package %s\n", name_of(p));
            return u != 0 ? u : -1;
        }
        if (is_up(p) && !(p->flags & (CF_PACKAGE_STARTING | CF_PACKAGE_WAIT_START)))
            return 0;
        if (waited >= limit) {
            cl_clog(log, EXT, 0, CNF, "Package %s did not start within %u seconds\n", name_of(p), limit);
            errno = ETIMEDOUT;
            return -1;
        }
        cln_sleep(1);
    }
}
