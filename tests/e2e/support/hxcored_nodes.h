// Real hxcored daemons on harness nodes: each node gets its database file
// (node records with a heartbeat interface on the first bridge and the
// cluster map with the "members" view group messaging reads), the
// configuration daemon that serves it (the real hxcfgd with use_hxcfgd,
// else its stand-in, for a node state or release told by the test), and
// the daemon started with -j. The logs are read through the node's HXCORED_LOG_FILE. Every
// wait is bounded; the harness ends every process at tear-down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/harness.h"
#include "utils/linux/deadman_soft.h"

struct yo;
namespace cdbfx {
class Builder;
}

namespace hmtest {

// The membership ratios a harness cluster runs with.
enum class Cm2Ratios {
    // The product's own: no platform variable names them, as on a node
    // whose administrator set none.
    product,
    // set_short_timeout_ratios: for the tests' member timeout of 2 s on
    // this shared machine.
    short_member_timeout,
};

// The ratios for a member timeout of 2 s on a machine that many clusters
// of daemons share (platform variables of every node), set before the
// daemons start; a test of other ratios sets its own after this.
void set_short_timeout_ratios(TestCluster &c);

class HxcoredNodes {
public:
    // keys: extra keys of the cluster map (e.g. "quorum_method": "always").
    HxcoredNodes(TestCluster &c, const std::map<std::string, std::string> &keys = {},
                 Cm2Ratios ratios = Cm2Ratios::short_member_timeout);
    // Before the first prepare: only nodes 0..n-1 are cluster members (the
    // others may run helpers), and edit(map, node) changes each node's
    // cluster map after the keys were set (e.g. per-member entries).
    void set_members(int n) { members_ = n; }
    void set_map_editor(std::function<void(yo *, int)> edit) { edit_ = std::move(edit); }
    // With set_members: the nodes past the members are hosts outside the
    // cluster that run hxcored too, their own configuration naming every
    // node (themselves as members).
    void set_outsiders() { outsiders_ = true; }
    // Before the first prepare: more objects of the database, path and
    // text (stored with its NUL), in place of the default: the versions of
    // the security module ("/cluster/security" = "A.3.0.0"), of the
    // package manager ("/module_versions/PACKAGE_MANAGER_MODULE_VERSION" =
    // "A.02.00") and of membership
    // ("/module_versions/CM_RCOMM_MODULE_VERSION" = "A.02.00"), as in a
    // cluster whose daemons have agreed them before.
    // (Without them the first formation commits the agreed versions, and a
    // daemon killed at that moment comes back with a stale database.)
    void set_texts(std::map<std::string, std::string> texts) { texts_ = std::move(texts); }
    // Before the first prepare: packages of the database, each with its
    // nodes given by index (node i is configured with order = its place in
    // the list).
    struct Service {
        std::string name;
        uint32_t id;
        uint32_t halt_timeout_s = 0;
    };
    struct Package {
        std::string name;
        uint32_t id;
        std::vector<int> nodes;
        std::vector<Service> services = {};
        uint32_t flags = 1;     // BCONFIG_PKG_* (auto run)
        std::string config = {}; // the attribute map's yo text ("" none)
        std::string run_script = {};  // control scripts ("" none), no time-outs
        std::string halt_script = {};
    };
    void set_packages(std::vector<Package> packages) { packages_ = std::move(packages); }
    // Before the first prepare: more objects through the database builder
    // (packages and the like), after the nodes and the texts.
    void set_db_editor(std::function<void(cdbfx::Builder &)> edit) { db_edit_ = std::move(edit); }
    // Before the first prepare: the hardware path every node's eth0 is
    // stored with (none by default), the key of its interface status entry.
    void set_hw_path(std::string path) { hw_path_ = std::move(path); }
    // Before the first prepare: the cluster's NETWORK_POLLING_INTERVAL in
    // microseconds (0 by default: none stored).
    void set_network_polling_us(uint32_t us) { polling_us_ = us; }
    // Before the first prepare: the stored cluster's flags (BCONFIG_CL_*; 0
    // by default) and its membership version word (0 by default; 4 for a
    // cluster of the current protocol, as the verification of online
    // changes wants).
    void set_cluster_flags(uint32_t flags) { cluster_flags_ = flags; }
    void set_membership_version(uint32_t v) { membership_version_ = v; }
    // The real configuration daemon (hxcfgd -d: peers known by the node's
    // ident service and a token; every node allowed as root) serves each
    // node in place of the stand-in; call before prepare.
    void use_hxcfgd() { real_cfgd_ = true; }
    // Writes the database and starts the configuration daemon on node i
    // (once).
    void prepare(int i);
    // The daemon state the stand-in reports to a node search (the search
    // answer's status word: 1 down, the default; 2 up, so that programs
    // reach the daemon online). Before prepare.
    void set_reported_status(uint32_t status) { status_ = status; }
    // The release the stand-in reports for its node (default A.12.20.00).
    // Before prepare.
    void set_reported_release(const std::string &release) { release_ = release; }
    // The auto-start time-out the stored cluster record carries (the
    // commands' wait for a forming cluster); 0 by default. Before prepare.
    void set_auto_start_timeout_s(uint32_t s) { auto_start_s_ = s; }
    // Starts hxcored -j on node i (inside the node's reset group, with env
    // added to its environment); its pid. A node whose daemon ended while
    // its safety timer was armed comes back only after that timer has
    // reset it, as a rebooted node would: the pending reset ends everything
    // in the node's reset group, a daemon started before it included.
    pid_t start(int i, const std::map<std::string, std::string> &env = {});
    // Node i's safety-timer state; false when it cannot be read.
    bool safety(int i, deadman_soft_state *st) const;
    // Nodes 0..n-1: every node prepared (its configuration daemon up)
    // before any hxcored starts, then hxcored on each.
    void start_all(int n);
    // The configuration database's line: the completed reformation a node
    // logs (at HXCORED_CDB_LOG_LEVEL 3) after each new membership.
    static constexpr const char *kReformed = "CDB reformation completed.\n";
    // Nodes 0..n-1 with the real configuration daemons (use_hxcfgd), each
    // prepared with HXCORED_CDB_LOG_LEVEL 3 (the reformation's steps)
    // before any hxcored starts, then hxcored on each; success once every
    // node has logged kReformed (within limit each).
    ::testing::AssertionResult start_reformed(int n, std::chrono::milliseconds limit = std::chrono::seconds(90));
    // Kills node victim's hxcored (SIGKILL); success once every other node
    // of 0..n-1 has logged kReformed once more (within limit each).
    ::testing::AssertionResult kill_reformed(int victim, int n,
                                             std::chrono::milliseconds limit = std::chrono::seconds(60));
    pid_t pid(int i) const { return pids_.at(size_t(i)); }
    // The configuration daemon (or its stand-in) prepare started on node i.
    pid_t cfgd_pid(int i) const { return cfgd_pids_.at(size_t(i)); }
    std::string log(int i) const;
    std::string log_path(int i) const;
    // Waits until node i's log holds needle at least n times.
    bool wait_log(int i, const std::string &needle, std::chrono::milliseconds limit, size_t n = 1) const;
    size_t count_log(int i, const std::string &needle) const;
    // Whether the process pid has ended. A child of the test stays unreaped
    // (a zombie) until the harness's tear-down reaps it.
    static bool gone(pid_t pid);
    // The text stored at path in node i's database file ("" without the
    // object, "?" for a file that cannot be read).
    std::string stored(int i, const char *path) const;

