// hxdiscover: the command line, the record it starts from (found nodes, a
// configured cluster or a new one), the quorum server and lock LUN given,
// the discovery pipeline, the network-file mode, the report and the
// template (see hxdiscover.h). The report is in hxdiscover_report.cpp,
// the template's choices in hxdiscover_choices.cpp.
#include "cmd/hxdiscover.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netdb.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "config/verify/cf_verify.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"
#include "utils/core/hm_argv.h"

extern char **environ;

namespace {

const hxdiscover_env kNodes = {cf_find_config, cf_private_verify_hm_security_version_info,
                               cl_com_local_cluster_configured};
hxdiscover_env env = kNodes;
const char *network_tool = nullptr;

constexpr int kGetFlags = 0x17ff00;
constexpr const char *kNetworkFileRelease = "A.11.20.00";

// Discovery step mask and flags of the pipeline.
enum : int {
    STEP_NETWORK = 0x1,
    STEP_PROBE_LOCAL = 0x2,
    STEP_PROBE_ADDITIVE = 0x4,
    STEP_PROBE_FULL = 0x8,
    STEP_CURRENT = 0x10,
    STEP_LOCK_DISKS = 0x600,
    STEP_STORAGE = 0xfc0,
    STEP_QS = 0x1000,
    FLAG_VERBOSE = 0x1,
    FLAG_VERBOSE_TABLE = 0x2,
    FLAG_COMMAND = 0x10,
    FLAG_EXTEND = 0x800,
    FLAG_NETWORK_FILE = 0x20000,
    FLAG_ASYMMETRY_WARNS = 0x40000,
};

const char *const kWarnNoHeartbeat = "\nWarning: No possible heartbeat networks found.\n";
const char *const kWarnNoHeartbeat2 =
    "         All nodes must be connected to at least one common network or have one Heartbeat route.\n";

int refuse(const char *text)
{
    fputs(text, stderr);
    return hxdiscover_usage();
}

bool seen_any_but_s(const discover_opts *o)
{
    return o->has_network_file || o->has_template || o->has_limit || o->has_cluster || !o->qs.empty() ||
           o->lock_count > 0 || o->has_family || !o->nodes.empty() || o->has_probe || o->no_lock_disk ||
           o->addr_detail;
}

bool limit_is(const discover_opts &o, const char *what)
{
    return o.has_limit && o.limit == what;
}

// The limit and probe mode the network-file mode implies.
std::string limit_of(const discover_opts &o)
{
    return o.has_network_file ? "net" : o.has_limit ? o.limit : "";
}
std::string probe_of(const discover_opts &o)
{
    return o.has_network_file ? "full" : o.has_probe ? o.probe : "";
}

int parse_q(int argc, char **argv, discover_opts *o)
{
    if (!o->qs.empty()) {
        fputs("Error: The -q option is already specified.\n", stderr);
        return hxdiscover_usage();
    }
    if (o->lock_count > 0)
        return refuse("-L and -q are mutually exclusive.\n");
    if (optarg[0] == '-')
        return refuse("Error: The option -q requires an argument.\n");
    o->qs.emplace_back(optarg);
    // The further addresses are the words that follow, up to an option.
    while (optind < argc && argv[optind] != nullptr && argv[optind][0] != '-') {
        if (o->qs.size() == HXDISCOVER_QS_MAX) {
            fprintf(stderr,
                    "Too many Quorum Server IP addresses.\nMaximum number of Quorum Server IP addresses supported "
                    "are %d.\n",
                    HXDISCOVER_QS_MAX);
            return hxdiscover_usage();
        }
        o->qs.emplace_back(argv[optind++]);
    }
    return 0;
}

int parse_L(discover_opts *o)
{
    if (o->has_network_file)
        return refuse("-L option is not supported with -N option.\n");
    if (!o->qs.empty())
        return refuse("-L and -q are mutually exclusive.\n");
    const char *colon = strchr(optarg, ':');
    if (colon == nullptr) {
        if (o->lock_vg_form)
            return refuse("-L [lock_vg:lock_pv] and -L [lock_device] are mutually exclusive.\n");
        // Each node has one slot: a 65th device would be refused by the
        // count check in any case, so it is refused here and never kept.
        if (o->lock_devices.size() >= HXDISCOVER_LOCK_SLOTS)
            return refuse("-L may be used either once before all nodes or after every node.\n");
        if (o->lock_count == 0)
            o->lock_mode = o->nodes.empty() ? HXD_LOCK_ONCE : HXD_LOCK_EVERY_NODE;
        o->lock_devices.emplace_back(optarg);
        o->lock_count++;
        return 0;
    }
    if (o->lock_count > 0) {
        fputs("-L [lock_device] and -L [lock_vg:lock_pv] are mutually exclusive.\n", stderr);
        return refuse("Multiple -L [lock_vg:lock_pv] is disallowed.\n");
    }
    if (o->no_lock_disk)
        return refuse("[-L lock_vg:lock_pv] and [-k] are mutually exclusive.\n");
    std::string vg(optarg, size_t(colon - optarg)), pv(colon + 1);
    if (vg.empty())
        return refuse("Volume group name not specified before ':'.\n");
    if (pv.empty())
        return refuse("Physical volume name not specified after ':'.\n");
    o->lock_vg_form = true;
    o->lock_vg = vg;
    o->lock_pv = pv;
    o->lock_mode = HXD_LOCK_ONCE;
    o->lock_count++;
    return 0;
}

// A once-given option: usage when given again or after -N.
bool once_after_N(const discover_opts *o, bool has)
{
    return has || o->has_network_file;
}

} // namespace

