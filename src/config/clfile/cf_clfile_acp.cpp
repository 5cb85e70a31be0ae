// Access-control policies in the cluster file: USER_NAME, USER_HOST and
// USER_ROLE sets, and the record-building functions the package file
// reader shares (see cf_clfile.h and cf_clfile_private.h).
//
// A set is read in three lines, in that order; USER_ROLE closes it and
// files its users under the host policy of the set's host.  Judging a
// duplicate policy needs the nodes' answer whether duplicate roles are
// allowed; the answer is asked once through a cluster handle and kept for
// the read while the set of nodes stays the same, so a file with many sets
// builds one handle, not one per set.
#include <arpa/inet.h>
#include <pwd.h>
#include <strings.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_object.h"
#include "config/model/cf_acp.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

namespace {

#define CNF CL_MOD_CNF

constexpr int kHostMax = static_cast<int>(sizeof(bconfig_acp::host)) - 1;  // 63

clf_dup_roles_fn dup_roles_for_test = nullptr;

const char kSetOrder[] = "Make a set with USER_NAME first, then USER_HOST, then USER_ROLE.\n";

bool is_cluster_node(clf_read& r, const std::string& host) {
  if (strcasecmp(host.c_str(), CF_ACP_CLUSTER_NODE) == 0) return true;
  return cf_find<cf_node>(r.c->nodes, [&](cf_node* n) { return host == n->node.node_name; }) != nullptr;
}

// The nodes' answer whether duplicate roles are allowed: 1 or 0, -1 after
// the handle message.  Kept while the read's node count stays the same.
int dup_roles_allowed(clf_read& r) {
  int nodes = static_cast<int>(r.c->nodes.count);
  if (r.dup_roles >= 0 && r.dup_roles_nodes == nodes) return r.dup_roles;
  int answer = cf_private_dup_roles_allowed(r.c, r.log);
  if (answer < 0) {
    const char* name = r.c->cluster.cluster_name;
    return clf_refuse(r, clf_fmt("Unable to get cluster handle for cluster %sin cf_read_cluster_file.\n", name),
                      clf_fmt("Unable to get cluster handle for cluster %s.\n", name));
  }
  r.dup_roles = answer;
  r.dup_roles_nodes = nodes;
  return answer;
}

}  // namespace

void cf_clfile_set_dup_roles_for_test(clf_dup_roles_fn fn) { dup_roles_for_test = fn; }

int cf_private_dup_roles_allowed(cl* c, cl_clogh* log) {
  if (dup_roles_for_test != nullptr) return dup_roles_for_test(c);
  clf_handles_built++;
  cl_com_handle* h = cf_private_get_cluster_handle(c, 0, log);
  int answer = h != nullptr ? (cl_com_check_dup_roles_allowed(h) != 0 ? 1 : 0) : -1;
  if (h != nullptr) cl_com_close_cluster(h);
  return answer;
}

size_t clf_handles_built = 0;

size_t cf_clfile_handles_built(void) { return clf_handles_built; }

int cf_private_process_user_name(char (*names)[CF_ACP_USER_NAME_SLOT], int* count, const char* name, int line,
                                 cl_clogh* log) {
  if (cf_private_check_user_name(names, *count, name, line, log) != 0) return -1;
  if (cf_verify_length("user_name", name, line, CF_ACP_USER_NAME_SLOT, log) != 0) return -1;
  char* slot = names[*count];
  strncpy(slot, name, CF_ACP_USER_NAME_SLOT - 1);
  slot[CF_ACP_USER_NAME_SLOT - 1] = '\0';
  (*count)++;
  return 0;
}

