// hxshow: the options and the filter, the reads of the record, the checks
// of the names given and the line output (see hxshow.h). The table views
// are in hxshow_view.cpp (cluster, sites, nodes, groups) and
// hxshow_pkg_view.cpp (packages).
#include "cmd/hxshow.h"

#include <errno.h>
#include <getopt.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

namespace {

constexpr const char *kOldLayoutTop = "A.11.17.00";

// The load-flag words of cf_get_cluster (cf_discovery.h, cf_status.h).
constexpr int kVerboseBase = 0x20f00;
constexpr int kPlainBase = 0x100;
constexpr int kVerbosePackageParts = 0x11c000;

const char *const kNotConfigured =
    "Either this node is not configured in a cluster, user doesn't have\n"
    "access to view the cluster configuration, or there is some obstacle\n"
    "to viewing the configuration. Check the syslog file for more information.\n"
    "For a list of possible causes, see the Hexmoor manual for hxshow.\n";

bool verbose(const view_filter *f)
{
    return (f->flags & (VIEW_VERBOSE | VIEW_VERBOSE2)) != 0;
}

void err(cl_clogh *log, const char *format, ...) __attribute__((format(printf, 2, 3)));
void err(cl_clogh *log, const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    cl_vclog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CMD, format, ap);
    va_end(ap);
}

bool accepted_release(const char *r)
{
    for (const char *ok : {"A.11.12", "A.11.16", "11.12", "11.16"})
        if (strcmp(r, ok) == 0)
            return true;
    return false;
}

// A name list in command-line order; the element holds the argument text.
void add_name(cl_list2 **list, int *count, const char *name)
{
    if (*list == nullptr)
        *list = cl_list2_create();
    cl_list2_element_create(*list, const_cast<char *>(name));
    (*count)++;
}

// The names options exclude each other; the letters of the refusal start
// with the offending option.
int names_clash(cl_clogh *log, char a, char b, char c)
{
    err(log, "%s: The \"%c\" option may not be used along with \"%c\" or \"%c\".\n", Cmd_Name, a, b, c);
    return hxshow_usage();
}

bool any_names(const view_filter *f)
{
    return f->node_count > 0 || f->package_count > 0 || f->site_count > 0;
}

} // namespace

void view_filter_clear(view_filter *f)
{
    cl_list2_delete(&f->sites);
    cl_list2_delete(&f->nodes);
    cl_list2_delete(&f->packages);
    *f = view_filter{};
}

int hxshow_usage(void)
{
    const hx_cmd *row = get_cmd_from_op(HX_CMD_SHOW);
    fprintf(stderr,
            "usage: %s [-v] [-f {table|line}] [-s config]\n       [-l {package|cluster|node|group}] [-c "
            "cluster_name]\n       {[-n node_name]... | [-p package_name]... | [-S site_name]...}\n",
            row != nullptr ? row->name : "hxshow");
    return 1;
}

int cmd_view_name_in_list(cl_list2 *list, const char *name)
{
    for (cl_list2_element *e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e))
        if (strcmp(static_cast<const char *>(cl_list2_element_get_data(e)), name) == 0)
            return 1;
    return 0;
}

