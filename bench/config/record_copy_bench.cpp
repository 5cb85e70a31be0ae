// The record copy and destructors at the largest size a cluster takes: 64
// nodes of 30 interfaces each (the first with an address on the one
// subnet) and 300 packages of 10 services on four nodes each.  The
// question: is keeping a cached copy (cf_duplicate_cluster then
// cf_destroy_cluster) cheap beside loading the record from its database
// file (BM_LoadFromFile, the floor), and what does removing one node
// (cf_destroy_node) cost?
//
// Argument "nets": 30 puts interface k of every node on bridged net k (64
// members each); 1 puts all 1920 interfaces on one bridged net, where every
// interface's peer list names the 1919 others (3.7 million entries that the
// load builds and a copy carries: allocation-bound either way).
//
// The databases are written once per shape through the client
// (cdbfx::Builder) into a temporary directory.  The heap is kept between
// iterations (no trimming), as a long-running process keeps it: otherwise
// every iteration pays the kernel for zeroing the pages of a re-grown heap
// (a quarter of a copy's time), which is not the copy's own work.
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "../../tests/config/support/cf_cdb_builder.h"
#include "config/model/cf_create_cl.h"
#include "config/verify/cf_verify.h"

namespace {

constexpr int kNodes = 64, kInterfaces = 30, kPackages = 300, kServices = 10;

std::string g_dir;

const int g_keep_heap = mallopt(M_TRIM_THRESHOLD, 512 << 20);

void remove_dir() {
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
}

const std::string& dir() {
  static const std::string d = [] {
    char t[] = "/tmp/record_copy_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) abort();
    g_dir = t;
    atexit(remove_dir);
    return g_dir;
  }();
  return d;
}

std::string database(int nets) {
  static std::string files[2];
  std::string& file = files[nets == 1 ? 0 : 1];
  if (file.empty()) {
    std::string f = dir() + "/db" + std::to_string(nets);
    cdbfx::Builder b(f);
    b.cluster(7, "big");
    b.subnet("10.1.0.0", "255.255.0.0");
    b.polling_target("10.1.0.0", "10.1.255.1");
    for (int i = 1; i <= kNodes; i++) {
      std::string n = "node" + std::to_string(i);
      b.node(n, i);
      for (int k = 1; k <= kInterfaces; k++) b.lan(n, "lan" + std::to_string(k), k, nets == 1 ? 1 : k);
      b.ip(n, 1, "10.1.0." + std::to_string(i), "255.255.0.0", BCONFIG_HB_NET);
    }
    for (int k = 1; k <= kPackages; k++) {
      std::string p = "pkg" + std::to_string(k);
      b.pkg(p, k);
      for (int j = 0; j < 4; j++) {
        int node = (k + j - 1) % kNodes + 1;
        b.pkg_node(p, "node" + std::to_string(node), node, j + 1);
      }
      for (int s = 1; s <= kServices; s++) b.pkg_service(p, "svc" + std::to_string(s), s);
    }
    if (b.commit() != 0) abort();
    file = f;
  }
  return file;
}

cl* load(int nets) {
  cl* c = cf_create_cl_from_cdb_file(database(nets).c_str(), nullptr);
  if (c == nullptr) abort();
  return c;
}

void BM_LoadFromFile(benchmark::State& state) {
  int nets = static_cast<int>(state.range(0));
  database(nets);
  for (auto _ : state) {
    cl* c = load(nets);
    state.PauseTiming();
    cf_destroy_cluster(&c);
    state.ResumeTiming();
  }
}

void BM_CopyAndDestroy(benchmark::State& state) {
  cl* src = load(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cl* copy = nullptr;
    if (cf_duplicate_cluster(src, &copy, nullptr) != 0) {
      state.SkipWithError("copy failed");
      break;
    }
    cf_destroy_cluster(&copy);
  }
  cf_destroy_cluster(&src);
}

// One node of the middle of the list, with its interfaces, peer entries
// and package entries.
void BM_DestroyNode(benchmark::State& state) {
  cl* src = load(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    cl* copy = nullptr;
    if (cf_duplicate_cluster(src, &copy, nullptr) != 0) {
      state.SkipWithError("copy failed");
      break;
    }
    state.ResumeTiming();
    if (cf_destroy_node(&copy, "node32", nullptr) != 0) state.SkipWithError("node removal failed");
    state.PauseTiming();
    cf_destroy_cluster(&copy);
    state.ResumeTiming();
  }
  cf_destroy_cluster(&src);
}

}  // namespace

BENCHMARK(BM_LoadFromFile)->ArgName("nets")->Arg(30)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CopyAndDestroy)->ArgName("nets")->Arg(30)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DestroyNode)->ArgName("nets")->Arg(30)->Arg(1)->Unit(benchmark::kMicrosecond);
