// The cluster and node start and halt commands: see hx_node_cmds.h. The
// start itself is cmd_private_fork_daemon's (cmd_utils), the halt
// cf_halt_nodes' (config/model/cf_halt.h); here are the options, the rights and
// the cluster's state.
#include "cmd/hx_node_cmds.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <syslog.h>
#include <unistd.h>

#include "cdb/hm_sec_cdb.h"
#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/cf_pe_hooks.h"
#include "cmdutils/cf_pkg_lookups.h"
#include "config/model/cf_check_cdb.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_halt.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

constexpr int kGetFlags = 0x71f00;
constexpr int kGetFlagsPreview = 0x179f00;
constexpr int kGetVerbose = 0x20;
constexpr const char *kDetachRelease = "A.11.20.00";
constexpr const char *kLocalHaltRelease = "A.12.00.20";

const char *table_name(int id)
{
    const hx_cmd *c = get_cmd_from_op(id);
    return c != nullptr ? c->name : "?";
}

int usage(int id)
{
    const char *n = table_name(id);
    switch (id) {
    case HX_CMD_CLUSTERUP:
        fprintf(stderr, "usage: %s [-f] [-v] [-t | -w none] [-n node_name]...\n", n);
        break;
    case HX_CMD_NODEUP:
        fprintf(stderr, "usage: %s [-v] [-t | -w none] [node_name]...\n", n);
        break;
    case HX_CMD_CLUSTERDOWN:
        fprintf(stderr, "usage: %s [-f|-d[-t]] [-v] \n", n);
        break;
    default:
        fprintf(stderr, "usage: %s [-f|-d] [-v] [-t] [node_name]...\n", n);
        break;
    }
    return 1;
}

// The last word as typed: getopt may move operands behind "--" while it
// scans, so it is taken before the scan.
std::string last_word(int argc, char **argv)
{
    return argc >= 2 ? argv[argc - 1] : "";
}

bool bad_last(const char *argv0, const std::string &last)
{
    if (last != "--" && last != "-")
        return false;
    fprintf(stderr, "%s: Bad option %s\n", argv0, last.c_str());
    return true;
}

// The start commands share their options but for -f, -n and the texts.
int parse_start(int id, int argc, char **argv, node_cmd_opts *o)
{
    *o = node_cmd_opts();
    const bool up = id == HX_CMD_CLUSTERUP;
    const std::string last = last_word(argc, argv);
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, up ? "P:ftvn:T:F:w:" : "P:vtT:F:w:")) != -1) {
        switch (ch) {
        case 'f':
            o->force++;
            break;
        case 't':
            if (o->skip_netval) {
                fprintf(stderr, "%s: can not specify -w option with -t\n", Cmd_Name);
                return usage(id);
            }
            o->preview++;
            break;
        case 'v':
            o->verbose++;
            break;
        case 'n':
            o->nodes.emplace_back(optarg);
            break;
        case 'T':
            o->trace = atoi(optarg);
            if (o->trace < 1) {
                if (up)
                    fprintf(stderr, "Invalid trace level: %d, must be greater than zero\n", o->trace);
                else
                    fprintf(stderr, "%s: Invalid trace level: %d, must be greater than zero\n", Cmd_Name,
                            o->trace);
                return 1;
            }
            break;
        case 'F':
            if (optarg[0] != '/') {
                fprintf(stderr, "%s: Tracing file requires an absolute path name\n", Cmd_Name);
                return 1;
            }
            o->has_trace_file = true;
            o->trace_file = optarg;
            break;
        case 'w':
            if (o->preview) {
                fprintf(stderr, "%s: can not specify -t option with -w\n", Cmd_Name);
                return usage(id);
            }
            if (o->skip_netval || strcmp(optarg, "none") != 0)
                return usage(id);
            o->skip_netval = 1;
            break;
        default:
            return usage(id);
        }
    }
    if (bad_last(argv[0], last))
        return usage(id);
    if (up && optind < argc)
        return usage(id);
    for (int i = optind; i < argc; i++)
        o->nodes.emplace_back(argv[i]);
    return 0;
}