void hxdiscover_set_env(const hxdiscover_env *e)
{
    env = e != nullptr ? *e : kNodes;
}

void hxdiscover_set_network_tool(const char *path)
{
    network_tool = path;
}

int hxdiscover_usage(void)
{
    const hx_cmd *row = get_cmd_from_op(HX_CMD_DISCOVER);
    const char *n = row != nullptr ? row->name : "hxdiscover";
    fprintf(stderr,
            "usage: %s %s [-w {none|local|full}]\n       [-C cluster_ascii_file] [-l {net|lvm}] \n       [-c "
            "cluster_name] %s [-f {table|line}] \n       [-h {ipv4|ipv6}] [-a {ipv4|ipv6|any}]\n",
            n, "[-v]",
            "[-q qs_host [qs_addr] |-L [lock_device | lock_vg:lock_pv]\n       [-n node_name [-L lock_device]]...");
    fprintf(stderr, "       %s [-v] -N network_file -n node_name ...\n       [-f {table|line}]\n       [-a "
                    "{ipv4|ipv6|any}]\n",
            n);
    return 1;
}

int hxdiscover_parse(int argc, char **argv, discover_opts *o)
{
    *o = discover_opts();
    const std::string last = argc >= 2 && argv[argc - 1] != nullptr ? argv[argc - 1] : "";
    const char *argv0 = argc >= 1 && argv[0] != nullptr ? argv[0] : Cmd_Name;
    optind = 0;
    opterr = 1;
    int ch;
    while ((ch = getopt(argc, argv, "vkiC:l:c:n:q:L:w:f:h:a:N:s:")) != -1) {
        if (o->has_subnet && strchr("NClcqLhnwki", ch) != nullptr) {
            fprintf(stderr, "-%c option cannot be specified with -s option.\n", ch);
            return hxdiscover_usage();
        }
        switch (ch) {
        case 'v':
        case 'k':
        case 'i': {
            int &count = ch == 'v' ? o->verbose : ch == 'k' ? o->no_lock_disk : o->addr_detail;
            if (count != 0)
                return hxdiscover_usage();
            count = 1;
            break;
        }
        case 'C':
            if (once_after_N(o, o->has_template))
                return hxdiscover_usage();
            o->has_template = true;
            o->template_file = optarg;
            break;
        case 'l':
            if (once_after_N(o, o->has_limit) || (strcmp(optarg, "net") != 0 && strcmp(optarg, "lvm") != 0))
                return hxdiscover_usage();
            o->has_limit = true;
            o->limit = optarg;
            break;
        case 'c':
            if (once_after_N(o, o->has_cluster))
                return hxdiscover_usage();
            o->has_cluster = true;
            o->cluster_name = optarg;
            break;
        case 'w': {
            bool known = false;
            for (const char *w : {"none", "local", "additive", "full"})
                known = known || strcmp(optarg, w) == 0;
            if (once_after_N(o, o->has_probe) || !known)
                return hxdiscover_usage();
            o->has_probe = true;
            o->probe = optarg;
            break;
        }
        case 'h':
            if (once_after_N(o, o->has_family) || (strcmp(optarg, "ipv4") != 0 && strcmp(optarg, "ipv6") != 0))
                return hxdiscover_usage();
            o->has_family = true;
            o->family = optarg;
            break;
        case 'f':
            if (strcmp(optarg, "table") == 0)
                o->format = 0;
            else if (strcmp(optarg, "line") == 0)
                o->format = 1;
            else
                return hxdiscover_usage();
            break;
        case 'a':
            if (o->has_ipmode) {
                fputs("Error: The -a option is already specified.\n", stderr);
                return hxdiscover_usage();
            }
            if (strcasecmp(optarg, "ipv4") == 0)
                o->ipmode = IPMODE_IPV4;
            else if (strcasecmp(optarg, "ipv6") == 0)
                o->ipmode = IPMODE_IPV6;
            else if (strcasecmp(optarg, "any") == 0)
                o->ipmode = IPMODE_BOTH;
            else
                return refuse("Invalid -a argument. Must be one of: ipv4 ipv6 any\n");
            o->has_ipmode = true;
            break;
        case 'n':
            if (o->nodes.size() >= HXDISCOVER_NODES_MAX) {
                fprintf(stderr, "The number of nodes inputted exceeds %d, the maximum number supported.\n",
                        HXDISCOVER_NODES_MAX);
                return hxdiscover_usage();
            }
            o->nodes.emplace_back(optarg);
            break;
        case 'q':
            if (parse_q(argc, argv, o) != 0)
                return 1;
            break;
        case 'L':
            if (parse_L(o) != 0)
                return 1;
            break;
        case 'N':
            if (o->has_network_file || o->has_limit || o->has_probe || o->has_cluster || o->has_template ||
                o->lock_count > 0 || o->has_family)
                return hxdiscover_usage();
            if (optarg[0] == '\0')
                return refuse("Network file name is not specified for -N option.\n");
            o->has_network_file = true;
            o->network_file = optarg;
            break;
        case 's':
            if (o->has_subnet)
                return hxdiscover_usage();
            if (seen_any_but_s(o))
                return refuse("-s option is not supported with options other than -a, -v and -f.\n");
            if (optarg[0] == '\0')
                return refuse("Subnet is not specified for -s option.\n");
            o->has_subnet = true;
            o->subnet = optarg;
            break;
        default:
            return hxdiscover_usage();
        }
    }
    if (optind < argc)
        return hxdiscover_usage();
    if (last == "--" || last == "-") {
        fprintf(stderr, "%s: Bad option %s\n", argv0, last.c_str());
        return hxdiscover_usage();
    }
    const bool n = !o->nodes.empty(), c = o->has_cluster;
    if (!o->qs.empty() && !n && !c) {
        fputs("Error: You must specify a -n or -c option when using the -q option.\n", stderr);
        return 1;
    }
    if (o->has_template && !n && !c)
        fputs("Warning: -C option ignored because there is no -n or -c option.\n", stderr);
    if (o->has_limit && !n && !c)
        fputs("Warning: -l option ignored because there is no -n or -c option.\n", stderr);
    if (o->has_family && c && !n && !o->has_template)
        fputs("Warning: -h option ignored because there is no -n and -C option.\n", stderr);
    if (o->no_lock_disk && limit_is(*o, "net") && !o->has_template)
        fputs("Warning: -k option ignored because there is -l net option.\n", stderr);
    if (o->has_probe && limit_is(*o, "lvm") && !o->has_template)
        fputs("Warning -w option ignored because there is -l lvm option.\n", stderr);
    if (o->has_network_file && !n)
        return refuse("-N option requires at least one node to be specified.\n");
    if ((o->lock_mode == HXD_LOCK_EVERY_NODE && size_t(o->lock_count) != o->nodes.size()) ||
        (o->lock_mode == HXD_LOCK_ONCE && o->lock_count > 1))
        return refuse("-L may be used either once before all nodes or after every node.\n");
    return 0;
}

