// hxverify: see cmd_config_check.h. The shared steps are in
// cmd_config_common.cpp; nothing is changed anywhere: the apply calls run
// in check-only mode.
#include "cmd/cmd_config_check.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "cmd/cmd_init.h"
#include "cmd/cmd_verification_util.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log_modules.h"

namespace {

const char *table_name()
{
    const hx_cmd *c = get_cmd_from_op(HX_CMD_VERIFY);
    return c != nullptr ? c->name : "?";
}

std::string ctime_text()
{
    time_t t = time(nullptr);
    char buf[64];
    return ctime_r(&t, buf) != nullptr ? buf : "\n";
}

// The -V refusals (their texts name the command as it is known).
int refuse_v(const char *text)
{
    fputs(text, stderr);
    return hxverify_usage();
}

} // namespace

int hxverify_usage(void)
{
    const char *n = table_name();
    fprintf(stderr, "usage: %s %s \n       [[-p pkg_reference_file] | [-P pkg_ascii_file]...]\n", n,
            "[-v] [-C cluster_ascii_file [-k] ] ");
    fprintf(stderr, "   or: %s %s \n", n, "[-v (1|2)]");
    fprintf(stderr, "   or: %s %s \n", n, "-V [all] | [cluster] | [package]");
    fprintf(stderr, "   or: %s %s \n", n, "-V [(cluster|package) -p pkg_name_reference_file]");
    return 1;
}

int hxverify_parse(int argc, char **argv, cfg_opts *o)
{
    *o = cfg_opts();
    const std::string last = argc >= 2 ? argv[argc - 1] : "";
    const char *optstring = cf_check_verbose(argc, argv) == 1 ? "vkdzIFKfr:C:P:p:V:" : "v:kdzIFKfr:C:P:p:V:";
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, optstring)) != -1) {
        switch (ch) {
        case 'v':
            if (o->verbose)
                return hxverify_usage();
            o->verbose = true;
            if (optarg != nullptr) {
                if (strcmp(optarg, "1") != 0 && strcmp(optarg, "2") != 0)
                    return hxverify_usage();
                o->level = optarg[0] - '0';
            }
            break;
        case 'k':
            if (o->no_storage)
                return hxverify_usage();
            o->no_storage = true;
            break;
        case 'z':
            o->zopt = true;
            break;
        case 'I':
            o->ii = true;
            break;
        case 'r':
            if (cmd_set_rehearsal_id(optarg) != 0)
                return 1;
            o->has_rehearsal = true;
            o->rehearsal = optarg;
            break;
        case 'C':
            if (o->has_cluster_file)
                return hxverify_usage();
            o->has_cluster_file = true;
            o->cluster_file = optarg;
            break;
        case 'P':
            if (cmd_add_pkg_file(&o->pkg_files, optarg) != 0)
                return hxverify_usage();
            break;
        case 'p':
            if (o->has_ref)
                return hxverify_usage();
            o->has_ref = true;
            o->ref_file = optarg;
            break;
        case 'V':
            if (o->has_mode)
                return hxverify_usage();
            o->has_mode = true;
            o->mode = optarg;
            break;
        default: // -d, -F, -K, -f and anything unknown
            return hxverify_usage();
        }
    }
    if (o->has_mode) {
        if (o->verbose)
            return refuse_v("hxverify: Unsupported option. Options -v and -V are mutually exclusive.\n");
        if (o->has_cluster_file)
            return refuse_v("hxverify: Unsupported option. -C with -V is not supported.\n");
        if (!o->pkg_files.empty())
            return refuse_v("hxverify: Unsupported option. -P with -V is not supported.\n");
        if (o->mode != "all" && o->mode != "cluster" && o->mode != "package")
            return refuse_v("hxverify: Unsupported option. 'all' or 'cluster' or 'package' is mandatory with -V.\n");
        if (o->mode == "all" && o->has_ref)
            return refuse_v("hxverify: Unsupported option. 'all' with -p is not supported.\n");
        if (cf_verify_options_ver2(argc, argv) != 0)
            return hxverify_usage();
        return 0;
    }
    if (last == "--" || last == "-") {
        fprintf(stderr, "%s: Invalid option %s.\n", argv[0], last.c_str());
        return hxverify_usage();
    }
    if (optind < argc)
        return hxverify_usage();
    if (!o->pkg_files.empty() && o->has_ref)
        return hxverify_usage();
    return 0;
}

