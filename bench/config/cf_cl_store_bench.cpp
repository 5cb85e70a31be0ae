// Time of storing a whole new cluster (cf_add_cl_in_config, create mode)
// into an empty offline database for 2, 16 and 64 nodes with 4 interfaces
// each, every interface a peer of its namesake on every other node.
// Counters: "ops" operations queued per store, "objects" objects created,
// "ns_per_op" time per queued operation (flat when the store is linear in
// what it writes).  The transaction is rolled back after each store.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "../../tests/config/support/cf_store_sample.h"
#include "config/model/cf_store.h"

namespace {

void BM_StoreNewCluster(benchmark::State& state) {
  int nodes = static_cast<int>(state.range(0));
  char tmpl[] = "/tmp/cf_cl_store_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    state.SkipWithError("mkdtemp");
    return;
  }
  std::string file = std::string(tmpl) + "/hxclconfig";
  cl* c = storefx::sample("bench", 42, nodes, 4);
  cl_config_handle* h = nullptr;
  if (cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr) != 0) {
    state.SkipWithError("connect");
    return;
  }
  // The store completes the yo map in place: each round starts from the
  // map as the file reader builds it.
  yo* pristine = yo_duplicate(c->cluster_config);
  size_t ops = 0, objects = 0;
  for (auto _ : state) {
    state.PauseTiming();
    yo_delete(&c->cluster_config);
    c->cluster_config = yo_duplicate(pristine);
    state.ResumeTiming();
    if (cl_config_begin_transaction(h, nullptr) != 0 || cf_add_cl_in_config(c, h, 1, nullptr) != 0) {
      state.SkipWithError("store");
      break;
    }
    state.PauseTiming();
    auto q = storefx::queued_ops(h);
    ops = q.size();
    objects = 0;
    for (const auto& o : q) objects += o.kind == CDB_OP_CREATE;
    cl_config_abort_transaction(h, nullptr);
    state.ResumeTiming();
  }
  cl_config_disconnect(&h, nullptr);
  yo_delete(&pristine);
  cf_destroy_cluster(&c);
  unlink(file.c_str());
  rmdir(tmpl);
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["objects"] = static_cast<double>(objects);
  state.counters["ns_per_op"] = benchmark::Counter(static_cast<double>(ops),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_StoreNewCluster)->Arg(2)->Arg(16)->Arg(64)->Unit(benchmark::kMicrosecond);
