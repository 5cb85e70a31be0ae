// The package commands: see hx_pkg_cmds.h. The commands check the command
// line, the caller's rights and what the cluster record shows of the
// packages; the dependency checks, the placement simulation and the
// requests to the cluster daemon are the client request library's
// (cf_run_pkgs, cf_halt_pkgs, the switching calls).
#include "cmd/hx_pkg_cmds.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "cdb/hm_sec_cdb.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmdutils/cf_halt_pkg.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_enable.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/cf_pkg_switch.h"
#include "cmdutils/cf_run_pkg.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg_modules.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/model/cf_pe.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo_text.h"

namespace {

constexpr int kGetFlags = 0x159500;
constexpr size_t kScriptBufMax = 1024;
constexpr size_t kExpandedMax = 820;
constexpr const char *kModIndexRelease = "A.12.00.00";
constexpr const char *kAbortHaltRelease = "A.11.20.10";
constexpr const char *kMaintenanceRelease = "A.11.19.00";
constexpr const char *kClearFlagRelease = "A.11.20.22";

const char *table_name(int id)
{
    const hx_cmd *c = get_cmd_from_op(id);
    return c != nullptr ? c->name : "?";
}

int usage_start()
{
    const char *n = table_name(HX_CMD_PKGSTART);
    fprintf(stderr, "usage: %s [-v] [-t] [[-a] | [-n node_name]]... package_name...\n", n);
    fprintf(stderr, "\tor: %s [-v] [-m module_name] [-e exclude_module_name] [-n node_name]package_name\n", n);
    return 1;
}

int usage_stop()
{
    const char *n = table_name(HX_CMD_PKGSTOP);
    fprintf(stderr, "usage: %s [-v] [-t] [-f] [-n node_name]... package_name...\n", n);
    fprintf(stderr, "\tor: %s [-v] [-s] [-f] [-n node_name]... package_name...\n", n);
    fprintf(stderr, "\tor: %s [-v] [-f] [-n node_name]... package_name...\n", n);
    return 1;
}

int usage_set()
{
    const char *n = table_name(HX_CMD_PKGSET);
    fprintf(stderr, "usage: %s [-v] {-e [-t] | -d} [-n node_name]...  package_name...\n", n);
    fprintf(stderr, "   or: %s [-v] [-n node_name]... -R -s service_name package_name\n", n);
    fprintf(stderr, "   or: %s [-v] [-m on -n node_name] package_name...\n", n);
    fprintf(stderr, "   or: %s [-v] [-m off] package_name...\n", n);
    fprintf(stderr, "   or: %s [-v] [-f] package_name...\n", n);
    return 1;
}

// The last word as typed: getopt may move operands behind "--" while it
// scans, so it is taken before the scan.
std::string last_word(int argc, char **argv)
{
    return argc >= 2 ? argv[argc - 1] : "";
}

bool bad_last(const char *, const std::string &last)
{
    if (last != "--" && last != "-")
        return false;
    fprintf(stderr, "%s: Bad option %s\n", Cmd_Name, last.c_str());
    return true;
}

// A -n beyond the record's room is a usage error, never a write past it.
bool add_node(std::vector<std::string> *nodes, const char *name)
{
    if (nodes->size() >= CMD_NODE_NAMES_MAX)
        return false;
    nodes->emplace_back(name);
    return true;
}

// The option scan of every package command, getopt reset first: -v and
// -n are the same in all of them; any other option goes to other(ch),
// which returns 0 to go on or the status that ends the scan. A -n beyond
// the record's room ends it with usage().
template <class Other>
int scan_options(int argc, char **argv, const char *optstring, int (*usage)(), int *verbose,
                 std::vector<std::string> *nodes, Other other)
{
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, optstring)) != -1) {
        if (ch == 'v') {
            (*verbose)++;
        } else if (ch == 'n') {
            if (!add_node(nodes, optarg))
                return usage();
        } else if (int rc = other(ch)) {
            return rc;
        }
    }
    return 0;
}

// The words after the options, as package names.
void take_operands(int argc, char **argv, std::vector<std::string> *pkgs)
{
    for (int i = optind; i < argc; i++)
        pkgs->emplace_back(argv[i]);
}

std::vector<const char *> c_names(const std::vector<std::string> &v)
{
    std::vector<const char *> out;
    for (const std::string &s : v)
        out.push_back(s.c_str());
    return out;
}

bool is_modular(const pkg *p)
{
    return (ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) != 0;
}

bool halt_aborted(const pkg *p)
{
    return (p->flags2 & CF_PACKAGE_HALT_ABORTED) != 0;
}

bool reconfig_failed(const pkg *p)
{
    return p->online_reconfig_failed != 0;
}

