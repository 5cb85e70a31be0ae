// The cross-package checks and module validators of this folder, as the
// package verification runs them.
#include "config/pkgconf/cf_pkg_cross_checks.h"
#include "config/pkgconf/cf_pkgconf.h"

namespace {

const cf_pkg_cross_checks kChecks = {
    cf_verify_all_package_storage,
    cf_verify_all_package_network,
    cf_validate_sc_parameters,
    cf_validate_sc_genres_dependency,
    cf_validate_write_intent_dependency_parameters,
    cf_validate_aoai_dependency_parameters,
    cf_validate_aoai_rolemon_generic_resource,
};

}  // namespace

const cf_pkg_cross_checks* cf_pkgconf_cross_checks(void) { return &kChecks; }
