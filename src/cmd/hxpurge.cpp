// hxpurge: see hxpurge.h. The configuration changes only in the final
// package transaction or in the unconfigure operation of the library.
#include "cmd/hxpurge.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/cmd_config_common.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmdutils/cf_pkg_state.h"
#include "config/model/cf_check_cdb.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

constexpr int kGetFlags = 0x17ff00;
constexpr int kPackageFlag = 0x400;
constexpr int kClusterFlag = 0x200;
constexpr int kDiscoveryFlag = 0x10;

int (*unconfigure)(cl *, int, cl_clogh *) = cf_unconfigure_cluster;

const char *table_name()
{
    const hx_cmd *c = get_cmd_from_op(HX_CMD_PURGE);
    return c != nullptr ? c->name : "?";
}

std::string field(const char *f, size_t size)
{
    return std::string(f, strnlen(f, size));
}

bool named(const std::vector<std::string> &names, const char *name)
{
    for (const std::string &n : names)
        if (n == name)
            return true;
    return false;
}

void halted_first(const char *cluster)
{
    fprintf(stderr, "%s: Cluster %s has to be halted before being deleted.\n", Cmd_Name, cluster);
}

// The packages that carry the site controller's generic resource, or
// found = false when the cluster has no such resource.
std::vector<std::string> sc_carriers(cl *c, bool *found)
{
    std::vector<std::string> names;
    *found = false;
    if (c->genres == nullptr || !yo_is_list(c->genres))
        return names;
    yo *g = yo_list_find_by_value(c->genres, "genres_name", CMD_PURGE_SC_GENRES);
    if (g == nullptr || !yo_is_map(g))
        return names;
    *found = true;
    yo *pkgs = yo_map_get(g, "pkgs");
    if (pkgs == nullptr || !yo_is_list(pkgs))
        return names;
    yo_list_each(
        pkgs,
        [](yo *p, void *arg) {
            auto *v = static_cast<std::vector<std::string> *>(arg);
            yo *n = yo_is_map(p) ? yo_map_get(p, "pkg_name") : nullptr;
            if (n != nullptr && yo_is_string(n) && yo_string_get(n) != nullptr)
                v->emplace_back(yo_string_get(n));
        },
        &names);
    return names;
}

} // namespace

void hxpurge_set_unconfigure_for_test(int (*fn)(cl *, int, cl_clogh *))
{
    unconfigure = fn != nullptr ? fn : cf_unconfigure_cluster;
}

int hxpurge_usage(void)
{
    fprintf(stderr, "usage: %s [-v] [-f] [-c cluster_name] [-p package_name]...\n", table_name());
    return 1;
}

int hxpurge_parse(int argc, char **argv, purge_opts *o)
{
    *o = purge_opts();
    const std::string last = argc >= 2 ? argv[argc - 1] : "";
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, "zfvr:c:p:M:")) != -1) {
        switch (ch) {
        case 'z':
            o->zopt = true;
            break;
        case 'f':
            if (o->force)
                return hxpurge_usage();
            o->force = true;
            break;
        case 'v':
            if (o->verbose)
                return hxpurge_usage();
            o->verbose = true;
            break;
        case 'r':
            if (cmd_set_rehearsal_id(optarg) != 0)
                return 1;
            o->has_rehearsal = true;
            break;
        case 'c':
            if (o->has_cluster)
                return hxpurge_usage();
            o->has_cluster = true;
            o->cluster = optarg;
            break;
        case 'p':
            if (named(o->pkgs, optarg)) {
                fprintf(stderr, "%s: Package %s has been specified more than once.\n", Cmd_Name, optarg);
                return hxpurge_usage();
            }
            o->pkgs.emplace_back(optarg);
            break;
        default: // -M and anything unknown
            return hxpurge_usage();
        }
    }
    if (last == "--" || last == "-") {
        fprintf(stderr, "%s: Bad option %s\n", argv[0], last.c_str());
        return hxpurge_usage();
    }
    if (optind < argc)
        return hxpurge_usage();
    return 0;
}

int delete_confirmation(FILE *in, const char *cluster, int dflt)
{
    std::string question = std::string("Delete cluster ") + cluster + (dflt ? " ([y]/n)? " : " anyway (y/[n])? ");
    return cmd_ask(in, question.c_str(), dflt);
}

