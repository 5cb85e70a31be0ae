// Deciding which access-control policy applies to a user on a host: host
// matching (keywords, names, the name service's aliases) and the policy
// that grants a user on a host (see cf_acp.h for the keyword rule).
#include <strings.h>

#include <cstring>
#include <string>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_resolve.h"

namespace {

bool is_keyword(const char* s, const char* keyword) { return strcasecmp(s, keyword) == 0; }

bool is_host_keyword(const char* h) {
  return is_keyword(h, CF_ACP_HM_NODE) || is_keyword(h, CF_ACP_CLUSTER_NODE);
}

const cl_list& policies(cl* c, pkg* p) { return p != nullptr ? p->acps : c->acps; }

bool names_cluster_node(cl* c, const char* host) {
  std::string h(host);
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return cf_lookup_node_by_name(c, h.c_str()) != nullptr;
}

}  // namespace

cf_acp* cf_lookup_cl_acp_by_host_name(cl* c, const char* host, int member) {
  return cf_find<cf_acp>(c->acps, [&](cf_acp* a) { return cf_validate_acp_host_name(a, host, member) == 0; });
}

cf_acp* cf_lookup_pkg_acp_by_host_name(pkg* p, const char* host, int member) {
  return cf_find<cf_acp>(p->acps, [&](cf_acp* a) { return cf_validate_acp_host_name(a, host, member) == 0; });
}

int cf_validate_acp_host_name(cf_acp* a, const char* host, int member) {
  if (a == nullptr || host == nullptr) return 1;
  const char* p = a->acp.host;
  if (is_keyword(p, CF_ACP_HM_NODE) || strcasecmp(p, host) == 0 ||
      (member && is_keyword(p, CF_ACP_CLUSTER_NODE)))
    return 0;
  const cf_resolver& r = cf_resolver_get();
  if (is_host_keyword(host) || r.ipv6_only() == 1) return 1;
  cf_host h;
  if (r.by_name(host, &h) != 0) return 1;
  if (h.name == p) return 0;
  for (const std::string& alias : h.aliases)
    if (alias == p && cf_alias_confirms(h, alias)) return 0;
  return 1;
}

cf_acp* cf_lookup_acp_by_user_and_host_name(cl* c, pkg* p, const char* user, const char* host) {
  int member = !is_host_keyword(host) && names_cluster_node(c, host) ? 1 : 0;
  bool any_host = is_keyword(host, CF_ACP_HM_NODE);
  bool cluster_host = is_keyword(host, CF_ACP_CLUSTER_NODE);
  for (cf_acp* a : cf_each<cf_acp>(policies(c, p))) {
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
      const char* un = u->user.user_name;
      bool exact = strcmp(un, user) == 0;
      if (!exact && !is_keyword(un, CF_ACP_ANY_USER) && !is_keyword(user, CF_ACP_ANY_USER)) continue;
      if (any_host && exact) return a;
      if (cluster_host && exact && cf_lookup_node_by_name(c, a->acp.host) != nullptr) return a;
      if (cf_validate_acp_host_name(a, host, member) == 0) return a;
    }
  }
  return nullptr;
}
