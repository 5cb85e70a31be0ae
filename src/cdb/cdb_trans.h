// Transactions: the record, its operations and arguments, the functions that
// append operations, the conflict rules a new operation must pass, and the
// helpers that find and free records.
//
// Two lists of records exist in a process: `transactions` (being built on the
// request side) and `db_transactions` (the engine's records). Neither is
// locked: the database is used by one thread at a time (the daemon's database
// event handling, or the single user of an offline database).
//
// Return convention: 0 or an error number (the engine's numbers, cdb_errno.h).
#pragma once

#include <cstdint>

#include "cdb/cdb_object.h"
#include "cdb/cdb_trans_id.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

enum cdb_trans_state : uint32_t {
    CDB_DB_NO_TRANS = 1,
    CDB_DB_TRANS_BEGUN = 2,
    CDB_DB_TRANS_PREPARING = 3,
    CDB_DB_TRANS_PREPARE_FAILED = 5,
    CDB_DB_TRANS_PREPARED = 6,
    CDB_DB_TRANS_COMMITTING = 7,
    CDB_DB_TRANS_COMMITTED = 8,
    CDB_DB_TRANS_ABORTING = 9,
    CDB_DB_TRANS_ABORTED = 10,
    CDB_DB_TRANS_CLEARING = 11,
    CDB_DB_TRANS_CLEARED = 12,
    NOT_INIT = 13,
    CDB_DB_TRANS_BEGINNING = 14,
    CDB_DB_TRANS_BEGIN_FAILED = 15,
};

// Operation kinds.
enum : uint32_t {
    CDB_OP_CREATE = 1,
    CDB_OP_DELETE = 2,
    CDB_OP_DELETE_ALL = 3,
    CDB_OP_LINK = 4,   // arguments: target, source
    CDB_OP_UNLINK = 5, // arguments: target, source
    CDB_OP_UPDATE = 6,
};

// Argument kinds.
enum : uint32_t {
    CDB_ARG_PATHNAME = 0,
    CDB_ARG_HANDLE = 1,
    CDB_ARG_VALUE = 4,
};

// Size that a handle takes in front of its path, in memory and in the
// descriptor. In memory the block holds a cdb_handle (path_name is set when
// the engine uses the argument); the path text follows at this offset.
#define CDB_HANDLE_BLOCK_SIZE 40

struct cdb_argument {
    cdb_argument *next;
    cdb_argument *prev;
    uint32_t kind;
    void *data;     // owned; null for a value of length 0
    int32_t length; // path: strlen + 1; value: size; handle: 40 + path length
};

struct cdb_operation {
    cdb_operation *next;
    cdb_operation *prev;
    uint32_t kind;
    cl_list arguments; // of cdb_argument
};

struct cdb_trans_index; // conflict-check index (cdb_validate.cpp)

struct cdb_trans {
    cdb_trans *next;
    cdb_trans *prev;
    cdb_trans_id id;
    char id_text[CDB_TRANS_ID_TEXT_SIZE];
    uint32_t state;
    cl_list operations;     // of cdb_operation, in order added
    cl_list callback_calls; // of cdb_callback_call, filled by the engine
    uint32_t prev_state;    // the state that clear replaced
    int32_t requester;      // 0 for in-process callers
    int32_t requester_flag; // 1 when requester != 0
    int32_t one;            // 1 from creation
    void *client_msg;       // pending client request (daemon proxy only)
    // Request side in the cluster daemon: what the home node has asked the
    // coordinator about this transaction.
    uint32_t cdb_proxy_state;       // request received and not yet sent
    uint32_t request_incarnation;   // incarnation of the last request sent
    int32_t coord_status;           // result of the last commit request
    int32_t resume_pending;         // a request waits for the reformation's end
    int32_t proxy_client;           // 1 for a client of the local proxy
    struct cl_event_queue *client_queue; // in-daemon client's result queue
    void *client_key;
    cdb_trans_index *index; // private: path index of the queued operations
    char *result_text;      // owned (hm_alloc): the coordinator's explanation of a failed commit, or null
};

extern cl_list transactions;
extern cl_list db_transactions;

// Appends a new record to `transactions` with a fresh id (also written into
// *id_out), state CDB_DB_TRANS_BEGINNING. 0.
int cdb_create_trans(cdb_trans_id *id_out, int32_t requester, cl_clogh *log);

// Client's local copy of a transaction opened elsewhere: a record in
// `transactions` with that id, no operations, state BEGINNING.
cdb_trans *cdb_create_duplicate_trans(cdb_trans_id id);

// Appending operations. Each returns 0 (12 is reserved for allocation
// failure, which ends the process here). They do not validate: callers run
// cdb_validate_req first.
int cdb_add_create(cdb_trans *t, const cl_config_object *co, const void *value, int size,
                   cl_clogh *log);
int cdb_add_delete(cdb_trans *t, const cl_config_object *co, cl_clogh *log);
int cdb_add_delete_all(cdb_trans *t, const cl_config_object *co, cl_clogh *log);
int cdb_add_link(cdb_trans *t, const cl_config_object *target, const cl_config_object *source,
                 cl_clogh *log);
int cdb_add_unlink(cdb_trans *t, const cl_config_object *target, const cl_config_object *source,
                   cl_clogh *log);
int cdb_add_update(cdb_trans *t, const cl_config_object *co, const void *value, int size,
                   cl_clogh *log);

// Argument builders: each appends one argument to `op`.
cdb_argument *cdb_add_pathname_arg(cdb_operation *op, const char *path);
cdb_argument *cdb_add_handle_arg(cdb_operation *op, const cdb_handle *h, cl_clogh *log);
cdb_argument *cdb_add_value_arg(cdb_operation *op, const void *value, int size);

// Appends an empty operation of `kind` to the record.
cdb_operation *cdb_append_operation(cdb_trans *t, uint32_t kind);

// The path named by a path-name or handle argument, or "" when it has none.
const char *cdb_arg_path(const cdb_argument *arg);
// Handle word of a handle argument (0 for other kinds).
uint32_t cdb_arg_handle_word(const cdb_argument *arg);
// The n-th (0-based) argument of an operation, or null.
cdb_argument *cdb_op_arg(const cdb_operation *op, int n);

// Conflict rules: 0 when an operation of `kind` on `first` (and `second`,
// for link and unlink: target then source) may join the transaction, 3013
// when it repeats a queued one, 6 when it conflicts, -1 when a queued
// operation has an unknown kind. Indexed by path, so queuing n operations
// costs O(n) overall.
int cdb_validate_req(cdb_trans *t, uint32_t kind, const cl_config_object *first,
                     const cl_config_object *second, cl_clogh *log);

// The first record of `list` with this id, or null.
cdb_trans *cdb_lookup_trans(cl_list *list, const cdb_trans_id *id);

// Releases everything the record owns and removes and frees it.
void cdb_destroy_trans(cl_list *list, cdb_trans *t);

// Releases the record's callback calls and operations; the record stays.
void cdb_destroy_trans_mem(cl_list *list, cdb_trans *t);

// Frees the operation's arguments and removes and frees the operation.
void cdb_destroy_operation(cdb_trans *t, cdb_operation *op);

// Drops the conflict index (kept in sync automatically; called when
// operations are removed).
void cdb_trans_index_drop(cdb_trans *t);
