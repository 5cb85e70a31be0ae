// The cluster view in the line format (cf_cl_to_lines with status lines)
// of 64 nodes, each with 4 interfaces and 4 capacities, over 300 and 3,000
// packages that carry a weight for every capacity.  The question: does the
// capacity load, a pass over every package for each capacity of each node,
// keep the view linear in the packages?  Target: 3,000 packages take at
// most 11 times as long as 300.
//
// Each package may run on 4 nodes and runs on one of them; it carries 2
// services with an entry per node, 2 dependencies on other packages, a
// relocatable address and, as a modular package, an attribute map of 12
// entries (a volume-group list, a file system, its services' group).  The
// records are built once per size and each iteration writes into a fresh
// buffer, as a command prints once.  BM_ClusterViewWithoutPackages writes
// the same records with CF_LINES_NO_PACKAGES: the difference is the cost of
// the package objects, which must stay linear too (a dependency names its
// package by id, so a lookup per dependency over all packages would not).
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

constexpr int kNodes = 64;
constexpr int kInterfaces = 4;
constexpr const char* kCapacities[] = {"cpu", "mem", "io", "licences"};

void add_weight(cl_list& list, const char* name, const char* value) {
  auto* w = cf_append<cf_weight>(list);
  w->name = hm_strdup(name);
  w->value = hm_strdup(value);
}

