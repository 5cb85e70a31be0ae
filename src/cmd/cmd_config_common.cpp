// The steps hxverify and hxdeploy share: see cmd_config_common.h.
#include "cmd/cmd_config_common.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "cmd/cmd_checks.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/cmd_verification_util.h"
#include "config/verify/cf_verify.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

namespace {

constexpr int kGetFlags = 0x17FF40;
constexpr int kGetVerbose = 0x20;
const char kPlusLine[] = "++++++++++++++++++++++++++\n";

void misc_error(const std::string &text)
{
    if (zoption)
        cf_populate_cmd_misc_error(text.c_str());
}

bool yo_true(yo *map, const char *key)
{
    yo *v = map != nullptr ? yo_map_get(map, key) : nullptr;
    return v != nullptr && yo_is_string(v) && strcmp(yo_string_get(v), "true") == 0;
}

const char *yo_text(yo *map, const char *key)
{
    yo *v = map != nullptr ? yo_map_get(map, key) : nullptr;
    return v != nullptr && yo_is_string(v) ? yo_string_get(v) : "";
}

std::string field(const char *f, size_t size)
{
    return std::string(f, strnlen(f, size));
}

// The remote-host refusal of both commands; which: "configured to be" (no
// cluster yet) or "already" a part of the cluster.
void remote_refusal(cfg_run &r, bool already)
{
    const char *part = already ? "which is already a part of the cluster."
                               : "which is configured to be a part of the cluster.";
    fprintf(stderr,
            "%s  : Command cannot be executed remotely.\nAddition of node %s to cluster %s is possible only when\n"
            "command is issued from a node %s\nPlease login to one of the cluster member nodes of cluster %s\n"
            "and reissue the command.\n",
            Cmd_Name, r.host, r.cluster_name.c_str(), part, r.cluster_name.c_str());
    if (zoption) {
        std::string t = "Command cannot be executed remotely.\nAddition of node " + std::string(r.host) +
                        " to cluster " + r.cluster_name + " is possible only when\ncommand is issued from a node " +
                        part + "\nPlease login to one of the cluster member nodes of cluster " + r.cluster_name +
                        (r.apply ? "\nand try again.\n" : "\nand reissue the command.\n");
        cf_populate_cmd_misc_error(t.c_str());
    }
}

bool older_than(cl *c, const char *release)
{
    const char *oldest = cf_get_oldest_hm_version(c);
    return oldest != nullptr && version_compare(oldest, release) < 0;
}

bool cross_subnet(cl *c)
{
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        if (r->conns.count > 1)
            return true;
    return false;
}

} // namespace

cfg_run::~cfg_run()
{
    if (clh != nullptr)
        cl_com_close_cluster(clh);
    if (fresh != nullptr)
        cf_destroy_cluster(&fresh);
    if (stored != nullptr)
        cf_destroy_cluster(&stored);
}

// ---- command-line pieces -------------------------------------------------------------------------

int cmd_valid_rehearsal_id(const char *id)
{
    if (id == nullptr || !isalnum(static_cast<unsigned char>(id[0])))
        return 0;
    size_t n = strlen(id);
    if (n > CMD_REHEARSAL_ID_MAX)
        return 0;
    for (size_t i = 1; i < n; i++) {
        const unsigned char ch = static_cast<unsigned char>(id[i]);
        if (!isalnum(ch) && ch != '_' && ch != '.' && ch != '-')
            return 0;
    }
    return strcmp(id, ".") != 0 && strcmp(id, "..") != 0;
}

int cmd_set_rehearsal_id(const char *id)
{
    if (!cmd_valid_rehearsal_id(id)) {
        fprintf(stderr,
                "%s: Invalid rehearsal id %s: it must begin with a letter or a digit and hold at most %d letters, "
                "digits, '_', '.' and '-'.\n",
                Cmd_Name, id, CMD_REHEARSAL_ID_MAX);
        return 1;
    }
    free(rehearsal_id);
    rehearsal_id = strdup(id);
    return 0;
}

