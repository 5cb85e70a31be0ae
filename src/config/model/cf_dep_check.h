// Whether a package dependency's condition and location go together
// (libhmbase; cf_dep_check.cpp).  A refusal is logged (module 16, "CNF")
// and, with zoption, recorded as a structured error of the package.
#pragma once

#include "config/model/cf_pkg.h"

struct cl_clogh;

// 1 when the dependency's location suits its condition, else 0 after the
// message (an UP dependency may not be all_nodes; an exclusionary one not
// any_node or different_node).
int cf_is_dep_cond_n_loc_valid(pkg* p, cf_p_dep* d, cl_clogh* log);
