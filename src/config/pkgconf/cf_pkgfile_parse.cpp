// Reading a package configuration file into a value tree: a first pass
// collects the modules the file names (module_name / module_version pairs)
// and reads their definition files; a second pass checks every line against
// the merged attributes of those modules and hangs each value below its
// parent.  Every fault of the second pass is reported; the file fails once
// at the end.
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

const int kMaxText = CF_TEXT_TOKEN_MAX - 1;  // longest name or value of a line
const char kZHeader[] = "++++++++++++++++++++++++++\n";

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is_type_module(const char* name) {
  return strcasecmp(name, "hm/failover") == 0 || strcasecmp(name, "hm/multi_node") == 0 ||
         strcasecmp(name, "hm/system_multi_node") == 0;
}

// The attribute's name without its module qualifier equals name.
bool attr_is(const adf_attribute* a, const char* name) {
  char part[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(text_or_empty(a->name), part);
  return strcasecmp(part, name) == 0;
}

// One line of the file with its own copy of the text.
struct Reader {
  FILE* f = nullptr;
  cl_var_buf buf{};
  int line_no = 0;
  ~Reader() {
    if (f != nullptr) fclose(f);
    cl_free_var_buf(&buf);
  }
  // The next line in *line; false at the end of the file or on a read error.
  bool next(const char** line) {
    if (feof(f)) return false;
    if (cf_file_get_line(f, &buf, 0) != 0) return false;
    const char* text = buf.buf != nullptr ? buf.buf : "";
    if (text[0] == '\0' && feof(f)) return false;
    line_no++;
    *line = text;
    return true;
  }
  void rewind_file() {
    rewind(f);
    clearerr(f);
    line_no = 0;
  }
};

// The first token of line (cut to the longest name when it is longer, with
// *too_long set); empty when the line holds none.
std::string first_token(const char* line, int* pos, bool* too_long) {
  *too_long = false;
  std::vector<char> tok(strlen(line) + 1);
  int n = cf_get_token(line, tok.data(), pos, static_cast<int>(tok.size()));
  if (n <= 0) return std::string();
  if (n > kMaxText) {
    *too_long = true;
    return std::string(tok.data(), kMaxText);
  }
  return std::string(tok.data(), n);
}

// The rest of the line as the value (trailing white space dropped); *too_long
// when it is longer than a value may be, the text then cut.
std::string rest_of_line(const char* line, int* pos, bool* too_long) {
  *too_long = false;
  std::vector<char> val(strlen(line) + 1);
  int n = cf_get_string_line(line, val.data(), pos, static_cast<int>(val.size()));
  if (n <= 0) return std::string();
  if (n > kMaxText) {
    *too_long = true;
    return std::string(val.data(), kMaxText);
  }
  return std::string(val.data(), n);
}

// One word (quotes group blanks and are dropped), for the first pass.
std::string one_word(const char* line, int* pos) {
  std::vector<char> w(strlen(line) + 1);
  int n = cf_get_string(line, w.data(), pos, static_cast<int>(w.size()));
  return n > 0 ? std::string(w.data(), n) : std::string();
}

struct Parse {
  const char* path;
  cl_clogh* log;
  int errors = 0;

  void missing_value(int line, const char* name) {
    cf_adf_log(log, "%s:%d: Missing value after attribute %s!\n", path, line, name);
    cf_adf_zerror("%s: Missing value after attribute %s!\n", path, name);
    errors++;
  }
  void missing_version(int line, const std::string& module) {
    cf_adf_log(log, "%s:%d: Missing module_version for module_name %s!\n", path, line, module.c_str());
    errors++;
  }
};

// The package record this parse records its structured errors in: a new
// element of the global cluster record when there is one.
void start_package_record() {
  cl_free_var_buf(&rest_api_zopt_var_buf);
  cl_init_var_buf(&rest_api_zopt_var_buf, kZHeader);
  if (rest_api_cl != nullptr) rest_api_pkg = cf_append<pkg>(rest_api_cl->pkgs);
}

void set_package_record_name(const std::string& name) {
  if (rest_api_pkg == nullptr) return;
  char* dest = rest_api_pkg->pkg.pkg_name;
  size_t n = std::min(name.size(), sizeof rest_api_pkg->pkg.pkg_name - 1);
  memcpy(dest, name.data(), n);
  dest[n] = '\0';
}

// The first pass: module_name / module_version pairs read into modules.
// The type module named last in *type_module.  -1 on a read error.
int read_modules(Reader& r, Parse& p, cl_list2* modules, int* module_errors, std::string* type_module) {
  std::string pending;
  int pending_line = 0;
  const char* line = nullptr;
  while (r.next(&line)) {
    int pos = 0;
    bool too_long = false;
    std::string tok = first_token(line, &pos, &too_long);
    if (tok.empty() || too_long) continue;
    if (strcasecmp(tok.c_str(), "package_name") == 0) {
      std::string name = one_word(line, &pos);
      if (name.empty())
        cl_clog(p.log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "%s:%d: Missing value for attribute package_name.\n",
                p.path, r.line_no);
      else
        set_package_record_name(name);
    } else if (strcasecmp(tok.c_str(), "module_name") == 0) {
      if (!pending.empty()) p.missing_version(pending_line, pending);
      pending.clear();
      std::string name = one_word(line, &pos);
      if (name.empty()) {
        p.missing_value(r.line_no, "module_name");
        continue;
      }
      if (is_type_module(name.c_str())) *type_module = name;
      pending = name;
      pending_line = r.line_no;
    } else if (strcasecmp(tok.c_str(), "module_version") == 0) {
      std::string version = one_word(line, &pos);
      if (version.empty()) {
        p.missing_value(r.line_no, "module_version");
        continue;
      }
      if (pending.empty()) {
        cf_adf_log(p.log, "%s:%d: Missing module_name for module_version %s!\n", p.path, r.line_no,
                   version.c_str());
        p.errors++;
        continue;
      }
      std::string full = pending + "." + version;
      pending.clear();
      adf_module* m = nullptr;
      int errors = 0;
      int rc = cf_read_adf_file(full.c_str(), modules, &m, nullptr, &errors, 0, 0, p.log);
      *module_errors += rc < 0 ? 1 : errors;
    }
  }
  if (ferror(r.f)) return -1;
  if (!pending.empty()) p.missing_version(pending_line, pending);
  return 0;
}

// The attribute a line's name selects, or NULL after the message.
adf_attribute* find_attribute(Parse& p, cl_list2* attrs, const std::string& name, int line) {
  adf_attribute* a = cf_private_lookup_attr_in_list(attrs, name.c_str(), 1);
  if (a == nullptr) {
    int n = cf_private_lookup_unqualified_nonhm_attr_in_list(attrs, name.c_str(), &a, p.log);
    if (n > 1) {
      cf_adf_log(p.log,
                 "%s:%d: Ambiguous keyword %s!\nThere are more than one %s define in the modules, please qualify "
                 "the keyword with the module name as prefix.\n",
                 p.path, line, name.c_str(), name.c_str());
      p.errors++;
      return nullptr;
    }
    if (n == 0) a = nullptr;
  }
  // module_scripts is the parser's own: it never comes from a file.
  if (a == nullptr || attr_is(a, "module_scripts")) {
    cf_adf_log(p.log, "%s:%d: Undefined Parameter (%s) specified.\n", p.path, line, name.c_str());
    cf_adf_zerror("%s: Undefined Parameter (%s) specified.\n", p.path, name.c_str());
    p.errors++;
    return nullptr;
  }
  return a;
}

// The second pass over one line.  -1 only when a value cannot be stored.
int parse_line(Parse& p, cl_list2* attrs, const char* line, int line_no, const std::string& type_module,
               int validate, config_value** root) {
  int pos = 0;
  bool too_long = false;
  std::string tok = first_token(line, &pos, &too_long);
  if (tok.empty() || tok[0] == '#') return 0;
  if (too_long) {
    cf_adf_log(p.log, "%s:%d: Parameter name specified is too long (%s). Its length should not exceed %d characters.\n",
               p.path, line_no, tok.c_str(), kMaxText);
    cf_adf_zerror("%s: Parameter name specified is too long (%s). Its length should not exceed %d characters.\n",
                  p.path, tok.c_str(), kMaxText);
    p.errors++;
    return 0;
  }
  adf_attribute* a = find_attribute(p, attrs, tok, line_no);
  if (a == nullptr) return 0;
  const char* an = text_or_empty(a->name);
  if (a->parent != nullptr && a->parent != a) {
    adf_attribute* parent = a->parent;
    const char* pn = text_or_empty(parent->name);
    cl_list2_element* last = cl_list2_last(parent->values);
    if (last == nullptr || cl_list2_size(static_cast<config_value*>(last->data)->children) > 0) {
      cf_adf_log(p.log, "%s:%d: Unable to find %s for %s entry.\nSpecify %s entry first.\n", p.path, line_no, pn, an,
                 pn);
      cf_adf_zerror("%s: Unable to find %s for %s entry.\nSpecify %s entry first.\n", p.path, pn, an, pn);
      p.errors++;
      return 0;
    }
  }
  if (a->max_iterations > 0 && cl_list2_size(a->values) >= a->max_iterations) {
    const char* pn = a->parent != nullptr ? text_or_empty(a->parent->name) : "";
    cf_adf_log(p.log, "%s:%d: Too many %s configured for %s\nThe maximum allowed is %d.\n", p.path, line_no, an, pn,
               a->max_iterations);
    cf_adf_zerror("%s: Too many %s configured for %s\nThe maximum allowed is %d.\n", p.path, an, pn,
                  a->max_iterations);
    p.errors++;
    return 0;
  }
  const char* name = an;
  if (a->prefix) {
    if (tok.size() <= strlen(an)) {
      cf_adf_log(p.log, "%s:%d: Invalid prefixed parameter name (%s). Please specify a name after the prefix.\n",
                 p.path, line_no, tok.c_str());
      cf_adf_zerror("%s: Invalid prefixed parameter name (%s). Please specify a name after the prefix.\n", p.path,
                    tok.c_str());
      p.errors++;
    }
    if (!cf_validate_attribute_name(tok.c_str(), p.path, line_no, p.log)) {
      p.errors++;
      return 0;
    }
    name = tok.c_str();
  }
  config_value* v = cf_create_config_value();
  v->name = hm_strdup(name);
  v->env_prefix = a->env_prefix != nullptr ? hm_strdup(a->env_prefix) : nullptr;
  v->parent = cl_list2_size(a->children) > 0 ? 1 : 0;
  v->max_iterations = static_cast<uint32_t>(a->max_iterations < 0 ? 0 : a->max_iterations);
  v->line = static_cast<uint32_t>(line_no);
  bool value_too_long = false;
  std::string text = rest_of_line(line, &pos, &value_too_long);
  v->value = hm_strdup(text.c_str());
  if (text.empty()) {
    p.missing_value(line_no, name);
  } else if (value_too_long) {
    cf_adf_log(p.log, "%s:%d: Value specified for %s is too long. Its length should not exceed %d characters.\n",
               p.path, line_no, name, kMaxText);
    cf_adf_zerror("%s: Value specified for %s is too long. Its length should not exceed %d characters.\n", p.path,
                  name, kMaxText);
    p.errors++;
  }
  if (cl_list2_size(a->values) > 0 && cl_list2_size(a->children) > 0)
    cf_attr_save_subtree_values(a, &p.errors, p.path, line_no, p.log);
  cl_list2_element_create(a->values, v);
  if (validate && !type_module.empty() && strcasecmp(v->name, "PACKAGE_TYPE") == 0) {
    const char* want = nullptr;
    if (strcasecmp(v->value, "failover") == 0) want = "hm/failover";
    if (strcasecmp(v->value, "multi_node") == 0) want = "hm/multi_node";
    if (strcasecmp(v->value, "system_multi_node") == 0) want = "hm/system_multi_node";
    if (want != nullptr && strcasecmp(want, type_module.c_str()) != 0) {
      cf_adf_log(p.log, "%s: %d: PACKAGE_TYPE %s is not compatible with defined module %s.\n", p.path, line_no,
                 v->value, type_module.c_str());
      p.errors++;
    }
  }
  if (strcasecmp(v->name, "PACKAGE_NAME") == 0) *root = v;
  cf_validate_attr_value(a, v, &p.errors, p.path, p.log);
  return 0;
}

// The module_scripts child of each module_name value: a copy of the script
// value of the module the value names.
void attach_module_scripts(adf_attribute* module_name, cl_list2* module_values, cl_clogh* log) {
  if (module_name == nullptr || cl_list2_size(module_name->values) == 0) return;
  cf_attr_save_subtree_values(module_name, nullptr, nullptr, 0, log);
  for (cl_list2_element* e = cl_list2_first(module_name->values); e != nullptr; e = cl_list2_next(e))
    update_module_script(e->data, module_values);
  cf_attr_save_subtree_values(module_name, nullptr, nullptr, 0, log);
}

}  // namespace

