// Reader/writer lock with an intent hold (see cl_rwlock.h).
//
// Each waiting operation is: test entry; on the first failure take a ticket
// and queue; on each later failure report what kind of waiter it is (a reader
// or writer of the next sequence, a reader or intent-taker due in the current
// one), go to sleep, and - when it is the last queued thread to report - run
// the boundary test, which decides whether the round ends and who may enter
// next.  Unlocks run the boundary test too when every queued thread sleeps.
#include "utils/core/cl_rwlock.h"

#include <errno.h>
#include <string.h>

#include "utils/core/hm_alloc.h"
#include "utils/core/rt_common.h"

namespace {

enum class kind { read, intent, write };

// One thread's place in the queue while it waits to enter.
struct waiter {
    kind k;
    bool queued = false;
    int32_t ticket = 0;
    int32_t iticket = 0;
};

void check(cl_rw_lock *rwl)
{
    UTL_ASSERT(rwl != NULL);
    UTL_ASSERT(rwl->magic_number == CL_RW_LOCK_MAGIC);
}

struct held {
    cl_rw_lock *rwl;
    explicit held(cl_rw_lock *l) : rwl(l) { hm_thread_mutex_lock(&rwl->mutex); }
    ~held() { hm_thread_mutex_unlock(&rwl->mutex); }
};

bool is_writer(cl_rw_lock *rwl)
{
    return rwl->num_writers > 0 && hm_thread_is_current(rwl->writer_thread, rwl->writer_thread_id);
}

bool is_intent_holder(cl_rw_lock *rwl)
{
    return rwl->intent_reader > 0 && hm_thread_is_current(rwl->intent_thread, rwl->intent_thread_id);
}

void end_round(cl_rw_lock *rwl)
{
    rwl->num_asleep = 0;
    rwl->next_has_reader = false;
    rwl->next_has_writer = false;
    rwl->readers_due = 0;
    rwl->intents_due = 0;
    rwl->wakeup_round++;
    hm_thread_event_broadcast(&rwl->cond);
}

// Called with every queued thread asleep; decides whether the round ends.
void check_for_sequence_boundary(cl_rw_lock *rwl)
{
    if (rwl->converting) {
        if (rwl->next_has_reader && rwl->readers_due == 0 && rwl->intents_due == 0)
            rwl->current_sequence++;
        else if (rwl->intent_reader == 0 && rwl->intents_due > 0)
            rwl->intent_turn++;
        rwl->read_granted = true;
        end_round(rwl);
        return;
    }
    if (rwl->num_writers > 0)
        return;
    if (rwl->num_waiting == 0 || (rwl->readers_due == 0 && rwl->intents_due == 0 && !rwl->upgrade_waiting)) {
        if (rwl->num_readers == 0 && rwl->num_waiting > 0) {
            rwl->current_sequence++;
            if (rwl->next_has_reader)
                rwl->read_granted = true;
            else if (rwl->next_has_writer)
                rwl->read_granted = false;
            else
                UTL_FATAL("Invalid rwl next sequence\n");
            end_round(rwl);
        }
        return;
    }
    if (rwl->intent_reader == 0 && rwl->intents_due > 0) {
        rwl->intent_turn++;
        rwl->read_granted = true;
        end_round(rwl);
    } else if ((rwl->order_mode == CL_RW_LOCK_READERS_FIRST || !rwl->upgrade_waiting) && rwl->readers_due > 0) {
        rwl->read_granted = true;
        end_round(rwl);
    } else if (rwl->upgrade_waiting && rwl->num_readers == 1) {
        rwl->read_granted = false;
        end_round(rwl);
    }
}

bool may_enter(cl_rw_lock *rwl, const waiter &w)
{
    const bool current = w.queued && w.ticket == rwl->current_sequence;
    switch (w.k) {
    case kind::read:
        if (rwl->num_writers > 0)
            return is_writer(rwl);
        if (rwl->order_mode == CL_RW_LOCK_READERS_FIRST)
            return rwl->read_granted || rwl->num_waiting == 0;
        return !rwl->upgrade_waiting && (rwl->num_waiting == 0 || current);
    case kind::intent:
        return rwl->num_writers == 0 && rwl->intent_reader == 0 &&
               (rwl->num_waiting == 0 || (current && w.iticket == rwl->intent_turn));
    case kind::write:
        return rwl->num_writers == 0 && rwl->num_readers == 0 && (rwl->num_waiting == 0 || current);
    }
    return false;
}

void take_ticket(cl_rw_lock *rwl, waiter &w)
{
    switch (w.k) {
    case kind::write:
        w.ticket = ++rwl->latest_sequence;
        rwl->read_ticket_open = false;
        break;
    case kind::read:
        if (rwl->order_mode == CL_RW_LOCK_READERS_FIRST) {
            w.ticket = rwl->current_sequence;
        } else {
            if (!rwl->read_ticket_open) {
                rwl->latest_sequence++;
                rwl->read_ticket_open = true;
            }
            w.ticket = rwl->latest_sequence;
        }
        break;
    case kind::intent:
        if (rwl->order_mode == CL_RW_LOCK_READERS_FIRST) {
            w.ticket = rwl->current_sequence;
        } else {
            if (!rwl->read_ticket_open && rwl->latest_sequence != rwl->current_sequence) {
                rwl->latest_sequence++;
                rwl->read_ticket_open = true;
            }
            w.ticket = rwl->latest_sequence;
        }
        w.iticket = ++rwl->intent_tickets;
        break;
    }
    rwl->num_waiting++;
    w.queued = true;
}

void report_and_sleep(cl_rw_lock *rwl, const waiter &w)
{
    if (w.ticket == rwl->current_sequence + 1) {
        if (w.k == kind::write)
            rwl->next_has_writer = true;
        else
            rwl->next_has_reader = true;
    } else if (w.ticket == rwl->current_sequence) {
        if (w.k == kind::read)
            rwl->readers_due++;
        else if (w.k == kind::intent)
            rwl->intents_due++;
    }
    rwl->num_asleep++;
    const int32_t round = rwl->wakeup_round;
    if (rwl->num_asleep == rwl->num_waiting)
        check_for_sequence_boundary(rwl);
    while (round == rwl->wakeup_round)
        hm_thread_event_wait(&rwl->cond, &rwl->mutex);
}

void grant(cl_rw_lock *rwl, kind k, bool queued)
{
    if (queued)
        rwl->num_waiting--;
    else
        rwl->read_granted = (k != kind::write);
    switch (k) {
    case kind::read:
        if (is_intent_holder(rwl))
            rwl->intent_reader++;
        rwl->num_readers++;
        break;
    case kind::intent:
        rwl->num_readers++;
        rwl->intent_reader = 1;
        hm_thread_self(&rwl->intent_thread, &rwl->intent_thread_id);
        break;
    case kind::write:
        hm_thread_self(&rwl->writer_thread, &rwl->writer_thread_id);
        rwl->num_writers++;
        break;
    }
}

// Takes a hold of kind k; the mutex is held.
void acquire(cl_rw_lock *rwl, kind k)
{
    waiter w;
    w.k = k;
    while (!may_enter(rwl, w)) {
        if (!w.queued)
            take_ticket(rwl, w);
        else
            report_and_sleep(rwl, w);
    }
    grant(rwl, k, w.queued);
}

int try_acquire(cl_rw_lock *rwl, kind k)
{
    check(rwl);
    held g(rwl);
    bool free = rwl->num_waiting == 0 && rwl->num_writers == 0;
    if (k == kind::intent)
        free = free && rwl->intent_reader == 0;
    else if (k == kind::write)
        free = free && rwl->num_readers == 0;
    if (!free) {
        errno = EBUSY;
        return -1;
    }
    grant(rwl, k, false);
    return 0;
}

// Releases one hold; the mutex is held.
void release(cl_rw_lock *rwl)
{
    if (rwl->num_writers > 0) {
        rwl->num_writers--;
        memset(&rwl->writer_thread, 0, sizeof rwl->writer_thread);
        memset(&rwl->writer_thread_id, 0, sizeof rwl->writer_thread_id);
    } else if (rwl->num_readers == 0) {
        UTL_FATAL("reader/writer lock not locked\n");
    } else {
        if (is_intent_holder(rwl))
            rwl->intent_reader--;
        rwl->num_readers--;
    }
    if (rwl->num_waiting > 0 && rwl->num_asleep == rwl->num_waiting)
        check_for_sequence_boundary(rwl);
}

enum class rule { write_to_read, write_to_intent, intent_to_read };

// After a conversion: let in whoever the new hold admits.  When some queued
// threads have not reported yet, wait for the round they end.
void settle(cl_rw_lock *rwl, rule r)
{
    if (rwl->num_waiting == 0)
        return;
    if (rwl->num_asleep == rwl->num_waiting) {
        switch (r) {
        case rule::write_to_read:
            if (rwl->intents_due > 0) {
                rwl->intent_turn++;
                end_round(rwl);
            } else if (rwl->readers_due > 0) {
                end_round(rwl);
            } else if (rwl->next_has_reader) {
                rwl->current_sequence++;
                end_round(rwl);
            }
            break;
        case rule::write_to_intent:
            if (rwl->readers_due == 0 && rwl->intents_due == 0 && rwl->next_has_reader)
                rwl->current_sequence++;
            end_round(rwl);
            break;
        case rule::intent_to_read:
            if (rwl->intents_due > 0) {
                rwl->intent_turn++;
                end_round(rwl);
            }
            break;
        }
        return;
    }
    rwl->converting = true;
    rwl->num_waiting++;
    rwl->num_asleep++;
    const int32_t round = rwl->wakeup_round;
    while (round == rwl->wakeup_round)
        hm_thread_event_wait(&rwl->cond, &rwl->mutex);
    rwl->num_waiting--;
    rwl->converting = false;
}

void write_to_read_hold(cl_rw_lock *rwl)
{
    UTL_ASSERT(rwl->num_writers == 1);
    rwl->num_writers--;
    rwl->num_readers++;
    memset(&rwl->writer_thread, 0, sizeof rwl->writer_thread);
    memset(&rwl->writer_thread_id, 0, sizeof rwl->writer_thread_id);
    rwl->read_granted = true;
}

} // namespace

