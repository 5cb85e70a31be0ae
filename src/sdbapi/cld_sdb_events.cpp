// The status database server: status events forwarded to clients as op 13
// callback messages, synchronous clients one at a time.
#include <errno.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_private.h"
#include "lcomm/sdbapi_msg.h"
#include "statdb/statdb.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_be.h"

#define STA(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_STA, __VA_ARGS__)
#define ACT CL_LOG_ACTION

namespace {

std::vector<uint8_t> srv_sdb_build_cb_msg(const st_request *req, uint32_t priority)
{
    sdbapi_cb_fields f{0, 0, req->type, priority, req->sequence, req->change_time, SDBAPI_VERSION};
    return sdbapi_encode_cb_msg(f, req->name, req->value, req->value_size);
}

void address(std::vector<uint8_t> &msg, uint32_t client_id, uint32_t flags)
{
    hm_put_be32(&msg[SDBAPI_OFF_CLIENT_ID], client_id);
    hm_put_be32(&msg[SDBAPI_OFF_FLAGS], flags);
}

int send_msg(uint32_t port, const std::vector<uint8_t> &msg)
{
    return srv_sdb->ops.send_e(port, msg.data(), msg.size(), CL_LOCAL_SEND_MSG, nullptr, nullptr, nullptr);
}

bool srv_sdb_cb_eligible(const sdb_cb_record &rec, const st_request *req)
{
    return rec.type == req->type && (rec.all_names() || rec.name == req->name) &&
           (rec.priority == req->priority || (rec.priority == 0 && req->priority == 50));
}

const char *rec_name(const sdb_cb_record &rec)
{
    return rec.all_names() ? "<none>" : rec.name.c_str();
}

// Initial value: to the registrant waiting for it. A single-name record is
// shared by its registrants, whose daemon-side callback keeps the first
// one's key, so the record remembers who asked, in order.
void initial_value(const st_request *req)
{
    uint32_t key = srv_sdb_key_port(req->key);
    bool all = srv_sdb_key_all_names(req->key);
    for (sdb_cb_record &rec : srv_sdb->callbacks) {
        if (rec.all_names() != all || !srv_sdb_cb_eligible(rec, req) || rec.clients.empty())
            continue;
        auto want = all ? std::find(rec.initial_ports.begin(), rec.initial_ports.end(), key)
                        : rec.initial_ports.begin();
        if (want == rec.initial_ports.end())
            continue;
        uint32_t port = *want;
        rec.initial_ports.erase(want);
        sdb_cb_client *c = srv_sdb_find_cb_cln_info(&rec, port);
        if (c == nullptr)
            continue;
        std::vector<uint8_t> msg = srv_sdb_build_cb_msg(req, rec.priority);
        address(msg, c->client_id, SDBAPI_FLAG_INITIAL_VALUE);
        STA(ACT, 2, "sdb initial callback to client %d, port %d.\n", c->client_id, c->port);
        if (send_msg(c->port, msg) != 0)
            STA(ACT, 2, "Error sending sdb callback to client %d, port %d.\n", c->client_id, c->port);
        return;
    }
    STA(ACT, 2, "No client callback for initial sdb callback %u %s at %u.\n", req->type, req->name,
        req->priority);
}

// Delete event: every client of the entry's single-name records, or the
// one all-names client whose daemon-side callback it came through.
void delete_event(const st_request *req)
{
    uint32_t key = srv_sdb_key_port(req->key);
    bool all = srv_sdb_key_all_names(req->key);
    bool sent = false;
    for (sdb_cb_record &rec : srv_sdb->callbacks) {
        if (rec.all_names() != all || !srv_sdb_cb_eligible(rec, req))
            continue;
        for (const sdb_cb_client &c : rec.clients) {
            if ((all && c.port != key) || c.version < SDBAPI_CB_EXTRA_VERSION)
                continue;
            std::vector<uint8_t> msg = srv_sdb_build_cb_msg(req, rec.priority);
            address(msg, c.client_id, SDBAPI_FLAG_DELETE);
            STA(ACT, 2, "sdb delete callback to client %d, port %d.\n", c.client_id, c.port);
            if (send_msg(c.port, msg) != 0)
                STA(ACT, 2, "Error sending sdb callback to client %d, port %d.\n", c.client_id, c.port);
            sent = true;
        }
    }
    if (!sent)
        STA(ACT, 2, "No client callback for delete sdb callback %u %s at %u.\n", req->type, req->name,
            req->priority);
    // The daemon-side callback of single-name records went with the entry.
    if (!all)
        srv_sdb->callbacks.remove_if(
            [&](const sdb_cb_record &rec) { return !rec.all_names() && srv_sdb_cb_eligible(rec, req); });
}

sdb_cb_record *exact_single_record(const st_request *req)
{
    for (sdb_cb_record &rec : srv_sdb->callbacks)
        if (!rec.all_names() && rec.type == req->type && rec.name == req->name &&
            rec.priority == req->priority)
            return &rec;
    return nullptr;
}

void complete_sync_change(sdb_sync_change *ch)
{
    srv_sdb->syncs.remove(ch);
    st_request *req = ch->request;
    delete ch;
    st_done(req);
}

void complete_sync_client(sdb_sync_change *ch, int status, cl_local_msg *reply);

void send_next_sync_client(sdb_sync_change *ch)
{
    sdb_cb_record *rec = exact_single_record(ch->request);
    if (rec == nullptr) {
        STA(ACT, 2, "No clients are registered for this callback anymore.\n");
        complete_sync_change(ch);
        return;
    }
    while (!ch->clients.empty() && srv_sdb_find_cb_cln_info(rec, ch->clients.front().port) == nullptr)
        ch->clients.pop_front();
    if (ch->clients.empty()) {
        complete_sync_change(ch);
        return;
    }
    const sdb_sync_change::pending &p = ch->clients.front();
    hm_put_be32(&ch->msg[SDBAPI_OFF_CLIENT_ID], p.client_id);
    STA(ACT, 2,
        "Sending synchronous notification to sdb client %s with pid %d and port %d with timeout of %d seconds.\n",
        p.name.c_str(), p.client_id, p.port, p.timeout);
    struct timeval tv = {p.timeout, 0};
    int rc = srv_sdb->ops.send_e(p.port, ch->msg.data(), ch->msg.size(), CL_LOCAL_SEND_REQ, &tv, ch,
                                 srv_sdb->queue);
    if (rc != 0)
        complete_sync_client(ch, rc, nullptr);
}

void complete_sync_client(sdb_sync_change *ch, int status, cl_local_msg *reply)
{
    const sdb_sync_change::pending &p = ch->clients.front();
    STA(ACT, 2, "sdb synchronous callback done for %d %s at %d client %d port %d\n", ch->request->type,
        ch->request->name, ch->request->priority, p.client_id, p.port);
    if (status == 0) {
        STA(ACT, 2,
            "Successfully completed synchronous notification to sdb client %s with pid %d port %d, with timeout of %d seconds.\n",
            p.name.c_str(), p.client_id, p.port, p.timeout);
    } else if (status == ETIMEDOUT) {
        STA(CL_LOG_EXTERNAL_ERROR, 0,
            "Synchronous Notification to client %s with pid %d port %d did not return within specified timeout %d.\n Hexmoor Daemon will exit to preserve data integrity.\n",
            p.name.c_str(), p.client_id, p.port, p.timeout);
        // Only the process really behind the port, and only when it is the
        // one the client claimed to be.
        uint32_t peer = srv_sdb->ops.peer_pid(p.port);
        if (peer != 0 && peer == p.client_id) {
            STA(CL_LOG_EXTERNAL_ERROR, 0, "Killing client %s with pid %d to get core.\n", p.name.c_str(),
                p.client_id);
            kill(static_cast<pid_t>(peer), SIGABRT);
        } else {
            STA(CL_LOG_EXTERNAL_ERROR, 0, "Not killing client %s: claimed pid %u, port's process %u.\n",
                p.name.c_str(), p.client_id, peer);
        }
        srv_sdb->ops.halt("Synchronous notification timeout");
    } else {
        STA(CL_LOG_EVENT, 0, "Client %s with pid %d requesting synchronous notification is no longer connected.\n",
            p.name.c_str(), p.client_id);
    }
    if (reply != nullptr)
        srv_sdb->ops.free_msg(&reply);
    ch->clients.pop_front();
    send_next_sync_client(ch);
}

// The synchronous change of a change request, or null when no client
// waits for it; the change owns the request and is started by
// send_next_sync_client.
sdb_sync_change *srv_sdb_process_sync_callbacks(st_request *req)
{
    sdb_cb_record *rec = exact_single_record(req);
    if (rec == nullptr) {
        STA(ACT, 2, "srv_sdb_process_sync_callbacks: No client is registered for %d %s at %d.\n",
            req->type, req->name, req->priority);
        return nullptr;
    }
    if (rec->clients.empty()) {
        STA(ACT, 2, "srv_sdb_process_sync_callbacks: No client is registered for this cb.\n");
        return nullptr;
    }
    auto *ch = new sdb_sync_change;
    ch->request = req;
    for (const sdb_cb_client &c : rec->clients)
        if (c.timeout > 0)
            ch->clients.push_back({c.client_id, c.port, c.timeout, c.name});
    if (ch->clients.empty()) {
        delete ch;
        return nullptr;
    }
    ch->msg = srv_sdb_build_cb_msg(req, req->priority);
    hm_put_be32(&ch->msg[SDBAPI_OFF_FLAGS], SDBAPI_FLAG_SYNC);
    srv_sdb->syncs.push_back(ch);
    return ch;
}

void srv_sdb_process_async_callbacks(const st_request *req)
{
    uint32_t key = srv_sdb_key_port(req->key);
    bool all = srv_sdb_key_all_names(req->key);
    bool built = false;
    // An event of an all-names callback is for its registrant; one of an
    // entry's callback for the entry's registrants.
    for (sdb_cb_record &rec : srv_sdb->callbacks) {
        if (rec.all_names() != all || !srv_sdb_cb_eligible(rec, req) || rec.clients.empty())
            continue;
        if (rec.all_names() && srv_sdb_find_cb_cln_info(&rec, key) == nullptr)
            continue; // another all-names client's callback
        built = true;
        std::vector<uint8_t> msg = srv_sdb_build_cb_msg(req, rec.priority);
        STA(ACT, 2, "sdb async callbacks for %u %s at %u\n", req->type, rec_name(rec), req->priority);
        for (const sdb_cb_client &c : rec.clients) {
            if (rec.all_names() && c.port != key)
                continue;
            if (c.timeout > 0) {
                STA(ACT, 3, "Skipping client %d port %d because of async model\n", c.client_id, c.port);
                continue;
            }
            address(msg, c.client_id, 0);
            STA(ACT, 3, "sdb client %d port %d\n", c.client_id, c.port);
            if (send_msg(c.port, msg) != 0)
                STA(ACT, 2, "Could not send sdb callback to client %d port %d.\n", c.client_id, c.port);
        }
        if (rec.all_names()) {
            STA(ACT, 3, "We handled all names callback - end processing.\n");
            break;
        }
    }
    if (!built)
        STA(ACT, 2, "No client callback for sdb callback %u %s at %u.\n", req->type, req->name,
            req->priority);
}

sdb_sync_change *live_change(void *key)
{
    for (sdb_sync_change *ch : srv_sdb->syncs)
        if (ch == key)
            return ch;
    return nullptr;
}

} // namespace