int cmd_add_pkg_file(std::vector<std::string> *files, const char *path)
{
    for (const std::string &f : *files) {
        if (f == path) {
            fprintf(stderr, "%s: Package file %s has been specified more than once.\n", Cmd_Name, path);
            return 1;
        }
    }
    if (files->size() >= CMD_PKG_FILES_MAX) {
        fprintf(stderr, "%s: More than %d package files specified.\n", Cmd_Name, CMD_PKG_FILES_MAX);
        return 1;
    }
    files->emplace_back(path);
    return 0;
}

int cmd_read_pkg_file_list(const char *path, const char *nonexistent, std::vector<std::string> *files)
{
    files->clear();
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        fprintf(stderr, "%s: %s %s.\n", Cmd_Name, nonexistent, path);
        return 1;
    }
    std::string line;
    int ch;
    bool too_long = false, too_many = false;
    auto take = [&] {
        if (!line.empty() && line[0] != '#') {
            if (files->size() >= CMD_PKG_FILES_MAX)
                too_many = true;
            else
                files->push_back(line);
        }
        line.clear();
    };
    while (!too_long && !too_many && (ch = fgetc(f)) != EOF) {
        if (ch == '\n') {
            take();
            continue;
        }
        if (line.size() >= CMD_PKG_LIST_LINE_MAX)
            too_long = true;
        else
            line += char(ch);
    }
    if (!too_long && !too_many)
        take();
    fclose(f);
    if (too_long || too_many) {
        if (too_long)
            fprintf(stderr, "%s: The file %s holds a line longer than %d characters.\n", Cmd_Name, path,
                    CMD_PKG_LIST_LINE_MAX);
        else
            fprintf(stderr, "%s: The file %s names more than %d package files.\n", Cmd_Name, path,
                    CMD_PKG_FILES_MAX);
        files->clear();
        return 1;
    }
    return 0;
}

void cfg_print_structured(cl *record)
{
    if (!zoption)
        return;
    cl_var_buf buf{};
    cl_init_var_buf(&buf, kPlusLine);
    cf_print_errors_and_warnings_to_lines(record, &buf);
    char *text = cl_get_var_buf_str(&buf);
    if (text != nullptr)
        fputs(text, stdout);
    fflush(stdout);
    cl_free_var_buf(&buf);
}

// ---- the steps -------------------------------------------------------------------------------

int cfg_host(cfg_run &r)
{
    if (hm_gethostname(r.host, sizeof r.host) != 0) {
        fprintf(stderr, r.apply ? "%s  : Error with gethostname: %s\n" : "%s  : Error with gethostname: %s.\n",
                Cmd_Name, strerror(errno));
        return 1;
    }
    char *dot = strchr(r.host, '.');
    if (dot != nullptr)
        *dot = '\0';
    return 0;
}

