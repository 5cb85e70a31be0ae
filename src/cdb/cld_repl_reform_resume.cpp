// Resume chains: the requests that bring every member to the same outcome
// of a transaction a membership change interrupted. Each chain either
// finishes the recovery itself or, as soon as some nodes still have to
// answer a request of the old coordinator, starts the request timer for
// them and hands the transaction to the coordinator's ordinary handling.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_reform.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

#define RLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)

cl_event_queue *cdb_active_resume_event_queue;

namespace {

// One running chain.
struct resume_run {
    cdb_resume_kind kind;
    const char *verb;              // "committing", ... for log lines
    cl_chain *chain;
    cl_chain_link *running;        // the link that waits
    cl_event_queue *queue;         // its temporary queue
    reconfig_recovery *recovery;
    void (*complete)(int);
};

resume_run *run_of(void *data) { return static_cast<resume_run *>(data); }

uint32_t n(uint32_t state)
{
    uint32_t k = 0;
    for (auto &e : cdb_recovery_coord.nodes)
        k += e.trans_state == state;
    return k;
}

void set_coord_state(uint32_t state, const char *format)
{
    cdb_recovery_coord.trans_state = state;
    RLOG(CL_LOG_ACTION, 3, format, cdb_coord_trans_state_to_string(state));
    if (cdb_reform_hooks.adopt)
        cdb_reform_hooks.adopt(&cdb_recovery_coord);
}

// The end of a link that sent a request to the members. A membership
// change while sending (rc not 0) is logged with reconfig_line and ends the
// chain with rc; otherwise the coordinator enters state and the chain goes
// on to its next link or, with last, ends there with 0.
void after_send(cl_chain *chain, cl_chain_link *link, int rc, const char *reconfig_line, uint32_t state, bool last)
{
    if (rc != 0) {
        RLOG(CL_LOG_ACTION, 0, "%s", reconfig_line);
        cl_chain_terminate(chain, link, rc);
        return;
    }
    set_coord_state(state, "Coordinator transaction state is %s\n");
    if (last)
        cl_chain_terminate(chain, link, 0);
    else
        cl_chain_link_done(chain, link);
}

int not_built(const char *what)
{
    RLOG(CL_LOG_ACTION, 1, "Cannot send %s: coordinator requests are not built\n", what);
    return ENOSYS;
}

int send_begin(resume_run *r, cl_event_queue *wait_queue)
{
    if (!cdb_reform_hooks.send_begin)
        return not_built("CDB_BEGIN_REQ");
    return cdb_reform_hooks.send_begin(&cdb_recovery_coord, r->recovery, wait_queue, wait_queue ? r : nullptr);
}

int send_prepare(resume_run *r, const std::vector<uint8_t> *trans_d, cl_event_queue *wait_queue)
{
    if (!cdb_reform_hooks.send_prepare)
        return not_built("CDB_PREPARE_REQ");
    return cdb_reform_hooks.send_prepare(&cdb_recovery_coord, r->recovery, trans_d, wait_queue,
                                         wait_queue ? r : nullptr);
}

int send_commit(resume_run *r)
{
    if (!cdb_reform_hooks.send_commit)
        return not_built("CDB_COMMIT_REQ");
    return cdb_reform_hooks.send_commit(&cdb_recovery_coord, r->recovery);
}

int send_rollback(resume_run *r)
{
    if (!cdb_reform_hooks.send_rollback)
        return not_built("CDB_ROLLBACK_REQ");
    return cdb_reform_hooks.send_rollback(&cdb_recovery_coord, r->recovery);
}

int send_clear(resume_run *r)
{
    if (!cdb_reform_hooks.send_clear)
        return not_built("CDB_CLEAR_REQ");
    return cdb_reform_hooks.send_clear(&cdb_recovery_coord, r->recovery);
}

// Nodes at `state` still answer the old coordinator: their request timer
// runs and the chain ends. True when it ended.
bool timer_for(cl_chain *chain, cl_chain_link *link, uint32_t state)
{
    if (n(state) == 0)
        return false;
    if (cdb_reform_hooks.start_request_timer)
        cdb_reform_hooks.start_request_timer(state);
    else
        RLOG(CL_LOG_ACTION, 1, "Request timer for %s nodes not started: it is not built\n",
             cdb_trans_state_to_string(state));
    cl_chain_terminate(chain, link, 0);
    return true;
}

// A begin or prepare request that waits for every reply on a temporary
// queue; the chain goes on in cdb_resume_event_handler.
void wait_send(resume_run *r, cl_chain_link *link, bool prepare, const char *queue_name)
{
    cl_event_queue *q = cl_create_event_queue(queue_name, cdb_resume_event_handler, 2);
    CL_CASSERT(nullptr, CL_MOD_CDB, q != nullptr);
    r->queue = q;
    r->running = link;
    int rc = prepare ? send_prepare(r, nullptr, q) : send_begin(r, q);
    if (rc != 0) {
        cl_delete_event_queue(q);
        r->queue = nullptr;
        r->running = nullptr;
        RLOG(CL_LOG_ACTION, 3, "Sending %s was interrupted (%d) while resuming %s\n",
             prepare ? "CDB_PREPARE_REQ" : "CDB_BEGIN_REQ", rc, r->verb);
        cl_chain_terminate(r->chain, link, rc);
        return;
    }
    cdb_active_resume_event_queue = q;
    RLOG(CL_LOG_ACTION, 3, "%s - Setting cdb_active_resume_event_queue.\n", queue_name + strlen("tmp "));
}

// ---- links shared by several chains

void send_begin_waiting(cl_chain *chain, cl_chain_link *link, void *data)
{
    resume_run *r = run_of(data);
    if (n(CDB_DB_NO_TRANS) == 0 && n(CDB_DB_TRANS_BEGINNING) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    const char *q = r->kind == CDB_RESUME_BEGUN        ? "tmp cdb_resume_begun_send_begin_request"
                    : r->kind == CDB_RESUME_COMMITTING ? "tmp cdb_resume_committing_send_begin_request"
                                                       : "tmp cdb_resume_preparing_send_begin_request";
    wait_send(r, link, false, q);
}

// Clear, then CLEARING (aborting link 4, committing link 5).
void send_clear_then_clearing(cl_chain *chain, cl_chain_link *link, void *data)
{
    after_send(chain, link, send_clear(run_of(data)), "Reconfig reply while sending reconfig CDB_CLEAR_REQ\n",
               CDB_COORD_CLEARING, false);
}

// ---- completing

void completing_update(cl_chain *chain, cl_chain_link *link, void *data)
{
    for (auto &e : cdb_recovery_coord.nodes)
        if (e.trans_state == CDB_DB_TRANS_CLEARED) {
            e.trans_state = CDB_DB_NO_TRANS;
            RLOG(CL_LOG_ACTION, 3, "inflight adjustment: (C) node %d is %s\n", int(e.node_id),
                 cdb_trans_state_to_string(e.trans_state));
        }
    if (!run_of(data)->recovery->completing)
        set_coord_state(CDB_COORD_NO_TRANS, "Coordinator transaction state is %s\n");
    else if (cdb_reform_hooks.adopt)
        cdb_reform_hooks.adopt(&cdb_recovery_coord);
    cl_chain_link_done(chain, link);
}

// ---- clearing

void clearing_send_clear(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (n(CDB_DB_TRANS_ABORTED) + n(CDB_DB_TRANS_BEGUN) + n(CDB_DB_TRANS_BEGIN_FAILED) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    int rc = send_clear(run_of(data));
    if (rc != 0)
        RLOG(CL_LOG_ACTION, 0, "Reconfig reply while sending reconfig CDB_CLEAR_REQ\n");
    cl_chain_terminate(chain, link, rc);
}

void clearing_timer(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_CLEARING))
        cl_chain_link_done(chain, link);
}

// ---- aborting

void aborting_timer_1(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_BEGINNING) && !timer_for(chain, link, CDB_DB_TRANS_PREPARING))
        cl_chain_link_done(chain, link);
}

