// Access-control policy objects: a host object (bconfig_acp) with one
// object per user below it (bconfig_acp_user), under "/acps" for the
// cluster and under "/pkgs/<package>/acps" for a package.  Users are
// matched by the user name held in the stored value, not by the path.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_errno.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"

namespace {

bool is_cluster(const char* object_type) { return strcmp(object_type, "/cluster") == 0; }

std::string host_path(const cf_acp* a, const char* object_type, const char* name) {
  std::string host(a->acp.host, strnlen(a->acp.host, sizeof a->acp.host));
  if (is_cluster(object_type)) return "/acps/" + host;
  return std::string("/pkgs/") + name + "/acps/" + host;
}

std::string user_name(const bconfig_acp_user& u) {
  return std::string(u.user_name, strnlen(u.user_name, sizeof u.user_name));
}

std::string host_name(const cf_acp* a) { return std::string(a->acp.host, strnlen(a->acp.host, sizeof a->acp.host)); }

const char* role_of(const cf_acp_user* u) { return cf_acp_role_name(ntohl(u->user.role)); }

void check_type(const char* object_type, cl_clogh* log) {
  CL_CASSERT(log, CL_MOD_CNF,
             ((strcmp(object_type, CDB_CLUSTER_OBJECT_NAME) == 0) || (strcmp(object_type, CDB_PKGS_OBJECT_NAME) == 0)));
}

void added_lines(cl* c, const cf_acp_user* u, const cf_acp* a, const char* object_type, const char* name,
                 cl_clogh* log) {
  std::string user = user_name(u->user), host = host_name(a);
  const char* suffix = c != nullptr && c->log_suffix != nullptr ? c->log_suffix : "";
  if (is_cluster(object_type)) {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
            "Added access control policy with %s privilege for user %s from host %s for cluster %s.\n", role_of(u),
            user.c_str(), host.c_str(), name);
    cf_cluster_log_add(c, "Added access control policy with %s privilege for user %s from host %s for cluster %s. %s\n",
                       role_of(u), user.c_str(), host.c_str(), name, suffix);
  } else {
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
            "Added access control policy with %s privilege for user %s from host %s for package %s.\n", role_of(u),
            user.c_str(), host.c_str(), name);
    cf_cluster_log_add(c, "Added access control policy with %s privilege for user %s from host %s for package %s. %s\n",
                       role_of(u), user.c_str(), host.c_str(), name, suffix);
  }
}

// The children of the host object; none (0) when it has no stored users.
// -1 on a lookup failure.
int host_kids(const std::string& path, const cf_acp* a, cl_config_handle* h, cl_config_object_set** out,
              cl_clogh* log) {
  *out = cl_config_justkids_lookup(h, path.c_str(), log);
  if (*out != nullptr) return 0;
  if (errno != CDB_E_NO_KIDS && errno != ENOENT) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed to lookup kids objects for %s in configuration database.\n", path.c_str());
    return -1;
  }
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
          "No acp users specified for user host %s in the configuration database\n", host_name(a).c_str());
  return 0;
}

bool decode_user(cl_config_object* co, bconfig_acp_user* u) {
  int size = cl_config_get_value_size(co);
  const void* v = cl_config_get_value(co);
  if (v == nullptr || size <= 0) return false;
  memset(u, 0, sizeof *u);
  decode_bconfig_acp_user(u, v, static_cast<size_t>(size));
  return true;
}

}  // namespace

int cf_add_a_acp_user(const char* path, cf_acp_user* u, cl_config_handle* h, cl_clogh* log) {
  unsigned char value[sizeof(bconfig_acp_user)];
  encode_bconfig_acp_user(&u->user, value);
  cl_config_object* co = nullptr;
  int rc = cf_create_object(path, value, sizeof value, &co, h, log);
  if (rc != 0) {
    if (errno == EEXIST) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Object %s has been created in CDB already.\n", path);
      return rc;
    }
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to create object %s in configuration database.\n",
            path);
    return -1;
  }
  cl_config_destroy_object(u->object);
  u->object = co;
  return 0;
}

int cf_add_a_acp(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                 cl_clogh* log) {
  check_type(object_type, log);
  std::string path = host_path(a, object_type, name);
  unsigned char value[sizeof(bconfig_acp)];
  encode_bconfig_acp(&a->acp, value);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), value, sizeof value, &co, h, log) != 0) {
    if (errno != EEXIST) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to create object %s in configuration database(%s).\n",
              path.c_str(), strerror(errno));
      return -1;
    }
    // The host object exists: the entry keeps the object it has, or none.
  } else {
    cl_config_destroy_object(a->object);
    a->object = co;
  }
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
    std::string upath = path + "/" + user_name(u->user);
    if (cf_add_a_acp_user(upath.c_str(), u, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to add acp users to configuration.\n");
      return -1;
    }
    added_lines(c, u, a, object_type, name, log);
  }
  return 0;
}

