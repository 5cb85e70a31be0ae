// The disk groups (vxvm_dg) of the packages, checked by the outside
// storage product's consistency tool $HMSBIN/hxgroupprobe: one command
// line naming every disk group with the package's nodes, run by fork and
// exec with an argument vector (no shell reads any of it), its output
// logged line by line and its findings counted on the packages that hold
// the disk groups.
//
// A disk-group name is one argument of its own, so it cannot add words;
// a name beginning with '-' would still read as an option of the tool and
// is refused before anything runs.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/core/tool_log.h"
#include "utils/core/yo.h"

namespace {

// Records: the package's finding (Resource Parameters, Storage) and the
// tool's failure (cluster: Storage, Miscellaneous).
constexpr int kPkgType = 2, kPkgStorageSub = 5;
constexpr int kClType = 3, kClMiscSub = 18;
// The longest piece of output read at once, and so the longest line.
constexpr int kReadSize = 160;

std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const std::string& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

std::vector<const char*> dgs_of(pkg* p) {
  return p->attributes != nullptr ? cf_yo_texts(yo_map_get(p->attributes, "vxvm_dg")) : std::vector<const char*>();
}

// The tool's options after its path, or none when no package names a disk
// group on a node of the record; -1 (EINVAL) after refusing a name.
int add_pkg_dgs_to_cmd(cl* c, pkg* p, std::vector<std::string>* args, cl_clogh* log) {
  std::vector<const char*> dgs = dgs_of(p);
  if (dgs.empty()) return 0;
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Found %d disk groups in package %s to verify\n", int(dgs.size()),
          p->pkg.pkg_name);
  for (const char* dg : dgs) {
    bool named = false;
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      cf_node* n = cf_lookup_node(c, ntohl(pn->node.node_id));
      if (n == nullptr) continue;
      if (!named) {
        args->push_back("-d");
        args->push_back(dg);
        named = true;
      }
      args->push_back("-n");
      args->push_back(n->node.node_name);
    }
  }
  return 0;
}

int setup_package_dgs_for_verify(cl* c, int flags, std::vector<std::string>* args, cl_clogh* log) {
  const bool marked = cf_is_any_package_modified_or_created(c, log, nullptr) != 0;
  std::vector<std::string> opts;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (!cf_pkg_is_modular(p) || p->attributes == nullptr || (marked && !cf_pkg_added_or_changed(p))) continue;
    add_pkg_dgs_to_cmd(c, p, &opts, log);
  }
  if (opts.empty()) return 0;
  char tool[PLATFORM_VAR_BUF_SIZE];
  if (expand_platform_vars("$HMSBIN/hxgroupprobe", tool, sizeof tool) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Cannot find the disk group tool $HMSBIN/hxgroupprobe: %s\n",
            strerror(errno));
    return errno != 0 ? errno : ENOENT;
  }
  args->push_back(tool);
  args->insert(args->end(), opts.begin(), opts.end());
  if (flags & CF_STORAGE_VERBOSE) args->push_back("-v");
  args->push_back("-D");
  args->push_back(std::to_string(tool_log_level));
  if (tool_log_file != nullptr && tool_log_file[0] != '\0') {
    args->push_back("-O");
    args->push_back(tool_log_file);
  }
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "checkdg: %s\n", joined(*args).c_str());
  return 0;
}

// Runs the tool and reads its output.  Its exit status, or an errno when
// it could not be run or did not exit.
int run_tool(cl* c, int flags, const std::vector<std::string>& args, cl_clogh* log) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int out = -1;
  if (int e = cf_start_program(argv.data(), &pid, &out)) return e;
  FILE* in = fdopen(out, "r");
  if (in == nullptr) {
    close(out);
  } else {
    char buf[kReadSize];
    while (fgets(buf, sizeof buf, in) != nullptr) {
      cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "%s", buf);
      if (flags & CF_STORAGE_REPORT) get_pkg_name(c, buf, log);
    }
    if (ferror(in))
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Error reading command output: %s\n", strerror(errno));
    fclose(in);
  }
  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "%s ended by signal %d\n", args[0].c_str(),
          WIFSIGNALED(wstatus) ? WTERMSIG(wstatus) : 0);
  return EIO;
}

