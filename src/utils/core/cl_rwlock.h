// Reader/writer lock with an intent hold.
//
// An intent holder reads beside other readers, excludes writers and other
// intent holders, and may later turn its hold into the write hold without
// letting anybody in between.  It is the lock of the configuration database:
// the library uses waiting-order mode 0 (arrival order), the cluster daemon
// mode 1 (readers first) with the intent hold around configuration
// transactions.
//
// Threads that cannot enter at once queue by tickets (sequence numbers) and
// are served sequence after sequence.  Waiting runs in rounds: a round ends
// when every queued thread has reported and gone to sleep and the lock's
// state lets somebody in; then every waiter is woken to test again.
//
// Misuse (no lock, a destroyed lock, destroying a busy lock, upgrading without
// the intent hold, unlocking a free lock) is an assertion or a fatal stop.
#pragma once

#include <stdint.h>

#include "utils/core/cl_thread.h"

#define CL_RW_LOCK_MAGIC 0x75845398u

// Waiting-order modes.
#define CL_RW_LOCK_ARRIVAL_ORDER 0
#define CL_RW_LOCK_READERS_FIRST 1

// Every field is guarded by `mutex`.  Exposed so that tests and debuggers can
// read the counters; callers use the functions below only.
struct cl_rw_lock {
    uint32_t magic_number;
    int32_t order_mode;
    hm_thread_mutex mutex;
    hm_thread_event cond;
    int32_t num_readers;       // read holds, the intent hold included
    int32_t num_writers;       // 0 or 1
    int32_t num_waiting;       // queued threads
    int32_t num_asleep;        // queued threads asleep in this round
    int32_t current_sequence;  // ticket being served
    int32_t latest_sequence;   // last ticket handed out
    int32_t wakeup_round;
    bool read_granted;         // last grant was a read or intent hold
    bool next_has_reader;      // a reader/intent-taker holds ticket current + 1
    bool next_has_writer;      // a writer holds ticket current + 1
    bool read_ticket_open;     // mode 0: later readers share the latest ticket
    bool converting;           // a conversion waits for the round to end
    bool upgrade_waiting;      // the intent holder waits to become the writer
    int32_t intent_reader;     // holds of the intent thread; 0 = no intent hold
    int32_t readers_due;       // reported sleeping readers of current_sequence
    int32_t intents_due;       // reported sleeping intent-takers of it
    int32_t intent_turn;       // intent ticket that may enter next
    int32_t intent_tickets;    // last intent ticket handed out
    hm_thread_handle intent_thread;
    hm_thread_id intent_thread_id;
    hm_thread_handle writer_thread;
    hm_thread_id writer_thread_id;
};

// Creates a lock in the given mode (0 or 1) into *rwlp.  Returns 0, or -1
// with errno ENOMEM when memory runs out.
int cl_rw_lock_init(cl_rw_lock **rwlp, int order_mode);

// Destroys a lock that nobody holds or waits for and sets *rwlp to NULL.
// Accepts NULL and a pointer to NULL.
void cl_rw_lock_destroy(cl_rw_lock **rwlp);

// Take a read, intent or write hold, waiting as long as needed.
void cl_rw_lock_read(cl_rw_lock *rwl);
void cl_rw_lock_intent(cl_rw_lock *rwl);
void cl_rw_lock_write(cl_rw_lock *rwl);

// Take a hold only when nobody waits and the lock is free for it.  0, or -1
// with errno EBUSY.  The writer thread's own tryread fails.
int cl_rw_lock_tryread(cl_rw_lock *rwl);
int cl_rw_lock_tryintent(cl_rw_lock *rwl);
int cl_rw_lock_trywrite(cl_rw_lock *rwl);

// Releases the write hold when there is one, else one read hold.  Returns 0.
int cl_rw_lock_unlock(cl_rw_lock *rwl);

// Turn the caller's write hold into a read or an intent hold.
void cl_rw_lock_writetoread(cl_rw_lock *rwl);
void cl_rw_lock_writetointent(cl_rw_lock *rwl);

// Turns the caller's intent hold into a plain read hold.
void cl_rw_lock_intenttoread(cl_rw_lock *rwl);

// Turns the caller's intent hold into the write hold, waiting until it is the
// only reader.  Nobody else enters in between.
void cl_rw_lock_intenttowrite(cl_rw_lock *rwl);

// Releases the caller's hold, waits on ev with the lock's mutex, then takes
// the same kind of hold again (write, intent or read).
void cl_rw_lock_event_wait(hm_thread_event *ev, cl_rw_lock *rwl);

