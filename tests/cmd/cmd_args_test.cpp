// The refusal tables of the node and package commands' parsers, the
// attachments of hxpkgstart -m/-e and of hxpkgstop, the maintenance-mode
// checks of hxpkgset on fixture records, and the shared command routines
// (duplicate names, view texts, the tracing prompt).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/cmd_init.h"
#include "cmd/cmd_utils.h"
#include "cmd/hx_node_cmds.h"
#include "cmd/hx_pkg_cmds.h"
#include "cmd/support/cmd_capture.h"
#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/support/cf_fixture.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::argv_of;
using hmtest::capture;
using hmtest::Captured;

const std::string kStartUsage = "usage: hxpkgstart [-v] [-t] [[-a] | [-n node_name]]... package_name...\n"
                                "\tor: hxpkgstart [-v] [-m module_name] [-e exclude_module_name] [-n "
                                "node_name]package_name\n";
const std::string kStopUsage = "usage: hxpkgstop [-v] [-t] [-f] [-n node_name]... package_name...\n"
                               "\tor: hxpkgstop [-v] [-s] [-f] [-n node_name]... package_name...\n"
                               "\tor: hxpkgstop [-v] [-f] [-n node_name]... package_name...\n";
const std::string kSetUsage = "usage: hxpkgset [-v] {-e [-t] | -d} [-n node_name]...  package_name...\n"
                              "   or: hxpkgset [-v] [-n node_name]... -R -s service_name package_name\n"
                              "   or: hxpkgset [-v] [-m on -n node_name] package_name...\n"
                              "   or: hxpkgset [-v] [-m off] package_name...\n"
                              "   or: hxpkgset [-v] [-f] package_name...\n";
const std::string kUpUsage = "usage: hxclusterup [-f] [-v] [-t | -w none] [-n node_name]...\n";
const std::string kNodeUpUsage = "usage: hxnodeup [-v] [-t | -w none] [node_name]...\n";
const std::string kDownUsage = "usage: hxclusterdown [-f|-d[-t]] [-v] \n";
const std::string kNodeDownUsage = "usage: hxnodedown [-f|-d] [-v] [-t] [node_name]...\n";

int parse(const std::string &cmd, std::vector<std::string> words)
{
    Cmd_Name = cmd.c_str();
    std::vector<char *> v = argv_of(words);
    int argc = int(words.size());
    if (cmd == "hxpkgstart") {
        pkgstart_opts o;
        return hxpkgstart_parse(argc, v.data(), &o);
    }
    if (cmd == "hxpkgstop") {
        pkgstop_opts o;
        return hxpkgstop_parse(argc, v.data(), &o);
    }
    if (cmd == "hxpkgset") {
        pkgset_opts o;
        return hxpkgset_parse(argc, v.data(), &o);
    }
    node_cmd_opts o;
    if (cmd == "hxclusterup")
        return hxclusterup_parse(argc, v.data(), &o);
    if (cmd == "hxnodeup")
        return hxnodeup_parse(argc, v.data(), &o);
    if (cmd == "hxclusterdown")
        return hxclusterdown_parse(argc, v.data(), &o);
    return hxnodedown_parse(argc, v.data(), &o);
}

