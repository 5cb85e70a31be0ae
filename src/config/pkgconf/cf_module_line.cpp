// Module information views (see cf_module_line.h): module definition files
// read with the module file reader and shown on standard output, in full in
// the line format or briefly as a listing of every installed module file.
#include "config/pkgconf/cf_module_line.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "utils/core/cf_file_local.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

using cfl::put;

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

template <class F>
void each_text(cl_list2* list, F fn) {
  for (cl_list2_element* e = list != nullptr ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e))
    fn(static_cast<const char*>(e->data));
}

std::string iterations(const adf_attribute* a) {
  int min = a->min_iterations, max = a->max_iterations;
  if (max == 0) return std::to_string(min) + "..n";
  if (min > 0 && max > 0) return min == max ? std::to_string(min) : std::to_string(min) + ".." + std::to_string(max);
  return std::string();
}

const char* type_name(int type) {
  if (type == ADF_TYPE_INTEGER) return "Integer";
  if (type == ADF_TYPE_FLOAT) return "Float";
  return "String";
}

void print_line_view(cl_var_buf* out) {
  const char* text = cl_get_var_buf_str(out);
  fprintf(stdout, "%s\n", text_or_empty(text));
  fflush(stdout);
}

int view_full(const char* const* names, int count, const char* message, cl_clogh* log) {
  cl_list2* modules = cl_list2_create();
  int errors = 0;
  for (int i = 0; names != nullptr && i < count; i++) {
    if (names[i] == nullptr) continue;
    adf_module* m = nullptr;
    cf_read_adf_file(names[i], modules, &m, nullptr, &errors, 1, 0, log);
  }
  int rc = 0;
  if (errors <= 0) {
    cl_var_buf out = {nullptr, 0, nullptr};
    cf_private_module_to_lines(modules, static_cast<int>(CF_MODULE_LINES_FULL) | static_cast<int>(CF_LINES_PREFIX), &out);
    print_line_view(&out);
    cl_free_var_buf(&out);
  } else {
    cf_adf_error(log, message, errors);
    rc = 1;
  }
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return rc;
}

}  // namespace

void cf_private_attrs_to_lines(adf_attribute* a, int options, const char* prefix, cl_var_buf* out) {
  std::string path = cfl::start(prefix);
  if (options & CF_LINES_PREFIX) path += std::string("attribute:") + text_or_empty(a->name) + "|";
  put(out, path, "name", a->name);
  std::string it = iterations(a);
  if (!it.empty()) put(out, path, "iterations", it);
  put(out, path, "parent", a->parent != nullptr ? text_or_empty(a->parent->name) : "PACKAGE_NAME");
  put(out, path, "type", type_name(a->type));
  for (cl_list2_element* e = cl_list2_first(a->legal_values); e != nullptr; e = cl_list2_next(e))
    put(out, path, "legal_values", static_cast<adf_legal_value*>(e->data)->value);
  if (a->default_value != nullptr) put(out, path, "default_values", a->default_value);
  if (a->length != 0) put(out, path, "length", std::to_string(a->length));
}

void cf_private_module_full_to_lines(adf_module* m, int options, cl_var_buf* out) {
  std::string path;
  if (options & CF_LINES_PREFIX) path = std::string("module:") + text_or_empty(m->name) + "." + std::to_string(m->version) + "|";
  put(out, path, "name", m->name);
  put(out, path, "listing", m->listing);
  for (cl_list2_element* e = cl_list2_first(m->includes); e != nullptr; e = cl_list2_next(e)) {
    const char* inc = static_cast<adf_module*>(e->data)->name;
    put(out, path + "include:" + text_or_empty(inc) + "|", "name", inc);
  }
  if (m->script != nullptr) put(out, path, "module_script", m->script);
  each_text(m->start_before, [&](const char* s) { put(out, path + "start_before:" + s + "|", "name", s); });
  each_text(m->start_after, [&](const char* s) { put(out, path + "start_after:" + s + "|", "name", s); });
  put(out, path, "module_env_prefix", m->env_prefix);
  for (cl_list2_element* e = cl_list2_first(m->attrs); e != nullptr; e = cl_list2_next(e))
    cf_private_attrs_to_lines(static_cast<adf_attribute*>(e->data), options, path.c_str(), out);
}

void cf_private_display_module_info(adf_module* m, cl_var_buf* out) {
  cl_append_to_var_buf(out, "%s (%d)\n", text_or_empty(m->name), m->version);
  cl_append_to_var_buf(out, "\t%s\n", text_or_empty(m->listing));
}

void cf_private_module_to_lines(cl_list2* modules, int options, cl_var_buf* out) {
  for (cl_list2_element* e = cl_list2_first(modules); e != nullptr; e = cl_list2_next(e)) {
    auto* m = static_cast<adf_module*>(e->data);
    if (options & CF_MODULE_LINES_FULL)
      cf_private_module_full_to_lines(m, options, out);
    else
      cf_private_display_module_info(m, out);
  }
}

int cf_view_full_adf_modules_info(const char* const* names, int count, cl_clogh* log) {
  return view_full(names, count,
                   "%d number of error(s) found in module files used for the package!\nPlease fix the error(s) "
                   "before re-running the command.\n",
                   log);
}

int cf_view_full_cl_adf_info(const char* const* names, int count, cl_clogh* log) {
  return view_full(names, count,
                   "%d number of error(s) found in cluster module file used for the cluster!\nPlease fix the "
                   "error(s) before re-running the command.\n",
                   log);
}

int cf_get_adf_listing_recursive(cl_list2* modules, const char* rel, cl_clogh* log) {
  char formatted[820];
  snprintf(formatted, sizeof formatted, "$HMCONF/modules/%s", text_or_empty(rel));
  std::string path = formatted;
  if (!path.empty()) path.pop_back();  // the "/" of the relative path (the empty one: the directory)
  void* data = nullptr;
  size_t len = 0;
  cf_file_attr attr{};
  if (cf_local_file_to_mem(path.c_str(), &data, &len, &attr, log) != 0) {
    int err = errno;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to read %s: %s\n", path.c_str(), strerror(err));
    return 1;
  }
  if (S_ISREG(attr.mode)) {
    hm_free(data);
    std::string full = text_or_empty(rel);
    if (!full.empty()) full.pop_back();
    adf_module* m = nullptr;
    int errors = 0;
    cf_read_brief_adf_file(full.c_str(), modules, &m, &errors, log);
    return 0;
  }
  const auto* bytes = static_cast<const unsigned char*>(data);
  size_t entries = len / CF_DIR_ENTRY_REPORTED;
  for (size_t i = 0; i < entries && data != nullptr; i++) {
    size_t at = i * CF_DIR_ENTRY_STEP;
    if (at + CF_DIR_ENTRY_NAME > len) break;
    std::string name(reinterpret_cast<const char*>(bytes + at), strnlen(reinterpret_cast<const char*>(bytes + at),
                                                                         CF_DIR_ENTRY_NAME));
    if (name.empty() || name[0] == '.') continue;
    std::string next = std::string(text_or_empty(rel)) + name + "/";
    if (next.size() > 819) continue;
    cf_get_adf_listing_recursive(modules, next.c_str(), log);
  }
  hm_free(data);
  return 0;
}

int cf_view_brief_adf_modules_info(cl_clogh* log) {
  cl_list2* modules = cl_list2_create();
  cf_get_adf_listing_recursive(modules, "", log);
  cl_var_buf out = {nullptr, 0, nullptr};
  cf_private_module_to_lines(modules, 0, &out);
  print_line_view(&out);
  cl_free_var_buf(&out);
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return 0;
}
