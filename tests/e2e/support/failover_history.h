// The history under random faults: four members (FailoverCluster), three
// packages whose preferred nodes differ, and a seeded random schedule of
// faults, each on a node or a service chosen by the same generator:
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
// each program's acknowledgement recorded), and the client asks every
// package address every 100 ms.
//
// At the end every node is healed, continued and restarted, the cluster
// settles (four members, every package running where its status entries
// say) and the checker (service_history.h) judges what was recorded:
//   - no two service intervals of one package overlap;
//   - every package runs, and the client's ask is answered at its address
//     by the node that runs it;
//   - every answer the client got during the schedule came from a service
//     of that package that the history shows running then;
//   - every acknowledged change is on every member's database, and no
//     change is on some members only.
// Every wait is bounded; the schedule, the seed and the counts are
// printed.
#pragma once

#include <gtest/gtest.h>

namespace hmtest {

struct HistoryRun {
    unsigned seed = 1;
    int faults = 8;
    int member_timeout = 2;
};

::testing::AssertionResult run_failover_history(const HistoryRun &run);

} // namespace hmtest
