// The line-format reader's frame (cf_lines_to_cl, see cf_unline.h), its
// shared helpers, and the cluster-level objects: the cluster's own keys,
// sites, weight defaults, the quorum server, the cluster locks and the
// access-control policies.
//
// Times in seconds go into the configuration map with their fraction
// ("%.9f"), as the cluster file reader stores them: 14500000 microseconds
// is 14.5 seconds, not 14.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_yo_view.h"
#include "config/pkgconf/cf_unline.h"
#include "config/pkgconf/cf_unline_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace cfu {

void fail(context& x, int code) {
  x.result = -1;
  x.last_errno = code;
}

const char* value(cl_line_property* p) {
  const char* v = cl_line_property_value(p);
  return v != nullptr ? v : "";
}
const char* key(cl_line_property* p) {
  const char* k = cl_line_property_name(p);
  return k != nullptr ? k : "";
}

void unable(context& x, const char* desc) {
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Unable to process %s information\n", desc);
  fail(x, EINVAL);
}

void invalid_object(context& x, const char* desc, cl_lines_object* o) {
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Invalid %s name %s at line %d\n", desc,
          cl_lines_object_name(o), cl_lines_object_line_number(o));
  fail(x, EINVAL);
}

void invalid_property(context& x, const char* desc, cl_line_property* p) {
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Invalid %s %s %s at line %d\n", desc, key(p), value(p),
          cl_line_property_line_number(p));
  fail(x, EINVAL);
}

void skipped_property(context& x, const char* desc, cl_line_property* p) {
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Skipped %s %s %s at line %d\n", desc, key(p), value(p),
          cl_line_property_line_number(p));
}

void too_large(context& x, const char* desc, cl_line_property* p) {
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s %s is too large at line %d\n", desc, value(p),
          cl_line_property_line_number(p));
  fail(x, ENOSPC);
}

namespace {

bool copy_cut(const char* text, char* field, size_t size) {
  size_t len = strlen(text);
  size_t n = len < size ? len : size - 1;
  memcpy(field, text, n);
  field[n] = '\0';
  return len < size;
}

}  // namespace

bool set_from_object_name(context& x, const char* desc, cl_lines_object* o, char* field, size_t size) {
  const char* name = cl_lines_object_name(o);
  if (copy_cut(name != nullptr ? name : "", field, size)) return true;
  cl_clog(x.log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Name %s is too large for %s at line %d\n", name, desc,
          cl_lines_object_line_number(o));
  fail(x, EINVAL);
  return false;
}

bool set_from_property_value(context& x, const char* desc, cl_line_property* p, char* field, size_t size) {
  if (copy_cut(value(p), field, size)) return true;
  too_large(x, desc, p);
  return false;
}

void check_name(context& x, const char* desc, cl_lines_object* o, cl_line_property* p) {
  const char* name = cl_lines_object_name(o);
  if (name == nullptr || strcmp(name, value(p)) != 0) invalid_property(x, desc, p);
}

uint32_t a_to_ubit32(const char* text) { return static_cast<uint32_t>(strtoul(text, nullptr, 10)); }

int a_to_int(const char* text) { return static_cast<int>(strtol(text, nullptr, 10)); }

int table_value(context& x, const cf_value_text* table, const char* desc, cl_line_property* p) {
  int v = 0;
  if (get_value_for_string(table, value(p), &v) != 0) {
    invalid_property(x, desc, p);
    return 0;
  }
  return v;
}

bool seconds_from_micros(context& x, const char* desc, cl_line_property* p, double* seconds) {
  char* end = nullptr;
  double v = strtod(value(p), &end);
  if (end == value(p) || !std::isfinite(v) || v < 0 || v > 1.0e15) {
    invalid_property(x, desc, p);
    return false;
  }
  *seconds = v / 1000000.0;
  return true;
}

void map_text(yo* map, const char* key, const char* value) { yo_map_set(map, key, yo_string_create(value)); }

yo* map_list(yo* map, const char* key) {
  yo* list = yo_map_get(map, key);
  if (list != nullptr && yo_is_list(list)) return list;
  return yo_map_set(map, key, yo_list_create());
}

yo* map_list_new_entry(yo* map, const char* key) {
  yo* entry = yo_map_create();
  yo_list_append(map_list(map, key), entry);
  return entry;
}

void map_list_append_text(yo* map, const char* key, const char* value) {
  yo_list_append(map_list(map, key), yo_string_create(value));
}

