// A package's status refresh from a node's status database (see
// cf_pkg_status.h).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "cmdutils/cf_pkg_status.h"
#include "cmdutils/cf_status.h"
#include "config/model/cf_list_walk.h"
#include "sdbapi/cl_sdb_client.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

#define CNF CL_MOD_CNF

namespace {

// The status-database entry type of a package.
constexpr uint32_t SDB_PACKAGE_TYPE = 5;
// Bits of a package's status word and of its node entries that the status
// refresh recomputes.
constexpr uint32_t PKG_STATUS_REFRESH_MASK = 0x088027ff;
constexpr uint32_t P_NODE_STATUS_REFRESH_MASK = 0x00066fff;

void set_status(pkg* p, uint32_t bit) {
  p->flags |= bit;
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) e->flags |= bit;
}

}  // namespace

int cf_update_package_status(cl_com_handle* clh, cl* c, pkg* p, cl_clogh* log) {
  p->flags &= ~PKG_STATUS_REFRESH_MASK;
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) e->flags &= ~P_NODE_STATUS_REFRESH_MASK;
  if (!(c->flags & CF_CL_UP) || (c->flags & CF_CL_STARTING)) {
    set_status(p, CF_PKG_DOWN);
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Set package %s to 0x%x\n", p->pkg.pkg_name, p->flags);
    return 0;
  }
  // The record can show the cluster up after it went down: no daemon to
  // ask is then a failure to read, not an inconsistency.
  cl_com_handle* nh = clh != nullptr ? cl_com_open_online_node(clh, log) : nullptr;
  if (nh == nullptr) {
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Unable to get package status for %s: %s\n", p->pkg.pkg_name,
            "no node of the cluster runs its cluster daemon");
    set_status(p, CF_PKG_UNKNOWN);
    errno = EHOSTUNREACH;
    return -1;
  }
  uint32_t size = 0;
  void* value = nullptr;
  int rc = cl_sdb_get_status(nh, SDB_PACKAGE_TYPE, p->pkg.pkg_name, &size, &value);
  if (rc != 0 || value == nullptr) {
    char why[128];
    if (rc >= 6000)
      cl_sdb_error_string(rc, why, sizeof why);
    else
      snprintf(why, sizeof why, "%s", strerror(rc != 0 ? rc : ENODATA));
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Unable to get package status for %s: %s\n", p->pkg.pkg_name, why);
    cl_sdb_free_data(&value);
    set_status(p, CF_PKG_UNKNOWN);
    cl_com_close_node(nh);
    errno = rc >= 6000 || rc == 0 ? ENOENT : rc;
    return -1;
  }
  cf_status_entry e{cl_com_see_node_id(nh), SDB_PACKAGE_TYPE, p->pkg.pkg_name, size, value, 0, 0};
  cl_com_close_node(nh);
  rc = cf_update_status(c, &e, 0, log);
  cl_sdb_free_data(&value);
  if (rc != 0) {
    cl_clog(log, CL_LOG_ACTION, 2, CNF, "Unable to apply the package status of %s (%u bytes): %d\n", p->pkg.pkg_name,
            size, rc);
    set_status(p, CF_PKG_UNKNOWN);
    errno = EPROTO;
    return -1;
  }
  return 0;
}
