// The exclusion dependees that hold a package back (see cf_pkg_excl.h).
#include "cmdutils/cf_pkg_excl.h"

#include <arpa/inet.h>
#include <stdint.h>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

int cf_check_excl_dependees_in_abort(cl* c, pkg* p, pkg** out, int mode, cl_clogh* log) {
  if (out != nullptr) *out = nullptr;
  if (c == nullptr || p == nullptr) return 0;
  for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) {
    const uint32_t f = ntohl(d->dep.flags);
    if (!(f & BCONFIG_DEP_DOWN) || !(f & BCONFIG_DEP_ALL_NODES)) continue;
    pkg* dee = cf_lookup_package(c, ntohl(d->dep.pkg_id));
    if (dee == nullptr) continue;
    if (mode == 1) {
      if (!(dee->flags & CF_PKG_SWITCHING)) continue;
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
              "Package %s has an Exclusion dependency on package %s .Switching is enabled for package %s.\n",
              p->pkg.pkg_name, dee->pkg.pkg_name, dee->pkg.pkg_name);
    } else {
      if (!(dee->flags2 & CF_PACKAGE_HALT_ABORTED)) continue;
      cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF,
              "Package %s has an Exclusion dependency on package %s .Package %s is in halt_aborted state.\n",
              p->pkg.pkg_name, dee->pkg.pkg_name, dee->pkg.pkg_name);
    }
    if (out != nullptr) *out = dee;
    return 1;
  }
  return 0;
}
