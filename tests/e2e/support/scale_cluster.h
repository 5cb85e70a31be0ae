// A cluster as large as the system takes, built the way an administrator
// builds one: N members (1..64) of harness nodes (CmdNodes: the real
// hxcfgd on each, hxcored in its $HMLBIN with hxprocd, hxlinkd and hxfiled
// beside it), a cluster file and one package file per package written to
// the first member and checked, applied and started with hxverify,
// hxdeploy and hxclusterup. One more harness node, the client, asks the
// package addresses and serves the cluster's quorum server.
//
//  - networks: 0 and 1 carry the heartbeats (both in the cluster file) and
//    the package addresses; 2 is the quorum server's (the client's address
//    there), outside the cluster file, so that a split of the heartbeat
//    networks leaves every node reaching the server;
//  - package i (failover, started with the cluster) runs on eight members
//    (every member of a smaller cluster), taking turns between the two
//    halves of the cluster: primary(i), primary(i) + N/2, primary(i) + 1,
//    ..., so that either half can run it; with its address on network i % 2, host 100 + i / 2, and
//    one service, tests/pkg_service, answering there; every tenth package
//    needs the one before it up on its node (and shares its nodes), every
//    fifth weighs on the nodes' capacity "slots";
//  - the packages' address and service are started and halted by the
//    shipped master control script and module scripts of every harness
//    node (hm/package_ip and hm/service), the service program from the
//    build tree (bin()).
//
// Every wait is bounded; the harness tears everything down, also on
// failure.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/cmd_nodes.h"

namespace hmtest {

class ScaleCluster {
public:
    static constexpr int kQsNet = 2;
    static constexpr int kPort = 5801; // every service's port
    static constexpr int kNodesPerPackage = 8;

    // members: 1..64; packages: 1..300; member timeout in seconds; the
    // product's own membership ratios; prefix as for TestCluster.
    ScaleCluster(int members, int packages, int member_timeout_s = 3, const std::string &prefix = "hxe2e-");

    CmdNodes k;

    int members() const { return members_; }
    int client() const { return members_; }
    int packages() const { return packages_; }
    std::string package(int i) const;             // its name
    std::string address(int i) const;             // its relocatable address
    std::vector<int> package_nodes(int i) const;  // members in order of preference
    int primary(int i) const { return package_nodes(i)[0]; }
    std::string qs_address() const { return k.c.addr4(client(), kQsNet); }

    // Lines for the cluster file after its keys (write_files).
    std::string extra_cluster_keys;
    // Writes the cluster file and the package files on the first member;
    // the argument vectors of hxverify / hxdeploy over all of them.
    void write_files();
    std::vector<std::string> verify_argv() const;
    std::vector<std::string> deploy_argv() const;
    // Package i's file on the first member (write_files), and the
    // service_cmd text of a tests/pkg_service that names itself name and
    // answers on address.
    std::string package_file(int i) const { return files_ + "/" + package(i) + ".conf"; }
    std::string service_cmd(const std::string &name, const std::string &address) const;
    // Starts the quorum server on the client (once); throws when it does
    // not come up.
    void start_quorum_server();
    // After write_files: the quorum server, hxdeploy of every file and
    // hxclusterup on the first member, then the wait until every member
    // has formed and every package answers, each within limit: "" once
    // so, else what failed.
    std::string deploy_and_start(std::chrono::milliseconds limit);

    // Asks every package of which from harness node from (the client by
    // default), all at once, each ask bounded by limit: per package the
    // member whose service answered, -1 for none.
    std::vector<int> answers(const std::vector<int> &which, std::chrono::milliseconds limit = std::chrono::seconds(1),
                             int from = -1);
    std::vector<int> all() const;
    // Asks every package of which from harness node from, again and again,
    // until a member of allowed (any member when empty) answers it or limit
    // passed: per package that member (-1 for none) and the moment (steady
    // clock) its answer came.
    struct FirstAnswer {
        int node = -1;
        std::chrono::steady_clock::time_point at;
    };
    // One ask of the service on address from harness node from (the
    // client by default): its line ("<name> <host> <pid>") without the
    // newline, "" when none came within limit.
    std::string line_from(const std::string &address, std::chrono::milliseconds limit = std::chrono::seconds(1),
                          int from = -1);
    std::vector<FirstAnswer> first_answers(const std::vector<int> &which, const std::vector<int> &allowed,
                                           std::chrono::milliseconds limit, int from = -1);
    // Waits until every package of which has answered from a member of
    // allowed (as first_answers) and then all of them do in one sweep (as
    // answers): true once so, with the moment the last of them first
    // answered there.
    bool wait_answered(const std::vector<int> &which, const std::vector<int> &allowed,
                       std::chrono::milliseconds limit, std::chrono::steady_clock::time_point *when = nullptr,
                       int from = -1);
    // The member index of a host name, -1 for none.
    int node_of(const std::string &host) const;
    // Member i's cluster daemon now (its pid file; 0 for none), and whether
    // it runs.
    pid_t daemon(int i) const { return k.d.pid(i); }
    bool running(int i) const { return k.d.running(i); }
    // Whether member i's safety timer has reset it since its daemon ended.
    bool reset_done(int i) const;
    // Member i back as after a reboot, once its daemon has ended and its
    // safety timer has reset it: its start record emptied and hxnodeup run
    // on it (again while the survivors still count it a member, or a
    // commit left it behind), until the cluster of every running member
    // and i has formed on i: "" or what did not come.
    std::string rejoin(int i, int members_after, std::chrono::milliseconds limit);
    // The history of every service (pkg_service's file).
    std::string history_path() const { return k.c.root_dir() + "/history"; }

private:
    // The engine of answers (once: one ask per package) and first_answers
    // (again: until a member of allowed answers).
    std::vector<FirstAnswer> ask(const std::vector<int> &which, const std::vector<int> &allowed,
                                 std::chrono::milliseconds limit, int from, bool again);
    int members_;
    int packages_;
    int member_timeout_s_;
    bool qs_started_ = false;
    std::string files_;  // the first member's directory of the files
};

// An independent watch of the packages while a fault runs: every period it
// lists, on every member, the package addresses its interfaces hold (inside
// the member's network namespace) and the package services running there
// (the processes in that namespace), and records every package seen on two
// members in one sweep, with either. Started by the constructor, ended by
// stop() or the destructor.
class PackageScan {
public:
    PackageScan(ScaleCluster &s, std::chrono::milliseconds period = std::chrono::milliseconds(20));
    ~PackageScan();
    PackageScan(const PackageScan &) = delete;
    PackageScan &operator=(const PackageScan &) = delete;
    void stop();
    // "address <pkg> on <a> and <b>" / "service <pkg> on <a> and <b>", one
    // per package and kind seen twice; how many sweeps ran and their
    // longest.
    std::vector<std::string> overlaps() const;
    int sweeps() const { return sweeps_; }
    double longest_sweep_ms() const { return longest_ms_; }

private:
    void run();
    ScaleCluster &s_;
    std::chrono::milliseconds period_;
    std::vector<int> ns_fds_;
    std::vector<unsigned long> ns_inodes_;
    std::atomic<bool> stop_{false};
    mutable std::mutex m_;
    std::vector<std::string> overlaps_;
    std::atomic<int> sweeps_{0};
    double longest_ms_ = 0;
    std::thread thread_;
};

} // namespace hmtest
