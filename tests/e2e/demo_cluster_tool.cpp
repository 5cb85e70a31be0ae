// demo_cluster: the machines of the demonstration cluster on this one
// machine, driven by scripts/demo, which configures and starts the cluster
// on them with the commands, as a user would.
//
//   demo_cluster up --dir DIR [--nodes N] [--prefix P] [--named-search S]
//       Builds N nodes (3 unless given) and a client (network namespaces
//       named "<P><pid>-...", P "hxdemo-" unless the demo's test names its
//       own) on two networks, eth0 and eth1 (the demo subnet). Each node
//       has its own host name, /etc, $HMCONF, ident service and the real
//       hxcfgd, which every node's root may use; its $HMLBIN holds hxcored,
//       hxprocd, hxlinkd, hxfiled, hxpkgenv and the agents hxgresd,
//       hxdrilld and hxreservd, its $HMCONF the shipped master control
//       script and module scripts, which start and halt a package's parts
//       with the commands in its $HMSBIN, and its dmidecode gives it a
//       machine identity of its own. With S (1 to 30, the demonstration's
//       tests), a named node search on the nodes waits S seconds for a
//       node or cluster that does not answer, not the product's 30 s.
//       No cluster or package is configured:
//       the nodes are freshly installed machines. The client is on the
//       demo subnet only. Writes DIR/state:
//         node <i> <host name> <namespace> <pid> <node dir> <eth0 address> <eth1 address>
//         client <namespace> <pid> <eth1 address>
//         network <interface> <subnet> <prefix length>
//       (pid: the process holding the node's namespaces, for nsenter -t
//       <pid> -n -u -m) and prints "ready". Then it keeps the nodes until
//       SIGTERM / SIGINT or the file DIR/down appears. A file
//       DIR/reboot-<i> has node i rebooted once its cluster daemon has
//       ended and its safety timer has reset it (which took its package
//       addresses off): its start record is emptied, as a reboot would
//       leave it; it answers on its output
//       with "node <i+1>: rebooted", "node <i+1>: hxcored still runs (pid
//       <p>)" or "node <i+1>: not reset". A file DIR/status-ask-<pid>
//       (holding a package name, or nothing) has it read every node's
//       status and answer in DIR/status-<pid>. Every process, namespace and
//       directory goes when it ends, also when the start fails (exit
//       status 1).
//   demo_cluster status --dir DIR [--package P]
//       Prints the cluster as each node sees it: whether its hxcored runs
//       (the pid its pid file names) and, when it does, its agents
//       hxgresd, hxdrilld and hxreservd (likewise), its cluster status entry
//       (incarnation, coordinator, members) and where its status entry of
//       package P says P runs, as a program on the node reads them from its
//       hxcored through the status-database client. The program that keeps
//       the nodes does the reading (it can enter them) and answers within a
//       bound.
//
// HM_TEST_BIN_DIR names the build tree (its test programs), HM_TEST_INSTALL_DIR
// the build's install the nodes run (hxcored, hxcfgd and the rest).
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/status_entry.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/linux/deadman_soft.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