int parse_args_to_filter(int argc, char **argv, view_filter *f, cl_clogh *log)
{
    // getopt may move operands while it scans: the last word is taken first.
    const std::string last = argc >= 2 && argv[argc - 1] != nullptr ? argv[argc - 1] : "";
    const char *argv0 = argc >= 1 && argv[0] != nullptr ? argv[0] : Cmd_Name;
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, "vur:l:c:n:p:f:s:S:")) != -1) {
        switch (ch) {
        case 'v':
            if (f->flags & VIEW_VERBOSE)
                return hxshow_usage();
            f->flags |= VIEW_VERBOSE | VIEW_VERBOSE2;
            break;
        case 'u':
            f->flags |= VIEW_INTERNAL;
            break;
        case 'r':
            if (f->release != nullptr)
                return hxshow_usage();
            if (!accepted_release(optarg)) {
                err(log, "%s: Illegal argument for -r option: %s.\n", Cmd_Name, optarg);
                return hxshow_usage();
            }
            f->release = optarg;
            break;
        case 'f':
            if (strcmp(optarg, "table") == 0) {
                f->format = VIEW_FORMAT_TABLE;
            } else if (strcmp(optarg, "line") == 0) {
                f->format = VIEW_FORMAT_LINE;
            } else {
                err(log, "%s: Illegal format %s specified.\n", Cmd_Name, optarg);
                return hxshow_usage();
            }
            break;
        case 'l': {
            int limit = strcmp(optarg, "cluster") == 0   ? VIEW_LIMIT_CLUSTER
                        : strcmp(optarg, "node") == 0    ? VIEW_LIMIT_NODE
                        : strcmp(optarg, "package") == 0 ? VIEW_LIMIT_PACKAGE
                        : strcmp(optarg, "group") == 0   ? VIEW_LIMIT_GROUP
                                                         : VIEW_LIMIT_NONE;
            if (limit == VIEW_LIMIT_NONE) {
                err(log, "%s: Illegal limit %s specified.\n", Cmd_Name, optarg);
                return hxshow_usage();
            }
            if (f->limit != VIEW_LIMIT_NONE) {
                err(log, "%s: Only a single limit can be specified.\n", Cmd_Name);
                return hxshow_usage();
            }
            f->limit = limit;
            break;
        }
        case 's':
            if (strcmp(optarg, "config") != 0) {
                err(log, "%s: Illegal scope %s specified.\n", Cmd_Name, optarg);
                return hxshow_usage();
            }
            if (f->scope != VIEW_SCOPE_ALL) {
                err(log, "%s: Only a single scope can be specified.\n", Cmd_Name);
                return hxshow_usage();
            }
            f->scope = VIEW_SCOPE_CONFIG;
            break;
        case 'c':
            if (f->cluster_name != nullptr) {
                err(log, "%s: Multiple \"%c\" options may not be used together.\n", Cmd_Name, 'c');
                return hxshow_usage();
            }
            f->cluster_name = optarg;
            break;
        case 'n':
            if (f->package_count > 0 || f->site_count > 0)
                return names_clash(log, 'n', 'p', 'S');
            add_name(&f->nodes, &f->node_count, optarg);
            break;
        case 'p':
            if (f->node_count > 0 || f->site_count > 0)
                return names_clash(log, 'p', 'n', 'S');
            add_name(&f->packages, &f->package_count, optarg);
            f->limit = VIEW_LIMIT_PACKAGE;
            break;
        case 'S':
            if (f->node_count > 0 || f->package_count > 0)
                return names_clash(log, 'S', 'n', 'p');
            add_name(&f->sites, &f->site_count, optarg);
            break;
        default:
            return hxshow_usage();
        }
    }
    if (optind < argc || last == "-" || last == "--") {
        err(log, "%s: Bad option %s\n", argv0, last.c_str());
        return hxshow_usage();
    }
    if (f->limit == VIEW_LIMIT_CLUSTER && any_names(f)) {
        err(log, "%s: The \"%c\", \"%c\" or \"%c\" option may not be used along with the cluster \"%c\" option.\n",
            Cmd_Name, 'n', 'p', 'S', 'l');
        return hxshow_usage();
    }
    if (f->scope == VIEW_SCOPE_CONFIG && f->format != VIEW_FORMAT_LINE) {
        err(log, "%s: The '-s config' option can only be used when '-f line' option has also been specified..\n",
            Cmd_Name);
        return hxshow_usage();
    }
    if (f->format == VIEW_FORMAT_LINE && f->release != nullptr && version_compare(f->release, kOldLayoutTop) <= 0) {
        err(log, "%s: The '-f line' option cannot be used with '-r 11.12|A.11.12|11.16|A.11.16 ' option.\n",
            Cmd_Name);
        return hxshow_usage();
    }
    return 0;
}

int hxshow_load_flags(const view_filter *f)
{
    const bool line = f->format == VIEW_FORMAT_LINE;
    int flags;
    if (verbose(f)) {
        flags = kVerboseBase;
        if (f->limit == VIEW_LIMIT_NODE || (f->limit == VIEW_LIMIT_CLUSTER && line))
            flags |= CF_LOAD_PACKAGES;
    } else {
        flags = kPlainBase;
    }
    if (f->limit == VIEW_LIMIT_NONE || f->limit == VIEW_LIMIT_PACKAGE) {
        flags |= CF_LOAD_PACKAGES;
        if (verbose(f)) {
            flags |= kVerbosePackageParts;
            if (line)
                flags |= CF_LOAD_ADDRESSES;
        }
    }
    if (f->scope != VIEW_SCOPE_CONFIG) {
        flags |= CF_GET_STATUS;
        if (verbose(f) && line)
            flags |= CF_LOAD_SUMMARY;
    }
    return flags;
}