void aborting_send_abort(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (n(CDB_DB_TRANS_PREPARED) + n(CDB_DB_TRANS_PREPARE_FAILED) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    int rc = send_rollback(run_of(data));
    if (rc == ENOTCONN || rc == ECONNABORTED)
        RLOG(CL_LOG_ACTION, 0, "Reconfig reply while sending reconfig CDB_ROLLBACK_REQ\n");
    cl_chain_terminate(chain, link, rc);
}

void aborting_timer_2(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_ABORTING))
        cl_chain_link_done(chain, link);
}

// ---- beginning

void beginning_send_begin(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (n(CDB_DB_NO_TRANS) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    int rc = send_begin(run_of(data), nullptr);
    if (rc != 0) {
        RLOG(CL_LOG_ACTION, 3, "Sending CDB_BEGIN_REQ was interrupted (%d) while resuming beginning\n", rc);
        cl_chain_terminate(chain, link, rc);
        return;
    }
    cl_chain_link_done(chain, link);
}

void beginning_timer(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_BEGINNING))
        cl_chain_link_done(chain, link);
}

void beginning_send_clear(cl_chain *chain, cl_chain_link *link, void *data)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, n(CDB_DB_TRANS_BEGIN_FAILED) > 0);
    CL_CASSERT(nullptr, CL_MOD_CDB, cdb_recovery_coord.trans_state == CDB_COORD_BEGINNING);
    send_clear(run_of(data));
    set_coord_state(CDB_COORD_CLEARING, "(C) Transaction state is %s\n");
    cl_chain_link_done(chain, link);
}

