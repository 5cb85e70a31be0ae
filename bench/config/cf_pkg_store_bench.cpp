// Packages on an offline database, 300 packages of a two-node cluster, each
// with both nodes, one IPv4 subnet and one resource with two criteria.
//
// BM_StoreNewPackages: time to store all 300 new packages in one
// transaction (rolled back after each round).  Counters: "ops" queued,
// "handles" cluster handles opened (one per IPv4 package subnet).
// BM_ChangePackages/k: the 300 packages are stored and committed, then k of
// them change their node order and the whole set is applied again as a
// change.  Counters: "ops" queued, "handles" opened (none: a node order
// needs no release check); k = 0 queues nothing.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "../../tests/config/support/cf_store_sample.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_store.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"

namespace {

constexpr int kPackages = 300;
int handles_opened = 0;

// A cluster handle without nodes: the release check finds no release.
cl_com_handle* counting_handle(cl* c, int, cl_clogh* log) {
  static bool started = cl_com_p_init(0, "cf_pkg_store_bench", nullptr) == 0;
  if (!started) return nullptr;
  handles_opened++;
  return cl_com_create_temporary_cluster(c->cluster.cluster_name, ntohl(c->cluster.cluster_id), log);
}

void add_packages(cl* c) {
  auto* r = cf_append<cf_resource>(c->resources);
  r->resource.resource_id = htonl(3);
  storefx::put(r->resource.name, "/res/3");
  for (int i = 0; i < kPackages; i++) {
    pkg* p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(i + 1);
    storefx::put(p->pkg.pkg_name, "pkg" + std::to_string(i));
    for (uint32_t n = 1; n <= 2; n++) {
      auto* e = cf_append<cf_p_node>(p->nodes);
      e->node.node_id = htonl(n);
      e->node.order = htonl(n);
    }
    cf_append<cf_p_subnet>(p->subnets)->subnet.subnet = htonl(0x0A000000);
    auto* pr = cf_append<cf_p_resource>(p->resources);
    pr->res.resource_id = htonl(3);
    for (int k = 0; k < 2; k++) storefx::put(cf_append<cf_res_crit>(pr->crits)->crit.value1, std::to_string(k));
  }
}

struct Db {
  char dir[64] = "/tmp/cf_pkg_store_bench.XXXXXX";
  std::string file;
  bool ok = false;
  Db() {
    if (mkdtemp(dir) == nullptr) return;
    file = std::string(dir) + "/hxclconfig";
    ok = true;
  }
  ~Db() {
    unlink(file.c_str());
    rmdir(dir);
  }
};

// Stores the cluster (and, with packages, the 300 packages) and commits.
bool seed(const Db& db, bool packages) {
  cl* c = storefx::sample("bench", 42, 2, 1);
  if (packages) add_packages(c);
  cl_config_handle* h = nullptr;
  bool ok = cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr) == 0 &&
            cl_config_begin_transaction(h, nullptr) == 0 && cf_add_cl_in_config(c, h, 1, nullptr) == 0;
  if (ok && packages)
    for (pkg* p : cf_each<pkg>(c->pkgs)) ok = ok && cf_add_pkg_in_config(c, p, h, 2, nullptr) == 0;
  ok = ok && cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr) == 0;
  if (h != nullptr) cl_config_disconnect(&h, nullptr);
  cf_destroy_cluster(&c);
  return ok;
}

// Times storing every package of c in one transaction, aborted each
// round; the queued operations and handles opened of the last round.
template <class Store>
void time_stores(benchmark::State& state, cl* c, cl_config_handle* h, const char* what, Store store, size_t* ops,
                 int* handles) {
  for (auto _ : state) {
    handles_opened = 0;
    if (cl_config_begin_transaction(h, nullptr) != 0) break;
    bool ok = true;
    for (pkg* p : cf_each<pkg>(c->pkgs)) ok = ok && store(p) == 0;
    if (!ok) {
      state.SkipWithError(what);
      break;
    }
    state.PauseTiming();
    *ops = storefx::queued_ops(h).size();
    *handles = handles_opened;
    cl_config_abort_transaction(h, nullptr);
    state.ResumeTiming();
  }
}

void BM_StoreNewPackages(benchmark::State& state) {
  Db db;
  if (!db.ok || !seed(db, false)) {
    state.SkipWithError("seed");
    return;
  }
  cf_pkg_cluster_handle_func = counting_handle;
  cl* c = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
  cl_config_handle* h = nullptr;
  if (c == nullptr || cl_config_connect_local(&h, db.file.c_str(), nullptr) != 0) {
    state.SkipWithError("load");
    return;
  }
  add_packages(c);
  size_t ops = 0;
  int handles = 0;
  time_stores(state, c, h, "store", [&](pkg* p) { return cf_add_pkg_in_config(c, p, h, 2, nullptr); }, &ops,
              &handles);
  cl_config_disconnect(&h, nullptr);
  cf_destroy_cluster(&c);
  cf_pkg_cluster_handle_func = cf_private_get_cluster_handle;
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["handles"] = handles;
}
BENCHMARK(BM_StoreNewPackages)->Unit(benchmark::kMillisecond);

void BM_ChangePackages(benchmark::State& state) {
  int changed = static_cast<int>(state.range(0));
  Db db;
  cf_pkg_cluster_handle_func = counting_handle;
  if (!db.ok || !seed(db, true)) {
    state.SkipWithError("seed");
    return;
  }
  cl* c = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
  cl_config_handle* h = nullptr;
  if (c == nullptr || cf_private_cache_cl(&cdb_cache, c, 1, nullptr) != 0 ||
      cl_config_connect_local(&h, db.file.c_str(), nullptr) != 0) {
    state.SkipWithError("load");
    return;
  }
  int i = 0;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (i++ >= changed) break;
    auto* a = reinterpret_cast<cf_p_node*>(p->nodes.first);
    auto* b = reinterpret_cast<cf_p_node*>(p->nodes.last);
    std::swap(a->node.order, b->node.order);
  }
  size_t ops = 0;
  int handles = 0;
  time_stores(state, c, h, "change", [&](pkg* p) { return cf_store_pkg_in_config(c, nullptr, p, h, 2, nullptr); },
              &ops, &handles);
  cl_config_disconnect(&h, nullptr);
  cf_destroy_cluster(&c);
  cf_clear_cache();
  cf_pkg_cluster_handle_func = cf_private_get_cluster_handle;
  state.counters["ops"] = static_cast<double>(ops);
  state.counters["handles"] = handles;
}
BENCHMARK(BM_ChangePackages)->Arg(0)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace
