// Module information views: module definition files read with the module
// file reader (cf_pkgconf.h) and shown to an administrator on standard
// output: the full view of named modules in the line format
// (module:<name>.<version>| objects with their attributes), and a brief
// listing (name, version and listing text) of every module file below
// $HMCONF/modules.
//
// Runs in the caller's thread; messages go to the caller's log handle,
// module CNF.
#pragma once

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"

struct adf_module;
struct adf_attribute;
// Option bits of the module writers: full lines (else the brief display)
// and the module and attribute segments.
enum : int { CF_MODULE_LINES_FULL = 0x1 };

// The modules of names (each module name "." version), with the modules
// they include, in full lines: 0, or 1 after the errors of the module files
// were reported (nothing printed).  The cluster variant names the cluster
// module file in its message.
int cf_view_full_adf_modules_info(const char* const* names, int count, cl_clogh* log);
int cf_view_full_cl_adf_info(const char* const* names, int count, cl_clogh* log);
// Every module file below $HMCONF/modules (names beginning with '.' passed
// over) briefly: "<name> (<version>)\n\t<listing>\n" each.  0.
int cf_view_brief_adf_modules_info(cl_clogh* log);
// Reads the module files below "$HMCONF/modules/<rel>" into modules, listing
// only.  0, or 1 when the path cannot be read.
int cf_get_adf_listing_recursive(cl_list2* modules, const char* rel, cl_clogh* log);
// Writers: every module of the list, one module in full, one attribute
// under prefix, one module briefly.
void cf_private_module_to_lines(cl_list2* modules, int options, cl_var_buf* out);
void cf_private_module_full_to_lines(adf_module* m, int options, cl_var_buf* out);
void cf_private_attrs_to_lines(adf_attribute* a, int options, const char* prefix, cl_var_buf* out);
void cf_private_display_module_info(adf_module* m, cl_var_buf* out);
