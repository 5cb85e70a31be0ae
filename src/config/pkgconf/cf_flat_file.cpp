// Flat attribute files: a module's attribute values given as shell
// assignments.  The shipped script "$HMLIB/src_file.sh" sources the file in
// a shell of its own and prints the variables it set, one "NAME=value" or
// "NAME[index]=value" a line; each name is matched to an attribute of the
// template (qualified with the current module's name, or found in the
// module's definition file and the modules it includes) and its value goes
// into the template.
//
// The script is started with fork and exec and an argument vector: the
// file's name is one argument whatever it holds, never part of a shell
// line.  What the script prints is outside input: every name and value is
// checked for length, and a line that is not an assignment is passed over.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

const int kMaxText = CF_TEXT_TOKEN_MAX - 1;

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is_cluster_type(const adf_attribute* a) {
  return a->name != nullptr && strncasecmp(a->name, "dts/dts/CLUSTER_TYPE", 20) == 0;
}

bool is_package_name(const adf_attribute* a) {
  return a != nullptr && a->name != nullptr && strcasecmp(a->name, "PACKAGE_NAME") == 0;
}

bool in_list(cl_list2* list, void* data) { return cl_list2_find_data(list, data) != nullptr; }

void note(cl_list2* noted, adf_attribute* a) {
  if (noted != nullptr && !in_list(noted, a)) cl_list2_element_create(noted, a);
}

struct reader {
  FILE* in;
  const char* path;
  std::string module;   // the module names are qualified with
  const char* given;    // the module of the call
  cl_list2* attrs;
  config_value* root;
  int version;
  int input_package;
  cl_list2* noted;
  cl_clogh* log;
  int errors = 0;
  int line_no = 0;
  cl_list2* defs = nullptr;     // the module's definition file, read once
  adf_module* def = nullptr;
  bool defs_failed = false;
  adf_attribute* open_parent = nullptr;  // attribute with children seen last
  cl_list2* cleaned = cl_list2_create();

  ~reader() {
    cl_list2_delete(&cleaned);
    if (defs != nullptr) cl_list2_delete_deep(&defs, cf_adf_delete_module_fn);
  }

  // The module definition file of the call, read the first time it is
  // needed.  false after the module errors were reported.
  bool definitions() {
    if (defs != nullptr) return true;
    defs = cl_list2_create();
    std::string full = std::string(text_or_empty(given)) + "." + std::to_string(version);
    int e = 0;
    cf_read_adf_file(full.c_str(), defs, &def, nullptr, &e, 0, 0, log);
    if (e != 0 || def == nullptr) {
      cf_report_module_file_errors(e != 0 ? e : 1, log);
      return false;
    }
    return true;
  }

  // The template's attribute that name means; NULL after its message.
  // -1 in *stop when the reading must end.
  adf_attribute* attribute_of(const std::string& name, int* stop) {
    char q[CF_TEXT_TOKEN_MAX];
    snprintf(q, sizeof q, "%s", name.c_str());
    cf_add_module_prefix_to_attribute(module.c_str(), q);
    adf_attribute* a = cf_private_lookup_attr_in_list(attrs, q, 1);
    if (a != nullptr) return a;
    if (!definitions()) {
      *stop = -1;
      return nullptr;
    }
    for (cl_list2_element* e = cl_list2_first(defs); e != nullptr; e = cl_list2_next(e))
      static_cast<adf_module*>(e->data)->visited = 0;
    adf_attribute* found = nullptr;
    int count = cf_private_lookup_unqualified_nonhm_attr_in_list(def->attrs, name.c_str(), &found, log);
    def->visited = 1;
    cf_find_unqualified_attr_in_aggregate_module(def, name.c_str(), &found, &count, log);
    if (count > 1) {
      cf_adf_log(log,
                 "%s:%d: Ambiguous attribute name (%s) specified!\nThere are more than one defined in the current "
                 "module and its include modules.\n ",
                 path, line_no, name.c_str());
      errors++;
      return nullptr;
    }
    if (count == 1 && found != nullptr && found->name != nullptr) {
      a = cf_private_lookup_attr_in_list(attrs, found->name, 0);
      if (a != nullptr) {
        module = text_or_empty(found->module_name);
        return a;
      }
    }
    cf_adf_log(log,
               "%s: Parameter (%s) is not part of the module %s.\nPlease make sure file %s is specified with the "
               "correct module!\n",
               path, name.c_str(), text_or_empty(given), path);
    errors++;
    return nullptr;
  }

