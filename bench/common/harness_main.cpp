// The main of the benchmarks that run harness nodes. An exception out of a
// case (a node that did not come up, a command that could not run) is
// caught here rather than ending the program where it was thrown: the
// stack unwinds, so every harness object on it tears its nodes, namespaces
// and daemons down, and the program says why it stopped. Run by hand, the
// programs come from the build tree this one is in (bench_bin_dir.h).
#include <benchmark/benchmark.h>

#include "common/bench_bin_dir.h"

#include <cstdio>
#include <exception>

int main(int argc, char **argv)
{
    hmbench::default_test_bin_dir();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    int rc = 0;
    try {
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception &e) {
        fprintf(stderr, "%s: stopped, its harness torn down: %s\n", argv[0], e.what());
        rc = 1;
    }
    benchmark::Shutdown();
    return rc;
}