int verify_smart_quorum_sc_resource(cl *c, const std::vector<std::string> &names, cl_clogh *)
{
    bool found = false;
    const std::vector<std::string> carriers = sc_carriers(c, &found);
    bool one_stays = false;
    for (const std::string &p : carriers)
        if (!named(names, p.c_str()))
            one_stays = true;
    if (one_stays)
        return 0;
    std::string text;
    if (!found)
        text = std::string(Cmd_Name) +
               ": Unable to delete the packages. \nSmart quorum is enabled, but the cluster has no "
               "sitecontroller_genres\ngeneric resource for it.\n";
    else
        text = std::string(Cmd_Name) +
               ": Unable to delete the packages. \nDeleting the package would result in deletion of the "
               "sitecontroller_genres\ngeneric resource used by the cluster for the smart quorum feature.\n"
               "Configure sitecontroller_genres in another package or disable smart quorum\nto delete this "
               "package.\n";
    fputs(text.c_str(), stderr);
    if (zoption) {
        cf_populate_cmd_misc_error(text.c_str() + strlen(Cmd_Name) + 2);
        cfg_print_structured(c);
    }
    return -1;
}

int delete_packages(cl *c, const std::vector<std::string> &names, int flags, int force, cl_clogh *log)
{
    cl *copy = nullptr;
    if (cf_duplicate_cluster(c, &copy, log) != 0)
        return 1;
    bool problem = false;
    for (const std::string &name : names) {
        pkg *p = cf_lookup_package_by_name(copy, name.c_str());
        if (p == nullptr) {
            fprintf(stderr, "%s: Unable to find configuration for package %s in cluster. \n", Cmd_Name,
                    name.c_str());
            problem = true;
            continue;
        }
        if (rehearsal_id == nullptr) {
            int r = cf_pkg_is_under_rehearsal(copy, p, log, 1);
            if (r == 1) {
                fprintf(stderr, "%s: Unable to delete package %s. This is a rehearsal package.\n", Cmd_Name,
                        name.c_str());
                problem = true;
                continue;
            }
            if (r == 2 || r == 3) {
                fprintf(stderr, "%s: Unable to delete package %s. The package is under rehearsal.\n", Cmd_Name,
                        name.c_str());
                problem = true;
                continue;
            }
        }
        if (p->flags2 & CF_PACKAGE_HALT_ABORTED) {
            fprintf(stderr, "%s: Not supported as package %s is aborted.\n", Cmd_Name, name.c_str());
            cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CMD,
                    "Use hxpkgstop command to get the package out of aborted state to delete the package.\n");
            problem = true;
            continue;
        }
        p->flags |= CF_PKG_DELETED;
    }
    int rc = 0;
    if (problem) {
        rc = 1;
    } else if (cf_find_smart_quorum_enabled(copy->cluster_config) == 1 &&
               verify_smart_quorum_sc_resource(copy, names, log) != 0) {
        rc = -1;
    } else if ((rc = cf_verify_all_packages(copy, c, CF_CMD_DELETE, flags, nullptr, 0, log)) != 0) {
        // handed on as it is
    } else {
        if (!force)
            flags |= CF_APPLY_CONFIRM;
        if (cf_configure_packages(copy, c, flags, CF_CMD_DELETE, log) != 0) {
            fprintf(stderr, "%s: Unable to delete the packages.\n", Cmd_Name);
            rc = 1;
        } else {
            printf("Completed the package deletion\n");
            fflush(stdout);
        }
    }
    cf_destroy_cluster(&copy);
    return rc;
}

int delete_local_only(const char *host, int flags, cl_clogh *log)
{
    cl *t = static_cast<cl *>(hm_alloc(sizeof(cl)));
    snprintf(t->cluster.cluster_name, sizeof t->cluster.cluster_name, "%s", CMD_PURGE_TEMP_CLUSTER);
    cf_node *n = cf_append<cf_node>(t->nodes);
    n->node.node_id = htonl(1);
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", host);
    int rc = 0;
    errno = 0;
    if (cf_unconfigure_cluster(t, flags, log) == 0) {
        printf("Completed the cluster deletion for the local node %s only\n", host);
    } else if (errno == ENOENT) {
        printf("%s: cluster configuration does not exist.\n", Cmd_Name);
    } else {
        fprintf(stderr, "%s: Unable to remove cluster configuration from the local node.\n", Cmd_Name);
        rc = 1;
    }
    fflush(stdout);
    cf_destroy_cluster(&t);
    return rc;
}

