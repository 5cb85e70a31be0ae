// Reading the line format back (cf_lines_to_cl): a 64-node cluster view,
// as cf_cl_to_lines writes it, followed by 300 or 600 packages in
// hand-written package lines, each with 4 nodes, 4 services (each with its
// node lines), 2 dependencies on earlier packages and 2 weights.  The
// question: do the reader's lookups (nodes by name for every node child,
// the package list for every dependee) keep reading linear in the
// packages?  Target: 600 packages read within 2.2 times the time of 300.
//
// The text is built once per size; each iteration reads it into a new
// record and destroys it.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_unline.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

constexpr int kNodes = 64;
constexpr int kInterfaces = 4;

std::string node_name(int i) {
  char b[16];
  snprintf(b, sizeof b, "node%02d", i);
  return b;
}

// The 64-node view of a record built here.
std::string cluster_view() {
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
    snprintf(n->node.node_name, sizeof n->node.node_name, "%s", node_name(i).c_str());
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
      net->net.ip_addr = htonl(0x0a000000u | (static_cast<uint32_t>(k) << 16) | static_cast<uint32_t>(i));
      net->net.netmask = htonl(0xffff0000u);
      net->net.subnet = htonl(0x0a000000u | (static_cast<uint32_t>(k) << 16));
    }
    auto* cap = cf_append<cf_weight>(n->capacities);
    cap->name = hm_strdup("mem");
    cap->value = hm_strdup("1000");
  }
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  cf_cl_to_lines(c, CF_LINES_STATUS, &vb);
  std::string text = cl_get_var_buf_str(&vb);
  cl_free_var_buf(&vb);
  cf_destroy_cluster(&c);
  return text;
}

std::string package_lines(int packages) {
  std::string s;
  char b[256];
  for (int i = 1; i <= packages; i++) {
    std::string p = "package:pkg" + std::to_string(i) + "|";
    s += p + "name=pkg" + std::to_string(i) + "\n" + p + "id=" + std::to_string(i) + "\n";
    s += p + "type=failover\n" + p + "status=up\n" + p + "owner=" + node_name(1 + i % kNodes) + "\n";
    for (int k = 0; k < 4; k++) {
      std::string n = p + "node:" + node_name(1 + (i + k) % kNodes) + "|";
      snprintf(b, sizeof b, "%sname=%s\n%sorder=%d\n%sstatus=up\n%sswitching=enabled\n", n.c_str(),
               node_name(1 + (i + k) % kNodes).c_str(), n.c_str(), k + 1, n.c_str(), n.c_str());
      s += b;
    }
    for (int k = 0; k < 4; k++) {
      std::string sv = p + "service:svc" + std::to_string(k) + "|";
      s += sv + "name=svc" + std::to_string(k) + "\n" + sv + "command=/usr/bin/app -n " + std::to_string(k) + "\n";
      s += sv + "restart=none\n" + sv + "halt_timeout=300\n";
      for (int m = 0; m < 2; m++) {
        std::string sn = sv + "node:" + node_name(1 + (i + m) % kNodes) + "|";
        s += sn + "status=up\n" + sn + "restart_count=0\n";
      }
    }
    for (int d = 1; d <= 2; d++) {
      int other = i - d >= 1 ? i - d : packages - d + 1;
      std::string dp = p + "dependency:dep" + std::to_string(d) + "|";
      s += dp + "name=dep" + std::to_string(d) + "\n" + dp + "condition=pkg" + std::to_string(other) + " = up\n";
      s += dp + "location=same_node\n";
    }
    for (const char* w : {"mem", "cpu"}) {
      std::string wp = p + "weight:" + w + "|";
      s += wp + "name=" + w + "\n" + wp + "value=3\n";
    }
  }
  return s;
}

void BM_ReadLines(benchmark::State& state) {
  cl_clog_suspend_global_output();
  const std::string text = cluster_view() + package_lines(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    cl* c = nullptr;
    if (cf_lines_to_cl(text.c_str(), nullptr, &c, nullptr) != 0 || c == nullptr) {
      state.SkipWithError("the text did not read");
      break;
    }
    benchmark::DoNotOptimize(c);
    cf_destroy_cluster(&c);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ReadLines)->Arg(300)->Arg(600)->Unit(benchmark::kMillisecond);
