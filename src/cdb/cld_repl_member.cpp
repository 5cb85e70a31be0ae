// The member side: carries the coordinator's requests out on this node's
// database and answers them.
//
// Every acknowledged commit is on this node's disk: the prepare writes the
// image the commit will leave to the device as the database file's staged
// copy (a node that cannot write it fails the prepare, naming itself, and
// the transaction rolls back everywhere); the commit hands the image to the
// file-assist link, which has hxfiled write the file (or, without hxfiled,
// exchanges the staged copy with the file), flushed with its directory,
// while this node answers the commit; the messages that follow (the clear
// that precedes the client's answer among them) wait until the file is in
// place. The rollback removes the staged copy.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "cdb/cdb_engine.h"
#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_image.h"
#include "cdb/cld_repl_core.h"
#include "cdb/cld_repl_layer.h"
#include "cdb/cld_repl_msg.h"
#include "cdb/cld_repl_trans.h"
#include "cdb/cl_config.h"
#include "config/model/cf_globals.h"
#include "dfa/dfa.h"
#include "gmsg/gmsg.h"
#include "utils/core/cl_chain.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

#define CLOG(cat, level, ...) cl_clog(nullptr, (cat), (level), CL_MOD_CDB, __VA_ARGS__)
#define ALOG(level, ...) CLOG(CL_LOG_ACTION, (level), __VA_ARGS__)

cdb_member_state member_state = {cdb_trans_id{}, CDB_DB_NO_TRANS, 0, 0, 0, nullptr, 0, 0, 0, 0, 0, 1, 0};

