// hxdeploy: see cmd_config_apply.h. Every refusal comes before the
// configuration transaction begins; the transaction and its messages are
// the apply library's.
#include "cmd/cmd_config_apply.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/cmd_phase.h"
#include "cmd/cmd_utils.h"
#include "cmd/cmd_verification_util.h"
#include "config/verify/cf_verify.h"
#include "cmdutils/cf_pkg_state.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_argv.h"

namespace {

constexpr int kGetFlags = 0x17FF40;
void (*state_hook)(void) = nullptr;

const char *table_name()
{
    const hx_cmd *c = get_cmd_from_op(HX_CMD_DEPLOY);
    return c != nullptr ? c->name : "?";
}

// The network apply tool, as an argument vector: its exit status, or -1
// when it could not be run.
int run_net_tool(const cfg_opts &o)
{
    const std::string tool = cmd_sbin_program(CMD_NET_TOOL);
    std::vector<std::string> words = {tool};
    if (o.net_test)
        words.emplace_back("-t");
    words.push_back(o.net_file);
    std::vector<char *> argv = hm_argv(words);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) {
        fprintf(stderr, "%s: Unable to run %s: %s\n", Cmd_Name, tool.c_str(), strerror(errno));
        return -1;
    }
    if (pid == 0) {
        execv(argv[0], argv.data());
        fprintf(stderr, "%s: Unable to run %s: %s\n", Cmd_Name, tool.c_str(), strerror(errno));
        _exit(127);
    }
    return cmd_wait_exit(pid);
}

int net_apply(const cfg_opts &o, cl_clogh *log)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh != nullptr) {
        cl_com_close_cluster(clh);
        fprintf(stderr, "Error: -N option is not supported when cluster already exists. You can configure "
                        "networking manually.\n");
        return 1;
    }
    return run_net_tool(o) == 0 ? 0 : 1;
}

// A changed package that was down when the configuration was read and is
// up now makes the apply fail. 0 or the exit status.
int check_changed_packages(cfg_run &r)
{
    cl *now = nullptr;
    bool fetched = false, hooked = false;
    int rc = 0;
    for (pkg *p : cf_each<pkg>(r.fresh->pkgs)) {
        if (!(p->flags & CF_PKG_MODIFIED))
            continue;
        pkg *then = r.stored != nullptr ? cf_lookup_package_by_name(r.stored, p->pkg.pkg_name) : nullptr;
        if (then == nullptr || !(then->flags & CF_PKG_DOWN))
            continue;
        if (!hooked && state_hook != nullptr)
            state_hook();
        hooked = true;
        if (!fetched) {
            fetched = true;
            if (r.clh == nullptr ||
                cf_get_cluster(r.clh, &now, kGetFlags | (r.o.verbose ? 0x20 : 0), r.log) != 0) {
                fprintf(stderr, "%s: Failed to get the existing cluster configuration.\n", Cmd_Name);
                return 1;
            }
        }
        pkg *current = cf_lookup_package_by_name(now, p->pkg.pkg_name);
        if (current != nullptr && !(current->flags & CF_PKG_DOWN)) {
            fprintf(stderr,
                    "%s: Unable to apply the configuration since the package %s has been changed from %s state to "
                    "%s state during this operation. Attempting the operation again may succeed.\n",
                    Cmd_Name, p->pkg.pkg_name, pkg_state_to_string(then->flags), pkg_state_to_string(current->flags));
            rc = 1;
            break;
        }
    }
    if (now != nullptr)
        cf_destroy_cluster(&now);
    return rc;
}

} // namespace

void cmd_set_deploy_state_hook_for_test(void (*hook)(void))
{
    state_hook = hook;
}

int hxdeploy_usage(void)
{
    fprintf(stderr, "usage: %s %s \n       [[-p pkg_reference_file] | [-P pkg_ascii_file]...]\n", table_name(),
            "[-v] [-C cluster_ascii_file [-k]] ");
    return 1;
}

