// The cluster view of the line format (cf_cl_to_lines, see cf_clfile.h)
// and the objects only it writes: the cluster's own keys, cluster volume
// groups, internal elements; beside it the group-membership view.
//
// The view is written in a fixed order of steps: the cluster object with
// its weight defaults, the sites (the end of a cluster-only view), the
// nodes, the packages (unless CF_LINES_NO_PACKAGES), then, unless brief,
// quorum servers, cluster locks, policies, volume groups, virtual-machine
// volume groups and internal elements.
//
// The OS release text that decides the keys of other operating systems is
// the first node's that has one; with none, no such key is written.
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cmdutils/cf_gms.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_storage.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"
#include "config/discovery/cf_discovery.h"
#include "config/model/cf_records.h"
#include "utils/core/yo.h"

namespace {

using cfl::config_text;
using cfl::each_element;
using cfl::decimal;
using cfl::field;
using cfl::other_os;
using cfl::put;
using cfl::start;


// The older membership protocol: no configuration map, or a membership
// version of 3 or less.
bool old_protocol(cl* c) { return c->cluster_config == nullptr || ntohl(c->cluster.membership_version) <= 3; }

const char* hostname_address_family(cl* c) {
  if (old_protocol(c)) return "ipv4";
  const char* v = config_text(c, "hostname_address_family");
  if (v == nullptr) return nullptr;
  if (strcmp(v, "IPV4") == 0) return "ipv4";
  if (strcmp(v, "IPV6") == 0) return "ipv6";
  if (strcmp(v, "ANY") == 0) return "any";
  return nullptr;
}

void cluster_object(cl* c, int flags, const char* release, const std::string& path, cl_var_buf* out) {
  bool brief = (flags & CF_LINES_BRIEF) != 0;
  bool status = (flags & CF_LINES_STATUS) != 0;
  bool other = other_os(release);
  std::string name = field(c->cluster.cluster_name, sizeof c->cluster.cluster_name);
  cf_cl_texts t{};
  cf_cl_flags_to_strings(c, &t);
  bool running = (c->flags & 0x7) != 0;
  auto word = [&](const char* key, uint32_t network_order) { put(out, path, key, decimal(ntohl(network_order))); };

  if (!name.empty()) put(out, path, "name", name);
  put(out, path, "id", decimal(static_cast<int32_t>(ntohl(c->cluster.cluster_id))));
  put(out, path, "status", t.status);
  put(out, path, "state", t.state);
  if (status && !brief && running) put(out, path, "summary", t.summary);
  if (status && running && c->coordinator_id != 0)
    if (cf_node* co = cf_lookup_node(c, c->coordinator_id))
      put(out, path, "coordinator", field(co->node.node_name, sizeof co->node.node_name));
  if (brief) return;
  if (status && c->incarnation != 0) put(out, path, "incarnation", decimal(static_cast<int32_t>(c->incarnation)));
  if (status && c->formation_time != 0)
    put(out, path, "cluster_formation_time", decimal(static_cast<long long>(c->formation_time)));
  if (c->config_data_version != 0) put(out, path, "configuration_data_version", decimal(c->config_data_version));
  if (old_protocol(c)) {
    word("heartbeat_interval", c->cluster.heartbeat_interval);
    word("node_timeout", c->cluster.node_timeout);
  } else if (config_text(c, "member_timeout") != nullptr) {
    put(out, path, "member_timeout", decimal(static_cast<long long>(cfl::map_micros(c, "member_timeout"))));
  }
  word("io_timeout_extension", c->cluster.io_timeout_extension);
  word("configured_io_timeout_extension", c->cluster.configured_io_timeout_extension);
  word("auto_start_timeout", c->cluster.auto_start_timeout);
  word("network_polling_interval", c->cluster.network_polling_interval);
  if (const char* lb = config_text(c, "load_balancing"))
    put(out, path, "load_balancing", strcmp(lb, "true") == 0 ? "on" : "off");
  if (const char* rdm = config_text(c, "root_disk_monitor")) {
    bool on = strcmp(rdm, "true") == 0;
    put(out, path, "root_disk_monitor", on ? "on" : "off");
    if (on)
      put(out, path, "root_disk_monitor_interval",
          decimal(static_cast<long long>(cfl::map_micros(c, "root_disk_monitor_interval"))));
  }
  if (other) {
    put(out, path, "network_failure_detection", t.network_failure_detection);
    put(out, path, "network_auto_failback", t.network_auto_failback);
  }
  if (const char* family = hostname_address_family(c)) put(out, path, "hostname_address_family", family);
  uint32_t reformation = cf_compute_max_reformation_duration(c, nullptr);
  if (reformation != 0xFFFFFFFFu) put(out, path, "max_reformation_duration", decimal(reformation));
  if (other) {
    const char* cfs = config_text(c, "cfs_online_timeout_changes");
    put(out, path, "cfs_online_timeout_changes", cfs != nullptr && strcasecmp(cfs, "true") == 0 ? "true" : "false");
  }
  word("max_configured_packages", c->cluster.max_configured_packages);
  if (old_protocol(c) && cf_is_swiftel_installed(c, nullptr))
    put(out, path, "failover_optimization", t.failover_optimization);
  if (const char* mode = config_text(c, "cluster_pr_mode")) put(out, path, "cluster_pr_mode", mode);
  if (const char* vc = config_text(c, "vcenter_name")) put(out, path, "vcenter_name", vc);
}

void hm_internal_to_lines(cl* c, cl_var_buf* out) {
  each_element(cfl::config_value(c, "hm_internal_elements"), [&](yo* e) {
    const char* name = yo_get_string(e, "name");
    std::string path = std::string("hm_internal:") + cfl::text_or_empty(name) + "|";
    put(out, path, "name", name);
    put(out, path, "value", yo_get_string(e, "value"));
  });
}

void policies_to_lines(cl* c, const std::string& path, cl_var_buf* out) {
  if (geteuid() == 0) {
    for (cf_acp* a : cf_each<cf_acp>(c->acps)) acp_to_lines(a, path.c_str(), out);
    return;
  }
  // Pruned on a private copy: the caller's record keeps every policy.
  cl* mine = cf_private_pruned_acps(c);
  if (mine == nullptr) return;
  for (cf_acp* a : cf_each<cf_acp>(mine->acps)) acp_to_lines(a, path.c_str(), out);
  cf_destroy_cluster(&mine);
}

std::string storage_id(const char* id) { return field(id, CF_STORAGE_ID_LEN); }

}  // namespace