int cfg_read_cluster_file_names(cfg_run &r)
{
    const char *file = r.o.cluster_file.c_str();
    if (r.o.verbose)
        printf(r.apply ? "Checking cluster file: %s\n" : "Checking cluster file: %s.\n", file);
    if (cf_config_file_exist(file) != 0) {
        fprintf(stderr, r.apply ? "%s: Nonexistent file: %s.\n" : "%s: Non-existent file: %s.\n", Cmd_Name, file);
        return 1;
    }
    if (cf_config_check_reg_ftype(file) != 0) {
        fprintf(stderr, "%s: %s is not a regular file.\n", Cmd_Name, file);
        return 1;
    }
    if (cf_config_check_empty_file(file) == 1) {
        fprintf(stderr, "%s: %s is an empty file.\n", Cmd_Name, file);
        return 1;
    }
    cl *first = nullptr;
    if (cf_read_cluster_file(file, &first, CF_READ_SKIP_ACPS, r.log) != 0) {
        fprintf(stderr, "%s: Error found in cluster file: %s.\n", Cmd_Name, file);
        misc_error("Error in cluster configuration parameters.\n");
        return 1;
    }
    if (r.apply && cl_has_detached_pkgs(first)) {
        fprintf(stderr, "%s: not supported while there are packages detached in the cluster.\n", Cmd_Name);
        misc_error("Not supported while there are packages detached in the cluster.\n");
        cf_destroy_cluster(&first);
        return 1;
    }
    r.cluster_name = field(first->cluster.cluster_name, sizeof first->cluster.cluster_name);
    r.node_names.clear();
    for (cf_node *n : cf_each<cf_node>(first->nodes)) {
        r.node_names.push_back(field(n->node.node_name, sizeof n->node.node_name));
        if (r.node_names.back() == r.host)
            r.local_in_file = true;
    }
    cf_destroy_cluster(&first);

    std::vector<char *> names;
    for (std::string &n : r.node_names)
        names.push_back(n.data());
    char *cluster = r.cluster_name.data();
    if (r.o.verbose) {
        printf("Checking nodes ... ");
        fflush(stdout);
    }
    cl_com_search(0, names.data(), int(names.size()), &cluster, 1, r.log);
    if (r.o.verbose)
        printf("Done\n");

    cl_com_handle *nh = cl_com_open_node(nullptr, r.host, nullptr, r.log);
    if (nh != nullptr) {
        const char *current = cl_com_see_cluster_name(nh);
        if (current == nullptr) {
            fprintf(stderr,
                    r.apply ? "%s: Unable to retrive the existing cluster name\n"
                            : "%s: Unable to retrieve the existing cluster name.\n",
                    Cmd_Name);
            cl_com_close_node(nh);
            return 1;
        }
        if (*current != '\0' && strcmp(current, CF_UNUSED_CLUSTER) != 0 && r.cluster_name != current) {
            fprintf(stderr,
                    "%s: Unable to change the cluster name from %s to %s.\nTo change the cluster name, the existing "
                    "cluster must be deleted first (see hxpurge (1m) command).\n",
                    Cmd_Name, current, r.cluster_name.c_str());
            cl_com_close_node(nh);
            return 1;
        }
        cl_com_close_node(nh);
    }
    cf_setup_cl(r.cluster_name.c_str(), nullptr, r.log);
    return 0;
}

void cfg_probe_local_cluster(cfg_run &r)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, r.log);
}

int cfg_open_cluster(cfg_run &r)
{
    const bool with_file = r.o.has_cluster_file;
    const bool progress = r.o.verbose && !r.whole;
    if (progress) {
        printf("Checking existing configuration ... ");
        fflush(stdout);
    }
    r.clh = cl_com_open_cluster(with_file ? r.cluster_name.c_str() : nullptr, nullptr, r.log);
    if (r.clh == nullptr) {
        if (!with_file) {
            fprintf(stderr,
                    r.apply ? "%s: Cluster is not currently configured. -C option is required.\n"
                            : "%s: Cluster is currently not configured. -C option is required.\n",
                    Cmd_Name);
            return 1;
        }
        if (!r.local_in_file) {
            remote_refusal(r, false);
            return 1;
        }
    } else {
        if (with_file && cl_com_is_node_in_cluster(r.clh, r.host) != 1) {
            remote_refusal(r, true);
            return 1;
        }
        if (cf_get_cluster(r.clh, &r.stored, kGetFlags | (r.o.verbose ? kGetVerbose : 0), r.log) != 0) {
            if (r.apply)
                fprintf(stderr, "%s: Failed to get the existing cluster configuration.\n", Cmd_Name);
            else
                fprintf(stderr, "ERROR: %s failed to get the existing cluster configuration.\n", Cmd_Name);
            return 1;
        }
        if (r.apply && cl_has_detached_pkgs(r.stored)) {
            fprintf(stderr, "%s: not supported while there are packages detached in the cluster.\n", Cmd_Name);
            misc_error("Not supported while there are packages detached in the cluster.\n");
            return 1;
        }
        if (r.whole) {
            for (cf_node *n : cf_each<cf_node>(r.stored->nodes))
                if (n->flags & CF_NODE_EXPIRED)
                    fprintf(stderr,
                            "WARNING: Verification may not be successful on node %s as node is not reachable.\n",
                            n->node.node_name);
            if (cf_check_cluster_verification_version_on_nodes(r.stored) < 0) {
                fprintf(stderr,
                        "ERROR: Not all the nodes of the cluster are on Hexmoor A.11.20.20 version or above.\n"
                        "Cluster verification feature is disabled.\n%s: Unable to do cluster verification. \n",
                        Cmd_Name);
                return 1;
            }
        }
        if (with_file && !r.local_in_file) {
            fprintf(stderr,
                    "\nCannot issue the command to delete a node from a cluster\nfrom the node being deleted, %s.  "
                    "Please issue the command from\na node that will remain in cluster.\n",
                    r.host);
            return 1;
        }
    }
    if (progress)
        printf("Done\n");
    return 0;
}