int parse_halt(int id, int argc, char **argv, node_cmd_opts *o)
{
    *o = node_cmd_opts();
    const bool cluster = id == HX_CMD_CLUSTERDOWN;
    const std::string last = last_word(argc, argv);
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, cluster ? "P:fvdt" : "P:ftvdT:F:w:")) != -1) {
        switch (ch) {
        case 'f':
            if (o->detach) {
                fprintf(stderr, "%s: -f option cannot be used with -d option.\n", Cmd_Name);
                return usage(id);
            }
            o->force++;
            break;
        case 'd':
            if (o->force) {
                fprintf(stderr, "%s: -d option cannot be used with -f option.\n", Cmd_Name);
                return usage(id);
            }
            o->detach++;
            break;
        case 'v':
            o->verbose++;
            break;
        case 't':
            o->preview++;
            break;
        default:
            return usage(id);
        }
    }
    if (cluster && o->preview && !o->detach) {
        fprintf(stderr, "%s: -t option is only supported with -d\n", argv[0]);
        return usage(id);
    }
    if (bad_last(argv[0], last))
        return usage(id);
    if (cluster && optind < argc)
        return usage(id);
    for (int i = optind; i < argc; i++)
        o->nodes.emplace_back(argv[i]);
    return 0;
}

std::string node_list(const std::vector<std::string> &nodes)
{
    if (nodes.size() == 1)
        return " " + nodes[0];
    std::string s = ": " + (nodes.empty() ? std::string() : nodes[0]);
    for (size_t i = 1; i < nodes.size(); i++)
        s += ", " + nodes[i];
    return s;
}

std::vector<const char *> c_names(const std::vector<std::string> &v)
{
    std::vector<const char *> out;
    for (const std::string &s : v)
        out.push_back(s.c_str());
    return out;
}

void no_config_text(const char *user, const char *host)
{
    fprintf(stderr,
            "Either no cluster configuration file exists, the file is corrupted,\nhxcfgd is unable to run, or user %s "
            "on node %s\ndoesn't have access to view the configuration.\n",
            user, host);
}

// Rights: the access policies when the cluster has any, else root. 0, or
// 1 after the refusal (printed, and syslogged with the audit text).
int check_rights(cl_com_handle *clh, int id, const char *cluster_name, const std::string &audit)
{
    int refused = 0;
    if (hm_sec_is_rba_configured(clh) == 1) {
        refused = cf_check_access_level(clh, id, Cmd_Name, cluster_name, 1) != 0;
    } else {
        char msg[64];
        if (query_is_root(msg) != 0) {
            fprintf(stderr, "%s: %s", Cmd_Name, msg);
            refused = 1;
        }
    }
    if (refused)
        syslog(LOG_INFO, "%s failed: not authorized.\n", audit.c_str());
    return refused;
}

// Opens the local node's handle and checks that it sees the cluster id
// the others see. 0, or 1 after the text (the handles closed).
int check_local_node(cl_com_handle *clh, cl_clogh *log)
{
    cl_com_handle *nh = cl_com_open_node(clh, mynode_name, nullptr, log);
    if (nh == nullptr) {
        fprintf(stderr, "Unable to open local node handle: %s\n", strerror(errno));
        cl_com_close_cluster(clh);
        return 1;
    }
    if (cf_inconsistent_cluster_id(clh, nh, log) == 1) {
        fprintf(stderr,
                "The local node %s appears to belong to a different cluster.\n This is because the cluster id of "
                "the local node is different\nthan the cluster id for the other nodes in the cluster.\n",
                mynode_name);
        cl_com_close_node(nh);
        cl_com_close_cluster(clh);
        return 1;
    }
    cl_com_close_node(nh);
    return 0;
}

cl_com_handle *open_local(int id, const std::vector<std::string> &nodes, cl_clogh *log)
{
    const bool searched = id == HX_CMD_NODEUP || id == HX_CMD_NODEDOWN;
    if (searched) {
        std::vector<char *> names;
        for (const std::string &n : nodes)
            names.push_back(const_cast<char *>(n.c_str()));
        cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, names.data(), int(names.size()), nullptr, 0, log);
    }
    errno = 0;
    cl_com_handle *clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (clh != nullptr)
        return clh;
    int e = errno;
    if (searched) {
        fprintf(stderr, "%s : Unable to connect to the local cluster: %s.\n", Cmd_Name, strerror(e));
        if (e == EACCES)
            fprintf(stderr, "User %s on node %s doesn't have access to view the configuration\n", login_name,
                    mynode_name);
        else
            no_config_text(login_name, mynode_name);
    } else {
        fprintf(stderr, "Unable to get a handle for the local cluster: %s\n", strerror(e));
        if (e == EACCES)
            fprintf(stderr, "The user %s on node %s doesn't have access to view the configuration.\n", login_name,
                    mynode_name);
        else
            no_config_text(login_name, mynode_name);
    }
    return nullptr;
}