int hxdiscover_steps(const discover_opts &o, int *steps, int *flags)
{
    const std::string limit = limit_of(o), probe = probe_of(o);
    *steps = STEP_CURRENT;
    if (limit.empty() || limit == "net" || o.has_template) {
        *steps |= STEP_NETWORK;
        if (probe == "full")
            *steps |= STEP_PROBE_FULL;
        else if (probe == "additive")
            *steps |= STEP_PROBE_ADDITIVE;
        else if (probe == "local")
            *steps |= STEP_PROBE_LOCAL;
        else if (!probe.empty() && probe != "none") {
            fputs("Invalid -w argument. Must be one of: full local none\n", stderr);
            return -1;
        } else if (probe.empty() && o.has_template)
            *steps |= STEP_PROBE_LOCAL;
    }
    if (limit.empty() || limit == "lvm" || o.has_template || o.lock_vg_form)
        *steps |= o.no_lock_disk ? STEP_LOCK_DISKS : STEP_STORAGE;
    if (!o.qs.empty())
        *steps |= STEP_QS;
    *flags = FLAG_COMMAND;
    if (o.verbose)
        *flags |= o.format == 1 ? FLAG_VERBOSE : FLAG_VERBOSE | FLAG_VERBOSE_TABLE;
    if ((o.has_cluster && o.has_template) || o.has_network_file)
        *flags |= FLAG_EXTEND;
    if (probe == "full" && (o.has_template || o.has_network_file) && !o.has_cluster)
        *flags |= FLAG_ASYMMETRY_WARNS;
    if (o.has_network_file)
        *flags |= FLAG_NETWORK_FILE;
    return 0;
}

