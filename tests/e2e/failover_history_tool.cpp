// failover_history: the history under random faults (failover_history.h)
// by hand, for schedules longer than the one CI runs:
//
//   failover_history SEED [FAULTS [MEMBER_TIMEOUT]]
//   failover_history --plan SEED [FAULTS]
//
// FAULTS 1..1000 (default 60), MEMBER_TIMEOUT 2..30 s (default 2). Prints
// the schedule, then what it does as it goes and the checker's verdict;
// exit status 0 when every check held, 1 when one failed, 2 on a usage
// error. --plan prints the schedule the seed draws and nothing more (for
// choosing a seed). Needs root; HM_TEST_BIN_DIR names the build tree
// (build/), HM_TEST_INSTALL_DIR its install (build/stage), which the nodes
// run.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "e2e/support/failover_history.h"

int main(int argc, char **argv)
{
    const bool plan = argc > 1 && strcmp(argv[1], "--plan") == 0;
    const int first = plan ? 2 : 1;
    if (argc < first + 1 || argc > first + (plan ? 2 : 3)) {
        fprintf(stderr, "usage: failover_history SEED [FAULTS [MEMBER_TIMEOUT]]\n"
                        "       failover_history --plan SEED [FAULTS]\n");
        return 2;
    }
    hmtest::HistoryRun run;
    run.seed = unsigned(strtoul(argv[first], nullptr, 10));
    run.faults = argc > first + 1 ? atoi(argv[first + 1]) : 60;
    run.member_timeout = argc > first + 2 ? atoi(argv[first + 2]) : 2;
    if (run.faults < 1 || run.faults > 1000 || run.member_timeout < 2 || run.member_timeout > 30) {
        fprintf(stderr, "failover_history: FAULTS 1..1000, MEMBER_TIMEOUT 2..30\n");
        return 2;
    }
    if (plan) {
        const auto faults = hmtest::plan_of(run);
        for (size_t k = 0; k < faults.size(); k++)
            printf("%2zu. %s\n", k + 1, hmtest::to_string(faults[k]).c_str());
        return 0;
    }
    hmtest::HistoryFacts facts;
    ::testing::AssertionResult r = hmtest::run_failover_history(run, &facts);
    printf("%s (seed %u; %d stops of a package's node, %d package network cuts, %d losses of every member)\n",
           r ? "every check held" : r.message(), run.seed, facts.owner_stops, facts.package_cuts,
           facts.losses_of_all);
    return r ? 0 : 1;
}
