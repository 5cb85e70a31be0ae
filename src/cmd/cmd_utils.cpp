// Shared command routines: see cmd_utils.h.
#include "cmd/cmd_utils.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>

#include <string>

#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "cmd/cmd_init.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_storage.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

int cmd_view_indent = 0;
FILE *cmd_view_out = nullptr;

int cmd_private_fork_daemon(cl_com_handle *, cl *c, const char *const *names, int count, int trace,
                            const char *trace_file, int verbose, const char *audit, int options, int preview,
                            cl_clogh *log)
{
    const bool whole = Cmd == HX_CMD_CLUSTERUP;
    const int scan_count = whole ? 0 : count;
    int running = 0, starting = 0, not_running = 0;
    for (cf_node *n = cf_next_named_node(c, nullptr, names, scan_count); n != nullptr;
         n = cf_next_named_node(c, n, names, scan_count)) {
        if (n->flags & (CF_NODE_NO_CLUSTER | CF_NODE_DOWN)) {
            not_running++;
        } else if (n->flags & CF_NODE_STARTING) {
            fprintf(stderr, "%s: Cluster is currently starting on \"%s\".\n", Cmd_Name, n->node.node_name);
            starting++;
        } else if (!(n->flags & CF_NODE_EXPIRED)) {
            fprintf(stderr, "%s: Cluster is already running on \"%s\".\n", Cmd_Name, n->node.node_name);
            running++;
        }
    }
    if (running > 0 || starting > 0) {
        if (starting == 0 && not_running == 0)
            return 0;
        if (Cmd != HX_CMD_NODEUP)
            fprintf(stderr, "%s: Use hxnodeup to join the cluster.\n", Cmd_Name);
        return 1;
    }
    const int extra = (options & ~CMD_FORK_VERBOSE_BITS) != 0;

    if (preview) {
        cf_adjust_c_cl(c, log);
        for (cf_node *n = cf_next_named_node(c, nullptr, names, scan_count); n != nullptr;
             n = cf_next_named_node(c, n, names, scan_count)) {
            n->flags &= ~(0x70u | 0x6u);
            n->flags |= CF_NODE_CLUSTER_RUNNING;
            uint32_t id = ntohl(n->node.node_id);
            for (pkg *p : cf_each<pkg>(c->pkgs)) {
                for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
                    if (ntohl(pn->node.node_id) != id)
                        continue;
                    if (pn->flags & CF_P_NODE_DETACHED) {
                        pn->flags = (pn->flags & 0xFFF99040u) | CF_P_NODE_DETACHED;
                        printf("package:%s|node:%s|action=%s\n", p->pkg.pkg_name, n->node.node_name, "re-attaching");
                    }
                    pn->flags |= 0x40;
                }
            }
        }
        setup_node_availability(c, whole ? 0 : 1, log);
        cf_pe_eval(c, stdout, log);
        return 0;
    }

    int lock_state = 1;
    cl_config_handle *ch = nullptr;
    // The start forms a new cluster for hxclusterup and whenever no node
    // runs one; otherwise the nodes join.
    const int form = whole || (c->flags & CF_CL_UP) == 0;
    (void)extra;
    errno = 0;
    if (cf_start_cluster(nullptr, c, names, whole ? 0 : count, trace, trace_file, verbose, 0, nullptr, 0, nullptr,
                         form, &lock_state, &ch, audit, log) == -1) {
        if (errno == ETIMEDOUT)
            fprintf(stderr, "%s failed: timed out waiting for cluster to form\n", Cmd_Name);
        else
            fprintf(stderr, "%s failed: %s\n", Cmd_Name, strerror(errno));
        return 1;
    }
    return 0;
}

void verify_tracing(FILE *in, FILE *err)
{
    static const char *const lines[] = {
        "*  The \"-T\" and \"-F\" options are special support options supplied for",
        "*  debugging purposes only. They should only be used by trained and",
        "*  authorized Quillon personnel. Unauthorized or incorrect use of these options",
        "*  can result in a system failure and possible data loss or corruption.",
        "*  Please contact your Quillon support representative.",
        nullptr,
    };
    fprintf(err, "******************************  W A R N I N G  ********************************\n");
    for (const char *l : lines) {
        fprintf(err, "*%77s*\n", "");
        if (l != nullptr)
            fprintf(err, "%-79s*\n", l);
        else
            fprintf(err, "%s*\n", std::string(79, '*').c_str());
    }
    fprintf(err, "\nContinue (y/[n])? ");
    fflush(err);
    int ch = fgetc(in);
    if (ch == 'y') {
        fgetc(in);
        return;
    }
    fprintf(err, "Exiting!\n");
    exit(0);
}

int found_dup_names(const char *const *names, int count)
{
    for (int i = 0; i < count; i++) {
        for (int j = count - 1; j > i; j--) {
            if (strcmp(names[i], names[j]) == 0) {
                fprintf(stderr, "Error: Duplicate name %s entered on command line.\n", names[i]);
                return 1;
            }
        }
    }
    return 0;
}

