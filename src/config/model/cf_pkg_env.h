// The control-script environment of a package: the text control scripts
// source, built from a modular package's attribute map or from a legacy
// package's environment lines, and the check of the legacy lines as the
// package reader takes them.
//
// Runs in the caller's thread; the legacy line check remembers its state
// between calls (one package file at a time).
#pragma once

#include <stdint.h>

#include "utils/core/cl_var_buf.h"

struct cl;
struct pkg;
struct yo;
struct cl_clogh;

// The text control scripts source: one assignment per line, "NAME=value" or
// "NAME[row]=value", each ending with a newline.  A value goes between
// double quotes with '"', '\', the backquote and every '$' that does not
// begin a plain $NAME or ${NAME} escaped, so sourcing expands references to
// other variables and runs nothing; a value that is one closed quoted word
// needing no escaping ('...' or "...") is written as it stands.

// The text of a modular package: every attribute of the attribute map in map
// order (a text a scalar line, a list indexed lines: strings by row, maps
// row by row, a sub-list of a map continuing on new rows that repeat the
// row's head), names upper-cased after their last '/', behind the prefix
// the prefix map names for the full name.  With pkg_id and c, each service
// row gets HM_<NODE>_PID[row] for the service's nodes (node name with '-'
// as '_'; value empty for process id 0).  A service command line that
// names $VAR or ${VAR} finds VAR's definition moved in front of it when it
// stood behind.  Values nested deeper, and names that are no shell
// identifier, are left out and logged.  A new text (hm_free); empty for an
// empty or missing map.
char* cf_package_config_to_shell_env(yo* attributes, yo* prefixes, uint32_t pkg_id, cl* c, cl_clogh* log);
// The text of a legacy package environment (lines "KEYWORD value"):
// "KEYWORD[i]=value" where a chain head takes the next index and the other
// keywords their parent's.  node_name does not change the result.  A new
// text (hm_free).
char* cf_package_env_to_shell_env(const char* legacy, const char* node_name);
// Checks one legacy line (keyword and value lengths, keyword known, the
// order of keyword chains, no node-specific form) and appends "%s %s\n" to
// buf when accepted: 0, or -1 after a message with buf unchanged.  The
// check remembers the previous keyword and the one owed next; an empty buf
// or another package record starts afresh.
int cf_private_add_package_env(cl* c, pkg* p, cl_var_buf* buf, const char* keyword, const char* value, int line,
                               cl_clogh* log);
// After the last line: -1 (logged) when p's legacy environment ends with a
// keyword whose required follower is missing, else 0.
int cf_private_validate_package_env(cl* c, pkg* p, void* unused, cl_clogh* log);
// Forgets what the legacy line check remembers.
void cf_reset_package_env_check(void);