int cfg_gather_current(cfg_run &r)
{
    if (r.fresh == nullptr)
        return 0;
    if (cf_find_config(r.fresh, 0x10, r.gflags, r.log) != 0) {
        if (r.apply)
            fprintf(stderr, "%s: Failed to gather configuration information\n", Cmd_Name);
        else
            fprintf(stderr, "ERROR: %s failed to gather configuration information.\n", Cmd_Name);
        return 1;
    }
    if (cf_private_verify_hm_release_info(r.fresh, r.log, nullptr) != 0) {
        errno = EINVAL;
        return 1;
    }
    return 0;
}

int cfg_read_new_cluster(cfg_run &r)
{
    const char *file = r.o.cluster_file.c_str();
    cl *rec = r.fresh;
    if (cf_read_cluster_file(file, &rec, CF_READ_ALL, r.log) != 0) {
        fprintf(stderr, "%s: Error found in cluster file: %s.\n", Cmd_Name, file);
        misc_error("Error in cluster configuration parameters.\n");
        return 1;
    }
    // The record read over the copy has taken what it held; the copy is gone.
    r.fresh = rec;
    cf_default_max_configured_packages(r.fresh);
    if (cf_find_config(r.fresh, 0x10, r.gflags, r.log) != 0) {
        fprintf(stderr,
                r.apply ? "%s: Failed to gather configuration information\n"
                        : "%s: Failed to gather configuration information.\n",
                Cmd_Name);
        return 1;
    }
    if (cf_private_verify_hm_release_info(r.fresh, r.log, nullptr) != 0) {
        errno = EINVAL;
        return 1;
    }
    if (yo_true(r.fresh->cluster_config, "load_balancing") && cf_verify_config_message_version(r.fresh, 31) == 1) {
        fprintf(stderr, "One or more nodes in the cluster do not support load balancing.\n");
        return 1;
    }
    if (r.apply && yo_true(r.fresh->cluster_config, "root_disk_monitor") && older_than(r.fresh, "A.12.20.00"))
        cf_verify_root_disk_hm_version(r.fresh);
    if (cf_find_smart_quorum_enabled(r.fresh->cluster_config) == 1 && older_than(r.fresh, "A.12.00.30")) {
        fprintf(stderr,
                "Smart quorum server feature cannot be used unless all nodes in the\ncluster are running Hexmoor "
                "version %s or higher.\n",
                "A.12.00.30");
        return 1;
    }
    cf_verify_dovrak_homogeneity(r.fresh, r.log);
    return 0;
}

