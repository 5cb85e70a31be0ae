// The transaction engine: applies a transaction to the object tree in two
// phases. Begin opens the engine's record for an id; prepare checks every
// operation against the tree and stages its effect invisibly (new objects
// marked new, doomed objects deleting, new values staged, link counts
// adjusted); commit makes the staged effects real; rollback undoes them;
// clear retires the record. One transaction is open at a time.
//
// Callers: the offline database (in process) and the cluster daemon's
// replication, which runs the steps as separate requests. The engine takes
// no lock: callers hold cdb_db_lock for writing from prepare to clear.
// Results are 0 or an error number (cdb_errno.h).
#pragma once

#include <cstdint>

#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "utils/core/cl_rwlock.h"
#include "utils/core/cl_thread.h"

// Change kinds of cdb_change_record (the operation kinds).
struct cdb_change_record {
    uint32_t kind; // CDB_OP_CREATE, _DELETE, _LINK, _UNLINK or _UPDATE
    cdbo *obj;     // the changed object; for link and unlink the source
    cdbo *obj2;    // for link and unlink the target, else null
};

extern uint32_t cdb_data_version;   // data version of the database in memory
extern uint32_t cdb_format_version; // format version of the loaded image

// The database's reader/writer lock over the tree and the callback
// registry, created by whoever opens the database in the process (with the
// intent mode in the cluster daemon); null until then.
extern cl_rw_lock *cdb_db_lock;
// Held, inside a read hold of cdb_db_lock, while cdb_data_version is read
// or changed.
extern hm_thread_mutex cdb_misc_info_lock;

// Opens the engine's record for `id` (state BEGUN). 17 when a record with
// this id exists; 22 while any record is not cleared.
int cdb_db_begin_transaction(const cdb_trans_id *id, cdb_trans **out, cl_clogh *log);

// Prepares every operation in order, stopping at the first failure: 0 with
// the record PREPARED, or the failure with the record PREPARE_FAILED (the
// operations before it stay staged; the caller rolls back). `state` is set
// first (callers pass CDB_DB_TRANS_PREPARING). 22 when the record is not
// freshly begun.
int cdb_db_prepare(cdb_trans *t, uint32_t state, cl_clogh *log);

// Commits a prepared transaction: 0; 22 (no record or not prepared), 3016
// (already committed or cleared), 3017 (being committed).
int cdb_db_commit(const cdb_trans_id *id, cl_clogh *log);

// The two passes of cdb_db_commit, for a caller that tells the change
// callbacks between them. The first checks the state as cdb_db_commit does
// (same results), sets COMMITTING and makes the staged effects real, deleted
// objects staying in the tree marked deleted; the replaced configuration
// objects go on old_values, which the caller frees (keeping their path
// texts) once the callbacks have seen them. The second removes the deleted
// objects and sets COMMITTED.
int cdb_db_commit_first_pass(const cdb_trans_id *id, cl_list *old_values, cl_clogh *log);
void cdb_db_commit_second_pass(cdb_trans *t, cl_clogh *log);

// Rolls back a prepared or failed transaction: 0; 2 (no record), 3016
// (already rolled back or cleared), 3018 (being rolled back), 22.
int cdb_db_rollback(const cdb_trans_id *id, cl_clogh *log);

// Retires the record (keeping at most two cleared records): 0; 2, 3016.
int cdb_db_clear(const cdb_trans_id *id, cl_clogh *log);

// 0 when every direct child carries the deleting flag, else 3015.
int cdb_check_kids_deleting(cdbo *o, cl_clogh *log);

// Rollback steps, used by cdb_db_rollback.
void cdb_db_rollback_private(cdb_trans *t, cl_list *discarded, cl_clogh *log);
void cdb_db_rollback_new_creates(cdb_trans *t, cl_clogh *log);

// Sets every object's new link counts to its link lists: the counts when no
// transaction is prepared. cdb_recount_links_after runs it after the
// commit and the rollback of t: only link, unlink and delete all
// operations move the counts, so for a transaction without any they are
// left as they are (a walk of the whole tree saved on every such commit).
void cdb_recount_links(void);
void cdb_recount_links_after(const cdb_trans *t);
