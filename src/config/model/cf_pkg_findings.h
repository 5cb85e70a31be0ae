// How the package checks report a finding (libhmbase;
// cf_pkg_findings.cpp): the text is logged (module 16, "CNF") and, with
// zoption, also recorded as a structured record of the package, node or
// cluster concerned.
#pragma once

#include <string>

#include "config/model/cf_pkg.h"
#include "utils/core/cl_list.h"

struct cl_clogh;

// printf into a string.
std::string cf_pkg_text(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Logs text in category at level (module CNF) and, while zoption is set
// and a list is given, appends ztext (text when empty) to it as a record of
// type and subtype.
void cf_pkg_finding(cl_clogh* log, int category, int level, cl_list* list, int type, int subtype,
                    const std::string& text, const std::string& ztext = std::string());
// The package's own lists.
inline cl_list* cf_pkg_errors(pkg* p) { return &p->lists[CF_PKG_ERRORS]; }
inline cl_list* cf_pkg_warnings(pkg* p) { return &p->lists[CF_PKG_WARNINGS]; }
