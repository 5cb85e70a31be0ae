// How much a read of the safety-timer clock costs: every timer check and
// every interrupted hm_select reads it once per turn of the select loop.
#include <benchmark/benchmark.h>

#include "utils/linux/deadman.h"

static void BM_DeviceClockRead(benchmark::State &state)
{
    tsb now;
    cl_kepd_query_current_time(&now); // opens the device outside the loop
    for (auto _ : state) {
        cl_kepd_query_current_time(&now);
        benchmark::DoNotOptimize(now);
    }
}
BENCHMARK(BM_DeviceClockRead);
