// Time and allocations of loading a whole cluster record from its database
// file (cf_create_cl_from_cdb_file) for 2, 16 and 64 nodes and 10, 100 and
// 300 packages: reading and checking the image, the subtree lookup, the
// walk, the links, the views and freeing the record.  Counter "allocs" is
// the number of malloc/calloc/realloc calls per load, counted by wrappers
// of this program.  BM_OpenDatabaseOnly times the engine's share alone.
//
// Databases are written once per size through the client
// (tests/config/support/cf_cdb_builder.h) into a temporary directory.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "../../tests/config/support/cf_cdb_builder.h"
#include "config/model/cf_create_cl.h"

extern "C" void* __libc_malloc(size_t);
extern "C" void* __libc_calloc(size_t, size_t);
extern "C" void* __libc_realloc(void*, size_t);

namespace {

std::atomic<long> g_allocs{0};

}  // namespace

extern "C" void* malloc(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t m) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(n, m);
}
extern "C" void* realloc(void* p, size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(p, n);
}

namespace {

std::string g_dir;

void remove_dir() {
  std::string cmd = "rm -rf '" + g_dir + "'";
  if (system(cmd.c_str()) != 0) fprintf(stderr, "could not remove %s\n", g_dir.c_str());
}

// A temporary directory for the databases, removed when the program ends.
const std::string& dir() {
  static const std::string& d = [] {
    char t[] = "/tmp/cf_create_cl_bench.XXXXXX";
    if (mkdtemp(t) == nullptr) abort();
    g_dir = t;
    atexit(remove_dir);
    return std::cref(g_dir);
  }();
  return d;
}

// The database file of a size, written on first use.
std::string database(int nodes, int pkgs) {
  static std::map<std::pair<int, int>, std::string> files;
  auto key = std::make_pair(nodes, pkgs);
  auto it = files.find(key);
  if (it != files.end()) return it->second;
  std::string file = dir() + "/db_" + std::to_string(nodes) + "_" + std::to_string(pkgs);
  if (cdbfx::generate_cluster(file, nodes, pkgs) != 0) abort();
  return files[key] = file;
}

void BM_LoadCluster(benchmark::State& state) {
  int nodes = static_cast<int>(state.range(0));
  int pkgs = static_cast<int>(state.range(1));
  std::string file = database(nodes, pkgs);
  long allocs = 0;
  for (auto _ : state) {
    long before = g_allocs.load(std::memory_order_relaxed);
    cl* c = cf_create_cl_from_cdb_file(file.c_str(), nullptr);
    if (c == nullptr) {
      state.SkipWithError("load failed");
      break;
    }
    cf_destroy_cluster(&c);
    allocs = g_allocs.load(std::memory_order_relaxed) - before;
  }
  state.counters["allocs"] = static_cast<double>(allocs);
}

// Only opening and closing the database (reading the file, checking the
// image, building the engine's tree): the part of a load that is not the
// loader's own.
void BM_OpenDatabaseOnly(benchmark::State& state) {
  std::string file = database(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    cl_config_handle* h = nullptr;
    if (cl_config_connect_local(&h, file.c_str(), nullptr) != 0) {
      state.SkipWithError("open failed");
      break;
    }
    cl_config_disconnect(&h, nullptr);
  }
}

}  // namespace

BENCHMARK(BM_OpenDatabaseOnly)
    ->ArgsProduct({{2, 64}, {10, 300}})
    ->ArgNames({"nodes", "pkgs"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadCluster)
    ->ArgsProduct({{2, 16, 64}, {10, 100, 300}})
    ->ArgNames({"nodes", "pkgs"})
    ->Unit(benchmark::kMillisecond);
