// demo_cluster: a three-node demonstration cluster on this machine, driven
// by scripts/demo.
//
//   demo_cluster up --dir DIR [--nodes N] [--member-timeout S] [--prefix P]
//       Builds the nodes (network namespaces named "<P><pid>-...", P
//       "hxdemo-" unless the test of this program names its own) as the
//       failover scenarios have them (FailoverCluster): a heartbeat network
//       and the demo subnet, every node running the real hxcfgd and
//       hxcored, which starts hxprocd, hxlinkd and hxfiled, and one more
//       namespace, the client, on the demo subnet only. Package "pkg1"
//       (failover, every node in order, auto run) has a relocatable IPv4
//       address on the demo subnet and one service, which answers there
//       (tests/e2e/pkg_service_tool.cpp). Starts the daemons, waits
//       (bounded) until every node has formed one cluster, publishes it
//       in its cluster status entry, and pkg1 runs. Writes DIR/state (one
//       line per node: index, host name, network namespace, hxcored pid,
//       hxcored log; then "client <namespace>" and "package <name>
//       <address> <port>") and prints "ready". Then it keeps the cluster
//       until SIGTERM / SIGINT or the file DIR/down appears; a file
//       DIR/restart-<i> starts node i again with hxnodeup once its safety
//       timer has reset it (after its daemon was killed); a file
//       DIR/status-ask-<pid> has it read every node's cluster and package
//       status and answer in DIR/status-<pid>.
//       Every process, namespace and directory goes when it ends, also when
//       the start fails (exit status 1).
//   demo_cluster status --dir DIR
//       Prints the cluster as each node sees it: whether its hxcored runs,
//       its cluster status entry (incarnation, coordinator, members) and
//       where its package status entry says pkg1 runs, as a program on the
//       node reads them from its hxcored through the status-database
//       client. The program that keeps the nodes does the reading (it can
//       enter them) and answers within a bound.
//
// HM_TEST_BIN_DIR names the build tree (hxcored, hxcfgd and the rest).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/failover_cluster.h"
#include "e2e/support/fault_cluster.h"
#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "pkg/pkg.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

volatile sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

bool exists(const std::string &path)
{
    struct stat st{};
    return stat(path.c_str(), &st) == 0;
}

struct NodeState {
    int index = 0;
    std::string host, netns, log;
    pid_t pid = -1;
};

const char *const kPkg = "pkg1";

void write_state(const std::string &dir, const hmtest::FailoverCluster &f)
{
    std::ofstream out(dir + "/state.new", std::ios::trunc);
    for (int i = 0; i < f.members(); i++)
        out << i << " " << f.c.hostname(i) << " " << f.c.netns(i) << " " << f.daemon(i) << " " << f.h.log_path(i)
            << "\n";
    out << "client " << f.c.netns(f.client()) << "\n";
    out << "package " << kPkg << " " << f.address(kPkg) << " " << hmtest::FailoverCluster::kPort << "\n";
    out.close();
    rename((dir + "/state.new").c_str(), (dir + "/state").c_str());
}

std::vector<NodeState> read_state(const std::string &dir)
{
    std::vector<NodeState> nodes;
    std::istringstream in(hmtest::slurp(dir + "/state"));
    NodeState n;
    while (in >> n.index >> n.host >> n.netns >> n.pid >> n.log)
        nodes.push_back(n);
    return nodes;
}

// Where node i's package status entry says pkg1 runs.
std::string package_text(hmtest::FailoverCluster &f, int i)
{
    hmtest::PkgStatus s = f.status(i, kPkg);
    if (!s.found)
        return "(no entry)";
    if (s.state() != P_RUNNING || s.owner() == 0 || s.owner() > uint32_t(f.members()))
        return "not up (state " + std::to_string(s.state()) + ")";
    const int owner = int(s.owner()) - 1;
    return "up on node " + std::to_string(owner + 1) + " (" + f.c.hostname(owner) + ")";
}

// The answer to a status request: each node, whether its hxcored runs,
// its cluster status entry and where its package entry puts pkg1, as
// read on the node.
std::string status_text(hmtest::FailoverCluster &f)
{
    std::string out = "Cluster status as each node's hxcored serves it (status-database client):\n";
    char line[256];
    for (int i = 0; i < f.members(); i++) {
        pid_t pid = f.daemon(i);
        bool up = pid > 0 && !f.daemon_gone(i);
        snprintf(line, sizeof line, "  node %d  %-18s netns %-22s hxcored pid %-7d %s\n", i + 1,
                 f.c.hostname(i).c_str(), f.c.netns(i).c_str(), int(pid), up ? "running" : "NOT RUNNING");
        out += line;
        hmtest::ClusterStatus st;
        bool got = up && hmtest::read_cluster_status(f.c, i, &st, 10s);
        out += "      status: " + (got ? hmtest::to_string(st) : std::string("(none: its hxcored does not answer)")) +
               "\n";
        if (got)
            out += "      package " + std::string(kPkg) + ": " + package_text(f, i) + "\n";
    }
    out += "Package " + std::string(kPkg) + ": address " + f.address(kPkg) + " port " +
           std::to_string(hmtest::FailoverCluster::kPort) + " on the demo subnet, client namespace " +
           f.c.netns(f.client()) + "\n";
    return out;
}

// Answers every status request in dir.
void answer_status(const std::string &dir, hmtest::FailoverCluster &f)
{
    const std::string ask = "status-ask-";
    std::vector<std::string> asked;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (name.compare(0, ask.size(), ask) == 0)
            asked.push_back(name.substr(ask.size()));
    }
    if (asked.empty())
        return;
    std::string text = status_text(f);
    for (const auto &who : asked) {
        unlink((dir + "/" + ask + who).c_str());
        std::string path = dir + "/status-" + who;
        std::ofstream(path + ".new", std::ios::trunc) << text;
        rename((path + ".new").c_str(), path.c_str());
    }
}

