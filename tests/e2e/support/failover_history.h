// The history under random faults: four members (FailoverCluster), three
// packages whose preferred nodes differ, and a schedule of faults drawn
// from a seed before the run (printed first, so a run is repeatable and
// its schedule known), each on a node or a service:
//   - kill -9 of a node's hxcored;
//   - SIGSTOP of a node's hxcored, SIGCONT after 0.5-5 s (before or after
//     its safety deadline);
//   - a node's veth (heartbeat or package network) down, up after 1-6 s;
//   - a package's service killed (the services restart without limit);
//   - a node restarted: its daemon killed and, once its safety timer has
//     reset it, started again as after a reboot;
// with 1-5 s between faults. A fault that takes a node away comes only
// when all four are members (so the cluster keeps its quorum); a node
// whose daemon has ended is started again, as after a reboot, before the
// next fault. Meanwhile one configuration change a second is committed
// through the database proxy of a member's hxcored (the members in turn;
// what each program was told recorded: committed, failed or no answer),
// and the client asks every package address every 100 ms.
//
// Every member can still be lost at once, the way the membership's health
// rule has it: a member silent for a while and back (its hxcored stopped
// and continued, or its heartbeat link down and up again, its daemon living
// through it) is marked unhealthy and keeps the mark for three advances of
// the safety sequence, so the loss of another member in that time leaves
// two of four, no quorum. Only that pair of faults, since the last time all
// four formed, explains a loss of every member (the cluster then starts
// again as a whole with hxclusterup); any other is a failure.
//
// Each fault says which members' daemons it may end (ends_expected); it
// is in force from its start to a few member timeouts after its end.
// Before each fault (and before the end) the schedule waits, bounded,
// until every package runs and its new node has answered the client
// after its last move.
//
// At the end every node is healed, continued and restarted, the cluster
// settles (four members, every package running where its status entries
// say) and the checker (service_history.h) judges what was recorded:
//   - every end of a member's daemon (the scan saw it leave the node's
//     group) came while a fault that may end that daemon was in force;
//   - every watcher recorded the run to its end: the client's watchers
//     wrote their last line once stopped, and they and the scan's looks at
//     every part of the record ran from the start to the end, never
//     silent for long;
//   - no two service intervals of one package overlap, and no service found
//     the package lock held (whether or not it went on to start);
//   - every package runs, and the client's ask is answered at its address
//     by the node that runs it;
//   - every package was asked and answered during the schedule, and every
//     answer came from a service of it that the history shows running then;
//   - after every move of every package its new node answered the client
//     within a bound and before the next fault;
//   - every committed change is on every member's database, no failed one
//     on any, one without an answer on all or none, and the members'
//     database files are the same byte for byte;
//   - the cluster's scan (node_scan.h): every package address on one node
//     at a time, the client's neighbour entries naming a node that held
//     the address, never two views of the cluster at once.
// Every wait is bounded; the schedule, the seed and the counts are
// printed.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace hmtest {

struct HistoryRun {
    unsigned seed = 1;
    int faults = 8;
    int member_timeout = 2;
};

// One fault of a schedule.
struct PlannedFault {
    enum Kind { kill, stop, cut, service, restart };
    Kind kind = kill;
    int node = -1;    // a node fault's node (index)
    int pkg = -1;     // a service kill's package (index)
    int net = 0;      // a cut's network: 0 heartbeat, 1 package
    int ms = 0;       // a stop's or a cut's length
    int pause_ms = 0; // the pause after the fault
};
// The schedule a run's seed draws (its faults on four members and three
// packages).
std::vector<PlannedFault> plan_of(const HistoryRun &run);
std::string to_string(const PlannedFault &f);

// A fault as it went: whether the node's daemon lived through it.
struct FaultEffect {
    PlannedFault fault;
    bool lived = false;
};
// Whether a loss of every member after the faults since the last time all
// members formed (in order) is the one the health rule explains (above):
// leaving out the faults that touch no membership (a killed service, a
// package network cut), a member silent and back, then the loss of another
// (kill -9, restart, or a stop or heartbeat cut its daemon did not live
// through).
::testing::AssertionResult loss_of_all_explained(const std::vector<FaultEffect> &since_full);

// The members whose daemon a fault may end, as the product has it: a
// kill -9 or a restart ends the node's own; a SIGSTOP the node's own (its
// safety timer resets it once stopped past its deadline; continued
// before, it may still find itself evicted and go); a heartbeat cut the
// node's own (cut off from the others it has no quorum); a killed service
// or a package network cut none (the package moves, the membership stays).
std::vector<int> ends_expected(const PlannedFault &f);

// A fault as it went, in CLOCK_REALTIME ns: its step (from 1), from its
// start to its end (the kill, the SIGCONT, the veth up; a killed service's
// or a kill's start), and the members whose daemon it may end
// (ends_expected, and every member for the second fault of the pair that
// loss_of_all_explained explains).
struct FaultSpan {
    int step = 0;
    PlannedFault fault;
    long long from_ns = 0, to_ns = 0;
    std::vector<int> may_end;
};
// A member's daemon that ended: after lo_ns, no later than hi_ns (the
// scan's looks).
struct DaemonEnd {
    int node = -1;
    pid_t pid = 0;
    long long lo_ns = 0, hi_ns = 0;
};
// Every end explained: a fault whose may_end names the node was in force
// then, from its start to grace_ns after its end. The failure names each
// end that was not, with its node, its time (seconds after t0_ns) and the
// fault in force then (the latest one begun before it), and the schedule
// as it went.
::testing::AssertionResult ends_explained(const std::vector<FaultSpan> &spans, const std::vector<DaemonEnd> &ends,
                                          long long t0_ns, long long grace_ns);

// What a run did, for the choice of a seed: stops (and continues) of a
// node that ran a package then, package network cuts, losses of every
// member.
struct HistoryFacts {
    int owner_stops = 0;
    int package_cuts = 0;
    int losses_of_all = 0;
};

::testing::AssertionResult run_failover_history(const HistoryRun &run, HistoryFacts *facts = nullptr);

} // namespace hmtest
