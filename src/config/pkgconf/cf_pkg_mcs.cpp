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
// The environment file and the node operations are cf_pkg_env_file.h's.
//
// Runs in the caller's thread; each remote step waits for its nodes, all
// of them at once: the file is written to every node in one request (node
// by node only to name the node that failed), and the script runs on all
// of them in one remote execution.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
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

constexpr int kDefaultTimeoutS = 1200;
constexpr int kMaxNodes = 64;

bool all_nodes(const pkg* p) { return (ntohl(p->pkg.flags) & BCONFIG_PKG_ALL_NODES) != 0; }

std::string field(const char* s, size_t n) { return std::string(s, strnlen(s, n)); }
std::string node_name(const cf_node* n) { return field(n->node.node_name, sizeof n->node.node_name); }
std::string pkg_name(const pkg* p) { return field(p->pkg.pkg_name, sizeof p->pkg.pkg_name); }
std::string run_script(const pkg* p) { return field(p->pkg.run_script, sizeof p->pkg.run_script); }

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
  for (cf_node* n : cf_mcs_package_nodes(c, p))
    if (least == nullptr || ntohl(n->node.node_id) < ntohl(least->node.node_id)) least = n;
  if (least == nullptr) return nullptr;
  char* name = hm_strdup(node_name(least).c_str());
  if (out != nullptr) *out = name;
  return name;
}

int run_master_control_script(cl* c, pkg* p, const char* env_file, char* const envp[], int verification_mode,
                              int verbose, int level, cl_clogh* log) {
  if (c == nullptr || p == nullptr || env_file == nullptr) return -1;
  const std::string name = pkg_name(p);
  const std::string script = run_script(p);
  std::vector<std::string> node_names;
  if (!all_nodes(p))
    for (cf_node* n : cf_mcs_package_nodes(c, p))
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
  if (cf_mcs_node_exec(c, names.empty() ? nullptr : names.data(), int(names.size()), argv, envp, timeout_s, &out,
                       &count, log) != 0) {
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
