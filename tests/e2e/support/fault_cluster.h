// The fault scenarios' cluster: harness nodes with the real configuration
// daemon and hxcored on each (HxcoredNodes with hxcfgd), a short member
// timeout, and what the scenarios read back: the daemons' membership lines
// with their time stamps, each node's software safety timer (its state and
// the lines its watchdog wrote), the test's own scan of every node's reset
// group (node_scan.h), the cluster status as programs on a node read it
// through the status-database client and the command server, and
// datagrams sent from inside a node. The safety checks (safe_change,
// one_view_at_a_time) serve every multi-node scenario that loses members.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/node_scan.h"
#include "utils/linux/deadman_soft.h"

namespace hmtest {

// "<n> nodes have formed a new cluster, sequence #<seq>\n"
std::string formed_line(int n, int seq);
// "<n> nodes have formed a new cluster, sequence #" (any sequence).
std::string formed_any(int n);

// The wall-clock time (seconds since the epoch, this year) of a daemon log
// line "Mon DD HH:MM:SS.mmm:...": -1 when the line has no time stamp.
double log_line_time(const std::string &line);
// The time of the first line of text holding what, from the given offset;
// -1 when there is none.
double first_time_of(const std::string &text, const std::string &what, size_t from = 0);

// Wall-clock seconds of a safety-timer deadline (boot-clock ticks).
double ticks_to_wall(uint64_t ticks);

// bytes behind the transport's 12-byte message header, as daemons send
// them by datagram and stream.
std::vector<uint8_t> msg_framed(const std::vector<uint8_t> &bytes);

// The membership a node's cluster status entry (CLUSTER_STATUS_NAME)
// holds: incarnation, coordinator and the ids of the active members.
struct ClusterStatus {
    uint32_t incarnation = 0;
    uint32_t coordinator = 0;
    uint32_t member_count = 0;
    std::vector<uint32_t> members; // ascending node ids
    bool operator==(const ClusterStatus &) const = default;
};
// Decodes the entry's value; false when it is not a whole entry.
bool decode_cluster_status(const std::string &raw, ClusterStatus *out);
std::string to_string(const ClusterStatus &s);

// Node i's cluster status as a program on node i reads it from its daemon
// through the status-database client, within limit; false when the read
// fails. *late (when given) is set when it failed because no answer came
// within limit, and cleared when it was answered or refused.
bool read_cluster_status(TestCluster &c, int i, ClusterStatus *out,
                         std::chrono::milliseconds limit = std::chrono::seconds(30), bool *late = nullptr);

// A membership line of a daemon's log, "Membership: membership at <inc> is
// <STATE> (coordinator <id>) includes: <ids> excludes: <ids>": its time,
// incarnation, state ("FORMED", "REFORMING", "HALTED") and the ids it
// includes.
struct MembershipLine {
    double time = -1;
    uint32_t incarnation = 0;
    std::string state;
    std::vector<uint32_t> members;
};
// Every membership line of text from offset from, in order; a line without
// a time stamp is left out.
std::vector<MembershipLine> membership_lines(const std::string &text, size_t from = 0);

// The first "is FORMED" membership line of text from offset from; false
// when there is none.
bool first_formed(const std::string &text, size_t from, MembershipLine *out);

// The earliest "is FORMED" line that any of nodes logged after its mark
// (marks[node]: its log size at a fault), and the node that logged it;
// false when none did.
bool earliest_formed(const HxcoredNodes &h, const std::vector<int> &nodes, const std::vector<size_t> &marks,
                     MembershipLine *out, int *by = nullptr);

// A log stamp's millisecond, in nanoseconds (the scan's unit).
int64_t stamp_ns(double t);

// Never two views of the cluster at once, judged on the daemons' logs
// (logs[i]: node i's; node i has id i + 1) and the scan's record: whenever
// a node logged a formed membership, no node it left out held a view then.
// A node holds a view from its "is FORMED" line until its next one, or
// until the scan first found its reset group empty after it, whichever
// comes first; its REFORMING does not end the view (what it runs may still
// run), and its HALTED does not either (only its processes' end shows that
// it stopped).
// Log stamps are whole milliseconds: the holder's view begins at its
// line's millisecond and a line that ends it ends it at the end of its
// millisecond, and the formation that leaves it out came no earlier than
// its own millisecond: no slack in the unsafe direction. A failure names
// both views and the stamps.
::testing::AssertionResult one_view_at_a_time(const std::map<int, std::string> &logs, const ScanRecord &r);
// The same on the logs of h's nodes.
::testing::AssertionResult one_view_at_a_time(const HxcoredNodes &h, const std::vector<int> &nodes,
                                              const ScanRecord &r);

// The log sizes of nodes 0..n-1: where the logs stood at a fault.
std::vector<size_t> log_marks(const HxcoredNodes &h, int n);

// The safety property of a membership change that lost nodes, checked
// after the fault marked by marks (every node's log size then):
//  - each lost node's safety-timer device has acted (its reset count above
//    resets_before[k], waited for within limit), and its own record of the
//    moment the reset was complete (every process of its group ended, its
//    package addresses off) lies at or before the earliest membership "is
//    FORMED" line that any survivor logged after the fault;
//  - the scan, apart from the device, saw every process of the lost node's
//    reset group ended and every watched address off the node by that
//    line's millisecond;
//  - from its deadline on, the lost node's daemon logged no membership line
//    (no state, no formation, no status published);
//  - never two views of the cluster at once among the lost and the
//    survivors (one_view_at_a_time).
// Stamps truncate to the millisecond: a moment compared with a line comes
// at or before the line's millisecond, no slack in the unsafe direction. A
// failure says what overlapped.
::testing::AssertionResult safe_change(const TestCluster &c, const HxcoredNodes &h, const NodeScan &scan,
                                       const std::vector<int> &lost, const std::vector<uint32_t> &resets_before,
                                       const std::vector<int> &survivors, const std::vector<size_t> &marks,
                                       std::chrono::milliseconds limit = std::chrono::seconds(60));

struct FaultCluster {
    // nodes: harness nodes; configured: how many of them the cluster
    // configuration names (the others are hosts outside it, whose own
    // configuration names every node). member_timeout in seconds.
    // bridges: networks, every node on each (heartbeats on the first).
    // ratios: the membership ratios.
    FaultCluster(int nodes, int configured = -1, int member_timeout = 2,
                 const std::map<std::string, std::string> &keys = {}, int bridges = 1,
                 Cm2Ratios ratios = Cm2Ratios::short_member_timeout);

