// The transaction engine (see cdb_engine.h).
//
// Beyond the plain two-phase steps, a few rules keep the tree and its link
// counts exact whatever the operations of a received transaction are:
// - object lookups by handle are literal, so a name never acts as a pattern;
// - prepare remembers the links its own link and unlink operations add and
//   remove, so a repeated link or unlink is refused instead of reaching a
//   half-applied commit, and a delete all does not count a link twice;
// - rollback removes every object the transaction created, parents
//   included, and both commit and rollback end by recounting the new link
//   counts from the link lists (with one transaction open at a time, those
//   are exactly the counts once nothing is prepared);
// - commit's second pass skips deletes whose object an earlier delete all
//   of the same transaction has already freed.
#include "cdb/cdb_engine.h"

#include <pthread.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_callback.h"
#include "cdb/cdb_errno.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

uint32_t cdb_data_version;
uint32_t cdb_format_version;
cl_rw_lock *cdb_db_lock;
hm_thread_mutex cdb_misc_info_lock = PTHREAD_MUTEX_INITIALIZER;

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

void set_state(cdb_trans *t, uint32_t state, const char *name, cl_clogh *log)
{
    t->state = state;
    LOG(log, CL_LOG_ACTION, 3, "Transaction %s is %s\n", t->id_text, name);
}

bool being_deleted(const cdbo *o)
{
    return o->state == CDB_PREPARED && (o->flags & CDBO_DELETING);
}

void stamp(cdbo *o, const cdb_trans *t)
{
    o->trans_id = t->id;
}

// Objects of a subtree, pre-order.
std::vector<cdbo *> subtree(cdbo *o)
{
    std::vector<cdbo *> v;
    std::vector<cdbo *> stack{o};
    while (!stack.empty()) {
        cdbo *cur = stack.back();
        stack.pop_back();
        v.push_back(cur);
        std::vector<cdbo *> kids;
        for (cdbo *c = cdb_first_child(cur); c; c = c->next)
            kids.push_back(c);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it)
            stack.push_back(*it);
    }
    return v;
}

// The deepest existing object above `path`, or null for a path that is
// not absolute.
cdbo *nearest_existing_ancestor(const char *path)
{
    std::string p(path);
    while (true) {
        size_t cut = p.rfind('/');
        if (cut == std::string::npos)
            return nullptr;
        p.resize(cut);
        cdbo *o;
        if (cdb_db_object_lookup(p.empty() ? "/" : p.c_str(), &o, nullptr) == 0)
            return o;
        if (p.empty())
            return nullptr;
    }
}

bool linked(cdbo *target, cdbo *source)
{
    for (cdbo_x *x = cdb_first_x(&source->out_links); x; x = x->next)
        if (strcmp(x->obj->path, target->path) == 0)
            return true;
    return false;
}

// State of one prepare run.
struct preparer {
    cdb_trans *t;
    cl_clogh *log;
    std::vector<cdb_change_record> changes;
    std::set<std::pair<cdbo *, cdbo *>> linked_now;   // (source, target) linked here
    std::set<std::pair<cdbo *, cdbo *>> unlinked_now; // (source, target) unlinked here

    int lookup(const cdb_argument *arg, cdbo **o)
    {
        return cdb_db_handle_lookup(cdb_arg_path(arg), o, log);
    }

