// The package configuration file writer: a modular package of 100 and one
// of 1,000 service groups written at comment levels 0 and 2 (the module
// files read, the attribute map searched attribute by attribute, the file
// replaced whole).  The time of 1,000 service groups should stay within 11
// times that of 100.  Needs root, for the owner the module checks want.
#include <arpa/inet.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "fuzz/config/module_world.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

// A package record holding the attribute map of a package file with that
// many services (each with its command, restarts and halt time-out).
pkg* package(const std::string& root, int services) {
  std::string path = root + "/pkg_" + std::to_string(services) + ".conf";
  {
    std::ofstream f(path);
    f << "package_name big\n"
      << "module_name hm/basic\nmodule_version 1\nmodule_name hm/failover\nmodule_version 1\n"
      << "module_name hm/service\nmodule_version 1\nmodule_name hm/volume_group\nmodule_version 1\n"
      << "module_name hm/pev\nmodule_version 1\n"
      << "node_name node1\nnode_name node2\nrun_script_timeout 300\nvg vg01\npev_site east\n";
    for (int i = 0; i < services; i++)
      f << "service_name s" << i << "\nservice_cmd /usr/bin/app --instance " << i
        << "\nservice_restart 3\nservice_halt_timeout 30\n";
  }
  config_value* tree = nullptr;
  if (cf_parse_package_file(path.c_str(), &tree, nullptr, nullptr, 1, nullptr) != 0) return nullptr;
  auto* p = static_cast<pkg*>(hm_alloc(sizeof(pkg)));
  p->pkg.flags = htonl(BCONFIG_PKG_MODULAR);
  cf_save_pkg_config(tree, p);
  cf_delete_config_value(tree);
  return p;
}

void BM_WritePackage(benchmark::State& state) {
  const std::string& root = hmworld::module_world("pkg_write_bench");
  int services = static_cast<int>(state.range(0));
  int level = static_cast<int>(state.range(1));
  pkg* p = package(root, services);
  if (p == nullptr) {
    state.SkipWithError("the package file was refused");
    return;
  }
  std::string out = root + "/out.conf";
  for (auto _ : state)
    if (cf_write_package_file(out.c_str(), level, nullptr, p, nullptr) != 0) {
      state.SkipWithError("the package file was not written");
      break;
    }
  state.counters["services"] = services;
  yo_delete(&p->attributes);
  hm_free(p);
}
BENCHMARK(BM_WritePackage)
    ->ArgNames({"services", "level"})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->Args({100, 2})
    ->Args({1000, 2})
    ->Unit(benchmark::kMillisecond);

}  // namespace
