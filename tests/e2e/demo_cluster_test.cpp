// The demonstration (scripts/demo with its program tests/demo_cluster,
// which holds the nodes): the script makes three nodes, writes a cluster
// file and a package file for them into its state directory, and on node 1
// hxverify checks them, hxdeploy applies them and hxclusterup starts the
// cluster, each command's line, output and exit status printed. Every
// node's cluster and package status entries (read through the
// status-database client) then show the same membership and pkg1 on node
// 1, whose service, as the package file names it, answers the client at
// the package's address; the package in the database is the file's, as
// hxexport on another node gives it back. The owner's daemon killed, the
// status shows the others re-formed without it and pkg1 on node 2, which
// answers the client; pkg1 started on both through the shipped scripts
// only (every node's script folder is data/scripts, the package's log
// shows the runs); restarted (--restart: the node rebooted, then
// hxnodeup on it), node 1 rejoins and pkg1 stays. --down leaves nothing:
// no namespace, directory or process. The nodes run the build's install
// (the running cluster daemons are the installed program). With CI=true
// the script does the same from start to tear-down, its client ask
// included. Every name starts with a prefix of this test process's own:
// the script takes down whatever its prefix names, and a run from another
// checkout at the same time must not lose its cluster to this one.
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <iterator>
#include <regex>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "config/support/adf_tree.h"
#include "e2e/support/harness.h"
#include "e2e/support/pkg_control.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

namespace {

using namespace std::chrono_literals;
using hmtest::count_of;
using hmtest::slurp;

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

// The names' prefix of the demonstration of this test in process pid:
// "hx", the pid in five letters (base 26: every pid fits), "-" (the
// script takes hx, letters and a dash; the nodes' names allow eight).
std::string run_prefix(pid_t pid = getpid())
{
    std::string letters(5, 'a');
    for (int i = 4; i >= 0; i--, pid /= 26)
        letters[size_t(i)] = char('a' + pid % 26);
    return "hx" + letters + "-";
}

// The process whose state directory name is, or 0.
pid_t run_of_state_dir(const std::string &name)
{
    if (name.size() != 13 || name.compare(0, 2, "hx") != 0 || name.compare(7, 6, "-state") != 0)
        return 0;
    long pid = 0;
    for (size_t i = 2; i < 7; i++) {
        if (name[i] < 'a' || name[i] > 'z')
            return 0;
        pid = pid * 26 + (name[i] - 'a');
    }
    return pid_t(pid);
}

std::vector<std::string> entries_with(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> found;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (std::string(e->d_name).rfind(prefix, 0) == 0)
                found.push_back(e->d_name);
        closedir(d);
    }
    return found;
}

