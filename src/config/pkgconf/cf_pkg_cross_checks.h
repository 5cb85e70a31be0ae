// The cross-package checks and module validators of the package
// configuration (libhmbase): the table the package verification runs
// (cf_pkgconf_cross_checks, cf_pkgconf.h; the verification's hook and test
// seam is cf_set_pkg_cross_checks, config/verify/cf_verify.h).
//
// A null member is a check left out: it is skipped (logged once per
// process) and counts as passed.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_clogh;

struct cf_pkg_cross_checks {
  int (*all_package_storage)(cl* new_c, int flags, cl* old_c, cl_clogh* log);  // 0 or -1
  int (*all_package_network)(cl* new_c, cl_clogh* log);                         // 0 or non-zero
  // Validators: 0 valid, 1 invalid.
  int (*sc_parameters)(cl* c, pkg* p, cl_clogh* log);
  int (*sc_genres_dependency)(cl* c, pkg* p, cl_clogh* log);
  int (*write_intent_dependency)(cl* c, pkg* p, cl_clogh* log);
  int (*aoai_dependency)(cl* c, pkg* p, cl_clogh* log);
  int (*aoai_rolemon_generic_resource)(cl* c, pkg* p, cl_clogh* log);
};