cl *read_cluster(cl_com_handle *clh, int flags, const std::string &audit, cl_clogh *log)
{
    cl *c = nullptr;
    if (cf_get_cluster(clh, &c, flags, log) == 0)
        return c;
    fprintf(stderr, "%s: Unable to determine nodes on the current cluster.\n", Cmd_Name);
    no_config_text(login_name, mynode_name);
    syslog(LOG_INFO, "%s failed: not authorized.\n", audit.c_str());
    return nullptr;
}

int check_configured(cl *c, const std::vector<std::string> &nodes)
{
    for (const std::string &n : nodes) {
        if (cf_lookup_node_by_name(c, n.c_str()) == nullptr) {
            fprintf(stderr, "%s: Node  %s is not a configured node name.\n", Cmd_Name, n.c_str());
            return 1;
        }
    }
    return 0;
}

bool some_node_unreachable(cl *c)
{
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (n->flags & CF_NODE_EXPIRED)
            return true;
    return false;
}

// The network check before a start: its findings are reported, the start
// goes on whatever they are. "what" ends the failure texts ("cluster" or
// "nodes"). hxclusterup checks a copy of its record (the check rewrites
// the record's probe data), hxnodeup the record itself.
void validate_network_before_start(cl *c, bool on_copy, const char *what, const node_cmd_opts &o, cl_clogh *log)
{
    cl *target = c;
    if (on_copy && cf_duplicate_cluster(c, &target, log) != 0)
        return;
    fprintf(stdout, "%s: Validating network configuration...\n", Cmd_Name);
    fflush(stdout);
    int rc = cf_validate_network(target, o.verbose ? 1 : 0, log);
    if (rc != 0 && rc != EOPNOTSUPP) {
        fprintf(stderr,
                "%s: Failed to validate the network configuration as reported above but will try to start the %s "
                "anyway.\n",
                Cmd_Name, what);
        syslog(LOG_ERR, "%s: Failed to validate the network configuration but will try to start the %s anyway.\n",
               Cmd_Name, what);
    }
    if (on_copy)
        cf_destroy_cluster(&target);
    fprintf(stdout, "%s: Network validation complete\n", Cmd_Name);
    fflush(stdout);
}

// The cluster-lock check before a start (root only, clusters with a lock
// LUN or lock volume groups): it reports a lock held outside the nodes
// being started; the start goes on.
void check_lock_before_start(cl *c, const std::vector<std::string> &nodes, cl_clogh *log)
{
    if (geteuid() != 0 || (hm_get_be32(&c->cluster.flags) & (0x40 | 0x2 | 0x4)) == 0)
        return;
    fprintf(stdout, "%s: Validating cluster lock disk ...", Cmd_Name);
    fflush(stdout);
    std::vector<const char *> names = c_names(nodes);
    cf_private_disklock_check(c, names.empty() ? nullptr : names.data(), int(names.size()), log);
    fprintf(stdout, ". Done\n");
    fflush(stdout);
}

int start_nodes(cl_com_handle *clh, cl *c, const node_cmd_opts &o, const std::string &audit, cl_clogh *log)
{
    std::vector<const char *> names = c_names(o.nodes);
    int options = o.verbose ? 0x200 : 0;
    int rc = cmd_private_fork_daemon(clh, c, names.data(), int(names.size()), o.trace,
                                     o.has_trace_file ? o.trace_file.c_str() : nullptr, o.verbose, audit.c_str(),
                                     options, o.preview, log);
    return rc != 0 ? 1 : 0;
}

} // namespace

int hxclusterup_parse(int argc, char **argv, node_cmd_opts *o)
{
    return parse_start(HX_CMD_CLUSTERUP, argc, argv, o);
}
int hxnodeup_parse(int argc, char **argv, node_cmd_opts *o)
{
    return parse_start(HX_CMD_NODEUP, argc, argv, o);
}
int hxclusterdown_parse(int argc, char **argv, node_cmd_opts *o)
{
    return parse_halt(HX_CMD_CLUSTERDOWN, argc, argv, o);
}
int hxnodedown_parse(int argc, char **argv, node_cmd_opts *o)
{
    return parse_halt(HX_CMD_NODEDOWN, argc, argv, o);
}

