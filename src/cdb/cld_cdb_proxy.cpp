// The database proxy for local programs (see cld_cdb_proxy.h).
#include "cdb/cld_cdb_proxy.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>
#include <sys/time.h>
#include <unistd.h>

#include "cdb/cdb_access.h"
#include "cdb/cdb_callback.h"
#include "cdb/cdb_confp.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_event.h"
#include "cdb/cdb_object.h"
#include "cdb/cdb_proxy.h"
#include "cdb/cl_config.h"
#include "cdb/cl_config_mode.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_trans.h"
#include "config/model/cdb_direct.h"
#include "lcomm/cl_local_srv.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_timer.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"

#define PLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)
#define PALOG(level, ...) PLOG(CL_LOG_ACTION, (level), __VA_ARGS__)

int cdb_proxy_suspended;
uint32_t cdb_proxy_begin_timeout = CDB_PROXY_BEGIN_TIMEOUT_SECS;
uint32_t cdb_proxy_callback_timeout = CDB_PROXY_CALLBACK_TIMEOUT_SECS;
uint32_t next_available_cdb_proxy_callback_id = 1;

namespace {

int default_privilege(const char *user, const char *node)
{
    return cdb_get_rolebased_privilege(cdb_node_handle, user, node, nullptr, CDB_ACP_TARGET_CLUSTER, nullptr);
}

// One callback a program registered.
struct proxy_callback {
    uint32_t id;
    uint32_t pid;
    uint32_t cookie;
    uint32_t port;
    std::string path;
    uint32_t lookup_flags;
    uint32_t flags;
};

std::vector<proxy_callback> proxy_callbacks;
std::set<uint32_t> bound_ports;     // ports whose closing is reported here
std::set<uint32_t> timed_ports;     // ports whose begin timer runs

// One callback message out to a program.
struct delivery {
    uint32_t id;
    uint32_t phase;
    cl_event *event; // the CL_CONFIG_EVENT, completed when the program answers
};

bool same_id(const cdb_trans_id &a, const cdb_trans_id &b) { return memcmp(&a, &b, sizeof a) == 0; }

uint32_t client_port(const cdb_trans *t) { return uint32_t(t->requester); }

// --- replies to programs -----------------------------------------------------

std::vector<uint8_t> reply_bytes(uint32_t type, const cdb_trans_id *id, uint32_t status)
{
    std::vector<uint8_t> r(CDB_PROXY_REPLY_LEN, 0);
    hm_put_be32(&r[CONFP_OFF_TYPE], type);
    hm_put_be32(&r[CONFP_OFF_VERSION], CONFP_VERSION);
    hm_put_be32(&r[CONFP_OFF_MIN_VERSION], CONFP_MIN_VERSION);
    hm_put_be32(&r[CONFP_OFF_INCARNATION], config_incarnation);
    if (id)
        memcpy(&r[CONFP_OFF_ID], id, sizeof *id);
    hm_put_be32(&r[CONFP_OFF_F], status);
    return r;
}

void reply_to(cl_local_msg *msg, uint32_t type, const cdb_trans_id *id, uint32_t status,
              const char *text = nullptr)
{
    std::vector<uint8_t> r = reply_bytes(type, id, status);
    confp_add_reply_text(r, text);
    int rc = cl_local_srv_reply(msg, r.data(), r.size());
    if (rc != 0)
        PLOG(CL_LOG_EXTERNAL_ERROR, 2, "Unable to reply to CDB client: %s\n", strerror(rc));
}

void simple_reply(cl_local_msg *msg, uint32_t type, uint32_t status) { reply_to(msg, type, nullptr, status); }

uint32_t request_type(const cl_local_msg *m) { return m->data_length >= 4 ? hm_get_be32(m->data) : 0; }

// --- begin timer -------------------------------------------------------------

void start_begin_timer(uint32_t port)
{
    if (port == 0 || timed_ports.count(port))
        return;
    timed_ports.insert(port);
    cl_timer2_start_indexed_secs_e(CDB_PROXY_BEGIN_TIMER, int32_t(port), cdb_proxy_begin_timeout,
                                   cdb_proxy_event_queue, nullptr);
}

void stop_begin_timer(uint32_t port)
{
    if (!timed_ports.erase(port))
        return;
    cl_timer2_stop_indexed_with_flush(cdb_proxy_event_queue, CDB_PROXY_BEGIN_TIMER, int32_t(port));
}

void bind_port(uint32_t port)
{
    if (bound_ports.count(port))
        return;
    int rc = cl_local_srv_port_bind_e(port, nullptr, cdb_proxy_event_queue);
    if (rc == 0)
        bound_ports.insert(port);
    else
        PLOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to bind to client's port %u: %s\n", port, strerror(rc));
}

// --- tasks at the coordinator --------------------------------------------------

void send_completed(cdb_trans *t, int rc);

void answer_client(cdb_trans *t, int result)
{
    auto *m = static_cast<cl_local_msg *>(t->client_msg);
    t->client_msg = nullptr;
    uint32_t type = request_type(m);
    uint32_t rtype = type == CONFP_BEGIN_REQ ? CONFP_BEGIN_REP
                     : type == CONFP_COMMIT_REQ ? CONFP_COMMIT_REP
                     : type == CONFP_ROLLBACK_REQ ? CONFP_ROLLBACK_REP
                                                   : 0;
    if (rtype == 0)
        CL_CABORT(CL_MOD_CDB, "Unexpected message type\n");
    // A failed commit goes back with the explanation of the node that
    // refused it.
    reply_to(m, rtype, &t->id, uint32_t(result),
             rtype == CONFP_COMMIT_REP && result != 0 ? t->result_text : nullptr);
    cl_local_srv_free(&m);
    if (rtype == CONFP_BEGIN_REP && result == 0)
        start_begin_timer(client_port(t));
}

void task_completed(cdb_trans *t, int result)
{
    PALOG(2, "Proxy Task Completed with result %d.  Trans State is now %d\n", result, int(t->state));
    if (t->client_msg)
        answer_client(t, result);
    switch (t->state) {
    case CDB_DB_TRANS_BEGUN:
        if (t->proxy_client && client_port(t) == 0) {
            if (cdb_proxy_suspended) {
                PALOG(3, "Suspending dropped client abort for %s\n", t->id_text);
                t->resume_pending = 1;
                t->state = CDB_DB_TRANS_ABORTING;
                member_state.completing = 1;
                return;
            }
            send_completed(t, cdb_proxy_start_coord_abort(t));
        }
        return;
    case CDB_DB_TRANS_COMMITTED:
    case CDB_DB_TRANS_ABORTED:
    case CDB_DB_TRANS_BEGIN_FAILED:
        stop_begin_timer(client_port(t));
        cdb_destroy_trans(&transactions, t);
        return;
    default:
        CL_CABORT(CL_MOD_CDB, "Unexpected transaction state\n");
    }
}

int start_by_state(cdb_trans *t)
{
    switch (t->state) {
    case CDB_DB_TRANS_BEGUN:
    case CDB_DB_TRANS_COMMITTING:
        return cdb_proxy_start_coord_commit(t);
    case CDB_DB_TRANS_ABORTING:
        return cdb_proxy_start_coord_abort(t);
    case CDB_DB_TRANS_BEGINNING:
        return cdb_proxy_start_coord_begin(t);
    }
    CL_CABORT(CL_MOD_CDB, "Unexpected transaction state\n");
}

void retry(cdb_trans *t)
{
    if (t->request_incarnation == config_incarnation || config_coordinator == 0) {
        // The coordinator is out of reach in this membership: a
        // reformation follows and takes the request up again.
        t->resume_pending = 1;
        cdb_proxy_suspend();
        return;
    }
    if (cdb_proxy_suspended) {
        PALOG(3, "Suspending proxy coord retry for %s\n", t->id_text);
        t->resume_pending = 1;
        return;
    }
    send_completed(t, start_by_state(t));
}

void send_completed(cdb_trans *t, int rc)
{
    if (rc == 0)
        return;
    if (rc == ETXTBSY || rc == ECONNABORTED || rc == ENOTCONN) {
        // A begin that could not leave goes back to waiting for its send.
        if (t->state == CDB_DB_TRANS_BEGINNING)
            t->cdb_proxy_state = CDB_PROXY_NO_PENDING_REQ;
        retry(t);
        return;
    }
    if ((rc == EFBIG || rc == ENODATA) && t->state == CDB_DB_TRANS_BEGUN) {
        // Nothing to commit: the program hears why, the transaction ends.
        if (t->client_msg)
            answer_client(t, rc);
        send_completed(t, cdb_proxy_start_coord_abort(t));
        return;
    }
    if (t->state == CDB_DB_TRANS_COMMITTING)
        CL_CABORT(CL_MOD_CDB, "Proxy commit send failed with unexpected error\n");
    if (t->state == CDB_DB_TRANS_BEGINNING)
        t->state = CDB_DB_TRANS_BEGIN_FAILED;
    else if (t->state == CDB_DB_TRANS_ABORTING)
        t->state = CDB_DB_TRANS_ABORTED;
    task_completed(t, rc);
}

void abort_port(uint32_t port)
{
    stop_begin_timer(port);
    for (cdb_trans *t = cdb_first<cdb_trans>(&transactions), *next; t; t = next) {
        next = t->next;
        if (!t->proxy_client || client_port(t) != port)
            continue;
        if (t->client_msg) {
            auto *m = static_cast<cl_local_msg *>(t->client_msg);
            cl_local_srv_free(&m);
            t->client_msg = nullptr;
        }
        // Still BEGINNING: aborted when its begin completes.
        t->requester = 0;
        if (t->state != CDB_DB_TRANS_BEGUN)
            continue;
        if (cdb_proxy_suspended) {
            PALOG(3, "Suspending dropped/timed out client abort for %s\n", t->id_text);
            t->resume_pending = 1;
            t->state = CDB_DB_TRANS_ABORTING;
            member_state.completing = 1;
            continue;
        }
        PALOG(3, "Aborting transaction ID %s - client dropped connection or timed out.\n", t->id_text);
        send_completed(t, cdb_proxy_start_coord_abort(t));
    }
}

// --- program requests ------------------------------------------------------------

cdb_trans *trans_of(const cl_local_msg *m)
{
    if (m->data_length < CONFP_OFF_ID + 48)
        return nullptr;
    cdb_trans_id id{};
    memcpy(&id, m->data + CONFP_OFF_ID, sizeof id);
    for (auto *t = cdb_first<cdb_trans>(&transactions); t; t = t->next)
        if (t->proxy_client && same_id(t->id, id))
            return t;
    return nullptr;
}

void add_data_version(cdb_trans *t)
{
    if (!cl_config_daemon_handle(nullptr))
        return;
    cl_config_handle h{};
    h.id = t->id;
    h.mode = CL_CONFIG_MODE_IN_DAEMON;
    h.commit_type = CL_CONFIG_COMMIT_NORMAL;
    cdb_add_data_version_op_to_trans(&h);
}

// Commit (finish true) or rollback of a begun transaction.
void finish_request(cl_local_msg *m, bool commit)
{
    uint32_t rtype = commit ? CONFP_COMMIT_REP : CONFP_ROLLBACK_REP;
    cdb_trans *t = trans_of(m);
    if (!t) {
        simple_reply(m, rtype, ENOENT);
        cl_local_srv_free(&m);
        return;
    }
    if (t->state != CDB_DB_TRANS_BEGUN || t->client_msg || client_port(t) != m->port) {
        // Another request of this transaction is still being answered, or
        // it is not open: nothing changes.
        PALOG(1, "%s for %s refused: transaction in state %s%s\n", commit ? "Commit" : "Rollback", t->id_text,
              cdb_trans_state_to_string(t->state), t->client_msg ? " awaiting an earlier answer" : "");
        reply_to(m, rtype, &t->id, EBUSY);
        cl_local_srv_free(&m);
        return;
    }
    stop_begin_timer(client_port(t));
    t->client_msg = m;
    cdb_proxy_set_proxy_state(t, commit ? CDB_PROXY_RECEIVED_COMMIT_REQ : CDB_PROXY_RECEIVED_ABORT_REQ);
    if (commit)
        add_data_version(t);
    if (cdb_proxy_suspended) {
        PALOG(3, commit ? "Suspending commit for %s\n" : "Suspending rollback for %s\n", t->id_text);
        t->resume_pending = 1;
        return;
    }
    send_completed(t, commit ? cdb_proxy_start_coord_commit(t) : cdb_proxy_start_coord_abort(t));
}

void begin_request(cl_local_msg *m)
{
    cdb_trans_id id{};
    int rc = cdb_proxy_begin(&id, m->port);
    if (rc != 0) {
        simple_reply(m, CONFP_BEGIN_REP, uint32_t(rc));
        cl_local_srv_free(&m);
        return;
    }
    cdb_trans *t = cdb_lookup_trans(&transactions, &id);
    t->client_msg = m;
    bind_port(m->port);
    if (cdb_proxy_suspended) {
        PALOG(3, "Suspending begin for %s\n", t->id_text);
        t->resume_pending = 1;
        return;
    }
    send_completed(t, cdb_proxy_start_coord_begin(t));
}

void engine_request(cl_local_msg *m)
{
    void *reply = nullptr;
    size_t len = 0;
    uint32_t type = request_type(m);
    int rc = cdb_proxy_internal(const_cast<uint8_t *>(m->data), m->data_length, m->port, &reply, &len, nullptr);
    if (reply) {
        int s = cl_local_srv_reply(m, reply, len);
        if (s != 0)
            PLOG(CL_LOG_EVENT, 2, "Unable to reply to CDB client, status=%s\n", strerror(s));
        hm_free(reply);
    } else if (rc == ENOSYS) {
        simple_reply(m, 2, ENOSYS);
    } else {
        simple_reply(m, rc == EPROTO ? 2 : type + 1, uint32_t(rc));
    }
    cl_local_srv_free(&m);
}

uint32_t needed_privilege(uint32_t type)
{
    switch (type) {
    case CONFP_LOOKUP_REQ:
    case CONFP_REFRSH_REQ:
    case CONFP_LOOKUP_KIDS_REQ:
    case CONFP_LOOKUP_LINKS_REQ:
    case 150:
    case CONFP_DATA_VERSION_REQ:
    case CONFP_BEGIN_REQ:
    case CONFP_ROLLBACK_REQ:
        return 10;
    }
    return 40;
}

void client_request(cl_local_msg *m)
{
    if (m->data_length < CONFP_OFF_INCARNATION) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 1, "CDB client request of %u bytes refused: shorter than its header\n",
             m->data_length);
        simple_reply(m, 2, EPROTO);
        cl_local_srv_free(&m);
        return;
    }
    uint32_t mcv = hm_get_be32(m->data + CONFP_OFF_MIN_VERSION);
    if (mcv > CONFP_VERSION) {
        PLOG(CL_LOG_INTERNAL_ERROR, 2, "cdb_proxy_msg - invalid version. Expected: %d, Received: %d \n",
             CONFP_VERSION, int(mcv));
        simple_reply(m, 2, 0);
        cl_local_srv_free(&m);
        return;
    }
    char node[CL_LOCAL_HOST_LEN + 1];
    snprintf(node, sizeof node, "%s", m->host);
    if (strcmp(node, "localhost") == 0 && gethostname(node, sizeof node) != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 2, "Error with gethostname: %s\n", strerror(errno));
        cl_local_srv_free(&m);
        return;
    }
    node[sizeof node - 1] = 0;
    if (char *dot = strchr(node, '.'))
        *dot = 0;
    int priv = cdb_proxy_privilege(m->user, node);
    PALOG(4, "User %s from node %s has privilege %d\n", m->user, node, priv);
    uint32_t type = request_type(m);
    uint32_t need = needed_privilege(type);
    if (priv < int(need)) {
        if (type == CONFP_BEGIN_REQ || type == CONFP_ROLLBACK_REQ)
            PLOG(CL_LOG_EVENT, 0,
                 "User %s on node %s does not have administrative privileges on this cluster. Denying Access.\n",
                 m->user, m->host);
        else if (need == 10)
            PLOG(CL_LOG_EVENT, 0,
                 "User %s on node %s does not have monitor privileges on this cluster. Denying Access.\n",
                 m->user, m->host);
        else
            PLOG(CL_LOG_EVENT, 0,
                 "ERROR: User %s on node %s does not have root privileges on this cluster.  Denying Access.\n",
                 m->user, m->host);
        simple_reply(m, 2, 1);
        PALOG(3, "cdb_proxy_msg - invalid permissions.\n");
        cl_local_srv_free(&m);
        return;
    }
    switch (type) {
    case CONFP_COMMIT_REQ:
        finish_request(m, true);
        break;
    case CONFP_ROLLBACK_REQ:
        finish_request(m, false);
        break;
    case CONFP_BEGIN_REQ:
        begin_request(m);
        break;
    default:
        engine_request(m);
    }
}

