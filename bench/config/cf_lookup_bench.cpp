// Lookups by name and id on a cluster record of 64 nodes and 300 packages
// (each with 4 node entries): the linear scans the lookups use, measured at
// the first, middle and last element so that callers in loops can judge the
// cost (a whole-record walk calling a lookup per package is 300 times the
// "last" figure).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_list.h"

namespace {

constexpr uint32_t kNodes = 64;
constexpr uint32_t kPkgs = 300;

struct record {
  cl c{};
  record() {
    for (uint32_t i = 1; i <= kNodes; i++) {
      auto* n = static_cast<cf_node*>(cl_list_add(&c.nodes, sizeof(cf_node)));
      n->node.node_id = htonl(i);
      snprintf(n->node.node_name, sizeof n->node.node_name, "node%03u", i);
    }
    for (uint32_t i = 1; i <= kPkgs; i++) {
      auto* p = static_cast<pkg*>(cl_list_add(&c.pkgs, sizeof(pkg)));
      p->pkg.pkg_id = htonl(i);
      snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "package%03u", i);
      for (uint32_t k = 0; k < 4; k++) {
        auto* pn = static_cast<cf_p_node*>(cl_list_add(&p->nodes, sizeof(cf_p_node)));
        pn->node.node_id = htonl((i + k) % kNodes + 1);
        pn->node.order = htonl(k + 1);
      }
    }
  }
  ~record() {
    for (pkg* p : cf_each<pkg>(c.pkgs)) cl_list_delete_deep(&p->nodes);
    cl_list_delete_deep(&c.pkgs);
    cl_list_delete_deep(&c.nodes);
  }
};

record& rec() {
  static record r;
  return r;
}

// Argument: which element is looked for (1 = first, then middle and last).
void BM_node_by_id(benchmark::State& s) {
  uint32_t id = static_cast<uint32_t>(s.range(0));
  for (auto _ : s) benchmark::DoNotOptimize(cf_lookup_node(&rec().c, id));
}
BENCHMARK(BM_node_by_id)->Arg(1)->Arg(kNodes / 2)->Arg(kNodes);

void BM_node_by_name(benchmark::State& s) {
  char name[16];
  snprintf(name, sizeof name, "node%03u", static_cast<unsigned>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(cf_lookup_node_by_name(&rec().c, name));
}
BENCHMARK(BM_node_by_name)->Arg(1)->Arg(kNodes / 2)->Arg(kNodes);

void BM_package_by_id(benchmark::State& s) {
  uint32_t id = static_cast<uint32_t>(s.range(0));
  for (auto _ : s) benchmark::DoNotOptimize(cf_lookup_package(&rec().c, id));
}
BENCHMARK(BM_package_by_id)->Arg(1)->Arg(kPkgs / 2)->Arg(kPkgs);

void BM_package_by_name(benchmark::State& s) {
  char name[16];
  snprintf(name, sizeof name, "package%03u", static_cast<unsigned>(s.range(0)));
  for (auto _ : s) benchmark::DoNotOptimize(cf_lookup_package_by_name(&rec().c, name));
}
BENCHMARK(BM_package_by_name)->Arg(1)->Arg(kPkgs / 2)->Arg(kPkgs);

// A caller in a loop: every package resolving each of its node entries.
void BM_all_package_nodes(benchmark::State& s) {
  for (auto _ : s) {
    for (pkg* p : cf_each<pkg>(rec().c.pkgs))
      for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes))
        benchmark::DoNotOptimize(cf_lookup_node(&rec().c, ntohl(pn->node.node_id)));
  }
}
BENCHMARK(BM_all_package_nodes);

// Every package by name once: the quadratic pattern of a walk that looks
// each package up again.
void BM_every_package_by_name(benchmark::State& s) {
  for (auto _ : s)
    for (pkg* p : cf_each<pkg>(rec().c.pkgs))
      benchmark::DoNotOptimize(cf_lookup_package_by_name(&rec().c, p->pkg.pkg_name));
}
BENCHMARK(BM_every_package_by_name);

}  // namespace
