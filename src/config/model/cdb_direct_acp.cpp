// Role-based privileges from the stored access-control policies: whether a
// host is a cluster node, the best policy user entry for a user on a host,
// and the privilege it gives; see cdb_direct.h.
//
// Policies live in /acps/<host>/<user> (cluster) and
// /pkgs/<package>/acps/<host>/<user> (per package); the host of an entry is
// the path element before the user.  Keywords: "ANY_USER" (any letter case)
// matches every user, "ANY_HEXMOOR_NODE" every host, "CLUSTER_MEMBER_NODE"
// every node of the cluster.
#include <arpa/inet.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cdb_name.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_load_util.h"
#include "utils/com/cl_com_init.h"
#include "utils/core/cl_log_modules.h"
#include "cdb/clm_cluster.h"

using namespace cdbd;

namespace {

#define ALOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

int serving_override = -1;

bool not_found(int rc) { return rc == ENOENT || rc == CDB_E_NO_KIDS; }

// The host text of a policy user entry: the path element before the user.
bool entry_host(const cl_config_object* o, std::string* host) {
  cdb_name* n = create_cdb_name(name_of(o).c_str());
  int count = get_cdb_name_element_count(n);
  bool ok = count >= 3;
  if (ok) *host = get_cdb_name_element(n, count - 2);
  destroy_cdb_name(n);
  return ok;
}

// Whether the policy host `acp_host` admits the asked host.
bool host_matches(const std::string& acp_host, const char* host, int member, cl_clogh* log) {
  if (strcasecmp(acp_host.c_str(), CF_ACP_HM_NODE) == 0) {
    ALOG(CL_LOG_ACTION, 3, "acp_host_name or host_name is CF_ACP_HM_NODE.\n");
    return true;
  }
  if (acp_host == host) {
    ALOG(CL_LOG_ACTION, 3, "Found matching acp_host_name %s.\n", acp_host.c_str());
    return true;
  }
  if (strcasecmp(acp_host.c_str(), CF_ACP_CLUSTER_NODE) == 0 && member) {
    ALOG(CL_LOG_ACTION, 3, "Looking for node that is part of the local cluster, found %s.\n", host);
    return true;
  }
  return false;
}

// A node of the summary named host, or host's name up to the first '.'.
bool summary_has(clm_cluster* c, const char* host) {
  if (clm_find_node_by_name(c, host)) return true;
  const char* dot = strchr(host, '.');
  if (!dot) return false;
  std::string short_name(host, static_cast<size_t>(dot - host));
  return clm_find_node_by_name(c, short_name.c_str()) != nullptr;
}

// The user entry lookup once membership is known.
int acp_user(cl_com_handle* com, const char* host, const char* user, int member, int target,
             const char* pkg, bconfig_acp_user* out, cl_clogh* log) {
  *out = bconfig_acp_user{};
  std::string path;
  if (target == CDB_ACP_TARGET_CLUSTER) {
    path = "/acps/*/*";
  } else if (target == CDB_ACP_TARGET_PACKAGE) {
    if (!pkg || (strcmp(pkg, "*") != 0 && !plain_name(pkg))) return EINVAL;
    path = std::string("/pkgs/") + pkg + "/acps/*/*";
  } else {
    ALOG(CL_LOG_ACTION, 0, "Invalid ACP Target Type : %d.\n", target);
    return EINVAL;
  }
  conn c;
  if (int rc = c.open(com, log)) {
    ALOG(CL_LOG_ACTION, 0, "Failed to connect to configuration database. (errno = %d)\n", rc);
    return rc;
  }
  objset s;
  int rc = lookup(c.h, path, 0, s, log);
  if (rc != 0) {
    if (not_found(rc))
      ALOG(CL_LOG_ACTION, 3, "No acp_user has been configured in CDB.\n");
    else
      ALOG(CL_LOG_ACTION, 3,
           "Failed to lookup %s information in configurationdatabase. ReturnCode = %d\n",
           path.c_str(), rc);
    return c.close(rc);
  }
  // The set is ours now; the connection is not needed to walk it.
  if ((rc = c.close(0)) != 0) return rc;
  int result = ENOENT;
  for (cl_config_object* o : each(s)) {
    bconfig_acp_user u{};
    cf_value v = cf_object_value(o);
    decode_bconfig_acp_user(&u, v.bytes, v.size);
    if (strcmp(u.user_name, user) != 0 && strcasecmp(u.user_name, CF_ACP_ANY_USER) != 0) continue;
    ALOG(CL_LOG_ACTION, 3, "Found matching acp_user_name %s.\n", u.user_name);
    std::string acp_host;
    std::string name = name_of(o);
    if (!entry_host(o, &acp_host)) {
      ALOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to extract acp host name from the path %s.\n",
           name.c_str());
      break;
    }
    ALOG(CL_LOG_ACTION, 3, "Extracted acp host name from the path %s.\n", name.c_str());
    if (!host_matches(acp_host, host, member, log)) continue;
    result = 0;
    if (ntohl(u.role) > ntohl(out->role)) *out = u;
  }
  return result;
}

}  // namespace

