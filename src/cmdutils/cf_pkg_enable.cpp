// Enabling switching of several packages and clearing their
// online-modification-failed flag (see cf_pkg_enable.h).
#include "cmdutils/cf_pkg_enable.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>

#include <set>
#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_result.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/cf_pkg_verify.h"
#include "cmdutils/cf_yo_reply.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "utils/core/hm_version.h"

#define CNF CL_MOD_CNF
#define EVT CL_LOG_EVENT
#define EXT CL_LOG_EXTERNAL_ERROR
#define INT CL_LOG_INTERNAL_ERROR

namespace {

// "Not set yet" values of the parallel requests.
constexpr int kNoCmdError = -66;
constexpr int kNoPkgError = -77;
constexpr int kNoPkgStatus = -55;

// The release from which every node takes the parallel enable.
constexpr const char kParallelEnableRelease[] = "A.12.00.00";

bool verbose_on(unsigned verbose)
{
    return (verbose & ~CF_PKG_SWITCH_QUIET_BITS) != 0;
}

const char *text_of(yo *map, const char *key)
{
    return cf_yo::text(map, key);
}

int int_of(yo *map, const char *key, int def)
{
    return cf_yo::number(map, key, def);
}

std::vector<yo *> packages_of(yo *top)
{
    return cf_yo::maps(top, "packages");
}

yo *start_request(const char *audit)
{
    yo *r = yo_map_create();
    yo_set_string(r, "audit_msg", audit != nullptr ? audit : "");
    yo_set_int(r, "cmd_error", kNoCmdError);
    yo_set_int(r, "reply_expected", 0);
    return r;
}

void add_package(yo *list, const pkg *p)
{
    yo *m = yo_map_create();
    yo_set_string(m, "package_name", p->pkg.pkg_name);
    yo_set_ubit32(m, "package_id", ntohl(p->pkg.pkg_id));
    yo_set_int(m, "pkg_error", kNoPkgError);
    yo_set_int(m, "pkg_status", kNoPkgStatus);
    yo_list_append(list, m);
}

struct Kind {
    int (*send)(cl_com_handle *, const yo *, yo **, cl_clogh *);
    const char *op;
    const char *state;
    void (*apply)(pkg *);
    void (*report)(yo *pkgmap, int cmd_error, cl_clogh *log);
};

// A command-level error stands for every package's own answer, in the
// reports as in the evaluation.
void report_enable(yo *m, int cmd_error, cl_clogh *log)
{
    const char *name = text_of(m, "package_name");
    int e = cmd_error != kNoCmdError ? cmd_error : int_of(m, "pkg_error", kNoPkgError);
    if (e != 0 && e != 17)
        syslog(LOG_INFO, "Request to enable package %s failed\n", name ? name : "");
    else
        cl_clog(log, EVT, 0, CNF, "Successfully enabled package %s\n", name ? name : "");
}

void report_clear(yo *m, int cmd_error, cl_clogh *log)
{
    const char *name = text_of(m, "package_name");
    int s = cmd_error != kNoCmdError ? cmd_error : int_of(m, "pkg_status", kNoPkgStatus);
    if (s != 0 && s != 17)
        syslog(LOG_INFO, "Request to clear online modification failed flag for package %s failed\n",
               name ? name : "");
    else
        cl_clog(log, EVT, 0, CNF, "Successfully cleared online modification failed flag for package %s\n",
                name ? name : "");
}

const Kind kEnable = {cln_pkg_parallel_switch_enable, "enable", "enabled",
                      [](pkg *p) { p->flags |= CF_PACKAGE_SWITCHING; }, report_enable};
const Kind kClear = {cln_pkg_reconfig_failed_clear, "clear reconfig fail", "reconfig fail flag cleared",
                     [](pkg *p) { p->online_reconfig_failed = 0; }, report_clear};

struct Eval {
    cl *c;
    cl_clogh *log;
    const std::set<std::string> &requested;
    int cmd_error;
    int interp;
};

void evaluate(const Kind &k, Eval &e, yo *m)
{
    const char *name = text_of(m, "package_name");
    if (name == nullptr || e.requested.count(name) == 0) {
        cl_clog(e.log, INT, 0, CNF, "Reply names package %s, which was not in the request\n",
                name ? name : "(none)");
        return;
    }
    int perr, status;
    if (e.cmd_error == kNoCmdError) {
        perr = int_of(m, "pkg_error", kNoPkgError);
        status = int_of(m, "pkg_status", kNoPkgStatus);
    } else {
        perr = status = e.cmd_error;
    }
    if (perr == 1)
        status = perr;
    int answer = check_command_operation_result(name, nullptr, k.op, k.state, status, perr, e.log);
    pkg *p = cf_lookup_package_by_name(e.c, name);
    if (answer == CF_RESULT_SUCCESS && p != nullptr)
        k.apply(p);
    e.interp |= answer;
}

std::set<std::string> names_of(yo *request)
{
    std::set<std::string> out;
    for (yo *m : packages_of(request))
        if (const char *n = text_of(m, "package_name"))
            out.insert(n);
    return out;
}

int request_loop(const Kind &k, cl_com_handle *h, cl *c, yo *request, cl_clogh *log)
{
    const std::set<std::string> requested = names_of(request);
    yo *reply = nullptr;
    int interp = CF_RESULT_RETRY;
    int cmd_error = kNoCmdError;
    for (int tries = 0; interp == CF_RESULT_RETRY && tries < CF_PKG_REQUEST_TRIES;) {
        yo_delete(&reply);
        int r = cf_peer_result(h, k.send(h, request, &reply, log));
        Eval e{c, log, requested, r, CF_RESULT_RETRY};
        if (reply != nullptr) {
            e.cmd_error = int_of(reply, "cmd_error", kNoCmdError);
            e.interp = CF_RESULT_SUCCESS;
            std::set<std::string> answered;
            for (yo *m : packages_of(reply)) {
                evaluate(k, e, m);
                if (const char *n = text_of(m, "package_name"))
                    answered.insert(n);
            }
            // A package the reply leaves out was not done.
            for (const std::string &n : requested)
                if (answered.count(n) == 0) {
                    cl_clog(log, INT, 0, CNF, "Reply has no answer for package %s\n", n.c_str());
                    e.interp |= CF_RESULT_FAILURE;
                }
        } else {
            for (yo *m : packages_of(request))
                evaluate(k, e, m);
        }
        interp = e.interp;
        cmd_error = e.cmd_error;
        if (interp == CF_RESULT_RETRY) {
            cln_sleep(CF_PKG_REQUEST_RETRY_S);
            tries++;
        }
    }
    if (interp == CF_RESULT_SUCCESS) {
        yo_delete(&reply);
        return 0;
    }
    for (yo *m : packages_of(reply != nullptr ? reply : request))
        k.report(m, cmd_error, log);
    yo_delete(&reply);
    return -1;
}

void clear_marks(cl *c, const char *const *pkgs, int npkgs)
{
    for (int i = 0; i < npkgs; i++)
        if (pkg *p = cf_lookup_package_by_name(c, pkgs[i]))
            p->flags &= ~uint32_t(CF_PACKAGE_ENABLE_HANDLED);
}

// The named packages in priority order, each marked as taken.
std::vector<pkg *> in_priority_order(cl *c, const char *const *pkgs, int npkgs, cl_clogh *log)
{
    clear_marks(c, pkgs, npkgs);
    std::vector<pkg *> out;
    while (pkg *p = cf_get_next_pri_pkg(c, pkgs, npkgs, log)) {
        p->flags |= CF_PACKAGE_ENABLE_HANDLED;
        out.push_back(p);
    }
    return out;
}

} // namespace

