// Helpers that the record copies and destructors of this folder share with
// the cluster record's copy and destructor (cf_duplicate.cpp,
// cf_cluster_free.cpp).  The copy helpers append to the copy's lists before
// they fill an element, so a copy that stops half-way is still a whole
// record its destructor frees.
#pragma once

#include <arpa/inet.h>

#include <string>

#include "config/cf_cluster.h"
#include "config/cf_errors.h"
#include "config/cf_pkg.h"
#include "config/verify/cf_verify.h"

struct cl_clogh;
struct cl_config_object;

// *dst becomes a copy of src (null stays null).  false after the Internal
// error what (level 3) when the copy fails.
bool cf_copy_obj(cl_config_object** dst, const cl_config_object* src, const char* what, cl_clogh* log);
// Type, subtype and text of each record, in order.
void cf_copy_err_list(cl_list& dst, const cl_list& src);
// Value, name and value texts and object of each weight, in order; false
// (logged with what) when an object cannot be copied.
bool cf_copy_weights(cl_list& dst, const cl_list& src, const char* what, cl_clogh* log);
// Every cf_netd / cf_noded of src appended to dst, in order.
void cf_copy_netds(cl_list& dst, const cl_list& src);
void cf_copy_nodeds(cl_list& dst, const cl_list& src);

// Step 11 of the node removal: the node's capacities, interfaces, trunks,
// volume groups, devices, errors and warnings through their destructors,
// then its objects; the node itself stays (on its list).  0, or -1 when a
// destructor fails.  cf_destroy_cluster frees each node with it directly:
// the references to a node elsewhere in the record go with the record.
int cf_release_node_parts(cf_node* n);

// A weight default, node capacity or package weight: its object and texts,
// then it is deleted from owner (which must hold it).  0.
int cf_destroy_weight(cl_list& owner, cf_weight* e);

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
