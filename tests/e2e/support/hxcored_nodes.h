// Real hxcored daemons on harness nodes: each node gets its database file
// (node records with a heartbeat interface on the first bridge and the
// cluster map with the "members" view group messaging reads), the
// configuration daemon's stand-in that serves it, and the daemon started
// with -j. The logs are read through the node's HXCORED_LOG_FILE. Every
// wait is bounded; the harness ends every process at tear-down.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

namespace hmtest {

class HxcoredNodes {
public:
    // keys: extra keys of the cluster map (e.g. "quorum_method": "always").
    HxcoredNodes(TestCluster &c, const std::map<std::string, std::string> &keys = {});
    // Writes the database and starts the stand-in on node i (once).
    void prepare(int i);
    // The daemon state the stand-in reports to a node search (the search
    // answer's status word: 1 down, the default; 2 up, so that programs
    // reach the daemon online). Before prepare.
    void set_reported_status(uint32_t status) { status_ = status; }
    // Starts hxcored -j on node i; its pid.
    pid_t start(int i);
    pid_t pid(int i) const { return pids_.at(size_t(i)); }
    std::string log(int i) const;
    std::string log_path(int i) const;
    // Waits until node i's log holds needle at least n times.
    bool wait_log(int i, const std::string &needle, std::chrono::milliseconds limit, size_t n = 1) const;
    size_t count_log(int i, const std::string &needle) const;
    // Whether the process pid has ended (reaped by the harness or gone).
    static bool gone(pid_t pid);

    static constexpr uint32_t kClusterId = 11;
    static constexpr const char *kClusterName = "cmtest";

private:
    TestCluster &c_;
    std::map<std::string, std::string> keys_;
    std::vector<pid_t> pids_;
    std::vector<bool> prepared_;
    std::string image_; // the database file every node gets
    uint32_t status_ = 1;
};

} // namespace hmtest
