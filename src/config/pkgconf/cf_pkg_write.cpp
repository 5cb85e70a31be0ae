// The package configuration file writer: the entry that opens the output,
// the comment blocks shared with the template writer, and the modular form,
// which writes a package's attribute map back in the order of its modules'
// attributes.  The legacy form is in cf_pkg_write_legacy.cpp.
//
// Modular form: each attribute of the merged list is looked up in the
// attribute map (yo_find: "name" for a single text, "name/*" for every
// element of a list) and every text found is written as a value line under
// the current name: the attribute's name, or inside a map (a value with
// child values) the key of each entry.  A value stored under the plain name
// of a module-qualified attribute is found by a second search and written
// under the qualified name.  The module_scripts entries the package reader
// adds are never written.
#include <arpa/inet.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "config/model/cf_out_file.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is_package_name(const adf_attribute* a) { return a->name != nullptr && strcasecmp(a->name, "PACKAGE_NAME") == 0; }

// Directly below PACKAGE_NAME (PACKAGE_NAME itself is not).
bool is_top_level(const adf_attribute* a) {
  return !is_package_name(a) && a->parent != nullptr && a->parent != a && is_package_name(a->parent);
}

bool has_children(const adf_attribute* a) { return cl_list2_size(a->children) > 0; }

void put_text(FILE* out, const char* text) {
  if (text != nullptr) fputs(text, out);
}

void legal_values(FILE* out, const adf_attribute* a) {
  const char* name = text_or_empty(a->name);
  if (a->legal_value_headline != nullptr) {
    fprintf(out, "# Legal values for %s:\n", name);
    fputs(a->legal_value_headline, out);
    return;
  }
  if (a->prefix)
    fprintf(out, "# Legal values for %s<name>:", name);
  else
    fprintf(out, "# Legal values for %s:", name);
  if (cl_list2_size(a->legal_values) == 0) fputs(" <Any String>", out);
  for (cl_list2_element* e = cl_list2_first(a->legal_values); e != nullptr; e = cl_list2_next(e)) {
    auto* lv = static_cast<adf_legal_value*>(e->data);
    const char* v = text_or_empty(lv->value);
    if (lv->style == Regexp)
      fprintf(out, " /%s/", v);
    else if (lv->style == Mathexp)
      fprintf(out, " (%s)", v);
    else
      fprintf(out, " %s", v);
    fputc(cl_list2_next(e) != nullptr ? ',' : '.', out);
  }
  fputc('\n', out);
}

void block(FILE* out, adf_attribute* a, int level, bool with_children) {
  put_text(out, a->headline);
  if (level == 2) put_text(out, a->description);
  legal_values(out, a);
  if (!with_children || !is_top_level(a)) return;
  for (cl_list2_element* e = cl_list2_first(a->children); e != nullptr; e = cl_list2_next(e))
    block(out, static_cast<adf_attribute*>(e->data), level, false);
}

// ---- the modular form -------------------------------------------------------

struct writer {
  yo* map;
  FILE* out;
  int level;
  std::string current;  // the name values are written under
  bool has_current;
  std::string first_key;  // first key of the map last entered
  int count;              // values written for the attribute
  bool remember;          // remember the next map's first key
};

void write_string(yo* v, writer* w) {
  if (!yo_is_string(v)) return;  // a text was stored for every value callback's name
  const char* text = text_or_empty(yo_string_get(v));
  if (w->has_current) {
    if (w->current != "module_scripts") fprintf(w->out, "%s\t\t\t%s\n", w->current.c_str(), text);
  } else {
    fprintf(w->out, "%s\t\t\t%s\n", w->first_key.c_str(), text);
  }
  w->count++;
}

void write_list(yo* v, void* arg);

void write_map(yo* v, const char* name, void* arg) {
  auto* w = static_cast<writer*>(arg);
  std::string key = text_or_empty(name);
  cf_verify_and_strip_quotes(key.data());
  w->current = key.c_str();
  w->has_current = true;
  if (w->remember) {
    w->first_key = text_or_empty(name);
    w->remember = false;
  }
  if (yo_is_string(v)) {
    write_string(v, w);
  } else if (yo_is_list(v)) {
    for (cl_list2_element* e = cl_list2_first(yo_get_list(v)); e != nullptr; e = cl_list2_next(e))
      write_list(static_cast<yo*>(e->data), w);
  }
  w->has_current = false;
}

void write_list(yo* v, void* arg) {
  auto* w = static_cast<writer*>(arg);
  if (yo_is_string(v)) {
    write_string(v, w);
  } else if (yo_is_map(v)) {
    w->remember = true;
    yo_map_each(v, write_map, w);
  }
}

void write_text(yo* v, void* arg) { write_string(v, static_cast<writer*>(arg)); }

// Every top-level entry of the map whose key begins with "PEV_" (any case).
void write_pev(writer* w) {
  yo_map_each(w->map, [](yo* v, const char* name, void* arg) {
    auto* x = static_cast<writer*>(arg);
    if (name == nullptr || strncasecmp(name, "PEV_", 4) != 0 || !yo_is_string(v)) return;
    fprintf(x->out, "%s\t\t\t%s\n", name, text_or_empty(yo_string_get(v)));
    x->count++;
  }, w);
}

void write_attribute_default_comment(FILE* out, const adf_attribute* a) {
  if (a->prefix)
    fprintf(out, "#%s\n", text_or_empty(a->name));
  else
    fprintf(out, "#%s\t\t\t\n", text_or_empty(a->name));
}

