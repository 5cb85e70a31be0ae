// Yo views of the cluster configuration (see cf_yo_view.h).
#include "config/model/cf_yo_view.h"

#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

void set_if_absent(yo* map, const char* key, const char* value) {
  if (!yo_map_get(map, key)) yo_map_set(map, key, yo_string_create(value));
}

void copy_if_present(yo* to, yo* from, const char* key) {
  yo* v = from ? yo_map_get(from, key) : nullptr;
  if (v) yo_map_set(to, key, yo_duplicate(v));
}

bool slow_lock_interface(const char* type) {
  return strcmp(type, "c720") == 0 || strcmp(type, "c8xx") == 0 || strcmp(type, "mpt") == 0;
}

void add_quorum_disk(yo* disks, const char* vg, int order) {
  yo* m = yo_map_create();
  char name[41];
  snprintf(name, sizeof name, "%.40s", vg);
  yo_set_string(m, "vg_name", name);
  yo_set_int(m, "order", order);
  yo_list_append(disks, m);
}

}  // namespace

const char* cf_get_yo_string_from_ipmode(void) {
  switch (hm_ipmode) {
    case IPMODE_IPV6:
      return "IPV6";
    case IPMODE_IPV4:
      return "IPV4";
    case IPMODE_BOTH:
      return user_specified_override_flag == 1 ? "ANY" : "IPV4";
  }
  CL_CABORT(CL_MOD_CNF, "Invalid hm_ipmode");
}

void cf_initialize_default_cluster_yo(cl* c) {
  yo* map = cf_create_cl_yo_map(c);
  set_if_absent(map, "member_timeout", "14");
  set_if_absent(map, "quorum_method", "majority");
  set_if_absent(map, "hostname_address_family", cf_get_yo_string_from_ipmode());
  set_if_absent(map, "cfs_online_timeout_changes", "false");
}

yo* cf_cl_to_cm2_params_yo(cl* c, cl_clogh* log) {
  yo* cfg = c->cluster_config;
  yo* p = yo_map_create();
  copy_if_present(p, cfg, "member_timeout");
  yo* members = yo_list_create();
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    yo* m = yo_map_create();
    char name[41];
    snprintf(name, sizeof name, "%.40s", n->node.node_name);
    yo_set_string(m, "name", name);
    yo_list_append(members, m);
  }
  yo_map_set(p, "members", members);
  uint32_t flags = ntohl(c->cluster.flags);
  cf_node* first = c->nodes.first ? reinterpret_cast<cf_node*>(c->nodes.first) : nullptr;
  char intf[41] = "";
  if (first) snprintf(intf, sizeof intf, "%.40s", first->node.first_lock_pv_type);
  bool disk_lock = flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG | BCONFIG_CL_LOCK_LUN);
  if (disk_lock && first && slow_lock_interface(intf) && cfg)
    yo_set_int(cfg, "quorum_timeout_extension", 7);
  if (flags & (BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG)) {
    yo_set_string(p, "quorum_method", "lvm");
    yo* disks = yo_list_create();
    add_quorum_disk(disks, c->cluster.first_cluster_lock_vg, 1);
    if (flags & BCONFIG_CL_SECOND_LOCK_VG) add_quorum_disk(disks, c->cluster.second_cluster_lock_vg, 2);
    yo_map_set(p, "quorum_disks", disks);
  } else if (flags & BCONFIG_CL_LOCK_LUN) {
    yo_set_string(p, "quorum_method", "lun");
    if (first) cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "VALUE OF INTERFACE_TYPE %s\n", intf);
  } else {
    yo_set_string(p, "quorum_method", flags & BCONFIG_CL_QS_LOCK ? "server" : "majority");
  }
  copy_if_present(p, cfg, "quorum_timeout_extension");
  copy_if_present(p, cfg, "quorum_arbitration_time");
  copy_if_present(p, cfg, "quiescence_timeout_extension");
  copy_if_present(p, cfg, "cfs_online_timeout_changes");
  if (cf_lookup_package_by_name(c, "HM-CFS-pkg")) yo_set_string(p, "cfs_configured", "true");
  copy_if_present(p, cfg, "smart_quorum");
  yo_log(log, CL_LOG_ACTION, 2, CL_MOD_CNF, p);
  return p;
}
