// Helpers of the package and cluster checks of this folder (the record
// copy and destructor helpers they use: config/model/cf_record_parts.h;
// how a finding is reported: config/model/cf_pkg_findings.h).
#pragma once

#include <arpa/inet.h>
#include <stdint.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_pkg_findings.h"
#include "config/model/cf_pkg_predicates.h"
#include "config/model/cf_record_parts.h"
#include "config/verify/cf_verify.h"

struct cl_clogh;
struct cl_config_object;

// ---- Hooks of the package checks (cf_verify_pkg_report.cpp) ----------------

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
