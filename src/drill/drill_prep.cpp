// hxdrillprep: the preparation of a rehearsal (-i) and the node switching
// given back (-e -r), see drill/drill.h; and the cluster access the
// rehearsal tools share.
//
// -i chooses the targets of each primary package (its configured nodes
// that are up, but the one it runs on), writes its rehearsal package as a
// package file in the rehearsal directory (from the primary's exported
// file, by drill_rehearsal_pkg_text), and turns the primary's node
// switching on the targets off, so that the primary does not move onto a
// node its rehearsal occupies; what it turned off is recorded in
// .prep_switching for -e. The rehearsal packages go to hxdeploy through
// the file list; hxdrillstart applies them.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cl_config.h"
#include "cmdcln/cln_request.h"
#include "cmdutils/cf_node_cmds.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/discovery/cf_discovery.h"
#include "drill/drill.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"

namespace {

// The record with the status of its packages and nodes.
constexpr int kStatusFlags = 0x17FF20;

std::string field(const char *f, size_t n) { return std::string(f, strnlen(f, n)); }
std::string node_name(const cf_node *n) { return field(n->node.node_name, sizeof n->node.node_name); }

// The key of a package file line (after a family's "/"), "" for a comment
// or a blank line.
std::string line_key(const std::string &line)
{
    static const char blanks[] = " \t\r\v\f";
    size_t b = line.find_first_not_of(blanks);
    if (b == std::string::npos || line[b] == '#')
        return "";
    size_t e = line.find_first_of(blanks, b);
    std::string k = line.substr(b, e == std::string::npos ? std::string::npos : e - b);
    size_t slash = k.rfind('/');
    if (slash != std::string::npos)
        k = k.substr(slash + 1);
    if (!k.empty() && k.back() == '"')
        k.pop_back();
    return k;
}

bool left_out(const std::string &k)
{
    static const std::set<std::string> names = {"package_name", "node_name", "auto_run", "node_fail_fast_enabled",
                                                "vg", "pv"};
    return names.count(k) != 0 || k.rfind("ip_", 0) == 0 || k.rfind("fs_", 0) == 0 ||
           k.rfind("dependency_", 0) == 0;
}

// Writes text to path whole; false (errno set) when it cannot.
bool write_file(const std::string &path, const std::string &text)
{
    std::ofstream f(path, std::ios::trunc);
    f << text;
    return bool(f.flush());
}

void append_line(const std::string &path, const std::string &line)
{
    std::ofstream(path, std::ios::app) << line << "\n";
}

// One primary package checked: "" and its targets, or the error message.
std::string check_primary(cl *c, const std::string &name, std::vector<const cf_node *> *targets)
{
    pkg *p = cf_lookup_package_by_name(c, name.c_str());
    if (p == nullptr)
        return "ERROR: Package " + name + " is not configured";
    const uint32_t type = ntohl(p->pkg.flags);
    if (!(type & BCONFIG_PKG_MODULAR))
        return "ERROR: Package " + name + " is not a modular package";
    if (type & (BCONFIG_PKG_MULTI_NODE | BCONFIG_PKG_SYSTEM_MULTI_NODE))
        return "ERROR: Package " + name + " runs on several nodes; only failover packages are rehearsed";
    if (!(p->flags & CF_PKG_UP) || p->current_owner == CF_PKG_NO_OWNER)
        return "ERROR: Package " + name + " is not running";
    std::string rehearsal = DRILL_PKG_PREFIX + std::to_string(ntohl(p->pkg.pkg_id));
    if (cf_lookup_package_by_name(c, rehearsal.c_str()) != nullptr)
        return "ERROR: Rehearsal package " + rehearsal + " of package " + name +
               " is configured already; delete its rehearsal first";
    for (cf_p_node *pn : cf_each<cf_p_node>(p->nodes)) {
        uint32_t id = ntohl(pn->node.node_id);
        cf_node *n = cf_lookup_node(c, id);
        if (n != nullptr && id != p->current_owner && (n->flags & CF_NODE_UP))
            targets->push_back(n);
    }
    if (targets->empty())
        return "ERROR: Package " + name + " has no node up to be rehearsed on besides the one it runs on";
    return "";
}

// The primary's package file as hxexport writes it: 0 with *text.
int export_pkg(const std::string &name, const std::string &dir, std::string *text)
{
    std::string file = dir + "/.primary_" + name + ".ascii";
    int st = 0;
    if (drill_run_tool({drill_sbin("hxexport"), "-p", name, file}, DRILL_IO_NULL, DRILL_IO_NULL, nullptr, &st) != 0 ||
        drill_exit_code(st) != 0 || rhl_read_file(file.c_str(), text) != 0) {
        unlink(file.c_str());
        return -1;
    }
    unlink(file.c_str());
    return 0;
}

int prepare(const char *input, cl_clogh *log)
{
    std::string text;
    if (rhl_read_file(input, &text) != 0) {
        fprintf(stderr, "hxdrillprep: Unable to read %s\n", input);
        return 1;
    }
    bool bad_id = false;
    yo *rec = drill_parse_input(text, &bad_id);
    if (rec == nullptr) {
        fprintf(stderr, "hxdrillprep: %s names no valid rehearsal_id\n", input);
        return 1;
    }
    const std::string id = drill::str(rec, "rehearsal_id");
    const std::vector<std::string> primaries = drill_string_list(rec, "resources");
    yo_delete(&rec);
    drill_cluster dc;
    if (drill_open_cluster("hxdrillprep", &dc, log) != 0)
        return 1;
    const std::string dir = drill_rh_dir(id.c_str());
    const std::string start = drill_dir() + "/" DRILL_START_PREFIX + id;
    if (dir.empty() || drill_mkdirs(dir) != 0 || !write_file(start, "") ||
        !write_file(dir + "/" DRILL_PREP_ERRORS, "") || !write_file(dir + "/filelist", "") ||
        !write_file(dir + "/" DRILL_PREP_SWITCHING, "")) {
        fprintf(stderr, "hxdrillprep: Unable to write the rehearsal directory %s: %s\n", dir.c_str(),
                strerror(errno));
        return 1;
    }
    std::set<std::string> all_targets;
    std::string out;
    for (const std::string &name : primaries) {
        std::vector<const cf_node *> targets;
        std::string error = check_primary(dc.c, name, &targets);
        std::string primary_text;
        if (error.empty() && export_pkg(name, dir, &primary_text) != 0)
            error = "ERROR: The configuration of package " + name + " cannot be exported";
        pkg *p = cf_lookup_package_by_name(dc.c, name.c_str());
        std::vector<std::string> names;
        for (const cf_node *n : targets)
            names.push_back(node_name(n));
        std::string file;
        if (error.empty()) {
            std::string rehearsal = DRILL_PKG_PREFIX + std::to_string(ntohl(p->pkg.pkg_id));
            file = dir + "/" + rehearsal + ".ascii";
            if (!write_file(file, drill_rehearsal_pkg_text(primary_text, rehearsal, names)))
                error = "ERROR: The rehearsal package file " + file + " cannot be written";
        }
        if (!error.empty()) {
            append_line(dir + "/" DRILL_PREP_ERRORS, name + "|compute|" + error);
            out += "fail:" + name + "\n";
            continue;
        }
        append_line(dir + "/filelist", file);
        // The primary stays off its targets while the rehearsal runs there.
        for (const cf_node *n : targets) {
            const std::string t = node_name(n);
            cf_p_node *pn = cf_lookup_p_node(p, ntohl(n->node.node_id));
            if (pn == nullptr || !(pn->flags & CF_P_NODE_SWITCHING))
                continue;
            int32_t detail = 0;
            std::string audit = "Rehearsal " + id + ": node switching of " + name + " off on " + t;
            if (cf_peer_result(dc.clh, cln_pkg_node_disable(dc.clh, t.c_str(), name.c_str(), &detail,
                                                            audit.c_str(), log)) == 0)
                append_line(dir + "/" DRILL_PREP_SWITCHING, name + " " + t);
            else
                append_line(dir + "/" DRILL_PREP_ERRORS, name + "|compute|WARNING: Node switching of package " +
                                                             name + " on node " + t + " could not be turned off");
        }
        for (const std::string &t : names)
            if (all_targets.insert(t).second)
                out += "node:" + t + "\n";
        out += "pass:" + name + "\n";
    }
    fputs(out.c_str(), stdout);
    fflush(stdout);
    return 0;
}

// The (package, node) pairs whose node switching -e gives back: what this
// node's preparation turned off, as it recorded; where it did not prepare
// (no record file), every passed package of the recorded rehearsal on
// every target.
std::set<std::pair<std::string, std::string>> switched_off(const char *id, cl_com_handle *clh, cl_clogh *log)
{
    std::set<std::pair<std::string, std::string>> pairs;
    const std::string file = drill_rh_file(id, DRILL_PREP_SWITCHING);
    if (access(file.c_str(), F_OK) == 0) {
        std::string text;
        rhl_read_file(file.c_str(), &text);
        std::istringstream in(text);
        std::string pkg, node;
        while (in >> pkg >> node)
            pairs.insert({pkg, node});
        return pairs;
    }
    if (yo *rec = drill_load_record(clh, id, log)) {
        for (const std::string &p : drill_string_list(rec, "passed_packages"))
            for (const std::string &t : drill_string_list(rec, "targets"))
                pairs.insert({p, t});
        yo_delete(&rec);
    }
    return pairs;
}

int give_back(const char *id, cl_clogh *log)
{
    drill_cluster dc;
    if (drill_open_cluster("hxdrillprep", &dc, log) != 0)
        return 1;
    int rc = 0;
    for (const auto &[name, node] : switched_off(id, dc.clh, log)) {
        pkg *p = cf_lookup_package_by_name(dc.c, name.c_str());
        cf_node *n = cf_lookup_node_by_name(dc.c, node.c_str());
        cf_p_node *pn = p != nullptr && n != nullptr ? cf_lookup_p_node(p, ntohl(n->node.node_id)) : nullptr;
        // Only where the package is still configured on the node and its
        // switching is still off (the daemon gives it back as each
        // package's rehearsal ends).
        if (pn == nullptr || (pn->flags & CF_P_NODE_SWITCHING))
            continue;
        std::string audit = "Rehearsal " + std::string(id) + ": node switching of " + name + " back on " + node;
        if (hxdrilld_enable_or_disable_node_sw(dc.clh, node.c_str(), name.c_str(), audit.c_str(), RHL_SW_NODE_ENABLE,
                                               log) != 0) {
            fprintf(stderr, "hxdrillprep: Unable to enable node switching of package %s on node %s\n", name.c_str(),
                    node.c_str());
            rc = 1;
        }
    }
    return rc;
}

} // namespace