int delete_cluster(cl *c, const char *host, const char *name, int flags, int force, cl_clogh *log)
{
    const std::string cluster = field(c->cluster.cluster_name, sizeof c->cluster.cluster_name);
    printf("Checking current status\n");
    fflush(stdout);
    cl_com_handle *clh = cl_com_open_cluster(cluster.c_str(), nullptr, log);
    if (clh == nullptr) {
        fprintf(stderr, "Unable to get a handle for cluster %s: %s\n", cluster.c_str(), strerror(errno));
        return 1;
    }
    // Each pass deletes on the nodes it reaches; more passes than nodes
    // (and one) means the cluster keeps being seen.
    const int max_passes = int(c->nodes.count) + 1;
    int passes = 0;
    int dflt = 1;
    cl *record = c;
    cl *reloaded = nullptr;
    int rc = -1;
    for (;;) {
        if (passes >= max_passes) {
            fprintf(stderr, "%s: Cluster %s is still seen after %d deletion passes.\n", Cmd_Name, cluster.c_str(),
                    passes);
            rc = 1;
            break;
        }
        errno = 0;
        if (cl_com_refresh(clh, log) != 0) {
            if (errno == ENOENT && passes > 0)
                break;
            fprintf(stderr, "Unable to refresh view of cluster %s: %s\n", cluster.c_str(), strerror(errno));
            rc = 1;
            break;
        }
        if (passes > 0 && name != nullptr) {
            cl *fresh = nullptr;
            if (cf_get_cluster(clh, &fresh, kGetFlags, log) != 0)
                break;
            if (reloaded != nullptr)
                cf_destroy_cluster(&reloaded);
            reloaded = fresh;
            record = fresh;
        }
        cl_com_handle *nh = cl_com_open_node(clh, host, nullptr, log);
        int inconsistent = 0;
        if (nh != nullptr) {
            inconsistent = cf_inconsistent_cluster_id(clh, nh, log);
            cl_com_close_node(nh);
        }
        if (nh == nullptr || inconsistent == 1) {
            printf("\nOnly configuration on the local node will be deleted.\n");
            if (inconsistent == 1)
                printf("This is because the cluster id for the local node %s is different\n than cluster id for the "
                       "other nodes in the cluster %s.\n",
                       host, cluster.c_str());
            else
                printf("This is because local node %s is no longer configured\n in the current cluster %s.\n", host,
                       cluster.c_str());
            fflush(stdout);
            if (cl_com_cluster_running(clh) == 1) {
                halted_first(cluster.c_str());
                rc = 1;
            } else if (passes == 0 && !force && delete_confirmation(stdin, cluster.c_str(), 1) != 1) {
                rc = 0;
            } else {
                rc = delete_local_only(host, flags, log);
            }
            break;
        }
        bool running = false;
        for (cf_node *n : cf_each<cf_node>(record->nodes))
            if (n->flags & CF_NODE_CLUSTER_RUNNING)
                running = true;
        if (running) {
            halted_first(cluster.c_str());
            rc = 1;
            break;
        }
        std::vector<std::string> unreachable;
        for (cf_node *n : cf_each<cf_node>(record->nodes))
            if (n->flags & CF_NODE_EXPIRED)
                unreachable.push_back(field(n->node.node_name, sizeof n->node.node_name));
        for (const std::string &n : unreachable)
            cf_destroy_node(&record, n.c_str(), log);
        if (!unreachable.empty()) {
            dflt = 0;
            std::string joined;
            for (const std::string &n : unreachable)
                joined += (joined.empty() ? "" : ", ") + n;
            const bool one = unreachable.size() == 1;
            printf("%s: Unable to reach %s %s.\n", Cmd_Name, one ? "node" : "nodes", joined.c_str());
            printf("WARNING  : Once the unreachable %s up, hxpurge should be\n           executed on %s to remove the "
                   "configuration. \n",
                   one ? "node is" : "nodes are", one ? "the node" : "these nodes");
            fflush(stdout);
        }
        if (passes == 0 && !force && delete_confirmation(stdin, cluster.c_str(), dflt) != 1) {
            rc = 0;
            break;
        }
        if (passes == 0 && cf_find_config(record, 0xf80, flags | kDiscoveryFlag, log) != 0) {
            fprintf(stderr, "Unable to determine volume group configuration\n");
            if (!force) {
                rc = 1;
                break;
            }
            printf("Proceeding with cluster deletion. If volume groups later become available, it will be "
                   "necessary to clear the cluster volume group information by using vgchange with  \"-c n\".\n");
            fflush(stdout);
        }
        passes++;
        errno = 0;
        if (unconfigure(record, flags & ~kDiscoveryFlag, log) != 0) {
            if (errno == EACCES)
                halted_first(cluster.c_str());
            else
                fprintf(stderr, "%s: Unable to delete existing cluster %s: %s\n", Cmd_Name, cluster.c_str(),
                        strerror(errno));
            rc = 1;
            break;
        }
    }
    if (reloaded != nullptr)
        cf_destroy_cluster(&reloaded);
    cl_com_close_cluster(clh);
    if (rc >= 0)
        return rc;
    printf("Completed the cluster deletion\n");
    fflush(stdout);
    return 0;
}

