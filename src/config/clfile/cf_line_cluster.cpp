// Cluster-level objects of the line format that stand on their own: sites,
// weight defaults, virtual-machine volume groups, access-control policies
// (with the default monitor policy) and the device view (see cf_clfile.h).
// Paths grow with the names: nothing is cut.
#include <arpa/inet.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "config/model/cf_records.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

namespace {

using cfl::each_element;
using cfl::put;
using cfl::start;
using cfl::text_or_empty;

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
  each_element(cfl::config_value(c, "sites"), [&](yo* site) {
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
  each_element(cfl::config_value(c, "qvirt_volume_groups"), [&](yo* vg) {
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

namespace {

// The entry of a quorum-server address's node list for a node name.
yo* qs_node_entry(const qsip* q, const char* name) {
  yo* found = nullptr;
  each_element(q->nodes, [&](yo* m) {
    const char* n = yo_get_string(m, "name");
    if (found == nullptr && n != nullptr && strcmp(n, name) == 0) found = m;
  });
  return found;
}

void qs_node_summary(const cf_qs* qs, const std::string& path, cl_var_buf* out) {
  auto* first = reinterpret_cast<const qsip*>(qs->addrs.first);
  if (first == nullptr) return;
  each_element(first->nodes, [&](yo* m) {
    const char* name = text_or_empty(yo_get_string(m, "name"));
    const char* status = "unknown";
    const char* state = "unknown";
    if (qs->addrs.count == 1) {
      status = yo_get_string(m, "status");
      state = yo_get_string(m, "state");
    } else {
      bool down = false;
      for (qsip* q : cf_each<qsip>(qs->addrs)) {
        yo* e = qs_node_entry(q, name);
        const char* s = e != nullptr ? yo_get_string(e, "status") : nullptr;
        if (s != nullptr && strcmp(s, "up") == 0) {
          status = "up";
          state = "running";
          down = false;
          break;
        }
        down = down || (s != nullptr && strcmp(s, "down") == 0);
      }
      if (down) status = state = "down";
    }
    std::string npath = path + "node:" + name + "|";
    put(out, npath, "status", status);
    put(out, npath, "state", state);
  });
}

}  // namespace

void quorum_server_to_lines(cl* c, cf_qs* qs, int flags, const char* prefix, cl_var_buf* out) {
  yo* map = c->cluster_config;
  const char* server = map != nullptr ? yo_get_string(map, "quorum_server") : nullptr;
  std::string path = start(prefix) + "quorum_server:" + text_or_empty(server) + "|";
  put(out, path, "name", server);
  cl_append_to_var_buf(out, "%spolling_interval=%llu\n", path.c_str(), cfl::map_micros(c, "quorum_polling_interval"));
  if (unsigned long long ext = cfl::map_micros(c, "quorum_timeout_extension"))
    cl_append_to_var_buf(out, "%stimeout_extension=%llu\n", path.c_str(), ext);
  if (const char* smart = map != nullptr ? yo_get_string(map, "smart_quorum") : nullptr)
    put(out, path, "smart_quorum", strcmp(smart, "true") == 0 ? "on" : "off");
  if (unsigned long long wait = cfl::map_micros(c, "quorum_arbitration_time"))
    cl_append_to_var_buf(out, "%sarbitration_wait=%llu\n", path.c_str(), wait);
  bool status = (flags & CF_LINES_STATUS) != 0;
  if (status) qs_node_summary(qs, path, out);
  for (qsip* q : cf_each<qsip>(qs->addrs)) {
    std::string apath = path + "ip_address:" + text_or_empty(q->addr_text) + "|";
    put(out, apath, "name", q->addr_text);
    if (!status) continue;
    each_element(q->nodes, [&](yo* m) {
      const char* name = yo_get_string(m, "name");
      std::string npath = apath + "node:" + text_or_empty(name) + "|";
      put(out, npath, "name", name);
      put(out, npath, "status", yo_get_string(m, "status"));
      put(out, npath, "state", yo_get_string(m, "state"));
    });
  }
}

void cluster_lock_to_lines(cl* c, int flags, const char* prefix, cl_var_buf* out) {
  uint32_t f = ntohl(c->cluster.flags);
  bool status = (flags & CF_LINES_STATUS) != 0;
  using cfl::field;
  auto lock_vg = [&](const char* segment, const char* vg, bool second) {
    std::string path = start(prefix) + segment;
    put(out, path, "volume_group", field(vg, 40).c_str());
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      std::string npath = path + "node:" + field(n->node.node_name, sizeof n->node.node_name) + "|";
      const char* pv = second ? n->node.second_lock_pv : n->node.first_lock_pv;
      const char* type = second ? n->node.second_lock_pv_type : n->node.first_lock_pv_type;
      put(out, npath, "physical_volume", field(pv, 40).c_str());
      if (status)
        put(out, npath, "status",
            get_string_for_value(lock_status_map, static_cast<int>(second ? n->second_lock_status : n->first_lock_status)));
      put(out, npath, "interface_type", field(type, 40).c_str());
    }
  };
  if (f & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG))
    lock_vg("first_cluster_lock|", c->cluster.first_cluster_lock_vg, false);
  if (f & BCONFIG_CL_SECOND_LOCK_VG) lock_vg("second_cluster_lock|", c->cluster.second_cluster_lock_vg, true);
  if (f & BCONFIG_CL_LOCK_LUN) {
    std::string path = start(prefix) + "cluster_lock|";
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      std::string npath = path + "node:" + field(n->node.node_name, sizeof n->node.node_name) + "|";
      put(out, npath, "lun", field(n->node.first_lock_pv, 40).c_str());
      if (status) put(out, npath, "status", get_string_for_value(lock_status_map, static_cast<int>(n->first_lock_status)));
      put(out, npath, "interface_type", field(n->node.first_lock_pv_type, 40).c_str());
    }
  }
}

namespace cfl {

unsigned long long map_micros(cl* c, const char* key) {
  const char* text = config_text(c, key);
  if (text == nullptr) return 0;
  double s = strtod(text, nullptr);
  if (!(s > 0) || s > 4.0e9) return 0;
  return static_cast<unsigned long long>(llround(s * 1000000.0));
}

}  // namespace cfl

cl* cf_private_pruned_acps(cl* c) {
  cl* mine = cf_append<cl>(cls);
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) {
    cf_acp* copy = nullptr;
    if (cf_duplicate_cl_acp(c, a, &copy) != 0) {
      cf_destroy_cluster(&mine);
      return nullptr;
    }
    cl_list_enqueue(&mine->acps, copy);
  }
  char host[4096] = {};
  const char* user = hm_local_user_name();
  if (user == nullptr || hm_gethostname(host, sizeof host) != 0) {
    cf_destroy_cluster(&mine);
    return nullptr;
  }
  cf_prune_acp_data(mine, nullptr, user, host);
  return mine;
}