    static constexpr uint32_t kClusterId = 11;
    static constexpr const char *kClusterName = "cmtest";

private:
    TestCluster &c_;
    std::map<std::string, std::string> keys_;
    std::vector<pid_t> pids_;
    std::vector<pid_t> cfgd_pids_;
    std::vector<bool> prepared_;
    int members_ = -1;
    std::function<void(yo *, int)> edit_;
    std::function<void(cdbfx::Builder &)> db_edit_;
    bool outsiders_ = false;
    bool real_cfgd_ = false;
    std::map<std::string, std::string> texts_ = {{"/cluster/security", "A.3.0.0"},
                                                 {"/module_versions/PACKAGE_MANAGER_MODULE_VERSION", "A.02.00"},
                                                 {"/module_versions/CM_RCOMM_MODULE_VERSION", "A.02.00"}};
    std::vector<Package> packages_;
    // The database file per shared configuration (member count and map).
    std::map<std::string, std::string> images_;
    uint32_t status_ = 1;
    uint32_t auto_start_s_ = 0;
    std::string release_ = "A.12.20.00";
    std::string hw_path_;
    uint32_t polling_us_ = 0;
    uint32_t cluster_flags_ = 0;
    uint32_t membership_version_ = 0;
};

// The text stored at path in the database file db ("" without the object,
// "?" for a file that cannot be read).
std::string stored_value(const std::string &db, const char *path);

} // namespace hmtest