// The second search of a qualified attribute: under its name without the
// module qualifier.
void find_again_for_non_hm_attr(writer* w, adf_attribute* a, yo_each_fn fn) {
  char plain[CF_TEXT_TOKEN_MAX];
  cf_strip_attr_qualifier(a->name, plain);
  std::string path = plain;
  if (has_children(a) || a->max_iterations != 1) path += "/*";
  w->current = a->name;
  w->has_current = true;
  yo_find(w->map, path.c_str(), fn, w);
}

void write_attribute(writer* w, adf_attribute* a) {
  if (a->name == nullptr) return;
  bool top = is_top_level(a);
  if (w->level > 0 && (is_package_name(a) || top)) {
    fputc('\n', w->out);
    write_attr_comment_to_ascii(w->out, a, w->level);
    fputc('\n', w->out);
  }
  std::string search = strchr(a->name, '/') != nullptr ? std::string("\"") + a->name + "\"" : a->name;
  w->current = a->name;
  w->has_current = true;
  w->count = 0;
  std::string path;
  yo_each_fn fn = write_list;
  if (has_children(a)) {
    path = is_package_name(a) && a->max_iterations == 1 ? search : search + "/*";
  } else if (a->max_iterations == 1) {
    path = search;
    fn = write_text;
  } else {
    path = search + "/*";
  }
  yo_find(w->map, path.c_str(), fn, w);
  if (w->count == 0 && strchr(a->name, '/') != nullptr) find_again_for_non_hm_attr(w, a, fn);
  if (strncasecmp(a->name, "PEV_", 4) == 0) write_pev(w);
  if (w->level > 0 && w->count == 0 && top) {
    write_attribute_default_comment(w->out, a);
    for (cl_list2_element* e = cl_list2_first(a->children); e != nullptr; e = cl_list2_next(e))
      write_attribute_default_comment(w->out, static_cast<adf_attribute*>(e->data));
  }
}

}  // namespace

void write_attr_comment_to_ascii(FILE* out, adf_attribute* a, int level) {
  if (level != 1 && level != 2) return;
  block(out, a, level, true);
}

int cf_verify_and_strip_quotes(char* text) {
  if (text == nullptr || text[0] != '"') return 0;
  memmove(text, text + 1, strlen(text));
  char* last = strrchr(text, '"');
  if (last != nullptr) *last = '\0';
  return 1;
}

cl_list2* cf_build_attr_tree_from_config(yo* attributes, cl_clogh* log) {
  cl_list2* modules = cl_list2_create();
  int errors = 0;
  if (attributes == nullptr) {
    adf_module* m = nullptr;
    cf_read_adf_file("hm/cfs.0", modules, &m, nullptr, &errors, 1, 0, log);
  } else {
    struct finder {
      cl_list2* modules;
      int* errors;
      cl_clogh* log;
    } f{modules, &errors, log};
    // module_finder: each module_name entry names a module and its version.
    yo_find(attributes, "module_name/*", [](yo* entry, void* arg) {
      auto* x = static_cast<finder*>(arg);
      const char* name = yo_is_map(entry) ? yo_get_string(entry, "module_name") : nullptr;
      const char* version = yo_is_map(entry) ? yo_get_string(entry, "module_version") : nullptr;
      if (name == nullptr || version == nullptr) {
        (*x->errors)++;
        return;
      }
      std::string full = std::string(name) + "." + version;
      adf_module* m = nullptr;
      cf_read_adf_file(full.c_str(), x->modules, &m, nullptr, x->errors, 1, 0, x->log);
    }, &f);
  }
  if (errors != 0 || cl_list2_size(modules) == 0) {
    if (errors != 0) cf_report_module_file_errors(errors, log);
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    return nullptr;
  }
  cl_list2* attrs = cf_build_attr_list_from_modules(modules, 0, log);
  if (attributes != nullptr) cf_build_attr_tree(attrs);
  // The list leaves its module so that the modules can go now.
  auto* head = static_cast<adf_module*>(cl_list2_first(modules)->data);
  head->attrs = cl_list2_create();
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  return attrs;
}

int cf_write_upcc_package_file2(FILE* out, int level, pkg* p, cl_clogh* log) {
  cl_list2* attrs = cf_build_attr_tree_from_config(p->attributes, log);
  if (attrs == nullptr) return -1;
  if (cl_list2_size(attrs) == 0 || p->attributes == nullptr) {
    cl_list2_delete_deep(&attrs, cf_adf_delete_attribute_fn);
    return -1;
  }
  writer w{p->attributes, out, level, std::string(), false, std::string(), 0, true};
  for (cl_list2_element* e = cl_list2_first(attrs); e != nullptr; e = cl_list2_next(e))
    write_attribute(&w, static_cast<adf_attribute*>(e->data));
  cl_list2_delete_deep(&attrs, cf_adf_delete_attribute_fn);
  return 0;
}

int cf_write_package_file(const char* path, int level, cl* c, pkg* p, cl_clogh* log) {
  if (p == nullptr) {
    errno = EINVAL;
    return -1;
  }
  cf_out_file o;
  if (cf_out_file_begin(&o, path) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to open %s: %s\n", path, strerror(errno));
    return -1;
  }
  int rc = (ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) ? cf_write_upcc_package_file2(o.f, level, p, log)
                                                       : cf_write_nonupcc_package_file(o.f, level, c, p, log);
  return cf_out_file_end(&o, rc == 0, log);
}