cf_node* named_node(context& x, const char* desc, cl_lines_object* o) {
  cf_node* n = cf_lookup_node_by_name(x.c, cl_lines_object_name(o));
  if (n == nullptr) invalid_object(x, desc, o);
  return n;
}

cf_weight* read_weight(context& x, cl_lines_object* o, const char* desc, cl_list& list) {
  auto* w = cf_append<cf_weight>(list);
  w->name = hm_strdup(cl_lines_object_name(o));
  each_property(o, [&](cl_line_property* p) {
    if (strcmp(key(p), "name") == 0) {
      check_name(x, desc, o, p);
    } else if (strcmp(key(p), "value") == 0) {
      free(w->value);
      w->value = hm_strdup(value(p));
    } else {
      skipped_property(x, desc, p);
    }
  });
  return w;
}

// ---- policies ------------------------------------------------------------------

void unline_acp(context& x, cl_lines_object* o) {
  const char* desc = "access control policy";
  cl_list& list = x.p != nullptr ? x.p->acps : x.c->acps;
  auto* a = cf_append<cf_acp>(list);
  set_from_object_name(x, desc, o, a->acp.host, sizeof a->acp.host);
  each_property(o, [&](cl_line_property* p) {
    if (strcmp(key(p), "name") == 0)
      check_name(x, desc, o, p);
    else
      skipped_property(x, desc, p);
  });
  x.acp = a;
  each_child(o, "user", [&](cl_lines_object* uo) {
    const char* udesc = "access control policy user";
    auto* u = cf_append<cf_acp_user>(a->users);
    set_from_object_name(x, udesc, uo, u->user.user_name, sizeof u->user.user_name);
    // This user's entry of "user_name"; a role or host line before the
    // name line makes it, so the text never lands on another user's.
    yo* entry = nullptr;
    auto own_entry = [&]() {
      if (entry == nullptr) {
        entry = map_list_new_entry(x.attrs, "user_name");
        map_text(entry, "user_name", cl_lines_object_name(uo));
      }
      return entry;
    };
    each_property(uo, [&](cl_line_property* p) {
      const char* k = key(p);
      if (strcmp(k, "name") == 0) {
        check_name(x, udesc, uo, p);
        map_text(own_entry(), "user_name", value(p));
      } else if (strcmp(k, "role") == 0) {
        u->user.role = htonl(static_cast<uint32_t>(table_value(x, acp_role_map, udesc, p)));
        map_text(own_entry(), "user_role", value(p));
      } else if (strcmp(k, "host") == 0) {
        map_text(own_entry(), "user_host", value(p));
      } else {
        skipped_property(x, udesc, p);
      }
    });
  });
  x.acp = nullptr;
}

}  // namespace cfu

using namespace cfu;