namespace {

// Why this node failed its last prepare, when the reason is its own (the
// database file could not be written); sent with the prepare reply.
std::string prepare_failure_text;
// The last commit's file did not reach the disk; the clear reply says so.
bool image_unwritten;
// The image staged at the prepare, which the commit installs (hm_alloc).
void *staged_image;
size_t staged_length;
// An install runs: the messages that came meanwhile, and a resume asked
// for meanwhile, wait for its end.
bool install_running;
std::deque<cl_comm_msg_t *> held;
bool resume_held;

const uint32_t NO_DATA_VERSION = 0xFFFFFFFFu; // nothing committed yet

struct id_text {
    char s[CDB_TRANS_ID_TEXT_SIZE];
    explicit id_text(const cdb_trans_id &id) { cdb_trans_id_string(&id, s, sizeof s); }
    operator const char *() const { return s; }
};

void free_msg(cl_comm_msg_t *msg)
{
    cl_comm_free(&msg, 1);
}

void set_current(uint32_t s)
{
    member_state.current_msg_state = s;
    ALOG(3, "(M) transaction %s\n", cdb_trans_state_to_string(s));
}

void set_reported(uint32_t s)
{
    member_state.reported_msg_state = s;
    ALOG(3, "(MC) transaction %s\n", cdb_trans_state_to_string(s));
}

void stop_node(const char *reason)
{
    cdb_kill(bc_local_node_id, 0, reason);
}

void drop_kept_request()
{
    if (member_state.inflight_request)
        free_msg(member_state.inflight_request);
    member_state.inflight_request = nullptr;
}

void drop_staged_image()
{
    hm_free(staged_image);
    staged_image = nullptr;
    staged_length = 0;
}

void keep_request(cl_comm_msg_t *msg, bool prepare)
{
    if (member_state.inflight_request != msg)
        drop_kept_request();
    member_state.inflight_request = msg;
    member_state.inflight_is_prepare = prepare;
}

// The text that goes with a reply of this type in the current state.
const char *reply_text(uint32_t type)
{
    if (type == CDB_PREPARE_REP && member_state.last_status != 0 && !prepare_failure_text.empty())
        return prepare_failure_text.c_str();
    return nullptr;
}

// The status of a clear reply: 0, or the warning that the committed
// file is not on this node's disk.
int32_t clear_status()
{
    return image_unwritten && member_state.previous_msg_state == CDB_DB_TRANS_COMMITTED ? CDB_E_FILE_NOT_WRITTEN : 0;
}

// The reply of a finished step: to the kept request when it was required,
// else to the coordinator; held back during a reformation.
void reply_step(uint32_t type, const char *name, const cl_comm_msg_t *request, bool required)
{
    if (!required && member_state.reform_suspended) {
        ALOG(2, "Reform suspended, unable to send reply to coordinator.\n");
        member_state.coordinator_stale = 1;
        return;
    }
    id_text t(member_state.trans_id);
    send_cdb_trans_reply(required ? request : nullptr, type, &member_state.trans_id, member_state.last_status,
                         reply_text(type), name, t);
    member_state.coordinator_stale = 0;
    set_reported(member_state.current_msg_state);
}

void ignore(const cl_comm_msg_t *msg, const char *what)
{
    ALOG(0, "%s from node %u in member state %s is not allowed: ignored\n", what, msg->node_id,
         cdb_trans_state_to_string(member_state.current_msg_state));
}

// --- begin ------------------------------------------------------------------

void begin_req(cl_comm_msg_t *msg)
{
    cdb_begin_req_msg m;
    cdb_decode_begin_req(msg->data, msg->data_length, &m);
    bool required = m.flags & CDB_REQ_REQUIRED;
    id_text t(m.id);
    ALOG(2, "Received %sCDB_BEGIN_REQ for transaction %s\n", required ? "required " : "", (const char *)t);
    uint32_t s = member_state.current_msg_state;
    bool answered_by_state =
        required && (s == CDB_DB_TRANS_BEGINNING || s == CDB_DB_TRANS_BEGIN_FAILED || s == CDB_DB_TRANS_BEGUN);
    if (!answered_by_state && s != CDB_DB_NO_TRANS) {
        ignore(msg, "CDB_BEGIN_REQ");
        free_msg(msg);
        return;
    }
    keep_request(msg, false);
    member_state.begin_originating_node = m.originating_node;
    if (required) {
        member_state.required = 1;
        if (s == CDB_DB_TRANS_BEGINNING)
            return;
        if (s == CDB_DB_TRANS_BEGIN_FAILED) {
            ALOG(0, "This node is unable to begin a required configuration operation.  It will exit to preserve "
                    "data integrity.\n");
            stop_node("Unable to begin required configuration operation");
            return;
        }
        if (s == CDB_DB_TRANS_BEGUN) {
            send_cdb_trans_reply(msg, CDB_BEGIN_REP, &member_state.trans_id, member_state.last_status, nullptr,
                                 "CDB_BEGIN_REP", t);
            member_state.coordinator_stale = 0;
            set_reported(CDB_DB_TRANS_BEGUN);
            return;
        }
    }
    set_current(CDB_DB_TRANS_BEGINNING);
    member_state.last_status = 0;
    prepare_failure_text.clear();
    image_unwritten = false;
    member_state.trans_id = m.id;
    member_state.previous_msg_state = CDB_DB_NO_TRANS;
    int rc;
    if (!required && member_state.awaiting_first_reform) {
        member_state.required = 0;
        ALOG(0, "Unable to accept configuration transaction until after the first cluster reformation.\n");
        rc = EBUSY;
    } else {
        if (!required)
            member_state.required = 0;
        cdb_trans *engine = nullptr;
        cl_rw_lock_write(cdb_db_lock);
        rc = cdb_db_begin_transaction(&m.id, &engine, nullptr);
        cl_rw_lock_unlock(cdb_db_lock);
    }
    if (rc != 0)
        CLOG(CL_LOG_EXTERNAL_ERROR, 3, "Unexpected error of %d returned from cdb_db_begin_transaction.\n", rc);
    member_state.last_status = rc;
    if (required && rc != 0) {
        ALOG(0, "This node is unable to begin a required configuration operation.  It will exit to preserve data "
                "integrity.\n");
        stop_node("Unable to begin required configuration operation");
        return;
    }
    set_current(rc ? CDB_DB_TRANS_BEGIN_FAILED : CDB_DB_TRANS_BEGUN);
    reply_step(CDB_BEGIN_REP, "CDB_BEGIN_REP", msg, required);
}

// --- prepare ------------------------------------------------------------------

void prepare_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *t = static_cast<cdb_trans *>(data);
    cl_chain_set_flag(chain, 0);
    cdb_db_prepare_e(t, chain, link);
}

