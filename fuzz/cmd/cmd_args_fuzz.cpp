// Argument vectors through the command frame's option scan and through the
// option parsers of the node and package commands, and hxnetset's parser
// (a command without the frame), and those of hxshow and hxdiscover. Input: the first byte picks the command, the rest is the words, separated by NUL bytes (at
// most 200 words). The parsers print refusals and never exit; standard
// error is sent to /dev/null so the run stays readable.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/hx_node_cmds.h"
#include "cmd/hx_pkg_cmds.h"
#include "cmd/hxdiscover.h"
#include "cmd/hxshow.h"
#include "cmd/hxnetset.h"

namespace {

const struct {
    int id;
    const char *name;
} kCommands[] = {
    {HX_CMD_CLUSTERUP, "hxclusterup"}, {HX_CMD_NODEUP, "hxnodeup"},   {HX_CMD_CLUSTERDOWN, "hxclusterdown"},
    {HX_CMD_NODEDOWN, "hxnodedown"},   {HX_CMD_PKGSTART, "hxpkgstart"}, {HX_CMD_PKGSTOP, "hxpkgstop"},
    {HX_CMD_PKGSET, "hxpkgset"},       {-1, "hxnetset"},       {HX_CMD_SHOW, "hxshow"},
    {HX_CMD_DISCOVER, "hxdiscover"},
};
constexpr size_t kWordsMax = 200;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const auto &cmd = kCommands[data[0] % (sizeof kCommands / sizeof kCommands[0])];
    std::vector<std::string> words = {cmd.name};
    std::string cur;
    for (size_t i = 1; i < size && words.size() < kWordsMax; i++) {
        if (data[i] == 0) {
            words.push_back(cur);
            cur.clear();
        } else {
            cur += char(data[i]);
        }
    }
    if (!cur.empty() && words.size() < kWordsMax)
        words.push_back(cur);

    if (cmd.id < 0) {
        std::vector<char *> argv;
        for (std::string &w : words)
            argv.push_back(w.data());
        argv.push_back(nullptr);
        hxnetset_args a;
        static FILE *null_out = fopen("/dev/null", "w");
        int rc = modnet_parse_args(cmd.name, int(words.size()), argv.data(), &a, null_out);
        // An accepted request names its action.
        if (rc == 0 && a.action == 0)
            __builtin_trap();
        return 0;
    }

    std::vector<const char *> cwords;
    for (const std::string &w : words)
        cwords.push_back(w.c_str());
    cmd_scan_result s = cmd_scan_args(cmd.id, int(cwords.size()), cwords.data(), 0, nullptr);
    if (s.error_option != 0 || s.argv.empty())
        return 0;

    // The parsers get the vector the frame leaves, as the commands do.
    std::vector<std::string> kept = s.argv;
    std::vector<char *> argv;
    for (std::string &w : kept)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    int argc = int(kept.size());
    Cmd_Name = cmd.name;
    switch (cmd.id) {
    case HX_CMD_CLUSTERUP: {
        node_cmd_opts o;
        hxclusterup_parse(argc, argv.data(), &o);
        break;
    }
    case HX_CMD_NODEUP: {
        node_cmd_opts o;
        hxnodeup_parse(argc, argv.data(), &o);
        break;
    }
    case HX_CMD_CLUSTERDOWN: {
        node_cmd_opts o;
        hxclusterdown_parse(argc, argv.data(), &o);
        break;
    }
    case HX_CMD_NODEDOWN: {
        node_cmd_opts o;
        hxnodedown_parse(argc, argv.data(), &o);
        break;
    }
    case HX_CMD_PKGSTART: {
        pkgstart_opts o;
        if (hxpkgstart_parse(argc, argv.data(), &o) == 0 && o.nodes.size() > CMD_NODE_NAMES_MAX)
            __builtin_trap();
        break;
    }
    case HX_CMD_PKGSTOP: {
        pkgstop_opts o;
        if (hxpkgstop_parse(argc, argv.data(), &o) == 0 && o.nodes.size() > CMD_NODE_NAMES_MAX)
            __builtin_trap();
        break;
    }
    case HX_CMD_SHOW: {
        static FILE *null_out = fopen("/dev/null", "w");
        static cl_clogh log{};
        static flogh rec{};
        static bool once = (cl_flog_clog_handle_setup_fp(&log, &rec, null_out, 0, 0), true);
        (void)once;
        view_filter f{};
        int rc = parse_args_to_filter(argc, argv.data(), &f, &log);
        // An accepted filter is consistent: a cluster limit names nothing,
        // configuration only goes with lines, names of one kind only.
        if (rc == 0 && ((f.limit == VIEW_LIMIT_CLUSTER && (f.node_count || f.package_count || f.site_count)) ||
                        (f.scope == VIEW_SCOPE_CONFIG && f.format != VIEW_FORMAT_LINE) ||
                        (!!f.node_count + !!f.package_count + !!f.site_count) > 1))
            __builtin_trap();
        view_filter_clear(&f);
        break;
    }
    case HX_CMD_DISCOVER: {
        discover_opts o;
        int rc = hxdiscover_parse(argc, argv.data(), &o);
        // An accepted line keeps within its slots and the lock modes'
        // counts.
        if (rc == 0 && (o.nodes.size() > HXDISCOVER_NODES_MAX || o.qs.size() > HXDISCOVER_QS_MAX ||
                        o.lock_devices.size() > HXDISCOVER_LOCK_SLOTS ||
                        (o.lock_mode == HXD_LOCK_EVERY_NODE && size_t(o.lock_count) != o.nodes.size()) ||
                        (o.lock_mode == HXD_LOCK_ONCE && o.lock_count > 1)))
            __builtin_trap();
        int steps = 0, flags = 0;
        if (rc == 0)
            hxdiscover_steps(o, &steps, &flags);
        break;
    }
    default: {
        pkgset_opts o;
        if (hxpkgset_parse(argc, argv.data(), &o) == 0 && o.nodes.size() > CMD_NODE_NAMES_MAX)
            __builtin_trap();
        break;
    }
    }
    return 0;
}
