// The plain name of a module-qualified attribute (see cf_attr_name.h).
#include "config/model/cf_attr_name.h"

#include <stdio.h>
#include <string.h>

void cf_strip_attr_qualifier(const char* name, char* out) {
  const char* slash = strrchr(name, '/');
  const char* part = slash != nullptr ? slash + 1 : name;
  snprintf(out, CF_TEXT_TOKEN_MAX, "%s", part);
  size_t n = strlen(out);
  if (n > 0 && out[0] != '"' && out[n - 1] == '"') out[n - 1] = '\0';
}