int cf_mod_acp_users(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                     cl_clogh* log) {
  check_type(object_type, log);
  std::string path = host_path(a, object_type, name), host = host_name(a);
  cl_config_object_set* kids = nullptr;
  if (host_kids(path, a, h, &kids, log) != 0) return -1;
  const char* suffix = c != nullptr && c->log_suffix != nullptr ? c->log_suffix : "";
  int rc = 0;
  for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) {
    std::string user = user_name(u->user);
    cl_config_object* found = nullptr;
    bconfig_acp_user stored{};
    for (cl_config_object* co = kids != nullptr ? cl_config_first_object(kids) : nullptr; co != nullptr;
         co = cl_config_next_object(co)) {
      if (decode_user(co, &stored) && user_name(stored) == user) {
        found = co;
        break;
      }
    }
    if (found != nullptr) {
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "ACP user name %s found in the CDB list.\n ", user.c_str());
      unsigned char value[sizeof(bconfig_acp_user)];
      encode_bconfig_acp_user(&u->user, value);
      bool same = cl_config_get_value_size(found) == static_cast<int>(sizeof value) &&
                  memcmp(cl_config_get_value(found), value, sizeof value) == 0;
      if (same) {
        cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "No change in access control policy for user %s from host %s for %s.\n",
                user.c_str(), host.c_str(), name);
        continue;
      }
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
              is_cluster(object_type) ? "Modifying access control policy for user %s from host %s for cluster %s.\n"
                                      : "Modifying access control policy for user %s from host %s for package %s.\n",
              user.c_str(), host.c_str(), name);
      if (u->object == nullptr) {
        // A record read from a file holds no object: the stored one is
        // updated and kept.
        cl_config_remove_object(kids, found);
        u->object = found;
      }
      if (cf_update_object(value, sizeof value, u->object, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to update user %s for acp host %s in CDB.\n",
                user.c_str(), host.c_str());
        rc = -1;
        break;
      }
      if (is_cluster(object_type))
        cf_cluster_log_add(c, "Modified access control policy for user %s from host %s for cluster %s. %s\n", user.c_str(),
                           host.c_str(), name, suffix);
      else
        cf_cluster_log_add(c, "Modified access control policy for user %s from host %s for package %s. %s\n", user.c_str(),
                           host.c_str(), name, suffix);
      continue;
    }
    if (is_cluster(object_type))
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
              "Adding access control policy for user %s from host %s in the cluster configuration.\n", user.c_str(),
              host.c_str());
    else
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
              "Adding access control policy for user %s from host %s in the package %s configuration.\n", user.c_str(),
              host.c_str(), name);
    std::string upath = path + "/" + user;
    if (cf_add_a_acp_user(upath.c_str(), u, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "Failed to add acp user %s to user host %s in the config.\n",
              user.c_str(), host.c_str());
      rc = -1;
      break;
    }
    if (is_cluster(object_type))
      cf_cluster_log_add(c, "Added access control policy with %s privilege for user %s from host %s for cluster %s. %s\n",
                         role_of(u), user.c_str(), host.c_str(), name, suffix);
    else
      cf_cluster_log_add(c, "Added access control policy with %s privilege for user %s from host %s for package %s. %s\n",
                         role_of(u), user.c_str(), host.c_str(), name, suffix);
  }
  cl_config_destroy_object_set(kids);
  return rc;
}

int cf_delete_acp_users(cl* c, cf_acp* a, const char* object_type, const char* name, cl_config_handle* h,
                        cl_clogh* log) {
  check_type(object_type, log);
  std::string path = host_path(a, object_type, name), host = host_name(a);
  cl_config_object_set* kids = nullptr;
  if (host_kids(path, a, h, &kids, log) != 0) return -1;
  if (kids == nullptr) return 0;
  const char* suffix = c != nullptr && c->log_suffix != nullptr ? c->log_suffix : "";
  int rc = 0;
  while (cl_config_object* co = cl_config_first_object(kids)) {
    cl_config_remove_object(kids, co);
    bconfig_acp_user stored{};
    std::string user = decode_user(co, &stored) ? user_name(stored) : std::string();
    bool kept = cf_find<cf_acp_user>(a->users, [&](cf_acp_user* u) { return user_name(u->user) == user; }) != nullptr;
    if (kept) {
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "ACP user name %s found in the CDB list.\n ", user.c_str());
      cl_config_destroy_object(co);
      continue;
    }
    if (is_cluster(object_type))
      cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Deleting acp user %s from acp host %s from cluster configuration.\n",
              user.c_str(), host.c_str());
    else
      cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "Deleting acp user %s from acp host %s from package %s configuration.\n",
              user.c_str(), host.c_str(), name);
    int r = cl_config_delete(h, co, log);
    cl_config_destroy_object(co);
    if (r != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete acp user object in CDB.\n");
      rc = -1;
      break;
    }
    if (is_cluster(object_type))
      cf_cluster_log_add(c, "Deleted access control policy for user %s from host %s from cluster object_name.  %s\n",
                         user.c_str(), host.c_str(), name);
    else
      cf_cluster_log_add(c, "Deleted access control policy for user %s from host %s from package %s configuration.  %s\n",
                         user.c_str(), host.c_str(), name, suffix);
  }
  cl_config_destroy_object_set(kids);
  return rc;
}

int cf_delete_a_acp(const char* path, cl_config_handle* h, cl_clogh* log) {
  if (cf_config_delete_all(h, path, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Failed to delete object %s from configuration database\n", path);
    return -1;
  }
  if (errno == ENOENT)
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Object %s does not exist in configuration database\n", path);
  else
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Deleted object %s from configuration database\n", path);
  return 0;
}
