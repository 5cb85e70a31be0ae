// The package's environment file on its nodes and the runs of package
// scripts there (see cf_pkg_env_file.h).
//
// The environment file carries the package's configuration, so it lives no
// longer than a caller needs it: its name ends in a random suffix (nobody
// guesses it ahead), the daemons write it beside its place and rename it
// there (a link planted at the name is replaced, never followed), and a
// failed write removes it again from every node it already reached.
// Callers that only validate remove it after the run.
#include "config/model/cf_pkg_env_file.h"

#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_rexec.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

constexpr const char* kEnvFileBase = "/var/tmp/master_control_script_env";
constexpr size_t kEnvFileNameMax = 821;
constexpr int kMaxNodes = 64;

// The node operations, real or a test's.
int default_write(cl* c, const char* node, const char* path, const char* text, size_t len, cl_clogh* log);
int default_exec(cl* c, const char* const* names, int count, char* const argv[], char* const envp[], int timeout_s,
                 cmd_output** out, int* out_count, cl_clogh* log);
int default_write_all(cl* c, const char* const* names, int count, const char* path, const char* text, size_t len,
                      cl_clogh* log);
const cf_mcs_node_ops kDefaultOps = {default_write, default_exec, default_write_all};
cf_mcs_node_ops ops = kDefaultOps;

bool all_nodes(const pkg* p) { return (ntohl(p->pkg.flags) & BCONFIG_PKG_ALL_NODES) != 0; }

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }
std::string node_name(const cf_node* n) { return field(n->node.node_name, sizeof n->node.node_name); }
std::string pkg_name(const pkg* p) { return field(p->pkg.pkg_name, sizeof p->pkg.pkg_name); }

// The package's nodes as the run addresses them: its node list in order,
// or every cluster node for a package of all nodes.
std::vector<cf_node*> package_nodes(cl* c, pkg* p) {
  std::vector<cf_node*> out;
  if (all_nodes(p)) {
    for (cf_node* n : cf_each<cf_node>(c->nodes)) out.push_back(n);
    return out;
  }
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
    if (n != nullptr) out.push_back(n);
  }
  return out;
}

// The environment file's mode and owner: root's alone.
cf_file_attr env_file_attr() {
  cf_file_attr attr{};
  attr.mode = S_IFREG | 0600;
  attr.uid = 0;
  attr.gid = 0;
  return attr;
}

int default_write(cl* c, const char* node, const char* path, const char* text, size_t len, cl_clogh* log) {
  const char* names[] = {node};
  cl_com_handle* ch = cf_private_get_cluster_handle2(c, names, 1, 0, log);
  if (ch == nullptr) return CF_MCS_NO_HANDLE;
  cl_com_handle* nh = cl_com_open_node(ch, node, nullptr, log);
  if (nh == nullptr) {
    cl_com_close_cluster(ch);
    return CF_MCS_NO_HANDLE;
  }
  const cf_file_attr attr = env_file_attr();
  int rc = cf_mem_to_remote_file(nh, path, text, len, &attr, log);
  cl_com_close_node(nh);
  cl_com_close_cluster(ch);
  return rc == 0 ? 0 : -1;
}

// One handle of the named nodes and one write request to all of them, the
// replies awaited together.
int default_write_all(cl* c, const char* const* names, int count, const char* path, const char* text, size_t len,
                      cl_clogh* log) {
  cl_com_handle* ch = cf_private_get_cluster_handle2(c, names, count, 0, log);
  if (ch == nullptr) return CF_MCS_NO_HANDLE;
  const cf_file_attr attr = env_file_attr();
  int rc = cf_mem_to_remote_file(ch, path, text, len, &attr, log);
  cl_com_close_cluster(ch);
  return rc == 0 ? 0 : -1;
}

int default_exec(cl* c, const char* const* names, int count, char* const argv[], char* const envp[], int timeout_s,
                 cmd_output** out, int* out_count, cl_clogh* log) {
  return cf_rexec_cmd(c, names, count, argv[0], argv, envp, CF_REXEC_WAIT, out, out_count, 0, nullptr, timeout_s,
                      log);
}

