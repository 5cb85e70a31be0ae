// Access-control policy entries found by name, user-group ids and role
// names (see cf_acp.h).  Names compare exactly; no name service.
#include <arpa/inet.h>
#include <stdint.h>
#include <strings.h>

#include <algorithm>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_text.h"

namespace {

const cl_list& policies(cl* c, pkg* p) { return p != nullptr ? p->acps : c->acps; }

}  // namespace

const char* cf_acp_role_name(uint32_t role) {
  switch (role) {
    case CF_ROLE_MONITOR: return "monitor";
    case CF_ROLE_PACKAGE_ADMIN: return "package_admin";
    case CF_ROLE_FULL_ADMIN: return "full_admin";
    case CF_ROLE_ROOT: return "root";
    default: return "UNKNOWN";
  }
}

cf_acp* cf_lookup_cl_acp_by_name(cl* c, const char* host) {
  return cf_find<cf_acp>(c->acps, [&](cf_acp* a) { return cf_field_eq(a->acp.host, host); });
}

cf_acp* cf_lookup_pkg_acp_by_name(pkg* p, const char* host) {
  return cf_find<cf_acp>(p->acps, [&](cf_acp* a) { return cf_field_eq(a->acp.host, host); });
}

cf_acp_user* cf_lookup_acp_user_by_name(cf_acp* a, const char* name) {
  return cf_find<cf_acp_user>(a->users, [&](cf_acp_user* u) {
    return cf_field_eq(u->user.user_name, name) || cf_field_eq(u->user.user_name, CF_ACP_ANY_USER);
  });
}

cf_acp* cf_lookup_acp_for_exact_match(cl* c, pkg* p, const char* user, const char* host) {
  return cf_find<cf_acp>(policies(c, p), [&](cf_acp* a) {
    if (strcasecmp(a->acp.host, host) != 0) return false;
    return cf_find<cf_acp_user>(a->users, [&](cf_acp_user* u) {
             return cf_field_eq(u->user.user_name, user);
           }) != nullptr;
  });
}

uint32_t cf_find_min_user_group_id(cf_acp* a) {
  uint32_t best = 0;
  bool any = false;
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
    uint32_t id = ntohl(u->user.group_id);
    if (!any || id < best) best = id;
    any = true;
  }
  return best;
}

uint32_t cf_find_max_user_group_id(cf_acp* a) {
  uint32_t best = 0;
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) best = std::max(best, ntohl(u->user.group_id));
  return best;
}
