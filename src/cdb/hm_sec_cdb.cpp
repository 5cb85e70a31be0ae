// Access privileges: what the configuration database says - whether
// access-control policies are configured, whether enhanced security is on,
// and the refresh-and-retry rule every such lookup follows.  See
// hm_sec_cdb.h.
//
// Each lookup opens the process's one database connection and closes it
// again; callers must not hold a connection of their own.
#include "cdb/hm_sec_cdb.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_object.h"
#include "cdb/cl_config.h"
#include "utils/com/cl_com_search.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/com/hm_sec_priv.h"
#include "utils/core/hm_version.h"

namespace {

#define SEC_LOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_UTL, __VA_ARGS__)

int client_connect(cl_com_handle* node, cl_config_handle** h) {
  errno = 0;
  int rc = node ? cl_config_connect(node, h, 1, nullptr, nullptr)
                : cl_config_connect_local(h, nullptr, nullptr);
  if (rc == 0) return 0;
  return errno != 0 ? errno : EIO;
}

// Without a handle the local node is this node's file, read anew on the
// next connect: nothing to refresh.
int node_refresh(cl_com_handle* node) { return node ? cl_com_refresh(node, nullptr) : 0; }

const hm_sec_db_ops client_ops = {client_connect, node_refresh};
const hm_sec_db_ops* ops = &client_ops;

// The release text of a stored value: up to its first NUL or its size.
std::string value_text(const cl_config_object* o) {
  int n = cl_config_get_value_size(o);
  const char* v = static_cast<const char*>(cl_config_get_value(o));
  if (!v || n <= 0) return {};
  return std::string(v, strnlen(v, static_cast<size_t>(n)));
}

int db_lookup(cl_com_handle* node, const char* path, bool release, int* result) {
  cl_config_handle* h = nullptr;
  if (int rc = ops->connect(node, &h)) {
    SEC_LOG(CL_LOG_ACTION, 1,
            "Unable to do cl_config_connect.  There must not be a cluster. errno = %d\n", rc);
    return rc;
  }
  errno = 0;
  cl_config_object_set* set = cl_config_lookup(h, path, 0, nullptr);
  int err = set ? 0 : (errno != 0 ? errno : ENOENT);
  if (cl_config_disconnect(&h, nullptr) != 0) {
    cl_config_destroy_object_set(set);
    CL_CABORT(CL_MOD_UTL, "Unknown error in cl_config_disconnect");
  }
  if (err == ENOENT || err == CDB_E_NO_KIDS) {
    *result = 0;
    return 0;
  }
  if (err != 0) return err;
  if (release) {
    cl_config_object* o = cl_config_first_object(set);
    std::string text = o ? value_text(o) : std::string();
    *result = !text.empty() && version_compare(text.c_str(), "A.3.0.0") >= 0 ? 1 : 0;
  } else {
    *result = 1;
  }
  cl_config_destroy_object_set(set);
  return 0;
}

struct lookup_arg {
  const char* path;
  bool release;
  int* result;
};

int attempt_lookup(cl_com_handle* node, void* arg) {
  auto* a = static_cast<lookup_arg*>(arg);
  return db_lookup(node, a->path, a->release, a->result);
}

}  // namespace

void hm_sec_set_db_ops_for_test(const hm_sec_db_ops* o) { ops = o ? o : &client_ops; }

int hm_sec_cdb_lookup(cl_com_handle* node, const char* path, int* result) {
  return db_lookup(node, path, true, result);
}

int hm_sec_rba_lookup(cl_com_handle* node, const char* path, int* result) {
  return db_lookup(node, path, false, result);
}

int hm_sec_with_refresh(cl_com_handle* node, const char* what, hm_sec_attempt_fn attempt, void* arg,
                        int einval_final, int* failed_once) {
  if (failed_once) *failed_once = 0;
  int first = attempt(node, arg);
  if (first == 0 || (einval_final && first == EINVAL)) return first;
  if (failed_once) *failed_once = 1;
  SEC_LOG(CL_LOG_ACTION, 1, "hxcfgd lost connection to hxcored (%s).  Refreshing.\n", strerror(first));
  ops->refresh(node);
  int rc = attempt(node, arg);
  if (rc == 0) return 0;
  SEC_LOG(CL_LOG_ACTION, 1, "hxcfgd failed %s lookup after refresh with %d.\n", what, rc);
  if (first != ECONNABORTED) return rc;
  ops->refresh(node);
  rc = attempt(node, arg);
  if (rc != 0)
    SEC_LOG(CL_LOG_ACTION, 1, "hxcfgd failed %s lookup after second refresh with %d.\n", what, rc);
  return rc;
}

int hm_sec_do_enhanced_security(cl_com_handle* node) {
  int result = 1;
  hm_sec_cdb_lookup(node, "/cluster/security", &result);
  return result;
}

int hm_sec_do_enhanced_security_with_retry(void) {
  int result = 1;
  lookup_arg a{"/cluster/security", true, &result};
  hm_sec_with_refresh(nullptr, "enh. security", attempt_lookup, &a, 0, nullptr);
  return result;
}

int hm_sec_is_rba_configured(cl_com_handle* node) {
  int result = 0;
  return hm_sec_rba_lookup(node, "/acps", &result) == 0 ? result : 0;
}

int hm_sec_is_rba_configured_with_retry(cl_com_handle* node) {
  int result = 0;
  lookup_arg a{"/acps", false, &result};
  return hm_sec_with_refresh(node, "ACP", attempt_lookup, &a, 0, nullptr) == 0 ? result : 0;
}
