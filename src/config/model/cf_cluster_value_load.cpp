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

#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_load_util.h"
#include "config/model/cf_gms_records.h"
#include "config/model/cf_lookup.h"
#include "utils/core/cl_log.h"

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

int load_groups(cl* c, const cdb_name* name, int count, cl_config_object* o, cl_clogh* log) {
  if (count == 2) return cf_load_skip(o);
  if (!cf_name_is(name, 2, "gms") || count < 4 || count > 5) return cf_load_unknown(o, log);
  if (count == 4) {
    if (cf_add_gms_group_object(&c->gms_groups, o, log) == nullptr)
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to add gms group object\n");
    return cf_load_skip(o);
  }
  const char* group = get_cdb_name_element(name, 3);
  cf_gms_group* g = cf_lookup_gms_group_by_name(c, group);
  if (g == nullptr)
    cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Failed to look up group: %s\n", group);
  else if (cf_add_gms_primary_object(&g->primaries, o, log) == nullptr)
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
