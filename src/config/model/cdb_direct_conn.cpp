// Connections, the lookup wrapper and object counts of the direct lookups;
// see cdb_direct.h and cdb_direct_util.h.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "utils/core/cl_log_modules.h"

namespace cdbd {

conn::~conn() {
  if (h) cl_config_disconnect(&h, log_);
}

int conn::open(cl_com_handle* com, cl_clogh* log) {
  log_ = log;
  int rc = com ? cl_config_connect(com, &h, 1, nullptr, log) : cl_config_connect_local(&h, nullptr, log);
  if (rc == 0) return 0;
  h = nullptr;
  return errno != 0 ? errno : EIO;
}

int conn::open_logged(cl_com_handle* com, cl_clogh* log) {
  int rc = open(com, log);
  if (rc != 0)
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Failed to connect to configuration database.\n");
  return rc;
}

int conn::close(int rc) {
  if (!h) return rc;
  if (cl_config_disconnect(&h, log_) != 0) {
    int err = errno != 0 ? errno : EIO;
    cl_clog(log_, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
            "Failed to disconnect from configuration database.\n");
    h = nullptr;
    return rc != 0 ? rc : err;
  }
  return rc;
}

int lookup(cl_config_handle* h, const std::string& path, uint32_t flags, objset& out,
           cl_clogh* log) {
  cl_config_destroy_object_set(out.s);
  out.s = nullptr;
  return cdb_config_lookup_with_return(h, path.c_str(), flags, log, &out.s);
}

void log_lookup_failure(const std::string& path, int rc, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
          "Failed to lookup %s information in configuration database. ReturnCode = 0x%x\n",
          path.c_str(), rc);
}

bool plain_name(const char* name) {
  return name && cdb_name_is_literal(name) && !strchr(name, '/');
}

std::string name_of(const cl_config_object* o) {
  const char* n = cl_config_get_name(o);
  return n ? n : "";
}

std::string last_element(const cl_config_object* o) {
  std::string n = name_of(o);
  size_t at = n.rfind('/');
  return at == std::string::npos ? n : n.substr(at + 1);
}

}  // namespace cdbd

using namespace cdbd;

int cdb_config_lookup_with_return(cl_config_handle* h, const char* path, uint32_t flags,
                                  cl_clogh* log, cl_config_object_set** out) {
  errno = 0;
  *out = cl_config_lookup(h, path, flags, log);
  if (*out) return 0;
  return errno != 0 ? errno : ENOENT;
}

namespace {

int count_objects(cl_com_handle* com, const std::string& path, uint32_t flags, int none_err,
                  int* count, cl_clogh* log) {
  conn c;
  if (int rc = c.open_logged(com, log)) return rc;
  objset s;
  int rc = lookup(c.h, path, flags, s, log);
  if (rc == ENOENT || rc == none_err) return c.close(0);
  if (rc != 0) {
    log_lookup_failure(path, rc, log);
    return c.close(rc);
  }
  *count = s.count();
  return c.close(0);
}

}  // namespace

int cdb_num_kids(cl_com_handle* com, const char* path, int* count, cl_clogh* log) {
  if (!path) return EINVAL;
  return count_objects(com, std::string(path) + "/*", 0, CDB_E_NO_KIDS, count, log);
}

int cdb_num_links(cl_com_handle* com, const char* path, int* count, cl_clogh* log) {
  if (!path) return EINVAL;
  return count_objects(com, path, CDB_DIRECT_OUT_LINKS, CDB_E_NO_LINK, count, log);
}
