// The exclusion dependees of a package record that hold a package back:
// one with switching enabled, or one whose halt was aborted. The package
// start and the package commands ask before they act.
//
// Runs in the caller's thread on the caller's record.
#pragma once

struct cl;
struct pkg;
struct cl_clogh;

// 1 with *out set to the dependee when p has an exclusion dependency
// (condition down, all nodes) on a package that, for mode 1, has switching
// enabled or, for any other mode, is in halt_aborted state (logged, Action
// level 2); else 0 with *out null.
int cf_check_excl_dependees_in_abort(cl* c, pkg* p, pkg** out, int mode, cl_clogh* log);
