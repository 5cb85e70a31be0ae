// The output of the master control script as the validation run receives
// it from the nodes.  The input's first byte chooses the run's modes
// (structured output, verbose, verification mode, level 2, the cluster's PR
// mode); the rest is split at NUL bytes into one output per node (at most
// eight), each led by a byte whose low bit is the node's exit status.  The
// outputs go through the run (logging, the PR_mode line removal, counting,
// the structured records, the two derived attributes) over recording node
// operations, then through the parser directly, and every line through the
// legacy keyword check and through the disk-group tool's output reader (in
// pieces of at most 159 characters, as the tool's output is read; the
// package holds the disk groups dg01 and dg02).  Whatever a node printed,
// nothing may crash, leak, read past a length or stop the process.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_rexec.h"
#include "config/model/cf_yo_view.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

struct node_answer {
  int status;
  std::string text;
};
std::vector<node_answer> g_answers;

int no_write(cl*, const char*, const char*, const char*, size_t, cl_clogh*) { return 0; }

int answer(cl*, const char* const*, int, char* const argv[], char* const[], int, cmd_output** out, int* out_count,
           cl_clogh*) {
  bool rm = std::string(argv[0]) == "/bin/rm";
  size_t n = rm ? 0 : g_answers.size();
  *out = static_cast<cmd_output*>(hm_alloc(sizeof(cmd_output) * (n > 0 ? n : 1)));
  for (size_t i = 0; i < n; i++) {
    cmd_output& o = (*out)[i];
    o.node_id = int(i + 1);
    o.status = g_answers[i].status;
    // The output exactly as long as it came, without a NUL behind it.
    o.output_length = int(g_answers[i].text.size());
    o.output = o.output_length > 0 ? static_cast<char*>(hm_alloc(size_t(o.output_length))) : nullptr;
    if (o.output != nullptr) memcpy(o.output, g_answers[i].text.data(), size_t(o.output_length));
  }
  *out_count = int(n);
  return 0;
}

cl* make_cluster(size_t nodes, bool pr_enabled) {
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  pkg* p = cf_append<pkg>(c->pkgs);
  p->pkg.pkg_id = htonl(1);
  snprintf(p->pkg.pkg_name, sizeof p->pkg.pkg_name, "pkg1");
  snprintf(p->pkg.run_script, sizeof p->pkg.run_script, "/etc/hxcluster/scripts/mscripts/master_control_script.sh");
  p->pkg.flags = htonl(BCONFIG_PKG_MODULAR | BCONFIG_PKG_NODE_FAIL_FAST);
  p->attributes = yo_map_create();
  yo* dgs = yo_map_set(p->attributes, "vxvm_dg", yo_list_create());
  yo_list_append(dgs, yo_string_create("dg01"));
  yo_list_append(dgs, yo_string_create("dg02"));
  for (size_t i = 0; i < nodes; i++) {
    cf_node* n = cf_append<cf_node>(c->nodes);
    n->node.node_id = htonl(uint32_t(i + 1));
    snprintf(n->node.node_name, sizeof n->node.node_name, "node-%zu", i + 1);
    cf_p_node* pn = cf_append<cf_p_node>(p->nodes);
    pn->node.node_id = htonl(uint32_t(i + 1));
  }
  if (pr_enabled) cf_set_pr_mode(c, "pr_enabled");
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  cl_clog_suspend_global_output();
  static const cf_mcs_node_ops ops = {no_write, answer, nullptr};
  cf_set_mcs_node_ops_for_test(&ops);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  uint8_t modes = data[0];
  g_answers.clear();
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  for (size_t at = 0; at <= rest.size() && g_answers.size() < 8;) {
    size_t z = rest.find('\0', at);
    std::string seg = rest.substr(at, z == std::string::npos ? std::string::npos : z - at);
    node_answer a{0, ""};
    if (!seg.empty()) {
      a.status = seg[0] & 1;
      a.text = seg.substr(1);
    }
    g_answers.push_back(a);
    if (z == std::string::npos) break;
    at = z + 1;
  }
  zoption = modes & 1;
  cl* c = make_cluster(g_answers.size(), (modes & 16) != 0);
  pkg* p = cf_each<pkg>(c->pkgs).begin().operator*();
  run_master_control_script(c, p, "/var/tmp/f", nullptr, (modes >> 2) & 1, (modes >> 1) & 1, (modes & 8) ? 2 : 0,
                            nullptr);
  for (const node_answer& a : g_answers) {
    parse_script_output(a.text.data(), int(a.text.size()), p, "node-1");
    print_message_without_pr(a.text.data(), int(a.text.size()), nullptr);
  }
  // Every line through the legacy keyword check, one package per node.
  for (const node_answer& a : g_answers) {
    cl_var_buf buf{};
    size_t at = 0;
    int line_no = 0;
    while (at < a.text.size()) {
      size_t nl = a.text.find('\n', at);
      std::string line = a.text.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      at = nl == std::string::npos ? a.text.size() : nl + 1;
      size_t blank = line.find(' ');
      std::string key = line.substr(0, blank);
      std::string value = blank == std::string::npos ? "" : line.substr(blank + 1);
      cf_private_add_package_env(c, p, &buf, key.c_str(), value.c_str(), ++line_no, nullptr);
    }
    cl_free_var_buf(&buf);
  }
  // Every line through the disk-group output reader.
  for (const node_answer& a : g_answers) {
    for (size_t at = 0; at < a.text.size();) {
      size_t nl = a.text.find('\n', at);
      size_t end = nl == std::string::npos ? a.text.size() : nl + 1;
      if (end - at > 159) end = at + 159;
      std::string piece = a.text.substr(at, end - at);
      at = end;
      char dg[160];
      int is_error = 0;
      get_dg_name(piece.c_str(), dg, sizeof dg, &is_error);
      get_pkg_name(c, piece.c_str(), nullptr);
    }
  }
  zoption = 0;
  cf_destroy_cluster(&c);
  return 0;
}
