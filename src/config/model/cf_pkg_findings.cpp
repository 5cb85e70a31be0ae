// How the package checks report a finding (see cf_pkg_findings.h).
#include <stdarg.h>
#include <stdio.h>

#include <string>

#include "config/model/cf_errors.h"
#include "config/model/cf_pkg_findings.h"
#include "utils/core/cf_cmd_errors.h"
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
