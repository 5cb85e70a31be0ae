// Small helpers shared by the package writers (cf_pkg_store.cpp,
// cf_pkg_dep_store.cpp).
#pragma once

#include <string>

#include "cdb/cl_config.h"
#include "config/cf_pkg.h"
#include "utils/cl_log.h"

namespace cf_pkg_store {

std::string pkg_name(const pkg* p);
std::string pkg_path(const pkg* p);  // "/pkgs/<name>"
// Appends a package error record when the structured error output is on.
void pkg_error(pkg* p, int type, int subtype, const char* fmt, ...) __attribute__((format(printf, 4, 5)));
// Creates path (v null: a container) and keeps the object in *keep (the
// previous one released), or drops it when keep is null.  Logs "Failed to
// create object ..." as External error at level.  0 or -1.
int create(const std::string& path, const void* v, size_t n, cl_config_object** keep, cl_config_handle* h, cl_clogh* log,
           int level);
std::string last_element(const char* path);

}  // namespace cf_pkg_store