int cfg_gather(cfg_run &r)
{
    const bool with_file = r.o.has_cluster_file;
    if (!r.apply) {
        if (r.whole && cmd_adjust_cl_vg_for_query(r.fresh, nullptr, 1, r.log) != 0)
            r.errors++;
        if (cf_populate_node_device_lock(r.fresh, r.log) != 0)
            return 255;
    }
    errno = 0;
    if (cf_find_config(r.fresh, r.steps, r.gflags, r.log) != 0) {
        if (with_file) {
            if (r.apply) {
                fprintf(stderr,
                        "%s: Unable to reconcile configuration file %s\n with discovered configuration "
                        "information.\n",
                        Cmd_Name, r.o.cluster_file.c_str());
                misc_error("Unable to reconcile configuration parameters\n with discovered configuration "
                           "information.\n");
            } else {
                fprintf(stderr, "%s: Unable to reconcile configuration%s %s\n with discovered configuration "
                                "information.\n",
                        Cmd_Name, " file", r.o.cluster_file.c_str());
            }
            return 1;
        }
        fprintf(stderr, "%s: Error found while gathering the cluster information.\n", Cmd_Name);
        r.errors++;
    }
    if (errno == ENOKEY && cf_find_smart_quorum_enabled(r.fresh->cluster_config) == 1) {
        const char *qs = yo_text(r.fresh->cluster_config, "quorum_server");
        if (with_file)
            fprintf(stderr,
                    "%s:Smart quorum feature is enabled, which requires quorum \nserver version A.12.00.30 or "
                    "later. Quorum server %s currently\ndoes not support this feature. Upgrade the quorum server "
                    "or \ndisable the use of QS_SMART_QUORUM in %s.\n",
                    Cmd_Name, qs, r.o.cluster_file.c_str());
        else
            fprintf(stderr,
                    "%s:Smart quorum feature is enabled, which requires quorum \nserver version A.12.00.30 or "
                    "later. Quorum server %s currently\ndoes not support this feature. Upgrade the quorum server "
                    "or \ndisable the use of QS_SMART_QUORUM.\n",
                    Cmd_Name, qs);
        return 1;
    }
    r.gflags &= ~0x108000;
    return 0;
}

int cfg_check_new_cluster(cfg_run &r)
{
    if (cross_subnet(r.fresh) && hm_ipmode != IPMODE_IPV4) {
        fprintf(stderr,
                r.apply ? "With cross-subnet configuration, HOSTNAME_ADDRESS_FAMILY is supported only with IPV4.\n"
                        : "With cross-subnet configuration, HOSTNAME_ADDRESS_FAMILY is supported only with IPv4.\n");
        return 1;
    }
    errno = 0;
    if (cf_verify_nodes(r.fresh, r.o.verbose, r.log) != 0) {
        err_number = errno;
        if (err_number != EEXIST)
            return 1;
        if (r.stored == nullptr) {
            fprintf(stderr, r.apply ? "Can't reconfigure cluster from a node which is not currently in the cluster.\n"
                                    : "Cannot reconfigure cluster from a node which is not currently in the "
                                      "cluster.\n");
            return 1;
        }
    }
    if (cf_get_uuid_vmtype_on_cluster_nodes(r.fresh, r.log) != 0)
        return 255;
    if (cf_find_vmfs_parameter_enabled(r.fresh) && older_than(r.fresh, "A.12.00.40")) {
        fprintf(stderr,
                "ERROR: Minimum required Hexmoor version not installed on all nodes.\nThe VCENTER_SERVER/ESX_HOST "
                "parameters are required to enable the use of VMFS disks in Hexmoor packages.\nThis feature "
                "requires Hexmoor version %s or higher to be installed on all cluster nodes.\n",
                "A.12.00.40");
        return 1;
    }
    if (r.apply)
        configure_cluster_pr_mode(r.fresh);
    return 0;
}