int cf_private_process_acp(cf_acp* old, cf_acp* acp, const char (*names)[CF_ACP_USER_NAME_SLOT], int count,
                           uint32_t group_id, const char* role, cl_clogh* log) {
  uint32_t privilege;
  if (strcasecmp(role, "root") == 0)
    privilege = CF_ROLE_ROOT;
  else if (strcasecmp(role, "full_admin") == 0)
    privilege = CF_ROLE_FULL_ADMIN;
  else if (strcasecmp(role, "package_admin") == 0)
    privilege = CF_ROLE_PACKAGE_ADMIN;
  else if (strcasecmp(role, "monitor") == 0)
    privilege = CF_ROLE_MONITOR;
  else {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Unexpected role name specification %s.\n", role);
    return -1;
  }
  for (int i = 0; i < count; i++) {
    auto* u = cf_append<cf_acp_user>(acp->users);
    u->user.spare_0 = htonl(1);  // validity
    u->user.group_id = htonl(group_id);
    u->user.role = htonl(privilege);
    strncpy(u->user.user_name, names[i], sizeof u->user.user_name - 1);
    if (old == nullptr) continue;
    cf_acp_user* was = cf_find<cf_acp_user>(old->users, [&](cf_acp_user* o) {
      return strncmp(o->user.user_name, names[i], sizeof o->user.user_name) == 0;
    });
    if (was == nullptr || was->object == nullptr) continue;
    u->object = cl_config_duplicate_object(was->object, log);
    if (u->object == nullptr) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to duplicate acp user object for  %s.\n", names[i]);
      cf_cmd_misc_errorf("Failed to duplicate acp user object for  %s.\n", names[i]);
      return -1;
    }
  }
  return 0;
}

uint32_t cf_private_next_user_group_id(cf_acp* acp, uint32_t id) {
  if (acp == nullptr) return id;
  for (;;) {
    bool used = cf_find<cf_acp_user>(acp->users, [&](cf_acp_user* u) { return ntohl(u->user.group_id) == id; }) != nullptr;
    if (!used) return id;
    id++;
  }
}

int clf_user_name(clf_read& r) {
  clf_policy_set& s = r.set;
  if (s.names_given)
    return clf_refuse(r,
                      clf_fmt("Extra USER_NAME entry for access control policy on line %d\n%s", r.line, kSetOrder),
                      clf_fmt("Extra USER_NAME entry for access control policy \n%s", kSetOrder));
  s = clf_policy_set();
  std::vector<const std::string*> words{&r.value};
  for (const std::string& w : r.extra) words.push_back(&w);
  for (const std::string* w : words) {
    if (s.count == CLF_SET_NAMES_MAX)
      return clf_refuse(r,
                        clf_fmt("USER_NAME list exceeds the maximum of %d names, line %d\n", CLF_SET_NAMES_MAX, r.line),
                        clf_fmt("USER_NAME list exceeds the maximum of %d names \n", CLF_SET_NAMES_MAX));
    if (cf_private_process_user_name(s.names, &s.count, w->c_str(), r.line, r.log) != 0) return -1;
  }
  s.names_given = true;
  s.line = r.line;
  return 0;
}

