// Split-brain detection: the last line of defence when two memberships of
// one cluster exist at the same time.
//
// Every node of a formed membership sends its CLUSTER_STATUS_NAME value
// unchanged (a "membership detection message", remote port 14, a datagram
// without reply) to the configured nodes outside its membership: at once
// after each status change, then every second until 10 s have passed,
// every 10 s until 300 s, and every 300 s after that. A node that receives
// such a value of its own cluster from a configured non-member that is
// itself a member there, and finds no active member in common with its own
// membership, moves the safety-timer deadline to now + 50 ms and stops the
// daemon fatally: the device resets the node. Both sides of a split hear
// each other, so both reset.
//
// A received value is outside input: it counts only when it is a whole
// container of the known layout within the received bytes; otherwise it is
// ignored with a line.
//
// Threads: the queue "sbd" is served by the event thread; every handler
// runs there. Outside services (clock, deadline, sends, timers, the fatal
// stop) go through sbd_env; the daemon uses the defaults.
#pragma once

#include <cstdint>
#include <vector>

#include "utils/core/cl_chain.h"
#include "utils/linux/deadman.h"

struct cl_event;
struct cl_event_queue;
struct st_request;

#define SBD_REMOTE_PORT 14
#define SBD_TIMER_NAME "sbd timer"
#define SBD_SEND_FLAGS 0x41
#define SBD_RESET_USEC 50000u

struct sbd_env {
    int (*now)(tsb *t);
    long (*hz)(void);
    // Datagram of the stored value to the ids on remote port 14.
    int (*send)(const uint32_t *ids, uint32_t count, const void *data, uint32_t size);
    void (*timer_start)(const char *name, uint32_t usec, cl_event_queue *queue);
    void (*timer_stop)(const char *name);
    int (*update_safety_time)(uint64_t hi, uint64_t low);
    // The fatal stop; does not return in the daemon.
    void (*fatal)(const char *reason);
    // Hands a status notification back (st_done).
    void (*done)(st_request *req);
};
extern const sbd_env sbd_default_env;
void sbd_set_env(const sbd_env *env);

extern cl_event_queue *sbd_event_queue;
extern std::vector<uint32_t> sbd_non_member_node_ids;
extern int sbd_shutdown_in_progress;

// Module initialisation: the queue "sbd", remote port 14 and the status
// callback on CLUSTER_STATUS_NAME (priority 10).
void sbd_init(void);
// The "sbd" link of the shutdown chain.
void sbd_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
// The queue's handler (owns the event).
void sbd_event_handler(cl_event *event);

// The parts, driven by the handler (and tests).
void sbd_status_value(const void *value, uint32_t size);
void sbd_message(uint32_t sender, const void *data, uint32_t size);
void sbd_timer_pop(void);
// Forgets the stored value and the schedule (tests).
void sbd_reset_for_test(void);
