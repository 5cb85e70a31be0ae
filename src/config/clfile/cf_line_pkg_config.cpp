// The module attribute lines of a modular package (pkg_config_to_lines,
// see cf_line_private.h).
//
// The attribute map holds single texts, lists of texts (one object per
// value) and groups: a list of instance maps whose first text names the
// instance, so each of its entries is written under key:first-text|.  A
// name stored between double quotes keeps its case; any other is written
// in lower case.  File systems are regrouped on a copy of the map into
// one instance each, named [server]fs_name (fs_name alone without a
// server).  Shapes other than these (a map value, a map inside an
// instance) write nothing.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>

#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "utils/core/yo.h"

namespace {

using cfl::each_element;
using cfl::put;

// The entries the package writer gives under its own keys.
const char* const custom_attributes[] = {
    "package_name",     "package_type",         "id",                         "auto_run",
    "failover_policy",  "failback_policy",      "local_lan_failover_allowed", "node_fail_fast_enabled",
    "run_script_timeout", "halt_script_timeout", "priority",                  "successor_halt_timeout",
    "script_log_file",  "node_name",            "service_name",               "resource_name",
    "monitored_subnet", "cluster_interconnect_subnet", "dependency_name",     "weight_name",
    "user_name",        "generic_resource_name",
};

bool skipped(const char* name) {
  for (const char* s : custom_attributes)
    if (strcasecmp(name, s) == 0) return true;
  return false;
}

// A quoted name without its quotes (up to the last one) in its own case;
// any other name in lower case.
std::string key_form(const std::string& name) {
  if (!name.empty() && name[0] == '"') {
    size_t last = name.rfind('"');
    return last > 0 ? name.substr(1, last - 1) : name.substr(1);
  }
  std::string k = name;
  for (char& ch : k) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
  return k;
}

const char* text_of(yo* node) { return node != nullptr && yo_is_string(node) ? yo_string_get(node) : nullptr; }

struct walker {
  std::string prefix;
  cl_var_buf* out;
  bool instance = false;  // an instance is open
  std::string instance_key, instance_text;
  std::string list_name;
  bool entering = false;  // a list element map is being entered

  std::string instance_path() const { return prefix + instance_key + ":" + instance_text + "|"; }
  void close() {
    instance = entering = false;
    instance_key.clear();
    instance_text.clear();
    list_name.clear();
  }
};

void add_map_attribute(yo* value, const char* name, walker* w);

void add_list_attribute(yo* element, walker* w) {
  if (const char* text = text_of(element)) {
    std::string key = key_form(w->list_name);
    if (w->instance)
      put(w->out, w->instance_path(), key.c_str(), text);
    else
      put(w->out, w->prefix + key + ":" + text + "|", key.c_str(), text);
    return;
  }
  if (element == nullptr || !yo_is_map(element)) return;
  w->entering = true;
  yo_map_each(element, [](yo* v, const char* n, void* arg) { add_map_attribute(v, n, static_cast<walker*>(arg)); },
              w);
  w->close();
}

void add_map_attribute(yo* value, const char* name, walker* w) {
  if (name == nullptr || skipped(name)) return;
  std::string key = key_form(name);
  if (const char* text = text_of(value)) {
    if (w->entering && !w->instance) {
      w->instance = true;
      w->instance_key = key;
      w->instance_text = text;
      put(w->out, w->instance_path(), key.c_str(), text);
    } else if (w->instance) {
      put(w->out, w->instance_path(), key.c_str(), text);
    } else {
      put(w->out, w->prefix, key.c_str(), text);
    }
    return;
  }
  if (value == nullptr || !yo_is_list(value)) return;
  w->list_name = name;
  // The walk of a map element clears the list name: each element is
  // walked under this list's name.
  each_element(value, [&](yo* e) {
    w->list_name = name;
    add_list_attribute(e, w);
  });
  w->list_name.clear();
}

void set_text(yo* map, const char* key, const char* text) { yo_map_set(map, key, yo_string_create(text)); }

// One regrouped file system: the eight entries in their order, the object
// named [server]name when the server (without its quotes) is not empty.
void set_fsid(yo* fs, yo* copy) {
  const char* name = text_of(yo_map_get(fs, "fs_name"));
  const char* server = text_of(yo_map_get(fs, "fs_server"));
  std::string bare = server != nullptr ? server : "";
  if (bare.size() >= 2 && bare.front() == '"' && bare.back() == '"') bare = bare.substr(1, bare.size() - 2);
  std::string id = bare.empty() ? cfl::text_or_empty(name) : "[" + bare + "]" + cfl::text_or_empty(name);
  yo* instance = yo_map_create();
  set_text(instance, "filesystem", id.c_str());
  set_text(instance, "fs_name", name);
  set_text(instance, "fs_server", server != nullptr ? server : "\"\"");
  for (const char* key : {"fs_directory", "fs_type", "fs_mount_opt", "fs_umount_opt", "fs_fsck_opt"})
    set_text(instance, key, text_of(yo_map_get(fs, key)));
  yo* list = yo_map_get(copy, "filesystem");
  if (list == nullptr || !yo_is_list(list)) list = yo_map_set(copy, "filesystem", yo_list_create());
  yo_list_append(list, instance);
}

}  // namespace

void pkg_config_to_lines(cl*, pkg* p, const char* prefix, cl_var_buf* out) {
  if (p->attributes == nullptr || !yo_is_map(p->attributes)) return;
  walker w;
  w.prefix = cfl::start(prefix);
  w.out = out;
  auto walk = [&](yo* map) {
    yo_map_each(map, [](yo* v, const char* n, void* arg) { add_map_attribute(v, n, static_cast<walker*>(arg)); },
                &w);
  };
  yo* fs = yo_map_get(p->attributes, "fs_name");
  if (fs == nullptr || !yo_is_list(fs)) {
    walk(p->attributes);
    return;
  }
  yo* copy = yo_duplicate(p->attributes);
  each_element(yo_map_get(copy, "fs_name"), [&](yo* instance) {
    if (yo_is_map(instance)) set_fsid(instance, copy);
  });
  yo* old = yo_map_get(copy, "fs_name");
  yo_delete(&old);
  walk(copy);
  yo_map_delete(&copy);
}
