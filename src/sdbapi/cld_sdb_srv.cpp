// The status database server: client requests, its tables and the
// clean-up when a client's port closes (see cld_sdb_srv.h).
#include "sdbapi/cld_sdb_srv.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <iterator>
#include <list>
#include <string>
#include <utility>

#include "lcomm/cl_local_srv.h"
#include "sdbapi/cld_sdb_private.h"
#include "lcomm/sdbapi_msg.h"
#include "statdb/statdb.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/com/hm_sec_priv.h"

#define STA(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_STA, __VA_ARGS__)
#define ACT CL_LOG_ACTION

sdb_server *srv_sdb;

namespace {

// One request being served.
struct sdb_req {
    cl_local_msg *lm;
    const uint8_t *m; // the current-layout request
    uint32_t len;
    bool old;         // arrived in the A.11.12 layout
    uint32_t client_id;
    uint32_t port;
    uint32_t version;
    uint32_t flags;
    uint32_t type;

    uint32_t word(uint32_t off) const { return sdbapi_word(m, len, off); }
};

void send_reply(const sdb_req &r, const std::vector<uint8_t> &reply)
{
    int rc;
    if (r.old) {
        std::vector<uint8_t> old = srv_sdb_1112_reply(reply.data(), static_cast<uint32_t>(reply.size()));
        rc = srv_sdb->ops.reply(r.lm, old.data(), old.size());
    } else {
        rc = srv_sdb->ops.reply(r.lm, reply.data(), reply.size());
    }
    if (rc != 0)
        STA(ACT, 0, "Unable to send reply message to Status API client.\n");
}

void srv_sdb_generic_ack(const sdb_req &r, uint32_t op, uint32_t status, uint32_t client_id)
{
    send_reply(r, sdbapi_encode_bare(op, client_id, status));
}

// The entry name of a request: 0 with *name set (null when absent), 6002
// when its offset or length leaves the data, 6011 when it does not end in
// its NUL.
int request_name(const sdb_req &r, const char **name)
{
    const uint8_t *p;
    uint32_t n;
    *name = nullptr;
    if (!sdbapi_part(r.m, r.len, SDBAPI_OFF_NAME_OFFSET, SDBAPI_OFF_NAME_LENGTH, &p, &n))
        return CL_SDB_E_PARAM;
    if (p == nullptr)
        return 0;
    if (p[n - 1] != 0)
        return CL_SDB_E_WRONG_NAME;
    *name = reinterpret_cast<const char *>(p);
    return 0;
}

// A name that must be there and not be empty.
int required_name(const sdb_req &r, const char **name)
{
    int rc = request_name(r, name);
    if (rc == 0 && (*name == nullptr || **name == 0))
        rc = CL_SDB_E_WRONG_NAME;
    return rc;
}

bool token_matches(const sdb_status &s, const uint8_t *token, uint32_t size)
{
    return s.token.size() == size && (size == 0 || memcmp(s.token.data(), token, size) == 0);
}

void log_token_mismatch(const sdb_status &s, uint32_t size)
{
    STA(CL_LOG_INTERNAL_ERROR, 0, "Presented access token size %u, entry's token size %u.\n", size,
        static_cast<unsigned>(s.token.size()));
}

// ---- create, delete, set

int srv_sdb_st_create_private(uint32_t client_id, uint32_t port, uint32_t type, const char *name,
                              const uint8_t *token, uint32_t token_size, uint32_t entry_flags)
{
    STA(ACT, 2, "srv_sdb_st_create_private: for type=%d, name=%s, flags=0x%x.\n", type, name,
        entry_flags);
    if (srv_sdb_find_st_info(type, name) != nullptr) {
        STA(ACT, 2, "This entry (type=%d,name=%s) already exists in srv_sdb_status_lst.\n", type, name);
        return EEXIST;
    }
    int rc = st_create(0, type, name);
    if (rc == EEXIST && srv_sdb_daemon_owned_type(type)) {
        STA(CL_LOG_EVENT, 0, "Refused client %u the creation of daemon status (type=%d,name=%s).\n",
            client_id, type, name);
        return EEXIST;
    }
    if (rc != 0 && rc != EEXIST) {
        STA(ACT, 0, "Failed to create status entry (type=%d,name=%s).\n", type, name);
        return rc;
    }
    sdb_status s{client_id, port, 0, 0, type, name, entry_flags, {}};
    if (token_size > 0)
        s.token.assign(token, token + token_size);
    srv_sdb->statuses.push_back(std::move(s));
    return 0;
}

int srv_sdb_st_delete_private(uint32_t type, const char *name, const uint8_t *token,
                              uint32_t token_size)
{
    STA(ACT, 2, "srv_sdb_st_delete_private:for type=%d,name=%s.\n", type, name);
    sdb_status *s = srv_sdb_find_st_info(type, name);
    if (s == nullptr) {
        STA(ACT, 0, "Entry(type=%d,name=%s) doesn't exist in client's list.\n", type, name);
        return ENOENT;
    }
    if (!token_matches(*s, token, token_size)) {
        STA(ACT, 0, "Invalid access token used to delete status database entry\n");
        log_token_mismatch(*s, token_size);
        return EACCES;
    }
    int rc = st_delete(0, type, name);
    if (rc != 0) {
        STA(ACT, 1, "Failed to delete status entry (type=%d,name=%s).\n", type, name);
        return rc;
    }
    // The callback records of the entry go when its delete events have
    // been passed on to their clients.
    srv_sdb->statuses.remove_if([&](const sdb_status &e) { return &e == s; });
    return 0;
}

uint32_t create_status(int rc)
{
    return rc == 0 ? 0 : rc == EEXIST ? CL_SDB_E_EXISTS : 6020;
}

// The name and token of a create or delete: 0, or 6002/6011.
int token_parts(const sdb_req &r, const char **name, const uint8_t **token, uint32_t *tlen)
{
    int rc = r.len < SDBAPI_TOKEN_REQ_LEN ? CL_SDB_E_PARAM : required_name(r, name);
    if (rc == 0 && !sdbapi_part(r.m, r.len, 36, 40, token, tlen))
        rc = CL_SDB_E_PARAM;
    return rc;
}

void srv_sdb_create(const sdb_req &r)
{
    const char *name;
    const uint8_t *token;
    uint32_t tlen;
    int rc = token_parts(r, &name, &token, &tlen);
    if (rc == 0) {
        STA(ACT, 2, "srv_sdb_create_status_private: Create status %d %s for client=%d.\n", r.type, name,
            r.client_id);
        rc = create_status(srv_sdb_st_create_private(r.client_id, r.port, r.type, name, token, tlen,
                                                     (r.flags & SDBAPI_FLAG_TRANSIENT) ? 2 : 1));
    }
    srv_sdb_generic_ack(r, SDBAPI_CREATE_ACK, rc, r.client_id);
}

void srv_sdb_delete_status(const sdb_req &r)
{
    const char *name;
    const uint8_t *token;
    uint32_t tlen;
    int rc = token_parts(r, &name, &token, &tlen);
    if (rc == 0) {
        STA(ACT, 2, "srv_sdb_delete_status: Delete status %d %s for client=%d.\n", r.type, name,
            r.client_id);
        rc = srv_sdb_st_delete_private(r.type, name, token, tlen);
        rc = rc == 0 ? 0 : rc == ENOENT ? CL_SDB_E_NO_ENTRY : rc == EACCES ? CL_SDB_E_TOKEN : 6021;
    }
    srv_sdb_generic_ack(r, SDBAPI_DELETE_ACK, rc, r.client_id);
}

// Checks the set words: 0 with name, token and value, else 6002/6011.
int set_parts(const sdb_req &r, const char **name, const uint8_t **token, uint32_t *tlen,
              const uint8_t **value, uint32_t *vlen)
{
    int rc = r.len < SDBAPI_SET_REQ_LEN ? CL_SDB_E_PARAM : required_name(r, name);
    if (rc == 0 && (!sdbapi_part(r.m, r.len, 36, 40, token, tlen) ||
                    !sdbapi_part(r.m, r.len, 44, 48, value, vlen)))
        rc = CL_SDB_E_PARAM;
    return rc;
}

uint32_t srv_sdb_set_status_private(const sdb_req &r, const char *name, const uint8_t *token,
                                    uint32_t tlen, const uint8_t *value, uint32_t vlen)
{
    STA(ACT, 2, "srv_sdb_set_status_private: Set status %d %s for client=%d (size %d)\n", r.type,
        name, r.client_id, vlen);
    sdb_status *s = srv_sdb_find_st_info(r.type, name);
    if (s == nullptr) {
        STA(ACT, 0, "Entry(type=%d,name=%s) doesn't exist in client's list.\n", r.type, name);
        return CL_SDB_E_NO_ENTRY;
    }
    if (!token_matches(*s, token, tlen)) {
        STA(ACT, 0, "Valid access token is required to set this status entry.\n");
        log_token_mismatch(*s, tlen);
        return CL_SDB_E_TOKEN;
    }
    if (st_set_status(0, r.type, name, vlen, value, 0, nullptr) != 0) {
        STA(ACT, 0, "Failed to set status for (type=%d,name=%s).\n", r.type, name);
        return 6023;
    }
    s->data_owner = r.port;
    s->data_flags = (r.flags & SDBAPI_FLAG_TRANSIENT) ? 2 : 1;
    return 0;
}

void srv_sdb_set_status(const sdb_req &r)
{
    const char *name;
    const uint8_t *token, *value;
    uint32_t tlen, vlen;
    int rc = set_parts(r, &name, &token, &tlen, &value, &vlen);
    if (rc == 0)
        rc = srv_sdb_set_status_private(r, name, token, tlen, value, vlen);
    srv_sdb_generic_ack(r, SDBAPI_SET_ACK, rc, r.client_id);
}

void srv_sdb_create_and_set(const sdb_req &r)
{
    const char *name;
    const uint8_t *token, *value;
    uint32_t tlen, vlen;
    int rc = set_parts(r, &name, &token, &tlen, &value, &vlen);
    if (rc == 0) {
        rc = srv_sdb_st_create_private(r.client_id, r.port, r.type, name, token, tlen,
                                       (r.flags & SDBAPI_FLAG_TRANSIENT) ? 2 : 1);
        if (rc == 0)
            rc = srv_sdb_set_status_private(r, name, token, tlen, value, vlen);
    }
    srv_sdb_generic_ack(r, SDBAPI_CREATE_AND_SET_ACK, rc, r.client_id);
}

// ---- get

void srv_sdb_get_status(const sdb_req &r)
{
    const char *name;
    int rc = required_name(r, &name);
    if (rc != 0) {
        srv_sdb_generic_ack(r, SDBAPI_GET_ACK, rc, r.client_id);
        return;
    }
    STA(ACT, 2, "srv_sdb_get_status: Get status %d %s for client=%d.\n", r.type, name, r.client_id);
    uint32_t vlen = 0, hlen = 0;
    void *value = nullptr, *history = nullptr;
    rc = st_get_status(0, r.type, name, &vlen, &value, &hlen, &history);
    if (rc != 0) {
        STA(ACT, rc == ENOENT ? 2 : 0, "Failed to get status entry (type=%d,name=%s): %s.\n", r.type,
            name, strerror(rc));
        srv_sdb_generic_ack(r, SDBAPI_GET_ACK, rc == ENOENT ? CL_SDB_E_NO_ENTRY : 6022, r.client_id);
        return;
    }
    STA(ACT, 2, "srv_sdb_get_status: Get status OK. Value size=%d.\n", vlen);
    std::vector<uint8_t> reply = sdbapi_encode_get_ack(r.client_id, 0, r.type, name, value, vlen);
    if (vlen == 0) // the value offset points just past the name
        hm_put_be32(&reply[36], static_cast<uint32_t>(reply.size()));
    st_free_status(&value, &history);
    STA(ACT, 2, "srv_sdb_get_status: Send out get status reply with status data.\n");
    send_reply(r, reply);
}

// ---- callbacks

void drop_cb_client(sdb_cb_record *rec, uint32_t port)
{
    rec->clients.remove_if([&](const sdb_cb_client &c) { return c.port == port; });
    std::erase(rec->initial_ports, port);
    if (rec->clients.empty())
        srv_sdb->callbacks.remove_if([&](const sdb_cb_record &c) { return &c == rec; });
}

void srv_sdb_set_callback(const sdb_req &r)
{
    const char *name = nullptr, *cname = nullptr;
    int rc = r.len < SDBAPI_SET_CB_REQ_LEN ? CL_SDB_E_PARAM : request_name(r, &name);
    bool all = (r.flags & SDBAPI_FLAG_ALL_NAMES) != 0;
    // The client name ends inside its field, which an old client's
    // request carries whole (64 bytes, whatever follows the name).
    const uint8_t *cpart = nullptr;
    uint32_t clen = 0;
    if (rc == 0 && (!sdbapi_part(r.m, r.len, 44, 48, &cpart, &clen) ||
                    (cpart != nullptr && memchr(cpart, 0, clen) == nullptr)))
        rc = CL_SDB_E_PARAM;
    cname = reinterpret_cast<const char *>(cpart);
    if (rc == 0 && !all && (name == nullptr || *name == 0))
        rc = CL_SDB_E_WRONG_NAME;
    if (rc != 0) {
        srv_sdb_generic_ack(r, SDBAPI_SET_CB_ACK, rc, r.client_id);
        return;
    }
    if (all)
        name = nullptr;
    uint32_t priority = r.word(36);
    int32_t timeout = static_cast<int32_t>(r.word(40));
    STA(ACT, 2, "sdb set callback %d %s at %d client=%d %d %s, version %d, flags 0x%x\n", r.type,
        name ? name : "<none>", priority, r.client_id, r.port, cname ? cname : "<none>", r.version,
        r.flags);
    if (all && timeout > 0) {
        STA(ACT, 0, "Cannot create synchronous all names callbacks.\n");
        srv_sdb_generic_ack(r, SDBAPI_SET_CB_ACK, CL_SDB_E_PARAM, r.client_id);
        return;
    }
    if (srv_sdb_find_cln_info(r.port) == nullptr) {
        STA(ACT, 0, "This client(%d) does not exist in the srv_sdb_client_lst.\n", r.client_id);
        srv_sdb_generic_ack(r, SDBAPI_SET_CB_ACK, CL_SDB_E_CLIENT_ID, r.client_id);
        return;
    }
    // Priority 0 means delivery with the level of 50, where no one waits.
    if (priority == 0 || timeout < 0)
        timeout = 0;
    sdb_cb_record *rec = srv_sdb_find_cb_info(r.type, name, priority);
    if (rec == nullptr) {
        srv_sdb->callbacks.push_back(
            sdb_cb_record{r.type, name ? name : "", priority, all ? SDBAPI_CB_ALL_NAMES : 0u, {}, {}});
        rec = &srv_sdb->callbacks.back();
    }
    bool added = false;
    if (srv_sdb_find_cb_cln_info(rec, r.port) == nullptr) {
        std::string cn = cname ? cname : "";
        if (cn.size() > SDB_CLIENT_NAME_MAX)
            cn.resize(SDB_CLIENT_NAME_MAX);
        rec->clients.push_back(sdb_cb_client{r.client_id, r.port, timeout, cn, r.version});
        added = true;
    }
    void *key = nullptr;
    uint32_t st_flags = ST_CALLBACK_DELETE_EVENTS;
    bool initial = false;
    if (r.version >= SDBAPI_CB_EXTRA_VERSION) {
        key = srv_sdb_port_key(r.port, all);
        initial = (r.flags & SDBAPI_FLAG_INITIAL_VALUE) != 0;
        if (initial)
            st_flags |= ST_CALLBACK_INITIAL_VALUE;
        if (all)
            st_flags |= ST_CALLBACK_ALL_NAMES;
    }
    STA(ACT, 2, "key %p, vers %d, flags 0x%x\n", key, r.version, st_flags);
    // The initial value is queued by the registration itself; note whom it
    // is for before it can arrive.
    if (initial)
        rec->initial_ports.push_back(r.port);
    rc = st_set_callback_e(0, r.type, name, priority ? priority : 50, key, srv_sdb->queue, st_flags);
    uint32_t status = 0;
    if (rc != 0) {
        STA(ACT, 0, "Failed to set callback for (type=%d,name=%s).\n", r.type, name ? name : "<none>");
        if (initial) {
            auto it = std::find(rec->initial_ports.rbegin(), rec->initial_ports.rend(), r.port);
            if (it != rec->initial_ports.rend())
                rec->initial_ports.erase(std::next(it).base());
        }
        if (added)
            drop_cb_client(rec, r.port);
        status = rc == ENOENT ? CL_SDB_E_NO_ENTRY : 6024;
    }
    srv_sdb_generic_ack(r, SDBAPI_SET_CB_ACK, status, r.client_id);
}

// The store removes the first of this queue's callbacks on an entry,
// whatever its priority; registering the remaining records again puts back
// one that went in place of the removed record's (a registration that
// exists only has its flags renewed).
void restore_entry_callbacks(uint32_t type, const char *name)
{
    for (const sdb_cb_record &rec : srv_sdb->callbacks) {
        if (rec.all_names() || rec.type != type || rec.name != name || rec.clients.empty())
            continue;
        const sdb_cb_client &first = rec.clients.front();
        void *key = first.version >= SDBAPI_CB_EXTRA_VERSION ? srv_sdb_port_key(first.port, false) : nullptr;
        st_set_callback_e(0, type, name, rec.priority ? rec.priority : 50, key, srv_sdb->queue,
                          ST_CALLBACK_DELETE_EVENTS);
    }
}

void srv_sdb_delete_callback(const sdb_req &r)
{
    const char *name = nullptr;
    int rc = r.len < SDBAPI_DEL_CB_REQ_LEN ? CL_SDB_E_PARAM : request_name(r, &name);
    bool all = (r.flags & SDBAPI_FLAG_ALL_NAMES) != 0;
    if (rc == 0 && !all && (name == nullptr || *name == 0))
        rc = CL_SDB_E_WRONG_NAME;
    if (rc != 0) {
        srv_sdb_generic_ack(r, SDBAPI_DEL_CB_ACK, rc, r.client_id);
        return;
    }
    if (all)
        name = nullptr;
    uint32_t priority = r.word(36);
    STA(ACT, 2, "sdb delete callback %d %s at %d client=%d\n", r.type, name ? name : "<none>", priority,
        r.client_id);
    sdb_cb_record *rec = srv_sdb_find_cb_info(r.type, name, priority);
    uint32_t status = 0;
    if (rec == nullptr) {
        STA(ACT, 0, "Entry (type=%d,name=%s) does not exist in callbk list.\n", r.type,
            name ? name : "<none>");
        status = CL_SDB_E_NO_ENTRY;
    } else if (srv_sdb_find_cb_cln_info(rec, r.port) == nullptr) {
        STA(ACT, 0, "This Client=%d did not register callbk for this entry.\n", r.client_id);
        status = CL_SDB_E_NO_CLIENT;
    } else {
        drop_cb_client(rec, r.port);
        if (srv_sdb_find_cb_info(r.type, name, priority) == nullptr) {
            // A record of 0 and one of 50 share the callback delivered at 50.
            uint32_t partner = priority == 0 ? 50 : priority == 50 ? 0 : UINT32_MAX;
            bool shared = partner != UINT32_MAX && srv_sdb_find_cb_info(r.type, name, partner) != nullptr;
            if (!shared) {
                uint32_t f = (r.version >= SDBAPI_CB_EXTRA_VERSION && all) ? ST_CALLBACK_ALL_NAMES : 0;
                if (st_delete_callback_e(0, r.type, name, srv_sdb->queue, f) != 0) {
                    STA(ACT, 0, "Failed to delete callback for (type=%d,name=%s).\n", r.type,
                        name ? name : "<none>");
                    status = 6025;
                } else if (!all) {
                    restore_entry_callbacks(r.type, name);
                }
            }
        }
    }
    srv_sdb_generic_ack(r, SDBAPI_DEL_CB_ACK, status, r.client_id);
}

// ---- lookup

void srv_sdb_lookup(const sdb_req &r)
{
    STA(ACT, 2, "srv_sdb_lookup: Status db lookup for client=%d.\n", r.client_id);
    cl_list requests;
    cl_list_init(&requests);
    int status = 0;
    uint32_t n = r.word(36), table = r.word(40);
    if (r.len < SDBAPI_LOOKUP_LEN || static_cast<uint64_t>(table) + 4ull * n > r.len) {
        STA(CL_LOG_EXTERNAL_ERROR, 0, "srv_sdb_lookup: offsets offset too large: %d vs %d\n", table,
            r.len);
        status = CL_SDB_E_PARAM;
    }
    for (uint32_t i = 0; status == 0 && i < n; i++) {
        uint32_t e = r.word(table + 4 * i);
        if (static_cast<uint64_t>(e) + SDBAPI_LOOKUP_REQ_ENTRY_LEN > r.len) {
            STA(CL_LOG_EXTERNAL_ERROR, 0, "srv_sdb_lookup: offsets offset too large: %d vs %d\n", e,
                r.len);
            status = CL_SDB_E_PARAM;
            break;
        }
        uint32_t noff = r.word(e), nlen = r.word(e + 4), type = r.word(e + 8), flags = r.word(e + 12);
        const char *name = nullptr;
        if (noff > 0) {
            if (nlen == 0 || static_cast<uint64_t>(noff) + nlen > r.len) {
                STA(CL_LOG_EXTERNAL_ERROR, 0,
                    "srv_sdb_lookup: name offset or length too large: %d, %d vs %d\n", noff, nlen, r.len);
                status = CL_SDB_E_PARAM;
                break;
            }
            if (r.m[noff + nlen - 1] != 0) {
                STA(CL_LOG_EXTERNAL_ERROR, 0, "srv_sdb_lookup: name not null terminated: %d, %d, %d, %c\n",
                    noff, nlen, r.len, r.m[noff + nlen - 1]);
                status = CL_SDB_E_WRONG_NAME;
                break;
            }
            name = reinterpret_cast<const char *>(r.m + noff);
        }
        STA(ACT, 4, "adding lookup %u, %d, %s, 0x%x, %p\n", 0u, type, name ? name : "<none>", flags,
            static_cast<const void *>(name));
        status = st_add_lookup_request(0, type, name, flags, &requests);
    }
    cl_list results;
    cl_list_init(&results);
    if (status == 0) {
        sdb_log_lookup_req_msg(nullptr, ACT, 4, r.m, r.len);
        status = st_private_lookup(&requests, &results);
    }
    if (status != 0) {
        st_free_lookup_requests(&requests);
        srv_sdb_generic_ack(r, SDBAPI_LOOKUP_ACK, status, r.client_id);
        return;
    }
    // Only entries with a value are reported.
    cl_list found;
    cl_list_init(&found);
    for (cl_list_node *p = results.first; p != nullptr; p = p->next) {
        st_entry *e = reinterpret_cast<st_lookup_result *>(p)->entry;
        if (e->value_size > 0)
            cl_sdb_add_result(&found, reinterpret_cast<st_lookup_result *>(p)->node_id, e->name, e->type,
                              e->change_time, e->value, e->value_size);
    }
    std::vector<uint8_t> reply = sdbapi_encode_lookup_ack(r.client_id, 0, SDBAPI_VERSION, &found);
    st_free_lookup_results(&results);
    st_free_lookup_requests(&requests);
    cl_sdb_free_lookup_results(&found);
    send_reply(r, reply);
}

// ---- clients

bool srv_sdb_connect(uint32_t client_id, uint32_t port, uint32_t version)
{
    STA(ACT, 2, "sdb connect to pid %d, port %d.\n", client_id, port);
    if (srv_sdb_find_cln_info(port) != nullptr) {
        STA(ACT, 0, "A client with this callbk port(%d) already exists.\n", port);
        return false;
    }
    STA(ACT, 3, "Add sdb client %d port %d.\n", client_id, port);
    srv_sdb->clients.push_back(sdb_client{client_id, port, version});
    if (srv_sdb->ops.port_bind_e(port, nullptr, srv_sdb->queue) != 0) {
        STA(ACT, 0, "Failed to bind with this client's cb port=%d.\n", port);
        srv_sdb->clients.pop_back();
        return false;
    }
    STA(ACT, 2, "Successful binding of callbk port %d (version=%d).\n", port, version);
    return true;
}

// ---- in-process create and delete

struct sdb_private_req {
    int kind; // 1 create, 2 delete
    uint32_t client_id;
    uint32_t type;
    char name[1024];
    std::vector<uint8_t> token;
    uint32_t flags;
    cl_event_queue *reply_queue;
};

void free_private_req(void *p)
{
    delete static_cast<sdb_private_req *>(p);
}

void srv_sdb_private_event_handler(sdb_private_req *req)
{
    STA(ACT, 2, "srv_sdb_private_event_handler: for type=%d, name=%s, flags=0x%x.\n", req->type, req->name,
        req->flags);
    int rc;
    if (req->kind == 1)
        rc = srv_sdb_st_create_private(req->client_id, 0, req->type, req->name, req->token.data(),
                                       static_cast<uint32_t>(req->token.size()), req->flags);
    else if (req->kind == 2)
        rc = srv_sdb_st_delete_private(req->type, req->name, req->token.data(),
                                       static_cast<uint32_t>(req->token.size()));
    else
        CL_CABORT(CL_MOD_STA, "Unexpected event type");
    auto *result = static_cast<int *>(hm_alloc(sizeof(int)));
    *result = rc;
    cl_enqueue_event(req->reply_queue, cl_create_event(CL_PRIVATE_EVENT, result, nullptr));
}

int private_request(int kind, uint32_t client_id, uint32_t type, const char *name, uint32_t token_size,
                    const void *token, uint32_t flags)
{
    auto *req = new sdb_private_req{kind, client_id, type, {}, {}, flags, nullptr};
    snprintf(req->name, sizeof req->name, "%s", name ? name : "");
    if (token != nullptr && token_size > 0)
        req->token.assign(static_cast<const uint8_t *>(token), static_cast<const uint8_t *>(token) + token_size);
    cl_event_queue *reply = cl_create_event_queue(kind == 1 ? "SDBAPI Create temporary" : "SDBAPI Delete temporary",
                                                  nullptr, CL_EVENT_QUEUE_LOW_PRIORITY);
    CL_CASSERT(nullptr, CL_MOD_STA, reply != nullptr);
    req->reply_queue = reply;
    cl_enqueue_event(srv_sdb->queue, cl_create_event(CL_PRIVATE_EVENT, req, free_private_req));
    cl_event *answer = cl_dequeue_event(reply);
    int rc = *static_cast<int *>(cl_get_event(answer));
    cl_delete_event(answer);
    cl_delete_event_queue(reply);
    return rc;
}

bool is_read_op(uint32_t op)
{
    return op == SDBAPI_GET_REQ || op == SDBAPI_LOOKUP_REQ;
}

void serve(sdb_req &r)
{
    uint32_t op = r.word(SDBAPI_OFF_OP);
    if (r.len < SDBAPI_HDR_LEN) {
        STA(CL_LOG_EXTERNAL_ERROR, 0, "Status database request of %u bytes refused\n", r.len);
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, CL_SDB_E_PARAM, 0);
        return;
    }
    uint32_t min_cast = r.word(SDBAPI_OFF_MIN_CAST_VERSION);
    if (min_cast > SDBAPI_VERSION) {
        STA(ACT, 0, "Status database cannot handle msg version %d\n", min_cast);
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, CL_SDB_E_VERSION, 0);
        return;
    }
    r.client_id = r.word(SDBAPI_OFF_CLIENT_ID);
    r.version = r.word(SDBAPI_OFF_VERSION);
    r.flags = r.word(SDBAPI_OFF_FLAGS);
    r.type = r.word(SDBAPI_OFF_TYPE);
    STA(ACT, 2, "sdb request %d on port %d\n", op, r.port);
    if (r.client_id == 0) {
        STA(ACT, 0, "Status database client did not identify itself\n");
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, CL_SDB_E_CLIENT_ID, 0);
        return;
    }
    bool read = is_read_op(op);
    if (!hm_sec_user_has_privilege(r.lm->user, r.lm->host, read ? HM_PRIVILEGE_MONITOR : HM_PRIVILEGE_ROOT)) {
        STA(CL_LOG_EVENT, 0,
            read ? "ERROR: User %s on node %s does not have monitor privileges on this cluster.  Denying Access.\n"
                 : "ERROR: User %s on node %s does not have root privileges on this cluster.  Denying Access.\n",
            r.lm->user, r.lm->host);
        STA(ACT, 3, "srv_sdb_services_requests - invalid permissions.\n");
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, CL_SDB_E_TOKEN, r.client_id);
        return;
    }
    if (srv_sdb_find_cln_info(r.port) == nullptr && !srv_sdb_connect(r.client_id, r.port, r.version)) {
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, 6028, r.client_id);
        return;
    }
    switch (op) {
    case SDBAPI_CREATE_REQ: srv_sdb_create(r); break;
    case SDBAPI_DELETE_REQ: srv_sdb_delete_status(r); break;
    case SDBAPI_GET_REQ: srv_sdb_get_status(r); break;
    case SDBAPI_SET_REQ: srv_sdb_set_status(r); break;
    case SDBAPI_SET_CB_REQ: srv_sdb_set_callback(r); break;
    case SDBAPI_DEL_CB_REQ: srv_sdb_delete_callback(r); break;
    case SDBAPI_LOOKUP_REQ: srv_sdb_lookup(r); break;
    case SDBAPI_CREATE_AND_SET_REQ: srv_sdb_create_and_set(r); break;
    default:
        STA(ACT, 0, "Unknown status database request (%d)\n", op);
        srv_sdb_generic_ack(r, SDBAPI_GENERIC_ACK, CL_SDB_E_OP, r.client_id);
    }
}

} // namespace