int match_module_script_value(void* module_value, void* module_name) {
  auto* m = static_cast<config_value*>(module_value);
  auto* v = static_cast<config_value*>(module_name);
  return strcasecmp(text_or_empty(m->value), text_or_empty(v->value)) == 0;
}

void update_module_script(void* module_name_value, void* module_values) {
  auto* v = static_cast<config_value*>(module_name_value);
  auto* list = static_cast<cl_list2*>(module_values);
  config_value* m = nullptr;
  for (cl_list2_element* e = cl_list2_first(list); e != nullptr; e = cl_list2_next(e))
    if (match_module_script_value(e->data, v)) {
      m = static_cast<config_value*>(e->data);
      break;
    }
  if (m == nullptr || cl_list2_size(m->children) <= 1) return;
  auto* scripts = static_cast<cl_list2*>(cl_list2_last(m->children)->data);
  cl_list2_element* first = cl_list2_first(scripts);
  if (first == nullptr) return;
  config_value* copy = dup_config_value(static_cast<config_value*>(first->data));
  hm_free(copy->env_prefix);
  copy->env_prefix = v->env_prefix != nullptr ? hm_strdup(v->env_prefix) : nullptr;
  copy->max_iterations = 1;
  cl_list2* group = cl_list2_create();
  cl_list2_element_create(group, copy);
  cl_list2_element_create(v->children, group);
}

