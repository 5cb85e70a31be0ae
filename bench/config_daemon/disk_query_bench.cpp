// The disk query's work per device on real loop devices (1, 16 and 64 in
// one request; time per disk should stay flat), and the volume-use check
// of one device. Needs root: the loop devices are made and detached here.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "config/daemon/cfgd_storage.h"
#include "config/daemon/io_vol.h"
#include "config/support/loop_device.h"
#include "utils/core/cl_log.h"

namespace {

std::vector<std::unique_ptr<hmtest::LoopDevice>> &devices(size_t n)
{
    static std::vector<std::unique_ptr<hmtest::LoopDevice>> all;
    while (all.size() < n)
        all.push_back(std::make_unique<hmtest::LoopDevice>(1 << 20));
    return all;
}

void BM_DiskInfoQuery(benchmark::State &state)
{
    clog_global_max_level = -1;
    size_t n = size_t(state.range(0));
    auto &devs = devices(n);
    std::vector<cfgd_diskd> disks(n);
    for (size_t i = 0; i < n; i++)
        memcpy(disks[i].data() + DISKD_PATH, devs[i]->path().c_str(), devs[i]->path().size());
    for (auto _ : state) {
        std::vector<cfgd_diskd> copy = disks;
        disk_info_query(&copy, 0);
        benchmark::DoNotOptimize(copy.data());
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_DiskInfoQuery)->Arg(1)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);

void BM_VolumeUse(benchmark::State &state)
{
    setenv("BLKID_FILE", "/dev/null", 1);
    auto &devs = devices(1);
    int fd = open(devs[0]->path().c_str(), O_RDONLY | O_DIRECT);
    for (auto _ : state) {
        int error = 0;
        benchmark::DoNotOptimize(io_vol_get_use(fd, devs[0]->path().c_str(), &error, nullptr));
    }
    close(fd);
}
BENCHMARK(BM_VolumeUse)->Unit(benchmark::kMicrosecond);

} // namespace