int srv_sdb_st_create(uint32_t client_id, uint32_t type, const char *name, uint32_t token_size,
                      const void *token, uint32_t flags)
{
    STA(ACT, 2, "srv_sdb_st_create: for type=%d, name=%s, flags=0x%x.\n", type, name, flags);
    return private_request(1, client_id, type, name, token_size, token, flags);
}

int srv_sdb_st_delete(uint32_t type, const char *name, uint32_t token_size, const void *token)
{
    STA(ACT, 2, "srv_sdb_st_delete: for type=%d, name=%s.\n", type, name);
    return private_request(2, 0, type, name, token_size, token, 0);
}

bool srv_sdb_daemon_owned_type(uint32_t type)
{
    switch (type) {
    case ST_CLUSTER:
    case ST_PACKAGE:
    case ST_QUORUM_SERVER:
    case ST_LOCK_LUN:
    case ST_LOCK_DISK1:
    case ST_LOCK_DISK2:
    case ST_PKG_DEPENDENCY:
        return true;
    default:
        return false;
    }
}

sdb_client *srv_sdb_find_cln_info(uint32_t port)
{
    for (sdb_client &c : srv_sdb->clients)
        if (c.port == port)
            return &c;
    return nullptr;
}

sdb_cb_record *srv_sdb_find_cb_info(uint32_t type, const char *name, uint32_t priority)
{
    bool all = name == nullptr || *name == 0;
    for (sdb_cb_record &c : srv_sdb->callbacks)
        if (c.type == type && c.priority == priority && c.all_names() == all && (all || c.name == name))
            return &c;
    return nullptr;
}

