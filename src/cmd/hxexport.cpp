// hxexport: see hxexport.h.
#include "cmd/hxexport.h"

#include <dirent.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "cdb/hm_sec_cdb.h"
#include "cmd/cmd_init.h"
#include "cmdutils/cf_node_cmds.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log_modules.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"

namespace {

constexpr int kPkgGetFlags = 0x13ff00;
constexpr int kClusterGetFlags = 0x20f00;
constexpr int kVgSteps = 0xf80;

const char *table_name()
{
    const hx_cmd *c = get_cmd_from_op(HX_CMD_EXPORT);
    return c != nullptr ? c->name : "?";
}

int export_packages(const export_opts &o, cl_com_handle *clh, cl_clogh *log)
{
    cl *c = nullptr;
    if (cf_get_cluster(clh, &c, kPkgGetFlags, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CMD, "Failed to load configuration information.\n");
        return 1;
    }
    const char *out = o.has_output ? o.output.c_str() : nullptr;
    int rc = 0;
    if (o.has_pkg) {
        pkg *p = cf_lookup_package_by_name(c, o.pkg.c_str());
        if (p == nullptr) {
            fprintf(stderr, "%s: Unable to get package configuration information : package %s is not configured.\n",
                    Cmd_Name, o.pkg.c_str());
            rc = 1;
        } else if (cf_write_package_file(out, o.level, c, p, log) != 0) {
            rc = 1;
        }
    } else {
        for (pkg *p : cf_each<pkg>(c->pkgs)) {
            if (!o.has_output) {
                if (cf_write_package_file(nullptr, o.level, c, p, log) != 0)
                    rc = 1;
                continue;
            }
            std::string path;
            if (hxexport_pkg_path(o.output, p->pkg.pkg_name, &path) != 0) {
                fprintf(stderr, "%s: The output path of package %s in %s is longer than %d bytes.\n", Cmd_Name,
                        p->pkg.pkg_name, o.output.c_str(), CMD_EXPORT_PATH_MAX - 1);
                rc = 1;
                continue;
            }
            if (cf_write_package_file(path.c_str(), o.level, c, p, log) != 0)
                rc = 1;
        }
    }
    cf_destroy_cluster(&c);
    return rc;
}

int export_cluster(const export_opts &o, cl_com_handle *clh, cl_clogh *log)
{
    cl *c = nullptr;
    errno = 0;
    if (cf_get_cluster(clh, &c, kClusterGetFlags, log) != 0) {
        const int e = errno;
        const char *name = o.cluster.c_str();
        if (e == ENOENT) {
            if (o.has_cluster)
                fprintf(stderr,
                        "%s: Unable to get cluster configuration information for cluster %s.\nUnexpected error "
                        "return code: %s\n",
                        Cmd_Name, name, strerror(e));
            else
                fprintf(stderr,
                        "%s: Unable to get cluster configuration information : binary configuration file does not "
                        "exist or is empty.\n",
                        Cmd_Name);
        } else if (e == ENXIO) {
            if (o.has_cluster)
                fprintf(stderr, "%s: Unable to get cluster configuration information : cluster %s is not configured\n",
                        Cmd_Name, name);
            else
                fprintf(stderr,
                        "%s: Unable to get cluster configuration information for local cluster.\nUnexpected error "
                        "return code: %s\n",
                        Cmd_Name, strerror(e));
        } else if (o.has_cluster) {
            fprintf(stderr, "%s: Unable to get cluster configuration information for cluster %s.\n", Cmd_Name, name);
        } else {
            fprintf(stderr, "%s: Unable to get cluster configuration information for local cluster.\n", Cmd_Name);
        }
        return 1;
    }
    if (!o.no_vgs && cf_find_config(c, kVgSteps, 0x10 | (o.verbose ? 0x1 : 0) | 0x1000, log) != 0) {
        cf_destroy_cluster(&c);
        return 1;
    }
    int rc = cf_write_cluster_file(o.has_output ? o.output.c_str() : nullptr, c, 0, log);
    cf_destroy_cluster(&c);
    return rc < 0 ? 255 : rc;
}

} // namespace

int hxexport_usage(void)
{
    const char *n = table_name();
    fprintf(stderr, "usage: %s [-v] [[-K] -c cluster_name] [-p package_name] [output_filename]\n", n);
    fprintf(stderr, "usage: %s [-v] [-K]\n", n);
    return 1;
}

