// Waiting for nodes: after a start or a halt, the node and cluster
// commands (and the cluster start and node halt of the configuration
// library) poll the node search until the chosen nodes have joined the
// running cluster, have halted, or the cluster has formed.
//
// Each poll is one search of the local cluster and a look at the cluster
// handle of the record's cluster; between polls the caller's process
// sleeps 3 seconds. The wait is bounded by the seconds given: waiting 0
// seconds polls once, waiting 5 seconds at most twice. Progress goes to the
// log handle (module 16, "CNF") as Action lines without line ends: the
// opening text, a dot per poll, " done" or " timed out".
#pragma once

#include "config/cf_cluster.h"
#include "utils/cl_log.h"

enum {
    CF_WAIT_FOR_START_NODE = 1,    // nodes joining
    CF_WAIT_FOR_HALT = 2,          // nodes halting
    CF_WAIT_FOR_START_CLUSTER = 3, // the cluster forming
};
#define CF_WAIT_POLL_S 3

// Polls until the named nodes of c (count 0: every node) reached the state
// of direction, or seconds have passed. 0 when stable; -1 when not: timed
// out (errno ETIMEDOUT for directions 1 and 3), or stable only after a node
// could not be checked ("Unable to verify whether node %s has %s\n", once).
// A direction other than 1-3 is our own misuse (assertion). wait_flags is
// accepted for the callers' tables and has no effect.
int cf_private_wait_for_stable_nodes(cl *c, const char *const *names, int count, int direction, int seconds,
                                     int wait_flags, cl_clogh *log);

// Test seam: the pause between polls (NULL restores sleep(3)) and the poll
// itself (NULL restores the node search): the poll returns 1 when stable,
// 0 when not, and sets *unverified for a node that could not be checked.
struct cf_wait_seam {
    void (*pause_s)(int seconds);
    int (*poll)(cl *c, const char *const *names, int count, int direction, int *unverified, cl_clogh *log);
};
void cf_set_wait_seam_for_test(const struct cf_wait_seam *seam);