int hxshow_needs_second_read(const view_filter *f, int flags, const cl *c)
{
    return !verbose(f) && f->scope != VIEW_SCOPE_CONFIG && (flags & CF_LOAD_PACKAGES) &&
                   (c->flags & CF_CL_NO_PKG_ENTRY) && c->pkgs.count > 0
               ? 1
               : 0;
}

int hxshow_read_cluster(const view_filter *f, cl_com_handle **clh, cl **c, cl_clogh *log)
{
    *clh = nullptr;
    *c = nullptr;
    const int flags = hxshow_load_flags(f);
    int load_errno = 0;
    for (int attempt = 0; attempt < 2 && *c == nullptr; attempt++) {
        if (f->cluster_name != nullptr) {
            char *names[] = {const_cast<char *>(f->cluster_name)};
            cl_com_search(0, nullptr, 0, names, 1, log);
        } else {
            int scope = f->scope == VIEW_SCOPE_CONFIG ? CL_COM_SEARCH_LOCAL_NODE
                        : verbose(f)                   ? CL_COM_SEARCH_LOCAL_CLUSTER
                                                       : CL_COM_SEARCH_LOCAL_CLUSTER_ONLINE;
            cl_com_search(scope, nullptr, 0, nullptr, 0, log);
        }
        if (*clh != nullptr)
            cl_com_close_cluster(*clh);
        errno = 0;
        *clh = cl_com_open_cluster(f->cluster_name, nullptr, log);
        if (*clh == nullptr) {
            int e = errno;
            err(log, "hxshow: Cannot view the cluster configuration: %s.\n", strerror(e));
            if (e == EACCES) {
                err(log, "This user doesn't have access to view the cluster configuration.\n");
                return 1;
            }
            err(log, "%s", kNotConfigured);
            return e == ENOENT ? 2 : 1;
        }
        errno = 0;
        if (cf_get_cluster(*clh, c, flags, log) != 0) {
            load_errno = errno;
            *c = nullptr;
        }
    }
    if (*c == nullptr) {
        if (load_errno == ENOENT) {
            err(log, "hxshow: Cannot view the cluster configuration.\n");
            err(log, "%s", kNotConfigured);
            return 2;
        }
        return 1;
    }
    if (hxshow_needs_second_read(f, flags, *c)) {
        cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
        cf_destroy_cluster(c);
        if (cf_get_cluster(*clh, c, flags, log) != 0) {
            *c = nullptr;
            err(log, "hxshow: Unable to view the cluster configuration.\n");
            return 1;
        }
    }
    return 0;
}

int validate_filter(cl *c, const view_filter *f, cl_clogh *log)
{
    int rc = 0;
    if (f->site_count > 0 && cf_sites_configured(c) == 0) {
        err(log, "hxshow: Sites are not configured on this cluster.\n");
        rc = -1;
    }
    for (cl_list2_element *e = cl_list2_first(f->sites); e != nullptr; e = cl_list2_next(e)) {
        const char *name = static_cast<const char *>(cl_list2_element_get_data(e));
        if (cf_lookup_site_by_name(c, name) == nullptr) {
            err(log, "hxshow: \"%s\" is not a configured site name.\n", name);
            rc = -1;
        }
    }
    for (cl_list2_element *e = cl_list2_first(f->nodes); e != nullptr; e = cl_list2_next(e)) {
        const char *name = static_cast<const char *>(cl_list2_element_get_data(e));
        if (cf_lookup_node_by_name(c, name) == nullptr) {
            err(log, "hxshow: \"%s\" is not a configured node name.\n", name);
            rc = -1;
        }
    }
    for (cl_list2_element *e = cl_list2_first(f->packages); e != nullptr; e = cl_list2_next(e)) {
        const char *name = static_cast<const char *>(cl_list2_element_get_data(e));
        if (cf_lookup_package_by_name(c, name) == nullptr) {
            err(log, "hxshow: \"%s\" is not a configured package name.\n", name);
            rc = -1;
        }
    }
    return rc;
}