int cl_rw_lock_init(cl_rw_lock **rwlp, int order_mode)
{
    UTL_ASSERT(rwlp != NULL);
    UTL_ASSERT(order_mode == CL_RW_LOCK_ARRIVAL_ORDER || order_mode == CL_RW_LOCK_READERS_FIRST);
    cl_rw_lock *rwl = static_cast<cl_rw_lock *>(hm_malloc(sizeof *rwl));
    if (!rwl) {
        errno = ENOMEM;
        return -1;
    }
    memset(rwl, 0, sizeof *rwl);
    hm_thread_mutex_init(&rwl->mutex, 0);
    hm_thread_event_init(&rwl->cond, 0);
    rwl->magic_number = CL_RW_LOCK_MAGIC;
    rwl->order_mode = order_mode;
    *rwlp = rwl;
    return 0;
}

void cl_rw_lock_destroy(cl_rw_lock **rwlp)
{
    if (!rwlp || !*rwlp)
        return;
    cl_rw_lock *rwl = *rwlp;
    check(rwl);
    hm_thread_mutex_lock(&rwl->mutex);
    UTL_ASSERT(rwl->num_readers == 0 && rwl->num_writers == 0);
    UTL_ASSERT(rwl->num_waiting == 0);
    UTL_ASSERT(rwl->current_sequence == rwl->latest_sequence);
    hm_thread_mutex_unlock(&rwl->mutex);
    hm_thread_mutex_destroy(&rwl->mutex);
    hm_thread_event_destroy(&rwl->cond);
    rwl->magic_number = 0;
    hm_free(rwl);
    *rwlp = NULL;
}