void report_failure(cl* c, int status, cl_clogh* log) {
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Disk group consistency check failed: %s\n", strerror(status));
  if (zoption)
    cf_add_error_warning(&c->errors, kClType, kClMiscSub, "Disk group consistency check failed: %s\n",
                         strerror(status));
}

}  // namespace

void get_pkg_name(cl* c, const char* line, cl_clogh*) {
  if (c == nullptr || line == nullptr) return;
  char dg[kReadSize];
  int is_error = 0;
  if (!get_dg_name(line, dg, sizeof dg, &is_error)) return;
  pkg* p = cf_lookup_pkg_by_storage(c, dg, "vxvm_dg");
  if (p == nullptr) return;
  if (is_error)
    p->error_count++;
  else
    p->warning_count++;
  if (zoption) {
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    cf_add_error_warning(&p->lists[is_error ? CF_PKG_ERRORS : CF_PKG_WARNINGS], kPkgType, kPkgStorageSub, "%s",
                         text.c_str());
  }
}

int get_dg_name(const char* line, char* out, size_t size, int* is_error) {
  if (line == nullptr || out == nullptr || size == 0) return 0;
  out[0] = '\0';
  int error = 0;
  if (strncmp(line, "ERROR:", 6) == 0)
    error = 1;
  else if (strncasecmp(line, "WARNING:", 8) != 0)
    return 0;
  const char* s = strstr(line, "Group");
  if (s == nullptr) return 0;
  auto blank = [](char ch) { return isspace(static_cast<unsigned char>(ch)) != 0; };
  while (*s != '\0' && !blank(*s)) s++;
  while (*s != '\0' && blank(*s)) s++;
  const char* start = s;
  while (*s != '\0' && !blank(*s)) s++;
  size_t n = static_cast<size_t>(s - start);
  if (n > 0 && start[n - 1] == '.') n--;
  if (n == 0) return 0;
  if (n >= size) n = size - 1;
  memcpy(out, start, n);
  out[n] = '\0';
  if (is_error != nullptr) *is_error = error;
  return 1;
}

int cf_verify_dg_names(pkg* p, cl_clogh* log) {
  if (p == nullptr) return 0;
  int rc = 0;
  for (const char* dg : dgs_of(p)) {
    if (dg[0] != '-') continue;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "ERROR: Disk group %s of package %s cannot begin with '-'.\n", dg, p->pkg.pkg_name);
    if (zoption)
      cf_add_error_warning(&p->lists[CF_PKG_ERRORS], kPkgType, kPkgStorageSub,
                           "ERROR: Disk group %s of package %s cannot begin with '-'.\n", dg, p->pkg.pkg_name);
    rc = -1;
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_all_package_dgs(cl* new_c, int flags, cl_clogh* log) {
  if (new_c == nullptr) return errno = EINVAL;
  const bool marked = cf_is_any_package_modified_or_created(new_c, log, nullptr) != 0;
  bool refused = false;
  for (pkg* p : cf_each<pkg>(new_c->pkgs))
    if (cf_pkg_is_modular(p) && (!marked || cf_pkg_added_or_changed(p)) && cf_verify_dg_names(p, log) != 0)
      refused = true;
  if (refused) return errno = EINVAL;

  std::vector<std::string> args;
  int status = setup_package_dgs_for_verify(new_c, flags, &args, log);
  if (status == 0 && args.empty()) return errno = 0;
  if (status == 0) {
    cl_clog(log, CL_LOG_ACTION, (flags & CF_STORAGE_VERBOSE) ? 0 : 2, CL_MOD_CNF, "Checking package disk groups\n");
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "\t%s\n", joined(args).c_str());
    status = run_tool(new_c, flags, args, log);
  }
  if (status != 0) report_failure(new_c, status, log);
  return errno = status;
}
