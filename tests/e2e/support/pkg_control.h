// Failover packages for the package commands on harness nodes: the
// package's objects in the nodes' database (through HxcoredNodes'
// database editor), with a control script that starts and halts the
// package's one service with hxsvcstart and hxsvcstop, or as a modular
// package run by the shipped master control script from the maps the
// package file reader makes of a package file.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/harness.h"

namespace cdbfx {
class Builder;
}

namespace hmtest {

class HxcoredNodes;

// A failover package's record: its flags (BCONFIG_PKG_*), its nodes by
// index in order of preference, and whether it is stored as package files
// store it (word 8 is 2, so its priority and successor halt time-out are
// read: no priority, no successor time-out, so a halt of the package
// waits for its successors).
struct FailoverRecord {
    uint32_t flags = 0;
    std::vector<int> nodes = {0, 1, 2};
    bool package_file_form = false;
};
// Package name (id) with the record rec; the control script script for
// start and stop (60 s each); its service "<name>_svc" (halt time-out
// 10 s).
void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          const FailoverRecord &rec, const std::string &script);
// The same, modular with flags added (e.g. BCONFIG_PKG_AUTO_RUN), on the
// cluster's first three nodes in order.
void add_failover_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                          uint32_t flags, const std::string &script);

// Writes the executable control script at path: "start" runs the
// package's service "${HM_PACKAGE}_svc" as `sleep 1000` with hxsvcstart,
// "stop" halts it with hxsvcstop (both installed), any other
// action fails. times: when not empty, every run appends the line
// "<action> <its own run time in ns>" to that file. false when the file
// cannot be written.
bool write_control_script(const std::string &path, const std::string &times = "");

// Gives node its own $HMSBIN, an empty folder: the node has no
// disaster-recovery product installed (a package start runs that
// product's check from $HMSBIN, and refuses the start when $HMSBIN is not
// set). false when the folder cannot be made.
bool set_empty_sbin(TestCluster &c, int node);
// The same folder holding the commands the shipped module scripts run:
// hxnetset, hxsvcstart, hxsvcstop and hxgresget, links to
// the installed ones. false when the folder or a link cannot be made.
bool set_script_sbin(TestCluster &c, int node);

// The daemons of a package commands' test, before the first prepare:
// hxcored linked into every node's $HMLBIN, where the commands start it,
// and h with the real configuration daemons and an auto-start time-out of
// 120 s (the commands' wait for a forming cluster). false when a link
// cannot be made.
bool use_package_daemons(TestCluster &c, HxcoredNodes &h);
// A node of a package commands' test under the real daemons, before the
// cluster starts: its package manager logging at level 1 (the
// reconfiguration's completion), an empty $HMSBIN (set_empty_sbin), then
// the node prepared (HxcoredNodes::prepare). false when the folder cannot
// be made.
bool prepare_package_node(TestCluster &c, HxcoredNodes &h, int node);
// Starts the cluster of nodes 0..2, each prepared, with the installed
// hxclusterup on node 0 (180 s); success once it has answered 0 and each
// node has logged the three-node formation (within 90 s) and then its
// package manager's completed reconfiguration (within 60 s).
::testing::AssertionResult package_cluster_up(TestCluster &c, const HxcoredNodes &h);

// The attribute and prefix maps (yo texts) that the package file reader
// makes of the text of a package file on node n, with the node's module
// files, as a configuration stores them in /pkgs/<name>/config and
// /pkgs/<name>/prefixes. Throws when the file is refused.
struct PackageMaps {
    std::string attributes, prefixes;
};
PackageMaps package_maps(TestCluster &c, int node, const std::string &package_file);

// One run of the shipped master control script as a package's log tells
// it: the lines that open it ("Package <p>: <action> begins (halt reason
// <r>)") and close it ("Package <p>: <action> ends with status <n>"),
// written by one process on one node; the times are those of the lines,
// in nanoseconds since the epoch.
struct ScriptRun {
    std::string action, pkg, host;
    long long start = 0, end = 0;
    int rc = -1;
    std::string reason;
};
// The runs of the log text that have ended, in the order they ended (a
// run cut off by its node's reset has no closing line and is left out).
std::vector<ScriptRun> read_script_runs(const std::string &log);

// A modular package of the record rec (60 s script time-outs) whose run
// and halt script is the shipped master control script (node 0's: every
// node reaches it), with the maps, the script log file log, and a service
// object for each service of the maps (its halt time-out and fail-fast
// setting).
void add_modular_package(cdbfx::Builder &b, TestCluster &c, const std::string &name, uint32_t id,
                         const FailoverRecord &rec, const PackageMaps &maps, const std::string &log);

} // namespace hmtest
