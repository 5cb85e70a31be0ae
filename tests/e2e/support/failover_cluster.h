// The failover scenarios' cluster: harness nodes on two networks, each
// member running the real hxcfgd and hxcored, which starts the real
// hxprocd, hxlinkd and hxfiled from the node's $HMLBIN; one more
// harness node, the client, on the package network only and no member.
//
//  - network 0 carries the heartbeats; network 1 is the package subnet,
//    with IP monitoring on (polled every second, or at the product's
//    default), where every package has a relocatable IPv4 address;
//  - each package is a modular failover package of the modules
//    hm/package_ip and hm/service, run by the shipped master control
//    script and module scripts: its start adds the package address
//    through hxnetset, then starts its one service, "<name>_svc"
//    (tests/e2e/pkg_service_tool.cpp: it answers on the address and
//    writes its history outside the nodes), through hxsvcstart; a halt
//    stops the service through hxsvcstop and removes the address. The
//    packages' log, outside the nodes, is the script trace: every run of
//    the master control script opens and closes there with its action,
//    node, times, exit status and halt reason (read_script_runs);
//  - a package may depend on another (same node, up), may fail back
//    automatically, gives its service a restart limit, and may have a
//    file system on a disk the nodes share (mounted first) and an
//    external script (run after the address, before the service).
//
// What the scenarios read back: the history (service_history.h), the
// package status entries, the client's asks and neighbour entries, the
// nodes' MAC addresses, and the test's own scan (node_scan.h) of every
// member's reset group, of every node's interfaces for the package
// addresses and of the client's neighbour entries for them, from before
// the daemons start. Every wait is bounded; the harness tears everything
// down, also on failure.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_scan.h"
#include "e2e/support/pkg_control.h"
#include "e2e/support/service_history.h"
#include "e2e/support/started_daemons.h"
#include "e2e/support/status_entry.h"

namespace hmtest {

struct FailoverPackage {
    std::string name;
    uint32_t id = 0;
    std::vector<int> nodes;  // members in order of preference
    int host = 0;            // its address: <package subnet>.<host> (50..250)
    uint32_t flags = 0;      // BCONFIG_PKG_* added to AUTO_RUN (e.g. FAILBACK_AUTOMATIC)
    int restarts = 0;        // the service's restart limit (-1: none)
    std::string needs = {};  // a package it needs up on its node ("" none)
    bool auto_run = true;
    // An ext4 file system of the package (hm/filesystem): the device,
    // shared by the nodes, and its mount point ("" none); the service
    // then writes each answer there before it sends it (--data).
    std::string fs_device = {}, fs_directory = {};
    std::string external = {}; // the package's external script (hm/external; "" none)
};

class FailoverCluster {
public:
    static constexpr int kHeartbeatNet = 0;
    static constexpr int kPackageNet = 1;
    static constexpr int kPort = 5801; // every service's port

    // As member_timeout: the product's timing untouched, as on a cluster
    // whose administrator set none: the member timeout a cluster file
    // without MEMBER_TIMEOUT gets (14 s), the product's ratios (no platform
    // variable names one, whatever ratios says), and the record's network
    // polling interval and auto-start time-out left for the product to
    // default.
    static constexpr int kProductDefaults = 0;
    static constexpr int kDefaultMemberTimeout = 14;

    // members: cluster nodes (the client is one more harness node);
    // member_timeout in seconds (or kProductDefaults); prefix as for
    // TestCluster; ratios: the membership ratios.
    FailoverCluster(int members, std::vector<FailoverPackage> packages, int member_timeout = 2,
                    const std::string &prefix = "hxe2e-", Cm2Ratios ratios = Cm2Ratios::short_member_timeout);

    TestCluster c;
    HxcoredNodes h;
    // The daemons that hxnodeup started (ended at tear-down).
    StartedDaemons started{c};

    int members() const { return members_; }
    // The client's harness node (on the package network only).
    int client() const { return members_; }
    const std::vector<FailoverPackage> &packages() const { return packages_; }

    // Starts the members' daemons and waits until every member has formed
    // one cluster and completed its package manager's reconfiguration.
    ::testing::AssertionResult start(std::chrono::milliseconds limit = std::chrono::seconds(150));
    // Waits until every node of which logged a formation of n nodes
    // (n_th: at least that many times).
    bool wait_formed(const std::vector<int> &which, int n, size_t times, std::chrono::milliseconds limit) const;

    std::string address(const std::string &pkg) const;
    std::string subnet() const { return c.subnet4(kPackageNet); }
    std::string history_path() const { return dir_ + "/history"; }
    std::string trace_path() const { return dir_ + "/scripts"; }
    std::vector<ServiceRun> history() const { return read_history(history_path()); }
    std::string history_text() const;