// --- callbacks -------------------------------------------------------------------

proxy_callback *callback_by_id(uint32_t id)
{
    for (auto &c : proxy_callbacks)
        if (c.id == id)
            return &c;
    return nullptr;
}

void drop_callback(uint32_t id)
{
    for (auto it = proxy_callbacks.begin(); it != proxy_callbacks.end(); ++it)
        if (it->id == id) {
            proxy_callbacks.erase(it);
            return;
        }
}

void *key_of(uint32_t id) { return reinterpret_cast<void *>(uintptr_t(id)); }

int create_callback(const char *name, const char *pattern, uint32_t lookup_flags, uint32_t cookie, uint32_t port,
                    uint32_t flags, uint32_t pid, cl_clogh *log)
{
    for (auto &c : proxy_callbacks)
        if (c.port == port && c.cookie == cookie && c.lookup_flags == lookup_flags && c.path == pattern) {
            cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_CDB, "Callback already exists on %s for port %d\n", pattern,
                    int(port));
            return EEXIST;
        }
    uint32_t id = next_available_cdb_proxy_callback_id++;
    if (next_available_cdb_proxy_callback_id == 0)
        next_available_cdb_proxy_callback_id = 1;
    bool port_known = false;
    for (auto &c : proxy_callbacks)
        port_known |= c.port == port;
    proxy_callbacks.push_back(proxy_callback{id, pid, cookie, port, pattern, lookup_flags, flags});
    if (!port_known && !bound_ports.count(port)) {
        int rc = cl_local_srv_port_bind_e(port, nullptr, cdb_proxy_event_queue);
        if (rc != 0) {
            cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CDB, "Failed to bind to client's callback port %d: %s\n",
                    int(port), strerror(rc));
            drop_callback(id);
            return rc;
        }
        bound_ports.insert(port);
    }
    int rc = cdb_acc_create_callback(name, pattern, lookup_flags, flags, key_of(id), nullptr, cdb_proxy_event_queue,
                                     pid, log);
    if (rc != 0) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 1, CL_MOD_CDB, "Failed to created callback on %s\n", pattern);
        drop_callback(id);
        return rc;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "Created callback on %s\n", pattern);
    return 0;
}

