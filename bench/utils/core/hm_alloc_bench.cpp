// What the tracking convention costs with tracking off: hm_alloc/hm_free
// against calloc/free, and a bracketed call against a plain one.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "utils/core/hm_alloc.h"

static void BM_CallocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = calloc(1, 64);
        benchmark::DoNotOptimize(p);
        free(p);
    }
}
BENCHMARK(BM_CallocFree);

static void BM_HmAllocFree(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = hm_alloc(64);
        benchmark::DoNotOptimize(p);
        hm_free(p);
    }
}
BENCHMARK(BM_HmAllocFree);

static void BM_BracketedAlloc(benchmark::State &state)
{
    for (auto _ : state) {
        void *p = HM_TRACK_CALL(hm_alloc(64));
        benchmark::DoNotOptimize(p);
        hm_free(p);
    }
}
BENCHMARK(BM_BracketedAlloc);
