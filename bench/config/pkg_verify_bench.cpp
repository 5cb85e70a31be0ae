// The package verification of a whole configuration (cf_verify_all_packages,
// the placement simulation off) at 300 and 600 packages of 30 services and
// 5 UP dependencies each, on 8 nodes.  The question: does it stay well under
// a second at 300 packages, and grow no faster than the quadratic checks
// allow (600 within 4.5 times 300)?  Its quadratic parts are the name and
// id walk and the priority walk over the other packages, and the service
// name search, one pass over the cluster's services per package.
//
// The nodes are flagged unreachable, so no control script is looked for on
// a node: the figure is the verification's own work.  Every package has a
// unique priority and its dependencies point at earlier packages (no
// cycle), so the run passes and reports nothing; the record is built once
// per size and verified again in every iteration (a run clears its own
// marks first).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr int kNodes = 8, kServices = 30, kDeps = 5;

template <size_t N>
void put(char (&field)[N], const std::string& text) {
  snprintf(field, N, "%s", text.c_str());
}

cl* build(int packages) {
  cl* c = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  c->cluster.cluster_id = htonl(7);
  put(c->cluster.cluster_name, "big");
  c->cluster.max_configured_packages = htonl(uint32_t(packages + 10));
  for (int i = 1; i <= kNodes; i++) {
    auto* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(uint32_t(i));
    put(n->node.node_name, "node" + std::to_string(i));
    n->flags = CF_NODE_EXPIRED;
  }
  for (int k = 1; k <= packages; k++) {
    auto* p = cf_append<pkg>(c->pkgs);
    p->pkg.pkg_id = htonl(uint32_t(k));
    put(p->pkg.pkg_name, "pkg" + std::to_string(k));
    p->pkg.priority = htonl(uint32_t(k));
    p->pkg.halt_script_timeout = htonl(0);
    p->current_owner = CF_PKG_NO_OWNER;
    for (int j = 0; j < 4; j++) {
      auto* pn = cf_append<cf_p_node>(p->nodes);
      pn->node.node_id = htonl(uint32_t((k + j - 1) % kNodes + 1));
      pn->node.order = htonl(uint32_t(j + 1));
    }
    for (int s = 1; s <= kServices; s++) {
      auto* sv = cf_append<cf_p_service>(p->services);
      sv->service.service_id = htonl(uint32_t(s));
      put(sv->service.service_name, "svc_" + std::to_string(k) + "_" + std::to_string(s));
      sv->service.halt_timeout = htonl(10);
    }
    for (int d = 1; d <= kDeps && k - d >= 1; d++) {
      auto* dep = cf_append<cf_p_dep>(p->deps);
      dep->dep.pkg_id = htonl(uint32_t(k - d));
      dep->dep.flags = htonl(BCONFIG_DEP_ANY_NODE);
      dep->name = hm_strdup(("dep" + std::to_string(d)).c_str());
    }
  }
  return c;
}

void BM_VerifyAllPackages(benchmark::State& state) {
  clog_global_max_level = -1;
  const int packages = int(state.range(0));
  cl* c = build(packages);
  for (auto _ : state) {
    int rc = cf_verify_all_packages(c, nullptr, CF_VERIFY_PKG_MODE_VERIFY, CF_VERIFY_PKG_NO_SIMULATION, nullptr, 0,
                                    nullptr);
    if (rc != 0) {
      state.SkipWithError("the configuration did not pass");
      break;
    }
    benchmark::DoNotOptimize(rc);
  }
  state.counters["packages"] = packages;
  cf_destroy_cluster(&c);
}
BENCHMARK(BM_VerifyAllPackages)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);

}  // namespace
