// Access-control policies: the checks of USER_NAME, USER_HOST and USER_ROLE
// values while a configuration file is read, the lookups that find the
// policies granting a user on a host, and the role names.
//
// Keyword rule (one rule for every function that decides whether a policy
// applies to a request): the keywords ANY_USER, ANY_HEXMOOR_NODE and
// CLUSTER_MEMBER_NODE are recognised in any letter case, in the policy and
// in the request alike, because the file reader accepts them in any case.
// Lookups that find an entry by its name (cf_lookup_cl_acp_by_name,
// cf_lookup_pkg_acp_by_name, cf_lookup_acp_user_by_name,
// cf_lookup_acp_for_exact_match) compare names exactly; of them only
// cf_lookup_acp_user_by_name knows a keyword, the stored entry "ANY_USER"
// written exactly so.
//
// Results of lookups are borrowed from the record.  Host matching may call
// the name service and block.
#pragma once

#include <cstdint>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_clogh;

#define CF_ACP_ANY_USER "ANY_USER"
#define CF_ACP_HM_NODE "ANY_HEXMOOR_NODE"
#define CF_ACP_CLUSTER_NODE "CLUSTER_MEMBER_NODE"

enum : uint32_t {
  CF_ROLE_MONITOR = 10,
  CF_ROLE_PACKAGE_ADMIN = 20,
  CF_ROLE_FULL_ADMIN = 30,
  CF_ROLE_ROOT = 40,
};

enum {
  CF_ACP_CLUSTER_POLICY = 1,  // full_admin, package_admin, monitor
  CF_ACP_PACKAGE_POLICY = 2,  // package_admin only
};

enum { CF_ACP_USER_NAME_SLOT = 40 };

// File checks.  Each returns 0 when the value is acceptable, else -1 after
// an External error (level 0, module CNF) naming the value and, when line is
// not 0, the line.
//
// names: the user names of the current block so far, count of them, each in
// a 40-byte slot.
int cf_private_check_user_name(const char (*names)[CF_ACP_USER_NAME_SLOT], int count,
                               const char* name, int line, cl_clogh* log);
int cf_private_check_user_host(const char* host, int line, cl_clogh* log);
// kind: CF_ACP_CLUSTER_POLICY or CF_ACP_PACKAGE_POLICY.
int cf_private_check_user_role(const char* role, int kind, int line, cl_clogh* log);

// Lookups.
cf_acp* cf_lookup_cl_acp_by_name(cl* c, const char* host);
cf_acp* cf_lookup_pkg_acp_by_name(pkg* p, const char* host);
cf_acp* cf_lookup_cl_acp_by_host_name(cl* c, const char* host, int member);
cf_acp* cf_lookup_pkg_acp_by_host_name(pkg* p, const char* host, int member);
// The first user entry named name exactly, or the entry "ANY_USER".
cf_acp_user* cf_lookup_acp_user_by_name(cf_acp* a, const char* name);
// The policy (of p when given, else of c) that grants user on host.
cf_acp* cf_lookup_acp_by_user_and_host_name(cl* c, pkg* p, const char* user, const char* host);
// The first policy (of p when given, else of c) with a user named exactly
// user and a host equal to host ignoring case.
cf_acp* cf_lookup_acp_for_exact_match(cl* c, pkg* p, const char* user, const char* host);

// 0 when the policy's host matches host, 1 when not (also for no policy):
// ANY_HEXMOOR_NODE, the same name in any case, CLUSTER_MEMBER_NODE when
// member, host's official name, or an alias of host that resolves back to
// an address of host (cf_alias_confirms).
// member: host is known to be a node of the cluster.
int cf_validate_acp_host_name(cf_acp* a, const char* host, int member);
// Lowest / highest user-group id (host order) of the policy's users; 0
// without users.
uint32_t cf_find_min_user_group_id(cf_acp* a);
uint32_t cf_find_max_user_group_id(cf_acp* a);
// "monitor", "package_admin", "full_admin", "root" or "UNKNOWN" (static).
const char* cf_acp_role_name(uint32_t role);
