// List helpers of the cluster yo map, policies and the PR mode (see
// cf_yo_view.h).
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_yo_view.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

yo* yo_list_create_map(yo* list) {
  yo* m = yo_map_create();
  yo_list_append(list, m);
  return m;
}

yo* yo_map_create_list(yo* map, const char* key) { return yo_map_set(map, key, yo_list_create()); }

const char* cf_verify_new_field(yo* map, const char* key, const char* entry, int line, cl_clogh* log) {
  yo* cur = yo_map_get(map, key);
  if (!cur) return nullptr;
  const char* text = yo_string_get(cur);
  if (!text) text = "";
  char msg[512];
  snprintf(msg, sizeof msg, "Too many %s entries, line %d\n%s already set to %s.\nRemove extra %s entries.\n",
           entry, line, entry, text, entry);
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", msg);
  if (zoption) cf_populate_cmd_misc_error(msg);
  return text;
}

yo* cf_add_yo_list_member(yo* map, yo** slot, const char* list_key, const char* key,
                          const char* value, const char* entry, int line, cl_clogh* log) {
  if (!*slot) *slot = yo_map_create_list(map, list_key);
  if (yo_list_find_by_value(*slot, key, value)) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "%s %s is specified twice, line %d\nRemove extra entries.\n", entry, value, line);
    return nullptr;
  }
  yo* m = yo_list_create_map(*slot);
  yo_map_set(m, key, yo_string_create(value));
  return m;
}

yo* cf_convert_c_acp_to_yo(cl* c, cl_clogh* log) {
  if (c->acps.count == 0) return nullptr;
  yo* list = yo_map_create_list(cf_create_cl_yo_map(c), "access_control_policies");
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) {
    char text[65];
    snprintf(text, sizeof text, "%.64s", a->acp.host);
    if (a->users.count == 0) {
      // Stored policies come from the database; a host without users is corrupt, not fatal.
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "Policy host %s has no users.\n", text);
      continue;
    }
    yo* m = yo_list_create_map(list);
    yo_map_set(m, "host_name", yo_string_create(text));
    yo* users = yo_map_create_list(m, "users");
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
      yo* um = yo_list_create_map(users);
      snprintf(text, sizeof text, "%.40s", u->user.user_name);
      yo_map_set(um, "name", yo_string_create(text));
      const char* role = cf_acp_role_name(ntohl(u->user.role));
      yo_map_set(um, "role", yo_string_create(role ? role : ""));
      yo_set_ubit32(um, "group_id", ntohl(u->user.group_id));
    }
  }
  return list;
}

const char* cf_get_pr_mode(yo* map) {
  yo* v = map ? yo_map_get(map, "cluster_pr_mode") : nullptr;
  return v ? yo_string_get(v) : nullptr;
}

int cf_set_pr_mode(cl* c, const char* mode) {
  yo_map_set(cf_create_cl_yo_map(c), "cluster_pr_mode", yo_string_create(mode));
  return 0;
}