void append_env(yo *env, const std::string &text)
{
    yo *list = yo_map_get(env, "env_vars");
    if (list == nullptr)
        list = yo_map_set(env, "env_vars", yo_list_create());
    yo_list_append(list, yo_string_create(text.c_str()));
}

// The cluster and its record with status, as every package command opens
// them. 0, or the exit status after the texts.
int open_cluster(int id, cl_com_handle **clh, cl **c, cl_clogh *log)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    errno = 0;
    *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (*clh == nullptr) {
        int e = errno;
        fprintf(stderr, "%s : Unable to connect to the local cluster: %s\n", Cmd_Name, strerror(e));
        if (e == EACCES)
            fprintf(stderr, "User %s on node %s doesn't have access to view the configuration\n", login_name,
                    mynode_name);
        else
            fprintf(stderr,
                    "Either no cluster configuration file exists, the file is corrupted,\nhxcfgd is unable to run, or "
                    "user %s on node %s\ndoesn't have access to view the configuration\n",
                    login_name, mynode_name);
        return 1;
    }
    *c = nullptr;
    if (cf_get_cluster(*clh, c, kGetFlags, log) != 0) {
        fprintf(stderr, "%s : Unable to retrieve local cluster configuration\n", Cmd_Name);
        int rc = 1;
        if (id != HX_CMD_PKGSET && cl_com_cluster_reforming(*clh) == 1) {
            if (id == HX_CMD_PKGSTART)
                fprintf(stderr, "%s : Cluster is reforming \nRetry the command after cluster stablizes. \n", Cmd_Name);
            else
                fprintf(stderr, "%s : Cluster is reforming. \nRetry the command after cluster stablizes.\n", Cmd_Name);
            rc = 2;
        }
        cl_com_close_cluster(*clh);
        return rc;
    }
    if (!((*c)->flags & CF_CL_UP)) {
        fprintf(stderr, "%s: Cluster appears to be down\nUnable to complete the package command\n", Cmd_Name);
        cf_destroy_cluster(c);
        cl_com_close_cluster(*clh);
        return 1;
    }
    return 0;
}

// Without access policies only root may go on. 0, or 1 after the texts.
int authorise(bool rba, const std::string &audit)
{
    if (rba)
        return 0;
    char msg[64];
    if (query_is_root(msg) == 0)
        return 0;
    fprintf(stderr, "%s: %s", Cmd_Name, msg);
    syslog(LOG_INFO, "%s failed: not authorized\n", audit.c_str());
    return 1;
}

// A package command's hold on the cluster: its handle and record with
// status, the request's text for syslog, and whether access policies
// decide who may act.
struct pkg_session {
    cl_com_handle *clh = nullptr;
    cl *c = nullptr;
    std::string audit;
    bool rba = false;
};

// Opens the cluster (open_cluster), logs the request (verb and the
// packages) and authorises it, then readies the placement hooks. 0, or the
// exit status after the texts, with nothing left open.
int open_session(int id, const char *verb, const std::vector<std::string> &pkgs, pkg_session *s, cl_clogh *log)
{
    if (int rc = open_cluster(id, &s->clh, &s->c, log))
        return rc;
    s->audit = pkg_request_text(login_name, mynode_name, verb, pkgs);
    syslog(LOG_INFO, "%s", s->audit.c_str());
    s->rba = hm_sec_is_rba_configured(s->clh) == 1;
    if (authorise(s->rba, s->audit) != 0) {
        cf_destroy_cluster(&s->c);
        cl_com_close_cluster(s->clh);
        return 1;
    }
    cf_pe_install_hooks();
    return 0;
}

void close_session(pkg_session *s)
{
    cl_com_close_cluster(s->clh);
    cf_destroy_cluster(&s->c);
}

pkg *validate_package_name(cl_com_handle *clh, cl *c, const char *name, const std::string &audit, bool rba)
{
    pkg *p = cf_lookup_package_by_name(c, name);
    if (p == nullptr) {
        fprintf(stderr, "%s: Package %s not found\n", Cmd_Name, name);
        syslog(LOG_INFO, "%s failed: unknown package %s\n", audit.c_str(), name);
        return nullptr;
    }
    if (rba && cf_check_access_level(clh, Cmd, Cmd_Name, name, 2) == 1) {
        syslog(LOG_INFO, "%s failed: not authorized\n", audit.c_str());
        return nullptr;
    }
    return p;
}

// -t refused for a package in maintenance mode or in halt_aborted state: 1
// after the message, else 0.
int refuse_preview(const pkg *p, bool maint)
{
    if (maint) {
        fprintf(stderr, "%s: Cannot run -t option while package is in maintenance mode.\n", Cmd_Name);
        return 1;
    }
    if (halt_aborted(p)) {
        fprintf(stderr, "%s: Cannot run -t option while package is in halt_aborted state.\n", Cmd_Name);
        return 1;
    }
    return 0;
}

} // namespace