int hxexport_pkg_path(const std::string &dir, const char *pkg, std::string *path)
{
    std::string p = dir + "/" + pkg + ".ascii";
    if (p.size() >= CMD_EXPORT_PATH_MAX)
        return -1;
    *path = p;
    return 0;
}

int hxexport_parse(int argc, char **argv, export_opts *o)
{
    *o = export_opts();
    const std::string last = argc >= 2 ? argv[argc - 1] : "";
    const char *optstring = cf_check_verbose(argc, argv) == 1 ? "vPp:c:M:K" : "v:Pp:c:M:K";
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, optstring)) != -1) {
        switch (ch) {
        case 'v':
            if (o->verbose)
                return hxexport_usage();
            o->verbose = true;
            if (optarg != nullptr) {
                if (strcmp(optarg, "0") != 0 && strcmp(optarg, "1") != 0 && strcmp(optarg, "2") != 0) {
                    fprintf(stderr, "%s: Illegal verbosity level %s specified.\n", Cmd_Name, optarg);
                    return hxexport_usage();
                }
                o->level = optarg[0] - '0';
            }
            break;
        case 'c':
            if (o->has_cluster)
                return hxexport_usage();
            o->has_cluster = true;
            o->cluster = optarg;
            break;
        case 'p':
            if (o->has_pkg || o->all_pkgs)
                return hxexport_usage();
            o->has_pkg = true;
            o->pkg = optarg;
            break;
        case 'P':
            if (o->all_pkgs || o->has_pkg)
                return hxexport_usage();
            o->all_pkgs = true;
            break;
        case 'K':
            if (o->no_vgs)
                return hxexport_usage();
            o->no_vgs = true;
            printf("The resulting cluster configuration file will not contain a list of cluster aware LVM volume "
                   "groups\nThese should be added manually or use the command hxdeploy -K to apply this "
                   "configuration file.\n");
            fflush(stdout);
            break;
        default: // -M and anything unknown
            return hxexport_usage();
        }
    }
    if (last == "--" || last == "-") {
        fprintf(stderr, "%s: Bad option %s\n", argv[0], last.c_str());
        return hxexport_usage();
    }
    if (argc - optind > 1)
        return hxexport_usage();
    if (optind < argc) {
        o->has_output = true;
        o->output = argv[optind];
    }
    return 0;
}

int hxexport_run(const export_opts &o, const char *argv0, cl_clogh *log)
{
    if (o.all_pkgs && o.has_output) {
        DIR *d = opendir(o.output.c_str());
        if (d == nullptr) {
            fprintf(stderr, "%s: Unable to open directory %s, %s.\n", argv0, o.output.c_str(), strerror(errno));
            return 1;
        }
        closedir(d);
    }
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(o.has_cluster ? o.cluster.c_str() : nullptr, nullptr, log);
    if (clh == nullptr) {
        const int e = errno;
        if (o.has_cluster)
            fprintf(stderr, "%s: Unable to get cluster configuration information for cluster %s: %s.\n", Cmd_Name,
                    o.cluster.c_str(), strerror(e));
        else
            fprintf(stderr, "%s: Unable to get local cluster configuration information: %s.\n", Cmd_Name,
                    strerror(e));
        if (e == EACCES)
            fprintf(stderr, "User doesn't have access to get the cluster configuration\n");
        else
            fprintf(stderr, "Either cluster is not configured, or the user doesn't\nhave access to get the cluster "
                            "configuration.\n");
        return 1;
    }
    auto done = [&](int rc) {
        cl_com_close_cluster(clh);
        return rc;
    };
    const char *oldest = cl_com_see_oldest_hm_version(clh);
    if (oldest != nullptr && version_compare(oldest, "A.10.10") < 0) {
        fprintf(stderr,
                "%s: Command not supported in mixed rev clusters where at least one node is pre-10.10 Hexmoor.\n",
                Cmd_Name);
        return done(1);
    }
    const char *name = cl_com_see_cluster_name(clh);
    if (hm_sec_is_rba_configured(clh) == 1 && cf_check_access_level(clh, Cmd, Cmd_Name, name, 1) == 1)
        return done(1);
    if (o.has_pkg || o.all_pkgs)
        return done(export_packages(o, clh, log));
    return done(export_cluster(o, clh, log));
}