namespace {

void progress(const discover_opts &o, const char *text)
{
    if (!o.verbose)
        return;
    fputs(text, stdout);
    fflush(stdout);
}

// Listing mode: the clusters and unconfigured nodes that answer.
int listing(const discover_opts &o, cl_clogh *log)
{
    progress(o, "Looking for Hexmoor nodes ... ");
    if (cf_find_nodes(nullptr, nullptr, log) != 0) {
        progress(o, "\n");
        fprintf(stderr, "%s: Unable to find any configuration information\n", Cmd_Name);
        return 1;
    }
    progress(o, "Done\n");
    if (o.format == 1) {
        cl_var_buf out;
        cl_init_var_buf(&out, nullptr);
        for (cl *c : cf_each<cl>(cls)) {
            if (ntohl(c->cluster.cluster_id) != UNCONFIGURED_CLUSTER_ID)
                cf_cl_to_lines(c, 13, &out);
            else
                for (cf_node *n : cf_each<cf_node>(c->nodes))
                    cf_node_to_lines(c, n, 13, nullptr, &out);
        }
        if (const char *t = cl_get_var_buf_str(&out))
            fputs(t, stdout);
        cl_free_var_buf(&out);
        return 0;
    }
    if (cls.count == 0) {
        fputs("Cannot access node information, check if hxcfgd is running.\n", stderr);
        return 1;
    }
    if (o.verbose)
        printf("\n%-15s%-15s%-15s\n", "Cluster Name", "Node Name", "Version Status");
    else
        printf("\n%-15s%-15s\n", "Cluster Name", "Node Name");
    for (cl *c : cf_each<cl>(cls)) {
        const bool unconfigured = ntohl(c->cluster.cluster_id) == UNCONFIGURED_CLUSTER_ID;
        printf("%-15s\n", unconfigured ? "" : std::string(c->cluster.cluster_name,
                                                          strnlen(c->cluster.cluster_name, 40))
                                                  .c_str());
        for (cf_node *n : cf_each<cf_node>(c->nodes)) {
            std::string name(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name));
            if (o.verbose)
                printf("%-15s%-15s%-15s\n", "", name.c_str(),
                       n->cluster_config_version == ntohl(c->cluster.config_version) ? "up to date"
                                                                                     : "out of date");
            else
                printf("%-15s%-15s\n", "", name.c_str());
        }
        printf("\n");
    }
    return 0;
}

bool listed(const discover_opts &o, const char *name)
{
    for (const std::string &n : o.nodes)
        if (n == name)
            return true;
    return false;
}

