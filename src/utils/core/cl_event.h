// Events and event queues.
//
// An event is a typed record with a pointer to the caller's data, put on a
// named queue and later handed to that queue's handler.  Queues with a
// handler are high priority (1) or low priority (2); the select loop
// (cl_select_loop.h) delivers them each turn: up to 10 high-priority events,
// then up to 2 low-priority ones, one event per queue per step, taking the
// queues in turn from the one after the queue last served.  A program may
// start one event thread (cl_event_thread_init) that delivers the
// low-priority queues instead, up to 10 a pass; handlers run without the
// event lock, so a high- and a low-priority handler can run at once.
//
// Queues without a handler are independent: thread-safe mailboxes that their
// owner drains with the blocking cl_dequeue_event() or walks itself.
//
// Ownership: whoever holds an event that is on no queue owns it.  Enqueueing
// passes it to the queue; delivery passes it to the handler, which deletes it
// (or passes it on).  Misuse (an event queued twice, a bad priority, a
// blocking dequeue on a queue with a handler) is an assertion.
#pragma once

#include <stdint.h>

// Event types.  Types 8, 34, 35 and 37 are valid but have no name.
#define CL_UNDEFINED_EVENT 0
#define CL_TIMER_EVENT 1
#define CL_TIMER2_EVENT 2
#define CL_STATUS_EVENT 3
#define CL_GMSG_STATE_EVENT 4
#define CL_GMSG_REQUEST_EVENT 5
#define CL_GMSG_REPLY_EVENT 6
#define CL_CM_EVENT 7
#define CL_REMOTE_MSG_EVENT 9
#define CL_REMOTE_REPLY_EVENT 10
#define CL_LOCAL_MSG_EVENT 11
#define CL_LOCAL_REPLY_EVENT 12
#define CL_REMOTE_COMM_EVENT 13
#define CL_LOCAL_COMM_EVENT 14
#define CL_SYNC_EVENT 15
#define CL_CONFIG_EVENT 16
#define CL_QUORUM_EVENT 17
#define CL_SERVICE_EVENT 18
#define CL_OSTREL_EVENT 19
#define CL_RESOURCE_EVENT 20
#define CL_IP4_EVENT 21
#define CL_IP6_EVENT 22
#define CL_SHUTDOWN_EVENT 23
#define CL_EVM_EVENT 24
#define CL_NOTIFY_EVENT 25
#define CL_UTD_MSG_EVENT 26
#define CL_UTD_REPLY_EVENT 27
#define CL_UTD_STATUS_EVENT 28
#define CL_CONFIG_TRANSACTION_EVENT 29
#define CL_AUTO_TRANS_EVENT 30
#define CL_MODULE_VERSION_EVENT 31
#define CL_DISKLOCK_RESULT_EVENT 32
#define CL_DISKLOCK_STATUS_EVENT 33
#define CL_PRIVATE_EVENT 36
// Largest valid type.
#define CL_NUM_EVENT_TYPES 37

#define CL_EVENT_QUEUE_HI_PRIORITY 1
#define CL_EVENT_QUEUE_LOW_PRIORITY 2

// Events delivered per pass: high-priority list, low-priority list when the
// select loop delivers it, low-priority list on the event thread.
#define CL_EVENT_HI_PASS_MAX 10
#define CL_EVENT_LOW_PASS_MAX 2
#define CL_EVENT_THREAD_PASS_MAX 10

struct cl_event;
struct cl_event_queue;

typedef void (*cl_event_free_func)(void *data);
// A queue's handler; it owns the event it is given.
typedef void (*cl_event_handler)(cl_event *event);
// Test of cl_lookup_event(): non-zero for a match.
typedef int (*cl_event_test_func)(cl_event *event, void *arg);

// Module set-up: once, before any queue is created.  Calling it again after
// cl_event_shutdown() starts the module afresh.
void cl_event_init(void);
// Starts the event thread (maximum real-time priority); from then on the
// select loop delivers only the high-priority queues.  Needs the threaded
// mode of the thread layer.
void cl_event_thread_init(void);
// The event thread's body; returns 0 after cl_event_shutdown().
int cl_event_loop(void);
// Stops the event thread (when started) and forgets every queue list; the
// queue records stay with their creators.
void cl_event_shutdown(void);

// A new event on no queue.  With a free function, data goes to it when the
// event is deleted; without, data is freed with hm_free.  Never fails.
cl_event *cl_create_event(int type, void *data, cl_event_free_func free_func);
// Frees an event that is on no queue, with its data as above.  Accepts NULL.
void cl_delete_event(cl_event *event);
// Attaches data to an event without data, or detaches it (data NULL) so that
// deleting the event keeps the old data.
void cl_set_event(cl_event *event, void *data, cl_event_free_func free_func);
void *cl_get_event(cl_event *event);
int cl_get_event_type(cl_event *event);
// Name of the event's type, or NULL for a type without a name.
const char *cl_get_event_type_name(cl_event *event);

// A queue with handler (delivered by the select loop or the event thread) or
// without (independent).  The name is kept by pointer.  priority is 1 or 2.
cl_event_queue *cl_create_event_queue(const char *name, cl_event_handler handler, int priority);
// Deletes the queue and every event still on it.
void cl_delete_event_queue(cl_event_queue *queue);
const char *cl_get_event_queue_name(cl_event_queue *queue);

// Appends an event that is on no queue and wakes whoever delivers the queue:
// the select loop for its queues, the event thread for the low-priority
// ones once it runs, the waiter of an independent queue.  Returns 0.
int cl_enqueue_event(cl_event_queue *queue, cl_event *event);
// Puts event right after mark (a queued event), or at the front when mark is
// NULL.  Does not wake the select loop.
void cl_insert_event(cl_event_queue *queue, cl_event *mark, cl_event *event);
// Independent queues only: waits for an event and takes the first.
cl_event *cl_dequeue_event(cl_event_queue *queue);
// First event from start (included; NULL = the head) for which test is
// non-zero; it stays queued.  NULL when none.
cl_event *cl_lookup_event(cl_event_queue *queue, cl_event_test_func test, void *arg, cl_event *start);
// Unlinks a queued event; the caller owns it.  Returns 0.
int cl_remove_event(cl_event_queue *queue, cl_event *event);
// Removes and deletes the first event matching test, if any.  Returns 0.
int cl_remove_event_if(cl_event_queue *queue, cl_event_test_func test, void *arg);
// Walk a queue without locking: only the queue's owner may do this.
cl_event *cl_first_event(cl_event_queue *queue);
cl_event *cl_next_event(cl_event *event);
int cl_event_queue_size(cl_event_queue *queue);

// Called after each delivery pass of the low-priority queues (the event
// thread's; without one, each cl_deliver_events), on the thread that ran
// it and without the queues' lock: what the handlers of one pass sent in
// batches leaves then. NULL: none.
void cl_event_set_pass_end_hook(void (*hook)(void));

// One delivery step of the select loop.  Returns 1 when events remain or
// arrived meanwhile, else 0 (also before cl_event_init).
int cl_deliver_events(void);
// Whether an event was queued since the last delivery step began.
int cl_event_queued(void);

// Counters: events on all queues now, and the most ever.
int cl_event_current_count(void);
int cl_event_highwater_count(void);