int delete_callback(const char *pattern, uint32_t lookup_flags, uint32_t cookie, uint32_t port, cl_clogh *log)
{
    for (auto &c : proxy_callbacks)
        if (c.port == port && c.cookie == cookie && c.lookup_flags == lookup_flags && c.path == pattern) {
            int rc = cdb_acc_delete_callback(pattern, lookup_flags, 0, key_of(c.id), nullptr, cdb_proxy_event_queue,
                                             log);
            if (rc != 0)
                return rc;
            drop_callback(c.id);
            return 0;
        }
    return ENOENT;
}

void delete_port_callbacks(uint32_t port)
{
    for (size_t i = 0; i < proxy_callbacks.size();) {
        proxy_callback &c = proxy_callbacks[i];
        if (c.port != port) {
            i++;
            continue;
        }
        int rc = cdb_acc_delete_callback(c.path.c_str(), c.lookup_flags, 1, key_of(c.id), nullptr,
                                         cdb_proxy_event_queue, nullptr);
        if (rc != 0 && rc != ENOENT && rc != EBUSY)
            CL_CABORT(CL_MOD_CDB, "Unexpected result removing a proxy callback\n");
        PALOG(3, "Removed proxy callback at %s\n", c.path.c_str());
        proxy_callbacks.erase(proxy_callbacks.begin() + long(i));
    }
}