void hxshow_lines(cl *c, const view_filter *f, cl_var_buf *out, cl_clogh *log)
{
    int flags = verbose(f) ? 0 : CF_LINES_BRIEF;
    if (f->scope != VIEW_SCOPE_CONFIG)
        flags |= CF_LINES_STATUS;
    if (f->flags & VIEW_INTERNAL)
        flags |= CF_LINES_INTERNAL;
    // The package writer needs the cluster's operating-system release; a
    // record without one (no node reported it) writes no other-OS keys.
    const char *release = cf_get_os_release(c);
    if (release == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 1, CL_MOD_CMD, "No node of cluster %s reports its operating system.\n",
                c->cluster.cluster_name);
        release = "";
    }
    auto package = [&](pkg *p) { cf_package_to_lines(c, p, f->sites, flags, nullptr, out, release); };

    if (f->node_count > 0) {
        if (f->node_count > 1)
            flags |= CF_LINES_PREFIX;
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            if (cmd_view_name_in_list(f->nodes, n->node.node_name))
                cf_node_to_lines(c, n, flags, nullptr, out);
        return;
    }
    if (f->package_count > 0) {
        if (f->package_count > 1)
            flags |= CF_LINES_PREFIX;
        for (pkg *p : cf_each<pkg>(c->pkgs))
            if (cmd_view_name_in_list(f->packages, p->pkg.pkg_name))
                package(p);
        return;
    }
    if (f->site_count > 0) {
        flags |= CF_LINES_PREFIX;
        if (f->limit == VIEW_LIMIT_NONE) {
            yo *names = yo_list_create();
            for (cl_list2_element *e = cl_list2_first(f->sites); e != nullptr; e = cl_list2_next(e))
                yo_list_append(names, yo_string_create(static_cast<const char *>(cl_list2_element_get_data(e))));
            sites_to_lines(c, names, nullptr, out);
            yo_delete(&names);
        }
        if (f->limit != VIEW_LIMIT_PACKAGE)
            for (cf_node *n : cf_each<cf_node>(c->nodes))
                if (cf_node_in_site_list(c, n, f->sites))
                    cf_node_to_lines(c, n, flags, nullptr, out);
        if (f->limit != VIEW_LIMIT_NODE)
            for (pkg *p : cf_each<pkg>(c->pkgs))
                if (cf_package_in_site_list(c, f->sites, p, log))
                    package(p);
        return;
    }
    switch (f->limit) {
    case VIEW_LIMIT_NODE:
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            cf_node_to_lines(c, n, flags | CF_LINES_PREFIX, nullptr, out);
        break;
    case VIEW_LIMIT_PACKAGE:
        flags |= CF_LINES_PREFIX;
        for (pkg *p : cf_each<pkg>(c->pkgs))
            package(p);
        break;
    case VIEW_LIMIT_CLUSTER:
        cf_cl_to_lines(c, flags | CF_LINES_CLUSTER_ONLY, out);
        break;
    case VIEW_LIMIT_GROUP:
        cf_cl_gms_groups_to_lines(c, flags, out);
        break;
    default:
        cf_cl_to_lines(c, flags, out);
        break;
    }
}

void print_lines(cl *c, const view_filter *f, cl_clogh *log)
{
    cl_var_buf out;
    cl_init_var_buf(&out, nullptr);
    hxshow_lines(c, f, &out, log);
    if (const char *text = cl_get_var_buf_str(&out))
        printf("%s", text);
    cl_free_var_buf(&out);
}

int hxshow_run(int argc, char **argv, cl_clogh *log)
{
    view_filter f{};
    int rc = parse_args_to_filter(argc, argv, &f, log);
    if (rc != 0) {
        view_filter_clear(&f);
        return 1;
    }
    cl_com_handle *clh = nullptr;
    cl *c = nullptr;
    rc = hxshow_read_cluster(&f, &clh, &c, log);
    if (rc == 0 && validate_filter(c, &f, log) != 0)
        rc = 255;
    if (rc == 0) {
        if (f.format == VIEW_FORMAT_LINE)
            print_lines(c, &f, log);
        else
            cmd_view_cluster(clh, c, &f, log);
        fflush(stdout);
    }
    if (c != nullptr)
        cf_destroy_cluster(&c);
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    view_filter_clear(&f);
    return rc;
}