// ---- parsers ------------------------------------------------------------------------------------

int hxpkgstart_parse(int argc, char **argv, pkgstart_opts *o)
{
    *o = pkgstart_opts();
    const std::string last = last_word(argc, argv);
    if (int rc = scan_options(argc, argv, "vtn:m:e:a", usage_start, &o->verbose, &o->nodes, [&](int ch) {
            switch (ch) {
            case 'a':
                o->any++;
                return 0;
            case 't':
                o->preview++;
                return 0;
            case 'm':
                if (o->has_module) {
                    fprintf(stderr, "%s: -m option can not be specified more than once.\n", Cmd_Name);
                    return usage_start();
                }
                o->has_module = true;
                o->module = optarg;
                return 0;
            case 'e':
                if (o->has_exclude) {
                    fprintf(stderr, "%s: -e option can not be specified more than once.\n", Cmd_Name);
                    return usage_start();
                }
                o->has_exclude = true;
                o->exclude = optarg;
                return 0;
            default:
                return usage_start();
            }
        }))
        return rc;
    if (o->any && !o->nodes.empty()) {
        fprintf(stderr, "%s: The -a option cannot be used with the -n option\n", Cmd_Name);
        return usage_start();
    }
    if (bad_last(argv[0], last))
        return usage_start();
    take_operands(argc, argv, &o->pkgs);
    if (o->pkgs.empty() || ((o->has_module || o->has_exclude) && o->pkgs.size() != 1))
        return usage_start();
    return 0;
}

int hxpkgstop_parse(int argc, char **argv, pkgstop_opts *o)
{
    *o = pkgstop_opts();
    const std::string last = last_word(argc, argv);
    if (int rc = scan_options(argc, argv, "vftsn:", usage_stop, &o->verbose, &o->nodes, [&](int ch) {
            switch (ch) {
            case 't':
                o->preview++;
                return 0;
            case 'f':
                if (o->force++) {
                    fprintf(stderr, "%s: -f option cannot be specified more than once.\n", Cmd_Name);
                    return usage_stop();
                }
                return 0;
            case 's':
                if (o->symmetric++) {
                    fprintf(stderr, "%s: -s option can not be specified more than once.\n", Cmd_Name);
                    return usage_stop();
                }
                return 0;
            default:
                return usage_stop();
            }
        }))
        return rc;
    if (bad_last(argv[0], last))
        return usage_stop();
    take_operands(argc, argv, &o->pkgs);
    if (o->pkgs.empty())
        return usage_stop();
    return 0;
}

int hxpkgset_parse(int argc, char **argv, pkgset_opts *o)
{
    *o = pkgset_opts();
    const std::string last = last_word(argc, argv);
    auto ops = [&] { return o->enable + o->disable + o->reset + o->clear; };
    if (int rc = scan_options(argc, argv, "Rvtrs:n:m:edf", usage_set, &o->verbose, &o->nodes, [&](int ch) {
            switch (ch) {
            case 'e':
            case 'd':
            case 'R':
                if (ch == 'd' && o->preview) {
                    fprintf(stderr, "%s: can not specify -t option with -d\n", Cmd_Name);
                    return usage_set();
                }
                (ch == 'e' ? o->enable : ch == 'd' ? o->disable : o->reset)++;
                if (ops() > 1)
                    return usage_set();
                return 0;
            case 't':
                if (o->disable) {
                    fprintf(stderr, "%s: can not specify -d option with -t\n", Cmd_Name);
                    return usage_set();
                }
                o->preview++;
                return 0;
            case 'f':
                o->clear++;
                if (ops() + o->maint > 1)
                    return usage_set();
                return 0;
            case 'm':
                o->maint++;
                if (strcmp(optarg, "on") == 0) {
                    o->maint_mode = 1;
                } else if (strcmp(optarg, "off") == 0) {
                    o->maint_mode = 0;
                } else {
                    fprintf(stderr, "%s: Illegal maintenance mode: %s specified.\n", Cmd_Name, optarg);
                    return usage_set();
                }
                return 0;
            case 's':
                if (o->has_service) {
                    fprintf(stderr, "%s: Duplicate option %c specified\n", Cmd_Name, ch);
                    return usage_set();
                }
                o->has_service = true;
                o->service = optarg;
                return 0;
            case 'r':
                o->rehearsal_skip = true;
                return 0;
            default:
                return usage_set();
            }
        }))
        return rc;
    const char *err = nullptr;
    if (bad_last(argv[0], last))
        return usage_set();
    if (ops() + o->maint == 0)
        err = "%s: Either the -e, -d, -m -R or -f option must be specified\n";
    else if (o->maint && (o->enable || o->disable || o->reset || o->preview || o->clear || o->has_service))
        err = "%s: -m option can only be specified with -v or -n option \n";
    else if (o->maint && o->maint_mode == 1 && o->nodes.size() > 1)
        err = "%s: -m on option must be specified with only one -n option.\n";
    else if (o->reset && o->preview)
        err = "%s: -t and -R options can not be specified at the same time\n";
    else if (o->clear && o->preview)
        err = "%s: -t and -f options can not be specified at the same time\n";
    else if (o->has_service && o->preview)
        err = "%s: -t and -s options can not be specified at the same time\n";
    else if (o->reset && !o->has_service)
        err = "%s: Service name is required with the -R option\n";
    if (err != nullptr) {
        fprintf(stderr, err, Cmd_Name);
        return usage_set();
    }
    take_operands(argc, argv, &o->pkgs);
    if (o->pkgs.empty())
        return usage_set();
    if (o->reset && o->pkgs.size() > 1) {
        fprintf(stderr, "%s: Only one package may be specified with the -R option\n", Cmd_Name);
        return usage_set();
    }
    return 0;
}