void finish_delivery(cl_event *event, int result)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    if (ev) {
        ev->result = result;
        cdb_db_event_done(ev);
    }
    cl_delete_event(event);
}

// The callback message of one delivery: the transaction's id and the
// operations that concern the callback, as a descriptor.
int callback_message(const cdb_callback_event_data *d, uint32_t cookie, std::vector<uint8_t> *out)
{
    cdb_trans *tmp = cdb_create_duplicate_trans(d->id);
    PALOG(2, "Building a temp transaction for %s\n", tmp->id_text);
    int rc = 0;
    for (auto *op = cdb_first<cdb_conf_op>(&d->ops); op && rc == 0; op = op->next) {
        switch (op->kind) {
        case CDB_CONF_OP_CREATE:
            rc = cdb_add_create(tmp, op->obj, cl_config_get_value(op->obj), cl_config_get_value_size(op->obj),
                                nullptr);
            break;
        case CDB_CONF_OP_DELETE:
            rc = cdb_add_delete(tmp, op->obj, nullptr);
            break;
        case CDB_CONF_OP_UPDATE:
            rc = cdb_add_update(tmp, op->obj, cl_config_get_value(op->obj), cl_config_get_value_size(op->obj),
                                nullptr);
            break;
        case CDB_CONF_OP_LINK:
            rc = cdb_add_link(tmp, op->obj, op->obj2, nullptr);
            break;
        case CDB_CONF_OP_UNLINK:
            rc = cdb_add_unlink(tmp, op->obj, op->obj2, nullptr);
            break;
        default:
            CL_CABORT(CL_MOD_CDB, "Unknown op type\n");
        }
    }
    if (rc == 0) {
        size_t dlen = cdb_trans_descriptor_size(tmp);
        out->assign(36 + dlen, 0);
        hm_put_be32(&(*out)[0], CONFP_CALLBACK_REQ);
        hm_put_be32(&(*out)[4], CONFP_VERSION);
        hm_put_be32(&(*out)[8], CONFP_MIN_VERSION);
        hm_put_be32(&(*out)[20], 36);
        hm_put_be32(&(*out)[24], uint32_t(dlen));
        hm_put_be32(&(*out)[28], cookie);
        hm_put_be32(&(*out)[32], d->phase);
        cdb_trans_to_descriptor(tmp, out->data() + 36);
    }
    cdb_destroy_trans(&transactions, tmp);
    return rc;
}

