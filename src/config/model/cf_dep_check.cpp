// Whether a dependency's condition and location go together: an UP
// dependency may not be all_nodes, an exclusionary (down) one neither
// any_node nor different_node.  A refusal is also a structured error of
// the package (type 6, subtype 21: package dependency).
#include <arpa/inet.h>
#include <stdint.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_dep_check.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

int cf_is_dep_cond_n_loc_valid(pkg* p, cf_p_dep* d, cl_clogh* log) {
  uint32_t f = ntohl(d->dep.flags);
  const char* dep = d->name != nullptr ? d->name : "";
  const char* name = p->pkg.pkg_name;
  const char* what = nullptr;
  const char* shown = nullptr;
  const char* kind = "exclusionary";
  if (!(f & BCONFIG_DEP_DOWN)) {
    if (f & BCONFIG_DEP_ALL_NODES) what = shown = "all_nodes";
    kind = "UP";
  } else if (f & BCONFIG_DEP_ANY_NODE) {
    what = "any_node";
    shown = "Any Node";
  } else if (f & BCONFIG_DEP_DIFFERENT_NODE) {
    what = "different_node";
    shown = "Different Node";
  }
  if (what == nullptr) return 1;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Invalid location for dependency %s in package %s. \"%s\" is not supported for %s dependencies\n", dep, name,
          what, kind);
  if (zoption)
    cf_add_error_warning(&p->lists[CF_PKG_ERRORS], 6, 21,
                         "Invalid location for dependency %s in package %s. \"%s\" is not supported for %s dependencies\n",
                         dep, name, shown, kind);
  return 0;
}