  int handle(const char* line);
  void store(adf_attribute* a, config_value* v, int index);
};

void reader::store(adf_attribute* a, config_value* v, int index) {
  bool dts = is_cluster_type(a);
  if (input_package) {
    if (find_value_list_with_attr_name(a, root, log) != nullptr) {
      assign_value_to_config_input(root, v, index, a, log);
      cf_delete_config_value(v);
      return;
    }
    cl_list2_element_create(a->values, v);
    note(noted, a);
    return;
  }
  if (dts) {
    assign_value_to_config_input(root, v, index, a, log);
    cf_delete_config_value(v);
    return;
  }
  clean_up_preconfigured_values(cleaned, a);
  cl_list2_element_create(a->values, v);
  note(noted, a);
}

int reader::handle(const char* line) {
  const char* p = line;
  while (*p == ' ' || *p == '\t') p++;
  if (*p == '#' || strchr(line, '=') == nullptr) return 0;
  std::vector<char> buf(strlen(line) + 1);
  int pos = 0;
  int n = cf_get_key(line, buf.data(), &pos, static_cast<int>(buf.size()));
  if (n > kMaxText) {
    std::string cut(buf.data(), static_cast<size_t>(kMaxText));
    cf_adf_log(log, "%s:%d: Parameter.(%s)", path, line_no, cut.c_str());
    errors++;
    return 0;
  }
  if (n <= 0) return 0;
  std::string name(buf.data(), static_cast<size_t>(n));
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
  if (name.empty()) return 0;
  int index = -1;
  if (line[pos] == '[') {
    if (cf_get_index(line, buf.data(), &pos, static_cast<int>(buf.size())) != 0) return 0;  // not an assignment
    index = atoi(buf.data());
  }
  int stop = 0;
  adf_attribute* a = attribute_of(name, &stop);
  if (stop != 0) return -1;
  if (a == nullptr) return 0;
  const char* an = text_or_empty(a->name);
  bool dts = is_cluster_type(a);

  adf_attribute* parent = a->parent;
  if (parent != nullptr && parent != a && !is_package_name(parent)) {
    cl_list2_element* last = cl_list2_last(parent->values);
    if (last == nullptr || cl_list2_size(static_cast<config_value*>(last->data)->children) > 0) {
      const char* pn = text_or_empty(parent->name);
      cf_adf_log(log, "%s:%d: Unable to find %s for %s entry.\nSpecify %s entry first.\n", path, line_no, pn, an, pn);
      cf_adf_zerror("%s: Unable to find %s for %s entry.\nSpecify %s entry first.\n", path, pn, an, pn);
      errors++;
      return 0;
    }
  }
  // Values this file gave count against the maximum, not those the module
  // files pre-configured, which the file's first value replaces; a second
  // value of a single-valued attribute replaces the first (below).
  if (!dts && !input_package) clean_up_preconfigured_values(cleaned, a);
  if (!dts && a->max_iterations > 1 && cl_list2_size(a->values) >= a->max_iterations) {
    const char* pn = parent != nullptr ? text_or_empty(parent->name) : "PACKAGE_NAME";
    cf_adf_log(log, "%s:%d: Too many %s configured for %s\nThe maximum allowed is %d.\n", path, line_no, an, pn,
               a->max_iterations);
    cf_adf_zerror("%s: Too many %s configured for %s\nThe maximum allowed is %d.\n", path, an, pn, a->max_iterations);
    errors++;
    return 0;
  }
  int vn = cf_get_string_line(line, buf.data(), &pos, static_cast<int>(buf.size()));
  if (vn <= 0) return 0;  // NAME= sets nothing
  std::string value(buf.data(), static_cast<size_t>(vn));
  if (vn > kMaxText) {
    cf_adf_log(log, "%s:%d: Value specified for %s is too long. Its length should not exceed %d characters.\n", path,
               line_no, an, kMaxText);
    cf_adf_zerror("%s: Value specified for %s is too long. Its length should not exceed %d characters.\n", path, an,
                  kMaxText);
    errors++;
    value.resize(static_cast<size_t>(kMaxText));
  }

  config_value* v = cf_create_config_value();
  if (a->prefix) {
    char q[CF_TEXT_TOKEN_MAX];
    snprintf(q, sizeof q, "%s", name.c_str());
    cf_add_module_prefix_to_attribute(text_or_empty(a->module_name), q);
    v->name = hm_strdup(q);
  } else {
    v->name = hm_strdup(an);
  }
  v->env_prefix = a->env_prefix != nullptr ? hm_strdup(a->env_prefix) : nullptr;
  v->max_iterations = static_cast<uint32_t>(a->max_iterations < 0 ? 0 : a->max_iterations);
  v->parent = cl_list2_size(a->children) > 0 ? 1 : 0;
  v->line = static_cast<uint32_t>(line_no);
  v->value = hm_strdup(value.c_str());

  if (open_parent != nullptr && a->parent != open_parent) {
    if (cl_list2_size(open_parent->values) > 0)
      cf_attr_save_subtree_values(open_parent, &errors, path, line_no, log);
    open_parent = nullptr;
  }
  if (cl_list2_size(a->children) > 0) open_parent = a;
  if (a->max_iterations == 1 && !dts && cl_list2_size(a->values) > 0) {
    cl_list2_element* first = cl_list2_first(a->values);
    cf_delete_config_value(static_cast<config_value*>(first->data));
    cl_list2_element_delete(&first);
  }
  cf_validate_attr_value(a, v, &errors, path, log);
  store(a, v, index);
  return 0;
}