void volume_group_to_lines(cl* c, cf_cl_vg* vg, const char* prefix, cl_var_buf* out) {
  std::string id = storage_id(vg->vg_id);
  std::string path = start(prefix) + "volume_group:" + id + "|";
  put(out, path, "id", id);
  put(out, path, "name", storage_id(vg->name));
  if (vg->cluster_id != 0) put(out, path, "cluster_id", decimal(static_cast<int32_t>(vg->cluster_id)));

  // Each node of the group with its own view of it; a node the record does
  // not hold, or one without a view, is passed over.
  struct seen {
    cf_node* n;
    cf_vg* view;
  };
  std::vector<seen> nodes;
  for (cf_noded* d : cf_each<cf_noded>(vg->nodeds)) {
    cf_node* n = cf_lookup_node(c, d->node_id);
    cf_vg* view = n != nullptr ? cf_lookup_vg(n, vg->vg_id) : nullptr;
    if (view != nullptr) nodes.push_back({n, view});
  }
  for (const seen& s : nodes) {
    std::string npath = path + "node:" + field(s.n->node.node_name, sizeof s.n->node.node_name) + "|";
    put(out, npath, "name", field(s.n->node.node_name, sizeof s.n->node.node_name));
    bool activated = (s.view->flags & CF_VG_ACTIVATED) != 0;
    put(out, npath, "activated", activated ? "true" : "false");
    if (activated && (s.view->flags & (CF_VG_EXCLUSIVE | CF_VG_SHARED)))
      put(out, npath, "activation_mode", (s.view->flags & CF_VG_SHARED) ? "shared" : "exclusive");
  }
  if (nodes.empty()) return;
  cf_vg* first = nodes.front().view;
  for (cf_pv* pv : cf_each<cf_pv>(first->pvs)) {
    std::string ppath = path + "physical_volume:" + storage_id(pv->pv_id) + "|";
    put(out, ppath, "id", storage_id(pv->pv_id));
    for (const seen& s : nodes)
      if (cf_pv* mine = cf_lookup_pv(s.view, pv->pv_id))
        put(out, ppath + "node:" + field(s.n->node.node_name, sizeof s.n->node.node_name) + "|", "name",
            storage_id(mine->name));
  }
  for (cf_lv* lv : cf_each<cf_lv>(first->lvs)) {
    std::string lname = storage_id(lv->name);
    std::string lpath = path + "logical_volume:" + lname + "|";
    put(out, lpath, "name", lname);
    bool fs = false;
    for (const seen& s : nodes) {
      cf_lv* mine = cf_lookup_lv(s.view, lv->name);
      if (mine != nullptr && (mine->flags & CF_LV_FS)) {
        fs = true;
        break;
      }
    }
    put(out, lpath, "has_filesystem", fs ? "true" : "false");
    for (const seen& s : nodes) {
      cf_lv* mine = cf_lookup_lv(s.view, lv->name);
      if (mine != nullptr && (mine->flags & CF_LV_MOUNTED))
        put(out, lpath + "node:" + field(s.n->node.node_name, sizeof s.n->node.node_name) + "|", "mount_directory",
            field(mine->mount_dir, sizeof mine->mount_dir));
    }
  }
}