drill_cluster::~drill_cluster()
{
    if (c != nullptr)
        cf_destroy_cluster(&c);
    if (clh != nullptr)
        cl_com_close_cluster(clh);
}

int drill_open_cluster(const char *tool, drill_cluster *dc, cl_clogh *log)
{
    cl_com_search(CL_COM_SEARCH_LOCAL_CLUSTER, nullptr, 0, nullptr, 0, log);
    errno = 0;
    dc->clh = cl_com_open_cluster(nullptr, nullptr, log);
    if (dc->clh == nullptr) {
        fprintf(stderr, "%s: Unable to connect to local cluster: %s\n", tool, strerror(errno));
        return 1;
    }
    if (cf_get_cluster(dc->clh, &dc->c, kStatusFlags, log) != 0) {
        fprintf(stderr, "%s: Unable to read the cluster configuration: %s\n", tool, strerror(errno));
        return 1;
    }
    return 0;
}

yo *drill_load_record(cl_com_handle *clh, const char *id, cl_clogh *log)
{
    cl_com_handle *nh = cl_com_open_node(clh, nullptr, nullptr, log);
    cl_config_handle *ch = nullptr;
    if (nh == nullptr || cl_config_connect(nh, &ch, 1, nullptr, log) != 0) {
        if (nh != nullptr)
            cl_com_close_node(nh);
        return nullptr;
    }
    cl_com_close_node(nh);
    yo *value = drill_read_object(ch, log);
    cl_config_disconnect(&ch, log);
    yo *rec = value != nullptr ? rehearsal_package_list(value, id) : nullptr;
    yo *copy = rec != nullptr ? yo_duplicate(rec) : nullptr;
    if (value != nullptr)
        yo_delete(&value);
    if (copy == nullptr)
        errno = ENOENT;
    return copy;
}