    int create(const cdb_operation *op)
    {
        const char *path = cdb_arg_path(cdb_op_arg(op, 0));
        const cdb_argument *v = cdb_op_arg(op, 1);
        // A new object below one this transaction deletes would keep its
        // parent alive at commit; refuse it here.
        if (cdbo *up = nearest_existing_ancestor(path); up && being_deleted(up)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to create %s, %s is being deleted.\n",
                path, up->path);
            return CDB_E_BAD_STATE;
        }
        cl_list created{};
        cdbo *o = nullptr;
        int rc = cdb_db_create(path, v ? v->data : nullptr, v ? v->length : 0, 0, &created, &o, log);
        // Whatever was created (all of it on success) belongs to this
        // transaction and goes again at rollback.
        for (cdbo_x *x = cdb_first_x(&created); x; x = x->next) {
            x->obj->state = CDB_PREPARED;
            x->obj->flags |= CDBO_NEW;
            stamp(x->obj, t);
            if (rc == 0)
                changes.push_back({CDB_OP_CREATE, x->obj, nullptr});
        }
        cdb_cleanup_cdb_object_x_list(&created);
        if (rc == EEXIST)
            LOG(log, CL_LOG_ACTION, 0, "Object %s already exists, unable to create.\n", path);
        else if (rc != 0)
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "Error occurred while creating object %s.\n", path);
        return rc;
    }

    int remove(const cdb_operation *op)
    {
        const cdb_argument *h = cdb_op_arg(op, 0);
        cdbo *o;
        if (int rc = lookup(h, &o)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to delete %s, object does not exist\n",
                cdb_arg_path(h));
            return rc;
        }
        if (o->state != CDB_IDLE && o->state != CDB_PREPARED) {
            LOG(log, CL_LOG_ACTION, 0,
                "CDB Prepare - Unable to delete %s, object state is not IDLE or PREPARED.  Object "
                "state is %d\n",
                o->path, static_cast<int>(o->state));
            return CDB_E_BAD_STATE;
        }
        if (o->new_out_count > 0) {
            LOG(log, CL_LOG_ACTION, 0,
                "CDB Prepare - Unable to delete %s, object new out link count is %d.\n", o->path,
                o->new_out_count);
            return CDB_E_BAD_STATE;
        }
        if (o->new_in_count > 0) {
            LOG(log, CL_LOG_ACTION, 0,
                "CDB Prepare - Unable to delete %s, object new in link count is %d.\n", o->path,
                o->new_in_count);
            return CDB_E_BAD_STATE;
        }
        if (cdb_arg_handle_word(h) != o->co->handle.handle_word)
            return CDB_E_HANDLE_MISMATCH;
        if (o->children.count && cdb_check_kids_deleting(o, log) != 0) {
            LOG(log, CL_LOG_ACTION, 0,
                "CDB Prepare - Unable to delete %s, object's children must also be deleted.\n",
                o->path);
            return CDB_E_KIDS_NOT_DELETING;
        }
        if (o == &cdb) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to delete %s, it is the root.\n",
                o->path);
            return EINVAL;
        }
        o->state = CDB_PREPARED;
        o->flags |= CDBO_DELETING;
        stamp(o, t);
        changes.push_back({CDB_OP_DELETE, o, nullptr});
        return 0;
    }

    int remove_all(const cdb_operation *op)
    {
        const char *path = cdb_arg_path(cdb_op_arg(op, 0));
        LOG(log, CL_LOG_ACTION, 5, "DELETE_ALL for %s\n", path);
        cdbo *top;
        int rc = cdb_db_handle_lookup(path, &top, log);
        if (rc != 0) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Invalid path of %s specified. \n", path);
            return rc;
        }
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_prepare - Attempting delete all operation of path %s.\n",
            path);
        std::vector<cdbo *> objs = subtree(top);
        std::vector<cdbo *> marked;
        for (cdbo *o : objs) {
            if (o->state != CDB_IDLE && o->state != CDB_PREPARED) {
                LOG(log, CL_LOG_ACTION, 0,
                    "CDB Prepare - cdb object for path %s is in invalid state of %d. /n", o->path,
                    static_cast<int>(o->state));
                return CDB_E_BAD_STATE;
            }
            // An object already being deleted by this transaction has had
            // its links counted off once; doing it again would drift.
            if (o->flags & CDBO_DELETING)
                continue;
            o->state = CDB_PREPARED;
            o->flags |= CDBO_DELETING;
            marked.push_back(o);
            LOG(log, CL_LOG_ACTION, 5, "DELETE_ALL - adding out-linke to total_callback_list\n");
            for (cdbo_x *x = cdb_first_x(&o->out_links); x; x = x->next) {
                if (unlinked_now.count({o, x->obj}))
                    continue;
                changes.push_back({CDB_OP_UNLINK, o, x->obj});
                x->obj->new_in_count--;
                o->new_out_count--;
            }
            for (cdbo_x *x = cdb_first_x(&o->in_links); x; x = x->next) {
                if (unlinked_now.count({x->obj, o}))
                    continue;
                changes.push_back({CDB_OP_UNLINK, x->obj, o});
                o->new_in_count--;
                x->obj->new_out_count--;
            }
        }
        for (cdbo *o : marked)
            changes.push_back({CDB_OP_DELETE, o, nullptr});
        return 0;
    }

    int link(const cdb_operation *op, bool add)
    {
        const cdb_argument *ta = cdb_op_arg(op, 0);
        const cdb_argument *sa = cdb_op_arg(op, 1);
        const char *verb = add ? "link" : "unlink";
        cdbo *target, *source;
        if (int rc = lookup(ta, &target)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to %s to %s, object does not exist\n",
                verb, cdb_arg_path(ta));
            return rc;
        }
        if (being_deleted(target)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to %s to %s, object being deleted.\n",
                verb, target->path);
            return CDB_E_BAD_STATE;
        }
        if (int rc = lookup(sa, &source)) {
            LOG(log, CL_LOG_ACTION, 0,
                add ? "CDB Prepare - Unable to link from %s, object does not exist\n"
                    : "CDN Prepare - Unable to unlink from %s, object does not exist\n",
                cdb_arg_path(sa));
            return rc;
        }
        if (being_deleted(source)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to %s from %s, object being deleted.\n",
                verb, source->path);
            return CDB_E_BAD_STATE;
        }
        std::pair<cdbo *, cdbo *> pair{source, target};
        bool exists = (linked(target, source) && !unlinked_now.count(pair)) || linked_now.count(pair);
        if (add && exists) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Link from %s to %s already exists.\n",
                target->path, source->path);
            return CDB_E_LINK_EXISTS;
        }
        if (!add && !exists) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to unlink, no link from %s to %s exists.\n",
                target->path, source->path);
            return CDB_E_NO_LINK;
        }
        int d = add ? 1 : -1;
        target->new_in_count += d;
        source->new_out_count += d;
        if (add) {
            linked_now.insert(pair);
            unlinked_now.erase(pair);
        } else {
            unlinked_now.insert(pair);
            linked_now.erase(pair);
        }
        stamp(target, t);
        stamp(source, t);
        changes.push_back({add ? CDB_OP_LINK : CDB_OP_UNLINK, source, target});
        return 0;
    }

    int update(const cdb_operation *op)
    {
        const cdb_argument *h = cdb_op_arg(op, 0);
        const cdb_argument *v = cdb_op_arg(op, 1);
        cdbo *o;
        if (int rc = lookup(h, &o)) {
            LOG(log, CL_LOG_ACTION, 0, "CDB Prepare - Unable to update %s, object does not exist\n",
                cdb_arg_path(h));
            return rc;
        }
        if (!(o->state == CDB_IDLE || o->state == CDB_PREPARING || o->state == CDB_PREPARED))
            cl_cassfail(log, CL_MOD_CDB,
                        "(cdbo->state == CDB_IDLE || cdbo->state == CDB_PREPARING || "
                        "cdbo->state == CDB_PREPARED)",
                        HM_FILE, __LINE__);
        if (cdb_arg_handle_word(h) != o->co->handle.handle_word)
            return CDB_E_HANDLE_MISMATCH;
        cdb_db_update_prepare(o, v ? v->data : nullptr, v ? v->length : 0, log);
        o->state = CDB_PREPARED;
        stamp(o, t);
        changes.push_back({CDB_OP_UPDATE, o, nullptr});
        return 0;
    }
};

} // namespace