sdb_cb_client *srv_sdb_find_cb_cln_info(sdb_cb_record *record, uint32_t port)
{
    for (sdb_cb_client &c : record->clients)
        if (c.port == port)
            return &c;
    return nullptr;
}

sdb_status *srv_sdb_find_st_info(uint32_t type, const char *name)
{
    for (sdb_status &s : srv_sdb->statuses)
        if (s.type == type && s.name == name)
            return &s;
    return nullptr;
}

void srv_sdb_start(cl_event_queue *queue, const srv_sdb_ops *ops)
{
    delete srv_sdb;
    srv_sdb = new sdb_server;
    srv_sdb->queue = queue;
    srv_sdb->ops = *ops;
    STA(ACT, 2, "Initialized srv_sdb_client_lst.\n");
    STA(ACT, 2, "Initialized srv_sdb_callbk_lst.\n");
    STA(ACT, 2, "Initialized srv_sdb_status_lst.\n");
}

void srv_sdb_stop(void)
{
    if (srv_sdb == nullptr)
        return;
    srv_sdb_drop_sync_changes();
    delete srv_sdb;
    srv_sdb = nullptr;
}

cl_event_queue *srv_sdb_queue(void)
{
    return srv_sdb ? srv_sdb->queue : nullptr;
}

void srv_sdb_services_requests(cl_local_msg *msg)
{
    sdb_req r{msg, msg->data, msg->data_length, false, 0, msg->port, 0, 0, 0};
    std::vector<uint8_t> converted;
    if (sdbapi_word(r.m, r.len, SDBAPI_OFF_VERSION) == SDBAPI_VERSION_1112) {
        converted = srv_sdb_convert_1112_msg(r.m, r.len);
        if (converted.empty()) {
            srv_sdb->ops.disconnect(msg->port);
            srv_sdb->ops.free_msg(&msg);
            return;
        }
        r.m = converted.data();
        r.len = static_cast<uint32_t>(converted.size());
        r.old = true;
    }
    serve(r);
    srv_sdb->ops.free_msg(&msg);
}

