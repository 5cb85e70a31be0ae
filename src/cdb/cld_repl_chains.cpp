// The local prepare, commit and rollback of a transaction as sub-chains of
// the member's steps, built on the engine's own steps, and the delivery of
// change events to the callback owners, one owner at a time, with the
// database lock released while an owner works.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_tree.h"
#include "cdb/cld_repl_trans.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define CLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)
#define ALOG(level, ...) CLOG(CL_LOG_ACTION, (level), __VA_ARGS__)

namespace {

void set_trans_state(cdb_trans *t, uint32_t state, const char *name)
{
    t->state = state;
    ALOG(3, "Transaction %s is %s\n", t->id_text, name);
}

void set_phase(cdb_trans *t, uint32_t phase)
{
    for (auto *call = cdb_first<cdb_callback_call>(&t->callback_calls); call; call = call->next) {
        call->data.phase = phase;
        if (phase == CDB_PHASE_ROLLBACK)
            ALOG(4, "cdb_db_rollback - updating callback data type.\n");
    }
}

// --- delivery -------------------------------------------------------------------

// Completion record of one delivery; its first field names the queue that
// receives the owner's answer.
struct delivery {
    cl_event_queue *queue;
    cdb_callback_call *call;
};

bool transport_loss(int r)
{
    return r == ETIMEDOUT || r == ECONNABORTED || r == ENOTCONN;
}

void delivered(cl_event *event)
{
    auto *done = static_cast<cdb_event_completion *>(cl_get_event(event));
    auto *d = static_cast<delivery *>(done->completion_data);
    int result = done->result;
    cl_delete_event(event);
    cdb_callback_call *call = d->call;
    cl_delete_event_queue(d->queue);
    delete d;
    cl_rw_lock_write(cdb_db_lock);

    cdb_trans *t = call->trans;
    bool prepare = t->state == CDB_DB_TRANS_PREPARING;
    cdb_callback *cb = call->callback;
    if (!prepare && result != 0) {
        if (transport_loss(result)) {
            if ((cb->flags & 1) && result == ETIMEDOUT) {
                CLOG(CL_LOG_EXTERNAL_ERROR, 0,
                     "Timed out connection with a process (pid = %d) participating in configuration changes for "
                     "transaction ID %s\n",
                     int(cb->pid), t->id_text);
                CLOG(CL_LOG_EVENT, 0,
                     "Sending SIGABRT to external process responsible for failed transaction (pid = %d)\n",
                     int(cb->pid));
                if (cb->pid > 1)
                    kill(pid_t(cb->pid), SIGABRT);
                CLOG(CL_LOG_EVENT, 0, "Taking hxcored core also to see if the message was ever sent to the client \n");
                CL_CABORT(CL_MOD_CDB, "Aborting because an external process has timed out in the middle of a "
                                      "transaction\n");
            }
            CLOG(CL_LOG_EVENT, 0,
                 "Lost connection with a process (pid = %d) participating in configuration changes for transaction "
                 "ID %s (error = %d, %s)\n ",
                 int(cb->pid), t->id_text, result, strerror(result));
            result = 0;
        } else {
            CLOG(CL_LOG_EVENT, 0, "Callback of type %d failed.\n", int(t->state));
            CL_CABORT(CL_MOD_CDB, "Reconfig Prepare, Commit, or Rollback Callback failed\n");
        }
    }
    call->state = prepare ? CDB_CALLBACK_CALL_PREPARED : CDB_CALLBACK_CALL_IDLE;
    auto *chain = static_cast<cl_chain *>(call->callback_chain);
    auto *link = static_cast<cl_chain_link *>(call->callback_link);
    call->callback_chain = nullptr;
    call->callback_link = nullptr;
    if (result == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    ALOG(3, "Callback failed with result %d\n", result);
    // The protocol's own interruption codes must not be read into an
    // owner's veto.
    if (result == ENOTCONN || result == ECONNABORTED || result == ETXTBSY) {
        ALOG(3, "change ret from %d to EFALUT\n", result);
        result = EFAULT;
    }
    cl_chain_terminate(chain, link, result);
}

void deliver_one(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *call = static_cast<cdb_callback_call *>(data);
    if (call->callback_chain)
        CL_CABORT(CL_MOD_CDB, "Callback call already being delivered\n");
    cdb_trans *t = call->trans;
    switch (t->state) {
    case CDB_DB_TRANS_PREPARING:
        if (call->state == CDB_CALLBACK_CALL_IDLE)
            call->state = CDB_CALLBACK_CALL_PREPARE_SENT;
        break;
    case CDB_DB_TRANS_COMMITTING:
        if (call->state == CDB_CALLBACK_CALL_PREPARED)
            call->state = CDB_CALLBACK_CALL_COMMIT_SENT;
        break;
    case CDB_DB_TRANS_ABORTING:
        if (call->state == CDB_CALLBACK_CALL_PREPARED)
            call->state = CDB_CALLBACK_CALL_ROLLBACK_SENT;
        break;
    default:
        CL_CABORT(CL_MOD_CDB, "Invalid transaction state\n");
    }
    cdb_callback *cb = call->callback;
    if (!cb->queue) {
        // Only event callbacks are delivered inside the daemon.
        ALOG(1, "Callback %s has no event queue: counted as accepted\n", cb->name ? cb->name : "");
        call->state = t->state == CDB_DB_TRANS_PREPARING ? CDB_CALLBACK_CALL_PREPARED : CDB_CALLBACK_CALL_IDLE;
        cl_chain_link_done(chain, link);
        return;
    }
    call->callback_chain = chain;
    call->callback_link = link;
    auto *d = new delivery{nullptr, call};
    d->queue = cl_create_event_queue("CDB deliver callback completion", delivered, CL_EVENT_QUEUE_LOW_PRIORITY);
    cl_rw_lock_unlock(cdb_db_lock);
    ALOG(2, "About to issue event-based CDB callback %s\n", cb->name ? cb->name : "");
    cdb_db_send_event_e(&call->data, cb->key, cb->queue, d);
}

int deliveries_done(cl_chain *chain, void *, int *status, uint32_t)
{
    ALOG(2, "Completed all CDB callbacks (%d)\n", *status);
    cl_delete_chain(chain);
    return 0;
}

void deliver_callbacks_e(cdb_trans *t, cl_chain *parent, cl_chain_link *parent_link)
{
    ALOG(2, "Invoking callbacks for transaction %s (state %d).\n", t->id_text, int(t->state));
    cl_chain *chain = cl_create_sub_chain("cdb_db_deliver_callbacks", parent, parent_link);
    for (auto *call = cdb_first<cdb_callback_call>(&t->callback_calls); call; call = call->next) {
        if (call->data.ops.count == 0)
            continue;
        // An owner that never saw the prepare has nothing to roll back.
        if (t->state == CDB_DB_TRANS_ABORTING && call->state == CDB_CALLBACK_CALL_IDLE)
            continue;
        call->trans = t;
        ALOG(4, "Add CDB callback link.\n");
        cl_chain_add_link(chain, "CDB Callback", deliver_one, nullptr, call);
    }
    cl_chain_start(chain, deliveries_done, nullptr);
}

// --- prepare ------------------------------------------------------------------------

void prepare_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *t = static_cast<cdb_trans *>(data);
    int rc = cdb_db_prepare(t, CDB_DB_TRANS_PREPARING, nullptr);
    if (rc != 0) {
        cl_chain_link_done_with_ret(chain, link, rc);
        return;
    }
    // Staged; the owners may still veto.
    t->state = CDB_DB_TRANS_PREPARING;
    ALOG(2, "About to deliver callbacks\n");
    set_phase(t, CDB_PHASE_PREPARE);
    deliver_callbacks_e(t, chain, link);
}

void prepare_post(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *t = static_cast<cdb_trans *>(data);
    int rc = cl_chain_get_previous_link_return_code(chain);
    if (rc == 0) {
        set_trans_state(t, CDB_DB_TRANS_PREPARED, "CDB_DB_TRANS_PREPARED");
        cl_chain_link_done(chain, link);
    } else {
        set_trans_state(t, CDB_DB_TRANS_PREPARE_FAILED, "CDB_DB_TRANS_PREPARE_FAILED");
        cl_chain_terminate(chain, link, rc);
    }
}

int sub_chain_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    return 0;
}