int cdb_db_begin_transaction(const cdb_trans_id *id, cdb_trans **out, cl_clogh *log)
{
    *out = nullptr;
    char text[CDB_TRANS_ID_TEXT_SIZE];
    cdb_trans_id_string(id, text, sizeof(text));
    if (cdb_lookup_trans(&db_transactions, id)) {
        LOG(log, CL_LOG_ACTION, 1, "Begin Transaction - Requested transaction  of %s already exists.\n",
            text);
        return EEXIST;
    }
    for (auto *t = cdb_first<cdb_trans>(&db_transactions); t; t = t->next) {
        if (t->state != CDB_DB_TRANS_CLEARED) {
            LOG(log, CL_LOG_ACTION, 1,
                "Begin Transaction - Outstanding transactions exist. New transaction = %s "
                "Outstanding  transaction = %s\n",
                text, t->id_text);
            return EINVAL;
        }
    }
    auto *t = static_cast<cdb_trans *>(hm_alloc(sizeof(cdb_trans)));
    t->id = *id;
    memcpy(t->id_text, text, sizeof(text));
    t->one = 1;
    cl_list_enqueue(&db_transactions, t);
    set_state(t, CDB_DB_TRANS_BEGUN, "CDB_DB_TRANS_BEGUN", log);
    *out = t;
    return 0;
}