int cf_enable_pkg_yo(cl_com_handle *h, cl *c, yo *request, const char *, cl_clogh *log)
{
    return request_loop(kEnable, h, c, request, log);
}

int cf_clear_reconfig_failed_pkgs_yo(cl_com_handle *h, cl *c, yo *request, const char *,
                                     cl_clogh *log)
{
    return request_loop(kClear, h, c, request, log);
}

int cf_enable_pkgs_yo(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                      unsigned verbose, const char *audit, int preview, cl_clogh *log)
{
    bool v = verbose_on(verbose);
    std::vector<pkg *> order = in_priority_order(c, pkgs, npkgs, log);
    if (preview) {
        cf_pe_eval(c, stdout, log);
        return 0;
    }
    yo *request = start_request(audit);
    yo *list = yo_list_create();
    for (pkg *p : order) {
        if (v)
            cl_clog(log, EVT, 0, CNF, "Enabling switching for package %s\n", p->pkg.pkg_name);
        add_package(list, p);
    }
    yo_map_set(request, "packages", list);
    int rc = cf_enable_pkg_yo(h, c, request, audit, log);
    if (rc == 0 && v)
        for (pkg *p : order)
            cl_clog(log, EVT, 0, CNF, "Successfully enabled package %s\n", p->pkg.pkg_name);
    yo_delete(&request);
    return rc == 0 ? 0 : 1;
}

