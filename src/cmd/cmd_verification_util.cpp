// The verification driver: see cmd_verification_util.h.
#include "cmd/cmd_verification_util.h"

#include <arpa/inet.h>
#include <assert.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "cmd/cmd_checks.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_phase.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

int err_number = 0;

namespace {

constexpr int kGetFlags = 0x17FF60;
constexpr int kGatherFlags = 0xD3;
constexpr int kStepsAll = 0x1FBF;
constexpr int kLockLunSteps = 0x1000 | 0x40;
const char kPlusLine[] = "++++++++++++++++++++++++++\n";

// The structured output of the run, begun with the line of '+'.
struct zout {
    cl_var_buf buf{};
    bool on = false;
    zout()
    {
        on = zoption != 0;
        if (on)
            cl_init_var_buf(&buf, kPlusLine);
    }
    ~zout()
    {
        if (on)
            cl_free_var_buf(&buf);
    }
    // The records (of c, or the command's alone) appended and printed.
    void print(cl *c)
    {
        if (!on)
            return;
        cf_print_errors_and_warnings_to_lines(c, &buf);
        char *text = cl_get_var_buf_str(&buf);
        if (text != nullptr)
            fputs(text, stdout);
        fflush(stdout);
    }
};

void misc_error(const std::string &text)
{
    if (zoption)
        cf_populate_cmd_misc_error(text.c_str());
}

std::string now_text(time_t *t)
{
    *t = time(nullptr);
    char buf[64];
    if (ctime_r(t, buf) == nullptr)
        return "\n";
    return buf;
}

struct mode_texts {
    int bit;
    const char *started;
    const char *completed;
};
const mode_texts kAll = {CMD_VER_ALL, "Cluster and package verification started on %s\n",
                         "%s: Cluster and package verification completed with %s on %s\n"};
const mode_texts kCluster = {CMD_VER_CLUSTER, "Cluster verification started on %s\n",
                             "%s: Cluster verification completed with %s on %s\n"};
const mode_texts kPackages = {CMD_VER_PACKAGES, "Package verification started on %s\n",
                              "%s: Package verifications completed with %s on %s\n"};

// Bytes of a line before its line end.
size_t line_length(const char *line)
{
    size_t n = strlen(line);
    if (n > 0 && line[n - 1] == '\n')
        n--;
    return n;
}

void stars(void)
{
    printf("%s\n", std::string(69, '*').c_str());
}

void title(const char *text)
{
    stars();
    printf("     %s     \n", text);
    stars();
    printf("\n");
}

pkg *lookup_pkg(cl *c, const char *name)
{
    return cf_lookup_package_by_name(c, name);
}

} // namespace

// ---- the words beside -V -----------------------------------------------------------------------

int cf_verify_options_ver2(int argc, char **argv)
{
    int rc = 0;
    bool all = false, cluster = false, package = false;
    for (int i = 0; i < argc; i++) {
        const char *w = argv[i] != nullptr ? argv[i] : "";
        if (strncmp(w, "-V", 2) == 0 || strncmp(w, "-z", 2) == 0)
            continue;
        if (strncmp(w, "-p", 2) == 0) {
            i++;
            continue;
        }
        if (strcmp(w, "all") == 0)
            all = true;
        else if (strcmp(w, "cluster") == 0)
            cluster = true;
        else if (strcmp(w, "package") == 0)
            package = true;
        else if (strstr(w, Cmd_Name) == nullptr) {
            fprintf(stderr, "%s: Unsupported option: %s.\n", Cmd_Name, w);
            rc = 1;
        }
    }
    if (all && cluster) {
        fprintf(stderr, "%s: Unsupported option. Options 'all' and 'cluster' are mutually exclusive.\n", Cmd_Name);
        rc = 1;
    }
    if (all && package) {
        fprintf(stderr, "%s: Unsupported option. Options 'all' and 'package' are mutually exclusive.\n", Cmd_Name);
        rc = 1;
    }
    if (cluster && package) {
        fprintf(stderr, "%s: Unsupported option. Options 'cluster' and 'package' are mutually exclusive.\n",
                Cmd_Name);
        rc = 1;
    }
    return rc;
}