// The record to discover into: the configured cluster (-c) or a new one,
// holding exactly the listed nodes (new ones marked CF_NODE_ADDED). 0 with
// *out, or 1 after the message.
int prepare_record(discover_opts &o, cl **out, cl_clogh *log)
{
    *out = nullptr;
    std::vector<char *> names;
    for (std::string &n : o.nodes)
        names.push_back(n.data());
    char *cluster[] = {o.cluster_name.data()};
    cl_com_search(0, names.data(), int(names.size()), o.has_cluster ? cluster : nullptr, o.has_cluster ? 1 : 0,
                  log);
    cf_setup_cl(nullptr, nullptr, log);

    if (o.has_network_file) {
        if (cl_com_handle *h = cl_com_open_cluster(nullptr, nullptr, log)) {
            puts("Warning: -N option is not supported with hxdeploy when cluster already exists. You can "
                 "configure networking manually.");
            cl_com_close_cluster(h);
        }
    }
    cl *c = nullptr;
    if (o.has_cluster) {
        if (o.verbose) {
            printf("Looking for nodes in cluster %s ... ", o.cluster_name.c_str());
            fflush(stdout);
        }
        errno = 0;
        cl_com_handle *h = cl_com_open_cluster(o.cluster_name.c_str(), nullptr, log);
        if (h == nullptr) {
            int e = errno;
            fprintf(stderr, "%s: Unable to obtain information for %s: %s.\n", Cmd_Name, o.cluster_name.c_str(),
                    strerror(e));
            if (e == EACCES)
                fputs("The user doesn't have access to view the cluster configuration\n", stderr);
            else
                fprintf(stderr,
                        "Either cluster %s is not configured, or the user doesn't\nhave access to view the cluster "
                        "configuration.\n",
                        o.cluster_name.c_str());
            return 1;
        }
        int rc = cf_get_cluster(h, &c, kGetFlags, log);
        cl_com_close_cluster(h);
        if (rc != 0) {
            fprintf(stderr, "%s: Failed to get the current configuration\n", Cmd_Name);
            return 1;
        }
        if (cf_private_verify_hm_release_info(c, log, nullptr) != 0) {
            progress(o, "\n");
            errno = EINVAL;
            cf_destroy_cluster(&c);
            return 1;
        }
        progress(o, "Done\n");
    }
    if (!o.nodes.empty()) {
        cf_strip_domain_name(names.data(), int(names.size()));
        for (size_t i = 0; i < o.nodes.size(); i++)
            o.nodes[i] = names[i];
        if (names.size() > 1 && found_dup_names(names.data(), int(names.size())) != 0) {
            if (c != nullptr)
                cf_destroy_cluster(&c);
            return 1;
        }
    }
    if (!o.nodes.empty() && !o.has_cluster) {
        if (o.has_template) {
            progress(o, "Looking for other clusters ... ");
            errno = 0;
            if (cf_find_next_cluster(&c, log) != 0) {
                progress(o, "\n");
                fprintf(stderr, "%s: Unable to find an unused cluster name: %s.\n", Cmd_Name, strerror(errno));
                return 1;
            }
            progress(o, "Done\n");
        } else {
            c = static_cast<cl *>(cl_list_add(&cls, sizeof(cl)));
            if (c == nullptr) {
                fputs("Ran out of memory\n", stderr);
                return 1;
            }
        }
    }
    if (!o.nodes.empty()) {
        // Each removal can reorder what follows it: the scan starts again.
        for (bool removed = true; removed;) {
            removed = false;
            for (cf_node *n : cf_each<cf_node>(c->nodes)) {
                std::string name(n->node.node_name, strnlen(n->node.node_name, sizeof n->node.node_name));
                if (listed(o, name.c_str()))
                    continue;
                cf_destroy_node(&c, name.c_str(), log);
                removed = true;
                break;
            }
        }
        if (o.has_cluster && c->nodes.count == 0) {
            fputs("Must specify at least one node already in the cluster\n", stderr);
            cf_destroy_cluster(&c);
            return 1;
        }
        for (const std::string &name : o.nodes) {
            if (cf_lookup_node_by_name(c, name.c_str()) != nullptr)
                continue;
            cf_node *n = static_cast<cf_node *>(cl_list_add(&c->nodes, sizeof(cf_node)));
            if (n == nullptr) {
                fputs("Out of memory\n", stderr);
                return 1;
            }
            n->node.node_id = htonl(cf_private_next_node_id(c, 1));
            snprintf(n->node.node_name, sizeof n->node.node_name, "%s", name.c_str());
            n->flags |= CF_NODE_ADDED;
        }
    }
    cf_create_cl_yo_map(c);
    *out = c;
    return 0;
}

void drop_qs(cl *c)
{
    while (c->qs.first != nullptr) {
        cf_qs *q = reinterpret_cast<cf_qs *>(c->qs.first);
        cf_free_qsips(q);
        cl_list_delete(&c->qs, c->qs.first);
    }
}

