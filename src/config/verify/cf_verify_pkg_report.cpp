// The hook of the package configuration code's cross-package checks (see
// cf_verify.h) and the note of a check left out of this build.
#include <mutex>
#include <set>
#include <string>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

// The package configuration's own checks unless a test puts others in.
cf_pkg_cross_checks installed = *cf_pkgconf_cross_checks();
std::mutex told_mu;
std::set<std::string> told;

}  // namespace

void cf_set_pkg_cross_checks(const cf_pkg_cross_checks* checks) {
  installed = checks != nullptr ? *checks : *cf_pkgconf_cross_checks();
}

const cf_pkg_cross_checks& cf_pkg_cross_checks_in_use() { return installed; }

void cf_pkg_check_not_built(const char* what, cl_clogh* log) {
  {
    std::lock_guard<std::mutex> g(told_mu);
    if (!told.insert(what).second) return;
  }
  cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CNF, "The %s are not part of this build: not checked.\n", what);
}