// ---- the package reference file ------------------------------------------------------------------

void free_array(char **names, int count)
{
    for (int i = 0; i < count; i++) {
        free(names[i]);
        names[i] = nullptr;
    }
}

int read_pkg_names_from_file(char **names, int *count, const char *path)
{
    *count = 0;
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: Non-existent file: %s.\n", Cmd_Name, path);
        misc_error(std::string("Error: Non-existent file: ") + path + ".\n");
        return 1;
    }
    char line[CMD_REF_LINE_MAX];
    int rc = 0;
    while (rc == 0 && fgets(line, sizeof line, f) != nullptr) {
        if (line[0] == '#' || line[0] == '\n' || line[0] == '\0')
            continue;
        const size_t n = line_length(line);
        bool clean = true;
        for (size_t i = 0; i < n; i++) {
            const unsigned char ch = static_cast<unsigned char>(line[i]);
            if (!isprint(ch) || isspace(ch))
                clean = false;
        }
        if (!clean) {
            fprintf(stderr, "%s: Empty and tab spaces found in the file %s.\n", Cmd_Name, path);
            fprintf(stderr, "%s: The package reference file is supported only with package names.\n", Cmd_Name);
            misc_error(std::string("Error: Empty and tab spaces found in the file ") + path + ".\n");
            rc = 1;
            break;
        }
        line[n] = '\0';
        for (int i = 0; i < *count; i++) {
            if (strcmp(names[i], line) == 0) {
                fprintf(stderr, "%s: Duplicate package name(s) found in the file %s.\n", Cmd_Name, path);
                fprintf(stderr, "%s: Remove the Duplicate package names and retry.\n", Cmd_Name);
                misc_error(std::string("Error: Duplicate package name(s) found in the file ") + path + ".\n");
                rc = 1;
                break;
            }
        }
        if (rc != 0)
            break;
        if (*count >= CMD_PKG_NAMES_MAX) {
            fprintf(stderr, "%s: The file %s lists more than %d package names.\n", Cmd_Name, path,
                    CMD_PKG_NAMES_MAX);
            misc_error(std::string("Error: The file ") + path + " lists more than " +
                       std::to_string(CMD_PKG_NAMES_MAX) + " package names.\n");
            rc = 1;
            break;
        }
        names[(*count)++] = strdup(line);
    }
    fclose(f);
    if (rc == 0 && *count == 0) {
        fprintf(stderr, "%s: The file %s is empty.\n", Cmd_Name, path);
        misc_error(std::string("Error: The file ") + path + " is empty.\n");
        rc = 1;
    }
    if (rc != 0) {
        free_array(names, *count);
        *count = 0;
    }
    return rc;
}

// ---- the package module check --------------------------------------------------------------------

namespace {
cmd_env_file_batch *open_batch = nullptr;
} // namespace

cmd_env_file_batch::cmd_env_file_batch(cl *record, cl_clogh *l) : c(record), log(l)
{
    assert(open_batch == nullptr);
    open_batch = this;
}

cmd_env_file_batch::~cmd_env_file_batch()
{
    open_batch = nullptr;
    std::vector<const char *> files;
    for (const std::string &p : paths)
        files.push_back(p.c_str());
    delete_upcc_env_files(c, pkgs.data(), files.data(), int(files.size()), log);
}