std::string pkg_request_text(const char *user, const char *host, const char *verb,
                             const std::vector<std::string> &pkgs)
{
    std::string list = pkgs.size() > 1 ? "s:" : "";
    for (size_t i = 0; i < pkgs.size(); i++)
        list += (i == 0 ? " " : ", ") + pkgs[i];
    std::string text = std::string("Request from ") + user + " on node " + host + " to " + verb + list;
    if (text.size() > 255)
        text.resize(255);
    return text;
}

// ---- hxpkgstart -----------------------------------------------------------------------------------

int pkgstart_module_env(const pkg_module_ref *module, const pkg_module_ref *exclude, bool with_index, yo **env)
{
    *env = nullptr;
    yo *e = yo_map_create();
    auto expand = [&](const pkg_module_ref *m, std::string *out) {
        if (m->position < 0) {
            printf("Error: %s is not in package configuration.\n", m->script.c_str());
            return false;
        }
        char buf[kExpandedMax];
        if (expand_platform_vars(m->script.c_str(), buf, sizeof buf) != 0) {
            // A path that does not fit is refused whole, never cut.
            printf("Error: The module script %s of module %s cannot be expanded: %s.\n", m->script.c_str(),
                   m->name.c_str(), strerror(errno));
            return false;
        }
        *out = buf;
        return true;
    };
    std::string path;
    if (module != nullptr) {
        if (!expand(module, &path)) {
            yo_delete(&e);
            return 1;
        }
        append_env(e, "HM_MODULE_SCRIPT=" + path);
        if (with_index)
            append_env(e, "HM_MOD_SCRIPT_INDEX=" + std::to_string(module->position + 1));
    }
    if (exclude != nullptr) {
        if (exclude->position < 0) {
            printf("Error: %s is not in package configuration.\n", exclude->script.c_str());
            yo_delete(&e);
            return 1;
        }
        if (module != nullptr && exclude->position > module->position) {
            printf("Error: Excluded module (%s) is after Module (%s).\n", exclude->name.c_str(),
                   module->name.c_str());
            yo_delete(&e);
            return 1;
        }
        if (module != nullptr && exclude->position == module->position) {
            printf("Error: Excluded module (%s) is the same as Module (%s).\n", exclude->name.c_str(),
                   module->name.c_str());
            yo_delete(&e);
            return 1;
        }
        if (!expand(exclude, &path)) {
            yo_delete(&e);
            return 1;
        }
        append_env(e, "HM_EXCLUDE_MODULE_SCRIPT=" + path);
    }
    *env = e;
    return 0;
}