// The quorum server of -q: its addresses resolved, none twice. 0, or 1
// after the message (the new entry is gone).
int set_quorum_server(cl *c, const discover_opts &o)
{
    yo *map = cf_create_cl_yo_map(c);
    if (c->qs.count > 0) {
        printf("Replacing Quourm Server %s with %s\n", yo_get_string(map, "quorum_server") != nullptr
                                                           ? yo_get_string(map, "quorum_server")
                                                           : "",
               o.qs[0].c_str());
        drop_qs(c);
    }
    cf_qs *qs = cf_append<cf_qs>(c->qs);
    yo_set_string(map, "quorum_method", "server");
    yo_set_string(map, "quorum_server", o.qs[0].c_str());
    std::vector<std::string> addrs;
    for (const std::string &word : o.qs) {
        addrinfo *res = nullptr;
        errno = 0;
        int rc = hm_getaddrinfo(word.c_str(), nullptr, AF_UNSPEC, AI_ADDRCONFIG, SOCK_STREAM, &res);
        if (rc != 0 || res == nullptr) {
            fprintf(stderr, "Unable to determine the IP address for the quorum server at %s. Error: %s\n", word.c_str(),
                   rc == EAI_SYSTEM ? strerror(errno) : gai_strerror(rc));
            if (res != nullptr)
                freeaddrinfo(res);
            drop_qs(c);
            return 1;
        }
        char text[HM_ADDR_TEXT_MIN] = "";
        hm_addr_ntop(res->ai_addr, res->ai_addrlen, text, sizeof text);
        freeaddrinfo(res);
        cf_add_qsip(qs, text);
        yo_set_string(map, "quorum_ip_addresses/-", text);
        addrs.emplace_back(text);
    }
    c->cluster.flags = htonl(ntohl(c->cluster.flags) | BCONFIG_CL_QS_LOCK);
    for (size_t i = 0; i < addrs.size(); i++)
        for (size_t j = i + 1; j < addrs.size(); j++)
            if (addrs[i].compare(0, CF_QSIP_ADDR_MAX, addrs[j], 0, CF_QSIP_ADDR_MAX) == 0) {
                fprintf(stderr, "The Quorum Server entries %s and %s resolves to same IP address %s.\n", o.qs[i].c_str(),
                       o.qs[j].c_str(), addrs[i].c_str());
                drop_qs(c);
                return 1;
            }
    return 0;
}

void set_lock_luns(cl *c, const discover_opts &o)
{
    yo *map = cf_create_cl_yo_map(c);
    if (o.lock_count > 0 && !o.lock_vg_form) {
        c->cluster.flags = htonl(ntohl(c->cluster.flags) | BCONFIG_CL_LOCK_LUN);
        yo_set_string(map, "quorum_method", "lun");
        for (size_t i = 0; i < o.nodes.size(); i++) {
            cf_node *n = cf_lookup_node_by_name(c, o.nodes[i].c_str());
            if (n == nullptr)
                continue;
            const size_t slot = o.lock_mode == HXD_LOCK_EVERY_NODE ? i : 0;
            if (slot >= o.lock_devices.size())
                continue;
            const std::string &dev = o.lock_devices[slot];
            if (n->node.first_lock_pv[0] != '\0')
                printf("Replacing Lock LUN  %.*s with %s on node %s.\n", int(sizeof n->node.first_lock_pv),
                       n->node.first_lock_pv, dev.c_str(), o.nodes[i].c_str());
            snprintf(n->node.first_lock_pv, sizeof n->node.first_lock_pv, "%s", dev.c_str());
        }
        return;
    }
    if (o.lock_count == 0 && o.has_cluster && (ntohl(c->cluster.flags) & BCONFIG_CL_LOCK_LUN))
        for (cf_node *n : cf_each<cf_node>(c->nodes))
            if (n->flags & CF_NODE_ADDED)
                fputs("Warning: Existing cluster uses locklun and no locklun device specified with -L for added "
                      "node(s). You will need to adjust the LOCK_LUN parameter for added node(s) in the ascii "
                      "configuration file.\n",
                      stdout);
}


// Network-file mode after discovery: the releases, then the network tool.
int network_file_mode(cl *c, const discover_opts &o)
{
    cf_node *first = reinterpret_cast<cf_node *>(c->nodes.first);
    if (first == nullptr)
        return 1;
    std::string release(first->hm_version, strnlen(first->hm_version, sizeof first->hm_version));
    if (version_compare(release.c_str(), kNetworkFileRelease) < 0) {
        fprintf(stderr, "%.*s should have hexmoor version A.11.20.00 or higher.\n",
                int(sizeof first->node.node_name), first->node.node_name);
        return 1;
    }
    for (cf_node *n : cf_each<cf_node>(c->nodes))
        if (std::string(n->hm_version, strnlen(n->hm_version, sizeof n->hm_version)) != release) {
            fputs("All the nodes should have the same version of the hexmoor.\n", stderr);
            return 1;
        }
    std::string tool = network_tool != nullptr ? network_tool : cmd_sbin_program("hxnetscan");
    std::vector<std::string> words = {tool, "-N", o.network_file};
    for (const std::string &n : o.nodes) {
        words.emplace_back("-n");
        words.push_back(n);
    }
    std::vector<char *> argv = hm_argv(words);
    fflush(stdout);
    fflush(stderr);
    pid_t pid = -1;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return 1;
    return cmd_wait_exit(pid) == 0 ? 0 : 1;
}

