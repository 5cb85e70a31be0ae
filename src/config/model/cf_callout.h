// The configuration-change callout (libhmbase): after the stored
// configuration changed, the site's script (the platform variable
// HXCONFIG_CHANGE_CALLOUT, else $HMSBIN/hxconfig_change_callout) runs with
// /bin/sh on the cluster's nodes through their configuration daemons
// (cf_callout.cpp).
//
// Runs in the caller's thread without locks, on records the caller owns.
// Logging goes to module 16 ("CNF").
#pragma once

#include <string>

#include "config/model/cf_cluster.h"

struct cl_clogh;

#define CF_CALLOUT_VAR "HXCONFIG_CHANGE_CALLOUT"
#define CF_CALLOUT_DEFAULT "$HMSBIN/hxconfig_change_callout"
#define CF_CALLOUT_SCRIPT_MAX 820
#define CF_CALLOUT_MIN_RELEASE "A.11.17.00"
#define CF_CALLOUT_WAIT_S 300
#define CF_HOSTNAME_TEXT_MAX 256

// The script of the callout from the variable's value: the value when set
// and not empty, else the default path expanded.  0 with *script; -1
// (logged and syslogged) for a value over CF_CALLOUT_SCRIPT_MAX
// characters or a default path that does not expand: nothing must run.
int cf_choose_callout_script(const char* value, std::string* script, cl_clogh* log);
// Runs the callout on every node of c, unless a node is older than
// A.11.17.00 (then on none).  Never fails its caller: problems are logged.
void cf_deliver_config_change_callout(cl* c, int verbose, cl_clogh* log);
// Runs script with /bin/sh on the named nodes (count <= 0: every node) at
// most CF_CALLOUT_WAIT_S; the output of a failing script (of any, when
// verbose) goes to the log and, line by line, to syslog.
void cf_deliver_callout(cl* c, const char* const* names, int count, int verbose, cl_clogh* log, const char* script);