// The image of the database as the prepared transaction's commit will
// leave it; the caller holds cdb_db_lock for writing.
void committed_image(void **image, size_t *len)
{
    cdb_trans *engine = cdb_lookup_trans(&db_transactions, &member_state.trans_id);
    if (!engine || cdb_db_mem_to_flat_committed(engine, cdb_next_data_version, image, len, nullptr) != 0)
        CL_CABORT(CL_MOD_CDB, "Unable to create CDB flat file");
}

// Puts the image on disk as the file's staged copy: 0, or the error that
// fails the prepare, with the text that names this node.
int stage_image(const void *image, size_t len)
{
    if (dfa_stage(binary_cdb_file, image, len, 0100600) == 0)
        return 0;
    int e = errno;
    char node[32];
    snprintf(node, sizeof node, "%u", bc_local_node_id);
    char text[CDB_FILE_PATH_MAX + 256];
    snprintf(text, sizeof text, "Unable to write the configuration database file %s on node %s: %s",
             binary_cdb_file, bc_local_node_name && *bc_local_node_name ? bc_local_node_name : node, strerror(e));
    CLOG(CL_LOG_EXTERNAL_ERROR, 0, "%s\n", text);
    prepare_failure_text = text;
    // Never one of the codes that mean "try again after the reformation".
    return e == 0 || e == ENOTCONN || e == ECONNABORTED || e == ETXTBSY ? EIO : e;
}

void prepare_post(cl_chain *chain, cl_chain_link *link, void *)
{
    int status = cl_chain_get_previous_link_return_code(chain);
    id_text t(member_state.trans_id);
    void *image = nullptr;
    size_t len = 0;
    if (status == 0)
        committed_image(&image, &len);
    cl_rw_lock_unlock(cdb_db_lock);
    prepare_failure_text.clear();
    drop_staged_image();
    if (image != nullptr) {
        status = stage_image(image, len);
        if (status == 0) {
            staged_image = image;
            staged_length = len;
        } else {
            hm_free(image);
        }
    }
    ALOG(2, "Online configuration prepare for transaction %s completed with status of %d\n", (const char *)t, status);
    member_state.last_status = status;
    if (member_state.required && status != 0) {
        ALOG(0, "This node is unable to prepare a required configuration operation.  It will exit to preserve "
                "data integrity.\n");
        stop_node("Unable to prepare required configuration operation");
        cl_chain_link_done(chain, link);
        return;
    }
    set_current(status ? CDB_DB_TRANS_PREPARE_FAILED : CDB_DB_TRANS_PREPARED);
    // A repeated request kept meanwhile is the one a required reply answers.
    reply_step(CDB_PREPARE_REP, "CDB_PREPARE_REP", member_state.inflight_request, member_state.required);
    cl_chain_link_done(chain, link);
}

int chain_done(cl_chain *chain, void *, int *, uint32_t)
{
    cl_delete_chain(chain);
    return 0;
}

// The sender of a prepare this node cannot take is killed; this node goes on.
void refuse_prepare(cl_comm_msg_t *msg, const char *why)
{
    CLOG(CL_LOG_EXTERNAL_ERROR, 0, "Received %s in Prepare request from configuration coordinator %u\n", why,
         msg->node_id);
    cdb_kill(msg->node_id, 1, "Configuration coordinator sent 0 length transaction in Prepare request");
    free_msg(msg);
}