int cf_validate_package(cl *c, pkg *p, int verbosity, int *begun, int *failed, int verbose, cl_clogh *log)
{
    if (*begun == 0 && verbose) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CMD, "Begin package module checks\n");
        *begun = 1;
    }
    char *env_file = nullptr;
    if (p->attributes != nullptr) {
        char *env = cf_package_config_to_shell_env(p->attributes, p->prefixes, ntohl(p->pkg.pkg_id), c, log);
        if (env != nullptr) {
            env_file = create_upcc_env_file(c, p, env, log);
            hm_free(env);
        }
    }
    if (env_file == nullptr) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CMD, "ERROR: Skipping package validation of package %s\n",
                p->pkg.pkg_name);
        *failed = 1;
        return 1;
    }
    std::string cmd = "HM_COMMAND=hxverify", priv = "HM_PRIV_CLUSTER_VERIFICATION=y";
    char *envp[] = {cmd.data(), priv.data(), nullptr};
    int rc = 0;
    if (run_master_control_script(c, p, env_file, envp, 1, verbose, verbosity, log) != 0) {
        *failed = 1;
        rc = 1;
    }
    // The environment file holds the package's whole configuration: it is
    // removed from the nodes again once the script has read it (with the
    // other packages' files when a batch is open).
    if (open_batch != nullptr && open_batch->c == c) {
        open_batch->pkgs.push_back(p);
        open_batch->paths.emplace_back(env_file);
    } else {
        delete_upcc_env_file(c, p, env_file, 0, log);
    }
    hm_free(env_file);
    return rc;
}

// ---- the summary ------------------------------------------------------------------------------

void cf_print_summary(cl *c, const char *kind, char *const *names, int count)
{
    if (strcmp(kind, "package") != 0) {
        const uint32_t *v = c->verify_counts;
        title("CONSOLIDATED ERROR/WARNING SUMMARY FOR CLUSTER VERIFICATION");
        printf("TOTAL NUMBER OF ERRORS ENCOUNTERED:%10s%u\n", "",
               v[CF_LOCK_ERROR_COUNT] + v[CF_NET_ERROR_COUNT] + v[CF_ERROR_COUNT]);
        printf("  Storage errors(Lock LUN)%19s%u\n", "", v[CF_LOCK_ERROR_COUNT]);
        printf("  Network errors%29s%u\n", "", v[CF_NET_ERROR_COUNT]);
        printf("  Others%37s%u\n\n", "", v[CF_ERROR_COUNT]);
        printf("TOTAL NUMBER OF WARNINGS ENCOUNTERED:%8s%u\n\n", "", v[CF_WARNING_COUNT]);
    }
    if (strcmp(kind, "cluster") == 0)
        return;
    if (count == 0 && c->pkgs.count == 0)
        return;
    printf("\n");
    title("CONSOLIDATED ERROR/WARNING SUMMARY FOR PACKAGE VERIFICATION");
    printf("PACKAGE NAME%30sERRORS%10sWARNINGS\n", "", "");
    if (count > 0) {
        for (int i = 0; i < count; i++) {
            pkg *p = lookup_pkg(c, names[i]);
            printf("%-43s%d%16d\n", names[i], p != nullptr ? int(p->error_count) : 1,
                   p != nullptr ? int(p->warning_count) : 0);
        }
        return;
    }
    for (pkg *p : cf_each<pkg>(c->pkgs))
        printf("%-43s%d%16d\n", p->pkg.pkg_name, int(p->error_count), int(p->warning_count));
}

// ---- the driver -------------------------------------------------------------------------------