void cl_rw_lock_read(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    acquire(rwl, kind::read);
}

void cl_rw_lock_intent(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    acquire(rwl, kind::intent);
}

void cl_rw_lock_write(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    acquire(rwl, kind::write);
}

int cl_rw_lock_tryread(cl_rw_lock *rwl) { return try_acquire(rwl, kind::read); }
int cl_rw_lock_tryintent(cl_rw_lock *rwl) { return try_acquire(rwl, kind::intent); }
int cl_rw_lock_trywrite(cl_rw_lock *rwl) { return try_acquire(rwl, kind::write); }

int cl_rw_lock_unlock(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    release(rwl);
    return 0;
}

void cl_rw_lock_writetoread(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    write_to_read_hold(rwl);
    settle(rwl, rule::write_to_read);
}

void cl_rw_lock_writetointent(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    write_to_read_hold(rwl);
    rwl->intent_reader = 1;
    hm_thread_self(&rwl->intent_thread, &rwl->intent_thread_id);
    settle(rwl, rule::write_to_intent);
}

void cl_rw_lock_intenttoread(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    UTL_ASSERT(is_intent_holder(rwl));
    rwl->intent_reader = 0;
    settle(rwl, rule::intent_to_read);
}

void cl_rw_lock_intenttowrite(cl_rw_lock *rwl)
{
    check(rwl);
    held g(rwl);
    UTL_ASSERT(rwl->num_readers > 0);
    UTL_ASSERT(rwl->num_writers == 0);
    UTL_ASSERT(rwl->intent_reader == 1);
    UTL_ASSERT(hm_thread_is_current(rwl->intent_thread, rwl->intent_thread_id));
    bool queued = false;
    while (rwl->num_writers > 0 || rwl->num_readers != 1) {
        if (!queued) {
            rwl->num_waiting++;
            rwl->upgrade_waiting = true;
            queued = true;
            continue;
        }
        // The other readers' unlocks run the boundary test, not the upgrader.
        rwl->num_asleep++;
        const int32_t round = rwl->wakeup_round;
        while (round == rwl->wakeup_round)
            hm_thread_event_wait(&rwl->cond, &rwl->mutex);
    }
    UTL_ASSERT(rwl->intent_reader == 1);
    if (queued) {
        rwl->num_waiting--;
        rwl->upgrade_waiting = false;
    } else {
        rwl->read_granted = false;
    }
    rwl->num_readers--;
    rwl->num_writers++;
    hm_thread_self(&rwl->writer_thread, &rwl->writer_thread_id);
    rwl->intent_reader = 0;
}

void cl_rw_lock_event_wait(hm_thread_event *ev, cl_rw_lock *rwl)
{
    UTL_ASSERT(ev != NULL);
    check(rwl);
    held g(rwl);
    const kind k = rwl->num_writers > 0 ? kind::write : is_intent_holder(rwl) ? kind::intent : kind::read;
    // The intent hold is given up as a whole, so that another intent-taker
    // may enter meanwhile; the read holds the intent thread took on top of
    // it stay counted in num_readers and come back with it.
    const int32_t intent_holds = rwl->intent_reader;
    if (k == kind::intent)
        rwl->intent_reader = 1;
    release(rwl);
    hm_thread_event_wait(ev, &rwl->mutex);
    acquire(rwl, k);
    if (k == kind::intent)
        rwl->intent_reader = intent_holds;
}