void prepare_req(cl_comm_msg_t *msg)
{
    cdb_prepare_req_msg m;
    cdb_decode_prepare_req(msg->data, msg->data_length, &m);
    if (m.descriptor.size() < sizeof(cdb_trans_id)) {
        refuse_prepare(msg, m.descriptor.empty() ? "0 length transaction" : "a transaction without its id");
        return;
    }
    cdb_trans_id id;
    memcpy(&id, m.descriptor.data(), sizeof id);
    bool required = m.flags & CDB_REQ_REQUIRED;
    id_text t(id);
    ALOG(2, "Received %sCDB_PREPARE_REQ for transaction %s\n", required ? "required " : "", (const char *)t);
    uint32_t s = member_state.current_msg_state;
    if (s == CDB_DB_TRANS_PREPARING) {
        // The running prepare answers; a required one answers this request.
        keep_request(msg, true);
        if (required)
            member_state.required = 1;
        return;
    }
    if (required && (s == CDB_DB_TRANS_PREPARE_FAILED || s == CDB_DB_TRANS_PREPARED)) {
        keep_request(msg, true);
        member_state.required = 1;
        if (s == CDB_DB_TRANS_PREPARE_FAILED) {
            ALOG(0, "This node is unable to prepare a required configuration operation.  It will exit to preserve "
                    "data integrity.\n");
            stop_node("Unable to prepare required configuration operation");
            return;
        }
        send_cdb_trans_reply(msg, CDB_PREPARE_REP, &member_state.trans_id, member_state.last_status, nullptr,
                             "CDB_PREPARE_REP", t);
        member_state.coordinator_stale = 0;
        set_reported(CDB_DB_TRANS_PREPARED);
        return;
    }
    if (s != CDB_DB_TRANS_BEGUN || memcmp(&id, &member_state.trans_id, sizeof id) != 0) {
        ignore(msg, "CDB_PREPARE_REQ");
        free_msg(msg);
        return;
    }
    cl_rw_lock_write(cdb_db_lock);
    cdb_trans *engine = cdb_lookup_trans(&db_transactions, &id);
    if (!engine || engine->state != CDB_DB_TRANS_BEGUN) {
        cl_rw_lock_unlock(cdb_db_lock);
        ignore(msg, "CDB_PREPARE_REQ");
        free_msg(msg);
        return;
    }
    if (cdb_descriptor_to_trans(m.descriptor.data(), m.descriptor.size(), engine, nullptr) != 0) {
        cl_rw_lock_unlock(cdb_db_lock);
        refuse_prepare(msg, "an unreadable transaction");
        return;
    }
    keep_request(msg, true);
    member_state.required = required;
    set_current(CDB_DB_TRANS_PREPARING);
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    if (cdb_next_data_version != 0)
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Next data version %u was still reserved\n", cdb_next_data_version);
    cdb_next_data_version = cdb_data_version == NO_DATA_VERSION ? 1 : cdb_data_version + 1;
    // Readers of the data version hold the database for reading before the
    // mutex: let them in while the mutex goes.
    cl_rw_lock_writetointent(cdb_db_lock);
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    cl_rw_lock_intenttowrite(cdb_db_lock);

    cl_chain *chain = cl_create_chain("cdb_member_prepare_req_msg");
    cl_chain_add_link(chain, "member prepare req msg pre db prepare", prepare_pre, nullptr, engine);
    cl_chain_add_link(chain, "member prepare req msg post db prepare", prepare_post, nullptr, nullptr);
    cl_chain_start(chain, chain_done, nullptr);
}

// --- commit and rollback -------------------------------------------------------

uint32_t expected_next_version()
{
    return cdb_data_version == NO_DATA_VERSION ? 1 : cdb_data_version + 1;
}

cdb_trans_id id_of(const cl_comm_msg_t *msg)
{
    cdb_id_msg m;
    cdb_decode_id_msg(msg->data, msg->data_length, &m);
    return m.id;
}