int status(const std::string &dir)
{
    if (read_state(dir).empty()) {
        fprintf(stderr, "demo_cluster: no demonstration cluster in %s\n", dir.c_str());
        return 1;
    }
    const std::string me = std::to_string(getpid()), answer = dir + "/status-" + me;
    unlink(answer.c_str());
    std::ofstream(dir + "/status-ask-" + me, std::ios::trunc).close();
    // Up to 10 s a node, three of them, and the holder's own pace.
    bool got = hmtest::wait_until(60s, [&] { return exists(answer); }, 50ms);
    unlink((dir + "/status-ask-" + me).c_str());
    if (!got) {
        fprintf(stderr, "demo_cluster: the program that keeps the nodes did not answer\n");
        return 1;
    }
    std::string text = hmtest::slurp(answer);
    unlink(answer.c_str());
    fputs(text.c_str(), stdout);
    return 0;
}

int up(const std::string &dir, int count, int member_timeout, const std::string &prefix)
{
    struct sigaction sa{};
    sa.sa_handler = on_stop;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    mkdir(dir.c_str(), 0755);
    unlink((dir + "/down").c_str());
    try {
        std::vector<int> all;
        for (int i = 0; i < count; i++)
            all.push_back(i);
        hmtest::FailoverCluster f(count, {{kPkg, 1, all, 50}}, member_timeout, prefix);
        hmtest::TestCluster &c = f.c;
        hmtest::HxcoredNodes &h = f.h;
        // Every configuration daemon first: a daemon that starts before
        // the others' waits for their answers.
        f.start_daemons();
        write_state(dir, f);
        const std::string formed = std::to_string(count) + " nodes have formed a new cluster";
        auto all_formed = [&] {
            for (int i = 0; i < count; i++)
                if (h.count_log(i, formed) == 0)
                    return false;
            return true;
        };
        // Formed means logged by every daemon and published in every
        // node's cluster status entry, with one incarnation.
        auto all_published = [&] {
            hmtest::ClusterStatus first;
            for (int i = 0; i < count; i++) {
                hmtest::ClusterStatus st;
                if (!hmtest::read_cluster_status(c, i, &st, 10s) || st.members.size() != size_t(count) ||
                    (i > 0 && !(st == first)))
                    return false;
                if (i == 0)
                    first = st;
            }
            return true;
        };
        auto stopping = [&] { return g_stop || exists(dir + "/down"); };
        bool ok = hmtest::wait_until(120s, [&] { return stopping() || all_formed(); }) && all_formed() &&
                  hmtest::wait_until(60s, [&] { return stopping() || all_published(); }, 200ms) &&
                  all_published() && f.wait_running_on(kPkg, 0, all, 90s);
        if (!ok) {
            fprintf(stderr, "demo_cluster: the nodes did not form one cluster running %s; their logs:\n", kPkg);
            c.dump_logs();
            return 1;
        }
        printf("ready\n");
        fflush(stdout);
        while (!stopping()) {
            for (int i = 0; i < count; i++) {
                std::string req = dir + "/restart-" + std::to_string(i);
                if (!exists(req))
                    continue;
                unlink(req.c_str());
                if (!f.daemon_gone(i)) {
                    printf("node %d: hxcored still runs (pid %d)\n", i + 1, int(f.daemon(i)));
                    fflush(stdout);
                    continue;
                }
                printf("node %d: waiting for its reset, then hxnodeup\n", i + 1);
                fflush(stdout);
                ::testing::AssertionResult r = f.restart_after_reset(i);
                write_state(dir, f);
                if (r)
                    printf("node %d: started again (hxcored pid %d)\n", i + 1, int(f.daemon(i)));
                else
                    printf("node %d: not started again: %s\n", i + 1, r.message());
                fflush(stdout);
            }
            // Reap the daemons the holder started that end, so that their
            // state shows; the harness then forgets their pids, which its
            // tear-down must no longer signal.
            for (int i = 0; i < count; i++)
                if (h.pid(i) > 0 && kill(h.pid(i), 0) == 0 && hmtest::HxcoredNodes::gone(h.pid(i)))
                    c.stop(h.pid(i), 0ms);
            answer_status(dir, f);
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
        fprintf(stderr, "usage: demo_cluster up|status --dir DIR [--nodes N] [--member-timeout S] [--prefix P]\n");
        return 2;
    }
    std::string cmd = argv[1], dir, prefix = "hxdemo-";
    int nodes = 3, mt = 3;
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--dir")
            dir = v;
        else if (k == "--nodes")
            nodes = atoi(v.c_str());
        else if (k == "--prefix")
            prefix = v;
        else if (k == "--member-timeout")
            mt = atoi(v.c_str());
        else {
            fprintf(stderr, "demo_cluster: unknown option %s\n", k.c_str());
            return 2;
        }
    }
    if (dir.empty() || nodes < 2 || nodes > 8 || mt < 1 || mt > 60) {
        fprintf(stderr, "demo_cluster: needs --dir; 2..8 nodes, member timeout 1..60 s\n");
        return 2;
    }
    if (cmd == "up")
        return up(dir, nodes, mt, prefix);
    if (cmd == "status")
        return status(dir);
    fprintf(stderr, "demo_cluster: unknown command %s\n", cmd.c_str());
    return 2;
}