// The words of the state file's lines whose first word is key, in order.
std::vector<std::vector<std::string>> state_lines(const std::string &dir, const std::string &key)
{
    std::vector<std::vector<std::string>> lines;
    std::istringstream in(slurp(dir + "/state"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream l(line);
        std::vector<std::string> w;
        for (std::string x; l >> x;)
            w.push_back(x);
        if (!w.empty() && w[0] == key)
            lines.push_back(w);
    }
    return lines;
}

// The demonstration's script with its own state directory, prefix, a
// member timeout of 2 s and node searches that wait 4 s for what does not
// answer (the cluster name no node holds yet), as root: run by root itself
// (sudo_user empty), or as sudo runs it for the ordinary user sudo_user.
struct Demo {
    std::string dir, prefix;
    // The demonstration of the test process pid: its state directory is
    // named after the prefix (the script leaves it to the test).
    static Demo of(pid_t pid = getpid())
    {
        const std::string p = run_prefix(pid);
        return Demo{"/tmp/" + p + "state", p};
    }
    hmtest::CommandResult run(const std::vector<std::string> &args, bool ci = false,
                              std::chrono::milliseconds limit = std::chrono::seconds(300),
                              const std::string &sudo_user = "") const
    {
        const char *script = getenv("HM_DEMO_SCRIPT");
        std::vector<std::string> argv = {"env", "-u", "SUDO_USER"};
        if (!sudo_user.empty())
            argv.push_back("SUDO_USER=" + sudo_user);
        argv.insert(argv.end(), {"HM_DEMO_BUILD=" + std::string(getenv("HM_TEST_BIN_DIR")),
                                         "HM_DEMO_DIR=" + dir, "HM_DEMO_PREFIX=" + prefix,
                                         "HM_DEMO_MEMBER_TIMEOUT=2", "HM_DEMO_NAMED_SEARCH_SECONDS=" + std::to_string(hmtest::TestCluster::kShortNamedSearchSeconds),
                                         std::string("CI=") + (ci ? "true" : "false"),
                                         "bash", script != nullptr ? script : "scripts/demo"});
        argv.insert(argv.end(), args.begin(), args.end());
        return hmtest::run_command(argv, limit);
    }
};

// What a run of this test left whose process is gone (killed before its
// tear-down, the cluster's holder living on): its state directory names
// it; taken down through the script with its prefix, the directory
// removed. A living run's names are never touched.
void sweep_gone_runs()
{
    for (const std::string &name : entries_with("/tmp", "hx")) {
        const pid_t p = run_of_state_dir(name);
        if (p <= 0 || p == getpid() || kill(p, 0) == 0 || errno != ESRCH)
            continue;
        const Demo old = Demo::of(p);
        hmtest::CommandResult r = old.run({"--down"}, false, std::chrono::seconds(120));
        EXPECT_EQ(0, r.status) << r.output;
        hmtest::run_command({"rm", "-rf", old.dir});
    }
}

// What the start printed and wrote: the files a user writes, each
// command on node 1 with its output and exit status 0, then every node's
// status showing one cluster of three running pkg1 on node 1, each node
// with its agents, and the client answered by node 1. host: the nodes'
// host names.
void expect_started(const Demo &d, const std::string &out, const std::vector<std::string> &host)
{
    ASSERT_EQ(3u, host.size());
    const std::string cl = d.dir + "/cluster.ascii", pf = d.dir + "/pkg1.conf";
    EXPECT_TRUE(has(out, "demo: wrote the cluster file " + cl + " and the package file " + pf + "\n")) << out;
    const std::string cluster = slurp(cl), package = slurp(pf);
    EXPECT_TRUE(has(cluster, "CLUSTER_NAME\t\thxdemo\n")) << cluster;
    EXPECT_TRUE(has(cluster, "MEMBER_TIMEOUT\t\t2000000\n")) << cluster;
    EXPECT_EQ(6u, count_of(cluster, "    HEARTBEAT_IP\t")) << cluster;
    EXPECT_TRUE(has(package, "package_name\t\tpkg1\n")) << package;
    EXPECT_TRUE(has(package, "service_name\t\tpkg1_svc\n")) << package;
    for (const std::string &h : host) {
        EXPECT_TRUE(has(cluster, "\nNODE_NAME\t\t" + h + "\n")) << cluster;
        EXPECT_TRUE(has(package, "node_name\t\t" + h + "\n")) << package;
    }
    const std::string on1 = "demo: on node 1 (" + host[0] + "): ";
    EXPECT_TRUE(has(out, on1 + "hxverify -C " + cl + " -P " + pf + "\n")) << out;
    EXPECT_TRUE(has(out, "\n    Use the hxdeploy command to apply the configuration.\n")) << out;
    EXPECT_TRUE(has(out, on1 + "hxdeploy -C " + cl + " -P " + pf + " -f\n")) << out;
    EXPECT_TRUE(has(out, "\n    Completed the cluster creation\n")) << out;
    EXPECT_TRUE(has(out, on1 + "hxclusterup\n")) << out;
    for (const char *cmd : {"hxverify", "hxdeploy", "hxclusterup"})
        EXPECT_TRUE(has(out, std::string("demo: ") + cmd + " exit status 0\n")) << out;
    EXPECT_EQ(3u, count_of(out, ", 3 members: 1 2 3\n")) << out;
    EXPECT_EQ(3u, count_of(out, "status: incarnation 1, coordinator ")) << out;
    EXPECT_EQ(3u, count_of(out, " running\n")) << out;
    // Every node runs the three agents beside its hxcored.
    const std::regex agents("\n      agents: hxgresd [0-9]+ up, hxdrilld [0-9]+ up, hxreservd [0-9]+ up\n");
    EXPECT_EQ(3, std::distance(std::sregex_iterator(out.begin(), out.end(), agents), std::sregex_iterator())) << out;
    EXPECT_EQ(3u, count_of(out, "package pkg1: up on node 1 (" + host[0] + ")\n")) << out;
    EXPECT_TRUE(has(out, "demo: pkg1 at ")) << out;
    EXPECT_TRUE(has(out, " answered by node 1 (" + host[0] + ")")) << out;
}

// How many nodes' status entries show incarnation inc with the given
// members (", <n> members: <ids>").
size_t showing(const std::string &out, int inc, const std::string &members)
{
    size_t n = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (has(line, "status: incarnation " + std::to_string(inc) + ", coordinator ") &&
            line.size() >= members.size() && line.compare(line.size() - members.size(), members.size(), members) == 0)
            n++;
    return n;
}

// The files below dir, each with its contents.
std::map<std::string, std::string> files_below(const std::string &dir)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto &e : std::filesystem::recursive_directory_iterator(dir, ec))
        if (e.is_regular_file())
            out[e.path().lexically_relative(dir).string()] = slurp(e.path().string());
    return out;
}