void cf_cl_gms_groups_to_lines(cl* c, int, cl_var_buf* out) {
  for (cf_gms_group* g : cf_each<cf_gms_group>(c->gms_groups)) {
    char name[CF_GMS_GROUP_VALUE_SIZE];
    cf_gms_group_name(g, name, sizeof name);
    std::string path = std::string("group:") + name + "|";
    put(out, path, "name", name);
    for (cf_gms_primary* p : cf_each<cf_gms_primary>(g->primaries)) {
      std::string number = decimal(static_cast<int32_t>(cf_gms_primary_id(p)));
      std::string mpath = path + "member:" + number + "|";
      put(out, mpath, "name", number);
      put(out, mpath, "pid", decimal(static_cast<int32_t>(cf_gms_primary_pid(p))));
      cf_node* n = cf_lookup_node(c, cf_gms_primary_node_id(p));
      std::string node = n != nullptr ? field(n->node.node_name, sizeof n->node.node_name) : "unknown";
      put(out, mpath + "node:" + node + "|", "name", node);
    }
  }
}

void cf_cl_to_lines(cl* c, int flags, cl_var_buf* out) {
  const char* release = cf_get_os_release(c);
  std::string path;
  if (flags & CF_LINES_PREFIX)
    path = "cluster:" + field(c->cluster.cluster_name, sizeof c->cluster.cluster_name) + "|";
  const char* prefix = path.c_str();

  cluster_object(c, flags, release, path, out);
  if (!(flags & CF_LINES_BRIEF))
    for (cf_weight* w : cf_each<cf_weight>(c->weight_defaults)) weight_default_to_lines(w, prefix, out);
  sites_to_lines(c, nullptr, prefix, out);
  if (flags & CF_LINES_CLUSTER_ONLY) return;

  // The capacity loads of all nodes in one pass over the packages; a brief
  // view writes no capacities.
  cfl::capacity_loads loads;
  if (!(flags & CF_LINES_BRIEF)) loads.compute(c);
  for (cf_node* n : cf_each<cf_node>(c->nodes)) cfl::node_to_lines(c, n, flags | CF_LINES_PREFIX, prefix, &loads, out);
  if (!(flags & CF_LINES_NO_PACKAGES)) {
    cfl::package_ids ids;
    if (!(flags & CF_LINES_BRIEF)) ids.compute(c);
    for (pkg* p : cf_each<pkg>(c->pkgs))
      cfl::package_to_lines(c, p, nullptr, flags | CF_LINES_PREFIX, prefix, out, release, &ids);
  }
  if (flags & CF_LINES_BRIEF) return;

  if (!(ntohl(c->cluster.flags) & BCONFIG_CL_LOCK_LUN))
    for (cf_qs* qs : cf_each<cf_qs>(c->qs)) quorum_server_to_lines(c, qs, flags, prefix, out);
  cluster_lock_to_lines(c, flags, prefix, out);
  policies_to_lines(c, path, out);
  for (cf_cl_vg* vg : cf_each<cf_cl_vg>(c->cl_vgs)) volume_group_to_lines(c, vg, prefix, out);
  qvirt_vgs_to_lines(c, prefix, out);
  if (flags & CF_LINES_INTERNAL) hm_internal_to_lines(c, out);
}
