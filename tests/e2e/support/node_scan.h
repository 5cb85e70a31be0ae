// An independent record of what the harness nodes hold, taken by the test
// itself, apart from the product and its records (the safety timer's state
// file, the daemons' logs): a thread of the test process looks every
// kScanPeriod at
//  - each node's reset group: the processes its cgroup.procs lists, each
//    followed until it has ended (also when it left the group), and
//    whether any of them is there (the group's series, "1" or "0");
//  - each node's IPv4 interface addresses, through an rtnetlink dump of the
//    node's network namespace on a socket of the scan's own: whether the
//    node holds each watched address (series "1" or "0");
//  - the client node's neighbour table, dumped the same way: the MAC
//    address of its entry for each watched address ("" without a complete
//    entry).
// Each look is stamped with CLOCK_REALTIME (the clock of the daemons' log
// stamps) as it begins and as it ends, and every change keeps the first
// stamp of the last look before it and the last stamp of the first look
// after it: the change happened after lo_ns and no later than hi_ns. The
// checks take those bounds in the unsafe direction: a thing is taken to
// have been there from the last look that missed it to the first look that
// found it gone, so a check that holds on the record holds of what
// happened.
//
// The checks are plain functions of a ScanRecord, so that a test can plant
// a record. Cost: one thread, a few system calls per node and look; the
// record grows with the changes only. Needs root (setns).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace hmtest {

class TestCluster;

// One change: after the look stamped lo_ns, no later than hi_ns; value is
// the state from then on. A series starts with a change from before the
// scan (lo_ns 0).
struct ScanChange {
    int64_t lo_ns = 0;
    int64_t hi_ns = 0;
    std::string value;
};
using ScanSeries = std::vector<ScanChange>;

// A process seen in a node's reset group: there from after seen_lo_ns
// (0: at the scan's first look), ended after gone_lo_ns and no later than
// gone_hi_ns (both -1 while it runs).
struct ScanProcess {
    pid_t pid = 0;
    unsigned long long start = 0; // its start time (/proc stat), against pid reuse
    std::string name;             // its comm
    int64_t seen_lo_ns = 0;
    int64_t gone_lo_ns = -1;
    int64_t gone_hi_ns = -1;
};

// The looks that read one part of the record (a node's group, its
// addresses, the client's neighbours): the begin stamps of the first and
// the last, and the longest time between the begin stamps of two in a row
// (0 before the second): whether the scan of that part ran to the end.
struct ScanLooks {
    int64_t first_ns = 0;
    int64_t last_ns = 0;
    int64_t longest_gap_ns = 0;
};

struct ScanRecord {
    int64_t first_look_ns = 0;
    int64_t last_look_ns = 0; // the end stamp of the latest look
    std::map<int, ScanSeries> groups;                              // node -> "1" / "0"
    std::map<int, std::vector<ScanProcess>> processes;             // node -> every process seen
    std::map<std::pair<int, std::string>, ScanSeries> addresses;   // (node, address) -> "1" / "0"
    std::map<std::string, ScanSeries> neighbours;                  // address -> the client's MAC
    std::map<int, ScanLooks> group_looks, address_looks;           // node -> the looks that read it
    ScanLooks neighbour_looks;
};

// A stretch of time [from_ns, to_ns); to_ns INT64_MAX: not over at the
// record's end.
struct ScanSpan {
    int64_t from_ns = 0;
    int64_t to_ns = 0;
};

// When the series may have had value: from the last look before each
// change to it to the first look after the change away from it.
std::vector<ScanSpan> spans_of(const ScanSeries &s, const std::string &value);

// What of node may still have been there at at_ns: each process of its
// group that may have run then, each watched address it may have held
// then; "" when nothing.
std::string left_at(const ScanRecord &r, int node, int64_t at_ns);

// The end of the first stretch of node's group without any process that
// may have begun after from_ns (the first look that found it empty from
// then on); -1 when the record holds none.
int64_t group_empty_after(const ScanRecord &r, int node, int64_t from_ns);

// Every watched address on one node at a time: no two nodes' spans of
// holding it meet. names[node] names a node in the failure.
::testing::AssertionResult address_on_one_node(const ScanRecord &r, const std::map<int, std::string> &names);

// Each MAC the client's neighbour entry of an address took on is that of
// a node (macs: node -> MAC) that may have held the address when the entry
// changed: an answer for the address came from a node that had it.
::testing::AssertionResult neighbours_follow(const ScanRecord &r, const std::map<int, std::string> &macs);

// The record as text, for failures.
std::string to_string(const ScanRecord &r);

class NodeScan {
public:
    static constexpr std::chrono::milliseconds kScanPeriod{2};

    // nodes: the nodes whose reset groups (and, with addresses, whose
    // interfaces) are followed; client: the node whose neighbour table is
    // followed (-1 none). Starts the thread; throws when a namespace
    // cannot be entered.
    NodeScan(const TestCluster &c, std::vector<int> nodes, std::vector<std::string> addresses = {},
             int client = -1);
    ~NodeScan();
    NodeScan(const NodeScan &) = delete;
    NodeScan &operator=(const NodeScan &) = delete;

    // A copy of the record so far.
    ScanRecord record() const;
    // Waits (bounded) until a look has ended after at_ns; false when none
    // did within limit.
    bool looked_after(int64_t at_ns, std::chrono::milliseconds limit) const;
    // Ends the thread (also at destruction).
    void stop();

private:
    void run();
    void look();

    // A process of the record that has not been seen ended: its place in
    // the node's list, its start time, the begin stamp of the last look
    // that saw it.
    struct Live {
        size_t index = 0;
        unsigned long long start = 0;
        int64_t last_seen = 0;
    };

    std::vector<int> nodes_;
    std::vector<std::string> addresses_;
    int client_;
    // Per nodes_ entry: its cgroup.procs path ("" none), its rtnetlink
    // socket (in its namespace; -1 none), its live processes, and the begin
    // stamps of the last looks that read its group and its addresses.
    std::vector<std::string> group_procs_;
    std::vector<int> addr_fds_;
    std::vector<std::map<pid_t, Live>> live_;
    std::vector<int64_t> group_last_, addr_last_;
    int neigh_fd_ = -1; // in the client's namespace
    int64_t neigh_last_ = 0;
    uint32_t seq_ = 0;
    mutable std::mutex mu_;
    ScanRecord rec_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The time now (CLOCK_REALTIME) in nanoseconds.
int64_t realtime_ns();

// A process as /proc shows it: whether it runs (a zombie has ended), its
// parent, its start time (against pid reuse) and its name; false when
// there is no such process.
struct ProcState {
    bool running = false;
    pid_t parent = 0;
    unsigned long long start = 0;
    std::string name;
};
bool proc_state(pid_t pid, ProcState *out);

} // namespace hmtest