namespace {

void set_flag(cl* c, uint32_t bit, bool on) {
  uint32_t f = ntohl(c->cluster.flags);
  f = on ? (f | bit) : (f & ~bit);
  c->cluster.flags = htonl(f);
}

// A microsecond key: the record field (network order, when given) and the
// map's seconds with their fraction.
void micros_key(context& x, cl_line_property* p, uint32_t* field, const char* map_key) {
  uint32_t v = a_to_ubit32(value(p));
  if (field != nullptr) *field = htonl(v);
  yo_set_double(x.c->cluster_config, map_key, v / 1000000.0);
}

void on_off(context& x, cl_line_property* p, const char* map_key) {
  if (strcmp(value(p), "on") == 0)
    map_text(x.c->cluster_config, map_key, "true");
  else if (strcmp(value(p), "off") == 0)
    map_text(x.c->cluster_config, map_key, "false");
  else
    invalid_property(x, "cluster", p);
}

void cluster_property(context& x, cl_line_property* p, std::string& coordinator) {
  const char* desc = "cluster";
  cl* c = x.c;
  yo* map = c->cluster_config;
  const std::string k = key(p);
  const char* v = value(p);
  if (k == "name") {
    set_from_property_value(x, desc, p, c->cluster.cluster_name, sizeof c->cluster.cluster_name);
  } else if (k == "id") {
    c->cluster.cluster_id = a_to_n_ubit32(v);
  } else if (k == "configuration_data_version") {
    c->config_data_version = a_to_ubit32(v);
  } else if (k == "heartbeat_interval") {
    c->cluster.heartbeat_interval = a_to_n_ubit32(v);
  } else if (k == "node_timeout") {
    c->cluster.node_timeout = a_to_n_ubit32(v);
  } else if (k == "member_timeout") {
    micros_key(x, p, nullptr, "member_timeout");
  } else if (k == "io_timeout_extension") {
    micros_key(x, p, &c->cluster.io_timeout_extension, "quiescence_timeout_extension");
  } else if (k == "configured_io_timeout_extension") {
    micros_key(x, p, &c->cluster.configured_io_timeout_extension, "configured_io_timeout_extension");
  } else if (k == "cluster_formation_time") {
    c->formation_time = static_cast<time_t>(a_to_ubit32(v));
  } else if (k == "auto_start_timeout") {
    micros_key(x, p, &c->cluster.auto_start_timeout, "autostart_timeout");
  } else if (k == "network_polling_interval") {
    micros_key(x, p, &c->cluster.network_polling_interval, "network_polling_interval");
  } else if (k == "max_configured_packages") {
    c->cluster.max_configured_packages = a_to_n_ubit32(v);
  } else if (k == "cluster_pr_mode") {
    cf_set_pr_mode(c, std::string(v).substr(0, 20).c_str());
  } else if (k == "network_failure_detection") {
    if (strcmp(v, "inonly_or_inout") == 0)
      set_flag(c, BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT, true);
    else if (strcmp(v, "inout") == 0)
      set_flag(c, BCONFIG_CL_NET_FAILURE_INONLY_OR_INOUT, false);
    else
      invalid_property(x, desc, p);
  } else if (k == "hostname_address_family") {
    if (strcmp(v, "ipv4") == 0)
      map_text(map, "hostname_address_family", "IPV4");
    else if (strcmp(v, "ipv6") == 0)
      map_text(map, "hostname_address_family", "IPV6");
    else if (strcmp(v, "any") == 0)
      map_text(map, "hostname_address_family", "ANY");
    else
      invalid_property(x, desc, p);
  } else if (k == "network_auto_failback") {
    if (strcmp(v, "off") == 0) set_flag(c, BCONFIG_CL_NET_AUTO_FAILBACK_OFF, true);
    if (strcmp(v, "on") == 0) set_flag(c, BCONFIG_CL_NET_AUTO_FAILBACK_OFF, false);
  } else if (k == "load_balancing") {
    on_off(x, p, "load_balancing");
  } else if (k == "root_disk_monitor") {
    on_off(x, p, "root_disk_monitor");
  } else if (k == "root_disk_monitor_interval") {
    double s = 0;
    if (seconds_from_micros(x, desc, p, &s)) yo_set_double(map, "root_disk_monitor_interval", s);
  } else if (k == "vcenter_name") {
    map_text(map, "vcenter_name", v);
  } else if (k == "failover_optimization") {
    c->flags |= CF_SWIFTEL_INSTALLED;
    if (strcmp(v, "2node") == 0)
      set_flag(c, BCONFIG_CL_FAILOVER_2NODE, true);
    else if (strcmp(v, "none") == 0)
      set_flag(c, BCONFIG_CL_FAILOVER_2NODE, false);
    else
      invalid_property(x, desc, p);
  } else if (k == "status") {
    c->flags = (c->flags & ~0x7u) | static_cast<uint32_t>(table_value(x, cluster_status_map, desc, p));
  } else if (k == "state") {
    c->flags = (c->flags & ~0x30u) | static_cast<uint32_t>(table_value(x, cluster_state_map, desc, p));
  } else if (k == "summary") {
    c->flags = (c->flags & ~0x700000u) | static_cast<uint32_t>(table_value(x, cluster_summary_map, desc, p));
  } else if (k == "incarnation") {
    c->incarnation = a_to_ubit32(v);
  } else if (k == "coordinator") {
    coordinator = v;
  } else if (k == "max_reformation_duration") {
    c->cluster.membership_version = htonl(4);
    c->cluster.quiescence_timeout = htonl(a_to_ubit32(v) * 1000000u);
  } else if (k == "cfs_online_timeout_changes") {
    if (strcmp(v, "true") == 0) map_text(map, "cfs_online_timeout_changes", "true");
  } else {
    skipped_property(x, desc, p);
  }
}

void unline_site(context& x, cl_lines_object* o) {
  const char* desc = "site";
  yo* site = map_list_new_entry(x.c->cluster_config, "sites");
  map_text(site, "name", std::string(cl_lines_object_name(o)).substr(0, 4095).c_str());
  each_property(o, [&](cl_line_property* p) {
    if (strcmp(key(p), "name") == 0)
      check_name(x, desc, o, p);
    else if (strcmp(key(p), "id") == 0)
      map_text(site, "id", std::to_string(a_to_int(value(p))).c_str());
    else
      skipped_property(x, desc, p);
  });
}

void unline_weight_default(context& x, cl_lines_object* o) {
  cf_weight* w = read_weight(x, o, "weight default", x.c->weight_defaults);
  cl_clog(x.log, CL_LOG_ACTION, 3, CL_MOD_CNF, "added weight default  name=%s  val=%s\n", w->name,
          w->value != nullptr ? w->value : "(null)");
}

void unline_qs(context& x, cl_lines_object* o) {
  const char* desc = "quorum server";
  cl* c = x.c;
  // The format holds one quorum server.
  if (c->qs.first != nullptr) {
    invalid_object(x, desc, o);
    return;
  }
  auto* qs = cf_append<cf_qs>(c->qs);
  char name[40] = {};
  set_from_object_name(x, desc, o, name, sizeof name);
  map_text(c->cluster_config, "quorum_server", name);
  map_text(c->cluster_config, "quorum_method", "server");
  set_flag(c, BCONFIG_CL_QS_LOCK, true);
  each_property(o, [&](cl_line_property* p) {
    const std::string k = key(p);
    double s = 0;
    if (k == "name") {
    } else if (k == "polling_interval" || k == "timeout_extension" || k == "quorum_arbitration_time") {
      const char* to = k == "polling_interval"    ? "quorum_polling_interval"
                       : k == "timeout_extension" ? "quorum_timeout_extension"
                                                  : "quorum_arbitration_time";
      if (seconds_from_micros(x, desc, p, &s)) yo_set_double(c->cluster_config, to, s);
    } else if (k == "smart_quorum") {
      if (strcmp(value(p), "on") == 0) map_text(c->cluster_config, "smart_quorum", "true");
      if (strcmp(value(p), "off") == 0) map_text(c->cluster_config, "smart_quorum", "false");
    } else {
      skipped_property(x, desc, p);
    }
  });
  each_child(o, "ip_address", [&](cl_lines_object* ao) {
    const char* adesc = "quorum server ip";
    cl_line_property* first = cl_lines_object_first_property(ao);
    if (first == nullptr) return;
    if (strcmp(key(first), "name") != 0) {
      skipped_property(x, adesc, first);
      return;
    }
    if (strlen(value(first)) >= CF_QSIP_ADDR_MAX) {
      too_large(x, adesc, first);
      return;
    }
    qsip* q = cf_add_qsip(qs, value(first));
    map_list_append_text(c->cluster_config, "quorum_ip_addresses", value(first));
    each_child(ao, "node", [&](cl_lines_object* no) {
      const char* ndesc = "quorum server ip node";
      cf_node* n = named_node(x, ndesc, no);
      if (n == nullptr) return;
      if (q->nodes == nullptr) q->nodes = yo_list_create();
      yo* m = yo_map_create();
      yo_list_append(q->nodes, m);
      map_text(m, "id", std::to_string(ntohl(n->node.node_id)).c_str());
      each_property(no, [&](cl_line_property* p) {
        const std::string k = key(p);
        if (k == "name" || k == "status" || k == "state")
          map_text(m, k.c_str(), value(p));
        else
          skipped_property(x, ndesc, p);
      });
    });
  });
}

// A lock object: which lock it is, and where its per-node keys go.
struct lock_kind {
  const char* desc;
  const char* node_desc;
  uint32_t flag;
  const char* method;
  bool second;
  bool lun;
};

void unline_lock(context& x, cl_lines_object* o, const lock_kind& k) {
  cl* c = x.c;
  set_flag(c, k.flag, true);
  map_text(x.attrs, "quorum_method", k.method);
  char* vg = k.second ? c->cluster.second_cluster_lock_vg : c->cluster.first_cluster_lock_vg;
  each_property(o, [&](cl_line_property* p) {
    if (!k.lun && strcmp(key(p), "volume_group") == 0)
      set_from_property_value(x, k.desc, p, vg, 40);
    else
      skipped_property(x, k.desc, p);
  });
  each_child(o, "node", [&](cl_lines_object* no) {
    cf_node* n = named_node(x, k.node_desc, no);
    if (n == nullptr) return;
    char* pv = k.second ? n->node.second_lock_pv : n->node.first_lock_pv;
    char* type = k.second ? n->node.second_lock_pv_type : n->node.first_lock_pv_type;
    uint32_t* status = k.second ? &n->second_lock_status : &n->first_lock_status;
    each_property(no, [&](cl_line_property* p) {
      const std::string key_text = key(p);
      if (key_text == (k.lun ? "lun" : "physical_volume"))
        set_from_property_value(x, k.node_desc, p, pv, 40);
      else if (key_text == "interface_type")
        set_from_property_value(x, k.node_desc, p, type, 40);
      else if (key_text == "status")
        *status = static_cast<uint32_t>(table_value(x, lock_status_map, k.node_desc, p));
      else
        skipped_property(x, k.node_desc, p);
    });
  });
}

// The first child of that name, of any kind.
cl_lines_object* child_named(cl_lines_object* root, const char* name) {
  cl_lines_object* found = nullptr;
  each_child(root, nullptr, [&](cl_lines_object* o) {
    if (found == nullptr && strcmp(cl_lines_object_name(o), name) == 0) found = o;
  });
  return found;
}

void unline_cluster(context& x, cl_lines_object* root) {
  std::string coordinator;
  each_property(root, [&](cl_line_property* p) { cluster_property(x, p, coordinator); });
  each_child(root, "site", [&](cl_lines_object* o) { unline_site(x, o); });
  x.exclude = nullptr;
  each_child(root, "node", [&](cl_lines_object* o) { unline_node(x, o); });
  if (x.exclude != nullptr) {
    yo_map_set(x.c->cluster_config, "root_disk_monitor_exclude_nodes", x.exclude);
    x.exclude = nullptr;
  }
  if (!coordinator.empty())
    if (cf_node* n = cf_lookup_node_by_name(x.c, coordinator.c_str())) x.c->coordinator_id = ntohl(n->node.node_id);
  each_child(root, "weight_default", [&](cl_lines_object* o) { unline_weight_default(x, o); });
  each_child(root, "quorum_server", [&](cl_lines_object* o) { unline_qs(x, o); });
  static const lock_kind kLocks[] = {
      {"first cluster lock", "first cluster lock node", BCONFIG_CL_FIRST_LOCK_VG, "lvm", false, false},
      {"second cluster lock", "second cluster lock node", BCONFIG_CL_SECOND_LOCK_VG, "lvm", true, false},
      {"cluster lock", "cluster lock node", BCONFIG_CL_LOCK_LUN, "lun", false, true},
  };
  const char* names[] = {"first_cluster_lock", "second_cluster_lock", "cluster_lock"};
  for (int i = 0; i < 3; i++)
    if (cl_lines_object* o = child_named(root, names[i])) unline_lock(x, o, kLocks[i]);
  each_child(root, "authorized_host", [&](cl_lines_object* o) { unline_acp(x, o); });
  each_child(root, "package", [&](cl_lines_object* o) { unline_package(x, o); });
  set_package_dependee_ids(x);
}

}  // namespace