void cfg_consistency_checks(cfg_run &r)
{
    if (r.fresh->nodes.count <= 1)
        return;
    const int v = r.o.verbose ? 1 : 0;
    int begin = v, error_mode = 0, verbosity = r.o.verbose ? r.o.level : 0, vg_error = 0;
    if (r.apply) {
        verbosity = 0;
    } else if (r.whole) {
        error_mode = 1;
        vg_error = 1;
    }
    if (cf_check_cluster_verification_version_on_nodes(r.fresh) >= 0) {
        int rc = cmd_check_file_consistency(r.fresh, begin, error_mode, verbosity, r.log);
        if (r.whole) {
            if (rc != 0)
                r.errors++;
            if (r.o.verbose)
                fprintf(stderr, "%-70.70s[%s]\n\n", "File consistency checks completed", rc == 0 ? "OK" : "FAILED");
        }
    }
    int rc = cmd_check_vg_activation_protection(r.fresh, vg_error, v, r.log);
    if (r.whole && rc != 0)
        r.errors++;
    if (r.whole && cmd_cluster_params_check(r.fresh, v, r.log) != 0)
        r.errors++;
}

int cfg_read_packages(cfg_run &r)
{
    const int apply = r.apply ? 1 : 0;
    const int verbose = r.o.verbose ? 1 : 0;
    int failed = 0;
    if (!r.o.pkg_files.empty()) {
        for (const std::string &f : r.o.pkg_files)
            if (process_package_file(f.c_str(), r.fresh, apply, verbose, r.log) != 0)
                failed = 1;
        return failed;
    }
    if (!r.o.has_ref)
        return 0;
    printf("\"-p\" option specified. Opening package reference file: %s.\n", r.o.ref_file.c_str());
    fflush(stdout);
    std::vector<std::string> files;
    if (cmd_read_pkg_file_list(r.o.ref_file.c_str(), r.apply ? "Nonexistent file:" : "Non-existent file:",
                               &files) != 0)
        return 1;
    for (const std::string &f : files)
        if (process_package_file(f.c_str(), r.fresh, apply, verbose, r.log) != 0)
            failed = 1;
    return failed;
}

int cfg_report_unreachable(cfg_run &r)
{
    if (r.stored == nullptr)
        return 0;
    char *list = nullptr;
    cf_check_reachable(r.stored, &list);
    if (list == nullptr || *list == '\0') {
        hm_free(list);
        return 0;
    }
    printf("The following nodes from the old cluster configuration are unreachable:\n%s\n", list);
    printf("It is recommended that you do not proceed with the configuration operation\nunless these nodes are "
           "permanently unavailable.\n");
    fflush(stdout);
    hm_free(list);
    return 1;
}

int cfg_verify_cluster(cfg_run &r, int caller)
{
    cl_com_handle *clh = r.clh;
    r.clh = nullptr;
    errno = 0;
    int rc = cf_verify_cluster(r.fresh, r.stored, r.mode, caller, clh, nullptr, 0, r.log);
    if (rc == 0)
        return 0;
    err_number = errno;
    return err_number == EEXIST ? 0 : -1;
}

int cfg_verify_new_record(cfg_run &r, bool pkgs_only)
{
    const int caller = r.apply ? CF_CMD_APPLY : CF_CMD_CHECK;
    if (pkgs_only) {
        if (cf_verify_all_packages(r.fresh, r.stored, caller, r.mode, nullptr, 0, r.log) != 0) {
            fprintf(stderr, "%s: Unable to verify package.\n", Cmd_Name);
            return 1;
        }
    } else {
        r.mode |= 0x800000;
        if (cfg_verify_cluster(r, caller) != 0) {
            if (r.whole) {
                r.errors++;
            } else {
                fprintf(stderr, "%s: Unable to verify cluster file: %s.\n", Cmd_Name, r.o.cluster_file.c_str());
                if (zoption)
                    cf_populate_cmd_misc_error("Unable to verify cluster configuration parameters.\n");
                cf_check_and_remove_vmfs_conf_files(r.fresh, r.stored, r.log);
                return 1;
            }
        }
    }
    if (cf_private_verify_hm_security_version_info(r.fresh, 1, r.log) != 0) {
        fprintf(stderr, "%s: Unable to verify cluster security.\n", Cmd_Name);
        return 1;
    }
    return 0;
}
