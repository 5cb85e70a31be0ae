// What does one daemon log call cost when its mask is off (the common case
// of detailed levels) and when it writes a line to the local file?
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "utils/core/cl_dlog.h"

namespace {

void start_once()
{
    static bool started = false;
    if (started)
        return;
    started = true;
    cl_log_use_syslog = 0;
    cl_log_mutex_init();
    cl_log_init("cl_dlog_bench");
    clog_global_max_level = INT_MAX;
}

void BM_LogMaskOff(benchmark::State &state)
{
    start_once();
    memset(cl_log_modules, 0, sizeof cl_log_modules);
    for (auto _ : state)
        cl_log(CL_LOG_ACTION | 5, CL_MOD_PKG, "package %s state %d\n", "pkg1", 3);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LogMaskOff);

void BM_LogMaskOnToFile(benchmark::State &state)
{
    start_once();
    char path[] = "/tmp/cl_dlog_bench.XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    int saved = dup(STDERR_FILENO);
    cl_set_local_log_flag(1);
    cl_set_log_file(path);
    cl_set_log((0x5f << 16) | 0x7f, CL_MOD_PKG);
    for (auto _ : state)
        cl_log(CL_LOG_ACTION | 5, CL_MOD_PKG, "package %s state %d\n", "pkg1", 3);
    state.SetItemsProcessed(state.iterations());
    cl_set_log_file(nullptr);
    memset(cl_log_modules, 0, sizeof cl_log_modules);
    dup2(saved, STDERR_FILENO);
    close(saved);
    unlink(path);
}
BENCHMARK(BM_LogMaskOnToFile);

} // namespace