void commit_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    cdb_trans_id id = id_of(static_cast<cl_comm_msg_t *>(data));
    ALOG(2, "Received CDB_COMMIT_REQ for transaction %s\n", (const char *)id_text(id));
    set_current(CDB_DB_TRANS_COMMITTING);
    cl_rw_lock_write(cdb_db_lock);
    cdb_image_commit_begins();
    cdb_db_commit_e(&id, chain, link);
}

// The install of the copy staged at the prepare failed (the staged copy
// is gone, the exchange or the flush failed): the committed database is
// written whole once more; a file that still lacks the commit makes the
// clear reply say so.
void rewrite_whole_image()
{
    cl_rw_lock_intent(cdb_db_lock);
    void *image = nullptr;
    size_t len = 0;
    if (cdb_db_mem_to_flat(&image, &len, nullptr) != 0)
        CL_CABORT(CL_MOD_CDB, "Unable to create CDB flat file");
    cl_rw_lock_unlock(cdb_db_lock);
    if (dfa_stage(binary_cdb_file, image, len, 0100600) != 0 || dfa_install(binary_cdb_file) != 0) {
        ALOG(0, "Failed to write binary configuration file to disk.\n");
        image_unwritten = true;
    }
    hm_free(image);
}

void dispatch(cl_comm_msg_t *msg);
void resume_now();

// The install of the last commit ended: a failure writes the file once
// more; then what waited for it goes on, in order, until the next install.
void install_done(int result, int error)
{
    install_running = false;
    if (result != 0) {
        CLOG(CL_LOG_EXTERNAL_ERROR, 0, "Unable to install the configuration database file %s: %s\n",
             binary_cdb_file, strerror(error));
        rewrite_whole_image();
    }
    if (resume_held) {
        resume_held = false;
        resume_now();
    }
    while (!install_running && !held.empty()) {
        cl_comm_msg_t *msg = held.front();
        held.pop_front();
        dispatch(msg);
    }
}

// The image staged at the prepare replaces the file through the file
// link while this node answers the commit: the coordinator answers the
// client only after every clear reply, and this node takes its next
// message (the clear among them) only once the file is in place.
void start_install()
{
    if (staged_image == nullptr) {
        rewrite_whole_image();
        return;
    }
    if (dfa_install_start(binary_cdb_file, staged_image, staged_length, 0100600, install_done) != 0) {
        if (dfa_install(binary_cdb_file) != 0)
            rewrite_whole_image();
        drop_staged_image();
        return;
    }
    staged_image = nullptr;
    staged_length = 0;
    install_running = true;
}

void commit_post(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *msg = static_cast<cl_comm_msg_t *>(data);
    int status = cl_chain_get_previous_link_return_code(chain);
    ALOG(2, "Online configuration commit for transaction %s has completed with status=%d.\n",
         (const char *)id_text(member_state.trans_id), status);
    if (status != 0)
        CL_CABORT(CL_MOD_CDB, "Transaction commit failed");
    cdb_image_committed();
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    if (cdb_next_data_version != expected_next_version())
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Next data version %u does not follow %u\n", cdb_next_data_version,
             cdb_data_version);
    cdb_data_version = expected_next_version();
    ALOG(3, "cdb_member_msg - cdb_data_version is now %d.\n", int(cdb_data_version));
    cl_rw_lock_unlock(cdb_db_lock);
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    set_current(CDB_DB_TRANS_COMMITTED);
    member_state.last_status = 0;
    start_install();
    reply_step(CDB_COMMIT_REP, "CDB_COMMIT_REP", nullptr, false);
    free_msg(msg);
    cl_chain_link_done(chain, link);
}

void rollback_pre(cl_chain *chain, cl_chain_link *link, void *data)
{
    cdb_trans_id id = id_of(static_cast<cl_comm_msg_t *>(data));
    ALOG(2, "Received CDB_ROLLBACK_REQ for transaction %s\n", (const char *)id_text(id));
    set_current(CDB_DB_TRANS_ABORTING);
    cl_rw_lock_write(cdb_db_lock);
    cdb_db_rollback_e(&id, chain, link);
}