void deliver_callback(cl_event *event)
{
    auto *ev = static_cast<cl_config_event *>(cl_get_event(event));
    uintptr_t key = reinterpret_cast<uintptr_t>(ev ? ev->key : nullptr);
    if (key > 0xFFFFFFFFu)
        CL_CABORT(CL_MOD_CDB, "Callback key outside 32 bits\n");
    proxy_callback *c = ev ? callback_by_id(uint32_t(key)) : nullptr;
    if (!c || !ev->data) {
        PALOG(1, "This callback deleted during delivery.\n");
        finish_delivery(event, 0);
        return;
    }
    std::vector<uint8_t> msg;
    int rc = callback_message(ev->data, c->cookie, &msg);
    if (rc != 0) {
        finish_delivery(event, rc);
        return;
    }
    uint32_t phase = ev->data->phase;
    if (c->flags & CDB_PROXY_CALLBACK_ASYNC) {
        // Told of the commit only, never waited for: it cannot veto.
        if (phase == CDB_PHASE_COMMIT)
            cl_local_srv_send_e(c->port, CL_LOCAL_SVC_CDB, msg.data(), msg.size(), CL_LOCAL_SEND_MSG, nullptr,
                                nullptr, nullptr);
        finish_delivery(event, 0);
        return;
    }
    auto *d = new delivery{c->id, phase, event};
    timeval tv{time_t(cdb_proxy_callback_timeout), 0};
    rc = cl_local_srv_send_e(c->port, CL_LOCAL_SVC_CDB, msg.data(), msg.size(), CL_LOCAL_SEND_REQ, &tv, d,
                             cdb_proxy_event_queue);
    if (rc != 0) {
        delete d;
        finish_delivery(event, rc);
    }
}

