// Loading the cluster-level objects that are not nodes or networks:
// quorum servers (stored objects and the yo configuration), resources,
// weight defaults and node capacities, access-control policies, module
// versions, the configuration data version and the two yo-valued objects
// (see cf_load.h for the conventions).
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_qsip.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

const char kQsAddrs[] = "quorum_ip_addresses";

// The loader writes these keys into the stored yo configuration; a stored
// map that holds something else under them is corrupt (writing through it
// would be a misuse of the yo calls).
bool quorum_keys_writable(yo* y) {
  for (const char* key : {"quorum_method", "quorum_server", "quorum_lock_time"}) {
    yo* e = yo_map_get(y, key);
    if (e != nullptr && !yo_is_string(e)) return false;
  }
  yo* l = yo_map_get(y, kQsAddrs);
  return l == nullptr || yo_is_list(l);
}

cf_qs* first_qs(cl* c) { return reinterpret_cast<cf_qs*>(c->qs.first); }

// Adds an address text from the database to a quorum server and to the
// yo list; texts that cannot be an address are refused as corrupt.
bool add_qs_addr(cl* c, cf_qs* qs, const char* addr) {
  if (strlen(addr) >= CF_QSIP_ADDR_MAX) return false;
  cf_add_qsip(qs, addr);
  yo_set_string(c->cluster_config, "quorum_ip_addresses/-", addr);
  return true;
}

int load_weight(cl_list& weights, const char* fn, const char* wname, cl_config_object* o,
                cl_clogh* log) {
  cf_weight* w = cf_load_weight(weights, wname, o);
  const char* path = cl_config_get_name(o);
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "%s: name=%s value=%s %s\n", fn, w->name, w->value,
          path != nullptr ? path : "");
  return 0;
}

int weight_unknown(const char* fn, cl_config_object* o, cl_clogh* log) {
  const char* path = cl_config_get_name(o);
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "%s:Unknown cdb object: %s\n", fn, path != nullptr ? path : "");
  return cf_load_skip(o);
}

}  // namespace

yo* cf_create_cl_yo_map(cl* c) {
  if (c->cluster_config == nullptr) c->cluster_config = yo_map_create();
  return c->cluster_config;
}

int add_quorum_servers_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count <= 1) return cf_load_skip(o);
  if (count > 4) return cf_load_unknown(o, log);
  // Refuse a child without its server before anything changes.
  if (count > 2 && first_qs(c) == nullptr)
    return cf_load_corrupt(o, "address of a quorum server that was not loaded", log);
  yo* y = cf_create_cl_yo_map(c);
  if (!yo_is_map(y) || !quorum_keys_writable(y))
    return cf_load_corrupt(o, "cluster yo configuration holds quorum keys of another kind", log);
  yo_set_string(y, "quorum_method", "server");
  if (count == 2) {
    cf_append<cf_qs>(c->qs);
    bconfig_qs v;
    cf_value raw = cf_object_value(o);
    decode_bconfig_qs(&v, raw.bytes, raw.size);
    yo_set_string(y, "quorum_server", v.server);
    yo_set_string(y, "quorum_lock_time", std::to_string(ntohl(v.lock_time)).c_str());
    cf_free_qsips(first_qs(c));
    char addr[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &v.addr, addr, sizeof addr);
    add_qs_addr(c, first_qs(c), addr);
    return cf_load_skip(o);
  }
  cf_qs* qs = first_qs(c);
  if (count == 3) {
    if (qs->addrs.count > 0) {
      cf_free_qsips(qs);
      yo* l = yo_get_yo(y, kQsAddrs);
      if (l != nullptr) yo_delete(&l);
    }
    return cf_load_skip(o);
  }
  if (!add_qs_addr(c, qs, get_cdb_name_element(name, 3)))
    return cf_load_corrupt(o, "quorum server address text too long", log);
  return cf_load_skip(o);
}

int add_c_qs_to_c_cl(cl* c, cl_clogh* log) {
  yo* y = c->cluster_config;
  if (y == nullptr || !yo_is_map(y)) return 0;
  const char* server = yo_get_string(y, "quorum_server");
  if (server == nullptr) return 0;
  yo* l = yo_get_yo(y, kQsAddrs);
  if (l == nullptr || !yo_is_list(l)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Cluster configuration names quorum server %s without its %s list.\n", server, kQsAddrs);
    return -1;
  }
  // Check every address before making the element, so a refusal leaves
  // the record as it was.
  for (cl_list2_element* e = cl_list2_first(yo_get_list(l)); e != nullptr; e = cl_list2_next(e)) {
    yo* s = static_cast<yo*>(e->data);
    if (!yo_is_string(s) || strlen(yo_string_get(s)) >= CF_QSIP_ADDR_MAX) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
              "Cluster configuration holds an invalid address of quorum server %s.\n", server);
      return -1;
    }
  }
  cf_qs* qs = cf_append<cf_qs>(c->qs);
  cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Adding quorum server info from cluster yaml for %s\n", server);
  for (cl_list2_element* e = cl_list2_first(yo_get_list(l)); e != nullptr; e = cl_list2_next(e))
    cf_add_qsip(qs, yo_string_get(static_cast<yo*>(e->data)));
  return 0;
}