void srv_sdb_handle_client_port_close(uint32_t port)
{
    STA(ACT, 2, "sdb Port=%d is gone.\n", port);
    srv_sdb->clients.remove_if([&](const sdb_client &c) {
        if (c.port == port)
            STA(ACT, 2, "remove sdb client %d port %d\n", c.client_id, port);
        return c.port == port;
    });
    for (sdb_cb_record &rec : srv_sdb->callbacks) {
        for (const sdb_cb_client &c : rec.clients)
            if (c.port == port)
                STA(ACT, 2, "Remove sdb callback %d %s at %u client %d, port %d.\n", rec.type,
                    rec.all_names() ? "<none>" : rec.name.c_str(), rec.priority, c.client_id, port);
        rec.clients.remove_if([&](const sdb_cb_client &c) { return c.port == port; });
        std::erase(rec.initial_ports, port);
    }
    srv_sdb->callbacks.remove_if([](const sdb_cb_record &c) { return c.clients.empty(); });

    for (auto it = srv_sdb->statuses.begin(); it != srv_sdb->statuses.end();) {
        sdb_status &s = *it;
        bool owner = s.data_owner == port;
        // An entry never set is its creator's to clean up.
        bool unset_creator = s.data_owner == 0 && s.creator_port == port;
        if (!owner && !unset_creator) {
            ++it;
            continue;
        }
        if (owner) {
            STA(ACT, 2, "sdb entry (type=%d,name=%s) data owned by client %d port %d.\n", s.type,
                s.name.c_str(), s.client_id, port);
            if (s.data_flags == 1) {
                STA(ACT, 2, "Status data is permanent, do not remove the data.\n");
            } else {
                STA(ACT, 2, "Status data is transient, remove the data.\n");
                if (st_set_status(0, s.type, s.name.c_str(), 0, nullptr, 0, nullptr) != 0)
                    STA(CL_LOG_INTERNAL_ERROR, 0, "set status for type=%d,name=%s failed.\n", s.type,
                        s.name.c_str());
            }
        }
        STA(ACT, 2, "Entry (type=%d,name=%s) is created by this cln=%d.\n", s.type, s.name.c_str(),
            s.client_id);
        if (s.entry_flags == 1) {
            STA(ACT, 2, "Entry is permanent, do not remove the entry.\n");
            ++it;
            continue;
        }
        STA(ACT, 2, "Entry is transient, remove the entry.\n");
        if (st_delete(0, s.type, s.name.c_str()) != 0)
            STA(CL_LOG_INTERNAL_ERROR, 0, "Failed to delete status type=%d name=%s.\n", s.type,
                s.name.c_str());
        STA(ACT, 2, "Delete entry from srv_sdb_status_lst.\n");
        it = srv_sdb->statuses.erase(it);
    }
}