void callback_completed(cl_event *event)
{
    auto *r = static_cast<cl_local_reply *>(cl_get_event(event));
    auto *d = static_cast<delivery *>(r ? r->key : nullptr);
    if (!d) {
        cl_delete_event(event);
        return;
    }
    int status;
    proxy_callback *c = callback_by_id(d->id);
    if (!c) {
        PALOG(1, "This callback deleted during delivery.\n");
        status = ENOENT;
    } else if (r->status != 0) {
        PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to deliver cdb callback to port=%d pid=%d, path=%s, %s\n",
             int(c->port), int(c->pid), c->path.c_str(), strerror(r->status));
        status = r->status;
        if (r->status == ETIMEDOUT) {
            PLOG(CL_LOG_EXTERNAL_ERROR, 0, "Dropping lcomm connection to client on port=%d.\n", int(c->port));
            uint32_t port = c->port, pid = c->pid;
            // The kernel's word on the program's pid is taken before the
            // port goes: the main thread forgets a dropped port at once.
            uint32_t peer_pid = cl_local_port_peer_pid(port);
            cl_local_srv_disconnect(port);
            if (d->phase == CDB_PHASE_PREPARE) {
                // A silent program in the prepare phase vetoes the change.
                PLOG(CL_LOG_EVENT, 0, "Callback of pid %d timed out in the prepare phase: the change is refused\n",
                     int(pid));
            } else {
                // The change is half delivered: stop with a core, and the
                // program too, when the kernel vouches for its pid.
                if (pid != 0 && peer_pid == pid) {
                    PLOG(CL_LOG_EVENT, 0,
                         "Sending SIGABRT to external process responsible for timedout transaction (pid = %d)\n",
                         int(pid));
                    kill(pid_t(pid), SIGABRT);
                }
                PLOG(CL_LOG_EVENT, 0, "Taking hxcored core also to see if the message was ever sent to the client\n");
                CL_CABORT(CL_MOD_CDB, "Aborting, because an external process has timed out in the middle of a txn \n");
            }
        }
    } else {
        const cl_local_msg *m = r->reply;
        if (m && m->data_length >= 72 && hm_get_be32(m->data) == CONFP_CALLBACK_REP &&
            hm_get_be32(m->data + 8) <= CONFP_VERSION) {
            status = int(hm_get_be32(m->data + 68));
        } else {
            PLOG(CL_LOG_INTERNAL_ERROR, 0, "Invalid cdb callback reply %d %d\n",
                 m && m->data_length >= 12 ? int(hm_get_be32(m->data + 8)) : -1,
                 m && m->data_length >= 4 ? int(hm_get_be32(m->data)) : -1);
            status = EIO;
        }
        if (status == 0)
            PLOG(CL_LOG_EVENT, 2, "Delivered cdb callback to client at port %d\n", int(c ? c->port : 0));
    }
    cl_event *config_event = d->event;
    delete d;
    cl_delete_event(event);
    finish_delivery(config_event, status);
}

} // namespace

