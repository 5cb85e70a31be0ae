// failover_history: the history under random faults (failover_history.h)
// by hand, for schedules longer than the one CI runs:
//
//   failover_history SEED [FAULTS [MEMBER_TIMEOUT]]
//
// FAULTS 1..1000 (default 60), MEMBER_TIMEOUT 2..30 s (default 2). Prints
// the schedule as it goes and the checker's verdict; exit status 0 when
// every check held, 1 when one failed, 2 on a usage error. Needs root;
// HM_TEST_BIN_DIR names the build tree (build/), HM_TEST_INSTALL_DIR its
// install (build/stage), which the nodes run.
#include <stdio.h>
#include <stdlib.h>

#include "e2e/support/failover_history.h"

int main(int argc, char **argv)
{
    if (argc < 2 || argc > 4) {
        fprintf(stderr, "usage: failover_history SEED [FAULTS [MEMBER_TIMEOUT]]\n");
        return 2;
    }
    hmtest::HistoryRun run;
    run.seed = unsigned(strtoul(argv[1], nullptr, 10));
    run.faults = argc > 2 ? atoi(argv[2]) : 60;
    run.member_timeout = argc > 3 ? atoi(argv[3]) : 2;
    if (run.faults < 1 || run.faults > 1000 || run.member_timeout < 2 || run.member_timeout > 30) {
        fprintf(stderr, "failover_history: FAULTS 1..1000, MEMBER_TIMEOUT 2..30\n");
        return 2;
    }
    ::testing::AssertionResult r = hmtest::run_failover_history(run);
    printf("%s (seed %u)\n", r ? "every check held" : r.message(), run.seed);
    return r ? 0 : 1;
}