void rollback_post(cl_chain *chain, cl_chain_link *link, void *data)
{
    auto *msg = static_cast<cl_comm_msg_t *>(data);
    int status = cl_chain_get_previous_link_return_code(chain);
    ALOG(2, "Online configuration rollback for transaction %s has completed with status=%d.\n",
         (const char *)id_text(member_state.trans_id), status);
    if (status != 0)
        CL_CABORT(CL_MOD_CDB, "Transaction abort failed");
    cdb_image_forget_pending();
    cl_rw_lock_unlock(cdb_db_lock);
    drop_staged_image();
    dfa_discard(binary_cdb_file);
    set_current(CDB_DB_TRANS_ABORTED);
    // The failure that led here is reported again as the rollback's status.
    int32_t kept = member_state.last_status;
    member_state.last_status = 0;
    reply_step(CDB_ROLLBACK_REP, "CDB_ROLLBACK_REP", nullptr, false);
    member_state.last_status = kept;
    free_msg(msg);
    cl_chain_link_done(chain, link);
}

void finish_req(cl_comm_msg_t *msg, bool commit)
{
    uint32_t s = member_state.current_msg_state;
    cdb_trans_id id = id_of(msg);
    bool ok = memcmp(&id, &member_state.trans_id, sizeof id) == 0 &&
              (s == CDB_DB_TRANS_PREPARED || (!commit && s == CDB_DB_TRANS_PREPARE_FAILED));
    if (!ok) {
        ignore(msg, commit ? "CDB_COMMIT_REQ" : "CDB_ROLLBACK_REQ");
        free_msg(msg);
        return;
    }
    cl_chain *chain = cl_create_chain(commit ? "cdb_member_commit_req_msg" : "cdb_member_rollback_req_msg");
    if (commit) {
        cl_chain_add_link(chain, "member commit req msg pre db commit", commit_pre, nullptr, msg);
        cl_chain_add_link(chain, "member commit req msg post db commit", commit_post, nullptr, msg);
    } else {
        cl_chain_add_link(chain, "member rollback req msg pre db rollback", rollback_pre, nullptr, msg);
        cl_chain_add_link(chain, "member rollback req msg post db rollback", rollback_post, nullptr, msg);
    }
    cl_chain_start(chain, chain_done, nullptr);
}

// --- clear ----------------------------------------------------------------------

void clear_req(cl_comm_msg_t *msg)
{
    cdb_trans_id id = id_of(msg);
    ALOG(2, "Received CDB_CLEAR_REQ for transaction %s\n", (const char *)id_text(id));
    uint32_t s = member_state.current_msg_state;
    if (memcmp(&id, &member_state.trans_id, sizeof id) != 0 ||
        !(s == CDB_DB_TRANS_BEGUN || s == CDB_DB_TRANS_BEGIN_FAILED || s == CDB_DB_TRANS_COMMITTED ||
          s == CDB_DB_TRANS_ABORTED)) {
        ignore(msg, "CDB_CLEAR_REQ");
        free_msg(msg);
        return;
    }
    member_state.previous_msg_state = s;
    set_current(CDB_DB_TRANS_CLEARING);
    cl_rw_lock_write(cdb_db_lock);
    cdb_trans *engine = cdb_lookup_trans(&db_transactions, &id);
    if (engine && engine->state != CDB_DB_TRANS_CLEARED && cdb_db_clear(&id, nullptr) != 0)
        CL_CABORT(CL_MOD_CDB, "Transaction clear failed");
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    cl_rw_lock_unlock(cdb_db_lock);
    cdb_next_data_version = 0;
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    set_current(CDB_DB_TRANS_CLEARED);
    drop_kept_request();
    member_state.required = 0;
    member_state.begin_originating_node = 0;
    member_state.inflight_is_prepare = 0;
    if (member_state.reform_suspended) {
        ALOG(2, "Reform suspended, unable to send reply to coordinator.\n");
        member_state.coordinator_stale = 1;
    } else {
        send_cdb_trans_reply(nullptr, CDB_CLEAR_REP, &id, clear_status(), nullptr, "CDB_CLEAR_REP", id_text(id));
        set_current(CDB_DB_NO_TRANS);
        member_state.coordinator_stale = 0;
        set_reported(CDB_DB_NO_TRANS);
    }
    free_msg(msg);
}

