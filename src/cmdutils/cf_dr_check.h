// The start checks of the two disaster-recovery products: before a
// package starts, the product's validation program (when installed) is
// run with the package (and node) name and may refuse the start.
#pragma once

#include "utils/core/cl_log.h"

#define CF_DR_SPANVALES "Spanvales"
#define CF_DR_FARVALE "Farvale"
#define CF_DR_FARVALE_PROGRAM "/opt/hxfarvale/lib/farvcheck"
#define CF_DR_SPANVALES_PROGRAM "$HMSBIN/validate_sv_startpkg"
#define CF_DR_PATH_MAX 820
#define CF_DR_OUTPUT_MAX 4096

// 0 when the start is allowed, 1 when refused. The program is
// CF_DR_FARVALE_PROGRAM for "Farvale" (argument: the package) and the
// expansion of CF_DR_SPANVALES_PROGRAM otherwise (arguments: package,
// node). Not installed (cannot be opened for reading): allowed. It runs
// with an argument vector, no shell; its standard output and error are
// collected (the first 4095 bytes kept) while it runs. Ended with a
// non-zero status: refused, and its output is logged as text (External
// error, level 0). Ended by a signal or with 0: allowed. Only that child
// is awaited; a process it leaves behind holding its output is not.
int check_dr_dependencies(const char *pkg, const char *node, const char *product, cl_clogh *log);

// Test seam: the programs run instead of the products' (null: theirs).
void cf_dr_set_programs_for_test(const char *farvale, const char *spanvales);