void srv_sdb_event_handler(cl_event *event)
{
    void *data = cl_get_event(event);
    switch (cl_get_event_type(event)) {
    case CL_LOCAL_MSG_EVENT:
        cl_set_event(event, nullptr, nullptr);
        cl_delete_event(event);
        srv_sdb_services_requests(static_cast<cl_local_msg *>(data));
        return;
    case CL_STATUS_EVENT:
        cl_set_event(event, nullptr, nullptr);
        cl_delete_event(event);
        srv_sdb_process_callbacks(static_cast<st_request *>(data));
        return;
    case CL_LOCAL_REPLY_EVENT: {
        auto *rep = static_cast<cl_local_reply *>(data);
        cl_local_msg *reply = rep->reply;
        rep->reply = nullptr;
        srv_sdb_sync_reply(rep->key, rep->status, reply);
        cl_delete_event(event);
        return;
    }
    case CL_LOCAL_COMM_EVENT:
        srv_sdb_handle_client_port_close(static_cast<cl_local_comm *>(data)->port);
        cl_delete_event(event);
        return;
    case CL_PRIVATE_EVENT:
        srv_sdb_private_event_handler(static_cast<sdb_private_req *>(data));
        cl_delete_event(event);
        return;
    default:
        CL_CABORT(CL_MOD_STA, "Unexpected event type");
    }
}

