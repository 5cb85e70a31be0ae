// Package validation by the master control script on four harness nodes
// (real hxcfgd on each): one package on all four whose service module
// script sleeps 1 s and records its own run time. Each run times, from a
// client on node 0, the environment file written to the four nodes (one
// node after the other), the one parallel run of the master control script
// on all of them, and the removal of the file, and compares the run with
// the slowest node's own script time: the run should stay within 1.3 times
// of it, which it cannot when the nodes are asked one after the other.
//
// HM_BENCH_RUNS runs (5). Prints each run and min / median / max.
// Needs root; run by hand: build/bench/e2e_pkg_validate_bench
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include "common/run_stats.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_fixture.h"
#include "e2e/support/harness.h"
#include "e2e/support/node_client.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

using hmtest::TestCluster;
constexpr int kNodes = 4;

double now_mono() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

int bench_runs() {
  int runs = getenv("HM_BENCH_RUNS") ? atoi(getenv("HM_BENCH_RUNS")) : 5;
  return runs > 0 ? runs : 5;
}

bool put(const std::string& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  return chmod(path.c_str(), mode) == 0 && chown(path.c_str(), 0, 0) == 0;
}

// The shipped master control script and a service module script that
// sleeps 1 s and writes its own run time (microseconds) to <dir>/t.<host>.
bool place_scripts(TestCluster& c, const std::string& dir) {
  std::string scripts = c.hmconf(0) + "/scripts";
  std::error_code ec;
  std::filesystem::create_directories(scripts + "/mscripts", ec);
  std::filesystem::create_directories(scripts + "/hm", ec);
  for (const std::string& d : {scripts, scripts + "/mscripts", scripts + "/hm"})
    if (chmod(d.c_str(), 0755) != 0) return false;
  std::string body =
      hmtest::slurp(hmtest::shipped_modules_dir() + "/../scripts/mscripts/master_control_script.sh");
  return !body.empty() && put(scripts + "/mscripts/master_control_script.sh", body, 0755) &&
         put(scripts + "/hm/service.sh",
             "#!/bin/bash\nstart=$(date +%s%N)\nsleep 1\nend=$(date +%s%N)\n"
             "echo $(( (end - start) / 1000 )) > '" + dir + "/t.'$(hostname)\nexit 0\n",
             0755);
}

void BM_ValidateOnFourNodes(benchmark::State& state) {
  const int runs = bench_runs();
  for (auto _ : state) {
    TestCluster c(kNodes);
    std::vector<int> members;
    for (int i = 0; i < kNodes; i++) members.push_back(i);
    for (int i = 0; i < kNodes; i++) hmtest::start_member_cfgd(c, i, members);
    const std::string dir = c.node_dir(0) + "/bench";
    std::filesystem::create_directories(dir);
    if (!place_scripts(c, dir)) {
      state.SkipWithError("cannot place the scripts");
      return;
    }
    const std::string mcs = c.hmconf(0) + "/scripts/mscripts/master_control_script.sh";
    std::vector<double> writes, validations, removals, slowest, ratios;
    for (int r = 0; r < runs; r++) {
      for (int n = 0; n < kNodes; n++) unlink((dir + "/t." + c.hostname(n)).c_str());
      std::string out = hmtest::run_command_client(c, 0, "pkg_validate_bench", 0, [&] {
        cl* cl_rec = fx::new_cluster(7, "c1");
        for (int i = 0; i < kNodes; i++) fx::add_node(cl_rec, uint32_t(i + 1), c.hostname(i).c_str());
        pkg* p = fx::add_pkg(cl_rec, 1, "pkg1", BCONFIG_PKG_MODULAR);
        for (uint32_t id = 1; id <= kNodes; id++) fx::add_pkg_node(p, id, id);
        snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "%s", mcs.c_str());
        p->attributes = yo_map_create();
        yo_map_set(p->attributes, "package_name", yo_string_create("pkg1"));
        yo* mods = yo_map_set(p->attributes, "module_name", yo_list_create());
        yo_list_append(mods, yo_string_create("hm/service"));
        char* text = cf_package_config_to_shell_env(p->attributes, nullptr, 0, nullptr, nullptr);
        double t0 = now_mono();
        char* file = create_upcc_env_file(cl_rec, p, text, nullptr);
        double t1 = now_mono();
        int rc = file != nullptr ? run_master_control_script(cl_rec, p, file, nullptr, 0, 0, 0, nullptr) : -1;
        double t2 = now_mono();
        if (file != nullptr) delete_upcc_env_file(cl_rec, p, file, 0, nullptr);
        double t3 = now_mono();
        hm_free(file);
        hm_free(text);
        fx::free_cluster(cl_rec);
        char buf[128];
        snprintf(buf, sizeof buf, "rc=%d %.6f %.6f %.6f", rc, t1 - t0, t2 - t1, t3 - t2);
        return std::string(buf);
      });
      int rc = -1;
      double w = 0, v = 0, d = 0;
      if (sscanf(out.c_str(), "rc=%d %lf %lf %lf", &rc, &w, &v, &d) != 4 || rc != 0) {
        state.SkipWithError(("the validation failed: " + out).c_str());
        return;
      }
      double slow = 0;
      for (int n = 0; n < kNodes; n++) slow = std::max(slow, atof(hmtest::slurp(dir + "/t." + c.hostname(n)).c_str()) / 1e6);
      writes.push_back(w);
      validations.push_back(v);
      removals.push_back(d);
      slowest.push_back(slow);
      ratios.push_back(slow > 0 ? v / slow : 0);
      printf("run %d: file to %d nodes %.3f s, validation %.3f s, slowest node's script %.3f s (%.2fx), removal %.3f s\n",
             r + 1, kNodes, w, v, slow, slow > 0 ? v / slow : 0, d);
    }
    hmbench::print_stats("file writes (sequential)", writes, 26);
    hmbench::print_stats("validation (parallel)", validations, 26);
    hmbench::print_stats("slowest node's script", slowest, 26);
    hmbench::print_stats("removal", removals, 26);
    printf("  validation / slowest node: median %.2fx (target at most 1.3x)\n", hmbench::median(ratios));
  }
}
BENCHMARK(BM_ValidateOnFourNodes)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
