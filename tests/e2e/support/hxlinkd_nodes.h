// Harness nodes whose cluster daemons run the real network monitor
// hxlinkd, for the multi-node tests and benchmarks of its monitoring: the
// program installed in a node's $HMLBIN (hxcored then has hxprocd start
// it) with its log, its log read back as time-stamped lines, its status
// entries read through the node's cluster daemon, and configuration
// changes of the running cluster that every member's monitor follows.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "e2e/support/harness.h"

struct cl_config_handle;

namespace hmtest {

// Links the installed hxlinkd into node i's $HMLBIN and sends its log
// to hxlinkd_log_path(c, i) at level (HXLINKD_LOG_LEVEL); false when the
// link cannot be made.
bool install_hxlinkd(TestCluster &c, int i, int level);
std::string hxlinkd_log_path(const TestCluster &c, int i);

// One line of a daemon log: its time stamp (wall-clock seconds, -1 when
// the line has none) and its text (without the newline). A text searched
// for that ends in a newline must end the line.
struct LogLine {
    double t = -1;
    std::string text;
    bool has(const std::string &what) const
    {
        if (what.empty() || what.back() != '\n')
            return text.find(what) != std::string::npos;
        return text.size() >= what.size() - 1 &&
               text.compare(text.size() - (what.size() - 1), what.size() - 1, what, 0, what.size() - 1) == 0;
    }
};
// The whole lines of text from offset from on.
std::vector<LogLine> log_lines(const std::string &text, size_t from = 0);
// Index of the first line at or after start holding what; lines.size()
// when none does. last_line_with: the last one before end, or -1.
size_t first_line_with(const std::vector<LogLine> &lines, const std::string &what, size_t start = 0);
long last_line_with(const std::vector<LogLine> &lines, const std::string &what, size_t end);

// The 32-bit word at offset of the global part of node i's network status
// entry (type, key), read through its cluster daemon; ~0u while the entry
// cannot be read.
uint32_t net_entry_word(TestCluster &c, int i, uint32_t type, const std::string &key, size_t offset);

// Runs changes(h) in one transaction through the cluster daemon of node
// (a process on the node), with the applied-version object, so that every
// member's status proxy reports a configuration change. 0; 3 when the
// client cannot start, 4 when the transaction cannot be opened, 5 when a
// change fails, 6 when the commit fails.
int commit_applied_change(TestCluster &c, int node, const std::function<int(cl_config_handle *)> &changes,
                          std::chrono::milliseconds limit = std::chrono::seconds(60));
// Changes for commit_applied_change: a polling target on an IPv4 subnet
// (the configuration writer's object), and the cluster's
// NETWORK_POLLING_INTERVAL. 0 or -1.
int add_polling_target(cl_config_handle *h, const std::string &subnet, const std::string &address);
int set_network_polling_interval(cl_config_handle *h, uint32_t us);

} // namespace hmtest
