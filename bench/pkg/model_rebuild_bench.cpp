// The coordinator's placement model rebuilt after a configuration commit,
// in process, run by hand: 300 modular failover packages on three nodes
// (as the online change benchmark's database), the database in memory with
// the in-daemon mode of the configuration calls, as in the cluster daemon.
// BM_Rebuild is what a commit that changed one package does to the model:
// the old one destroyed, a new one built from the records (the weights of
// the 299 packages the change did not touch as last read), every
// dependency result published. BM_RebuildReadingAll is the same with
// every package's weights read again (the build of a reformation);
// BM_BuildOnly is that build alone.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include "config/support/cdb_file_fixture.h"
#include "daemon/support/daemon_loop.h"
#include "pe/pe.h"
#include "pkg/pm_coord.h"
#include "pkg/support/pm_world.h"

namespace {

constexpr int kPackages = 300;

struct World {
    World()
    {
        hmtest::daemon_loop_setup();
        std::vector<hmtest::PmPkgSpec> specs;
        for (int i = 1; i <= kPackages; i++)
            specs.push_back({"pkg" + std::to_string(i), uint32_t(i), P_FAILOVER_TYPE | P_UPCC, {{1, 1}, {2, 2}, {3, 3}}, ""});
        db = std::make_unique<hmtest::PmDb>(specs);
        mem = std::make_unique<fx::InDaemonDb>(db->db.file);
        if (!db->ok || !mem->ok)
            abort();
        if (pm_init(0, kPackages) != 0)
            abort();
        hmtest::pm_make_coordinator();
        hmtest::pm_set_members({{1, 1}, {2, 1}, {3, 1}});
        pm_setup_pe_handle();
        if (pm_pe_handle == nullptr)
            abort();
    }
    ~World()
    {
        pm_reset();
        mem.reset();
    }
    hmtest::PmRecorder rec;
    std::unique_ptr<hmtest::PmDb> db;
    std::unique_ptr<fx::InDaemonDb> mem;
};

void BM_Rebuild(benchmark::State &state)
{
    World w;
    pm_package *changed = pm_find_pkg(1);
    for (auto _ : state) {
        pm_forget_pkg_weights(changed);
        pm_destroy_pe_handle();
        pm_setup_pe_handle_after_change();
        pm_update_all_package_dependency_status();
    }
}
BENCHMARK(BM_Rebuild)->Unit(benchmark::kMicrosecond);

void BM_RebuildReadingAll(benchmark::State &state)
{
    World w;
    for (auto _ : state) {
        pm_forget_all_pkg_weights();
        pm_destroy_pe_handle();
        pm_setup_pe_handle();
        pm_update_all_package_dependency_status();
    }
}
BENCHMARK(BM_RebuildReadingAll)->Unit(benchmark::kMicrosecond);

void BM_BuildOnly(benchmark::State &state)
{
    World w;
    for (auto _ : state) {
        pe_handle *h = pm_setup_pe_handle2();
        benchmark::DoNotOptimize(h);
        pe_destroy_handle(h, nullptr);
    }
}
BENCHMARK(BM_BuildOnly)->Unit(benchmark::kMicrosecond);

} // namespace
