// Reading the ASCII cluster configuration file.
//
// BM_ReadClusterFile: without a stored configuration, files of 8, 32 and
// 64 nodes, each node with two interfaces (a heartbeat and a stationary
// address) and a capacity, a quorum server and two monitored subnets.  The
// cost should grow linearly with the number of nodes (the per-line scans
// of the lists read so far are short).  Host names resolve from a table;
// no node is asked.
//
// BM_ReadOverStored: on 4 harness nodes running the real hxcfgd with a
// stored configuration, a 4-node file with 16 interfaces per node and 50
// policy sets, read over (a copy of) the stored record and, for
// comparison, without it; counts the cluster handles each read builds
// (the target: one over the stored nodes, one over the new ones, whatever
// the number of interfaces, addresses and policy sets).  Each round is a
// fresh process on node 0; loading and copying the stored record are not
// timed.  Needs root, like the multi-node tests.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <sstream>
#include <string>

#include "config/model/cf_cluster.h"
#include "config/clfile/cf_clfile.h"
#include "config/discovery/cf_discovery.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_search.h"

namespace {

const cf_clfile_host kHosts[] = {{"qs1", "192.0.2.50"}};

std::string cluster_text(int nodes) {
  std::string s = "CLUSTER_NAME bench\nQS_HOST qs1\nQS_POLLING_INTERVAL 120000000\n"
                  "LOAD_BALANCING ON\n";
  for (int i = 1; i <= nodes; i++) {
    std::string n = std::to_string(i);
    s += "NODE_NAME node" + n + "\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0." + std::to_string(i / 250) + "." +
         std::to_string(i % 250 + 1) + "\n  NETWORK_INTERFACE eth1\n    STATIONARY_IP 10.1." + std::to_string(i / 250) +
         "." + std::to_string(i % 250 + 1) + "\n  CAPACITY_NAME cpu\n  CAPACITY_VALUE 4\n";
  }
  s += "SUBNET 10.0.0.0\n  IP_MONITOR ON\nSUBNET 10.1.0.0\n  IP_MONITOR OFF\n";
  return s;
}

void BM_ReadClusterFile(benchmark::State& state) {
  cf_clfile_set_hosts_for_test(kHosts, 1);
  std::string text = cluster_text(static_cast<int>(state.range(0)));
  char path[] = "/tmp/cluster_file_bench.XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    state.SkipWithError("cannot write the file");
    return;
  }
  close(fd);
  for (auto _ : state) {
    cl* c = nullptr;
    if (cf_read_cluster_file(path, &c, CF_READ_ALL, nullptr) != 0) {
      state.SkipWithError("the file was refused");
      break;
    }
    cf_destroy_cluster(&c);
  }
  unlink(path);
  state.SetComplexityN(state.range(0));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ReadClusterFile)->Arg(8)->Arg(32)->Arg(64)->Complexity(benchmark::oN);

constexpr int kStoredNodes = 4;

std::string stored_file_text(hmtest::TestCluster& c) {
  std::string s = "CLUSTER_NAME c1\n";
  for (int i = 0; i < kStoredNodes; i++) {
    s += "NODE_NAME " + c.hostname(i) + "\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP " + c.addr4(i) + "\n";
    for (int k = 1; k < 16; k++)
      s += "  NETWORK_INTERFACE eth" + std::to_string(k) + "\n    STATIONARY_IP 10." + std::to_string(k) + ".0." +
           std::to_string(i + 1) + "\n";
  }
  for (int p = 0; p < 50; p++)
    s += "USER_NAME user" + std::to_string(p) + "\nUSER_HOST " + c.hostname(p % kStoredNodes) +
         "\nUSER_ROLE monitor\n";
  return s;
}

struct StoredBed {
  std::unique_ptr<hmtest::TestCluster> cluster;
  bool ok = false;
};

StoredBed& stored_bed() {
  static StoredBed b;
  if (b.cluster == nullptr) {
    b.cluster = std::make_unique<hmtest::TestCluster>(kStoredNodes);
    try {
      for (int i = 0; i < kStoredNodes; i++) hmtest::start_member_cfgd(*b.cluster, i, {0, 1, 2, 3});
      b.ok = true;
    } catch (const std::exception&) {
      b.ok = false;
    }
  }
  return b;
}

// One round on node 0: "<over s> <plain s> <handles over> <handles plain>",
// or a failure text.
std::string timed_reads(hmtest::TestCluster& c, const std::string& text) {
  return hmtest::run_command_client(
      c, 0, "cluster_file_bench", 0,
      [&] {
        using clock = std::chrono::steady_clock;
        char* names[] = {const_cast<char*>("c1")};
        cl_com_search(0, nullptr, 0, names, 1, nullptr);
        cl_com_handle* clh = cl_com_open_cluster("c1", nullptr, nullptr);
        cl* stored = nullptr;
        if (clh == nullptr || cf_get_cluster(clh, &stored, CF_GET_NO_MEMBER_TIMEOUT, nullptr) != 0)
          return std::string("no stored configuration");
        cl_com_close_cluster(clh);
        char path[] = "/tmp/cluster_file_bench.XXXXXX";
        int fd = mkstemp(path);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
          return std::string("cannot write the file");
        close(fd);
        cl* old = nullptr;
        if (cf_duplicate_cluster(stored, &old, nullptr) != 0) return std::string("no copy");
        cf_destroy_cluster(&stored);
        size_t h0 = cf_clfile_handles_built();
        auto t0 = clock::now();
        int rc1 = cf_read_cluster_file(path, &old, CF_READ_ALL, nullptr);
        auto t1 = clock::now();
        size_t h1 = cf_clfile_handles_built();
        cl* plain = nullptr;
        int rc2 = cf_read_cluster_file(path, &plain, CF_READ_ALL, nullptr);
        auto t2 = clock::now();
        size_t h2 = cf_clfile_handles_built();
        unlink(path);
        cf_destroy_cluster(&old);
        if (plain != nullptr) cf_destroy_cluster(&plain);
        if (rc1 != 0 || rc2 != 0) return std::string("a read failed");
        std::ostringstream s;
        s << std::chrono::duration<double>(t1 - t0).count() << " " << std::chrono::duration<double>(t2 - t1).count()
          << " " << (h1 - h0) << " " << (h2 - h1);
        return s.str();
      },
      std::chrono::seconds(180));
}

void BM_ReadOverStored(benchmark::State& state) {
  StoredBed& b = stored_bed();
  if (!b.ok) {
    state.SkipWithError("the configuration daemons did not start");
    return;
  }
  std::string text = stored_file_text(*b.cluster);
  double plain_total = 0, handles_over = 0, handles_plain = 0;
  int runs = 0;
  for (auto _ : state) {
    std::string got = timed_reads(*b.cluster, text);
    double over = -1, plain = -1, ho = -1, hp = -1;
    std::istringstream(got) >> over >> plain >> ho >> hp;
    if (over < 0 || plain < 0) {
      state.SkipWithError(("the timed reads failed: " + got).c_str());
      break;
    }
    plain_total += plain;
    handles_over += ho;
    handles_plain += hp;
    runs++;
    state.SetIterationTime(over);
  }
  state.counters["plain_ms"] = runs > 0 ? 1000 * plain_total / runs : 0;
  state.counters["handles_over"] = runs > 0 ? handles_over / runs : 0;
  state.counters["handles_plain"] = runs > 0 ? handles_plain / runs : 0;
}
BENCHMARK(BM_ReadOverStored)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