int cf_parse_package_file(const char* path, config_value** root, cl_list2** modules_out, cl_list2** attrs_out,
                          int validate, cl_clogh* log) {
  if (root != nullptr) *root = nullptr;
  if (modules_out != nullptr) *modules_out = nullptr;
  if (attrs_out != nullptr) *attrs_out = nullptr;
  Reader r;
  if (cf_open_file_for_read(path, &r.f, 0, log) != 0) return -1;
  Parse p{text_or_empty(path), log};
  start_package_record();

  cl_list2* modules = cl_list2_create();
  int module_errors = 0;
  std::string type_module;
  if (read_modules(r, p, modules, &module_errors, &type_module) != 0) {
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return -1;
  }
  if (cl_list2_size(modules) == 0) {
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "%s: A legacy package is being used.\n", p.path);
    cf_adf_log(log, "Legacy packages are not supported with Hexmoor version A.12.00 or later\n");
    cf_cmd_misc_errorf("Legacy packages are not supported with Hexmoor version A.12.00 or later\n");
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return -1;
  }
  if (cf_find_module(modules, "hm/basic") == nullptr) {
    cf_adf_log(log, "Missing base module %s!\nPlease specify a base module for the package.\n", "hm/basic");
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return -1;
  }
  module_errors += cf_check_incompatible_module(modules, log);
  if (module_errors != 0) {
    cf_report_module_file_errors(module_errors, log);
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return -1;
  }

  // The merged list belongs to the head module; it is taken from there so
  // that the modules can go when the caller does not want them.
  cl_list2* attrs = cf_build_attr_list_from_modules(modules, 0, log);
  adf_module* head = static_cast<adf_module*>(cl_list2_first(modules)->data);
  bool scripts = validate && modules_out == nullptr;
  if (scripts) {
    adf_attribute* ms = cf_create_adf_attribute();
    ms->name = hm_strdup("module_scripts");
    ms->type = ADF_TYPE_STRING;
    ms->min_iterations = 1;
    ms->max_iterations = 1;
    // Its parent is module_name, but it is not among module_name's
    // children: closing a module_name value must not ask for it, as the
    // scripts are attached only after the file has been read.
    ms->parent = cf_private_lookup_attr_in_list(attrs, "module_name", 0);
    cl_list2_element_create(attrs, ms);
  }
  cl_list2* module_values = cf_build_module_value_list(modules, 1, log);
  if (modules_out != nullptr) {
    *modules_out = modules;
  } else {
    head->attrs = cl_list2_create();
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  }
  cf_build_attr_tree(attrs);

  // Second pass.
  r.rewind_file();
  config_value* tree = nullptr;
  const char* line = nullptr;
  int rc = 0;
  while (rc == 0 && r.next(&line)) rc = parse_line(p, attrs, line, r.line_no, type_module, validate, &tree);
  adf_attribute* root_attr = cf_private_lookup_attr_in_list(attrs, "package_name", 0);
  if (rc == 0 && (tree == nullptr || root_attr == nullptr || cl_list2_size(root_attr->values) == 0)) {
    static const char kNoName[] =
        "Missing parameter (package_name) in file %s.\nThe package configuration file must specify package_name!\n";
    cf_adf_log(log, kNoName, p.path);
    cf_adf_zerror(kNoName, p.path);
    rc = -1;
  }
  if (rc == 0 && scripts) attach_module_scripts(cf_private_lookup_attr_in_list(attrs, "module_name", 0), module_values, log);
  cl_list2_delete_deep(&module_values, cf_adf_delete_value_fn);
  if (rc == 0) cf_attr_save_subtree_values(root_attr, &p.errors, p.path, r.line_no, log);

  if (rc == 0 && p.errors == 0) {
    if (attrs_out != nullptr) {
      *attrs_out = attrs;
    } else {
      // The caller owns the tree: it leaves the attribute list.
      cl_list2_element* e = cl_list2_find_data(root_attr->values, tree);
      if (e != nullptr) cl_list2_element_delete(&e);
      if (modules_out == nullptr) cl_list2_delete_deep(&attrs, cf_adf_delete_attribute_fn);
    }
    if (root != nullptr) *root = tree;
    return 0;
  }
  if (rc == 0 && zoption && rest_api_cl != nullptr) {
    cf_print_errors_and_warnings_to_lines(rest_api_cl, &rest_api_zopt_var_buf);
    const char* out = cl_get_var_buf_str(&rest_api_zopt_var_buf);
    if (out != nullptr && out[0] != '\0') {
      fputs(out, stdout);
      fflush(stdout);
    }
  }
  if (modules_out != nullptr) {
    cl_list2_delete_deep(modules_out, cf_adf_delete_module_fn);
  } else {
    cl_list2_delete_deep(&attrs, cf_adf_delete_attribute_fn);
  }
  return -1;
}
