// The history under random faults (failover_history.h): four members,
// three packages, a short seeded schedule of kill -9, SIGSTOP and SIGCONT,
// veth down and up, killed services and restarted nodes while the client
// commits a change a second and asks every package address every 100 ms;
// then the checker (a daemon's end no fault explains, a move its new node
// did not answer, a watcher that stopped early fail the run too). The seed
// is HM_TEST_SEED when set, else the one CI runs; the faults
// HM_TEST_FAULTS (default 8). The schedule is printed
// first. CI's seed is chosen so that its eight faults stop and continue a
// node that runs a package (node 2, Q's, for 1.1 s: it wakes before its
// deadline and goes on running Q) and cut a package network (node 2's
// again), besides a heartbeat cut, a node restart and a killed service;
// the test checks that the run did both. Longer schedules run by hand:
// build/tests/failover_history SEED [FAULTS].
//
// Timings: member timeout 2 s; every wait is bounded with room for
// several reformations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <string>

#include "e2e/support/failover_history.h"

namespace {

constexpr unsigned kCiSeed = 269;

TEST(FailoverHistory, NoOverlapNoLostChangeAndEveryPackageRunsAfterRandomFaults)
{
    hmtest::HistoryRun run;
    const char *seed = getenv("HM_TEST_SEED"), *faults = getenv("HM_TEST_FAULTS");
    run.seed = seed != nullptr ? unsigned(strtoul(seed, nullptr, 10)) : kCiSeed;
    run.faults = faults != nullptr ? atoi(faults) : 8;
    ASSERT_GT(run.faults, 0);
    ASSERT_LE(run.faults, 1000);
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    hmtest::HistoryFacts facts;
    EXPECT_TRUE(hmtest::run_failover_history(run, &facts));
    if (run.seed == kCiSeed && run.faults == 8) {
        EXPECT_GE(facts.owner_stops, 1) << "the schedule stopped no node that ran a package";
        EXPECT_GE(facts.package_cuts, 1) << "the schedule cut no package network";
    }
}

} // namespace