bool exists(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

// The package network: the demo subnet, where the client sits.
constexpr int kDemoNet = 1;

void write_state(const std::string &dir, hmtest::CmdNodes &k, int members)
{
    hmtest::TestCluster &c = k.c;
    std::ofstream out(dir + "/state.new", std::ios::trunc);
    for (int i = 0; i < members; i++)
        out << "node " << i << " " << c.hostname(i) << " " << c.netns(i) << " " << c.anchor(i) << " "
            << c.node_dir(i) << " " << c.addr4(i, 0) << " " << c.addr4(i, kDemoNet) << "\n";
    out << "client " << c.netns(members) << " " << c.anchor(members) << " " << c.addr4(members, kDemoNet) << "\n";
    for (int b = 0; b < 2; b++)
        out << "network " << c.ifname(b) << " " << c.subnet4(b) << " " << c.prefix4() << "\n";
    out.close();
    rename((dir + "/state.new").c_str(), (dir + "/state").c_str());
}

// Whether node i's safety timer has reset it since its daemon ended: the
// timer disarmed, or its owner alive again (no state file: never armed).
bool reset_done(hmtest::TestCluster &c, int i)
{
    const std::string raw = hmtest::slurp(c.state_file(i));
    if (raw.empty())
        return !exists(c.state_file(i));
    deadman_soft_state st{};
    return deadman_soft_decode(reinterpret_cast<const uint8_t *>(raw.data()), uint32_t(raw.size()), &st) == 0 &&
           !(st.armed && st.owner_pid != 0 && hmtest::HxcoredNodes::gone(pid_t(st.owner_pid)));
}

// Node i as after a reboot, once its daemon has ended and its safety timer
// has reset it: the answer line.
std::string reboot(hmtest::CmdNodes &k, int i)
{
    const std::string node = "node " + std::to_string(i + 1) + ": ";
    if (k.d.running(i))
        return node + "hxcored still runs (pid " + std::to_string(k.d.pid(i)) + ")";
    // Bounded by the safety time of a 60 s member timeout, with room.
    if (!hmtest::wait_until(120s, [&] { return g_stop || reset_done(k.c, i); }, 50ms) || !reset_done(k.c, i))
        return node + "not reset";
    // (The reset took the node's package addresses off.)
    std::ofstream(k.c.hmrun(i) + "/.hx_start_time", std::ios::trunc).close();
    return node + "rebooted";
}

// Where node i's package status entry says pkg runs.
std::string package_text(hmtest::CmdNodes &k, int members, int i, const std::string &pkg)
{
    hmtest::PkgStatus s = hmtest::read_pkg_status(k.c, i, pkg, 10s);
    if (!s.found)
        return "(no entry)";
    // The nodes have the ids of their places in the cluster file.
    if (s.state() != P_RUNNING || s.owner() == 0 || s.owner() > uint32_t(members))
        return "not up (state " + std::to_string(s.state()) + ")";
    const int owner = int(s.owner()) - 1;
    return "up on node " + std::to_string(owner + 1) + " (" + k.c.hostname(owner) + ")";
}

// Node i's agent daemons as their pid files name them: "<name> <pid> up"
// (the process runs that program) or "<name> NOT RUNNING", for each.
std::string agents_text(hmtest::TestCluster &c, int i)
{
    std::string out;
    for (const char *agent : {"hxgresd", "hxdrilld", "hxreservd"}) {
        const int pid = atoi(hmtest::slurp(c.hmrun(i) + "/" + agent + ".pid").c_str());
        const bool runs = pid > 1 && hmtest::slurp("/proc/" + std::to_string(pid) + "/cmdline").find(agent) !=
                                         std::string::npos;
        out += std::string(out.empty() ? "" : ", ") + agent + (runs ? " " + std::to_string(pid) + " up" : " NOT RUNNING");
    }
    return out;
}

// The answer to a status request: each node, whether its hxcored runs,
// its cluster status entry and where its package entry puts pkg, as read
// on the node.
std::string status_text(hmtest::CmdNodes &k, int members, const std::string &pkg)
{
    std::string out = "Cluster status as each node's hxcored serves it (status-database client):\n";
    char line[256];
    for (int i = 0; i < members; i++) {
        // (The pid its pid file names, also once it has ended.)
        const bool up = k.d.running(i);
        snprintf(line, sizeof line, "  node %d  %-18s netns %-22s hxcored pid %-7d %s\n", i + 1,
                 k.c.hostname(i).c_str(), k.c.netns(i).c_str(), int(k.d.pid(i)), up ? "running" : "NOT RUNNING");
        out += line;
        if (up)
            out += "      agents: " + agents_text(k.c, i) + "\n";
        hmtest::ClusterStatus st;
        bool got = up && hmtest::read_cluster_status(k.c, i, &st, 10s);
        out += "      status: " + (got ? hmtest::to_string(st) : std::string("(none: its hxcored does not answer)")) +
               "\n";
        if (got && !pkg.empty())
            out += "      package " + pkg + ": " + package_text(k, members, i, pkg) + "\n";
    }
    return out;
}

// A package name as a status request names it: a word of letters, digits,
// '_', '-' and '.', at most 39 characters ("" for none).
std::string package_name(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    if (text.size() > 39 || text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_-.") !=
                                std::string::npos)
        return "";
    return text;
}

// Answers every status request in dir.
void answer_status(const std::string &dir, hmtest::CmdNodes &k, int members)
{
    const std::string ask = "status-ask-";
    std::vector<std::string> asked;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, ask.size(), ask) == 0)
            asked.push_back(name.substr(ask.size()));
    }
    for (const auto &who : asked) {
        const std::string request = dir + "/" + ask + who;
        std::string text = status_text(k, members, package_name(hmtest::slurp(request)));
        unlink(request.c_str());
        std::string path = dir + "/status-" + who;
        std::ofstream(path + ".new", std::ios::trunc) << text;
        rename((path + ".new").c_str(), path.c_str());
    }
}