// pkg1 ran through the shipped scripts only: every node's script folder
// holds exactly data/scripts, and the package's log shows its start on
// node 1 and, after the loss, on node 2, each run naming the module
// scripts of its own node.
void expect_shipped_scripts(const std::vector<std::vector<std::string>> &nodes, const std::vector<std::string> &host)
{
    const auto shipped = files_below(hmtest::shipped_scripts_dir());
    ASSERT_FALSE(shipped.empty());
    for (const auto &w : nodes)
        EXPECT_EQ(shipped, files_below(w[5] + "/conf/scripts")) << "node " << w[1];
    // The package file leaves its script log file at the default, which
    // hxdeploy on node 1 expanded there.
    const std::string log = slurp(nodes[0][5] + "/run/log/pkg1.log");
    std::vector<hmtest::ScriptRun> starts;
    for (const hmtest::ScriptRun &r : hmtest::read_script_runs(log))
        if (r.action == "start" && r.rc == 0)
            starts.push_back(r);
    ASSERT_GE(starts.size(), 2u) << log;
    EXPECT_EQ(host[0], starts.front().host) << log;
    EXPECT_EQ(host[1], starts.back().host) << log;
    for (int i : {0, 1})
        for (const char *m : {"package_ip", "service"})
            EXPECT_TRUE(has(log, "Package pkg1: start " + nodes[size_t(i)][5] + "/conf/scripts/hm/" + m + ".sh\n"))
                << log;
}

// The nodes run the build's install: each node's cluster daemon is the
// installed program, every daemon in its $HMLBIN a link into the install,
// and its platform file names nothing of the build tree outside the
// install.
void expect_installed(const std::vector<std::vector<std::string>> &nodes, const std::vector<pid_t> &daemons)
{
    const std::string inst = hmtest::install_root() + "/", build = std::string(getenv("HM_TEST_BIN_DIR")) + "/";
    for (size_t i = 0; i < nodes.size() && i < daemons.size(); i++) {
        const std::string &dir = nodes[i][5];
        char exe[4096] = {};
        ASSERT_GT(readlink(("/proc/" + std::to_string(daemons[i]) + "/exe").c_str(), exe, sizeof exe - 1), 0);
        EXPECT_EQ(std::string(exe), hmtest::installed_program("hxcored")) << "node " << nodes[i][1];
        std::error_code ec;
        size_t links = 0;
        for (const auto &e : std::filesystem::directory_iterator(dir + "/lbin", ec)) {
            links++;
            EXPECT_EQ(std::filesystem::read_symlink(e.path(), ec).string().rfind(inst, 0), 0u) << e.path();
        }
        EXPECT_GT(links, 0u) << dir;
        std::istringstream conf(slurp(dir + "/etc-upper/hxcluster.conf"));
        for (std::string line; std::getline(conf, line);)
            for (size_t at = line.find(build); at != std::string::npos; at = line.find(build, at + 1))
                EXPECT_EQ(line.compare(at, inst.size(), inst), 0) << "node " << nodes[i][1] << ": " << line;
    }
}