void cdb_rba_set_serving_peers(int serving) { serving_override = serving; }

int cdb_rba_serving_peers(void) {
  if (serving_override >= 0) return serving_override;
  return strcmp(cl_com_p_program_name, "hxcfgd") == 0 || strcmp(cl_com_p_program_name, "hxcored") == 0;
}

int config_is_host_in_cluster(cl_com_handle* com, const char* host, int* member, cl_clogh* log) {
  *member = 0;
  if (!host) return EINVAL;
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  clm_cluster* summary = nullptr;
  int rc = clm_get_cluster_info(c.h, &summary, 0, log);
  if (rc != 0) {
    int err = rc > 0 ? rc : (errno != 0 ? errno : EIO);
    return c.close(err);
  }
  *member = summary_has(summary, host) ? 1 : 0;
  clm_free_cluster(&summary);
  return c.close(0);
}

int cdb_lookup_acp_user_by_name(cl_com_handle* com, const char* host, const char* user, int target,
                                const char* pkg, bconfig_acp_user* out, cl_clogh* log) {
  *out = bconfig_acp_user{};
  if (!host || !user) return EINVAL;
  int member = 0;
  if (int rc = config_is_host_in_cluster(com, host, &member, log)) return rc;
  return acp_user(com, host, user, member, target, pkg, out, log);
}

int cdb_get_rolebased_privilege_with_return(cl_com_handle* com, const char* user, const char* host,
                                            const char* pkg, int target, int* priv, cl_clogh* log) {
  *priv = 0;
  if (!user || !*user) {
    ALOG(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Invalid user name in access control policy lookup");
    return EINVAL;
  }
  if (!host || !*host) {
    ALOG(CL_LOG_EXTERNAL_ERROR, 0, "ERROR: Invalid host name in access control policy lookup");
    return EINVAL;
  }
  int member = 0;
  if (int rc = config_is_host_in_cluster(com, host, &member, log)) return rc;
  bool root = cdb_rba_serving_peers() ? strcmp(user, "root") == 0 : geteuid() == 0;
  if (root && member) {
    *priv = CF_ROLE_ROOT;
    return 0;
  }
  bconfig_acp_user u{};
  int rc = ENOENT;
  if (target == CDB_ACP_TARGET_PACKAGE && pkg && *pkg) {
    rc = acp_user(com, host, user, member, CDB_ACP_TARGET_PACKAGE, pkg, &u, log);
    if (rc != 0 && !not_found(rc)) return rc;
  }
  if (rc != 0) {
    rc = acp_user(com, host, user, member, CDB_ACP_TARGET_CLUSTER, nullptr, &u, log);
    if (rc != 0 && !not_found(rc)) return rc;
  }
  if (rc == 0) {
    *priv = static_cast<int>(ntohl(u.role));
    return 0;
  }
  rc = acp_user(com, host, user, member, CDB_ACP_TARGET_PACKAGE, "*", &u, log);
  if (rc == 0) {
    *priv = CF_ROLE_MONITOR;
    return 0;
  }
  return not_found(rc) ? 0 : rc;
}

int cdb_get_rolebased_privilege(cl_com_handle* com, const char* user, const char* host,
                                const char* pkg, int target, cl_clogh* log) {
  int priv = 0;
  return cdb_get_rolebased_privilege_with_return(com, user, host, pkg, target, &priv, log) == 0 ? priv : 0;
}