int cf_enable_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs, unsigned verbose,
                   const char *audit, int preview, cl_clogh *log)
{
    bool v = verbose_on(verbose);
    for (pkg *p : in_priority_order(c, pkgs, npkgs, log)) {
        if (preview)
            continue;
        if (v)
            cl_clog(log, EVT, 0, CNF, "Enabling switching for package %s\n", p->pkg.pkg_name);
        if (cf_enable_pkg(h, c, p, audit, log) != 0)
            return 1;
        if (v)
            cl_clog(log, EVT, 0, CNF, "Successfully enabled package %s\n", p->pkg.pkg_name);
    }
    if (preview)
        cf_pe_eval(c, stdout, log);
    return 0;
}

int cf_enable_pkgs_node_switching(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                  const char *const *nodes, int nnodes, unsigned verbose,
                                  const char *audit, int preview, cl_clogh *log)
{
    bool v = verbose_on(verbose);
    for (pkg *p : in_priority_order(c, pkgs, npkgs, log)) {
        for (int i = 0; i < nnodes; i++) {
            cf_node *n = cf_lookup_node_by_name(c, nodes[i]);
            if (n == nullptr) {
                cl_clog(log, EXT, 0, CNF, "%s is not a configured node name\n", nodes[i]);
                return -1;
            }
            if (preview)
                continue;
            if (v)
                cl_clog(log, EVT, 0, CNF, "Enabling node %s for switching of package %s\n", nodes[i],
                        p->pkg.pkg_name);
            int r = cf_enable_node(h, c, n, p, audit, log);
            if (r == 0) {
                if (v)
                    cl_clog(log, EVT, 0, CNF, "Successfully enabled package %s to run on node %s\n",
                            p->pkg.pkg_name, nodes[i]);
            } else if (r != 17) {
                return 1;
            }
        }
    }
    if (preview)
        cf_pe_eval(c, stdout, log);
    return 0;
}

int cf_enable_pkgs_ver2(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                        const char *const *nodes, int nnodes, unsigned verbose, const char *audit,
                        int preview, cl_clogh *log)
{
    int r = cf_can_pkgs_be_enabled(h, c, pkgs, npkgs, nodes, nnodes, preview, log);
    if (r != 0)
        return r;
    int rc;
    if (nnodes > 0) {
        rc = cf_enable_pkgs_node_switching(h, c, pkgs, npkgs, nodes, nnodes, verbose, audit, preview, log);
    } else {
        const char *oldest = cf_get_oldest_hm_version(c);
        if (oldest != nullptr && version_compare(oldest, kParallelEnableRelease) >= 0)
            return cf_enable_pkgs_yo(h, c, pkgs, npkgs, verbose, audit, preview, log);
        rc = cf_enable_pkgs(h, c, pkgs, npkgs, verbose, audit, preview, log);
    }
    if (rc != 0) {
        syslog(LOG_INFO, "%s failed\n", audit != nullptr ? audit : "");
        return 1;
    }
    return 0;
}

int cf_clear_reconfig_failed_pkgs(cl_com_handle *h, cl *c, const char *const *pkgs, int npkgs,
                                  const char *const *nodes, int nnodes, unsigned verbose,
                                  const char *audit, cl_clogh *log)
{
    int r = cf_verify_package_and_node_names(c, pkgs, npkgs, nodes, nnodes, CF_OP_RESET_ONLINE_MOD_FAILED,
                                             log, 0);
    if (r != 0)
        return r;
    bool v = verbose_on(verbose);
    yo *request = start_request(audit);
    yo *list = yo_list_create();
    std::vector<pkg *> sent;
    for (int i = 0; i < npkgs; i++) {
        pkg *p = cf_lookup_package_by_name(c, pkgs[i]);
        if (p == nullptr)
            continue;
        if (p->online_reconfig_failed == 0) {
            cl_clog(log, EVT, 0, CNF, "Package %s online reconfiguration failed flag is already cleared.\n",
                    p->pkg.pkg_name);
            continue;
        }
        add_package(list, p);
        sent.push_back(p);
        if (v)
            cl_clog(log, EVT, 0, CNF, "Clearing online reconfiguration failed flag for package %s",
                    p->pkg.pkg_name);
    }
    yo_map_set(request, "packages", list);
    int rc = 1;
    if (!sent.empty() && cf_clear_reconfig_failed_pkgs_yo(h, c, request, audit, log) == 0) {
        rc = 0;
        if (v)
            for (pkg *p : sent)
                cl_clog(log, EVT, 0, CNF,
                        "Successfully cleared online reconfiguration failed flag for package %s\n",
                        p->pkg.pkg_name);
    }
    yo_delete(&request);
    return rc;
}