std::string node_cmd_audit(int id, const node_cmd_opts &o, const char *user, const char *host)
{
    std::string who = std::string("Request from ") + user + " on node " + host;
    std::string text;
    switch (id) {
    case HX_CMD_CLUSTERUP:
        text = who + (o.preview ? " to assess the impact of starting the cluster on this node"
                                : " to start the cluster on this node");
        break;
    case HX_CMD_NODEUP:
        text = who + (o.preview ? " to assess the impact of starting the cluster on" + node_list(o.nodes)
                                : std::string(" to start the cluster on this node"));
        break;
    case HX_CMD_CLUSTERDOWN:
        text = who + (o.preview ? " to assess the impact of shutting down the cluster with detach mode."
                                : " to halt the cluster.");
        break;
    default:
        text = who + (o.preview ? " to assess the impact of halting the cluster on" + node_list(o.nodes)
                                : std::string(" to halt the cluster on this node"));
        break;
    }
    return cmd_cut_audit(text);
}

int hxclusterup_run(const node_cmd_opts &o, cl_clogh *log)
{
    std::string audit = node_cmd_audit(HX_CMD_CLUSTERUP, o, login_name, mynode_name);
    if (o.preview)
        syslog(LOG_INFO, "%s", audit.c_str());
    if (o.trace > 0 || o.has_trace_file)
        verify_tracing(stdin, stderr);
    cl_com_handle *clh = open_local(HX_CMD_CLUSTERUP, o.nodes, log);
    if (clh == nullptr)
        return 1;
    if (check_rights(clh, HX_CMD_CLUSTERUP, nullptr, audit) != 0) {
        cl_com_close_cluster(clh);
        return 1;
    }
    if (check_local_node(clh, log) != 0)
        return 1;
    cl *c = read_cluster(clh, kGetFlags | (o.verbose ? kGetVerbose : 0), audit, log);
    if (c == nullptr) {
        cl_com_close_cluster(clh);
        return 1;
    }
    cf_verify_dovrak_homogeneity(c, log);
    if (!o.preview && !o.skip_netval)
        validate_network_before_start(c, true, "cluster", o, log);
    check_lock_before_start(c, o.nodes, log);
    int rc = 0;
    if (!o.nodes.empty()) {
        if (check_configured(c, o.nodes) != 0) {
            rc = 1;
        } else {
            bool local = false;
            for (const std::string &n : o.nodes)
                local = local || n == mynode_name;
            if (!local) {
                fprintf(stderr,
                        "%s: Local node \"%s\" must be specified when starting the cluster on a subset of nodes.\n",
                        Cmd_Name, mynode_name);
                rc = 1;
            }
        }
        if (rc == 0 && !o.force) {
            int listed = 0;
            for (cf_node *n : cf_each<cf_node>(c->nodes)) {
                bool named = false;
                for (const std::string &s : o.nodes)
                    named = named || s == n->node.node_name;
                if (named)
                    continue;
                if (listed++ == 0)
                    fprintf(stderr,
                            "\nWARNING:\nPerforming this task overrides the data integrity protection normally\n"
                            "provided by Hexmoor.  You must be certain that no package applications\n"
                            "or resources are running on the other nodes in the cluster:\n");
                fprintf(stderr, "       %s\n", n->node.node_name);
            }
            if (listed > 0) {
                fprintf(stderr, "\nTo ensure this, these nodes should be rebooted (i.e. /sbin/shutdown -r)\n"
                                "before proceeding.\n\n");
                if (o.preview) {
                    cf_destroy_cluster(&c);
                    cl_com_close_cluster(clh);
                    return 0;
                }
                fprintf(stderr, "Are you sure you want to continue (y/[n])? ");
                fflush(stderr);
                int ch = cmd_read_answer(stdin);
                fprintf(stderr, "\n");
                if (ch != 'y') {
                    fprintf(stderr, "Startup aborted.\n");
                    cf_destroy_cluster(&c);
                    cl_com_close_cluster(clh);
                    return 0;
                }
            }
        }
    }
    if (rc == 0)
        rc = start_nodes(clh, c, o, audit, log);
    cf_destroy_cluster(&c);
    cl_com_close_cluster(clh);
    return rc;
}