TEST(DemoCluster, ConfiguredByTheCommandsShowsStatusFollowsALossAndLeavesNothingBehind)
{
    ASSERT_NE(getenv("HM_DEMO_SCRIPT"), nullptr);
    sweep_gone_runs();
    const Demo d = Demo::of();
    hmtest::CommandResult r = d.run({}, false, std::chrono::seconds(300), "nobody");
    const std::string holder = slurp(d.dir + "/pid");
    const std::string ns_prefix = d.prefix + holder.substr(0, holder.find('\n')) + "-";
    const auto nodes = state_lines(d.dir, "node");
    std::vector<std::string> host;
    std::vector<pid_t> daemons;
    for (const auto &w : nodes)
        if (w.size() == 8) {
            host.push_back(w[2]);
            daemons.push_back(pid_t(atoi(slurp(w[5] + "/run/hxcored.pid").c_str())));
        }
    EXPECT_EQ(0, r.status) << r.output;
    ASSERT_EQ(3u, host.size()) << slurp(d.dir + "/state");
    expect_started(d, r.output, host);
    // Started through sudo, the next steps are typed with it.
    EXPECT_TRUE(has(r.output, "sudo bash scripts/demo --on 1 hxshow\n")) << r.output;
    EXPECT_TRUE(has(r.output, "  Tear everything down: sudo bash scripts/demo --down\n")) << r.output;
    EXPECT_TRUE(has(r.output, "  Kill its owner: ")) << r.output;
    EXPECT_TRUE(has(r.output, "  Bring it back: ")) << r.output;
    EXPECT_EQ(5u, entries_with("/run/netns", ns_prefix).size()); // three nodes, the client and the switch
    // (A pid that is none must never reach kill(): -1 is every process.)
    for (pid_t p : daemons)
        ASSERT_GT(p, 1) << slurp(d.dir + "/state");

    if (r.status == 0 && !HasFailure()) {
        // Started again, it finds the cluster up and shows its status; as
        // CI runs it, it must start a cluster of its own and fails. The
        // holder is the same after both.
        hmtest::CommandResult again = d.run({}, false, 120s);
        EXPECT_EQ(again.status, 0) << again.output;
        EXPECT_TRUE(has(again.output, "demo: a demonstration cluster is already up:\n")) << again.output;
        // Root itself (a server without sudo) is shown the steps without it,
        // with the running cluster's member timeout.
        EXPECT_TRUE(has(again.output, "  Watch it:            bash scripts/demo --status\n")) << again.output;
        EXPECT_TRUE(has(again.output, "  Tear everything down: bash scripts/demo --down\n")) << again.output;
        EXPECT_TRUE(has(again.output, "timeout (2 s)")) << again.output;
        EXPECT_FALSE(has(again.output, "sudo ")) << again.output;
        again = d.run({}, true, 120s);
        EXPECT_EQ(again.status, 1) << again.output;
        EXPECT_TRUE(has(again.output, "demo: with CI=true the demonstration starts its own cluster")) << again.output;
        EXPECT_EQ(slurp(d.dir + "/pid"), holder);
        expect_installed(nodes, daemons);
        // The package in the database is the file's.
        hmtest::CommandResult e = d.run({"--on", "2", "hxexport", "-p", "pkg1"});
        EXPECT_EQ(0, e.status) << e.output;
        EXPECT_TRUE(has(e.output, "service_name")) << e.output;
        EXPECT_TRUE(has(e.output, "pkg1_svc")) << e.output;
        EXPECT_TRUE(has(e.output, "ip_address")) << e.output;
        const std::string on1 = "package pkg1: up on node 1 (" + host[0] + ")\n";
        const std::string on2 = "package pkg1: up on node 2 (" + host[1] + ")\n";
        auto answered_by = [&](int node) {
            hmtest::CommandResult a;
            const std::string by = " answered by node " + std::to_string(node) + " (" + host[size_t(node - 1)] + ")";
            return hmtest::wait_until(30s, [&] { return has((a = d.run({"--client"}, false, 30s)).output, by); },
                                      200ms);
        };

        // The owner's daemon dies: the status shows the two others
        // re-formed without it and pkg1 on node 2, which answers the
        // client; restarted, node 1 is a member again and pkg1 stays.
        ASSERT_EQ(0, kill(daemons[0], SIGKILL));
        hmtest::CommandResult s;
        EXPECT_TRUE(hmtest::wait_until(60s, [&] {
            s = d.run({"--status"}, false, 120s);
            return showing(s.output, 2, ", 2 members: 2 3") == 2 && count_of(s.output, on2) == 2;
        })) << s.output;
        EXPECT_EQ(0, s.status) << s.output;
        EXPECT_EQ(1u, count_of(s.output, "NOT RUNNING\n")) << s.output;
        EXPECT_EQ(1u, count_of(s.output, "status: (none: its hxcored does not answer)\n")) << s.output;
        EXPECT_TRUE(answered_by(2));
        expect_shipped_scripts(nodes, host);
        hmtest::CommandResult b = d.run({"--restart", "1"});
        EXPECT_EQ(0, b.status) << b.output;
        EXPECT_TRUE(has(b.output, "demo: node 1: rebooted\n")) << b.output;
        EXPECT_TRUE(has(b.output, "demo: on node 1 (" + host[0] + "): hxnodeup\n")) << b.output;
        EXPECT_TRUE(has(b.output, "demo: hxnodeup exit status 0\n")) << b.output;
        EXPECT_TRUE(hmtest::wait_until(120s, [&] {
            s = d.run({"--status"}, false, 120s);
            return showing(s.output, 3, ", 3 members: 1 2 3") == 3 && count_of(s.output, on2) == 3;
        })) << s.output;
        EXPECT_TRUE(answered_by(2));
        daemons[0] = pid_t(atoi(slurp(nodes[0][5] + "/run/hxcored.pid").c_str()));
    }

    // What the nodes' daemons logged, while it is there to read.
    if (HasFailure())
        for (const auto &w : nodes)
            if (w.size() == 8) {
                hmtest::dump_log_dir(w[5] + "/log", "node " + w[1], 12000);
                // The safety timer's own record of a reset.
                fprintf(stderr, "==== node %s: safety timer ====\n%s\n", w[1].c_str(),
                        slurp(w[5] + "/run/" DEADMAN_SOFT_STATE_NAME ".log").c_str());
            }
    // Tear-down: the holder ends on --down and takes everything.
    hmtest::CommandResult down = d.run({"--down"}, false, 120s);
    EXPECT_EQ(0, down.status) << down.output;
    EXPECT_TRUE(has(down.output, "demo: the demonstration cluster is down\n")) << down.output;
    EXPECT_TRUE(entries_with("/run/netns", ns_prefix).empty());
    EXPECT_TRUE(entries_with("/tmp", ns_prefix).empty());
    for (pid_t p : daemons) {
        if (p > 1) {
            EXPECT_NE(0, kill(p, 0)) << "hxcored " << p << " is left";
        }
    }
    EXPECT_TRUE(has(slurp(d.dir + "/out"), "\ndown\n")) << slurp(d.dir + "/out");
    EXPECT_FALSE(has(slurp(d.dir + "/out"), "sanitizer")) << slurp(d.dir + "/out");
    hmtest::run_command({"rm", "-rf", d.dir});
}

