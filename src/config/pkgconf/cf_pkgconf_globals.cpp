// The parse globals of the package and module readers and the reporting
// helpers the module readers and value checks share.
#include <stdarg.h>
#include <stdio.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

cl* rest_api_cl = nullptr;
pkg* rest_api_pkg = nullptr;
int rest_api_flag = 0;
cl_var_buf rest_api_zopt_var_buf = {nullptr, 0, nullptr};

void cf_reset_parse_globals_for_test(void) {
  rest_api_cl = nullptr;
  rest_api_pkg = nullptr;
  rest_api_flag = 0;
  cl_free_var_buf(&rest_api_zopt_var_buf);
}

namespace {

void vzerror(const char* fmt, va_list ap) {
  rest_api_flag++;
  if (!zoption || rest_api_pkg == nullptr) return;
  char text[CF_ERR_TEXT_SIZE];
  vsnprintf(text, sizeof text, fmt, ap);
  cf_add_error_warning(&rest_api_pkg->lists[CF_PKG_ERRORS], 1, 1, "%s", text);
}

}  // namespace

void cf_adf_log(cl_clogh* log, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  cl_vclog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, fmt, ap);
  va_end(ap);
}

void cf_adf_zerror(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vzerror(fmt, ap);
  va_end(ap);
}

void cf_adf_error(cl_clogh* log, const char* fmt, ...) {
  va_list ap, aq;
  va_start(ap, fmt);
  va_copy(aq, ap);
  cl_vclog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, fmt, ap);
  vzerror(fmt, aq);
  va_end(aq);
  va_end(ap);
}

void cf_report_module_file_errors(int count, cl_clogh* log) {
  cf_adf_error(log,
               "%d number of error(s) found in module files used for the package!\nPlease fix the error(s) before "
               "re-running the command.\n",
               count);
}
