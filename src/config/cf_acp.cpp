// Access-control policy checks, lookups and host matching; see cf_acp.h for
// the keyword rule.
#include "config/cf_acp.h"

#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>

#include <cstring>
#include <string>

#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/cf_resolve.h"
#include "config/cf_text.h"
#include "config/cf_verify_value.h"
#include "utils/cl_log.h"

namespace {

bool is_keyword(const char* s, const char* keyword) { return strcasecmp(s, keyword) == 0; }

bool is_host_keyword(const char* h) {
  return is_keyword(h, CF_ACP_HM_NODE) || is_keyword(h, CF_ACP_CLUSTER_NODE);
}

std::string line_suffix(const char* lead, int line) {
  if (line == 0) return ".\n";
  return std::string(lead) + " " + std::to_string(line) + ".\n";
}

const cl_list& policies(cl* c, pkg* p) { return p != nullptr ? p->acps : c->acps; }

bool names_cluster_node(cl* c, const char* host) {
  std::string h(host);
  size_t dot = h.find('.');
  if (dot != std::string::npos) h.resize(dot);
  return cf_lookup_node_by_name(c, h.c_str()) != nullptr;
}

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

int cf_private_check_user_name(const char (*names)[CF_ACP_USER_NAME_SLOT], int count,
                               const char* name, int line, cl_clogh* log) {
  std::string suffix = line_suffix(" on line", line);
  if (name == nullptr || *name == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Missing value for USER_NAME%s", suffix.c_str());
    return -1;
  }
  if (cf_verify_legal_cdb_chars("USER_NAME", name, line, log) != 0) return -1;
  if ((count > 0 && is_keyword(names[0], CF_ACP_ANY_USER)) ||
      (count > 0 && is_keyword(name, CF_ACP_ANY_USER))) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "The USER_NAME specification \"%s\" can not be combined with any\nuser name(s)%s",
            CF_ACP_ANY_USER, suffix.c_str());
    return -1;
  }
  for (int i = 0; i < count; i++) {
    if (strncmp(names[i], name, CF_ACP_USER_NAME_SLOT) == 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Remove duplicate USER_NAME %s%s", name,
              suffix.c_str());
      return -1;
    }
  }
  return 0;
}

int cf_private_check_user_host(const char* host, int line, cl_clogh* log) {
  if (host == nullptr || *host == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Missing value for USER_HOST%s",
            line_suffix(" at line", line).c_str());
    return -1;
  }
  return cf_verify_valid_hostname("USER_HOST", host, line, log) == 0 ? 0 : -1;
}

int cf_private_check_user_role(const char* role, int kind, int line, cl_clogh* log) {
  std::string suffix = line_suffix(" at line", line);
  if (role == nullptr || *role == '\0') {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Missing value for USER_ROLE%s", suffix.c_str());
    return -1;
  }
  const char* full = cf_acp_role_name(CF_ROLE_FULL_ADMIN);
  const char* pkgadm = cf_acp_role_name(CF_ROLE_PACKAGE_ADMIN);
  const char* mon = cf_acp_role_name(CF_ROLE_MONITOR);
  if (kind == CF_ACP_CLUSTER_POLICY) {
    if (is_keyword(role, full) || is_keyword(role, pkgadm) || is_keyword(role, mon)) return 0;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Unsupported USER ROLE %s specified%sThe only supported values for USER_ROLE are: %s, %s \nor %s\n",
            role, suffix.c_str(), full, pkgadm, mon);
    return -1;
  }
  if (kind == CF_ACP_PACKAGE_POLICY && is_keyword(role, pkgadm)) return 0;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Unsupported USER ROLE %s specified%sThe only supported values for USER_ROLE is: %s\n", role,
          suffix.c_str(), pkgadm);
  return -1;
}

cf_acp* cf_lookup_cl_acp_by_name(cl* c, const char* host) {
  return cf_find<cf_acp>(c->acps, [&](cf_acp* a) { return cf_field_eq(a->acp.host, host); });
}

cf_acp* cf_lookup_pkg_acp_by_name(pkg* p, const char* host) {
  return cf_find<cf_acp>(p->acps, [&](cf_acp* a) { return cf_field_eq(a->acp.host, host); });
}

cf_acp* cf_lookup_cl_acp_by_host_name(cl* c, const char* host, int member) {
  return cf_find<cf_acp>(c->acps, [&](cf_acp* a) { return cf_validate_acp_host_name(a, host, member) == 0; });
}

cf_acp* cf_lookup_pkg_acp_by_host_name(pkg* p, const char* host, int member) {
  return cf_find<cf_acp>(p->acps, [&](cf_acp* a) { return cf_validate_acp_host_name(a, host, member) == 0; });
}

cf_acp_user* cf_lookup_acp_user_by_name(cf_acp* a, const char* name) {
  return cf_find<cf_acp_user>(a->users, [&](cf_acp_user* u) {
    return cf_field_eq(u->user.user_name, name) || cf_field_eq(u->user.user_name, CF_ACP_ANY_USER);
  });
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
    if (alias == p) return 0;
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