// Reaps the script; its exit status, or -1 when it did not exit.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

int cf_start_program(char* const argv[], pid_t* pid, int* out) {
  int data[2] = {-1, -1}, status[2] = {-1, -1};
  if (pipe2(data, O_CLOEXEC) != 0 || pipe2(status, O_CLOEXEC) != 0) {
    int e = errno;
    for (int fd : {data[0], data[1], status[0], status[1]})
      if (fd >= 0) close(fd);
    return e;
  }
  pid_t child = fork();
  if (child == 0) {
    // The child: its output into the pipe, nothing to read; a failed exec
    // is told through the status pipe (closed by a successful one).
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(data[1], STDOUT_FILENO);
    signal(SIGPIPE, SIG_DFL);
    execv(argv[0], argv);
    int err = errno;
    ssize_t ignored = write(status[1], &err, sizeof err);
    (void)ignored;
    _exit(127);
  }
  int fork_errno = errno;
  close(data[1]);
  close(status[1]);
  if (child < 0) {
    close(data[0]);
    close(status[0]);
    return fork_errno;
  }
  int exec_errno = 0;
  ssize_t got;
  while ((got = read(status[0], &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  close(status[0]);
  if (got == static_cast<ssize_t>(sizeof exec_errno)) {
    close(data[0]);
    wait_for(child);
    return exec_errno != 0 ? exec_errno : ENOEXEC;
  }
  *pid = child;
  *out = data[0];
  return 0;
}

void clean_up_preconfigured_values(cl_list2* cleaned, adf_attribute* a) {
  if (cleaned == nullptr || a == nullptr || in_list(cleaned, a)) return;
  cl_list2_delete_deep(&a->values, cf_adf_delete_value_fn);
  a->values = cl_list2_create();
  cl_list2_element_create(cleaned, a);
}

int assign_value_to_config_input(config_value* root, config_value* value, int index, adf_attribute* a,
                                 cl_clogh* log) {
  if (root == nullptr || value == nullptr || a == nullptr || a->name == nullptr) return -1;
  cl_list2* have = find_config_values_list(root->children, a->name, log);
  int count = have != nullptr ? cl_list2_size(have) : 0;
  cl_list2_delete(&have);
  int keep = 1;
  if (count > 0 && (a->max_iterations == 1 || static_cast<unsigned>(index) <= static_cast<unsigned>(count - 1)))
    keep = 0;
  cl_list2* G = cl_list2_create();
  cl_list2_element_create(G, root);
  cl_list2* W = cl_list2_create();
  cl_list2_element_create(W, value);
  cf_find_and_assign_one_pre_config_list(G, W, a->prefix ? a->name : nullptr, keep);
  cl_list2_delete(&W);
  cl_list2_delete(&G);
  return 0;
}

int cf_read_flat_file_output(FILE* in, const char* path, const char* module, cl_list2* attrs, config_value* root,
                             int version, int input_package, cl_list2* noted, int* lines, cl_clogh* log) {
  if (in == nullptr || attrs == nullptr || module == nullptr) return -1;
  reader r{in, text_or_empty(path), module, module, attrs, root, version, input_package, noted, log};
  cl_var_buf text = {nullptr, 0, nullptr};
  int rc = 0;
  while (rc == 0 && !feof(in)) {
    if (cf_file_get_line(in, &text, 0) != 0) {
      rc = -1;
      break;
    }
    const char* line = text.buf != nullptr ? text.buf : "";
    if (line[0] == '\0' && feof(in)) break;
    r.line_no++;
    if (r.handle(line) != 0) rc = -1;
  }
  if (ferror(in)) rc = -1;
  if (rc == 0 && r.open_parent != nullptr && cl_list2_size(r.open_parent->values) > 0)
    cf_attr_save_subtree_values(r.open_parent, &r.errors, r.path, r.line_no, log);
  cl_free_var_buf(&text);
  if (lines != nullptr) *lines = r.line_no;
  return rc != 0 ? -1 : r.errors;
}

int cf_parse_flat_file(const char* path, const char* module, cl_list2* attrs, config_value* root, int version,
                       int input_package, cl_clogh* log) {
  if (path == nullptr || module == nullptr) return -1;
  char script[1024];
  pid_t pid = -1;
  int out = -1;
  char* const argv[] = {script, const_cast<char*>(path), nullptr};
  if (expand_platform_vars("$HMLIB/src_file.sh", script, sizeof script) != 0 ||
      cf_start_program(argv, &pid, &out) != 0) {
    cf_adf_log(log, "%s: Can't open run script on file", path);
    return -1;
  }
  FILE* in = fdopen(out, "r");
  if (in == nullptr) {
    close(out);
    kill(pid, SIGKILL);
    wait_for(pid);
    cf_adf_log(log, "%s: Can't open run script on file", path);
    return -1;
  }
  cl_list2* noted = cl_list2_create();
  int lines = 0;
  int errors = cf_read_flat_file_output(in, path, module, attrs, root, version, input_package, noted, &lines, log);
  fclose(in);
  int exit_status = wait_for(pid);
  int rc = 0;
  if (errors < 0) {
    rc = -1;
  } else if (exit_status != 0) {
    cf_adf_log(log, "Pre-processing for %s failed. Please make sure the flat file exists.\n", path);
    rc = -1;
  } else if (errors > 0) {
    rc = -1;
  } else {
    if (lines == 0)
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "WARNING: file %s does not contain any attributes in module %s.\n",
              path, module);
    if (cl_list2_size(noted) > 0) {
      cf_assign_pre_configs_to_config_input(root, noted, 1, log);
      cf_assign_pre_configs_to_config_input(root, noted, 0, log);
    }
  }
  cl_list2_delete(&noted);
  return rc;
}