// "/bin/rm <path>..." on the named nodes (none named: every node); each
// node's failure logged for every path. force: "/bin/rm -f", for nodes
// that may not hold the file.
void remove_on_nodes(cl* c, const std::vector<std::string>& nodes, const std::vector<std::string>& paths, bool force,
                     cl_clogh* log) {
  std::vector<const char*> names;
  for (const std::string& n : nodes) names.push_back(n.c_str());
  std::vector<std::string> words = {"/bin/rm"};
  if (force) words.emplace_back("-f");
  words.insert(words.end(), paths.begin(), paths.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  cmd_output* out = nullptr;
  int count = 0;
  if (ops.exec(c, names.empty() ? nullptr : names.data(), int(names.size()), argv.data(), nullptr, 0, &out, &count,
               log) != 0) {
    for (const std::string& path : paths)
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Failed to remove %s.\n", path.c_str());
    return;
  }
  bool all_ok = true;
  for (int i = 0; i < count; i++) {
    if (out[i].status == 0) continue;
    all_ok = false;
    cf_node* n = cf_lookup_node(c, uint32_t(out[i].node_id));
    for (const std::string& path : paths)
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Node %s Failed to remove %s.\n",
              n != nullptr ? node_name(n).c_str() : "(unknown)", path.c_str());
  }
  if (all_ok)
    for (const std::string& path : paths)
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "Successfully removed %s.\n", path.c_str());
  cf_free_cmd_output(&out, count);
}

// The nodes a removal of p's files addresses: the package nodes whose
// flags share a bit with node_mask (all for 0), each logged for every
// path; none (every cluster node) for a package of all nodes.
std::vector<std::string> removal_nodes(cl* c, pkg* p, uint32_t node_mask, const std::vector<std::string>& paths,
                                       cl_clogh* log) {
  std::vector<std::string> names;
  if (all_nodes(p)) return names;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
    if (node_mask != 0 && (pn->flags & node_mask) == 0) continue;
    cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
    if (n == nullptr || int(names.size()) >= kMaxNodes) continue;
    for (const std::string& path : paths)
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "removing %s from %s.\n", path.c_str(), node_name(n).c_str());
    names.push_back(node_name(n));
  }
  return names;
}

// A fresh suffix for the file name; the clock only when the kernel gives
// no random bytes.
std::string random_suffix() {
  uint64_t r = 0;
  if (getrandom(&r, sizeof r, GRND_NONBLOCK) != ssize_t(sizeof r)) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    r = uint64_t(ts.tv_nsec) ^ (uint64_t(ts.tv_sec) << 20) ^ uint64_t(getpid());
  }
  char buf[17];
  snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(r));
  return buf;
}

}  // namespace

void cf_set_mcs_node_ops_for_test(const cf_mcs_node_ops* test_ops) {
  ops = test_ops != nullptr ? *test_ops : kDefaultOps;
}

int cf_mcs_node_exec(cl* c, const char* const* names, int count, char* const argv[], char* const envp[],
                     int timeout_s, cmd_output** out, int* out_count, cl_clogh* log) {
  return ops.exec(c, names, count, argv, envp, timeout_s, out, out_count, log);
}

