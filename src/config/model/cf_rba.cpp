// Access roles: whether a user on a host holds a role for the cluster or
// for one package, from the record's access-control policies (see
// cf_records.h).  For programs that decide without the cluster daemon.
//
// root and users of uid 0 are granted on this host only: a policy decides
// for them on any other host, as it does for everyone.  Host aliases count
// only when they resolve back to the host (cf_alias_confirms).
#include <arpa/inet.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_resolve.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"

#define CNF CL_MOD_CNF

namespace {

bool uid_is_zero(const char* user) {
  if (user == nullptr) return false;
  passwd pw;
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  return getpwnam_r(user, &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_uid == 0;
}

// The role the policies of p (the cluster's when p is null) grant user on
// host: that of the first policy that names them, 0 without one.
uint32_t granted(cl* c, pkg* p, const char* user, const char* host) {
  cf_acp* a = cf_lookup_acp_by_user_and_host_name(c, p, user, host);
  cf_acp_user* u = a != nullptr ? cf_lookup_acp_user_by_name(a, user) : nullptr;
  return u != nullptr ? ntohl(u->user.role) : 0;
}


}  // namespace

int is_user_authorized(cl* c, const char* user, const char* host, uint32_t role, pkg* p, cl_clogh* log) {
  if (role <= CF_ROLE_MONITOR) {
    if (granted(c, nullptr, user, host) >= role) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s has cluster monitor privilege\n", user, host);
      return 1;
    }
    for (pkg* q : cf_each<pkg>(c->pkgs)) {
      if (granted(c, q, user, host) >= role) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s has package monitor privilege\n", user, host);
        return 1;
      }
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s does not have monitor privilege\n", user, host);
    return 0;
  }
  const char* name = cf_acp_role_name(role);
  if (granted(c, p, user, host) >= role) {
    if (p != nullptr)
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s has %s privilege for %s\n", user, host, name, p->pkg.pkg_name);
    else
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s has %s privilege\n", user, host, name);
    return 1;
  }
  if (p != nullptr && granted(c, nullptr, user, host) >= role) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s has %s privilege\n", user, host, name);
    return 1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "%s on %s does not have %s privilege\n", user, host, name);
  return 0;
}

int cf_is_user_authorized(cl* c, const char* user, const char* host, uint32_t role, pkg* p, cl_clogh* log) {
  char local[64];
  bool have_local = hm_gethostname(local, sizeof local) == 0;
  if (c->flags & CF_CL_NO_ACPS) {
    if (role <= CF_ROLE_MONITOR) return 1;
    bool here = host == nullptr || (have_local && strcmp(host, local) == 0);
    if (here && role <= CF_ROLE_ROOT) {
      if (uid_is_zero(user)) return 1;
      if ((user != nullptr && strcmp(user, "root") == 0) || (user == nullptr && geteuid() == 0)) return 1;
    }
    cl_clog(log, CL_LOG_EVENT, 0, CNF, "Must be super-user to run this command.\n");
    return 0;
  }
  if (user == nullptr) user = hm_local_user_name();
  if (user == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to get local username\n");
    return 0;
  }
  if (!have_local) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to get local hostname\n");
    return 0;
  }
  if (host == nullptr) host = local;
  bool here = strcmp(host, local) == 0;
  if (here && role <= CF_ROLE_ROOT && (strcmp(user, "root") == 0 || uid_is_zero(user))) return 1;
  if (is_user_authorized(c, user, host, role, p, log)) return 1;
  const cf_resolver& r = cf_resolver_get();
  cf_host h;
  if (r.ipv6_only() == 1 || r.by_name(host, &h) != 0) return 0;
  for (const std::string& alias : h.aliases)
    if (cf_alias_confirms(h, alias) && is_user_authorized(c, user, alias.c_str(), role, p, log)) return 1;
  return 0;
}