TEST(CmdArgs, RefusalTables)
{
    std::vector<std::string> many = {"hxpkgstop"};
    for (int i = 0; i <= CMD_NODE_NAMES_MAX; i++) {
        many.push_back("-n");
        many.push_back("n" + std::to_string(i));
    }
    many.push_back("p");
    std::vector<std::string> enough(many.begin(), many.end() - 3);
    enough.push_back("p");
    struct Row {
        std::vector<std::string> argv;
        int rc;
        std::string err;
    } rows[] = {
        // hxpkgstart
        {{"hxpkgstart", "-a", "-n", "n1", "p"}, 1, "hxpkgstart: The -a option cannot be used with the -n option\n" + kStartUsage},
        {{"hxpkgstart", "-m", "x", "p", "q"}, 1, kStartUsage},
        {{"hxpkgstart", "-m", "x", "-m", "y", "p"}, 1, "hxpkgstart: -m option can not be specified more than once.\n" + kStartUsage},
        {{"hxpkgstart", "-e", "x", "-e", "y", "p"}, 1, "hxpkgstart: -e option can not be specified more than once.\n" + kStartUsage},
        {{"hxpkgstart", "p", "-"}, 1, "hxpkgstart: Bad option -\n" + kStartUsage},
        {{"hxpkgstart", "-v"}, 1, kStartUsage},
        {{"hxpkgstart", "-t", "-a", "p", "q"}, 0, ""},
        {{"hxpkgstart", "-m", "x", "-e", "y", "-n", "n1", "p"}, 0, ""},
        // hxpkgstop, the 66th -n included
        {{"hxpkgstop", "-f", "-f", "p"}, 1, "hxpkgstop: -f option cannot be specified more than once.\n" + kStopUsage},
        {{"hxpkgstop", "-s", "-s", "p"}, 1, "hxpkgstop: -s option can not be specified more than once.\n" + kStopUsage},
        {{"hxpkgstop", "p", "--"}, 1, "hxpkgstop: Bad option --\n" + kStopUsage},
        {many, 1, kStopUsage},
        {enough, 0, ""},
        // hxpkgset: exclusivity and order of the end checks
        {{"hxpkgset", "-e", "-d", "p"}, 1, kSetUsage},
        {{"hxpkgset", "-e", "-e", "p"}, 1, kSetUsage},
        {{"hxpkgset", "-f", "-m", "on", "p"}, 1, "hxpkgset: -m option can only be specified with -v or -n option \n" + kSetUsage},
        {{"hxpkgset", "-m", "on", "-f", "p"}, 1, kSetUsage},
        {{"hxpkgset", "-t", "-d", "p"}, 1, "hxpkgset: can not specify -t option with -d\n" + kSetUsage},
        {{"hxpkgset", "-d", "-t", "p"}, 1, "hxpkgset: can not specify -d option with -t\n" + kSetUsage},
        {{"hxpkgset", "-m", "maybe", "p"}, 1, "hxpkgset: Illegal maintenance mode: maybe specified.\n" + kSetUsage},
        {{"hxpkgset", "-R", "-s", "a", "-s", "b", "p"}, 1, "hxpkgset: Duplicate option s specified\n" + kSetUsage},
        {{"hxpkgset", "-v", "p"}, 1, "hxpkgset: Either the -e, -d, -m -R or -f option must be specified\n" + kSetUsage},
        {{"hxpkgset", "-m", "on", "-n", "a", "-n", "b", "p"}, 1, "hxpkgset: -m on option must be specified with only one -n option.\n" + kSetUsage},
        {{"hxpkgset", "-m", "off", "-n", "a", "-n", "b", "p"}, 0, ""},
        {{"hxpkgset", "-R", "-t", "-s", "x", "p"}, 1, "hxpkgset: -t and -R options can not be specified at the same time\n" + kSetUsage},
        {{"hxpkgset", "-f", "-t", "p"}, 1, "hxpkgset: -t and -f options can not be specified at the same time\n" + kSetUsage},
        {{"hxpkgset", "-e", "-t", "-s", "x", "p"}, 1, "hxpkgset: -t and -s options can not be specified at the same time\n" + kSetUsage},
        {{"hxpkgset", "-R", "p"}, 1, "hxpkgset: Service name is required with the -R option\n" + kSetUsage},
        {{"hxpkgset", "-R", "-s", "x", "p", "q"}, 1, "hxpkgset: Only one package may be specified with the -R option\n" + kSetUsage},
        {{"hxpkgset", "-e", "-t", "-n", "a", "p", "q"}, 0, ""},
        // Node commands
        {{"hxclusterup", "-w", "none", "-t"}, 1, "hxclusterup: can not specify -w option with -t\n" + kUpUsage},
        {{"hxclusterup", "-t", "-w", "none"}, 1, "hxclusterup: can not specify -t option with -w\n" + kUpUsage},
        {{"hxclusterup", "-w", "all"}, 1, kUpUsage},
        {{"hxclusterup", "-w", "none", "-w", "none"}, 1, kUpUsage},
        {{"hxclusterup", "-T", "0"}, 1, "Invalid trace level: 0, must be greater than zero\n"},
        {{"hxnodeup", "-T", "0"}, 1, "hxnodeup: Invalid trace level: 0, must be greater than zero\n"},
        {{"hxnodeup", "-F", "rel/file"}, 1, "hxnodeup: Tracing file requires an absolute path name\n"},
        {{"hxclusterup", "n1"}, 1, kUpUsage},
        {{"hxclusterup", "-f"}, 0, ""},
        {{"hxnodeup", "-f"}, 1, "hxnodeup: invalid option -- 'f'\n" + kNodeUpUsage},
        {{"hxnodeup", "n1", "-"}, 1, "hxnodeup: Bad option -\n" + kNodeUpUsage},
        {{"hxclusterdown", "-f", "-d"}, 1, "hxclusterdown: -d option cannot be used with -f option.\n" + kDownUsage},
        {{"hxclusterdown", "-d", "-f"}, 1, "hxclusterdown: -f option cannot be used with -d option.\n" + kDownUsage},
        {{"hxclusterdown", "-t"}, 1, "hxclusterdown: -t option is only supported with -d\n" + kDownUsage},
        {{"hxclusterdown", "-d", "-t"}, 0, ""},
        {{"hxclusterdown", "n1"}, 1, kDownUsage},
        {{"hxnodedown", "-t"}, 0, ""},
        {{"hxnodedown", "-T", "3"}, 1, kNodeDownUsage},
        {{"hxnodedown", "-d", "-f", "n1"}, 1, "hxnodedown: -f option cannot be used with -d option.\n" + kNodeDownUsage},
    };
    for (Row &r : rows) {
        std::string cmd = r.argv[0];
        SCOPED_TRACE(cmd + " with " + std::to_string(r.argv.size()) + " words: " + r.argv[1]);
        Captured c = capture([&] { return parse(cmd, r.argv); });
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.err, r.err);
    }
}