namespace {

// The module's script and its place in p's operation sequence. The
// buffer keeps room for the terminating zero of the longest script.
int module_ref(pkg *p, const std::string &name, pkg_module_ref *ref, cl_clogh *log)
{
    char buf[kScriptBufMax] = {};
    if (cf_get_script_name_from_module(name.c_str(), buf, int(sizeof buf) - 1, p, log) != 0)
        return 1;
    ref->name = name;
    ref->script = buf;
    ref->position = cf_lookup_in_operation_sequence(p->attributes, buf, log);
    return 0;
}

int run_packages(cl_com_handle *clh, cl *c, const pkgstart_opts &o, const std::string &audit, bool rba,
                 cl_clogh *log)
{
    std::vector<const char *> pkgs = c_names(o.pkgs);
    if (found_dup_names(pkgs.data(), int(pkgs.size())))
        return 1;
    pkg *last = nullptr;
    for (const char *name : pkgs) {
        pkg *p = validate_package_name(clh, c, name, audit, rba);
        if (p == nullptr)
            return 1;
        last = p;
        if (cf_pkg_is_under_rehearsal(c, p, log, 0) == 1) {
            fprintf(stderr, "ERROR: Operation not allowed. Package %s is a rehearsal package.\n", name);
            return 1;
        }
        const bool maint = is_package_in_maintenance(p) != 0;
        const uint32_t type = ntohl(p->pkg.flags);
        if (o.preview && refuse_preview(p, maint) != 0)
            return 1;
        if (o.any) {
            if (maint) {
                fprintf(stderr, "%s: Cannot run -a option while package is in maintenance mode.\n", Cmd_Name);
                return 1;
            }
            if (type & BCONFIG_PKG_SITE_PREFERRED_MANUAL) {
                fprintf(stderr,
                        "%s: Cannot run -a option forpackage %s since it is configured with site_preferred_manual "
                        "failover policy. ",
                        Cmd_Name, name);
                return 1;
            }
            if (type & BCONFIG_PKG_SITE_PREFERRED) {
                fprintf(stderr, "%s: Cannot run -a option when package is site_preferred. ", Cmd_Name);
                return 1;
            }
        }
        if ((o.has_module || o.has_exclude) && !maint) {
            fprintf(stderr, "%s must be in maintenance mode to use -m or -e option\n", name);
            return 1;
        }
    }
    yo *env = nullptr;
    if (o.has_module || o.has_exclude) {
        pkg_module_ref m, e;
        if ((o.has_module && module_ref(last, o.module, &m, log) != 0) ||
            (o.has_exclude && module_ref(last, o.exclude, &e, log) != 0))
            return 1;
        bool with_index = version_compare(cf_get_oldest_hm_version(c), kModIndexRelease) >= 0;
        if (pkgstart_module_env(o.has_module ? &m : nullptr, o.has_exclude ? &e : nullptr, with_index, &env) != 0)
            return 1;
    }
    std::vector<const char *> nodes = c_names(o.nodes);
    int rc = cf_run_pkgs(clh, c, pkgs.data(), int(pkgs.size()), nodes.data(), int(nodes.size()), o.any,
                         audit.c_str(), o.preview, env, log);
    if (rc != 0)
        syslog(LOG_INFO, "%s failed\n", audit.c_str());
    yo_delete(&env);
    return rc;
}

} // namespace

int hxpkgstart_run(const pkgstart_opts &o, cl_clogh *log)
{
    pkg_session s;
    if (int rc = open_session(HX_CMD_PKGSTART, o.preview ? "assess the impact of starting package" : "start package",
                              o.pkgs, &s, log))
        return rc;
    int rc = run_packages(s.clh, s.c, o, s.audit, s.rba, log);
    close_session(&s);
    if (rc != 0) {
        printf("%s: Unable to start some package or package instances.\n", Cmd_Name);
        return rc == -2 ? 2 : 1;
    }
    if (o.preview)
        printf("%s: Command preview completed successfully\n", Cmd_Name);
    else
        printf("%s: All specified packages are running\n", Cmd_Name);
    return 0;
}

// ---- hxpkgstop --------------------------------------------------------------------------------------

yo *pkgstop_env(cl *c, const std::vector<pkg *> &pkgs, const pkgstop_opts &o, bool *failover_met)
{
    const bool version_ok = version_compare(cf_get_oldest_hm_version(c), kAbortHaltRelease) >= 0;
    bool met = false, all_yes = !pkgs.empty();
    for (pkg *p : pkgs) {
        met = met || cf_pkg_is_failover(p);
        bool yes = !is_package_in_maintenance(p) && !cf_pkg_is_detached(p, c, nullptr, 0, nullptr) && met &&
                   is_modular(p) && !o.force && !o.symmetric && version_ok;
        all_yes = all_yes && yes;
    }
    *failover_met = met;
    yo *env = yo_map_create();
    append_env(env, all_yes ? "HM_ABORT_HALT_ON_FAILURE=yes" : "HM_ABORT_HALT_ON_FAILURE=no");
    if (o.symmetric)
        append_env(env, "HM_SYMMETRIC_HALT=yes");
    return env;
}

