// Cluster-level objects of the line format that stand on their own: sites,
// weight defaults, virtual-machine volume groups, access-control policies
// (with the default monitor policy) and the device view (see cf_clfile.h).
// Paths grow with the names: nothing is cut.
#include <arpa/inet.h>

#include <cstring>
#include <string>

#include "config/cf_acp.h"
#include "config/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "utils/yo.h"

namespace {

std::string start(const char* prefix) { return prefix != nullptr ? prefix : ""; }

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

void put(cl_var_buf* out, const std::string& path, const char* key, const char* value) {
  cl_append_to_var_buf(out, "%s%s=%s\n", path.c_str(), key, text_or_empty(value));
}

template <class Fn>
void each_element(yo* list, Fn fn) {
  if (list == nullptr) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    fn(static_cast<yo*>(cl_list2_element_get_data(e)));
}

yo* config_list(cl* c, const char* key) {
  return c->cluster_config != nullptr ? yo_map_get(c->cluster_config, key) : nullptr;
}

bool named_in(yo* names, const char* name) {
  bool found = false;
  each_element(names, [&](yo* s) {
    const char* t = yo_string_get(s);
    found = found || (t != nullptr && name != nullptr && strcmp(t, name) == 0);
  });
  return found;
}

}  // namespace

void sites_to_lines(cl* c, yo* site_names, const char* prefix, cl_var_buf* out) {
  each_element(config_list(c, "sites"), [&](yo* site) {
    const char* name = yo_get_string(site, "name");
    if (site_names != nullptr && !named_in(site_names, name)) return;
    std::string path = start(prefix) + "site:" + text_or_empty(name) + "|";
    put(out, path, "name", name);
    put(out, path, "id", yo_get_string(site, "id"));
  });
}

void weight_default_to_lines(cf_weight* w, const char* prefix, cl_var_buf* out) {
  std::string path = start(prefix) + "weight_default:" + text_or_empty(w->name) + "|";
  put(out, path, "name", w->name);
  put(out, path, "value", w->value);
}

void qvirt_vgs_to_lines(cl* c, const char* prefix, cl_var_buf* out) {
  each_element(config_list(c, "qvirt_volume_groups"), [&](yo* vg) {
    const char* name = yo_get_string(vg, "name");
    put(out, start(prefix) + "qvirt_volume_group:" + text_or_empty(name) + "|", "name", name);
  });
}

void acp_to_lines(cf_acp* a, const char* prefix, cl_var_buf* out) {
  std::string host(a->acp.host, strnlen(a->acp.host, sizeof a->acp.host));
  std::string path = start(prefix) + "authorized_host:" + host + "|";
  put(out, path, "name", host.c_str());
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
    std::string user(u->user.user_name, strnlen(u->user.user_name, sizeof u->user.user_name));
    std::string upath = path + "user:" + user + "|";
    put(out, upath, "name", user.c_str());
    put(out, upath, "role", cf_acp_role_name(ntohl(u->user.role)));
  }
}

void cf_acp_monitor_to_lines(cl_var_buf* out) {
  const std::string path = "authorized_host:ANY_HEXMOOR_NODE|";
  put(out, path, "name", "ANY_HEXMOOR_NODE");
  put(out, path + "user:ANY_USER|", "name", "ANY_USER");
  put(out, path + "user:ANY_USER|", "role", "Monitor");
}

void cf_device_yo_to_lines(yo* devices, cl_var_buf* out) {
  each_element(devices, [&](yo* d) {
    const char* ssn = yo_get_string(d, "ssn");
    std::string path = std::string("device:") + text_or_empty(ssn) + "|";
    put(out, path, "ssn", ssn);
    put(out, path, "content", yo_get_string(d, "content"));
    each_element(yo_map_get(d, "nodes"), [&](yo* n) {
      const char* name = yo_get_string(n, "node_name");
      std::string npath = path + "node:" + text_or_empty(name) + "|";
      put(out, npath, "name", name);
      each_element(yo_map_get(n, "paths"), [&](yo* p) { put(out, npath, "device_file", yo_string_get(p)); });
    });
  });
}