// --- commit and rollback -----------------------------------------------------------------

struct finish_ctx {
    cdb_trans_id id;
    cdb_trans *t = nullptr;
    cl_list replaced{}; // old values (commit) or dropped staged values (rollback)
};

void commit_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *c = static_cast<finish_ctx *>(data);
    c->t = cdb_lookup_trans(&db_transactions, &c->id);
    if (!c->t || cdb_db_commit_first_pass(&c->id, &c->replaced, nullptr) != 0)
        CL_CABORT(CL_MOD_CDB, "Failed to commit config change\n");
    set_phase(c->t, CDB_PHASE_COMMIT);
    deliver_callbacks_e(c->t, chain, link);
}

void commit_post(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *c = static_cast<finish_ctx *>(data);
    if (cl_chain_get_previous_link_return_code(chain) != 0)
        CL_CABORT(CL_MOD_CDB, "Reconfig Prepare, Commit, or Rollback Callback failed\n");
    cdb_cleanup_config_object_list(&c->replaced, 1);
    cdb_db_commit_second_pass(c->t, nullptr);
    cl_chain_link_done(chain, link);
}

void rollback_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *c = static_cast<finish_ctx *>(data);
    c->t = cdb_lookup_trans(&db_transactions, &c->id);
    if (!c->t || (c->t->state != CDB_DB_TRANS_PREPARED && c->t->state != CDB_DB_TRANS_PREPARE_FAILED))
        CL_CABORT(CL_MOD_CDB, "Failed to roll back config change\n");
    set_trans_state(c->t, CDB_DB_TRANS_ABORTING, "CDB_DB_TRANS_ABORTING");
    cdb_db_rollback_private(c->t, &c->replaced, nullptr);
    set_phase(c->t, CDB_PHASE_ROLLBACK);
    deliver_callbacks_e(c->t, chain, link);
}

