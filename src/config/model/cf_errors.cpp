// Structured error and warning records (see cf_errors.h).
#include "config/model/cf_errors.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

void fill(err_warn_entry* e, int type, int subtype, char* text) {
  e->type = type;
  e->subtype = subtype;
  replace_newline_char(text);
  size_t n = strnlen(text, CF_ERR_TEXT_SIZE - 1);
  memcpy(e->text, text, n);
  e->text[n] = '\0';
}

}  // namespace

void cf_populate_cl_error_warning(err_warn_entry* e, int type, int subtype, char* text) {
  fill(e, type, subtype, text);
}

void cf_populate_node_error_warning(err_warn_entry* e, int type, int subtype, char* text) {
  fill(e, type, subtype, text);
}

void cf_populate_pkg_error_warning(err_warn_entry* e, int type, int subtype, char* text) {
  fill(e, type, subtype, text);
}

err_warn_entry* cf_add_error_warning(cl_list* list, int type, int subtype, const char* fmt, ...) {
  char buf[CF_ERR_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  auto* e = static_cast<err_warn_entry*>(cl_list_add(list, sizeof(err_warn_entry)));
  fill(e, type, subtype, buf);
  return e;
}