int hxverify_run(const cfg_opts &o, int, char **, cl_clogh *log)
{
    zoption = o.zopt ? 1 : 0;
    if (o.has_mode) {
        int mode = o.mode == "all" ? CMD_VER_ALL : o.mode == "cluster" ? CMD_VER_CLUSTER : CMD_VER_PACKAGES;
        if (o.has_ref)
            mode = mode == CMD_VER_CLUSTER ? CMD_VER_CLUSTER_LIST : mode | CMD_VER_PKG_LIST;
        return cf_verification_ver2(mode, o.has_ref ? o.ref_file.c_str() : nullptr, log);
    }

    cfg_run r(o, false, log);
    const bool with_file = o.has_cluster_file;
    r.whole = !with_file && o.pkg_files.empty() && !o.has_ref;
    const bool pkgs_only = !with_file && !r.whole;
    if (!o.pkg_files.empty() || o.has_ref || r.whole)
        r.mode |= 0x200000;
    if (o.ii)
        r.mode |= 0x400000;
    r.gflags = o.verbose ? 0xD3 : 0xD0;
    if (r.whole)
        r.gflags |= 0x8000 | (o.verbose && o.level == 2 ? 0x100000 : 0);
    r.steps = o.no_storage ? 0x1CBF : 0x1FBF;
    auto end = [&](int rc, bool structured = true) {
        if (structured)
            cfg_print_structured(r.fresh != nullptr ? r.fresh : r.stored);
        return rc;
    };

    if (with_file && o.verbose)
        printf("Begin cluster verification...\n");
    else if (r.whole)
        printf("Cluster and package verification started on %s\n", ctime_text().c_str());
    else if (o.verbose)
        printf("Begin package verification...\n");
    fflush(stdout);

    int rc = cfg_host(r);
    if (rc != 0)
        return end(rc);
    if (with_file) {
        if ((rc = cfg_read_cluster_file_names(r)) != 0)
            return end(rc);
    } else {
        cfg_probe_local_cluster(r);
    }
    if ((rc = cfg_open_cluster(r)) != 0)
        return end(rc);
    if (r.stored != nullptr && cf_duplicate_cluster(r.stored, &r.fresh, log) != 0)
        return end(1, false);
    if ((rc = cfg_gather_current(r)) != 0)
        return end(rc);
    if (with_file && (rc = cfg_read_new_cluster(r)) != 0)
        return end(rc);
    if (r.fresh == nullptr)
        return end(1);

    if (o.verbose)
        r.mode |= 0x1;
    if (r.whole)
        r.mode |= (o.verbose && o.level == 2) ? 0x108000 : 0x8000;
    if (ntohl(r.fresh->cluster.flags) & BCONFIG_CL_LOCK_LUN)
        r.steps &= ~(0x1000 | 0x40);
    if ((with_file || r.whole) && (rc = cfg_gather(r)) != 0)
        return end(rc);
    if (with_file && (rc = cfg_check_new_cluster(r)) != 0)
        return end(rc);
    if (with_file || r.whole)
        cfg_consistency_checks(r);
    if (r.whole) {
        cmd_env_file_batch batch(r.fresh, log);
        int begun = 0, failed = 0;
        for (pkg *p : cf_each<pkg>(r.fresh->pkgs))
            if (cf_validate_package(r.fresh, p, o.verbose ? o.level : 0, &begun, &failed, o.verbose ? 1 : 0, log) != 0)
                r.errors++;
        if (begun)
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CMD, "%-70.70s[%s]\n\n", "Package module checks completed",
                    failed ? "FAILED" : "OK");
    }
    if (!r.whole && (rc = cfg_read_packages(r)) != 0)
        return end(rc);
    if (!o.no_storage)
        r.mode |= 0x6000;

    if (cfg_verify_new_record(r, pkgs_only) != 0)
        return end(1);

    const int cflags = o.verbose ? (CF_APPLY_CHECK_ONLY | 0x3) : CF_APPLY_CHECK_ONLY;

    int applied = 0;
    if (pkgs_only) {
        applied = cf_configure_packages(r.fresh, r.stored, cflags, CF_CMD_CHECK, log);
    } else if (with_file) {
        cfg_report_unreachable(r);
        applied = cf_configure_cluster(r.fresh, r.stored, cflags, CF_CMD_CHECK, log);
    }
    if (!r.whole && applied != 0) {
        fprintf(stderr, "%s: Configuration check failed.\n", Cmd_Name);
        if (zoption)
            cf_populate_cmd_misc_error("Configuration check failed.\n");
        return end(1);
    }
    fflush(stderr);
    if (r.whole) {
        if (!o.verbose)
            printf("\n");
        printf("%s: Cluster and package verification completed with %s on %s\n", Cmd_Name,
               r.errors == 0 ? "no errors found" : "errors found", ctime_text().c_str());
        cf_print_summary(r.fresh, "all", nullptr, 0);
    } else {
        printf("Use the hxdeploy command to apply the configuration.\n");
    }
    fflush(stdout);
    return end(r.whole && r.errors != 0 ? 1 : 0);
}
