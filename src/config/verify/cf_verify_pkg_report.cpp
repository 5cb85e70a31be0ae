// How the package checks report a finding, and the hook of the package
// configuration code's cross-package checks (see cf_verify.h).
#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <set>
#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

std::string cf_pkg_text(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  int n = vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string s(n > 0 ? size_t(n) : 0, '\0');
  if (n > 0) vsnprintf(s.data(), s.size() + 1, fmt, again);
  va_end(again);
  return s;
}

void cf_pkg_finding(cl_clogh* log, int category, int level, cl_list* list, int type, int subtype,
                    const std::string& text, const std::string& ztext) {
  cl_clog(log, category, level, CL_MOD_CNF, "%s", text.c_str());
  if (zoption && list != nullptr)
    cf_add_error_warning(list, type, subtype, "%s", ztext.empty() ? text.c_str() : ztext.c_str());
}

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