cl* build_cluster(int packages) {
  cl* c = cf_append<cl>(cls);
  c->cluster.cluster_id = htonl(17);
  c->cluster.membership_version = htonl(4);
  snprintf(c->cluster.cluster_name, sizeof c->cluster.cluster_name, "bench");
  c->flags = CF_CL_UP | CF_CL_SUMMARY_OK;
  c->coordinator_id = 1;
  c->cluster_config = yo_map_create();
  yo_set_string(c->cluster_config, "member_timeout", "14.000000000");
  for (int i = 1; i <= kNodes; i++) {
    auto* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(static_cast<uint32_t>(i));
    snprintf(n->node.node_name, sizeof n->node.node_name, "node%02d", i);
    n->flags = CF_NODE_UP | CF_NODE_SUMMARY_OK;
    snprintf(n->hm_version, sizeof n->hm_version, "A.12.00.00");
    snprintf(n->os_release, sizeof n->os_release, "Linux");
    snprintf(n->arch, sizeof n->arch, "x86_64");
    for (int k = 1; k <= kInterfaces; k++) {
      auto* net = cf_append<cf_net>(n->nets);
      net->net.if_id = htonl(static_cast<uint32_t>(k));
      snprintf(net->net.if_name, sizeof net->net.if_name, "eth%d", k - 1);
      net->net.type = htonl(1);
      net->net.mac_addr_length = htonl(6);
      for (int b = 0; b < 6; b++) net->net.hw_addr[b] = static_cast<unsigned char>(i * 16 + k + b);
      net->net.ip_addr = htonl(0x0a000000u | static_cast<uint32_t>(k << 16) | static_cast<uint32_t>(i));
      net->net.netmask = htonl(0xffff0000u);
      net->net.subnet = htonl(0x0a000000u | static_cast<uint32_t>(k << 16));
      net->net.ip_flags = htonl(BCONFIG_IP_PRIMARY | (k == 1 ? BCONFIG_HB_NET : 0u));
      net->status = CF_NET_STATUS_UP;
    }
    for (const char* cap : kCapacities) add_weight(n->capacities, cap, "1000");
  }
  for (int p = 0; p < packages; p++) {
    auto* pk = cf_append<pkg>(c->pkgs);
    pk->pkg.pkg_id = htonl(static_cast<uint32_t>(p + 1));
    snprintf(pk->pkg.pkg_name, sizeof pk->pkg.pkg_name, "pkg%04d", p);
    pk->flags = 0x4;
    for (int k = 0; k < 4; k++) {
      auto* e = cf_append<cf_p_node>(pk->nodes);
      e->node.node_id = htonl(static_cast<uint32_t>((p + k * 16) % kNodes + 1));
      e->node.order = htonl(static_cast<uint32_t>(k + 1));
      e->flags = k == 0 ? 0x4u | 0x40u : 0x2u | 0x40u;
    }
    for (const char* cap : kCapacities) add_weight(pk->weights, cap, "0.5");
    pk->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_AUTO_RUN);
    yo* services = yo_list_create();
    for (int k = 0; k < 2; k++) {
      auto* s = cf_append<cf_p_service>(pk->services);
      s->service.service_id = htonl(static_cast<uint32_t>(k + 1));
      snprintf(s->service.service_name, sizeof s->service.service_name, "svc%d", k);
      for (cf_p_node* e : cf_each<cf_p_node>(pk->nodes)) {
        auto* d = cf_append<cf_noded>(s->nodeds);
        d->node_id = ntohl(e->node.node_id);
        d->status = 2;
        d->word3 = 1000u + static_cast<uint32_t>(p);
      }
      yo* instance = yo_map_create();
      yo_map_set(instance, "service_name", yo_string_create(s->service.service_name));
      yo_map_set(instance, "service_cmd", yo_string_create("/opt/app/bin/serve --config /etc/app.conf"));
      yo_map_set(instance, "service_restart", yo_string_create("3"));
      yo_list_append(services, instance);
    }
    for (int k = 1; k <= 2 && packages > 2; k++) {
      auto* d = cf_append<cf_p_dep>(pk->deps);
      d->dep.pkg_id = htonl(static_cast<uint32_t>((p + k * 7) % packages + 1));
      d->dep.flags = htonl(BCONFIG_DEP_SAME_NODE);
      char name[16];
      snprintf(name, sizeof name, "dep%d", k);
      d->name = hm_strdup(name);
    }
    auto* ip = cf_append<cf_p_ip_addr>(pk->ip_addrs);
    ip->addr = htonl(0x0a010000u | static_cast<uint32_t>(p));
    yo* a = yo_map_create();
    yo_map_set(a, "package_name", yo_string_create(pk->pkg.pkg_name));
    yo_map_set(a, "service_name", services);
    yo* vgs = yo_map_set(a, "vg", yo_list_create());
    for (const char* vg : {"vg01", "vg02"}) yo_list_append(vgs, yo_string_create(vg));
    yo_map_set(a, "vgchange_cmd", yo_string_create("vgchange -a e"));
    yo* fs = yo_map_create();
    yo_map_set(fs, "fs_name", yo_string_create("/dev/vg01/lvol1"));
    yo_map_set(fs, "fs_server", yo_string_create("\"\""));
    yo_map_set(fs, "fs_directory", yo_string_create("/srv/data"));
    for (const char* k : {"fs_type", "fs_mount_opt", "fs_umount_opt", "fs_fsck_opt"})
      yo_map_set(fs, k, yo_string_create("-"));
    yo* fss = yo_map_set(a, "fs_name", yo_list_create());
    yo_list_append(fss, fs);
    for (const char* k : {"concurrent_vgchange_operations", "enable_threaded_vgchange", "fs_umount_retry_count",
                          "fs_mount_retry_count", "kill_processes_accessing_raw_devices", "pev_app_mode"})
      yo_map_set(a, k, yo_string_create("1"));
    pk->attributes = a;
  }
  return c;
}

void view(benchmark::State& state, int flags) {
  int packages = static_cast<int>(state.range(0));
  cl* c = build_cluster(packages);
  size_t bytes = 0;
  for (auto _ : state) {
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    cf_cl_to_lines(c, flags, &vb);
    bytes = cl_get_var_buf_length(&vb);
    benchmark::DoNotOptimize(cl_get_var_buf_str(&vb));
    cl_free_var_buf(&vb);
  }
  state.counters["packages"] = packages;
  state.counters["bytes"] = static_cast<double>(bytes);
  cf_destroy_cluster(&c);
}

void BM_ClusterView(benchmark::State& state) { view(state, CF_LINES_STATUS); }
void BM_ClusterViewWithoutPackages(benchmark::State& state) { view(state, CF_LINES_STATUS | CF_LINES_NO_PACKAGES); }

BENCHMARK(BM_ClusterView)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ClusterViewWithoutPackages)->Arg(300)->Arg(3000)->Unit(benchmark::kMillisecond);

}  // namespace