namespace {

int halt_packages(cl_com_handle *clh, cl *c, const pkgstop_opts &o, const std::string &audit, bool rba,
                  bool *failover_met, cl_clogh *log)
{
    std::vector<const char *> names = c_names(o.pkgs);
    if (found_dup_names(names.data(), int(names.size())))
        return 1;
    std::vector<pkg *> pkgs;
    for (const char *name : names) {
        pkg *p = validate_package_name(clh, c, name, audit, rba);
        if (p == nullptr)
            return 1;
        pkgs.push_back(p);
        if (o.force)
            syslog(LOG_INFO,
                   "-f option specified along with hxpkgstop.\nhxpkgstop will try to forcefully halt  \nthe "
                   "halt_aborted package %s",
                   name);
        if (cf_pkg_is_detached(p, c, nullptr, 0, log) == 1 && geteuid() != 0) {
            fprintf(stderr,
                    "hxpkgstop: Non-root users are not authorized to perform \nthis operation to halt detached "
                    "package(s).\nUnable to halt package %s\n",
                    name);
            return 1;
        }
        if (cf_check_if_pkg_has_sc_module(p, log) == 1 && cf_sc_workload_is_detached(c, p, log) == 1) {
            fprintf(stderr,
                    "hxpkgstop: To halt Site Controller package %s, \nre-attach the detached node in a cluster and then "
                    "attempt to halt it. \nUnable to halt package %s.\n",
                    name, name);
            return 1;
        }
        const bool maint = is_package_in_maintenance(p) != 0;
        if (o.preview && refuse_preview(p, maint) != 0)
            return 1;
        if (o.symmetric && !maint) {
            fprintf(stderr, "%s must be in maintenance mode to use -s option\n", name);
            return 1;
        }
    }
    yo *env = pkgstop_env(c, pkgs, o, failover_met);
    std::vector<const char *> nodes = c_names(o.nodes);
    int rc = cf_halt_pkgs(clh, c, names.data(), int(names.size()), nodes.data(), int(nodes.size()), env,
                          audit.c_str(), o.preview, log);
    yo_log(log, CL_LOG_ACTION, 5, 18, env);
    yo_delete(&env);
    return rc;
}

} // namespace

int hxpkgstop_run(const pkgstop_opts &o, cl_clogh *log)
{
    pkg_session s;
    if (int rc = open_session(HX_CMD_PKGSTOP, o.preview ? "assess the impact of halting package" : "halt package",
                              o.pkgs, &s, log))
        return rc;
    bool failover = false;
    int rc = halt_packages(s.clh, s.c, o, s.audit, s.rba, &failover, log);
    close_session(&s);
    if (rc != 0) {
        syslog(LOG_INFO, "%s failed\n", s.audit.c_str());
        return rc == -2 ? 2 : 1;
    }
    if (o.preview) {
        printf("%s: Command preview completed successfully\n", Cmd_Name);
        return 0;
    }
    printf("One or more packages or package instances have been halted.\n");
    if (failover)
        printf("The failover packages have AUTO_RUN disabled and no new instance can start automatically. To allow "
               "automatic start, enable AUTO_RUN via hxpkgset -e <package_name>\n");
    printf("%s: Completed successfully on all packages specified\n", Cmd_Name);
    return 0;
}

// ---- hxpkgset ---------------------------------------------------------------------------------------

int validate_package_for_maintenance(cl *c, pkg *p, const char *name, int mode)
{
    if (cf_pkg_is_failover(p) && cf_pkg_is_detached(p, c, nullptr, 0, nullptr) == 1) {
        fprintf(stderr, "%s: Cannot place %s into maintenance mode because it is detached.\n", Cmd_Name, name);
        return -1;
    }
    if (p->flags & CF_PACKAGE_SWITCHING) {
        fprintf(stderr, "%s: Package %s needs to be disabled before placing it in or out of maintenance mode.\n",
                Cmd_Name, name);
        return -1;
    }
    if (mode == 1) {
        if (!cf_pkg_is_failover(p) || !is_modular(p)) {
            fprintf(stderr, "%s: Only a failover modular package can be placed in maintenance mode.\n", Cmd_Name);
            return -1;
        }
        // Every package that depends on this one must be down and disabled;
        // all of them are reported before the refusal.
        int bad = 0;
        for (pkg *q : cf_each<pkg>(c->pkgs)) {
            for (cf_p_dep *d : cf_each<cf_p_dep>(q->deps)) {
                if (d->dep.pkg_id != p->pkg.pkg_id)
                    continue;
                if ((q->flags & CF_PACKAGE_UP) || (q->flags & CF_PACKAGE_SWITCHING)) {
                    fprintf(stderr,
                            "%s: Package %s needs to be down and disabled before placing package %s in maintenance "
                            "mode.\n",
                            Cmd_Name, q->pkg.pkg_name, name);
                    bad = 1;
                }
                break;
            }
        }
        return bad ? -1 : 0;
    }
    if (!is_package_in_maintenance(p)) {
        fprintf(stderr, "%s: Package %s needs to be in maintenance mode to use this option.\n", Cmd_Name, name);
        return -1;
    }
    return 0;
}