int clf_user_host(clf_read& r) {
  clf_policy_set& s = r.set;
  if (!s.names_given)
    return clf_refuse(r,
                      clf_fmt("Extra USER_HOST entry for access control policy on line %d.\n%s", r.line, kSetOrder),
                      clf_fmt("Extra USER_HOST entry for access control policy \n%s", kSetOrder));
  if (s.host_given)
    return clf_refuse(r,
                      clf_fmt("Extra USER_HOST entry for access control policy on line %d.\n%s", r.line, kSetOrder),
                      clf_fmt("Extra USER_HOST entry for access control policy.  %s", kSetOrder));
  if (cf_private_check_user_host(r.value.c_str(), r.line, r.log) != 0) return -1;
  if (!r.extra.empty())
    return clf_refuse(r,
                      clf_fmt("USER_HOST has more than one hostname on line %d.\nMake a set for each, with USER_NAME "
                              "first,then USER_HOST, then USER_ROLE.\n",
                              r.line),
                      "USER_HOST has more than one hostname .\nMake a set for each, with USER_NAME first,then USER_HOST, "
                      "then USER_ROLE.\n");
  // A host the policy record cannot hold whole is refused: cut, it would
  // name another host, and the file written from the record would not
  // read again.
  if (clf_length(r, kHostMax + 1) != 0) return -1;
  const std::string& host = r.value;
  if (is_cluster_node(r, host)) {
    for (int i = 0; i < s.count; i++) {
      struct passwd pw, *found = nullptr;
      char buf[4096];
      if (getpwnam_r(s.names[i], &pw, buf, sizeof buf, &found) != 0 || found == nullptr || found->pw_uid != 0) continue;
      return clf_refuse(r,
                        clf_fmt("Remove access policy for USER_NAME %s, line %d.\nThis user already has root access "
                                "and can't be limited to less.\n",
                                s.names[i], r.line),
                        clf_fmt("Remove access policy for USER_NAME %s. \nThis user already has root access and can't "
                                "be limited to less.\n",
                                s.names[i]));
    }
  }
  int allowed = dup_roles_allowed(r);
  if (allowed < 0) return -1;
  for (int i = 0; i < s.count; i++) {
    const char* user = s.names[i];
    cf_acp* found = allowed ? cf_lookup_acp_for_exact_match(r.c, nullptr, user, host.c_str())
                            : cf_lookup_acp_by_user_and_host_name(r.c, nullptr, user, host.c_str());
    if (found == nullptr) continue;
    const char* h = host.c_str();
    if (strcasecmp(user, CF_ACP_ANY_USER) != 0)
      return clf_refuse(r,
                        clf_fmt("Duplicate access control policy for user %s at line %d.\nEither remove policy for user "
                                "%s from %s,\nor remove policy for %s from %s.\n",
                                user, r.line, user, h, CF_ACP_ANY_USER, found->acp.host),
                        clf_fmt("Duplicate access control policy for user %s.\nEither remove policy for user %s from "
                                "%s,\nor remove policy for %s from %s.\n",
                                user, user, h, CF_ACP_ANY_USER, found->acp.host));
    return clf_refuse(r,
                      clf_fmt("Duplicate access control policy for user %s at line %d.\nEither remove policy for %s from "
                              "%s,\nor remove policies for %s.\n",
                              user, r.line, user, h, found->acp.host),
                      clf_fmt("Duplicate access control policy for user %s.\nEither remove policy for %s from %s,\nor "
                              "remove policies for %s.\n",
                              user, user, h, found->acp.host));
  }
  s.group_id = r.next_group_id++;
  clf_copy_text(s.host, host);
  s.host_given = true;
  s.line = r.line;
  return 0;
}

int clf_user_role(clf_read& r) {
  clf_policy_set& s = r.set;
  if (!s.host_given)
    return clf_refuse(r,
                      clf_fmt("Extra USER_ROLE entry for access control policy on line %d.\n%s", r.line, kSetOrder),
                      clf_fmt("Extra USER_ROLE entry for access control policy.\n%s", kSetOrder));
  if (cf_private_check_user_role(r.value.c_str(), CF_ACP_CLUSTER_POLICY, r.line, r.log) != 0) return -1;
  if (!r.extra.empty())
    return clf_refuse(r,
                      clf_fmt("USER_ROLE has more than one role on line %d.\nMake a set of each, with USER_NAME first, "
                              "then USER_HOST, then USER_ROLE.\n",
                              r.line),
                      "USER_ROLE has more than one role \nMake a set of each, with USER_NAME first, then USER_HOST, then "
                      "USER_ROLE.\n");
  clf_policy_set set = s;
  s = clf_policy_set();  // closed
  cf_acp* acp = cf_lookup_cl_acp_by_name(r.c, set.host);
  if (acp == nullptr) {
    acp = cf_append<cf_acp>(r.c->acps);
    acp->acp.spare_0 = htonl(1);  // validity
    clf_copy_text(acp->acp.host, std::string(set.host));
  }
  cf_acp* old = r.old != nullptr ? cf_lookup_cl_acp_by_name(r.old, set.host) : nullptr;
  if (old != nullptr && old->object != nullptr && acp->object == nullptr) {
    acp->object = cl_config_duplicate_object(old->object, r.log);
    if (acp->object == nullptr) {
      std::string text = clf_fmt("Failed to duplicate acp objectfor %s.\n", set.host);
      return clf_refuse(r, text, text);
    }
  }
  // A failure here (a stored user object that cannot be copied) has been
  // reported.
  return cf_private_process_acp(old, acp, set.names, set.count, set.group_id, r.value.c_str(), r.log);
}

int clf_end_policy_set(clf_read& r) {
  if (!r.set.names_given) return 0;
  return clf_refuse(r, clf_fmt("Unable to find USER_ROLE entry for the access control policy on line %d\n", r.set.line),
                    "Unable to find USER_ROLE entry for the access control policy. \n");
}
