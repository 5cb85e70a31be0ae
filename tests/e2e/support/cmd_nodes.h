// Harness nodes for the configuration commands run as programs: each node
// runs the real configuration daemon (every node's root allowed), has its
// own $HMSBIN with the commands the shipped module scripts run
// (set_script_sbin), a dmidecode stand-in giving it a machine identity,
// its own /var/tmp (the package checks write their environment files
// there on every node, and remove them there again), and the cluster
// daemon in its $HMLBIN, so that hxclusterup can start real cluster
// daemons on a configuration the commands applied. A command runs on a
// node from the install with an optional standard input; the cluster
// file a user would write names chosen nodes, and the package file a
// user would write a package of no services. Packages start and halt
// through the shipped master control script and module scripts that
// every harness node has.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/started_daemons.h"

namespace hmtest {

class CmdNodes {
public:
    // count harness nodes; daemons: how many of them start hxcfgd (the
    // first ones); bridges: the networks every node is on; prefix as for
    // TestCluster; named_search_s: how long a named node search waits for
    // a node or cluster that does not answer (0: the product's 30 s).
    // ratios: the membership ratios of the nodes.
    explicit CmdNodes(int count, int daemons = -1, int bridges = 1, const std::string &prefix = "hxe2e-",
                      int named_search_s = 10, Cm2Ratios ratios = Cm2Ratios::short_member_timeout);
    ~CmdNodes();
    CmdNodes(const CmdNodes &) = delete;
    CmdNodes &operator=(const CmdNodes &) = delete;

    TestCluster c;
    StartedDaemons d{c};  // the cluster daemons hxclusterup starts

    // The cluster file a user writes for the cluster name over the nodes:
    // the member timeout (2 s unless given), each node's interface on
    // every bridge with its heartbeat address; extra lines after the
    // cluster's keys, node_lines[i] after the NODE_NAME line of nodes[i].
    // The cluster verification refuses a member timeout under 14 s on one
    // heartbeat subnet: with one bridge, 2 s is for clusters the test runs
    // without it.
    // set_heartbeat_bridges(n) keeps the cluster file to the first n
    // networks (the others stay the nodes' own, outside the cluster).
    void set_heartbeat_bridges(int n) { heartbeat_bridges_ = n; }
    std::string cluster_file(const std::string &name, const std::vector<int> &nodes, const std::string &extra = "",
                             long member_timeout_us = 2000000,
                             const std::vector<std::string> &node_lines = {}) const;
    // The package file a user writes for a failover package of the basic
    // and failover modules on the nodes (in that order), not started
    // automatically; extra lines at the end.
    std::string package_file(const std::string &name, const std::vector<int> &nodes,
                             const std::string &extra = "") const;
    // Writes text to path (mode 0644); the path.
    static std::string put(const std::string &path, const std::string &text);
    // Node n as a machine without a DMI table: its dmidecode prints its
    // version line, then "/dev/mem: No such file or directory" on standard
    // error, and exits 1, as dmidecode does where there is no table to read.
    void without_dmi(int n);
    // Applies the cluster file at path from node n through the apply
    // library, as hxdeploy -C does once the nodes' state is gathered (no
    // question, no cluster verification: a test's member timeout of 2 s
    // would not pass it): "rc=0", or the result and the errors logged.
    std::string apply_cluster_file(int n, const std::string &path);
    // After hxclusterup: whether each of the first count nodes (all when
    // negative) logs the cluster of count nodes formed and one of them has
    // settled the database's version with every member (before that a
    // configuration change cannot begin), within limit.
    bool wait_formed(std::chrono::milliseconds limit, int count = -1);

    // hxclusterup on node 0 for a cluster of the first count nodes, then
    // wait_formed for them: "" when they formed, else what went wrong.
    std::string start_cluster(int count, std::chrono::milliseconds limit);

    // Runs the command program argv[0] (installed) with the
    // rest of argv on the node; input: its standard input ("" is the
    // empty input, the end at once).
    CommandResult cmd(int node, std::vector<std::string> argv, const std::string &input = "",
                      std::chrono::milliseconds limit = std::chrono::seconds(300));
    // A command's own parse and run in a process on node n, for a test
    // seam set in that process: body gets the argument vector of words
    // (Cmd_Name set to words[0]) and gives the exit status; "rc=<status>\n"
    // and what went to standard error, or "client failed: ...".
    std::string in_process(int n, std::vector<std::string> words, const std::function<int(int, char **)> &body);
    // cmd, run again while the cluster refuses it because another
    // configuration transaction is in progress ("Attempting the operation
    // again may succeed": the daemons make changes of their own right
    // after they have formed) or answers it is busy ("please try your
    // request again later"), 500 ms apart, for at most 60 s (a sanitized
    // run on two processors has shown refusals for 20 s).
    CommandResult cmd_when_free(int node, const std::vector<std::string> &argv, const std::string &input = "");
    // Node n's cluster daemon log, and the wait until it holds needle
    // times times.
    std::string hxcored_log_path(int n) const;
    bool wait_hxcored_log(int n, const std::string &needle, std::chrono::milliseconds limit,
                          size_t times = 1) const;
    // Node n's configuration database file ("" when it has none).
    std::string db(int n) const;
    // Whether every node of nodes holds the same, non-empty database.
    bool same_db(const std::vector<int> &nodes) const;
    // The value stored at path in node n's database ("" without it).
    std::string stored(int n, const char *path) const;
    // The configuration daemon of node n stopped, or started again.
    void stop_cfgd(int n);
    void start_cfgd(int n);

private:
    int bridges_;
    int heartbeat_bridges_;
    std::vector<pid_t> cfgd_;
};

// program_path(name): an installed program, or a test program of the build.
std::string bin(const std::string &name);

// Node n's machine identity as its firmware tables give it, which the
// cluster verification reads through dmidecode (this machine lacks it, or
// it finds no tables here): a stand-in answering the UUID
// 4c4c4544-0000-1000-8000-00000000000<n>, bound over the node's
// /usr/sbin/dmidecode; its path.
std::string bind_dmidecode(TestCluster &c, int n);

} // namespace hmtest