int cdb_check_kids_deleting(cdbo *o, cl_clogh *log)
{
    for (cdbo *c = cdb_first_child(o); c; c = c->next) {
        if (!(c->flags & CDBO_DELETING)) {
            LOG(log, CL_LOG_INTERNAL_ERROR, 1, "cdb_check_kids_deleting - %s not in deleting state\n",
                c->path);
            return CDB_E_KIDS_NOT_DELETING;
        }
    }
    return 0;
}

int cdb_db_prepare(cdb_trans *t, uint32_t state, cl_clogh *log)
{
    // A second prepare of the same record would stage every change twice.
    if (t->state != CDB_DB_TRANS_BEGUN) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_prepare - invalid state of %d \n",
            static_cast<int>(t->state));
        return EINVAL;
    }
    t->state = state;
    LOG(log, CL_LOG_ACTION, 3, "Transaction %s is CDB_DB_TRANS_PREPARING\n", t->id_text);

    preparer p{t, log, {}, {}, {}};
    int rc = 0;
    uint32_t failed_kind = 0;
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op && rc == 0; op = op->next) {
        failed_kind = op->kind;
        switch (op->kind) {
        case CDB_OP_CREATE:
            rc = p.create(op);
            break;
        case CDB_OP_DELETE:
            rc = p.remove(op);
            break;
        case CDB_OP_DELETE_ALL:
            rc = p.remove_all(op);
            if (rc != 0) {
                set_state(t, CDB_DB_TRANS_PREPARE_FAILED, "CDB_DB_TRANS_PREPARE_FAILED", log);
                return rc;
            }
            break;
        case CDB_OP_LINK:
            rc = p.link(op, true);
            break;
        case CDB_OP_UNLINK:
            rc = p.link(op, false);
            break;
        case CDB_OP_UPDATE:
            rc = p.update(op);
            break;
        default:
            LOG(log, CL_LOG_INTERNAL_ERROR, 0, "CDB Prepare - Unknown operation type %d \n",
                static_cast<int>(op->kind));
            rc = CDB_E_UNKNOWN_OP;
        }
    }
    if (rc != 0) {
        LOG(log, CL_LOG_ACTION, 0,
            "CDB Prepare - Unable to perform configuration operation  %d.   Return value is %d.\n",
            static_cast<int>(failed_kind), rc);
        set_state(t, CDB_DB_TRANS_PREPARE_FAILED, "CDB_DB_TRANS_PREPARE_FAILED", log);
        return rc;
    }
    set_state(t, CDB_DB_TRANS_PREPARED, "CDB_DB_TRANS_PREPARED", log);

    // Change records reach the registered change callbacks; without any
    // (an offline database) they are dropped.
    if (db_callbacks.count) {
        if ((rc = cdb_db_setup_callback_calls(t, log)) != 0)
            return rc;
        for (const cdb_change_record &c : p.changes)
            if ((rc = cdb_db_check_callback_calls(t, c.obj, c.kind, c.obj2, log)) != 0)
                return rc;
    }
    return 0;
}

