// Loading /cluster and the objects below it: the cluster value, the
// group-membership settings (/cluster/gms), groups and their primaries
// (/cluster/groups/gms/<group>[/<primary>]) and the weight defaults (see
// cf_load.h for the conventions).  /cluster/security is a module version
// and never reaches this file.
//
// The cluster and settings values must be whole: shorter ones make the
// tree corrupt.  A group or primary value too short to build its element
// is logged and dropped without failing the load, as a group-membership
// reader would do with it.
#include <cstring>

#include "config/cf_list_walk.h"
#include "config/cf_load.h"
#include "config/cf_load_util.h"
#include "config/cf_lookup.h"
#include "utils/cl_log.h"

namespace {

int load_cluster(cl* c, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < sizeof(bconfig_cluster)) return cf_load_corrupt(o, "cluster value too short", log);
  decode_bconfig_cluster(&c->cluster, v.bytes, v.size);
  cl_config_destroy_object(c->cluster_object);
  c->cluster_object = o;
  c->flags |= CF_CL_FROM_CDB;
  return 0;
}

int load_gms(cl* c, cl_config_object* o, cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < sizeof(bconfig_gms)) return cf_load_corrupt(o, "group-membership value too short", log);
  decode_bconfig_gms(&c->gms, v.bytes, v.size);
  cl_config_destroy_object(c->gms_object);
  c->gms_object = o;
  return 0;
}

// The element of a group: its name is the value's text.
cf_gms_group* add_group(cl* c, cl_config_object* o) {
  cf_value v = cf_object_value(o);
  if (v.size < CF_GMS_GROUP_VALUE_SIZE) return nullptr;
  auto* g = cf_append<cf_gms_group>(c->gms_groups);
  const char* text = static_cast<const char*>(v.bytes);
  memcpy(g->name, text, strnlen(text, sizeof g->name - 1));
  return g;
}

cf_gms_primary* add_primary(cf_gms_group* g, cl_config_object* o) {
  cf_value v = cf_object_value(o);
  if (v.size < CF_GMS_PRIMARY_VALUE_SIZE) return nullptr;
  auto* p = cf_append<cf_gms_primary>(g->primaries);
  memcpy(p->value, v.bytes, sizeof p->value);
  return p;
}

int load_groups(cl* c, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 2) return cf_load_skip(o);
  if (!cf_name_is(name, 2, "gms") || count < 4 || count > 5) return cf_load_unknown(o, log);
  if (count == 4) {
    if (add_group(c, o) == nullptr)
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to add gms group object\n");
    return cf_load_skip(o);
  }
  const char* group = get_cdb_name_element(name, 3);
  cf_gms_group* g = cf_lookup_gms_group_by_name(c, group);
  if (g == nullptr)
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Failed to look up group: %s\n", group);
  else if (add_primary(g, o) == nullptr)
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to add gms primary object\n");
  return cf_load_skip(o);
}

}  // namespace

int add_cluster_object(cl* c, const cdb_name* name, cl_config_object* o, cl_clogh* log) {
  int count = get_cdb_name_element_count(name);
  if (count == 1) return load_cluster(c, o, log);
  if (count < 1) return cf_load_skip(o);
  if (cf_name_is(name, 1, "gms") && count == 2) return load_gms(c, o, log);
  if (cf_name_is(name, 1, "groups")) return load_groups(c, name, count, o, log);
  if (cf_name_is(name, 1, "weight_defaults")) return add_weight_default_object(c, name, o, log);
  return cf_load_unknown(o, log);
}