int hxnodeup_run(node_cmd_opts o, cl_clogh *log)
{
    if (o.nodes.empty())
        o.nodes.emplace_back(mynode_name);
    std::string audit = node_cmd_audit(HX_CMD_NODEUP, o, login_name, mynode_name);
    if (o.preview)
        syslog(LOG_INFO, "%s", audit.c_str());
    if (o.trace > 0 || o.has_trace_file)
        verify_tracing(stdin, stderr);
    cl_com_handle *clh = open_local(HX_CMD_NODEUP, o.nodes, log);
    if (clh == nullptr)
        return 1;
    cl *c = read_cluster(clh, kGetFlags | (o.verbose ? kGetVerbose : 0), audit, log);
    int rc = c == nullptr || check_configured(c, o.nodes) != 0;
    if (rc == 0) {
        cf_verify_dovrak_homogeneity(c, log);
        rc = check_rights(clh, HX_CMD_NODEUP, c->cluster.cluster_name, audit) != 0;
    }
    if (rc == 0 && cl_com_cluster_running(clh) == 0 && some_node_unreachable(c)) {
        fprintf(stderr,
                "%s: Unable to communicate with a running cluster or with all nodes in the cluster.\n"
                "%s: In order to use hxnodeup, the cluster must already be running on a subset of reachable nodes "
                "or else all cluster nodes must be reachable.\n"
                "%s: Issuing hxnodeup again may succeed.\n",
                Cmd_Name, Cmd_Name, Cmd_Name);
        rc = 1;
    }
    if (rc == 0) {
        if (!o.preview && !o.skip_netval)
            validate_network_before_start(c, false, "nodes", o, log);
        check_lock_before_start(c, o.nodes, log);
        rc = start_nodes(clh, c, o, audit, log);
    }
    if (c != nullptr)
        cf_destroy_cluster(&c);
    cl_com_close_cluster(clh);
    return rc;
}

int hxclusterdown_run(const node_cmd_opts &o, cl_clogh *log)
{
    if (o.detach && geteuid() != 0) {
        fprintf(stderr, "%s: Non-root users are not authorized to run this command with -d option.\n", Cmd_Name);
        return 1;
    }
    std::string audit = node_cmd_audit(HX_CMD_CLUSTERDOWN, o, login_name, mynode_name);
    cl_com_handle *clh = open_local(HX_CMD_CLUSTERDOWN, o.nodes, log);
    if (clh == nullptr)
        return 1;
    if (check_rights(clh, HX_CMD_CLUSTERDOWN, nullptr, audit) != 0) {
        cl_com_close_cluster(clh);
        return 1;
    }
    if (check_local_node(clh, log) != 0)
        return 1;
    cl *c = read_cluster(clh, (o.preview ? kGetFlagsPreview : kGetFlags) | (o.verbose ? kGetVerbose : 0), audit, log);
    if (c == nullptr) {
        cl_com_close_cluster(clh);
        return 1;
    }
    int rc = 0;
    if (o.detach) {
        if (c->cluster_config != nullptr && yo_get_yo(c->cluster_config, "qvirt_volume_groups") != nullptr) {
            fprintf(stderr, "%s: -d option is not supported when Qvirt volume groups are configured in the cluster.\n",
                    Cmd_Name);
            rc = 1;
        } else if (version_compare(cf_get_oldest_hm_version(c), kDetachRelease) < 0) {
            fprintf(stderr,
                    "%s: -d option is not supported, as some node(s) in the cluster are not running Hexmoor version %s "
                    "or higher. All nodes in the cluster must be on version  %s or higher.\n",
                    Cmd_Name, kDetachRelease, kDetachRelease);
            rc = 1;
        }
    }
    const bool was_up = (c->flags & CF_CL_UP) != 0;
    if (rc == 0) {
        cf_install_halt_requests();
        cf_pe_install_hooks();
        if (cf_halt_nodes(clh, c, nullptr, 0, o.verbose, o.force, o.detach, audit.c_str(), o.preview, Cmd_Name, 0,
                          log) != 0) {
            fprintf(stderr, o.detach ? "%s -d: command failed.\n" : "%s: command failed.\n", Cmd_Name);
            rc = 1;
        } else if (was_up) {
            fprintf(stderr,
                    "NOTE: If Cluster Metrics is configured then Cluster Metrics daemon\nwill be halted with cluster.\n"
                    "1. Cluster Metrics will be started automatically with next cluster start.\n"
                    "2. Use \"hxmetricsadm start\" to start Cluster Metrics.\n"
                    "3. Use \"hxmetricsadm stop\" to disable automatic restart of Cluster Metrics with\n"
                    "next cluster start.\n");
        }
    }
    cf_destroy_cluster(&c);
    cl_com_close_cluster(clh);
    return rc;
}

