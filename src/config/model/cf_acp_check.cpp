// Checks of the USER_NAME, USER_HOST and USER_ROLE values of a policy
// block while a configuration file is read (see cf_acp.h).
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "config/model/cf_acp.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_verify_value.h"
#include "utils/core/cl_log.h"

namespace {

bool is_keyword(const char* s, const char* keyword) { return strcasecmp(s, keyword) == 0; }

std::string line_suffix(const char* lead, int line) {
  if (line == 0) return ".\n";
  return std::string(lead) + " " + std::to_string(line) + ".\n";
}

}  // namespace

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
    char text[256];
    snprintf(text, sizeof text,
             "The USER_NAME specification \"%s\" can not be combined with any\nuser name(s)%s",
             CF_ACP_ANY_USER, suffix.c_str());
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text);
    if (zoption) cf_populate_cmd_misc_error(text);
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
