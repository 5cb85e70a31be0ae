// The structured error printer over a cluster whose packages each carry 50
// error and warning records, spread over every named type and subtype and
// a few unnamed ones (shown under Miscellaneous), with texts of 60 to 200
// characters.  The question: does the printed text grow linearly with the
// records?  Target: 300 packages take at most 11 times as long as 30.
//
// Each iteration prints into a fresh buffer and frees it, as a command
// prints once at its end; the records and their cluster are built once per
// size.  A record is a 4 KiB block, so 300 packages hold 61 MB of records,
// more than the caches, where 30 hold 6 MB: BM_Print leaves them as the
// previous iteration left them (warm for the small case only), BM_PrintCold
// sweeps the caches before each iteration (outside the timing), as a
// command meets its records after its other work.
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/clfile/cf_clfile.h"
#include "config/verify/cf_verify.h"

namespace {

constexpr int kRecordsPerPackage = 50;

cl* build_cluster(int packages) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "bench");
  for (int i = 0; i < packages; i++) {
    pkg* p = static_cast<pkg*>(cl_list_add(&c->pkgs, sizeof(pkg)));
    snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg%03d", i);
    for (int k = 0; k < kRecordsPerPackage; k++) {
      // Types 1-10 and subtypes 0-27: mostly named, some not.
      int type = 1 + (k * 7 + i) % 10;
      int subtype = (k * 11 + i) % 28;
      std::string text = "record " + std::to_string(k) + " of package " + std::to_string(i) + ": " +
                         std::string(static_cast<size_t>(40 + (k * 37) % 140), 'x') + "\nsecond line";
      cl_list* list = &p->lists[k % 4 == 0 ? CF_PKG_WARNINGS : CF_PKG_ERRORS];
      auto* e = static_cast<err_warn_entry*>(cl_list_add(list, sizeof(err_warn_entry)));
      cf_populate_pkg_error_warning(e, type, subtype, text.data());
    }
  }
  return c;
}

// Touches a block larger than the caches.
void sweep_caches() {
  static std::vector<unsigned char> block(256u << 20);
  for (size_t i = 0; i < block.size(); i += 64) block[i]++;
  benchmark::DoNotOptimize(block.data());
}

void print(benchmark::State& state, bool cold) {
  int packages = static_cast<int>(state.range(0));
  cl* c = build_cluster(packages);
  cf_populate_cmd_misc_error("one command error");
  size_t bytes = 0;
  for (auto _ : state) {
    if (cold) {
      state.PauseTiming();
      sweep_caches();
      state.ResumeTiming();
    }
    cl_var_buf vb;
    cl_init_var_buf(&vb, "++++++++++++++++++++++++++\n");
    cf_print_errors_and_warnings_to_lines(c, &vb);
    bytes = cl_get_var_buf_length(&vb);
    benchmark::DoNotOptimize(cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
  }
  state.counters["records"] = packages * kRecordsPerPackage;
  state.counters["bytes"] = static_cast<double>(bytes);
  state.SetItemsProcessed(state.iterations() * packages * kRecordsPerPackage);
  cf_destroy_cluster(&c);
  cf_reset_structured_output_for_test();
}

void BM_Print(benchmark::State& state) { print(state, false); }
void BM_PrintCold(benchmark::State& state) { print(state, true); }

BENCHMARK(BM_Print)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrintCold)->Arg(30)->Arg(300)->Unit(benchmark::kMillisecond);

}  // namespace