int add_resources_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count <= 1) return cf_load_skip(o);
  if (count != 2) return cf_load_unknown(o, log);
  auto* r = cf_append<cf_resource>(c->resources);
  cf_value v = cf_object_value(o);
  decode_bconfig_resource(&r->resource, v.bytes, v.size);
  r->object = o;
  return 0;
}

int add_weight_default_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  static const char fn[] = "add_weight_default_object";
  int count = get_cdb_name_element_count(name);
  if (count == 2) return cf_load_skip(o);
  if (count != 3) return weight_unknown(fn, o, log);
  return load_weight(c->weight_defaults, fn, get_cdb_name_element(name, 2), o, log);
}

int add_node_capacity_object(cf_node* n, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  static const char fn[] = "add_node_capacity_object";
  int count = get_cdb_name_element_count(name);
  if (count == 3) return cf_load_skip(o);
  if (count != 4) return weight_unknown(fn, o, log);
  return load_weight(n->capacities, fn, get_cdb_name_element(name, 3), o, log);
}

int add_acps_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  cf_value v = cf_object_value(o);
  if (count <= 1) return cf_load_skip(o);
  if (count == 2) {
    auto* a = cf_append<cf_acp>(c->acps);
    decode_bconfig_acp(&a->acp, v.bytes, v.size);
    a->object = o;
    return 0;
  }
  cf_acp* a = cf_lookup_cl_acp_by_name(c, get_cdb_name_element(name, 1));
  if (a == nullptr) return cf_load_corrupt(o, "user of a policy host that was not loaded", log);
  if (count != 3) return cf_load_unknown(o, log);
  auto* u = cf_append<cf_acp_user>(a->users);
  decode_bconfig_acp_user(&u->user, v.bytes, v.size);
  u->object = o;
  return 0;
}

int add_module_versions_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count <= 1) return cf_load_skip(o);
  if (count != 2) return cf_load_unknown(o, log);
  auto* m = cf_append<cf_module_version>(c->module_versions);
  m->name = hm_strdup(get_cdb_name_element(name, 1));
  m->version = hm_strdup(cf_object_text(o).c_str());
  return cf_load_skip(o);
}

namespace {

// A version object's word as stored (a shorter value fills its first bytes).
uint32_t version_word(cl_config_object* o) {
  cf_value v = cf_object_value(o);
  uint32_t word = 0;
  if (v.bytes != nullptr) memcpy(&word, v.bytes, v.size < sizeof word ? v.size : sizeof word);
  return word;
}

}  // namespace

int add_cdb_data_version_object(cl* c, const cdb_name*, cl_config_object* o, cl_clogh*) {
  c->config_data_version = version_word(o);
  return cf_load_skip(o);
}

int add_cdb_applied_version_object(cl* c, const cdb_name*, cl_config_object* o, cl_clogh*) {
  c->applied_config_version = version_word(o);
  return cf_load_skip(o);
}

int add_cdb_yaml_config_object(cl* c, const cdb_name*, cl_config_object* o, cl_clogh* log) {
  if (cf_object_value(o).size == 0) return cf_load_skip(o);
  yo* y = cf_object_yo(o);
  if (y == nullptr || !yo_is_map(y)) {
    if (y != nullptr) yo_delete(&y);
    return cf_load_corrupt(o, "cluster yo configuration does not parse as a map", log);
  }
  if (c->cluster_config != nullptr) yo_delete(&c->cluster_config);
  cl_config_destroy_object(c->cluster_config_object);
  c->cluster_config = y;
  c->cluster_config_object = o;
  return add_c_qs_to_c_cl(c, log);
}

int add_cdb_yaml_genres_object(cl* c, const cdb_name*, cl_config_object* o, cl_clogh* log) {
  if (cf_object_value(o).size == 0) return cf_load_skip(o);
  yo* y = cf_object_yo(o);
  if (y == nullptr) return cf_load_corrupt(o, "generic resources do not parse", log);
  if (c->genres != nullptr) yo_delete(&c->genres);
  cl_config_destroy_object(c->genres_object);
  c->genres = y;
  c->genres_object = o;
  return 0;
}
