// Helpers of the package and cluster checks of this folder (the record
// copy and destructor helpers they use: config/model/cf_record_parts.h).
#pragma once

#include <arpa/inet.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_record_parts.h"
#include "config/verify/cf_verify.h"

struct cl_clogh;
struct cl_config_object;

// ---- Findings of the package checks (cf_verify_pkg_report.cpp) -------------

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
// The stored configuration word (host order) and its tests.
inline uint32_t cf_pkg_cfg(const pkg* p) { return ntohl(p->pkg.flags); }
inline bool cf_pkg_failover(const pkg* p) { return (cf_pkg_cfg(p) & 0x180) == 0; }
inline bool cf_pkg_smnp(const pkg* p) { return (cf_pkg_cfg(p) & 0x100) != 0; }
inline bool cf_pkg_all_nodes(const pkg* p) { return (cf_pkg_cfg(p) & 0x40) != 0; }
inline bool cf_pkg_added_or_changed(const pkg* p) { return (p->flags & (CF_PKG_NEW | CF_PKG_MODIFIED)) != 0; }
inline bool cf_pkg_transitory(const pkg* p) { return (p->flags & 0x8007f8u) != 0; }
inline bool cf_pkg_is_down(const pkg* p) { return (p->flags & CF_PKG_DOWN) != 0; }
// The installed cross-package checks (none by default).
const cf_pkg_cross_checks& cf_pkg_cross_checks_in_use();
// While a verification run checks its packages: an index of the record's
// services by name that verify_services uses for that record (the services
// do not change during the run).  Without it each call makes its own.
void cf_pkg_service_index_begin(cl* c);
void cf_pkg_service_index_end();
// Logs once per process that the named check is not in this build.
void cf_pkg_check_not_built(const char* what, cl_clogh* log);

// ---- Times of the cluster map (cf_map_seconds.cpp) ---------------------------

// A key of the cluster map holding seconds (a decimal real number), read
// as microseconds rounded to the nearest, held in 64 bits so that values
// compare without wrapping.
enum class cf_seconds_read { absent, ok, invalid };
// absent: no such key (or no map); *us 0.  invalid: not a number, not
// finite, negative, 0 unless zero_ok, or beyond what 32-bit microseconds
// hold.  *text (when given) gets the text as written ("" when absent).
cf_seconds_read cf_map_seconds_us(yo* map, const char* key, bool zero_ok, uint64_t* us, std::string* text = nullptr);