int hxdeploy_parse(int argc, char **argv, cfg_opts *o)
{
    *o = cfg_opts();
    const std::string last = argc >= 2 ? argv[argc - 1] : "";
    optind = 0;
    opterr = 1;
    int ch;
    bool seen_t = false;
    while ((ch = getopt(argc, argv, "vkdzIFKftr:C:P:p:N:")) != -1) {
        switch (ch) {
        case 'v':
            if (o->verbose)
                return hxdeploy_usage();
            o->verbose = true;
            break;
        case 'k':
            if (o->no_storage || o->has_net)
                return hxdeploy_usage();
            o->no_storage = true;
            break;
        case 'z':
            o->zopt = true;
            break;
        case 'I':
            o->ii = true;
            break;
        case 'F':
            if (o->force_unreachable)
                return hxdeploy_usage();
            o->force_unreachable = true;
            break;
        case 'f':
            if (o->force)
                return hxdeploy_usage();
            o->force = true;
            break;
        case 't':
            seen_t = true;
            break;
        case 'r':
            if (cmd_set_rehearsal_id(optarg) != 0)
                return 1;
            o->has_rehearsal = true;
            o->rehearsal = optarg;
            break;
        case 'C':
            if (o->has_cluster_file || o->has_net)
                return hxdeploy_usage();
            o->has_cluster_file = true;
            o->cluster_file = optarg;
            break;
        case 'P':
            if (o->has_net)
                return hxdeploy_usage();
            if (cmd_add_pkg_file(&o->pkg_files, optarg) != 0)
                return hxdeploy_usage();
            break;
        case 'p':
            if (o->has_ref || o->has_net)
                return hxdeploy_usage();
            o->has_ref = true;
            o->ref_file = optarg;
            break;
        case 'N':
            if (o->has_net || o->has_cluster_file || o->no_storage || !o->pkg_files.empty() || o->has_ref)
                return hxdeploy_usage();
            o->has_net = true;
            o->net_file = optarg;
            break;
        default: // -d, -K and anything unknown
            return hxdeploy_usage();
        }
    }
    if (last == "--" || last == "-") {
        fprintf(stderr, "%s: Bad option %s\n", argv[0], last.c_str());
        return hxdeploy_usage();
    }
    if (optind < argc)
        return hxdeploy_usage();
    if (seen_t && !o->has_net) {
        fprintf(stderr, "-t is only supported with -N\n");
        return hxdeploy_usage();
    }
    o->net_test = seen_t;
    if (!o->pkg_files.empty() && o->has_ref)
        return hxdeploy_usage();
    if (!o->has_cluster_file && o->pkg_files.empty() && !o->has_ref && !o->has_net)
        return hxdeploy_usage();
    return 0;
}

int hxdeploy_run(const cfg_opts &o, cl_clogh *log)
{
    zoption = o.zopt ? 1 : 0;
    if (o.has_net)
        return net_apply(o, log);

    cfg_run r(o, true, log);
    const bool with_file = o.has_cluster_file;
    if (!o.pkg_files.empty() || o.has_ref)
        r.mode |= 0x200000;
    if (o.ii)
        r.mode |= 0x400000;
    r.gflags = o.verbose ? 0xD3 : 0xD0;
    r.steps = o.no_storage ? 0x1CBF : 0x1FBF;
    auto end = [&](int rc, cl *record) {
        cfg_print_structured(record);
        return rc;
    };

    cmd_phase_mark("start");
    if (o.verbose)
        printf(with_file ? "Begin cluster verification...\n" : "Begin package verification...\n");
    fflush(stdout);
    int rc = cfg_host(r);
    if (rc != 0)
        return end(rc, nullptr);
    if (with_file) {
        if ((rc = cfg_read_cluster_file_names(r)) != 0)
            return end(rc, nullptr);
    } else {
        cfg_probe_local_cluster(r);
    }
    if ((rc = cfg_open_cluster(r)) != 0)
        return end(rc, r.stored);
    cmd_phase_mark("loaded");
    if (r.stored != nullptr && cf_duplicate_cluster(r.stored, &r.fresh, log) != 0)
        return 1;
    if ((rc = cfg_gather_current(r)) != 0)
        return end(rc, r.fresh);
    cmd_phase_mark("gathered");
    if (with_file) {
        if ((rc = cfg_read_new_cluster(r)) != 0)
            return end(rc, r.fresh);
        if (ntohl(r.fresh->cluster.flags) & BCONFIG_CL_LOCK_LUN)
            r.steps &= ~(0x1000 | 0x40);
        if ((rc = cfg_gather(r)) != 0 || (rc = cfg_check_new_cluster(r)) != 0)
            return end(rc, r.fresh);
        cfg_consistency_checks(r);
    }
    if (r.fresh == nullptr)
        return end(1, nullptr);
    if ((rc = cfg_read_packages(r)) != 0)
        return end(rc, r.fresh);
    cmd_phase_mark("read");

    if (o.verbose)
        r.mode |= 0x1;
    if (!o.no_storage)
        r.mode |= 0x6000;
    if (cfg_verify_new_record(r, !with_file) != 0)
        return end(1, r.fresh);

    int cflags = (o.verbose ? 0x3 : 0) | (o.force ? 0 : CF_APPLY_CONFIRM);

    int applied;
    if (!with_file) {
        if ((rc = check_changed_packages(r)) != 0)
            return end(rc, r.fresh);
        cmd_phase_mark("verified");
        applied = cf_configure_packages(r.fresh, r.stored, cflags, CF_CMD_APPLY, log);
    } else {
        if (cfg_report_unreachable(r) && !o.force_unreachable &&
            cmd_ask(stdin, "Proceed with the configuration operation (y/[n])? ", 0) != 1) {
            printf("Configuration operation cancelled.\n");
            fflush(stdout);
            return end(1, r.fresh);
        }
        cmd_phase_mark("verified");
        applied = cf_configure_cluster(r.fresh, r.stored, cflags, CF_CMD_APPLY, log);
    }
    cmd_phase_mark("applied");
    if (applied != 0) {
        fprintf(stderr, "%s: Unable to apply the configuration\n", Cmd_Name);
        if (zoption)
            cf_populate_cmd_misc_error("Unable to apply the configuration\n");
        return end(1, r.stored);
    }
    fflush(stderr);
    printf(with_file ? "Completed the cluster creation\n" : "Completed the cluster update\n");
    fflush(stdout);
    return end(0, r.fresh);
}