int cf_verification_ver2(int mode, const char *ref_file, cl_clogh *log)
{
    cmd_phase_mark("start");
    zout z;
    time_t started;
    const std::string start_text = now_text(&started);
    char *names[CMD_PKG_NAMES_MAX] = {};
    int count = 0;
    const bool with_list = ref_file != nullptr && (mode & (CMD_VER_PKG_LIST | CMD_VER_CLUSTER_LIST));
    const bool packages_only = (mode & CMD_VER_PACKAGES) != 0;
    const bool cluster_only = (mode & CMD_VER_CLUSTER) != 0;
    if (with_list && read_pkg_names_from_file(names, &count, ref_file) != 0) {
        z.print(nullptr);
        return 1;
    }
    if (mode & (CMD_VER_ALL | CMD_VER_CLUSTER_LIST))
        printf(kAll.started, start_text.c_str());
    else if (cluster_only)
        printf(kCluster.started, start_text.c_str());
    else if (packages_only)
        printf(kPackages.started, start_text.c_str());
    fflush(stdout);

    cl *c = nullptr, *copy = nullptr;
    auto early_end = [&](cl *record) {
        z.print(record);
        free_array(names, count);
        if (copy != nullptr)
            cf_destroy_cluster(&copy);
        if (c != nullptr)
            cf_destroy_cluster(&c);
        return 1;
    };

    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh == nullptr) {
        fprintf(stderr, "%s: Cluster is currently not configured.Cluster should be configured for -V option.\n",
                Cmd_Name);
        return early_end(nullptr);
    }
    if (cf_get_cluster(clh, &c, kGetFlags, log) != 0) {
        fprintf(stderr, "ERROR: %s failed to get the existing cluster configuration.\n", Cmd_Name);
        misc_error("ERROR: failed to get the existing cluster configuration.\n");
        cl_com_close_cluster(clh);
        return early_end(nullptr);
    }
    cmd_phase_mark("loaded");
    for (cf_node *n : cf_each<cf_node>(c->nodes)) {
        if (!(n->flags & CF_NODE_EXPIRED))
            continue;
        fprintf(stderr, "WARNING: Verification may not be successful on node %s as node is not reachable.\n",
                n->node.node_name);
        if (zoption)
            cf_cmd_misc_warningf("Verification may not be successful on node %s as node is not reachable.\n",
                                 n->node.node_name);
    }
    if (cf_check_cluster_verification_version_on_nodes(c) < 0) {
        fprintf(stderr, "ERROR: Not all the nodes of the cluster are on Hexmoor A.11.20.20 version or "
                        "above.\nCluster verification feature is disabled.\n%s: Unable to do cluster verification. \n",
                Cmd_Name);
        misc_error("Not all the nodes of the cluster are on Hexmoor A.11.20.20 version or above.\nCluster "
                   "verification feature is disabled.\nUnable to do cluster verification. \n");
        cl_com_close_cluster(clh);
        return early_end(c);
    }
    if (cf_duplicate_cluster(c, &copy, log) != 0) {
        cl_com_close_cluster(clh);
        return early_end(c);
    }
    if (cf_find_config(copy, 0x10, kGatherFlags, log) != 0) {
        fprintf(stderr, "ERROR: %s failed to gather configuration information.\n", Cmd_Name);
        misc_error("ERROR: failed to gather configuration information.\n");
        cl_com_close_cluster(clh);
        return early_end(copy);
    }
    if (cf_private_verify_hm_release_info(copy, log, nullptr) != 0) {
        errno = EINVAL;
        cl_com_close_cluster(clh);
        return early_end(copy);
    }
    mode |= 0x308001;
    int steps = kStepsAll;
    if (ntohl(copy->cluster.flags) & BCONFIG_CL_LOCK_LUN)
        steps &= ~kLockLunSteps;
    if (cf_populate_node_device_lock(copy, log) != 0) {
        cl_com_close_cluster(clh);
        return early_end(copy);
    }
    cmd_phase_mark("gathered");

    int errors = 0;
    if (!packages_only) {
        errno = 0;
        if (cf_find_config(copy, steps, kGatherFlags | 0x108000, log) != 0) {
            fprintf(stderr, "%s: Error found while gathering the cluster information.\n", Cmd_Name);
            misc_error("Error found while gathering the cluster information.\n");
            errors++;
        }
        if (errno == ENOKEY && cf_find_smart_quorum_enabled(copy->cluster_config) == 1) {
            yo *qs = copy->cluster_config != nullptr ? yo_map_get(copy->cluster_config, "quorum_server") : nullptr;
            fprintf(stderr,
                    "%s:Smart quorum feature is enabled, which requires quorum \nserver version A.12.00.30 or "
                    "later. Quorum server %s currently\ndoes not support this feature. Upgrade the quorum server "
                    "or \ndisable the use of QS_SMART_QUORUM.\n",
                    Cmd_Name, qs != nullptr && yo_is_string(qs) ? yo_string_get(qs) : "");
            cl_com_close_cluster(clh);
            return early_end(copy);
        }
        if (copy->nodes.count > 1) {
            if (cf_check_cluster_verification_version_on_nodes(copy) >= 0) {
                int rc = cmd_check_file_consistency(copy, 1, 1, 2, log);
                if (rc != 0)
                    errors++;
                fprintf(stderr, "%-70.70s[%s]\n\n", "File consistency checks completed", rc == 0 ? "OK" : "FAILED");
            }
            if (cmd_check_vg_activation_protection(copy, 1, 1, log) != 0)
                errors++;
            if (cmd_cluster_params_check(copy, 1, log) != 0)
                errors++;
        }
        cmd_phase_mark("cluster_checked");
    }

    if (!cluster_only) {
        cmd_env_file_batch batch(copy, log);
        int begun = 0, failed = 0;
        if (with_list) {
            bool missing = false;
            for (int i = 0; i < count; i++) {
                pkg *p = lookup_pkg(copy, names[i]);
                if (p == nullptr) {
                    fprintf(stderr, "%s: Package %s is not configured in the cluster.\n", Cmd_Name, names[i]);
                    if (zoption)
                        cf_cmd_misc_errorf("Package %s is not configured in the cluster.\n", names[i]);
                    missing = true;
                    errors++;
                } else if (cf_validate_package(copy, p, 2, &begun, &failed, 1, log) != 0) {
                    errors++;
                }
            }
            if (missing)
                fprintf(stderr,
                        "%s: Package(s) is(are) not configured in the cluster. Package(s) should be configured "
                        "for -V option.\n",
                        Cmd_Name);
        } else {
            for (pkg *p : cf_each<pkg>(copy->pkgs))
                if (cf_validate_package(copy, p, 2, &begun, &failed, 1, log) != 0)
                    errors++;
        }
        if (begun)
            cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CMD, "%-70.70s[%s]\n\n", "Package module checks completed",
                    failed ? "FAILED" : "OK");
    }
    // Marked once the batch has removed the environment files.
    if (!cluster_only)
        cmd_phase_mark("packages_checked");

    mode |= 0x6000;
    if (packages_only && with_list) {
        if (cf_verify_all_packages(copy, c, CF_CMD_CHECK, mode, names, count, log) != 0) {
            fprintf(stderr, "%s: Unable to verify package.\n", Cmd_Name);
            misc_error("Unable to verify package.\n");
            errors++;
        }
        cl_com_close_cluster(clh);
    } else {
        // The cluster verification releases the handle.
        if (cf_verify_cluster(copy, c, mode, CF_CMD_CHECK, clh, names, count, log) != 0) {
            err_number = errno;
            if (err_number != EEXIST)
                errors++;
        }
    }
    clh = nullptr;
    cmd_phase_mark("verified");

    if (cf_private_verify_hm_security_version_info(copy, 1, log) != 0) {
        fprintf(stderr, "%s: Unable to verify cluster security.\n", Cmd_Name);
        misc_error("Unable to verify cluster security.\n");
        return early_end(copy);
    }

    fflush(stderr);
    time_t ended;
    const std::string end_text = now_text(&ended);
    const char *verdict = errors == 0 ? "no errors found" : "errors found";
    if (mode & (CMD_VER_ALL | CMD_VER_CLUSTER_LIST)) {
        printf(kAll.completed, Cmd_Name, verdict, end_text.c_str());
        cf_print_summary(copy, "all", names, count);
    } else if (cluster_only) {
        printf(kCluster.completed, Cmd_Name, verdict, end_text.c_str());
        cf_print_summary(copy, "cluster", names, count);
    } else if (packages_only) {
        printf(kPackages.completed, Cmd_Name, verdict, end_text.c_str());
        cf_print_summary(copy, "package", names, count);
    }
    fflush(stdout);
    free_array(names, count);
    count = 0;
    z.print(copy);
    cf_destroy_cluster(&copy);
    cf_destroy_cluster(&c);
    cmd_phase_mark("end");
    return errors != 0 ? 1 : 0;
}