// ---- begun

void begun_send_clear(cl_chain *chain, cl_chain_link *link, void *data)
{
    bool present = false;
    for (auto &e : cdb_recovery_coord.nodes)
        present = present || e.node_id == cdb_recovery_coord.originating_node;
    if (present) {
        cl_chain_link_done(chain, link);
        return;
    }
    after_send(chain, link, send_clear(run_of(data)), "Reconfig reply while sending CDB_CLEAR_REQ\n",
               CDB_COORD_CLEARING, true);
}

// ---- committing

void committing_send_prepare(cl_chain *chain, cl_chain_link *link, void *data)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, n(CDB_DB_TRANS_BEGIN_FAILED) == 0);
    if (n(CDB_DB_TRANS_BEGUN) + n(CDB_DB_TRANS_PREPARING) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    wait_send(run_of(data), link, true, "tmp cdb_resume_committing_send_prepare_request");
}

void committing_send_commit(cl_chain *chain, cl_chain_link *link, void *data)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, n(CDB_DB_TRANS_PREPARE_FAILED) == 0);
    if (n(CDB_DB_TRANS_PREPARED) > 0) {
        int rc = send_commit(run_of(data));
        if (rc != 0) {
            RLOG(CL_LOG_ACTION, 0, "Reconfig reply while sending reconfig CDB_COMMIT_REQ\n");
            cl_chain_terminate(chain, link, rc);
            return;
        }
    }
    cl_chain_link_done(chain, link);
}

void committing_timer(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_COMMITTING))
        cl_chain_link_done(chain, link);
}

// ---- preparing

void preparing_send_prepare(cl_chain *chain, cl_chain_link *link, void *data)
{
    resume_run *r = run_of(data);
    if (n(CDB_DB_TRANS_BEGUN) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    if (cdb_recovery_coord.min_msg_version <= 5) {
        wait_send(r, link, true, "tmp cdb_resume_preparing_send_prepare_request");
        return;
    }
    after_send(chain, link, send_prepare(r, &r->recovery->trans_d, nullptr),
               "Reconfig reply while sending reconfig CDB_PREPARE_REQ\n", CDB_COORD_PREPARING, false);
}

void preparing_timer(cl_chain *chain, cl_chain_link *link, void *)
{
    if (!timer_for(chain, link, CDB_DB_TRANS_PREPARING))
        cl_chain_link_done(chain, link);
}

void preparing_send_abort(cl_chain *chain, cl_chain_link *link, void *data)
{
    if (n(CDB_DB_TRANS_PREPARE_FAILED) == 0) {
        cl_chain_link_done(chain, link);
        return;
    }
    after_send(chain, link, send_rollback(run_of(data)), "Reconfig reply while sending CDB_ROLLBACK_REQ\n",
               CDB_COORD_ABORTING, true);
}

void preparing_send_commit(cl_chain *chain, cl_chain_link *link, void *data)
{
    after_send(chain, link, send_commit(run_of(data)), "Reconfig reply while sending reconfig CDB_COMMIT_REQ\n",
               CDB_COORD_COMMITTING, false);
}

int chain_done(cl_chain *chain, void *data, int *status, uint32_t)
{
    resume_run *r = run_of(data);
    void (*complete)(int) = r->complete;
    int st = *status;
    cl_delete_chain(chain);
    delete r;
    if (complete)
        complete(st);
    return 0;
}

struct link_def {
    const char *name;
    cl_chain_link_func fn;
};

} // namespace