char* create_upcc_env_file(cl* c, pkg* p, const char* text, cl_clogh* log) {
  if (c == nullptr || p == nullptr) return nullptr;
  text = text != nullptr ? text : "";
  char path[kEnvFileNameMax];
  int n = snprintf(path, sizeof path, "%s.%s.%s", kEnvFileBase, pkg_name(p).c_str(), random_suffix().c_str());
  if (n < 0 || size_t(n) >= sizeof path) return nullptr;
  const std::vector<cf_node*> nodes = package_nodes(c, p);
  // Every node at once when none is known to be unreachable: one request
  // to all, the replies awaited together, so the write takes as long as
  // the slowest node, not the sum of them.
  bool expired = false;
  for (cf_node* node : nodes) expired = expired || (node->flags & CF_NODE_EXPIRED) != 0;
  bool tried_all = false;
  if (!expired && !nodes.empty() && ops.write_all != nullptr) {
    std::vector<std::string> names;
    for (cf_node* node : nodes) names.push_back(node_name(node));
    std::vector<const char*> list;
    for (const std::string& n : names) list.push_back(n.c_str());
    if (ops.write_all(c, list.data(), int(list.size()), path, text, strlen(text), log) == 0) return hm_strdup(path);
    tried_all = true;
  }
  // Node by node in list order: the first node that fails is named (after
  // a failed write to all, each is written again).
  std::vector<std::string> reached;
  bool failed = false;
  size_t at = 0;
  for (; at < nodes.size(); at++) {
    cf_node* node = nodes[at];
    std::string name = node_name(node);
    if ((node->flags & CF_NODE_EXPIRED) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Unable to communicate with node %s\n", name.c_str());
      if (zoption) cf_add_error_warning(&node->errors, 6, 11, "ERROR: Unable to communicate with node %s\n", name.c_str());
      failed = true;
      break;
    }
    int rc = ops.write(c, name.c_str(), path, text, strlen(text), log);
    if (rc == CF_MCS_NO_HANDLE) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Failed to open handle to node %s\n", name.c_str());
      if (zoption) cf_add_error_warning(&node->errors, 6, 11, "ERROR: Failed to open handle to node %s\n", name.c_str());
      failed = true;
      break;
    }
    // A write that failed may have left the file behind on that node too.
    reached.push_back(name);
    if (rc != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 1, CL_MOD_CNF,
              all_nodes(p) ? "ERROR: Failed to create file %s on node %s\n" : "ERROR: Failed to copy file %s on node %s\n",
              path, name.c_str());
      failed = true;
      break;
    }
  }
  if (failed) {
    // The write to all may also have reached the nodes behind the one that
    // failed (not one that could not be opened): they may hold the file.
    if (tried_all)
      for (size_t i = at + 1; i < nodes.size(); i++) reached.push_back(node_name(nodes[i]));
    if (!reached.empty()) remove_on_nodes(c, reached, {path}, tried_all, log);
    return nullptr;
  }
  return hm_strdup(path);
}

int delete_upcc_env_file(cl* c, pkg* p, const char* path, uint32_t node_mask, cl_clogh* log) {
  if (c == nullptr || p == nullptr || path == nullptr) return 0;
  const std::vector<std::string> paths = {path};
  remove_on_nodes(c, removal_nodes(c, p, node_mask, paths, log), paths, false, log);
  return 0;
}

int delete_upcc_env_files(cl* c, pkg* const* pkgs, const char* const* paths, int count, cl_clogh* log) {
  if (c == nullptr || pkgs == nullptr || paths == nullptr) return 0;
  // Files of packages on the same nodes (in the same order) go together.
  struct group {
    pkg* first;
    std::vector<std::string> paths;
  };
  std::vector<group> groups;
  auto same_nodes = [&](pkg* a, pkg* b) {
    if (all_nodes(a) || all_nodes(b)) return all_nodes(a) && all_nodes(b);
    std::vector<uint32_t> na, nb;
    for (cf_p_node* pn : cf_each<cf_p_node>(a->nodes)) na.push_back(pn->node.node_id);
    for (cf_p_node* pn : cf_each<cf_p_node>(b->nodes)) nb.push_back(pn->node.node_id);
    return na == nb;
  };
  for (int i = 0; i < count; i++) {
    if (pkgs[i] == nullptr || paths[i] == nullptr) continue;
    group* g = nullptr;
    for (group& e : groups)
      if (same_nodes(e.first, pkgs[i]) && e.paths.size() < CF_ENV_FILES_RM_MAX) g = &e;
    if (g == nullptr) {
      groups.push_back({pkgs[i], {}});
      g = &groups.back();
    }
    g->paths.emplace_back(paths[i]);
  }
  for (const group& g : groups) remove_on_nodes(c, removal_nodes(c, g.first, 0, g.paths, log), g.paths, false, log);
  return 0;
}

std::vector<cf_node*> cf_mcs_package_nodes(cl* c, pkg* p) { return package_nodes(c, p); }
