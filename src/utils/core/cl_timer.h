// One-shot timers of the daemons (cl_timer2), driven by the select loop.
//
// A timer is named by a text and an index; at most one timer of a given
// identity runs, and starting a running one moves it.  When it pops, the
// service either calls its pop function on the select loop's thread or puts
// a CL_TIMER2_EVENT (data: cl_timer2_event) on its event queue.  Times come
// from the safety-timer clock (time since boot in ticks, node_clock.h), immune
// to changes of the wall clock; a delay is cut to whole ticks.
//
// The select loop calls cl_timer2_check() each turn: it pops the due timers
// and tells the loop how long it may sleep.  The first timer popped in a
// check shows how late the process got to run: beyond the warning threshold
// it logs "Warning: process was unable to run for the last %u seconds", and
// beyond the hang threshold it reports a hang event to a subscribed queue.
//
// Any thread may start and stop timers; a start wakes the select loop only
// when the new timer pops before the time the loop waits for.  Misuse (starting without pop
// function and queue, starting the service twice) is an assertion.  Cost:
// starting is a sorted insertion, O(log n) in the number of running timers;
// the check looks only at the earliest timer.
#pragma once

#include <stdint.h>
#include <sys/time.h>

struct cl_event_queue;

// Pop function: (name, user data), on the select loop's thread.
typedef void (*cl_timer2_pop_func)(const char *name, void *data);

// Data of a CL_TIMER2_EVENT; freed with the event (the user data is not).
struct cl_timer2_event {
    char *name;         // copy of the timer's name
    int32_t index;
    uint32_t lateness;  // microseconds after its pop time it popped (saturated)
    void *user_data;
};

// Starts the service: warning threshold in seconds (negative: no warning);
// the flag has no effect.  Installs the check in the select loop.
void cl_timer2_init(int delay_warning_secs, int flag);
// Stops the service and frees every timer.
void cl_timer2_shutdown(void);
void cl_timer2_set_delay_warning_secs(int secs);
// Lateness in microseconds from which a hang event is reported; 0 = off.
void cl_timer2_set_hang_threshhold(uint32_t usec);
// The queue that receives hang events (one subscriber at a time).
void cl_timer2_hang_subscribe(cl_event_queue *queue);
void cl_timer2_hang_unsubscribe(cl_event_queue *queue);

// Start or restart a timer; delays in microseconds or seconds (a delay in
// seconds is computed in 64 bits, so long delays do not wrap).  With both a
// pop function and a queue, the pop function is used.  Return 0.
int cl_timer2_start(const char *name, uint32_t delay_usec, cl_timer2_pop_func pop, void *data);
int cl_timer2_start_secs(const char *name, uint32_t delay_secs, cl_timer2_pop_func pop, void *data);
int cl_timer2_start_e(const char *name, uint32_t delay_usec, cl_event_queue *queue, void *data);
int cl_timer2_start_secs_e(const char *name, uint32_t delay_secs, cl_event_queue *queue, void *data);
int cl_timer2_start_indexed_e(const char *name, int32_t index, uint32_t delay_usec, cl_event_queue *queue,
                              void *data);
int cl_timer2_start_indexed_secs_e(const char *name, int32_t index, uint32_t delay_secs, cl_event_queue *queue,
                                   void *data);

// Delete the timer if it runs; a pop event already queued stays.  Return 0.
int cl_timer2_stop(const char *name);
int cl_timer2_stop_indexed(const char *name, int32_t index);
// Stop, then remove and delete the first queued pop event of that timer from
// queue.  Return 0.
int cl_timer2_stop_with_flush(cl_event_queue *queue, const char *name);
int cl_timer2_stop_indexed_with_flush(cl_event_queue *queue, const char *name, int32_t index);

// The select loop's timer check: pops due timers; 1 when a timer is still
// pending (*timeout then holds the time until it), 0 when none (*timeout
// untouched).
int cl_timer2_check(struct timeval *timeout);

// Number of running timers.
int cl_timer2_count(void);