    TestCluster c;
    HxcoredNodes h;
    // Every node's reset group from the start (node_scan.h).
    NodeScan scan;

    // Starts the configuration daemons, then hxcored, on nodes 0..n-1
    // (every node when n < 0).
    void start_all(int n = -1);
    // Waits until every node of which formed n of them into sequence seq.
    bool wait_formed(const std::vector<int> &which, int n, int seq, std::chrono::milliseconds limit);
    // Node i's cluster status as a program on node i reads it from its
    // daemon through the status-database client; false when the read fails.
    bool status(int i, ClusterStatus *out);
    // Node of's cluster status fetched by a program on node via through
    // via's command server (a health query of node of); false on failure.
    bool status_through(int via, int of, ClusterStatus *out);
    // Waits until every node of which reads the same status through the
    // status-database client, with incarnation inc (any above 0 when inc is
    // 0) and members (node ids); that status in *out when given.
    bool wait_status(const std::vector<int> &which, uint32_t inc, const std::vector<uint32_t> &members,
                     std::chrono::milliseconds limit, ClusterStatus *out = nullptr);
    // Node i's safety-timer state; false when it cannot be read.
    bool safety(int i, deadman_soft_state *st) const;
    // The lines node i's safety watchdog wrote.
    std::string safety_log(int i) const;
    // Every node's log size: where the logs stood at a fault.
    std::vector<size_t> log_marks() const { return hmtest::log_marks(h, c.size()); }
    // safe_change (above) for this cluster and its scan.
    ::testing::AssertionResult safe_change(const std::vector<int> &lost, const std::vector<uint32_t> &resets_before,
                                           const std::vector<int> &survivors, const std::vector<size_t> &marks,
                                           std::chrono::milliseconds limit = std::chrono::seconds(60)) const
    {
        return hmtest::safe_change(c, h, scan, lost, resets_before, survivors, marks, limit);
    }
    // Sends bytes as one UDP datagram from inside node from to addr:port
    // (source address chosen by the node's routing); true when sent.
    bool send_datagram(int from, const std::string &addr, int port, const std::vector<uint8_t> &bytes);
    // Connects by TCP from inside node from, sends bytes and closes.
    bool send_stream(int from, const std::string &addr, int port, const std::vector<uint8_t> &bytes);
};

} // namespace hmtest