int hxpurge_run(const purge_opts &o, cl_clogh *log)
{
    zoption = o.zopt ? 1 : 0;
    char host[40] = {};
    if (hm_gethostname(host, sizeof host) != 0) {
        fprintf(stderr, "%s: Unable to determine local hostname.\n ", Cmd_Name);
        return 1;
    }
    char *dot = strchr(host, '.');
    if (dot != nullptr)
        *dot = '\0';
    const bool packages = !o.pkgs.empty();
    const int flags = (o.verbose ? 0x1 : 0) | (packages ? kPackageFlag : kClusterFlag);
    const char *name = o.has_cluster ? o.cluster.c_str() : nullptr;
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(name, nullptr, log);
    if (clh == nullptr) {
        if (name == nullptr && errno == ENOENT) {
            if (packages)
                return 1;
            return delete_local_only(host, flags, log) == 0 ? 0 : 1;
        }
        fprintf(stderr, "%s: Unable to get cluster configuration information: %s.\n", Cmd_Name, strerror(errno));
        return 1;
    }
    cl *c = nullptr;
    if (cf_get_cluster(clh, &c, kGetFlags, log) != 0) {
        fprintf(stderr, "%s: Failed to get cluster configuration\n", Cmd_Name);
        cl_com_close_cluster(clh);
        return 1;
    }
    cl_com_close_cluster(clh);
    auto finish = [&](int rc) {
        cf_destroy_cluster(&c);
        return rc;
    };
    if (cl_has_detached_pkgs(c)) {
        fprintf(stderr, "%s: not supported while there are packages detached in the cluster.\n", Cmd_Name);
        return finish(1);
    }
    cl *copy = nullptr;
    if (cf_duplicate_cluster(c, &copy, log) != 0)
        return finish(1);
    std::vector<std::string> gone;
    for (cf_node *n : cf_each<cf_node>(copy->nodes))
        if (n->flags & CF_NODE_EXPIRED)
            gone.push_back(field(n->node.node_name, sizeof n->node.node_name));
    for (const std::string &n : gone)
        cf_destroy_node(&copy, n.c_str(), log);
    errno = 0;
    int checked = cf_private_verify_hm_release_info(copy, log, nullptr);
    const int e = errno;
    cf_destroy_cluster(&copy);
    if (checked != 0 && (e == EINVAL || e == ENOENT))
        return finish(1);

    int rc = packages ? delete_packages(c, o.pkgs, flags, o.force, log)
                      : delete_cluster(c, host, name, flags, o.force, log);
    if (rc == 0 && (!packages || o.has_cluster))
        printf("NOTE: If Cluster Metrics is configured and daemon is not running,\n\"hxmetricsadm cleanup\" should "
               "be executed on each node to perform cleanup.\n");
    fflush(stdout);
    return finish(rc < 0 ? 255 : rc);
}