// --- in-flight ------------------------------------------------------------------

void inflight_req(cl_comm_msg_t *msg)
{
    cdb_msg_hdr h{};
    cdb_decode_header(msg->data, msg->data_length, &h);
    ALOG(2, "Received CDB_INFLIGHT_REQ\n");
    if (!member_state.reform_suspended) {
        ignore(msg, "CDB_INFLIGHT_REQ");
        free_msg(msg);
        return;
    }
    hm_thread_mutex_lock(&cdb_misc_info_lock);
    cdb_inflight_reply_msg r{};
    r.hdr = cdb_msg_header(CDB_INFLIGHT_REP, h.incarnation);
    r.id = member_state.trans_id;
    r.cdb_data_version = cdb_data_version;
    r.last_status = uint32_t(member_state.last_status);
    const cl_comm_msg_t *kept = member_state.inflight_request;
    uint32_t s = member_state.current_msg_state;
    r.trans_state = kept ? s : CDB_DB_NO_TRANS;
    if (kept) {
        r.originating_node = member_state.begin_originating_node;
        if (member_state.inflight_is_prepare) {
            cdb_prepare_req_msg p;
            cdb_decode_prepare_req(kept->data, kept->data_length, &p);
            r.descriptor = p.descriptor;
            r.nodes = p.nodes;
            r.previous_msg_state = member_state.previous_msg_state;
            if (s == CDB_DB_TRANS_COMMITTING || s == CDB_DB_TRANS_COMMITTED ||
                ((s == CDB_DB_TRANS_PREPARING || s == CDB_DB_TRANS_PREPARED) && member_state.required))
                r.flags |= CDB_REQ_REQUIRED;
        } else {
            cdb_begin_req_msg b;
            cdb_decode_begin_req(kept->data, kept->data_length, &b);
            r.nodes = b.nodes;
        }
    } else {
        if (s == CDB_DB_TRANS_CLEARED)
            set_current(CDB_DB_NO_TRANS);
        ALOG(4, "No inflight transaction\n");
    }
    if (member_state.completing)
        r.flags |= CDB_INFLIGHT_COMPLETING;
    ALOG(3, "Transaction %s is in state %s with last_status %d\n",
         r.trans_state == CDB_DB_NO_TRANS ? "<none>" : (const char *)id_text(r.id),
         cdb_trans_state_to_string(r.trans_state), int(member_state.last_status));
    member_state.coordinator_stale = 0;
    set_reported(r.trans_state);
    hm_thread_mutex_unlock(&cdb_misc_info_lock);
    std::vector<uint8_t> out = cdb_encode_inflight_reply(r);
    ALOG(2, "Sending CDB_INFLIGHT_REP\n");
    int rc = cdb_comm_reply(msg, out.data(), uint32_t(out.size()));
    if (rc == ENOTCONN || rc == ECONNABORTED) {
        ALOG(2, "Send of Inflight reply failed: %s \n", strerror(rc));
    } else if (rc != 0) {
        CLOG(CL_LOG_EVENT, 0, "Send of Inflight reply failed: %s \n", strerror(rc));
        CL_CABORT(CL_MOD_CDB, "Send of Inflight reply failed.");
    }
    free_msg(msg);
}

bool old_incarnation_answered(uint32_t type, const cl_comm_msg_t *msg)
{
    if (type == CDB_INFLIGHT_REQ)
        return true;
    if (type == CDB_BEGIN_REQ) {
        cdb_begin_req_msg m;
        return cdb_decode_begin_req(msg->data, msg->data_length, &m) == 0 && (m.flags & CDB_REQ_REQUIRED);
    }
    if (type == CDB_PREPARE_REQ) {
        cdb_prepare_req_msg m;
        return cdb_decode_prepare_req(msg->data, msg->data_length, &m) == 0 && (m.flags & CDB_REQ_REQUIRED);
    }
    return false;
}

} // namespace