namespace {

cdbo *must_find(const char *path, const char *reason)
{
    cdbo *o;
    if (cdb_db_object_lookup(path, &o, nullptr) != 0)
        CL_CABORT(CL_MOD_CDB, reason);
    return o;
}

void commit_first_pass(cdb_trans *t, cl_list &old_values, cl_clogh *log)
{
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        const char *p0 = cdb_arg_path(cdb_op_arg(op, 0));
        switch (op->kind) {
        case CDB_OP_CREATE: {
            cdbo *o = must_find(p0, "Failed to commit config change\n");
            o->state = CDB_IDLE;
            o->flags &= ~CDBO_NEW;
            for (cdbo *a = o->parent; a && a->state == CDB_PREPARED && (a->flags & CDBO_NEW);
                 a = a->parent) {
                a->state = CDB_IDLE;
                a->flags &= ~CDBO_NEW;
            }
            break;
        }
        case CDB_OP_DELETE:
            must_find(p0, "Failed to commit config change\n")->state = CDB_DELETED;
            break;
        case CDB_OP_DELETE_ALL:
            for (cdbo *o : subtree(must_find(p0, "Path lookup failed during delete_all commit \n"))) {
                o->state = CDB_DELETED;
                while (cdbo_x *x = cdb_first_x(&o->out_links))
                    if (cdb_db_unlink(x->obj, o, log) != 0)
                        CL_CABORT(CL_MOD_CDB, "Unlink failed during delete_all commit \n");
                while (cdbo_x *x = cdb_first_x(&o->in_links))
                    if (cdb_db_unlink(o, x->obj, log) != 0)
                        CL_CABORT(CL_MOD_CDB, "Unlink failed during delete_all commit \n");
            }
            break;
        case CDB_OP_LINK:
        case CDB_OP_UNLINK: {
            cdbo *target = must_find(p0, "Failed to commit config change\n");
            cdbo *source = must_find(cdb_arg_path(cdb_op_arg(op, 1)), "Failed to commit config change\n");
            int rc = op->kind == CDB_OP_LINK ? cdb_db_link(target, source, log)
                                             : cdb_db_unlink(target, source, log);
            if (rc != 0)
                CL_CABORT(CL_MOD_CDB, "Failed to commit config change\n");
            break;
        }
        case CDB_OP_UPDATE: {
            cdbo *o = must_find(p0, "Failed to commit config change\n");
            cdb_db_update_commit(o, &old_values);
            o->state = CDB_IDLE;
            break;
        }
        default:
            CL_CABORT(CL_MOD_CDB, "Unknown config operation type\n");
        }
    }
}

void commit_second_pass(cdb_trans *t, cl_clogh *log)
{
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next) {
        if (op->kind != CDB_OP_DELETE && op->kind != CDB_OP_DELETE_ALL)
            continue;
        // An earlier delete all of this transaction may have freed it.
        cdbo *o;
        if (cdb_db_object_lookup(cdb_arg_path(cdb_op_arg(op, 0)), &o, log) != 0)
            continue;
        if (op->kind == CDB_OP_DELETE) {
            if (cdb_db_delete(o, log) != 0)
                CL_CABORT(CL_MOD_CDB, "Failed: delete config change\n");
        } else if (cdb_db_delete_db(o, 1, log) != 0) {
            CL_CABORT(CL_MOD_CDB, "Failed: delete_all commit \n");
        }
    }
}

void recount(cdbo *o)
{
    o->new_in_count = o->in_links.count;
    o->new_out_count = o->out_links.count;
    for (cdbo *c = cdb_first_child(o); c; c = c->next)
        recount(c);
}

} // namespace

void cdb_recount_links(void)
{
    recount(&cdb);
}

void cdb_recount_links_after(const cdb_trans *t)
{
    for (auto *op = cdb_first<cdb_operation>(&t->operations); op; op = op->next)
        if (op->kind == CDB_OP_LINK || op->kind == CDB_OP_UNLINK || op->kind == CDB_OP_DELETE_ALL) {
            recount(&cdb);
            return;
        }
}

