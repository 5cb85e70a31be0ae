// What the benchmarks of runs on harness nodes share: the wall clock their
// log time stamps are compared with, the monotonic clock of spans timed
// in one process, the number of runs asked for, and the min / median / max
// line of a series of runs.
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <vector>

namespace hmbench {

// Seconds since the epoch, as the daemons' log lines count them.
inline double now_wall()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// Seconds of the monotonic clock, for spans measured in one process.
inline double now_mono()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

// $HM_BENCH_RUNS, or dflt when it is unset or outside 1..100.
inline int bench_runs(int dflt)
{
    const char *v = getenv("HM_BENCH_RUNS");
    int runs = v != nullptr ? atoi(v) : dflt;
    return runs < 1 || runs > 100 ? dflt : runs;
}

inline double median(std::vector<double> v)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// "  <what> min … median … max …" in seconds; nothing for no runs. width
// pads the label so that the columns of one benchmark line up.
inline void print_stats(const char *what, const std::vector<double> &v, int width = 10)
{
    if (v.empty())
        return;
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    printf("  %-*s min %6.3f s  median %6.3f s  max %6.3f s\n", width, what, *lo, median(v), *hi);
}

} // namespace hmbench