void cdb_member_state_reset(void)
{
    // An install still running ends as it will; what waits for it stays.
    drop_staged_image();
    prepare_failure_text.clear();
    image_unwritten = false;
    drop_kept_request();
    member_state = cdb_member_state{};
    member_state.current_msg_state = CDB_DB_NO_TRANS;
    member_state.awaiting_first_reform = 1;
}

void cdb_member_msg(cl_comm_msg_t *msg)
{
    if (install_running) {
        held.push_back(msg);
        return;
    }
    dispatch(msg);
}

namespace {

void dispatch(cl_comm_msg_t *msg)
{
    cdb_msg_hdr h{};
    cdb_decode_header(msg->data, msg->data_length, &h);
    if (h.incarnation != config_incarnation) {
        ALOG(3, "Old message incarnation, %d != %d\n", int(h.incarnation), int(config_incarnation));
        if (old_incarnation_answered(h.msgtype, msg))
            cdb_simple_reply(msg, CDB_OLD_INCARNATION_REP, 0);
        free_msg(msg);
        return;
    }
    switch (h.msgtype) {
    case CDB_BEGIN_REQ:
        begin_req(msg);
        break;
    case CDB_PREPARE_REQ:
        prepare_req(msg);
        break;
    case CDB_COMMIT_REQ:
        finish_req(msg, true);
        break;
    case CDB_ROLLBACK_REQ:
        finish_req(msg, false);
        break;
    case CDB_CLEAR_REQ:
        clear_req(msg);
        break;
    case CDB_INFLIGHT_REQ:
        inflight_req(msg);
        break;
    default:
        ALOG(0, "Unknown CDB message: %d\n", int(h.msgtype));
        cdb_simple_reply(msg, CDB_BAD_MSG_TYPE_REP, 0);
        free_msg(msg);
    }
}

} // namespace

void cdb_member_resume(void)
{
    if (install_running) {
        resume_held = true;
        return;
    }
    resume_now();
}

namespace {

void resume_now()
{
    uint32_t type;
    const char *name;
    switch (member_state.current_msg_state) {
    case CDB_DB_TRANS_BEGUN:
    case CDB_DB_TRANS_BEGIN_FAILED:
        type = CDB_BEGIN_REP, name = "CDB_BEGIN_REP";
        break;
    case CDB_DB_TRANS_PREPARED:
    case CDB_DB_TRANS_PREPARE_FAILED:
        type = CDB_PREPARE_REP, name = "CDB_PREPARE_REP";
        break;
    case CDB_DB_TRANS_COMMITTED:
        type = CDB_COMMIT_REP, name = "CDB_COMMIT_REP";
        break;
    case CDB_DB_TRANS_ABORTED:
        type = CDB_ROLLBACK_REP, name = "CDB_ROLLBACK_REP";
        break;
    case CDB_DB_TRANS_CLEARED:
        set_current(CDB_DB_NO_TRANS);
        type = CDB_CLEAR_REP, name = "CDB_CLEAR_REP";
        break;
    default:
        CLOG(CL_LOG_INTERNAL_ERROR, 0, "Unexpected member transaction state (%s) when resuming %s\n",
             cdb_trans_state_to_string(member_state.current_msg_state), (const char *)id_text(member_state.trans_id));
        CL_CABORT(CL_MOD_CDB, "Unexpected member transaction state");
    }
    int32_t status = type == CDB_CLEAR_REP && clear_status() != 0 ? clear_status() : member_state.last_status;
    send_cdb_trans_reply(nullptr, type, &member_state.trans_id, status, reply_text(type), name,
                         id_text(member_state.trans_id));
    member_state.coordinator_stale = 0;
    set_reported(member_state.current_msg_state);
}

} // namespace
