// The restart limit of a program the cluster keeps running for itself (a
// package service in hxprocd, an agent daemon of hxcored): a program that
// ends again and again is started at most HM_RESTART_BURST times within
// HM_RESTART_WINDOW_S seconds; then its restarts are suspended for
// HM_RESTART_SUSPEND_S seconds, so that a program that dies the moment it
// starts cannot keep its owner forking.
//
// hxprocd keeps its window in the service entry (it outlives a detached
// shutdown) and counts it with these limits itself; hm_restart_limit is
// the same rule for an owner that keeps the history in memory. Cost: one
// deque of at most HM_RESTART_BURST times per program.
#pragma once

#include <stdint.h>

#include <deque>

#define HM_RESTART_BURST 30     // restarts allowed in the window
#define HM_RESTART_WINDOW_S 299
#define HM_RESTART_SUSPEND_S 300

struct hm_restart_limit {
    std::deque<uint64_t> times_s; // the restarts of the window, oldest first
};

// Asks for a restart at now_s (seconds of a monotonic clock): true, and
// the restart is counted, when fewer than HM_RESTART_BURST restarts lie
// within the last HM_RESTART_WINDOW_S seconds; false when the burst is used
// up, and the history starts afresh for the restarts after the suspension.
bool hm_restart_allowed(hm_restart_limit *limit, uint64_t now_s);
// Forgets the history (the program was stopped on purpose).
void hm_restart_limit_reset(hm_restart_limit *limit);