void cf_strip_domain_name(char **names, int count)
{
    char full[65];
    if (!hm_get_full_hostname(nullptr, full, sizeof full)) {
        fprintf(stderr, "Warning: Unable to determine local hostname.\n");
        return;
    }
    const char *local = hm_get_domain_name(full);
    if (local == nullptr) {
        fprintf(stderr, "Warning: Unable to determine local domain name for %s\n", full);
        return;
    }
    local++;
    for (int i = 0; i < count; i++) {
        char *dot = strchr(names[i], '.');
        if (dot == nullptr)
            continue;
        if (strcmp(dot + 1, local) == 0)
            *dot = '\0';
        else
            fprintf(stderr, "Domain name of node %s (%s) does not match\nthe local domain name: %s\n", names[i],
                    dot + 1, local);
    }
}

int cl_has_detached_pkgs(cl *c)
{
    for (pkg *p : cf_each<pkg>(c->pkgs))
        for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes))
            if (pn->flags & CF_P_NODE_DETACHED)
                return 1;
    return 0;
}

const char *cmd_view_get_text(const cmd_view_text *table, int code)
{
    for (int i = 0; i < CMD_VIEW_TEXT_ROWS_MAX && table[i].text != nullptr; i++)
        if (table[i].code == code)
            return table[i].text;
    return "?";
}

void cmd_view_print(void *, const char *format, ...)
{
    FILE *out = cmd_view_out != nullptr ? cmd_view_out : stdout;
    for (int i = 0; i < cmd_view_indent; i++)
        fputs("  ", out);
    va_list ap;
    va_start(ap, format);
    vfprintf(out, format, ap);
    va_end(ap);
}

namespace {

// Whether the rehearsal record (yo text) names node among the targets of
// one of its rehearsals.
bool rehearsal_targets(yo *rec, const char *node)
{
    yo *ids = yo_get_yo(rec, "rehearsal_ids");
    if (ids == nullptr || !yo_is_list(ids))
        return false;
    struct ctx {
        const char *node;
        bool found;
    } x{node, false};
    yo_list_each(
        ids,
        [](yo *r, void *arg) {
            ctx *x = static_cast<ctx *>(arg);
            yo *targets = yo_is_map(r) ? yo_get_yo(r, "targets") : nullptr;
            if (targets == nullptr || !yo_is_list(targets))
                return;
            yo_list_each(
                targets,
                [](yo *t, void *arg) {
                    ctx *x = static_cast<ctx *>(arg);
                    const char *s = yo_is_string(t) ? yo_string_get(t) : nullptr;
                    if (s != nullptr && strcmp(s, x->node) == 0)
                        x->found = true;
                },
                x);
        },
        &x);
    return x.found;
}

} // namespace

int verify_rehearsal_target_nodes(cl_com_handle *h, const char *const *names, const char *who, int count,
                                  cl_clogh *log)
{
    cl_config_handle *ch = nullptr;
    if (cl_config_connect(h, &ch, 1, nullptr, log) != 0) {
        fprintf(stderr, "%s: Failed to connect to configuration database.\n", Cmd_Name);
        return 1;
    }
    cl_config_object_set *set = cl_config_lookup(ch, "/rehearsal", 0, log);
    cl_config_object *o = set != nullptr ? cdb_first<cl_config_object>(set) : nullptr;
    if (o == nullptr || o->value == nullptr || o->value_size <= 0) {
        if (set != nullptr)
            cl_config_destroy_object_set(set);
        cl_config_disconnect(&ch, log);
        return 0;
    }
    // The value is text that need not end in a NUL: read only its bytes.
    size_t len = size_t(o->value_size);
    const char *v = static_cast<const char *>(o->value);
    while (len > 0 && v[len - 1] == '\0')
        len--;
    yo *rec = yo_unserialize(v, len);
    cl_config_destroy_object_set(set);
    cl_config_disconnect(&ch, log);
    if (rec == nullptr)
        return 0;
    int failed = 0;
    for (int i = 0; i < count; i++) {
        char node[40];
        snprintf(node, sizeof node, "%s", names[i]);
        if (rehearsal_targets(rec, node)) {
            fprintf(stderr,
                    "%s: -d option is not supported as rehearsal is in progress on node %s.\nDelete the rehearsal "
                    "in order to support -d option.\n",
                    who, node);
            failed = 1;
        }
    }
    yo_delete(&rec);
    return failed;
}

namespace {

// The refusals of process_package_file: a newline on standard output,
// then the text on standard error.
int refuse_package_file(const char *format, const char *path)
{
    printf("\n");
    fflush(stdout);
    fprintf(stderr, format, Cmd_Name, path);
    return 1;
}

} // namespace