int status(const std::string &dir, const std::string &pkg)
{
    if (!exists(dir + "/state")) {
        fprintf(stderr, "demo_cluster: no demonstration cluster in %s\n", dir.c_str());
        return 1;
    }
    const std::string me = std::to_string(getpid()), answer = dir + "/status-" + me;
    const std::string request = dir + "/status-ask-" + me;
    unlink(answer.c_str());
    std::ofstream(request + ".new", std::ios::trunc) << pkg << "\n";
    rename((request + ".new").c_str(), request.c_str());
    // Up to 10 s a read, two reads a node, three of them, and the holder's
    // own pace.
    bool got = hmtest::wait_until(90s, [&] { return exists(answer); }, 50ms);
    unlink(request.c_str());
    if (!got) {
        fprintf(stderr, "demo_cluster: the program that keeps the nodes did not answer\n");
        return 1;
    }
    std::string text = hmtest::slurp(answer);
    unlink(answer.c_str());
    fputs(text.c_str(), stdout);
    return 0;
}

int up(const std::string &dir, int members, const std::string &prefix, int named_search_s)
{
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/down").c_str());
    try {
        // The members run hxcfgd; the client, one more node, nothing.
        // The demonstration shows the commands as a user meets them: their
        // node searches wait the product's time unless its tests ask for
        // their shorter one.
        // The product's own membership ratios, as a user meets them. The
        // nodes' platform files never name the safety timer's machine
        // choice (the harness refuses it): the nodes share this machine's
        // kernel, so a node's reset ends its processes and addresses only.
        hmtest::CmdNodes k(members + 1, members, 2, prefix, named_search_s, hmtest::Cm2Ratios::product);
        hmtest::TestCluster &c = k.c;
        c.cut(members, 0, hmtest::TestCluster::Cut::link_down);
        for (int i = 0; i < members; i++) {
            for (const char *daemon : {"hxlinkd", "hxfiled"})
                if (symlink(hmtest::bin(daemon).c_str(), (c.lbin(i) + "/" + daemon).c_str()) != 0)
                    throw std::runtime_error(std::string("cannot link ") + daemon);
            c.set_platform_var(i, "HXLINKD_LOG_FILE", c.logdir(i) + "/hxlinkd.log");
            c.set_platform_var(i, "HXLINKD_LOG_LEVEL", "3");
            c.set_platform_var(i, "HXFILED_LOG_FILE", c.logdir(i) + "/hxfiled.log");
            // Level 1: the reformation's completion and the package requests.
            c.set_platform_var(i, "HXCORED_PKG_LOG_LEVEL", "1");
        }
        write_state(dir, k, members);
        printf("ready\n");
        fflush(stdout);
        auto stopping = [&] { return g_stop || exists(dir + "/down"); };
        while (!stopping()) {
            for (int i = 0; i < members; i++) {
                const std::string req = dir + "/reboot-" + std::to_string(i);
                if (!exists(req))
                    continue;
                unlink(req.c_str());
                printf("%s\n", reboot(k, i).c_str());
                fflush(stdout);
            }
            answer_status(dir, k, members);
            std::this_thread::sleep_for(200ms);
        }
        printf("tearing down\n");
        fflush(stdout);
    } catch (const std::exception &e) {
        fprintf(stderr, "demo_cluster: %s\n", e.what());
        unlink((dir + "/state").c_str());
        return 1;
    }
    unlink((dir + "/state").c_str());
    printf("down\n");
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: demo_cluster up|status --dir DIR [--nodes N] [--prefix P] [--named-search S] "
                        "[--package P]\n");
        return 2;
    }
    std::string cmd = argv[1], dir, prefix = "hxdemo-", pkg;
    int nodes = 3, named_search_s = 0;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--dir")
            dir = v;
        else if (k == "--nodes")
            nodes = atoi(v.c_str());
        else if (k == "--prefix")
            prefix = v;
        else if (k == "--named-search")
            named_search_s = atoi(v.c_str());
        else if (k == "--package")
            pkg = v;
        else {
            fprintf(stderr, "demo_cluster: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (dir.empty() || nodes < 2 || nodes > 8 || named_search_s < 0 || named_search_s > 30 ||
        (!pkg.empty() && package_name(pkg) != pkg)) {
        fprintf(stderr, "demo_cluster: needs --dir; 2..8 nodes; a named search of 1..30 s; a package name of "
                        "letters, digits, _ - .\n");
        return 2;
    }
    if (cmd == "up")
        return up(dir, nodes, prefix, named_search_s);
    if (cmd == "status")
        return status(dir, pkg);
    fprintf(stderr, "demo_cluster: unknown command %s\n", cmd.c_str());
    return 2;
}