std::string drill_rehearsal_pkg_text(const std::string &primary_text, const std::string &name,
                                     const std::vector<std::string> &targets)
{
    std::string nodes;
    for (const std::string &t : targets)
        nodes += "node_name " + t + "\n";
    nodes += "auto_run no\nnode_fail_fast_enabled no\n";
    std::string out = "package_name " + name + "\n";
    std::istringstream in(primary_text);
    bool placed = false;
    for (std::string line; std::getline(in, line);) {
        const std::string k = line_key(line);
        if (k.empty() || left_out(k))
            continue;
        // The nodes go after the modules, where a package file names them.
        if (!placed && k != "module_name" && k != "module_version") {
            out += nodes;
            placed = true;
        }
        out += k == "service_fail_fast_enabled" ? "service_fail_fast_enabled no\n" : line + "\n";
    }
    return placed ? out : out + nodes;
}

int hxdrillprep_run(int argc, char **argv, cl_clogh *log)
{
    const char *input = nullptr, *id = nullptr;
    bool give = false;
    optind = 0;
    opterr = 0;
    int opt;
    while ((opt = getopt(argc, argv, "i:er:")) != -1) {
        switch (opt) {
        case 'i':
            input = optarg;
            break;
        case 'e':
            give = true;
            break;
        case 'r':
            id = optarg;
            break;
        default:
            fputs(HXDRILLPREP_USAGE, stderr);
            return 1;
        }
    }
    if (optind < argc || (input != nullptr) == (give || id != nullptr) || (give && id == nullptr) ||
        (id != nullptr && !give)) {
        fputs(HXDRILLPREP_USAGE, stderr);
        return 1;
    }
    if (input != nullptr)
        return prepare(input, log);
    if (!drill_id_valid(id)) {
        fprintf(stderr, "hxdrillprep: Invalid rehearsal id %s\n", id);
        return 1;
    }
    return give_back(id, log);
}