namespace {

// Node and package checks of -e and -d (the messages go to the command
// log). -1 when a name is not configured, else 0.
int verify_for_rehearsal(cl *c, const pkgset_opts &o, cl_clogh *log)
{
    int failed = 0;
    for (const std::string &nn : o.nodes) {
        cf_node *n = cf_lookup_node_by_name(c, nn.c_str());
        if (n == nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s is not a configured node name\n", nn.c_str());
            errno = ENXIO;
            failed = 1;
            continue;
        }
        for (const std::string &pn : o.pkgs) {
            pkg *p = cf_lookup_package_by_name(c, pn.c_str());
            if (p == nullptr) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s: Package %s not found\n", "hxpkgset",
                        pn.c_str());
                failed = 1;
                continue;
            }
            bool configured = false;
            for (cf_p_node *e : cf_each<cf_p_node>(p->nodes))
                configured = configured || e->node.node_id == n->node.node_id;
            if (!configured) {
                cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s is not configured for node %s\n", pn.c_str(),
                        nn.c_str());
                failed = 1;
            }
        }
    }
    if (failed)
        return -1;
    for (const std::string &pn : o.pkgs) {
        if (cf_lookup_package_by_name(c, pn.c_str()) == nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s is not a configured package name\n", pn.c_str());
            errno = ENXIO;
        }
    }
    return 0;
}

// An -m or -f refused while some node runs a release older than release:
// 1 after "<what> unless all nodes ... <release> or higher.", else 0.
int refuse_old_release(cl *c, const char *release, const char *what)
{
    if (version_compare(cf_get_oldest_hm_version(c), release) >= 0)
        return 0;
    fprintf(stderr, "%s unless all nodes in the cluster are running Hexmoor version %s or higher.\n", what, release);
    return 1;
}

// The outcome of an hxpkgset request: 0, or 1 after its audit text is
// logged as failed.
int request_outcome(int rc, const std::string &audit)
{
    if (rc == 0)
        return 0;
    syslog(LOG_INFO, "%s failed\n", audit.c_str());
    return 1;
}

struct set_ctx {
    cl_com_handle *clh;
    cl *c;
    const pkgset_opts &o;
    const std::string &audit;
    bool rba;
    cl_clogh *log;
    std::vector<const char *> pkgs, nodes;
};

int enable_packages(set_ctx &x)
{
    for (const char *name : x.pkgs) {
        pkg *p = validate_package_name(x.clh, x.c, name, x.audit, x.rba);
        if (p == nullptr)
            return 1;
        if (x.nodes.empty() && reconfig_failed(p)) {
            fprintf(stderr,
                    "%s: Cannot enable global switching for package %s since an earlier\nonline reconfiguration on "
                    "the package %s has failed.\nUse %s -f option to clear the online_modification_failed_flag "
                    "first.\nThe %s -f option must be used after fixing the errors found during \nthe previous online "
                    "reconfiguration of the package.\n",
                    Cmd_Name, name, name, Cmd_Name, Cmd_Name);
            return 1;
        }
        if (x.o.preview && cf_pkg_is_detached(p, x.c, nullptr, 0, x.log) == 1) {
            fprintf(stderr, "%s: Cannot run -e -t options while package %s is detached.\n", Cmd_Name, name);
            return 1;
        }
        if (halt_aborted(p)) {
            fprintf(stderr, "%s: Cannot run -e option while package %s is in halt_aborted state.\n", Cmd_Name, name);
            return 1;
        }
        if (!x.o.rehearsal_skip && verify_for_rehearsal(x.c, x.o, x.log) != 0)
            return 1;
        pkg *excl = nullptr;
        if (cf_check_excl_dependees_in_abort(x.c, p, &excl, 0, x.log) == 1) {
            fprintf(stderr,
                    "hxpkgset -e %s cannot be used when a mutually exclusive \npackage %s is in the halt_aborted "
                    "state.\n",
                    name, excl != nullptr ? excl->pkg.pkg_name : "");
            return 1;
        }
        if (x.nodes.empty() && is_package_in_maintenance(p)) {
            fprintf(stderr, "%s: Cannot run -e option while package is in maintenance mode,\n%s.\n", Cmd_Name, name);
            return 1;
        }
        if (cf_check_dependees_in_maintenance(x.c, p) == 1) {
            fprintf(stderr,
                    "Cannot enable the package while one or more of the packages that it depends on are in "
                    "maintenance mode,\n%s.\n",
                    name);
            return 1;
        }
    }
    return cf_enable_pkgs_ver2(x.clh, x.c, x.pkgs.data(), int(x.pkgs.size()), x.nodes.data(), int(x.nodes.size()),
                               unsigned(x.o.verbose), x.audit.c_str(), x.o.preview, x.log) != 0;
}