    // The member index of a host name, -1 for none.
    int node_of(const std::string &host) const;
    // The member running pkg's service now (a live run without a stop
    // line), -1 when none.
    int service_node(const std::string &pkg) const;
    // Waits until pkg's service runs on member node and the status entries
    // of the nodes of agree that pkg runs there.
    bool wait_running_on(const std::string &pkg, int node, const std::vector<int> &agree,
                         std::chrono::milliseconds limit);
    // Member i's status entry of pkg.
    PkgStatus status(int i, const std::string &pkg) { return read_pkg_status(c, i, pkg); }

    // The script runs of the trace that have ended, in the order they
    // ended.
    using ScriptRun = hmtest::ScriptRun;
    std::vector<ScriptRun> scripts() const;

    // The client asks pkg's service once: its answer line, "" when none
    // came within limit.
    std::string ask(const std::string &pkg, std::chrono::milliseconds limit = std::chrono::seconds(2));
    // The member that answered the client's ask of pkg, -1 when none did.
    int answered_by(const std::string &pkg, std::chrono::milliseconds limit = std::chrono::seconds(2));
    // The MAC address in the client's neighbour entry of pkg's address
    // ("" without one), and member i's MAC on the package network.
    std::string client_neighbour(const std::string &pkg);
    std::string mac(int i);

    // Starts the members' daemons (HxcoredNodes::start_all) without
    // waiting for them; start() does this first.
    void start_daemons();
    // Member i's cluster daemon now: the one the test started, or after a
    // restart the one hxnodeup (hxclusterup) had started, as its pid file
    // named it then; -1 before any started. Whether it has ended (also
    // when none started).
    pid_t daemon(int i) const { return daemons_.at(size_t(i)); }
    bool daemon_gone(int i) const { return daemon(i) <= 1 || HxcoredNodes::gone(daemon(i)); }
    // Sends sig to member i's daemon; false (nothing sent) when it has none.
    bool signal_daemon(int i, int sig) const;
    // Member i back as after a reboot: once its daemon has ended and its
    // safety timer has reset it (bounded: the reset took its package
    // addresses off), its start record emptied, and the node started with hxnodeup,
    // which brings its configuration database up to date from the running
    // members before its configuration daemon starts hxcored. An assertion
    // failure names what did not come.
    ::testing::AssertionResult restart_after_reset(int i, std::chrono::milliseconds limit = std::chrono::seconds(120));
    // The whole cluster back after every member was reset (a split in
    // halves, none with quorum): each node as after a reboot, then
    // hxclusterup on member 0.
    ::testing::AssertionResult restart_cluster(std::chrono::milliseconds limit = std::chrono::seconds(180));
    // The packages' addresses that member i's interfaces hold now, as the
    // system lists them (ip), in package order.
    std::vector<std::string> package_addresses_on(int i);
    // Whether member i's safety timer has reset it since its daemon ended
    // (its timer disarmed or its owner alive again).
    bool reset_done(int i) const;

    // Lines of every member's log holding needle.
    size_t count_all(const std::string &needle) const;

    // The scan of the members and the client (node_scan.h).
    const NodeScan &scan() const { return *scan_; }
    // Every member's log size: where the logs stood at a fault.
    std::vector<size_t> log_marks() const;
    // The safety property of a change that lost members (fault_cluster.h),
    // on this cluster and its scan.
    ::testing::AssertionResult safe_change(const std::vector<int> &lost, const std::vector<uint32_t> &resets_before,
                                           const std::vector<int> &survivors, const std::vector<size_t> &marks,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
    // What the scan recorded, at a scenario's end: every package address on
    // one node at a time, every MAC the client's neighbour entry of an
    // address took on that of a member that may have held it then, and
    // never two views of the cluster at once among the members.
    ::testing::AssertionResult record_holds();

private:
    // The package file a user writes for p.
    std::string package_file(const FailoverPackage &p) const;
    // Runs the start command argv on member i until it answers 0, again
    // while it says the cluster is busy or a configuration operation is in
    // progress (both ask to try again), within limit.
    ::testing::AssertionResult start_command(int i, const std::string &command, std::chrono::milliseconds limit);
    // Member i as after a reboot, once its daemon has ended and its safety
    // timer has reset it (within limit).
    ::testing::AssertionResult reboot(int i, std::chrono::milliseconds limit);

    // The daemon hxnodeup or hxclusterup started on member i, from its pid
    // file once it lives (bounded); -1 when none came.
    pid_t started_daemon(int i);

    int members_;
    std::vector<FailoverPackage> packages_;
    std::vector<pid_t> daemons_;
    std::string dir_; // outside the nodes: history, trace
    // Last, so that it stops first.
    std::unique_ptr<NodeScan> scan_;
};

} // namespace hmtest
