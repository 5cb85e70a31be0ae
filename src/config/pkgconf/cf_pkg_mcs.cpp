// Validation of a modular package by its master control script on the
// package's nodes: the environment file written to every node, one remote
// run of "/bin/sh <script> validate <file>" on all of them at once, and what
// the script printed turned into log lines, structured package records and
// the two derived attributes pkg_pr_mode and pkg_data_replication_method.
//
// The script's output is outside input: every length comes from the run's
// result and is checked, no text is ever used as a format, and a line
// without the expected parts is passed over.
//
// The environment file carries the package's configuration, so it lives no
// longer than a caller needs it: its name ends in a random suffix (nobody
// guesses it ahead), the daemons write it beside its place and rename it
// there (a link planted at the name is replaced, never followed), and a
// failed write removes it again from every node it already reached.
// Callers that only validate remove it after the run.
//
// Runs in the caller's thread; each remote step waits for its nodes, all
// of them at once: the file is written to every node in one request (node
// by node only to name the node that failed), and the script runs on all
// of them in one remote execution.
#include <arpa/inet.h>
#include <errno.h>
#include <string.h>
#include <strings.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "utils/core/cf_file_local.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_rexec.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

constexpr const char* kEnvFileBase = "/var/tmp/master_control_script_env";
constexpr size_t kEnvFileNameMax = 821;
constexpr int kDefaultTimeoutS = 1200;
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
std::string run_script(const pkg* p) { return field(p->pkg.run_script, sizeof p->pkg.run_script); }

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

std::string_view view_of(const cmd_output& o) {
  if (o.output == nullptr || o.output_length <= 0) return {};
  return std::string_view(o.output, size_t(o.output_length));
}

bool contains(std::string_view t, std::string_view what) { return t.find(what) != std::string_view::npos; }

// Counts the error and warning lines of one node's output (verification
// mode).
void count_lines(pkg* p, std::string_view t) {
  size_t at = 0;
  while (at < t.size()) {
    size_t nl = t.find('\n', at);
    std::string_view line = t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? t.size() : nl + 1;
    if (contains(line, "ERROR:") && line.substr(0, 25) != "ERROR: Failed to validate")
      p->error_count++;
    else if (contains(line, "WARNING:"))
      p->warning_count++;
  }
}

void log_text(cl_clogh* log, int category, std::string_view t) {
  if (!t.empty()) cl_clog(log, category, 0, CL_MOD_CNF, "%.*s", int(t.size()), t.data());
}

// The node's output, or its output without the PR_mode line unless verbose;
// a bare PR_mode line shows nothing.
void show_output(cl_clogh* log, const char* heading, const std::string& node, const std::string& pkg, bool has_pr,
                 int verbose, std::string_view t) {
  if (!has_pr || verbose) {
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, heading, node.c_str(), pkg.c_str());
    log_text(log, CL_LOG_ACTION, t);
    return;
  }
  if (t == "PR_mode:ENABLED\n" || t == "PR_mode:DISABLED\n") return;
  cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, heading, node.c_str(), pkg.c_str());
  print_message_without_pr(t.data(), int(t.size()), log);
}

// One structured record from an entry's text (never a format).
void add_record(pkg* p, int list, int type, int subtype, const std::string& text) {
  auto* e = static_cast<err_warn_entry*>(cl_list_add(&p->lists[list], sizeof(err_warn_entry)));
  std::string copy = text.substr(0, CF_ERR_TEXT_SIZE - 1);
  std::vector<char> buf(copy.begin(), copy.end());
  buf.push_back('\0');
  cf_populate_pkg_error_warning(e, type, subtype, buf.data());
}

// The module script a closing line names: from the first ".sh" back over
// the script's file name and its directory, to the end of the line.
std::string closing_script_name(std::string_view line) {
  size_t sh = line.find(".sh");
  if (sh == std::string_view::npos) return "";
  size_t slash = line.rfind('/', sh);
  if (slash == std::string_view::npos || slash == 0) return std::string(line.substr(0, 0));
  size_t dir = line.rfind('/', slash - 1);
  size_t from = dir == std::string_view::npos ? line.rfind(' ', slash) : dir;
  from = from == std::string_view::npos ? 0 : from + 1;
  return std::string(line.substr(from));
}

}  // namespace

void cf_set_mcs_node_ops_for_test(const cf_mcs_node_ops* test_ops) {
  ops = test_ops != nullptr ? *test_ops : kDefaultOps;
}

int cf_mcs_node_exec(cl* c, const char* const* names, int count, char* const argv[], char* const envp[],
                     int timeout_s, cmd_output** out, int* out_count, cl_clogh* log) {
  return ops.exec(c, names, count, argv, envp, timeout_s, out, out_count, log);
}