int disable_packages(set_ctx &x)
{
    for (const char *name : x.pkgs) {
        pkg *p = validate_package_name(x.clh, x.c, name, x.audit, x.rba);
        if (p == nullptr)
            return 1;
        if (halt_aborted(p)) {
            fprintf(stderr, "%s: Cannot run -d option while package %s is in halt_aborted state.\n", Cmd_Name, name);
            return 1;
        }
    }
    if (!x.o.rehearsal_skip && verify_for_rehearsal(x.c, x.o, x.log) != 0)
        return 1;
    return request_outcome(cf_disable_pkgs(x.clh, x.c, x.pkgs.data(), int(x.pkgs.size()), x.nodes.data(),
                                           int(x.nodes.size()), unsigned(x.o.verbose), x.audit.c_str(), x.log),
                           x.audit);
}

int reset_restart(set_ctx &x)
{
    const char *name = x.pkgs[0];
    pkg *p = validate_package_name(x.clh, x.c, name, x.audit, x.rba);
    if (p == nullptr)
        return 1;
    if (halt_aborted(p)) {
        fprintf(stderr, "%s: Cannot run -R option while package %s is in halt_aborted state.\n", Cmd_Name, name);
        return 1;
    }
    return request_outcome(cf_reset_rs_counts(x.clh, x.c, name, x.nodes.data(), int(x.nodes.size()),
                                              x.o.service.c_str(), unsigned(x.o.verbose), x.audit.c_str(), x.log),
                           x.audit);
}

int set_maintenance_mode(set_ctx &x)
{
    if (refuse_old_release(x.c, kMaintenanceRelease, "Packages cannot be placed in maintenance mode") != 0)
        return 1;
    for (const char *name : x.pkgs) {
        pkg *p = validate_package_name(x.clh, x.c, name, x.audit, x.rba);
        if (p == nullptr)
            return 1;
        if (halt_aborted(p)) {
            fprintf(stderr, "Package %s cannot be placed in maintenance mode as it is in halt_aborted state.\n", name);
            return 1;
        }
        if (validate_package_for_maintenance(x.c, p, name, x.o.maint_mode) == -1)
            return 1;
        if (reconfig_failed(p)) {
            fprintf(stderr,
                    "Package %s cannot be placed in maintenance since an earlier online reconfiguration had failed.\n",
                    name);
            return 1;
        }
    }
    return request_outcome(cf_set_maintenance_mode_pkgs(x.clh, x.c, x.pkgs.data(), int(x.pkgs.size()),
                                                        x.nodes.data(), int(x.nodes.size()), unsigned(x.o.verbose),
                                                        x.o.maint_mode, x.audit.c_str(), x.log),
                           x.audit);
}

int clear_reconfig_failed(set_ctx &x)
{
    if (refuse_old_release(x.c, kClearFlagRelease, "Online reconfiguration failed flag cannot be cleared") != 0)
        return 1;
    for (const char *name : x.pkgs)
        if (validate_package_name(x.clh, x.c, name, x.audit, x.rba) == nullptr)
            return 1;
    return request_outcome(cf_clear_reconfig_failed_pkgs(x.clh, x.c, x.pkgs.data(), int(x.pkgs.size()),
                                                         x.nodes.data(), int(x.nodes.size()), unsigned(x.o.verbose),
                                                         x.audit.c_str(), x.log),
                           x.audit);
}

} // namespace

int hxpkgset_run(const pkgset_opts &o, cl_clogh *log)
{
    // The hidden -r skips the rehearsal protection: root only.
    if (o.rehearsal_skip && geteuid() != 0) {
        fprintf(stderr, "%s: %s", Cmd_Name, CF_NOT_ROOT_TEXT);
        return 1;
    }
    const char *verb = o.reset     ? "reset service restart count for package"
                       : o.preview ? "assess the impact of modifying package switching for package"
                                   : "modify package switching for package";
    pkg_session s;
    if (open_session(HX_CMD_PKGSET, verb, o.pkgs, &s, log) != 0)
        return 1;
    set_ctx x{s.clh, s.c, o, s.audit, s.rba, log, c_names(o.pkgs), c_names(o.nodes)};
    int rc = o.enable    ? enable_packages(x)
             : o.disable ? disable_packages(x)
             : o.reset   ? reset_restart(x)
             : o.maint   ? set_maintenance_mode(x)
                         : clear_reconfig_failed(x);
    close_session(&s);
    if (rc != 0)
        return 1;
    if (o.preview)
        printf("%s: Command preview completed successfully\n", Cmd_Name);
    else
        printf("%s: Completed successfully on all packages specified\n", Cmd_Name);
    return 0;
}
