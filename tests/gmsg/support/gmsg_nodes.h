// Group messaging on harness nodes: one gmsg_node test program per node,
// configured with a "members" view built from the harness addresses
// (member id = node index + 1, heartbeat port 5300, one route per
// bridge), driven through its command fifo and watched through its output
// and log file. Every wait is bounded.
#pragma once

#include <signal.h>
#include <stdint.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

class GmsgNodes {
public:
    // Configures nodes 0..configured-1 of cluster c (all of them when -1),
    // with a heartbeat address on each of the cluster's bridges.
    explicit GmsgNodes(TestCluster &c, int bridges = 1, int configured = -1);
    ~GmsgNodes();

    // The yo view of the configured members, written to a file of node i.
    std::string write_config(int i, const std::string &file, int extra_ghost_member = 0) const;
    // Starts the program on node i and waits for it to be ready.
    bool start(int i, const std::string &config_file = "");
    // Starts node i with the daemon modules hosted by the program
    // ("modules": status store with the configured nodes, kill module,
    // step barrier, remote log).
    bool start_with_modules(int i);
    void kill(int i, int sig = SIGKILL);
    // "quit" to node i; true once the program printed "EXIT" and ended
    // (a sanitized build has then written any leak report).
    bool quit(int i);
    pid_t pid(int i) const { return pids_.at(i); }
    // Writes one command line to node i's fifo.
    bool cmd(int i, const std::string &line) const;
    std::string output(int i) const;
    std::string log(int i) const;
    // Waits until node i's output / log holds needle at least n times.
    bool wait_output(int i, const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(20),
                     int n = 1) const;
    bool wait_log(int i, const std::string &needle, std::chrono::milliseconds limit = std::chrono::seconds(20),
                  int n = 1) const;
    int count_output(int i, const std::string &needle) const;
    int count_log(int i, const std::string &needle) const;
    // "members <inc> 1 2 ..." on every running node, then waits for
    // "STATE READY <inc> ..." on each of them.
    bool form(uint32_t incarnation, const std::vector<int> &nodes, std::chrono::milliseconds limit = std::chrono::seconds(30));

    uint32_t id(int i) const { return uint32_t(i + 1); }
    // The test program started on each node (below $HM_TEST_BIN_DIR/tests/),
    // taking the same arguments as gmsg_node; "gmsg_node" unless set.
    void set_program(const std::string &name) { program_ = name; }
    static std::string ghost_addr(const TestCluster &c, int bridge = 0);

private:
    TestCluster &c_;
    int bridges_;
    int configured_;
    std::vector<pid_t> pids_;
    std::string program_ = "gmsg_node";
};

} // namespace hmtest