int hxnodedown_run(node_cmd_opts o, cl_clogh *log)
{
    if (o.detach && geteuid() != 0) {
        fprintf(stderr, "%s: Non-root users are not authorized to run this command with -d option.\n", Cmd_Name);
        return 1;
    }
    bool local_only = false;
    if (o.nodes.empty()) {
        o.nodes.emplace_back(mynode_name);
        local_only = true;
    }
    std::string audit = node_cmd_audit(HX_CMD_NODEDOWN, o, login_name, mynode_name);
    if (o.preview)
        syslog(LOG_INFO, "%s", audit.c_str());
    cl_com_handle *clh = open_local(HX_CMD_NODEDOWN, o.nodes, log);
    if (clh == nullptr)
        return 1;
    cl *c = read_cluster(clh, (o.preview ? kGetFlagsPreview : kGetFlags) | (o.verbose ? kGetVerbose : 0), audit, log);
    if (c == nullptr || check_configured(c, o.nodes) != 0 ||
        check_rights(clh, HX_CMD_NODEDOWN, c->cluster.cluster_name, audit) != 0) {
        if (c != nullptr)
            cf_destroy_cluster(&c);
        cl_com_close_cluster(clh);
        return 1;
    }
    if (cl_com_cluster_running(clh) == 0 && some_node_unreachable(c)) {
        cl_com_close_cluster(clh);
        fprintf(stderr, "%s: Unable to communicate with a running cluster or with all nodes in the cluster.\n",
                Cmd_Name);
        cf_destroy_cluster(&c);
        return 1;
    }

    bool events = true;
    if (cf_private_init_cluster_log(c, nullptr, log) != 0) {
        printf("%s:WARNING:Unable to initialize logging for cluster metrics daemon.\n", Cmd_Name);
        events = false;
    }
    // The command line as cmd_init left it, for the node logs.
    char *line = construct_cmd_line(cmd_argc, cmd_argv);
    auto event = [&](const char *what) {
        if (events)
            cf_cluster_log_add(c, "%s+%s+%s+%s", login_name, mynode_name, line != nullptr ? line : "", what);
    };
    auto finish = [&](int rc) {
        event(rc == 0 ? "passed" : "failed");
        if (events) {
            const int wait = o.verbose && o.force && local_only ? 1 : 0;
            cf_private_cluster_log(clh, c, wait, log);
        }
        free(line);
        cf_destroy_cluster(&c);
        cl_com_close_cluster(clh);
        return rc;
    };
    event("starting");

    std::vector<const char *> names = c_names(o.nodes);
    if (o.detach) {
        if (c->cluster_config != nullptr && yo_get_yo(c->cluster_config, "qvirt_volume_groups") != nullptr) {
            fprintf(stderr, "%s: -d option is not supported when Qvirt volume groups are configured in the cluster.\n",
                    Cmd_Name);
            return finish(1);
        }
        if (some_node_unreachable(c)) {
            for (cf_node *n : cf_each<cf_node>(c->nodes))
                if (n->flags & CF_NODE_EXPIRED)
                    fprintf(stderr, "Cluster node %s is unreachable.\n", n->node.node_name);
            fprintf(stderr, "%s: -d option is only supported when all cluster nodes are reachable.\n", Cmd_Name);
            return finish(1);
        }
        if (verify_rehearsal_target_nodes(clh, names.data(), Cmd_Name, int(names.size()), log) != 0) {
            syslog(LOG_INFO, "%s failed: rehearsal in progress.\n", audit.c_str());
            free(line);
            cf_destroy_cluster(&c);
            cl_com_close_cluster(clh);
            return 1;
        }
        if (version_compare(cf_get_oldest_hm_version(c), kDetachRelease) < 0) {
            fprintf(stderr,
                    "%s: -d option is not supported when some node(s) in the cluster are not running  Hexmoor version "
                    "%s or higher. All nodes in the cluster must be on version  %s or higher.\n",
                    Cmd_Name, kDetachRelease, kDetachRelease);
            return finish(1);
        }
    }
    const int local_halt = local_only && version_compare(cf_get_oldest_hm_version(c), kLocalHaltRelease) >= 0;
    cf_install_halt_requests();
    cf_pe_install_hooks();
    int rc = cf_halt_nodes(clh, c, names.data(), int(names.size()), o.verbose, o.force, o.detach, audit.c_str(),
                           o.preview, Cmd_Name, local_halt, log);
    if (rc != 0) {
        fprintf(stderr, o.detach ? "%s -d: command failed.\n" : "%s: command failed.\n", Cmd_Name);
        return finish(1);
    }
    return finish(0);
}