cdb_proxy_privilege_fn cdb_proxy_privilege = default_privilege;

void cdb_proxy_init(void)
{
    cdb_proxy_setup();
    proxy_callbacks.clear();
    bound_ports.clear();
    timed_ports.clear();
    next_available_cdb_proxy_callback_id = 1;
    cdb_proxy_suspended = 0;
    if (cl_local_srv_bind_e(CL_LOCAL_SVC_CDB, cdb_proxy_event_queue, CL_LOCAL_EVENT | CL_LOCAL_CUSTOM_SECURITY) != 0)
        CL_CABORT(CL_MOD_CDB, "Unable to bind to local communication services.\n");
    cdb_proxy_server_create_callbackp = create_callback;
    cdb_proxy_server_delete_callbackp = delete_callback;
}

void cdb_proxy_suspend(void) { cdb_proxy_suspended = 1; }

void cdb_proxy_resume_clients(void)
{
    cdb_proxy_suspended = 0;
    for (cdb_trans *t = cdb_first<cdb_trans>(&transactions), *next; t; t = next) {
        next = t->next;
        if (!t->proxy_client || !t->resume_pending)
            continue;
        t->resume_pending = 0;
        int rc;
        switch (t->state) {
        case CDB_DB_TRANS_BEGUN:
            if (!t->client_msg) {
                task_completed(t, 0);
                continue;
            }
            if (t->cdb_proxy_state == CDB_PROXY_RECEIVED_COMMIT_REQ)
                rc = cdb_proxy_start_coord_commit(t);
            else if (t->cdb_proxy_state == CDB_PROXY_RECEIVED_ABORT_REQ)
                rc = cdb_proxy_start_coord_abort(t);
            else if (t->cdb_proxy_state == CDB_PROXY_NO_PENDING_REQ) {
                task_completed(t, 0);
                continue;
            } else
                CL_CABORT(CL_MOD_CDB, "Unexpected cdb_proxy_state state\n");
            break;
        case CDB_DB_TRANS_COMMITTING:
        case CDB_DB_TRANS_ABORTING:
        case CDB_DB_TRANS_BEGINNING:
            rc = start_by_state(t);
            break;
        default:
            CL_CABORT(CL_MOD_CDB, "Unexpected transaction state\n");
        }
        send_completed(t, rc);
    }
}

