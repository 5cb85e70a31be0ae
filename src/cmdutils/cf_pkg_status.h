// A package's status refresh from a node's status database: the one
// entry of the package is read from a node whose cluster daemon runs and
// applied to the record (cf_update_status, cf_status.h).
//
// Logging: module CNF.  No locks: the record is the caller's.
#pragma once

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_clogh;
struct cl_com_handle;

// Refreshes the status flags of p and of its node entries.  While c shows
// the cluster up and not starting, from the package's status entry on a
// node whose cluster daemon runs (clh): a missing entry or daemon leaves
// the package and its nodes unknown, -1 (logged).  An entry that is read
// is applied (cf_update_status, cmdutils/cf_status.h): 0; one that cannot
// be applied (too short, naming nodes the package lacks) leaves them
// unknown, -1 with EPROTO (logged).  Otherwise (cluster not up) the
// package and its nodes are set down, 0, and nothing is sent.
int cf_update_package_status(cl_com_handle* clh, cl* c, pkg* p, cl_clogh* log);
