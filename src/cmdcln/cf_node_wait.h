// Waiting for nodes: after a start or a halt, the node and cluster
// commands (and the cluster start and node halt of the configuration
// library) poll the node search until the chosen nodes have joined the
// running cluster, have halted, or the cluster has formed.
//
// Each poll is one search of the local cluster and a look at the cluster
// handle of the record's cluster. The wait goes in steps of 3 seconds: a
// poll, and when it does not see the nodes stable, a dot and a pause of 3
// seconds. The wait is bounded by the seconds given: waiting 0 seconds
// takes one step, waiting 5 seconds at most two. Within a pause the wait
// looks again (a poll that reports nothing), soon at first and then
// further apart: the looks are 10 ms plus a sixteenth of the time waited
// so far apart, and once that pace reaches the step (after 48 s) only the
// steps' own polls remain. A look that sees the nodes stable and
// could check them all ends the wait as that poll would; one that could
// not check some node hands over to a poll, which reports it. The steps,
// the dots and the bound are those of plain 3-second pauses; only the
// time to notice the change shrinks. Progress goes to the log handle
// (module 16, "CNF") as Action lines without line ends: the opening text,
// a dot per step, " done" or " timed out".
#pragma once

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

enum {
    CF_WAIT_FOR_START_NODE = 1,    // nodes joining
    CF_WAIT_FOR_HALT = 2,          // nodes halting
    CF_WAIT_FOR_START_CLUSTER = 3, // the cluster forming
};
#define CF_WAIT_POLL_S 3
// The pace of the looks within a pause: the first after this many
// milliseconds, each later one this much plus a sixteenth of the time the
// wait has paused so far.
#define CF_WAIT_LOOK_FIRST_MS 10
#define CF_WAIT_LOOK_SHARE 16

// Polls until the named nodes of c (count 0: every node) reached the state
// of direction, or seconds have passed. 0 when stable; -1 when not: timed
// out (errno ETIMEDOUT for directions 1 and 3), or stable only after a node
// could not be checked ("Unable to verify whether node %s has %s\n", once).
// A direction other than 1-3 is our own misuse (assertion). wait_flags is
// accepted for the callers' tables and has no effect.
int cf_private_wait_for_stable_nodes(cl *c, const char *const *names, int count, int direction, int seconds,
                                     int wait_flags, cl_clogh *log);

// Test seams. poll replaces the node search (NULL restores it): it returns
// 1 when stable, 0 when not, and sets *unverified for a node that could not
// be checked. pause_s, when set, makes every pause a plain one of that
// many seconds without looks (the step clock of a test); NULL restores the
// pauses that look. Those run on the clock of the second seam (NULL
// members: the monotonic clock, a real sleep).
struct cf_wait_seam {
    void (*pause_s)(int seconds);
    int (*poll)(cl *c, const char *const *names, int count, int direction, int *unverified, cl_clogh *log);
};
void cf_set_wait_seam_for_test(const struct cf_wait_seam *seam);
struct cf_wait_clock {
    long long (*now_ms)(void);
    void (*sleep_ms)(int ms);
};
void cf_set_wait_clock_for_test(const struct cf_wait_clock *clock);