const char* find_pr_substring(const char* text, int len, const char* marker, int marker_len) {
  if (text == nullptr || marker == nullptr || len <= 0 || marker_len <= 0 || marker_len > len) return nullptr;
  std::string_view t(text, size_t(len));
  size_t at = t.find(std::string_view(marker, size_t(marker_len)));
  return at == std::string_view::npos ? nullptr : text + at + marker_len;
}

void print_message_without_pr(const char* text, int len, cl_clogh* log) {
  static const char marker[] = "PR_mode:";
  const int mlen = int(sizeof marker - 1);
  const char* behind = find_pr_substring(text, len, marker, mlen);
  if (behind == nullptr) {
    if (text != nullptr && len > 0) log_text(log, CL_LOG_ACTION, std::string_view(text, size_t(len)));
    return;
  }
  const char* start = behind - mlen;
  log_text(log, CL_LOG_ACTION, std::string_view(text, size_t(start - text)));
  // "PR_mode:ENABLED\n" is 16 characters, "PR_mode:DISABLED\n" 17.
  long skip = (behind < text + len && *behind == 'E') ? 16 : 17;
  long rest_at = (start - text) + skip;
  if (rest_at < len) log_text(log, CL_LOG_ACTION, std::string_view(text + rest_at, size_t(len - rest_at)));
}

int parse_script_output(const char* output, int len, pkg* p, const char* node) {
  if (output == nullptr || len <= 0 || p == nullptr) return 0;
  std::string_view t(output, size_t(len));
  const std::string who = node != nullptr ? node : "";
  struct entry {
    std::string text;
  };
  std::vector<entry> errors, warnings;
  std::vector<entry>* last = nullptr;
  int added = 0;
  auto add_line = [&](entry& e, std::string_view line) {
    size_t b = 0;
    while (b < line.size() && (line[b] == ' ' || line[b] == '\t')) b++;
    if (e.text.empty()) e.text = who + ":";
    e.text.append(line.substr(b));
    e.text += '\n';
  };
  size_t at = 0;
  while (at < t.size()) {
    size_t nl = t.find('\n', at);
    std::string_view line = t.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? t.size() : nl + 1;
    if (line.empty() || line.substr(0, 8) == "PR_mode:") continue;
    if (line.substr(0, 25) == "ERROR: Failed to validate") {
      std::string script = closing_script_name(line);
      int type = get_pkg_type_from_scriptname(script.c_str());
      int subtype = get_pkg_subtype_from_scriptname(script.c_str());
      for (entry& e : errors)
        if (!e.text.empty()) {
          add_record(p, CF_PKG_ERRORS, type, subtype, e.text);
          added++;
        }
      errors.clear();
      last = nullptr;
      continue;
    }
    if (line.substr(0, 6) == "ERROR:" || line.substr(0, 8) == "WARNING:") {
      bool error = line[0] == 'E';
      std::vector<entry>& list = error ? errors : warnings;
      list.emplace_back();
      last = &list;
      if (line.substr(0, error ? 15 : 17) != (error ? "ERROR: Function" : "WARNING: Function"))
        add_line(list.back(), line);
      continue;
    }
    if (last != nullptr && !last->empty()) add_line(last->back(), line);
  }
  for (entry& e : warnings) {
    if (e.text.empty()) continue;
    add_record(p, CF_PKG_WARNINGS, get_pkg_type_from_message(e.text.c_str()),
               get_pkg_subtype_from_message(e.text.c_str()), e.text);
    added++;
  }
  return added;
}

void set_pkg_pr_mode(cl* c, pkg* p, const cmd_output* out, int count) {
  if (p == nullptr || p->attributes == nullptr) return;
  const char* cluster_mode = c != nullptr ? cf_get_pr_mode(c->cluster_config) : nullptr;
  bool enabled = false;
  if (cluster_mode != nullptr && strncmp(cluster_mode, "pr_enabled", 10) == 0)
    for (int i = 0; i < count && !enabled; i++)
      enabled = contains(view_of(out[i]), "PR_mode:ENABLED");
  yo_map_set(p->attributes, "pkg_pr_mode", yo_string_create(enabled ? "pr_enabled" : "pr_disabled"));
}

void set_pkg_data_replication_method(pkg* p, const cmd_output* out, int count) {
  if (p == nullptr || p->attributes == nullptr) return;
  const char* method = "LVM";
  for (int i = 0; i < count; i++) {
    std::string_view t = view_of(out[i]);
    size_t at = t.find("DATA_REP:");
    if (at == std::string_view::npos) continue;
    std::string_view v = t.substr(at + 9);
    v = v.substr(0, v.find('\n'));
    if (v == "MD") {
      method = "MD";
      break;
    }
    if (v == "VXVM") {
      method = "VXVM";
      break;
    }
  }
  yo_map_set(p->attributes, "pkg_data_replication_method", yo_string_create(method));
}

