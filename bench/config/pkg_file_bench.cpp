// Package files read and taken into a cluster record: 300 files of the
// shipped modules (parse, then transpose into one record; the scripts'
// check on the nodes replaced, as no node runs here), and one file of 100
// against one of 1,000 service groups, whose ratio should stay near 10.
// Needs root, for the owner the module checks want.
#include <arpa/inet.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "fuzz/config/module_world.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

namespace {

std::string g_root;

// The world of the shipped modules, the scripts' check on the nodes
// replaced.
void set_up() {
  if (!g_root.empty()) return;
  g_root = hmworld::module_world("pkg_file_bench");
  cf_set_validate_scripts_for_test([](cl*, pkg*, cl_clogh*) { return 0; });
}

std::string package_file(const std::string& name, int services) {
  std::string path = g_root + "/" + name + "_" + std::to_string(services) + ".conf";
  std::ofstream f(path);
  f << "package_name " << name << "\n"
    << "module_name hm/basic\nmodule_version 1\nmodule_name hm/failover\nmodule_version 1\n"
    << "module_name hm/service\nmodule_version 1\nmodule_name hm/volume_group\nmodule_version 1\n"
    << "node_name node1\nnode_name node2\nrun_script_timeout 300\n";
  for (int i = 0; i < services; i++)
    f << "service_name s" << i << "\nservice_cmd /usr/bin/app --instance " << i << "\nservice_restart 3\n";
  f << "vg vg_" << name << "\n";
  return path;
}

cl* new_cluster() {
  auto* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  for (int i = 1; i <= 2; i++) {
    cf_node* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(static_cast<uint32_t>(i));
    snprintf(n->node.node_name, sizeof n->node.node_name, "node%d", i);
    n->config_message_version = 33;
  }
  return c;
}

// Parse and transpose one file into c; false on failure.
bool read_one(cl* c, const std::string& path) {
  cl* scratch = static_cast<cl*>(hm_alloc(sizeof(cl)));
  rest_api_cl = scratch;
  config_value* root = nullptr;
  bool ok = cf_parse_package_file(path.c_str(), &root, nullptr, nullptr, 1, nullptr) == 0 &&
            transpose_pkg_into_cl(c, root, 1, path.c_str(), 0, nullptr) == 0;
  cf_delete_config_value(root);
  rest_api_cl = nullptr;
  rest_api_pkg = nullptr;
  cf_destroy_cluster(&scratch);
  return ok;
}

void BM_ThreeHundredPackages(benchmark::State& state) {
  set_up();
  std::vector<std::string> files;
  for (int i = 0; i < 300; i++) files.push_back(package_file("pkg" + std::to_string(i), 2));
  for (auto _ : state) {
    cl* c = new_cluster();
    for (const std::string& f : files)
      if (!read_one(c, f)) {
        state.SkipWithError("a package file was refused");
        break;
      }
    cf_destroy_cluster(&c);
  }
  state.SetItemsProcessed(state.iterations() * 300);
}
BENCHMARK(BM_ThreeHundredPackages)->Unit(benchmark::kMillisecond);

void BM_ServiceGroups(benchmark::State& state) {
  set_up();
  std::string f = package_file("big", static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cl* c = new_cluster();
    if (!read_one(c, f)) state.SkipWithError("the package file was refused");
    cf_destroy_cluster(&c);
  }
}
BENCHMARK(BM_ServiceGroups)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