void srv_sdb_print_info(void)
{
    STA(ACT, 4, "Printing out the srv_sdb_client_lst:\n");
    if (srv_sdb->clients.empty())
        STA(ACT, 4, "  srv_sdb_client_lst is empty.\n");
    for (const sdb_client &c : srv_sdb->clients)
        STA(ACT, 4, "  client id=%d,client_callbk_port=%d.\n", c.client_id, c.port);
    STA(ACT, 4, "Printing out the srv_sdb_callbk_lst:\n");
    if (srv_sdb->callbacks.empty())
        STA(ACT, 4, "  srv_sdb_callbk_lst is empty.\n");
    for (const sdb_cb_record &rec : srv_sdb->callbacks) {
        STA(ACT, 4, "  sdb_type=%d,sdb_name=%s,sdb_prio=%d,flags=0x%x.\n", rec.type,
            rec.all_names() ? "<none>" : rec.name.c_str(), rec.priority, rec.flags);
        if (rec.clients.empty())
            STA(ACT, 4, "  ->srv_sdb_callbk_lst->clients is empty.\n");
        for (const sdb_cb_client &c : rec.clients)
            STA(ACT, 4, "  ->client_id=%d,client_callback_port=%d.\n", c.client_id, c.port);
    }
    STA(ACT, 4, "Printing out the srv_sdb_status_lst:\n");
    if (srv_sdb->statuses.empty())
        STA(ACT, 4, "  srv_sdb_status_lst is empty.\n");
    for (const sdb_status &s : srv_sdb->statuses) {
        STA(ACT, 4, "  client_id=%d,data_owner=%d,data_transient_flag=0x%x.\n", s.client_id,
            s.data_owner, s.data_flags);
        STA(ACT, 4, "  sdb_type=%d,sdb_name=%s,flags=0x%x,access_token_size=%d.\n", s.type,
            s.name.c_str(), s.entry_flags, static_cast<int>(s.token.size()));
    }
}