char* cf_pkg_get_nodename_of_least_nodeid(cl* c, pkg* p, char** out, cl_clogh* /*log*/) {
  if (out != nullptr) *out = nullptr;
  if (c == nullptr || p == nullptr) return nullptr;
  cf_node* least = nullptr;
  for (cf_node* n : package_nodes(c, p))
    if (least == nullptr || ntohl(n->node.node_id) < ntohl(least->node.node_id)) least = n;
  if (least == nullptr) return nullptr;
  char* name = hm_strdup(node_name(least).c_str());
  if (out != nullptr) *out = name;
  return name;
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

int run_master_control_script(cl* c, pkg* p, const char* env_file, char* const envp[], int verification_mode,
                              int verbose, int level, cl_clogh* log) {
  if (c == nullptr || p == nullptr || env_file == nullptr) return -1;
  const std::string name = pkg_name(p);
  const std::string script = run_script(p);
  std::vector<std::string> node_names;
  if (!all_nodes(p))
    for (cf_node* n : package_nodes(c, p))
      if (int(node_names.size()) < kMaxNodes) node_names.push_back(node_name(n));
  std::vector<const char*> names;
  for (const std::string& n : node_names) names.push_back(n.c_str());

  if ((verification_mode == 0 && verbose) || level == 2)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Validating package %s via %s ...\n", name.c_str(), script.c_str());
  int timeout_s = p->pkg.run_script_timeout != 0 ? int(ntohl(p->pkg.run_script_timeout)) : kDefaultTimeoutS;
  if (timeout_s <= 0) timeout_s = kDefaultTimeoutS;
  if (verification_mode == 0)
    cl_clog(log, CL_LOG_EVENT, 1, CL_MOD_CNF, "Waiting for up to %d seconds for the validation.\n", timeout_s);
  if (verbose && (ntohl(p->pkg.flags) & BCONFIG_PKG_NODE_FAIL_FAST) != 0) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "WARNING: \"node_fail_fast_enabled\" paramater is set to \"yes\".\n\t Any failure of the %s package will "
            "halt\n\t the node(s) on which the package is running.\n",
            name.c_str());
    if (zoption)
      cf_add_error_warning(&p->lists[CF_PKG_WARNINGS], 1, 1,
                           "Node Fail Fast parameter is enabled.\nAny failure of the %s package will halt\nthe node(s) "
                           "on which the package is running.\n",
                           name.c_str());
  }

  char sh[] = "/bin/sh";
  char validate[] = "validate";
  std::string script_arg = script, file_arg = env_file;
  char* argv[] = {sh, script_arg.data(), validate, file_arg.data(), nullptr};
  cmd_output* out = nullptr;
  int count = 0;
  if (ops.exec(c, names.empty() ? nullptr : names.data(), int(names.size()), argv, envp, timeout_s, &out, &count,
               log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "ERROR: Failed to validate %s.\n", script.c_str());
    return -1;
  }

  bool failed = false;
  for (int i = 0; i < count; i++) {
    cf_node* n = cf_lookup_node(c, uint32_t(out[i].node_id));
    std::string node = n != nullptr ? node_name(n) : "(unknown)";
    std::string_view t = view_of(out[i]);
    bool has_pr = contains(t, "PR_mode:");
    if (out[i].status != 0) {
      failed = true;
      show_output(log, "On node %s, validation of package %s failed with:\n", node, name, has_pr, verbose, t);
      if (verification_mode && !t.empty()) count_lines(p, t);
    } else if (!t.empty()) {
      std::string upper(t);
      for (char& ch : upper) ch = char(toupper(static_cast<unsigned char>(ch)));
      if (verification_mode == 0 || level == 2 || contains(upper, "WARNING"))
        show_output(log, "On node %s, validation of package %s succeeded with:\n", node, name, has_pr, verbose, t);
    }
    if (!t.empty() && zoption) parse_script_output(t.data(), int(t.size()), p, node.c_str());
  }
  set_pkg_pr_mode(c, p, out, count);
  bool data_rep = false;
  for (int i = 0; i < count; i++) data_rep = data_rep || contains(view_of(out[i]), "DATA_REP:");
  if (data_rep) set_pkg_data_replication_method(p, out, count);

  if (failed && verification_mode && verbose)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%-29.29s%-40.40s %s\n\n", "Validation status of package ", name.c_str(),
            "[FAILED]");
  if (!failed && verbose) {
    if (verification_mode)
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%-29.29s%-40.40s %s\n", "Validation status of package ",
              name.c_str(), "[OK]");
    else
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Validation for package %s succeeded via %s.\n", name.c_str(),
              script.c_str());
  }
  cf_free_cmd_output(&out, count);
  return failed ? -1 : 0;
}