void srv_sdb_process_callbacks(st_request *req)
{
    STA(ACT, 2, "srv_sdb_process_callbacks: Received callbk for type(%d), name(%s), priority(%d).\n",
        req->type, req->name, req->priority);
    switch (req->flags) {
    case ST_REQUEST_INITIAL_VALUE:
        initial_value(req);
        break;
    case ST_REQUEST_DELETE:
        delete_event(req);
        break;
    default: {
        sdb_sync_change *sync = srv_sdb_process_sync_callbacks(req);
        srv_sdb_process_async_callbacks(req);
        if (sync != nullptr) {
            send_next_sync_client(sync); // acknowledges when its last client is done
            return;
        }
        break;
    }
    }
    st_done(req);
}

void srv_sdb_sync_reply(void *key, int status, cl_local_msg *reply)
{
    sdb_sync_change *ch = live_change(key);
    if (ch == nullptr || ch->clients.empty()) {
        STA(ACT, 1, "Reply for a synchronous notification that is no longer running.\n");
        if (reply != nullptr)
            srv_sdb->ops.free_msg(&reply);
        return;
    }
    complete_sync_client(ch, status, reply);
}

void srv_sdb_drop_sync_changes(void)
{
    while (!srv_sdb->syncs.empty())
        complete_sync_change(srv_sdb->syncs.front());
}