void rollback_post(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *c = static_cast<finish_ctx *>(data);
    if (cl_chain_get_previous_link_return_code(chain) != 0)
        CL_CABORT(CL_MOD_CDB, "Reconfig Prepare, Commit, or Rollback Callback failed\n");
    ALOG(4, "cdb_db_rollback - Successfully completed callback delivery.\n");
    cdb_cleanup_config_object_list(&c->replaced, 1);
    cdb_db_rollback_new_creates(c->t, nullptr);
    cdb_recount_links_after(c->t);
    set_trans_state(c->t, CDB_DB_TRANS_ABORTED, "CDB_DB_TRANS_ABORTED");
    ALOG(4, "cdb_db_rollback - Successfully completed DB rollback.\n");
    cl_chain_link_done(chain, link);
}

int finish_done(cl_chain *chain, void *data, int *, uint32_t)
{
    delete static_cast<finish_ctx *>(data);
    cl_delete_chain(chain);
    return 0;
}

} // namespace

void cdb_db_prepare_e(cdb_trans *t, cl_chain *parent, cl_chain_link *parent_link)
{
    ALOG(3, "Initializing prepare links for transaction %s\n", t->id_text);
    cl_chain *chain = cl_create_sub_chain("cdb_db_prepare", parent, parent_link);
    cl_chain_add_link(chain, "db prepare pre deliver callbacks", prepare_pre, nullptr, t);
    cl_chain_add_link(chain, "db prepare post deliver callbacks", prepare_post, nullptr, t);
    cl_chain_start(chain, sub_chain_done, nullptr);
}

namespace {

void finish_e(const cdb_trans_id *id, cl_chain *parent, cl_chain_link *parent_link, const char *name,
              const char *pre_name, cl_chain_link_func pre, const char *post_name, cl_chain_link_func post)
{
    auto *c = new finish_ctx;
    c->id = *id;
    cl_chain *chain = cl_create_sub_chain(name, parent, parent_link);
    cl_chain_add_link(chain, pre_name, pre, nullptr, c);
    cl_chain_add_link(chain, post_name, post, nullptr, c);
    cl_chain_start(chain, finish_done, c);
}

} // namespace

void cdb_db_commit_e(const cdb_trans_id *id, cl_chain *parent, cl_chain_link *parent_link)
{
    finish_e(id, parent, parent_link, "cdb_db_commit", "db commit pre deliver callbacks", commit_pre,
             "db commit post deliver callbacks", commit_post);
}

void cdb_db_rollback_e(const cdb_trans_id *id, cl_chain *parent, cl_chain_link *parent_link)
{
    finish_e(id, parent, parent_link, "cdb_db_rollback", "db rollback pre deliver callbacks", rollback_pre,
             "db rollback post deliver callbacks", rollback_post);
}