void cdb_proxy_coord_reply(cdb_trans *t, cl_comm_replies *replies)
{
    uint32_t state = t->state;
    int rc;
    switch (state) {
    case CDB_DB_TRANS_ABORTING:
        rc = cdb_proxy_finish_coord_abort(t, replies);
        if (rc == 0 || (rc != ENOTCONN && rc != ECONNABORTED && rc != ETXTBSY))
            t->state = CDB_DB_TRANS_ABORTED;
        break;
    case CDB_DB_TRANS_BEGINNING:
        rc = cdb_proxy_finish_coord_begin(t, replies);
        break;
    case CDB_DB_TRANS_COMMITTING:
        rc = cdb_proxy_finish_coord_commit(t, replies);
        if (t->coord_status != 0 && rc != ENOTCONN && rc != ECONNABORTED && rc != ETXTBSY)
            rc = t->coord_status;
        break;
    default:
        CL_CABORT(CL_MOD_CDB, "Unexpected transaction state\n");
    }
    if (rc == ENOTCONN || rc == ECONNABORTED || rc == ETXTBSY) {
        t->state = state;
        retry(t);
        return;
    }
    task_completed(t, rc);
}

bool cdb_proxy_client_event(cl_event *event)
{
    switch (cl_get_event_type(event)) {
    case CL_TIMER2_EVENT: {
        auto *te = static_cast<cl_timer2_event *>(cl_get_event(event));
        uint32_t port = te ? uint32_t(te->index) : 0;
        cl_delete_event(event);
        timed_ports.erase(port);
        PALOG(2, "Begun transaction of port %u waited %u seconds for its commit\n", port,
              cdb_proxy_begin_timeout);
        abort_port(port);
        return true;
    }
    case CL_LOCAL_MSG_EVENT: {
        auto *m = static_cast<cl_local_msg *>(cl_get_event(event));
        cl_set_event(event, nullptr, nullptr);
        cl_delete_event(event);
        if (m)
            client_request(m);
        return true;
    }
    case CL_LOCAL_REPLY_EVENT:
        callback_completed(event);
        return true;
    case CL_LOCAL_COMM_EVENT: {
        auto *c = static_cast<cl_local_comm *>(cl_get_event(event));
        uint32_t port = c ? c->port : 0;
        cl_delete_event(event);
        bound_ports.erase(port);
        delete_port_callbacks(port);
        abort_port(port);
        return true;
    }
    case CL_CONFIG_EVENT:
        deliver_callback(event);
        return true;
    }
    return false;
}

uint32_t cdb_proxy_callback_count(void) { return uint32_t(proxy_callbacks.size()); }
