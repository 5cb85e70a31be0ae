// The script of a package's module and its place in the package's operation
// sequence, for the package start command (starting from a module's script
// on, or leaving one out).
#include <string.h>

#include <string>

#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

const char* text_of(yo* node) { return node != nullptr && yo_is_string(node) ? yo_string_get(node) : nullptr; }

// Copies text into script when it fits capacity characters.
int copy_script(const char* text, char* script, int capacity) {
  if (text == nullptr || capacity < 0 || strlen(text) > static_cast<size_t>(capacity)) return -1;
  memcpy(script, text, strlen(text) + 1);
  return 0;
}

}  // namespace

int cf_lookup_in_operation_sequence(yo* attributes, const char* script, cl_clogh*) {
  yo* seq = attributes != nullptr && yo_is_map(attributes) ? yo_map_get(attributes, "operation_sequence") : nullptr;
  if (seq == nullptr || !yo_is_list(seq) || script == nullptr) return -1;
  int i = 0;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(seq)); e != nullptr; e = cl_list2_next(e), i++) {
    const char* s = text_of(static_cast<yo*>(e->data));
    if (s != nullptr && strcmp(s, script) == 0) return i;
  }
  return -1;
}

const char* find_module_script(yo* attributes, const char* module, cl_clogh* log) {
  struct search {
    const char* module;
    yo* entry;
  } s{module, nullptr};
  if (attributes != nullptr && yo_is_map(attributes))
    yo_find(attributes, "module_name/*", [](yo* m, void* arg) {
      auto* x = static_cast<search*>(arg);
      if (!yo_is_map(m)) return;
      const char* name = text_of(yo_map_get(m, "module_name"));
      if (name != nullptr && strcmp(name, x->module) == 0) x->entry = m;
    }, &s);
  if (s.entry == nullptr) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "Error: %s is not a configured module. Check your package's configuration.\n", module);
    return nullptr;
  }
  const char* script = text_of(yo_map_get(s.entry, "module_scripts"));
  if (script == nullptr) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Error: %s does not have a module script.\n", module);
    return nullptr;
  }
  cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_CNF, "found module_scripts in yo_map (%s)\n", script);
  return script;
}

int cf_get_script_name_from_module(const char* module, char* script, int capacity, pkg* p, cl_clogh* log) {
  if (module == nullptr || script == nullptr || p == nullptr) return -1;
  yo* modules = p->attributes != nullptr && yo_is_map(p->attributes) ? yo_map_get(p->attributes, "module_name")
                                                                      : nullptr;
  std::string text;
  if (modules != nullptr) {
    size_t len = 0;
    char* t = yo_serialize(modules, &len);
    if (t != nullptr) text.assign(t, len);
    hm_free(t);
  }
  if (text.find("module_scripts") != std::string::npos) {
    cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_CNF, "lookup module_scripts in package attributes (%s)\n", text.c_str());
    if (copy_script(find_module_script(p->attributes, module, log), script, capacity) != 0) return -1;
  } else {
    cl_clog(log, CL_LOG_ACTION, 4, CL_MOD_CNF, "lookup script in module file\n");
    cl_list2* list = cl_list2_create();
    adf_module* m = nullptr;
    int errors = 0;
    int rc = cf_read_adf_file(module, list, &m, nullptr, &errors, 1, 0, log);
    int result = -1;
    if (rc == 0 && errors == 0 && m != nullptr) {
      cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "script_name len = %d module_script_name = len = %d\n",
              static_cast<int>(strlen(script)), m->script != nullptr ? static_cast<int>(strlen(m->script)) : 0);
      result = copy_script(m->script, script, capacity);
    }
    cl_list2_delete_deep(&list, cf_adf_delete_module_fn);
    if (result != 0) return -1;
  }
  if (cf_lookup_in_operation_sequence(p->attributes, script, log) < 0) {
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
            "Error: Module script %s is not configured in the operation_sequence array. Check your "
            "configuration.\n",
            script);
    return -1;
  }
  return 0;
}
