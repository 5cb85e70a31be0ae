// The address and storage checks across packages (cf_verify_all_package_network
// and the volume-group and file-system part of cf_verify_all_package_storage)
// over 150, 300 and 600 new packages of 4 relocatable addresses, 4 volume
// groups and 4 file systems on them, on 8 nodes.  The question: does twice
// the packages cost at most 2.5 times as much (no walk over every pair of
// packages), and do the findings still come in the order of a walk over
// the packages in list order?
//
// Every tenth package shares its first address and its first volume group
// with the next one; every twentieth of those pairs is mutually exclusive
// and so exempt.  Each iteration checks that exactly the expected findings
// were logged, in the expected order (else the benchmark stops with an
// error).
#include <arpa/inet.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

constexpr int kNodes = 8, kEach = 4;

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

std::string addr(int k, int j) {
  return "10." + std::to_string(k / 200) + "." + std::to_string(k % 200) + "." + std::to_string(j + 1);
}
std::string vg(int k, int j) { return "vg_" + std::to_string(k) + "_" + std::to_string(j); }

bool shares_with_next(int k, int packages) { return k >= 1 && k % 10 == 0 && k < packages; }
bool exempt(int k) { return k % 200 == 0; }

cl* build(int packages, std::vector<std::string>* expected) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  c->cluster.cluster_id = htonl(7);
  put(c->cluster.cluster_name, "big");
  for (int i = 1; i <= kNodes; i++) {
    auto* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(uint32_t(i));
    put(n->node.node_name, "node" + std::to_string(i));
  }
  std::vector<std::string> net, storage;
  for (int k = 1; k <= packages; k++) {
    auto* p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(uint32_t(k));
    put(p->pkg.pkg_name, "pkg" + std::to_string(k));
    p->pkg.flags = htonl(BCONFIG_PKG_MODULAR);
    p->flags = CF_PKG_NEW;
    p->current_owner = CF_PKG_NO_OWNER;
    for (int j = 0; j < 2; j++) {
      auto* pn = cf_append<cf_p_node>(p->nodes);
      pn->node.node_id = htonl(uint32_t((k + j - 1) % kNodes + 1));
      pn->node.order = htonl(uint32_t(j + 1));
    }
    // The previous package's shared values stand first here, as in its file.
    const bool shared = shares_with_next(k - 1, packages);
    const int owner = shared ? k - 1 : k;
    p->attributes = yo_map_create();
    yo* subnets = yo_map_set(p->attributes, "ip_subnet", yo_list_create());
    yo* entry = yo_map_create();
    yo_set_string(entry, "ip_subnet", ("10." + std::to_string(k / 200) + ".0.0").c_str());
    yo* addrs = yo_map_set(entry, "ip_address", yo_list_create());
    yo_list_append(subnets, entry);
    yo* vgs = yo_map_set(p->attributes, "vg", yo_list_create());
    yo* fss = yo_map_set(p->attributes, "fs_name", yo_list_create());
    for (int j = 0; j < kEach; j++) {
      const int from = j == 0 ? owner : k;
      yo_list_append(addrs, yo_string_create(addr(from, j).c_str()));
      yo_list_append(vgs, yo_string_create(vg(from, j).c_str()));
      yo* fs = yo_map_create();
      yo_set_string(fs, "fs_name", ("/dev/" + vg(from, j) + "/lv" + std::to_string(k)).c_str());
      yo_set_string(fs, "fs_type", "ext4");
      yo_list_append(fss, fs);
    }
    if (shared) {
      const std::string a = "pkg" + std::to_string(k - 1), b = "pkg" + std::to_string(k);
      if (exempt(k - 1)) {
        auto* prev = reinterpret_cast<pkg*>(p->link.prev);
        auto* d = cf_append<cf_p_dep>(prev->deps);
        d->dep.pkg_id = htonl(uint32_t(k));
        d->dep.flags = htonl(BCONFIG_DEP_DOWN | BCONFIG_DEP_ALL_NODES);
        d->name = hm_strdup(b.c_str());
      } else {
        net.push_back("ERROR: IP address " + addr(k - 1, 0) + " cannot be configured in packages " + b + " and " + a +
                      " unless both packages have mutually exclusive package dependencies configured for each "
                      "other.\n");
        storage.push_back("ERROR: Attribute vg " + vg(k - 1, 0) + " cannot be configured in packages " + b + " and " +
                          a + " unless both packages have mutually exclusive package dependencies configured for each "
                          "other.\n");
      }
    }
  }
  expected->insert(expected->end(), storage.begin(), storage.end());
  expected->insert(expected->end(), net.begin(), net.end());
  return c;
}

void collect(void* data, int category, int, int, const char* format, va_list ap) {
  if (category != CL_LOG_EXTERNAL_ERROR) return;
  char text[1024];
  vsnprintf(text, sizeof text, format, ap);
  static_cast<std::vector<std::string>*>(data)->push_back(text);
}

// which: 1 the storage checks, 2 the address check, 3 both.
void run(benchmark::State& state, int which) {
  clog_global_max_level = -1;
  const int packages = int(state.range(0));
  std::vector<std::string> expected, got;
  cl* c = build(packages, &expected);
  const size_t half = expected.size() / 2;  // storage findings first
  if (which == 1) expected.resize(half);
  if (which == 2) expected.erase(expected.begin(), expected.begin() + long(half));
  cl_clogh log{};
  log.own_data = &got;
  log.write = collect;
  for (auto _ : state) {
    got.clear();
    int rc = 0;
    if (which & 1) rc += cf_verify_all_package_storage(c, CF_STORAGE_CHECK_VGS, nullptr, &log);
    if (which & 2) rc += cf_verify_all_package_network(c, &log);
    if (rc != (which == 3 ? -2 : -1) || got != expected) {
      state.SkipWithError("the findings are not the expected ones in the expected order");
      break;
    }
    benchmark::DoNotOptimize(rc);
  }
  state.counters["packages"] = packages;
  state.counters["findings"] = double(expected.size());
  cf_destroy_cluster(&c);
}

void BM_CrossPackageChecks(benchmark::State& state) { run(state, 3); }
void BM_StorageChecks(benchmark::State& state) { run(state, 1); }
void BM_AddressCheck(benchmark::State& state) { run(state, 2); }
BENCHMARK(BM_CrossPackageChecks)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StorageChecks)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddressCheck)->Arg(150)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
