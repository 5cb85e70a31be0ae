// Access-control policies of a package file: each user_name set (up to 8
// names, a user_host, a user_role) becomes user records of the package's
// policy entry for that host.
#include <arpa/inet.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "config/model/cf_records.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

bool is(const config_value* v, const char* name) { return v->name != nullptr && strcasecmp(v->name, name) == 0; }

const int kMaxNames = 8;

bool has_blank(const char* s) { return strpbrk(s, " \t\r\n") != nullptr; }

bool is_cluster_node(cl* c, const char* host) {
  if (strcasecmp(host, CF_ACP_CLUSTER_NODE) == 0) return true;
  return cf_find<cf_node>(c->nodes, [&](cf_node* n) { return strcmp(host, n->node.node_name) == 0; }) != nullptr;
}

bool is_root_user(const char* name) {
  struct passwd pw, *out = nullptr;
  char buf[4096];
  return getpwnam_r(name, &pw, buf, sizeof buf, &out) == 0 && out != nullptr && out->pw_uid == 0;
}

// One set: the names, then the host and role children.  0, -1, or 1 when
// no cluster handle could be had.
int save_set(config_value* v, cl* c, pkg* p, pkg* old, const char* path, uint32_t* ugid, cl_clogh* log) {
  int line = static_cast<int>(v->line);
  char names[kMaxNames][CF_ACP_USER_NAME_SLOT];
  int count = 0;
  std::string list = text_or_empty(v->value);
  size_t at = 0;
  while (true) {
    size_t start = list.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    size_t end = list.find_first_of(" \t\r\n", start);
    std::string name = list.substr(start, end == std::string::npos ? std::string::npos : end - start);
    at = end == std::string::npos ? list.size() : end;
    if (count == kMaxNames) {
      cf_adf_log(log, "%s:%d: user_name list exceeds the maximum of %d names.\n", path, line, kMaxNames);
      return -1;
    }
    if (strpbrk(name.c_str(), "|=") != nullptr) {
      cf_adf_log(log, "%s:%d: Invalid user_name value (%s): it may not contain '|' or '='.\n", path, line,
                 name.c_str());
      return -1;
    }
    if (cf_private_process_user_name(names, &count, name.c_str(), line, log) != 0) return -1;
  }
  std::string host;
  uint32_t group_id = 0;
  for (cl_list2_element* g = cl_list2_first(v->children); g != nullptr; g = cl_list2_next(g))
    for (cl_list2_element* e = cl_list2_first(static_cast<cl_list2*>(g->data)); e != nullptr; e = cl_list2_next(e)) {
      auto* ch = static_cast<config_value*>(e->data);
      const char* t = text_or_empty(ch->value);
      int cl_line = static_cast<int>(ch->line);
      if (is(ch, "user_host")) {
        if (has_blank(t)) {
          cf_adf_log(log,
                     "%s:%d: user_host has more than one values.\nMake a set for each, with user_name first, then "
                     "then user_host, then user_role.\n",
                     path, cl_line);
          return -1;
        }
        if (strpbrk(t, "|=") != nullptr || cf_private_check_user_host(t, cl_line, log) != 0) return -1;
        host = t;
        if (is_cluster_node(c, t))
          for (int i = 0; i < count; i++)
            if (is_root_user(names[i])) {
              cf_adf_log(log,
                         "%s:%d: Remove access policy for USER_NAME %s.\nThis user already has root access and "
                         "can't be limited to less.\n",
                         path, cl_line, names[i]);
              return -1;
            }
        int dup_roles = cf_private_dup_roles_allowed(c, log);
        if (dup_roles < 0) {
          cf_adf_log(log, "Unable to get cluster handle.\n");
          return 1;
        }
        for (int i = 0; i < count; i++) {
          const char* user = names[i];
          cf_acp* found = nullptr;
          for (pkg* where : {p, static_cast<pkg*>(nullptr)}) {
            found = dup_roles ? cf_lookup_acp_for_exact_match(c, where, user, t)
                              : cf_lookup_acp_by_user_and_host_name(c, where, user, t);
            if (found != nullptr) break;
          }
          if (found == nullptr) continue;
          if (strcmp(user, "ANY_USER") == 0)
            cf_adf_log(log,
                       "%s:%d: Duplicate access control policy for user %s.\nEither remove policy for %s from "
                       "%s,\nor remove policies for %s.\n",
                       path, cl_line, user, user, t, found->acp.host);
          else
            cf_adf_log(log,
                       "%s:%d: Duplicate access control policy for user %s.\nEither remove policy for user %s from "
                       "%s,\nor remove policy for %s from %s.\n",
                       path, cl_line, user, user, t, "ANY_USER", found->acp.host);
          return -1;
        }
        *ugid = cf_private_next_user_group_id(nullptr, *ugid + 1);
        group_id = *ugid;
      } else if (is(ch, "user_role")) {
        if (has_blank(t)) {
          cf_adf_log(log,
                     "%s:%d: user_role has more than one values.\nMake a set for each, with user_name first, then "
                     "then user_host, then user_role.\n",
                     path, cl_line);
          return -1;
        }
        if (cf_private_check_user_role(t, CF_ACP_PACKAGE_POLICY, cl_line, log) != 0) return -1;
        cf_acp* acp = cf_lookup_pkg_acp_by_name(p, host.c_str());
        if (acp == nullptr) {
          acp = cf_append<cf_acp>(p->acps);
          acp->acp.spare_0 = htonl(1);
          snprintf(acp->acp.host, sizeof acp->acp.host, "%s", host.c_str());
        }
        cf_acp* was = old != nullptr ? cf_lookup_pkg_acp_by_name(old, host.c_str()) : nullptr;
        if (was != nullptr && was->object != nullptr && acp->object == nullptr &&
            (acp->object = cf_copy_object(was->object, log)) == nullptr) {
          cf_adf_log(log, "Failed to duplicate acp object for %s.\n", host.c_str());
          return -1;
        }
        if (cf_private_process_acp(was, acp, names, count, group_id, t, log) != 0) return -1;
      }
    }
  return 0;
}

}  // namespace

int save_pkg_acp_list(cl_list2* values, cl* c, pkg* p, pkg* old, const char* path, cl_clogh* log) {
  uint32_t ugid = 0;
  for (cl_list2_element* e = cl_list2_first(values); e != nullptr; e = cl_list2_next(e))
    if (int rc = save_set(static_cast<config_value*>(e->data), c, p, old, text_or_empty(path), &ugid, log); rc != 0)
      return rc;
  return 0;
}