int cf_lines_to_cl(const char* text, const char* path, cl** out, cl_clogh* log) {
  cl_lines* lines = cl_lines_create(text, path, log);
  if (lines == nullptr) return -1;
  cl* c = cf_append<cl>(cls);
  *out = c;
  cf_initialize_default_cluster_yo(c);
  cl_lines_object* root = cl_lines_object_create(lines, log);
  context x;
  x.c = c;
  x.log = log;
  x.attrs = c->cluster_config;
  if (root == nullptr) {
    unable(x, "cluster");
  } else {
    // A view written with the cluster's own segment: every line sits
    // under it, and the reader takes nothing from there.
    bool all_under_cluster = cl_lines_object_first_property(root) == nullptr;
    bool any_child = false;
    each_child(root, nullptr, [&](cl_lines_object* o) {
      any_child = true;
      const char* t = cl_lines_object_type(o);
      if (t == nullptr || strcmp(t, "cluster") != 0) all_under_cluster = false;
    });
    if (any_child && all_under_cluster)
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
              "Warning: every line is under a cluster segment, which is not read: the record is empty\n");
    unline_cluster(x, root);
  }
  cl_lines_object_delete(&root);
  cl_lines_delete(&lines);
  if (x.result != 0) {
    cf_destroy_cluster(out);
    errno = x.last_errno;
  }
  return x.result;
}