bool any_heartbeat_candidate(cl *c)
{
    for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
        if (s->word != 0)
            return true;
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        if (r->word != 0)
            return true;
    for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
        if (s->word != 0)
            return true;
    return false;
}

std::string line_report(cl *c)
{
    cl_var_buf out;
    cl_init_var_buf(&out, nullptr);
    cf_cl_to_lines(c, CF_LINES_NO_PACKAGES, &out);
    if (env.local_configured() != 1)
        cf_acp_monitor_to_lines(&out);
    std::string text = cl_get_var_buf_str(&out) != nullptr ? cl_get_var_buf_str(&out) : "";
    cl_free_var_buf(&out);
    return text;
}

// The lock-volume-group form with at most 4 nodes: the named group and
// disk become the lock. 0, or 1 after the message.
int set_named_lock(cl *c, const discover_opts &o, cl_clogh *log)
{
    const uint32_t id = ntohl(c->cluster.cluster_id);
    cf_cl_vg *found = nullptr;
    for (cf_cl_vg *g : cf_each<cf_cl_vg>(c->cl_vgs))
        if (strncmp(g->name, o.lock_vg.c_str(), 40) == 0 && g->on_all_nodes == 1 &&
            ((g->flags & CF_CL_VG_MULTI_NODE) || o.nodes.size() == 1) && (g->cluster_id == id || g->cluster_id == 0)) {
            found = g;
            break;
        }
    cf_node *local = cf_lookup_local_node(c);
    cf_vg *vg = found != nullptr && local != nullptr ? cf_lookup_vg(local, found->vg_id) : nullptr;
    if (vg == nullptr) {
        fprintf(stderr, "Volume group: %s cannot be set as cluster lock \n", o.lock_vg.c_str());
        return 1;
    }
    const cf_pv *disk = nullptr;
    for (cf_pv *p : cf_each<cf_pv>(vg->pvs))
        if (strncmp(p->name, o.lock_pv.c_str(), sizeof p->name) == 0) {
            disk = p;
            break;
        }
    if (disk == nullptr) {
        fprintf(stderr, "Could not find disk: %s for vg lock: %s \n", o.lock_pv.c_str(), o.lock_vg.c_str());
        return 1;
    }
    return set_pv_as_cluster_lock(c, disk, vg, log) == 0 ? 0 : 1;
}

int report_lock_type(cl *c, const discover_opts &o)
{
    const uint32_t f = ntohl(c->cluster.flags);
    if (!o.qs.empty() || (f & BCONFIG_CL_QS_LOCK))
        return HXD_LOCKTYPE_QS;
    if (o.lock_count > 0 || (f & (BCONFIG_CL_LOCK_LUN | BCONFIG_CL_FIRST_LOCK_VG)))
        return (o.lock_vg_form || (f & BCONFIG_CL_FIRST_LOCK_VG)) && o.nodes.size() <= 4 ? HXD_LOCKTYPE_VG
                                                                                         : HXD_LOCKTYPE_LUN;
    if (o.no_lock_disk)
        return HXD_LOCKTYPE_NONE_SHOWN;
    return c->nodes.count > 4 ? HXD_LOCKTYPE_NO_LOCK : HXD_LOCKTYPE_VG;
}

// The record the command builds, freed when it ends.
struct record_owner {
    cl *c = nullptr;
    ~record_owner()
    {
        if (c != nullptr)
            cf_destroy_cluster(&c);
    }
};