int cdb_db_commit_first_pass(const cdb_trans_id *id, cl_list *old_values, cl_clogh *log)
{
    cdb_trans *t = cdb_lookup_trans(&db_transactions, id);
    if (!t) {
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_commit - no transaction\n");
        return EINVAL;
    }
    switch (t->state) {
    case CDB_DB_TRANS_PREPARED:
        break;
    case CDB_DB_TRANS_COMMITTED:
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_commit - already committed\n");
        return CDB_E_TRANS_DONE;
    case CDB_DB_TRANS_COMMITTING:
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_commit - already being committed\n");
        return CDB_E_COMMITTING;
    case CDB_DB_TRANS_CLEARED:
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_commit - transaction already cleared\n");
        return CDB_E_TRANS_DONE;
    default:
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_commit - invalid state of %d \n",
            static_cast<int>(t->state));
        return EINVAL;
    }
    set_state(t, CDB_DB_TRANS_COMMITTING, "CDB_DB_TRANS_COMMITTING", log);
    commit_first_pass(t, *old_values, log);
    return 0;
}

void cdb_db_commit_second_pass(cdb_trans *t, cl_clogh *log)
{
    commit_second_pass(t, log);
    cdb_recount_links_after(t);
    set_state(t, CDB_DB_TRANS_COMMITTED, "CDB_DB_TRANS_COMMITTED", log);
}

int cdb_db_commit(const cdb_trans_id *id, cl_clogh *log)
{
    cl_list old_values{};
    int rc = cdb_db_commit_first_pass(id, &old_values, log);
    if (rc != 0)
        return rc;
    cdb_cleanup_config_object_list(&old_values, 1);
    cdb_db_commit_second_pass(cdb_lookup_trans(&db_transactions, id), log);
    return 0;
}

