// The configuration database as the role-based source of access
// privileges (hm_sec_priv.h): policies are configured when this node's
// database file exists, is not empty and holds "/acps"; a user's level is
// the role the stored policies give (cdb_direct.h), asked again after a
// refresh when the database cannot be reached.
#include <sys/stat.h>

#include <cerrno>

#include "config/cdb_direct.h"
#include "utils/cl_log.h"
#include "utils/cl_log_modules.h"
#include "utils/hm_sec_priv.h"
#include "utils/platform_vars.h"

namespace {

bool database_file_present() {
  char path[PLATFORM_VAR_BUF_SIZE];
  struct stat st;
  return get_bconfig_filename(path) == 0 && stat(path, &st) == 0 && st.st_size > 0;
}

int configured() { return database_file_present() && hm_sec_is_rba_configured_with_retry(nullptr) == 1; }

struct ask {
  const char* user;
  const char* host;
  int priv;
};

int attempt(cl_com_handle* node, void* arg) {
  auto* a = static_cast<ask*>(arg);
  return cdb_get_rolebased_privilege_with_return(node, a->user, a->host, nullptr,
                                                 CDB_ACP_TARGET_CLUSTER, &a->priv, nullptr);
}

// The level of user on host, -1 when the policies could not be read, or a
// level ORed with HM_SEC_RBA_UNCACHED when it took more than one attempt.
int privilege(const char* user, const char* host) {
  ask a{user, host, 0};
  int failed = 0;
  int rc = hm_sec_with_refresh(nullptr, "ACP", attempt, &a, 1, &failed);
  if (rc != 0) return -1;
  // The role is a stored word: one outside the levels' range must not pass
  // for a level with the no-cache mark (it is refused as unknown instead).
  if (a.priv < 0 || a.priv > 0xFFFF) a.priv = 0xFFFF;
  cl_clog(nullptr, CL_LOG_ACTION, 3, CL_MOD_UTL, "ACP privilege (%d) for user (%s) from node (%s)\n",
          a.priv, user, host);
  return failed ? (a.priv | HM_SEC_RBA_UNCACHED) : a.priv;
}

}  // namespace

const hm_sec_rba_source hm_sec_database_source = {configured, privilege};
