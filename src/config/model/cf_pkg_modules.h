// Questions about the modules of a modular package that the line writers
// and the package configuration ask: whether it lists a module, whether it
// carries the site-controller module, which module owns a
// script of its operation sequence, and the safety-latch status of a site
// controller at one site.
#pragma once

#include <cstdint>

struct cl;
struct pkg;
struct yo;
struct cl_clogh;

// True when the package's attribute map lists the module (exact name).
bool cf_pkg_has_module(pkg* p, const char* name);

// 1 when the package's module list names hm/sc, else 0 (also without a
// module list).
int cf_check_if_pkg_has_sc_module(pkg* p, cl_clogh* log);

// The name of the module whose "module_scripts" holds the script at
// position index (0-based) of attributes' "operation_sequence"; null when
// the sequence is absent, the index lies beyond it or no module owns the
// script.  The third argument is not consulted.
const char* cf_find_module_name_by_index(yo* attributes, int index, int unused);

// One site of a site-controller package: the cluster, the package, the
// site's name and its id (cf_match_site fills the id), and the generic
// resource the latch names (filled by cf_view_latch_status).
struct cf_latch_site {
  cl* c;
  pkg* p;
  const char* site_name;
  int site_id;
  const char* genres_name;
};

// 0 when site's "name" equals ctx's site name (ctx then takes the site's
// "id"), else 1.
int cf_match_site(yo* site, cf_latch_site* ctx);

// The status of the latch (a map with "generic_resource_name") at ctx's
// site, over the package's node entries on that site: "unknown" when no
// node reports a value; else "active" when one reports 4; else
// "intermediate" when one reports 5; else "unknown" when fewer nodes report
// a value below 4 than nodes are not down (and not every node is down);
// else "passive".
void cf_view_latch_status(yo* latch, cf_latch_site* ctx, const char** status);