int discover(discover_opts o, cl_clogh *log)
{
    if (o.has_ipmode) {
        hm_ipmode = o.ipmode;
        user_specified_override_flag = 1;
    }
    record_owner owner;
    if (prepare_record(o, &owner.c, log) != 0)
        return 1;
    cl *c = owner.c;
    if (hxdiscover_set_locks(c, o) != 0)
        return 1;
    int steps = 0, flags = 0;
    if (hxdiscover_steps(o, &steps, &flags) != 0)
        return 1;
    if (env.gather(c, steps, flags, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CMD, "Discovery steps 0x%x, flags 0x%x: %s\n", steps, flags,
                strerror(errno));
        fputs("Failed to gather configuration information.\n", stderr);
        return 1;
    }
    if (errno == ENOKEY)
        errno = 0;
    return hxdiscover_finish(c, o, steps, log);
}

} // namespace

int hxdiscover_set_locks(cl *c, const discover_opts &o)
{
    if (!o.qs.empty() && set_quorum_server(c, o) != 0)
        return 1;
    set_lock_luns(c, o);
    return 0;
}

int hxdiscover_finish(cl *c, const discover_opts &o, int steps, cl_clogh *log)
{
    if (o.has_network_file)
        return network_file_mode(c, o);

    bool cross_subnet = false;
    for (cf_routed_sub_net *r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
        cross_subnet = cross_subnet || r->conns.count > 1;
    if (cross_subnet) {
        if (o.has_ipmode && o.ipmode != IPMODE_IPV4) {
            fputs("Error: Invalid -a option with cross-subnet configuration. '-a' must be specified as 'ipv4'\n",
                  stderr);
            return 1;
        }
        if (!o.has_ipmode)
            hm_ipmode = IPMODE_IPV4;
    }

    const std::string limit = limit_of(o);
    if (o.format == 0) {
        printf("\n");
        int report = 0;
        if (limit.empty() || limit == "net")
            report |= HXD_REPORT_NETWORKS | ((steps & STEP_PROBE_FULL)    ? HXD_REPORT_FULL_PROBE
                                             : (steps & STEP_PROBE_LOCAL) ? HXD_REPORT_LOCAL
                                                                          : HXD_REPORT_NO_PROBE);
        if (limit.empty() || limit == "lvm")
            report |= HXD_REPORT_VGS;
        const int lock_type = report_lock_type(c, o);
        if (o.lock_vg_form && o.nodes.size() <= 4 && set_named_lock(c, o, log) != 0)
            return 1;
        display_cluster(c, report, o.verbose, lock_type, o.addr_detail, o.lock_vg_form ? 1 : 0, log);
        if (!any_heartbeat_candidate(c)) {
            fputs(kWarnNoHeartbeat, stdout);
            fputs(kWarnNoHeartbeat2, stdout);
        }
    } else if (!o.has_template) {
        fputs(line_report(c).c_str(), stdout);
    }

    env.security(c, 0, log);
    if (!o.has_cluster) {
        for (cf_sub_net *s : cf_each<cf_sub_net>(c->sub_nets))
            for (cf_polling_target *t : cf_each<cf_polling_target>(s->polling_targets))
                t->word &= ~CF_PT_PROPOSED;
        for (cf_sub_net6 *s : cf_each<cf_sub_net6>(c->sub_net6s))
            for (cf_polling_target6 *t : cf_each<cf_polling_target6>(s->polling_targets))
                t->word &= ~CF_PT_PROPOSED;
    }
    if (!o.has_template)
        return 0;

    if (o.has_cluster) {
        if (hxdiscover_existing_cluster_choices(c, o, log) != 0)
            return 1;
    } else {
        hb_choice hb;
        if (hxdiscover_new_cluster_choices(c, o, &hb, log) != 0)
            return 1;
    }
    if (o.format == 1)
        fputs(line_report(c).c_str(), stdout);
    if (o.verbose)
        printf("\nWriting cluster data to %s.\n", o.template_file.c_str());
    fflush(stdout);
    if (cf_write_cluster_file(o.template_file.c_str(), c, (steps & STEP_PROBE_LOCAL) ? 1 : 0, log) != 0) {
        printf("\n");
        fflush(stdout);
        fprintf(stderr, "Unable to write cluster data to %s.\n", o.template_file.c_str());
        return 1;
    }
    return 0;
}

int hxdiscover_run(const discover_opts &o, cl_clogh *log)
{
    if (o.has_subnet) {
        sflag = 1;
        hxquery_subnet_info = const_cast<char *>(o.subnet.c_str());
    }
    if (o.has_ipmode && o.nodes.empty() && !o.has_cluster) {
        hm_ipmode = o.ipmode;
        user_specified_override_flag = 1;
    }
    int rc = o.nodes.empty() && !o.has_cluster ? listing(o, log) : discover(o, log);
    fflush(stdout);
    return rc;
}
