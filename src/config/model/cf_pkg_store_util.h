// Small helpers shared by the package writers (cf_pkg_store.cpp,
// cf_pkg_mod_store.cpp, cf_pkg_dep_store.cpp).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/cf_pkg.h"
#include "utils/core/cl_log.h"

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
// A new object that only names path, standing for the stored object there in
// a link or unlink when the caller keeps no handle of it.  Null when path
// cannot name an object (cl_config_set_name's errno).  The caller destroys it.
cl_config_object* stand_in(const std::string& path);
// The stored value (bconfig_p_subnet6) of a package's IPv6 subnet entry.
std::vector<unsigned char> subnet6_value(const cf_p_subnet6* s);

}  // namespace cf_pkg_store