void cdb_resume_start(cdb_resume_kind kind, reconfig_recovery *recovery, void (*complete)(int))
{
    static const link_def completing[] = {{"resume completing update coord state", completing_update}};
    static const link_def clearing[] = {{"resume clearing send clear request", clearing_send_clear},
                                        {"resume clearing start request timer", clearing_timer}};
    static const link_def aborting[] = {{"resume aborting start request timer 1", aborting_timer_1},
                                        {"resume aborting send abort request", aborting_send_abort},
                                        {"resume aborting start request timer 2", aborting_timer_2},
                                        {"resume aborting send clear request", send_clear_then_clearing}};
    static const link_def beginning[] = {{"resume beginning send begin request", beginning_send_begin},
                                         {"resume beginning start request timer", beginning_timer},
                                         {"resume beginning send clear request", beginning_send_clear}};
    static const link_def begun[] = {{"resume begun send begin request", send_begin_waiting},
                                     {"resume begun send clear request", begun_send_clear}};
    static const link_def committing[] = {{"resume committing send begin request", send_begin_waiting},
                                          {"resume committing send prepare request", committing_send_prepare},
                                          {"resume committing send commit request", committing_send_commit},
                                          {"resume committing start request timer", committing_timer},
                                          {"resume committing send clear request", send_clear_then_clearing}};
    static const link_def preparing[] = {{"resume preparing send begin request", send_begin_waiting},
                                         {"resume preparing send prepare request", preparing_send_prepare},
                                         {"resume preparing start request timer", preparing_timer},
                                         {"resume preparing send abort request", preparing_send_abort},
                                         {"resume preparing send commit request", preparing_send_commit}};
    const link_def *links = nullptr;
    size_t count = 0;
    const char *verb = "";
    switch (kind) {
    case CDB_RESUME_COMPLETING:
        links = completing, count = 1, verb = "completing";
        break;
    case CDB_RESUME_CLEARING:
        links = clearing, count = 2, verb = "clearing";
        break;
    case CDB_RESUME_ABORTING:
        links = aborting, count = 4, verb = "aborting";
        break;
    case CDB_RESUME_BEGINNING:
        links = beginning, count = 3, verb = "beginning";
        break;
    case CDB_RESUME_BEGUN:
        links = begun, count = 2, verb = "begun";
        break;
    case CDB_RESUME_COMMITTING:
        links = committing, count = 5, verb = "committing";
        break;
    case CDB_RESUME_PREPARING:
        links = preparing, count = cdb_recovery_coord.min_msg_version <= 5 ? 5 : 2, verb = "preparing";
        break;
    default:
        CL_CABORT(CL_MOD_CDB, "Invalid transaction recovery state");
    }
    if (kind != CDB_RESUME_COMPLETING)
        CL_CASSERT(nullptr, CL_MOD_CDB, recovery->has_inflight_reply);
    auto *r = new resume_run{kind, verb, cl_create_chain(cdb_resume_name(kind)), nullptr, nullptr, recovery, complete};
    for (size_t i = 0; i < count; i++)
        cl_chain_add_link(r->chain, links[i].name, links[i].fn, nullptr, r);
    cl_chain_start(r->chain, chain_done, r);
}

void cdb_resume_event_handler(cl_event *event)
{
    CL_CASSERT(nullptr, CL_MOD_CDB, cl_get_event_type(event) == CL_PRIVATE_EVENT);
    auto *c = static_cast<cdb_resume_completion *>(cl_get_event(event));
    CL_CASSERT(nullptr, CL_MOD_CDB, c != nullptr);
    resume_run *r = run_of(c->context);
    int status = c->result;
    cl_delete_event(event);
    cl_event_queue *q = r->queue;
    r->queue = nullptr;
    if (q != nullptr && q == cdb_active_resume_event_queue) {
        RLOG(CL_LOG_ACTION, 3, "cdb_resume_%s_event_handler - Clearing cdb_active_resume_event_queue.\n", r->verb);
        cdb_active_resume_event_queue = nullptr;
        cl_delete_event_queue(q);
        if (status == 0) {
            cl_chain_link_done(r->chain, r->running);
            return;
        }
        RLOG(CL_LOG_ACTION, 3, "Sending CDB Request was interrupted (%d) while resuming %s\n", status, r->verb);
        cl_chain_terminate(r->chain, r->running, status);
        return;
    }
    RLOG(CL_LOG_ACTION, 3, "Sending CDB Request was interrupted with reformation while resuming %s\n", r->verb);
    if (q)
        cl_delete_event_queue(q);
    r->complete = nullptr;
    cl_chain_terminate(r->chain, r->running, ECONNABORTED);
}