TEST(CmdArgs, ParsedOptionsReachTheCommand)
{
    Cmd_Name = "hxpkgstart";
    std::vector<std::string> w = {"hxpkgstart", "-v", "-n", "a", "-n", "b", "p", "q"};
    std::vector<char *> v = argv_of(w);
    pkgstart_opts o;
    ASSERT_EQ(hxpkgstart_parse(int(w.size()), v.data(), &o), 0);
    EXPECT_EQ(o.nodes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(o.pkgs, (std::vector<std::string>{"p", "q"}));
    EXPECT_EQ(pkg_request_text("u", "h", "start package", {"p"}), "Request from u on node h to start package p");
    EXPECT_EQ(pkg_request_text("u", "h", "halt package", {"p", "q", "r"}),
              "Request from u on node h to halt packages: p, q, r");
    std::vector<std::string> lots(100, "package-name");
    EXPECT_EQ(pkg_request_text("u", "h", "start package", lots).size(), 255u);
    node_cmd_opts n;
    n.nodes = {"a"};
    EXPECT_EQ(node_cmd_audit(HX_CMD_NODEUP, n, "u", "h"), "Request from u on node h to start the cluster on this node");
    n.preview = 1;
    n.nodes = {"a", "b"};
    EXPECT_EQ(node_cmd_audit(HX_CMD_NODEDOWN, n, "u", "h"),
              "Request from u on node h to assess the impact of halting the cluster on: a, b");
    n.nodes = {std::string(300, 'x')};
    std::string cut = node_cmd_audit(HX_CMD_NODEUP, n, "u", "h");
    EXPECT_EQ(cut.size(), 255u);
    EXPECT_EQ(cut.substr(251), "....");
}

std::string env_text(yo *env)
{
    std::string joined;
    yo_list_each(
        yo_map_get(env, "env_vars"),
        [](yo *s, void *arg) {
            std::string *j = static_cast<std::string *>(arg);
            *j += (j->empty() ? "" : "|") + std::string(yo_string_get(s));
        },
        &joined);
    return joined;
}

TEST(CmdArgs, ModuleAttachmentOfTheMaintenanceStart)
{
    platform_vars_set_file_for_test("/nonexistent/hxcluster.conf");
    struct Row {
        bool m, e;
        int mpos, epos;
        bool with_index;
        int rc;
        std::string out;  // standard output
        std::string env;  // the env_vars list, joined by '|'
    } rows[] = {
        {true, false, 2, 0, true, 0, "", "HM_MODULE_SCRIPT=/s/m.sh|HM_MOD_SCRIPT_INDEX=3"},
        {true, false, 2, 0, false, 0, "", "HM_MODULE_SCRIPT=/s/m.sh"},
        {true, true, 2, 4, true, 1, "Error: Excluded module (ex) is after Module (mod).\n", ""},
        {true, true, 2, 2, true, 1, "Error: Excluded module (ex) is the same as Module (mod).\n", ""},
        {true, true, 3, 1, true, 0, "", "HM_MODULE_SCRIPT=/s/m.sh|HM_MOD_SCRIPT_INDEX=4|HM_EXCLUDE_MODULE_SCRIPT=/s/e.sh"},
        {false, true, 0, 1, true, 0, "", "HM_EXCLUDE_MODULE_SCRIPT=/s/e.sh"},
        {true, false, -1, 0, true, 1, "Error: /s/m.sh is not in package configuration.\n", ""},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(std::to_string(r.mpos) + "/" + std::to_string(r.epos));
        pkg_module_ref m{"mod", "/s/m.sh", r.mpos}, e{"ex", "/s/e.sh", r.epos};
        yo *env = nullptr;
        Captured c = capture([&] { return pkgstart_module_env(r.m ? &m : nullptr, r.e ? &e : nullptr, r.with_index, &env); });
        EXPECT_EQ(c.rc, r.rc);
        EXPECT_EQ(c.out, r.out);
        std::string joined;
        if (env != nullptr)
            joined = env_text(env);
        yo_delete(&env);
        EXPECT_EQ(joined, r.env);
    }
    // A script whose expansion does not fit its 820 bytes is refused whole.
    pkg_module_ref longer{"mod", "/" + std::string(900, 's'), 0};
    yo *env = nullptr;
    Captured c = capture([&] { return pkgstart_module_env(&longer, nullptr, true, &env); });
    EXPECT_EQ(c.rc, 1);
    EXPECT_EQ(env, nullptr);
    EXPECT_NE(c.out.find("cannot be expanded"), std::string::npos) << c.out;
    platform_vars_set_file_for_test(nullptr);
}

TEST(CmdArgs, HaltAttachmentSaysYesOnlyWhenEveryPackageAgrees)
{
    cl *c = fx::new_cluster(7, "c1");
    cf_node *n = fx::add_node(c, 1, "n1");
    snprintf(n->hm_version, sizeof n->hm_version, "A.12.10.00");
    pkg *fo = fx::add_pkg(c, 1, "fo", BCONFIG_PKG_MODULAR);
    pkg *fo2 = fx::add_pkg(c, 2, "fo2", BCONFIG_PKG_MODULAR);
    pkg *mn = fx::add_pkg(c, 3, "mn", BCONFIG_PKG_MODULAR | BCONFIG_PKG_MULTI_NODE);
    pkg *legacy = fx::add_pkg(c, 4, "legacy", 0);
    for (pkg *p : {fo, fo2, mn, legacy})
        fx::add_pkg_node(p, 1, 1);
    struct Row {
        std::vector<pkg *> pkgs;
        int force, symmetric;
        std::string env;
        bool failover;
    } rows[] = {
        {{fo}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=yes", true},
        {{fo, fo2}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=yes", true},
        {{fo}, 1, 0, "HM_ABORT_HALT_ON_FAILURE=no", true},
        {{fo}, 0, 1, "HM_ABORT_HALT_ON_FAILURE=no|HM_SYMMETRIC_HALT=yes", true},
        // The multi-node package first: no failover package met yet for it,
        // so the packages disagree and "no" goes with both.
        {{mn, fo}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=no", true},
        // The failover package first: the mark carries on to the multi-node
        // package, and both say yes.
        {{fo, mn}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=yes", true},
        {{fo, legacy}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=no", true},
        {{mn}, 0, 0, "HM_ABORT_HALT_ON_FAILURE=no", false},
    };
    for (const Row &r : rows) {
        pkgstop_opts o;
        o.force = r.force;
        o.symmetric = r.symmetric;
        bool failover = false;
        yo *env = pkgstop_env(c, r.pkgs, o, &failover);
        std::string names;
        for (pkg *p : r.pkgs)
            names += std::string(p->pkg.pkg_name) + " ";
        EXPECT_EQ(env_text(env), r.env) << names;
        EXPECT_EQ(failover, r.failover) << names;
        yo_delete(&env);
    }
    // Below A.11.20.10 the attachment never says yes.
    snprintf(n->hm_version, sizeof n->hm_version, "A.11.20.00");
    bool failover = false;
    yo *env = pkgstop_env(c, {fo}, pkgstop_opts(), &failover);
    EXPECT_EQ(env_text(env), "HM_ABORT_HALT_ON_FAILURE=no");
    yo_delete(&env);
    fx::free_cluster(c);
}

TEST(CmdArgs, MaintenanceModeChecks)
{
    Cmd_Name = "hxpkgset";
    cl *c = fx::new_cluster(7, "c1");
    fx::add_node(c, 1, "n1");
    pkg *p = fx::add_pkg(c, 1, "p", BCONFIG_PKG_MODULAR);
    pkg *dep = fx::add_pkg(c, 2, "dep", BCONFIG_PKG_MODULAR);
    pkg *mn = fx::add_pkg(c, 3, "mn", BCONFIG_PKG_MODULAR | BCONFIG_PKG_MULTI_NODE);
    fx::add_dep(dep, "p", 1);
    for (pkg *q : {p, dep, mn})
        fx::add_pkg_node(q, 1, 1);

    p->flags = CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING;
    Captured r = capture([&] { return validate_package_for_maintenance(c, p, "p", 1); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "hxpkgset: Package p needs to be disabled before placing it in or out of maintenance mode.\n");

    p->flags = CF_PACKAGE_DOWN;
    dep->flags = CF_PACKAGE_UP;
    r = capture([&] { return validate_package_for_maintenance(c, p, "p", 1); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "hxpkgset: Package dep needs to be down and disabled before placing package p in maintenance mode.\n");
    dep->flags = CF_PACKAGE_DOWN;
    r = capture([&] { return validate_package_for_maintenance(c, p, "p", 1); });
    EXPECT_EQ(r.rc, 0) << r.err;

    r = capture([&] { return validate_package_for_maintenance(c, mn, "mn", 1); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "hxpkgset: Only a failover modular package can be placed in maintenance mode.\n");
    r = capture([&] { return validate_package_for_maintenance(c, p, "p", 0); });
    EXPECT_EQ(r.rc, -1);
    EXPECT_EQ(r.err, "hxpkgset: Package p needs to be in maintenance mode to use this option.\n");
    fx::free_cluster(c);
}

TEST(CmdUtils, DuplicatesViewTextsAndTheTracingPrompt)
{
    const char *three[] = {"a", "b", "a"};
    Captured r = capture([&] { return found_dup_names(three, 3); });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.err, "Error: Duplicate name a entered on command line.\n");
    const char *distinct[] = {"a", "b", "c"};
    EXPECT_EQ(capture([&] { return found_dup_names(distinct, 3); }).rc, 0);

    static const cmd_view_text table[] = {{1, "up"}, {2, "down"}, {2, "again"}, {0, nullptr}};
    EXPECT_STREQ(cmd_view_get_text(table, 2), "down");
    EXPECT_STREQ(cmd_view_get_text(table, 7), "?");
    cmd_view_indent = 2;
    EXPECT_EQ(capture([] {
                  cmd_view_print(nullptr, "%s=%d\n", "x", 1);
                  return 0;
              }).out,
              "    x=1\n");
    cmd_view_indent = 0;

    for (const char *answer : {"\n", "n\n", ""}) {
        EXPECT_EXIT(
            {
                // An empty answer is the end of input.
                FILE *in = answer[0] == '\0' ? fopen("/dev/null", "r")
                                             : fmemopen(const_cast<char *>(answer), strlen(answer), "r");
                verify_tracing(in, stderr);
                _exit(7);
            },
            ::testing::ExitedWithCode(0), "Exiting!\n")
            << "answer \"" << answer << "\"";
    }
    FILE *yes = fmemopen(const_cast<char *>("y\n"), 2, "r");
    Captured y = capture([&] {
        verify_tracing(yes, stderr);
        return 0;
    });
    fclose(yes);
    EXPECT_EQ(y.err.find("Exiting!"), std::string::npos);
    EXPECT_NE(y.err.find("******************************  W A R N I N G  ********************************\n"),
              std::string::npos);
    EXPECT_NE(y.err.find("Continue (y/[n])? "), std::string::npos);
}

} // namespace