int cmd_ask(FILE *in, const char *question, int dflt)
{
    for (;;) {
        printf("\n%s", question);
        fflush(stdout);
        std::string line;
        int ch;
        bool ended = true;
        while ((ch = fgetc(in)) != EOF) {
            ended = false;
            if (ch == '\n')
                break;
            if (line.size() <= CF_ANSWER_MAX)
                line += char(ch);
        }
        if (ended)
            return dflt;
        // An answer longer than the answer field is one invalid answer.
        int r = line.size() > CF_ANSWER_MAX ? 2 : cf_check_response(line.c_str(), dflt);
        if (r != 2)
            return r;
        printf("Invalid answer.\n");
    }
}

int process_package_file(const char *path, cl *c, int apply, int verbose, cl_clogh *log)
{
    if (cf_config_file_exist(path) != 0)
        return refuse_package_file("%s: Nonexistent package ascii file: %s.\n", path);
    if (cf_config_check_reg_ftype(path) != 0)
        return refuse_package_file("%s: %s is not a regular file.\n", path);
    if (cf_config_check_empty_file(path) == 1)
        return refuse_package_file("%s: %s is an empty file.\n", path);
    int rc = cf_read_package_file(path, c, apply, verbose, log);
    if (rc == 0)
        return 0;
    if (rc == 2)
        return 1;
    fprintf(stderr, "%s: Error found in package file: %s.\n\n", Cmd_Name, path);
    if (zoption && rest_api_flag == 0)
        cf_populate_cmd_misc_error("Error in package configuration parameters.\n");
    return 1;
}

int add_cl_vg(cl *c, cl_list *list, const char *group, const char *file, int whole, cl_clogh *log)
{
    uint32_t flags = CF_VG_WANT_EXCLUSIVE;
    if (!whole) {
        cf_cl_vg *listed = cf_lookup_cl_vg_by_name(c, group);
        if (listed == nullptr) {
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
                    "Cluster lock %s is not specified as a cluster aware volume\ngroup in file: %s \n", group,
                    file != nullptr ? file : "");
            if (zoption)
                cf_add_error_warning(&c->errors, 2, 9,
                                     "Cluster lock %s is not specified as a cluster aware volume\ngroup in file: %s \n",
                                     group, file != nullptr ? file : "");
            return -1;
        }
        flags = listed->flags & (CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED);
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Adding volume group %s into probe list for disk connectivity check.\n",
            group);
    cf_cl_vg *vg = cf_append<cf_cl_vg>(*list);
    snprintf(vg->name, sizeof vg->name, "%s", group);
    vg->flags = flags;
    return 0;
}

int cmd_adjust_cl_vg_for_query(cl *c, const char *file, int whole, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Cluster ascii file mentions %d cluster aware volume groups.\n",
            int(c->cl_vgs.count));
    if (c->cl_vgs.count > 0)
        printf("Note: -K option specified. Only cluster lock lvm volume groups will be checked. Other lvm volume "
               "groups will not be checked and errors will not be reported on \nthem.\n");
    cl_list fresh;
    cl_list_init(&fresh);
    int rc = 0;
    const char *first = c->cluster.first_cluster_lock_vg;
    const char *second = c->cluster.second_cluster_lock_vg;
    std::string first_name(first, strnlen(first, sizeof c->cluster.first_cluster_lock_vg));
    std::string second_name(second, strnlen(second, sizeof c->cluster.second_cluster_lock_vg));
    if (!first_name.empty() && add_cl_vg(c, &fresh, first_name.c_str(), file, whole, log) != 0)
        rc = -1;
    if (!second_name.empty() && second_name != first_name &&
        add_cl_vg(c, &fresh, second_name.c_str(), file, whole, log) != 0)
        rc = -1;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "New querying list of VG consist of %d number of VG\n",
            int(fresh.count));
    while (c->cl_vgs.first != nullptr) {
        cf_cl_vg *old = reinterpret_cast<cf_cl_vg *>(c->cl_vgs.first);
        cf_destroy_cl_vg(c, &old);
    }
    c->cl_vgs = fresh;
    return rc;
}

std::string cmd_sbin_program(const char *name)
{
    const char *sbin = get_platform_var("HMSBIN");
    return std::string(sbin != nullptr ? sbin : "") + "/" + name;
}

void cmd_print_daemon_error(FILE *out, const char *cmd, int err)
{
    if (err == ENOLINK)
        fprintf(out, "%s: Connection to the daemon has been broken.\n", cmd);
    else if (err == ECOMM)
        fprintf(out,
                "%s: Unable to connect to daemon: %s\n"
                "%s: Use the \"hxnodeup\" command to start the daemon on this node\n",
                cmd, strerror(err), cmd);
    else
        fprintf(out, "%s: Unable to complete command : %s\n", cmd, strerror(err));
}

int cmd_wait_exit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
