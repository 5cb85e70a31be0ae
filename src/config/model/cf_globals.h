// Local-cluster globals of libhmbase: which cluster the process belongs to
// and which node it runs on, from the local configuration database.  The
// cluster daemon sets them once at start, before any module reads them;
// they live until the process ends.
#pragma once

#include <cstdint>

extern uint32_t bc_local_cluster_id;    // host order
extern char* bc_local_cluster_name;     // owned
extern uint32_t bc_local_node_id;       // host order; never 0 after success
extern char* bc_local_node_name;        // owned

// Sets the four globals from this node's configuration database file
// ($HMCONF/hxclconfig, opened offline for the summary and closed again):
// cf_init_globals_from_summary over its membership summary. 0 or -1; a
// database that cannot be read logs "Unable to get cluster info.\n"
// (Internal error, level 0, module CNF) and sets nothing.
int cf_init_globals(void);

// One node of a membership summary.
struct cf_globals_node {
  uint32_t id;  // host order
  const char* name;
};

// Sets the globals from a membership summary (cluster id and name, the
// nodes' ids and names): the cluster id and name first, then the node whose
// name is the local host name cut at the first '.'.  0 on success; -1 after
// an Internal error (level 0, module CNF) when the host name cannot be read,
// the host is not among the nodes, or its node id is 0; the globals set
// before the failing step keep their values.  Setting a global twice is a
// misuse that stops the process.
int cf_init_globals_from_summary(uint32_t cluster_id, const char* cluster_name,
                                 const cf_globals_node* nodes, int count);
