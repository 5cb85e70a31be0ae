// The history under random faults (failover_history.h): four members,
// three packages, a short seeded schedule of kill -9, SIGSTOP and SIGCONT,
// veth down and up, killed services and restarted nodes while the client
// commits a change a second and asks every package address every 100 ms;
// then the checker. The seed is HM_TEST_SEED when set, else a fixed one,
// so a run is repeatable; the faults HM_TEST_FAULTS (default 8). Longer
// schedules run by hand: build/tests/failover_history SEED [FAULTS].
//
// Timings: member timeout 2 s; every wait is bounded with room for
// several reformations.
#include <gtest/gtest.h>

#include <stdlib.h>

#include "e2e/support/failover_history.h"

namespace {

TEST(FailoverHistory, NoOverlapNoLostChangeAndEveryPackageRunsAfterRandomFaults)
{
    hmtest::HistoryRun run;
    const char *seed = getenv("HM_TEST_SEED"), *faults = getenv("HM_TEST_FAULTS");
    run.seed = seed != nullptr ? unsigned(strtoul(seed, nullptr, 10)) : 5811u;
    run.faults = faults != nullptr ? atoi(faults) : 8;
    ASSERT_GT(run.faults, 0);
    ASSERT_LE(run.faults, 1000);
    SCOPED_TRACE("seed " + std::to_string(run.seed));
    EXPECT_TRUE(hmtest::run_failover_history(run));
}

} // namespace