// The script as CI runs it (CI=true): it makes the nodes, configures and
// starts the cluster, prints every node's status and one client answer,
// and tears everything down.
TEST(DemoCluster, ScriptInCiUpStatusDown)
{
    ASSERT_NE(getenv("HM_DEMO_SCRIPT"), nullptr);
    sweep_gone_runs();
    const Demo d = Demo::of();
    hmtest::CommandResult r = d.run({}, true);
    EXPECT_EQ(0, r.status) << r.output;
    // The nodes' host names, as the status lines show them.
    std::vector<std::string> host;
    std::istringstream in(r.output);
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string node, index, name;
        if ((w >> node >> index >> name) && node == "node" && index == std::to_string(host.size() + 1) &&
            has(line, " hxcored pid "))
            host.push_back(name);
    }
    ASSERT_EQ(3u, host.size()) << r.output;
    expect_started(d, r.output, host);
    EXPECT_FALSE(has(r.output, "Kill its owner")) << r.output;
    EXPECT_TRUE(has(r.output, "demo: the demonstration cluster is down\n")) << r.output;
    EXPECT_TRUE(has(r.output, "==== demo cluster: ")) << r.output;
    EXPECT_TRUE(entries_with("/run/netns", d.prefix).empty());
    EXPECT_TRUE(entries_with("/tmp", d.prefix).size() <= 1); // the state directory only
    hmtest::run_command({"rm", "-rf", d.dir});
    EXPECT_TRUE(entries_with("/tmp", d.prefix).empty());
}

} // namespace
