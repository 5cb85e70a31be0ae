// Character and host-name checks of configuration values; see
// cf_verify_value.h.
#include "config/model/cf_verify_value.h"

#include <cctype>
#include <cstring>

#include "utils/core/cf_cmd_errors.h"
#include "utils/core/cl_log.h"

int cf_verify_legal_cdb_chars(const char* label, const char* value, int line, cl_clogh* log) {
  if (value == nullptr || strpbrk(value, " /\\*") == nullptr) return 0;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Disallowed value specified for %s at line %d. The value contains an illegal character.\n"
          "Illegal characters are ' ', '/', '\\', '*'\n",
          label, line);
  cf_cmd_misc_errorf(
      "Disallowed value specified for %s. The value contains an illegal character.\n"
      "Illegal characters are ' ', '/', '\\', '*'\n",
      label);
  return -1;
}

int cf_verify_valid_hostname(const char* label, const char* value, int line, cl_clogh* log) {
  size_t n = value != nullptr ? strlen(value) : 0;
  bool ok = n >= 2 && isalnum(static_cast<unsigned char>(value[0])) &&
            isalnum(static_cast<unsigned char>(value[n - 1]));
  for (size_t i = 1; ok && i + 1 < n; i++) {
    unsigned char ch = static_cast<unsigned char>(value[i]);
    ok = isalnum(ch) || ch == '_' || ch == '-';
  }
  if (!ok) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
            "Disallowed hostname specified for %s at line %d. Hostnames may contain only letters, "
            "numbers, underscores (_), or dashes (-). The first and last characters must be "
            "alphanumeric.\n",
            label, line);
    cf_cmd_misc_errorf(
        "Disallowed hostname specified for %s. Hostnames may contain only letters, numbers, "
        "underscores (_), or dashes (-). The first and last characters must be alphanumeric.\n",
        label);
  }
  if (value != nullptr && strpbrk(value, ":.") != nullptr) {
    static const char text[] = "Do not use an IP address or a fully qualified hostname.\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, text);
    cf_cmd_misc_errorf("%s", text);
  }
  return ok ? 0 : -1;
}