void cdb_db_rollback_private(cdb_trans *t, cl_list *discarded, cl_clogh *log)
{
    LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - Rolling back %d operations.\n",
        t->operations.count);
    for (auto *op = cdb_last<cdb_operation>(&t->operations); op; op = op->prev) {
        const char *p0 = cdb_arg_path(cdb_op_arg(op, 0));
        cdbo *o = nullptr;
        bool found = cdb_db_object_lookup(p0, &o, log) == 0;
        switch (op->kind) {
        case CDB_OP_CREATE:
            LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - not creating %s/*.\n", p0);
            if (found && (o->flags & CDBO_NEW)) {
                for (cdbo *d : subtree(o))
                    if (d->flags & CDBO_NEW)
                        d->state = CDB_ROLLING_BACK;
            }
            break;
        case CDB_OP_DELETE:
            LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - not deleting %s.\n", p0);
            if (found && !(o->flags & CDBO_NEW)) {
                o->state = CDB_IDLE;
                o->flags &= ~CDBO_DELETING;
            }
            break;
        case CDB_OP_DELETE_ALL:
            LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - not deleting all  %s.\n", p0);
            LOG(log, CL_LOG_ACTION, 3,
                "cdb_db_rollback_private - Rolling back delete all operation of path %s.\n", p0);
            if (found) {
                for (cdbo *d : subtree(o)) {
                    if (d->flags & CDBO_NEW)
                        continue; // removed with the creates
                    d->state = CDB_IDLE;
                    d->flags &= ~CDBO_DELETING;
                }
            }
            break;
        case CDB_OP_LINK:
        case CDB_OP_UNLINK:
            // The counts are recounted from the link lists once every
            // operation is undone.
            LOG(log, CL_LOG_ACTION, 3,
                op->kind == CDB_OP_LINK
                    ? "cdb_db_rollback_private - not linking target=%s, source=%s.\n"
                    : "cdb_db_rollback_private - not unlinking target=%s, source=%s.\n",
                p0, cdb_arg_path(cdb_op_arg(op, 1)));
            break;
        case CDB_OP_UPDATE:
            LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - not updating %s.\n", p0);
            if (found) {
                cdb_db_update_rollback(o, discarded);
                if (o->state == CDB_PREPARED && !(o->flags & (CDBO_NEW | CDBO_DELETING)))
                    o->state = CDB_IDLE;
            }
            break;
        default:
            CL_CABORT(CL_MOD_CDB, "Unknown config operation type\n");
        }
    }
    LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - No more operations to rollback.\n");
}

namespace {

void delete_new(cdbo *o, cl_clogh *log)
{
    LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - attempting to delete %s.\n", o->path);
    if (cdb_db_delete(o, log) != 0)
        CL_CABORT(CL_MOD_CDB, "Failed to roll back config change\n");
}

} // namespace

void cdb_db_rollback_new_creates(cdb_trans *t, cl_clogh *log)
{
    for (auto *op = cdb_last<cdb_operation>(&t->operations); op; op = op->prev) {
        if (op->kind != CDB_OP_CREATE)
            continue;
        const char *path = cdb_arg_path(cdb_op_arg(op, 0));
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback_private - not creating %s/*.\n", path);
        cdbo *o;
        if (cdb_db_object_lookup(path, &o, log) != 0 || !(o->flags & CDBO_NEW))
            continue;
        cdbo *parent = o->parent;
        std::vector<cdbo *> objs = subtree(o);
        for (auto it = objs.rbegin(); it != objs.rend(); ++it) // children first
            if ((*it)->flags & CDBO_NEW)
                delete_new(*it, log);
        // The parents this create made are new too; once childless they go.
        while (parent && parent != &cdb && (parent->flags & CDBO_NEW) && parent->children.count == 0) {
            cdbo *up = parent->parent;
            parent->state = CDB_ROLLING_BACK;
            delete_new(parent, log);
            parent = up;
        }
    }
}

int cdb_db_rollback(const cdb_trans_id *id, cl_clogh *log)
{
    cdb_trans *t = cdb_lookup_trans(&db_transactions, id);
    if (!t) {
        char text[CDB_TRANS_ID_TEXT_SIZE];
        cdb_trans_id_string(id, text, sizeof(text));
        LOG(log, CL_LOG_ACTION, 0, "No transaction of %s to rollback.\n", text);
        return ENOENT;
    }
    LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback - current trans state is %d.\n",
        static_cast<int>(t->state));
    switch (t->state) {
    case CDB_DB_TRANS_PREPARED:
    case CDB_DB_TRANS_PREPARE_FAILED:
        break;
    case CDB_DB_TRANS_ABORTED:
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback - transaction already rolled back.\n");
        return CDB_E_TRANS_DONE;
    case CDB_DB_TRANS_ABORTING:
        LOG(log, CL_LOG_ACTION, 0, "cdb_db_rollback - transaction already being rolled back.\n");
        return CDB_E_ROLLING_BACK;
    case CDB_DB_TRANS_CLEARED:
        LOG(log, CL_LOG_ACTION, 3, "cdb_db_rollback - transaction already cleared.\n");
        return CDB_E_TRANS_DONE;
    default:
        LOG(log, CL_LOG_INTERNAL_ERROR, 0, "cdb_db_rollback - invalid state of %d \n",
            static_cast<int>(t->state));
        return EINVAL;
    }
    set_state(t, CDB_DB_TRANS_ABORTING, "CDB_DB_TRANS_ABORTING", log);
    cl_list discarded{};
    cdb_db_rollback_private(t, &discarded, log);
    cdb_cleanup_config_object_list(&discarded, 1);
    cdb_db_rollback_new_creates(t, log);
    cdb_recount_links_after(t);
    set_state(t, CDB_DB_TRANS_ABORTED, "CDB_DB_TRANS_ABORTED", log);
    LOG(log, CL_LOG_ACTION, 4, "cdb_db_rollback - Successfully completed DB rollback.\n");
    return 0;
}

int cdb_db_clear(const cdb_trans_id *id, cl_clogh *log)
{
    cdb_trans *t = cdb_lookup_trans(&db_transactions, id);
    if (!t) {
        char text[CDB_TRANS_ID_TEXT_SIZE];
        cdb_trans_id_string(id, text, sizeof(text));
        LOG(log, CL_LOG_ACTION, 0, "No transaction of %s to clear.\n", text);
        return ENOENT;
    }
    int rc = 0;
    if (t->state == CDB_DB_TRANS_CLEARED) {
        rc = CDB_E_TRANS_DONE;
    } else {
        t->prev_state = t->state;
        set_state(t, CDB_DB_TRANS_CLEARED, "CDB_DB_TRANS_CLEARED", log);
    }
    cdb_destroy_trans_mem(&db_transactions, t);
    if (db_transactions.count > 2)
        cdb_destroy_trans(&db_transactions, cdb_first<cdb_trans>(&db_transactions));
    return rc;
}
