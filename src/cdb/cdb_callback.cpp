// Change callback registry, per-transaction calls and their operation
// records. A change matches a call when its object is one a lookup of the
// call's paths would list: decided from the object and its ancestors for
// plain and subtree paths (cdb_db_path_lookup_has), so a transaction of n
// changes costs O(n) whatever the database's size; only paths through links
// are looked up, once per transaction, into a hash set.
#include "cdb/cdb_callback.h"

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "cdb/cdb_errno.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

cl_list db_callbacks;

struct cdb_callback_matches {
    std::unordered_set<const cdbo *> set;
};

#define LOG(log, cat, lvl, ...) cl_clog((log), (cat), (lvl), CL_MOD_CDB, __VA_ARGS__)

namespace {

cdb_callback *find_callback(cdb_callback_func func, cl_event_queue *queue, void *key)
{
    for (auto *cb = cdb_first<cdb_callback>(&db_callbacks); cb; cb = cb->next)
        if (cb->func == func && cb->queue == queue && cb->key == key)
            return cb;
    return nullptr;
}

cdb_callback_path *find_path(cdb_callback *cb, const char *pattern, uint32_t lookup_flags)
{
    for (auto *p = cdb_first<cdb_callback_path>(&cb->paths); p; p = p->next)
        if (p->lookup_flags == lookup_flags && strcmp(p->pattern, pattern) == 0)
            return p;
    return nullptr;
}

void free_path(cdb_callback *cb, cdb_callback_path *p)
{
    cl_list_remove(&cb->paths, p);
    hm_free(p->pattern);
    hm_free(p);
    if (cb->paths.count == 0) {
        cl_list_remove(&db_callbacks, cb);
        hm_free(cb);
    }
}

} // namespace

int cdb_db_create_callback(const char *name, const char *pattern, uint32_t lookup_flags,
                           uint32_t callback_flags, void *key, cdb_callback_func func,
                           cl_event_queue *queue, uint32_t pid, cl_clogh *log)
{
    cdb_callback *cb = find_callback(func, queue, key);
    if (!cb) {
        cb = static_cast<cdb_callback *>(hm_alloc(sizeof(cdb_callback)));
        cb->name = name;
        cb->func = func;
        cb->queue = queue;
        cb->key = key;
        cb->flags = callback_flags;
        cb->pid = pid;
        cl_list_enqueue(&db_callbacks, cb);
        LOG(log, CL_LOG_ACTION, 2,
            "cdb_db_create_callback -  Added new callback %s (queue=%p, key=%p, pid=%d)\n",
            name ? name : "", static_cast<void *>(queue), key, static_cast<int>(pid));
    }
    if (find_path(cb, pattern, lookup_flags)) {
        LOG(log, CL_LOG_ACTION, 1, "cdb_db_create_callback - callback already exists\n");
        return EEXIST;
    }
    auto *p = static_cast<cdb_callback_path *>(hm_alloc(sizeof(cdb_callback_path)));
    p->pattern = hm_strdup(pattern);
    p->lookup_flags = lookup_flags;
    p->state = CDB_CALLBACK_PATH_IDLE;
    cl_list_enqueue(&cb->paths, p);
    LOG(log, CL_LOG_ACTION, 2, "cdb_db_create_callback - added new callback path %s\n", pattern);
    return 0;
}

int cdb_db_delete_callback(const char *pattern, uint32_t lookup_flags, uint32_t delete_flags,
                           void *key, cdb_callback_func func, cl_event_queue *queue, cl_clogh *log)
{
    cdb_callback *cb = find_callback(func, queue, key);
    cdb_callback_path *p = cb ? find_path(cb, pattern, lookup_flags) : nullptr;
    if (!p) {
        LOG(log, CL_LOG_ACTION, 1, "Could not delete non-existent callback %s, %d\n", pattern,
            static_cast<int>(lookup_flags));
        return ENOENT;
    }
    if (p->state != CDB_CALLBACK_PATH_IDLE) {
        LOG(log, CL_LOG_ACTION, 1, "Callback path %s state currently not idle.\n", pattern);
        if (delete_flags & 1) {
            p->flags |= CDB_CALLBACK_PATH_DELETE_WHEN_IDLE;
            LOG(log, CL_LOG_ACTION, 1, "Callback path %s will be deleted when it becomes idle.\n",
                pattern);
        }
        return EBUSY;
    }
    free_path(cb, p);
    return 0;
}

namespace {

void release_call(cdb_callback_call *call)
{
    while (void *op = cl_list_dequeue(&call->data.ops))
        hm_free(op);
    cdb_callback *cb = call->callback;
    for (auto *p = cdb_first<cdb_callback_path>(&cb->paths); p;) {
        auto *next = p->next;
        if (p->state == CDB_CALLBACK_PATH_IN_USE && --p->use_count <= 0) {
            p->use_count = 0;
            p->state = CDB_CALLBACK_PATH_IDLE;
            if (p->flags & CDB_CALLBACK_PATH_DELETE_WHEN_IDLE) {
                LOG(nullptr, CL_LOG_ACTION, 1, "Deleting callback path %s now that it is idle.\n",
                    p->pattern);
                bool last = cb->paths.count == 1;
                free_path(cb, p);
                if (last)
                    break; // the callback went with its last path
            }
        }
        p = next;
    }
    delete call->matches;
    hm_free(call);
}

} // namespace

void cdb_release_callback_calls(cdb_trans *t)
{
    while (auto *call = static_cast<cdb_callback_call *>(cl_list_dequeue(&t->callback_calls)))
        release_call(call);
}

int cdb_db_setup_callback_calls(cdb_trans *t, cl_clogh *log)
{
    LOG(log, CL_LOG_ACTION, 3, "Begin Setup Callback Calls for transaction %s\n", t->id_text);
    cdb_release_callback_calls(t);
    for (auto *cb = cdb_first<cdb_callback>(&db_callbacks); cb; cb = cb->next) {
        auto *call = static_cast<cdb_callback_call *>(hm_alloc(sizeof(cdb_callback_call)));
        call->callback = cb;
        call->state = CDB_CALLBACK_CALL_IDLE;
        call->data.id = t->id;
        call->matches = new cdb_callback_matches;
        cl_list_enqueue(&t->callback_calls, call);
        for (auto *p = cdb_first<cdb_callback_path>(&cb->paths); p; p = p->next) {
            p->use_count++;
            p->state = CDB_CALLBACK_PATH_IN_USE;
            if (!(p->lookup_flags & (CDB_LOOKUP_OUT_LINKS | CDB_LOOKUP_IN_LINKS)))
                continue; // matched change by change
            cl_list found{};
            if (cdb_db_path_lookup(p->pattern, p->lookup_flags, &found, log) != 0) {
                LOG(log, CL_LOG_ACTION, 4,
                    "cdb_db_setup_callback_calls - failed to lookup callback path %s,%d\n",
                    p->pattern, static_cast<int>(p->lookup_flags));
                continue;
            }
            for (cdbo_x *x = cdb_first_x(&found); x; x = x->next)
                call->matches->set.insert(x->obj);
            cdb_cleanup_cdb_object_x_list(&found);
        }
    }
    return 0;
}

namespace {

bool call_matches(const cdb_callback_call *call, const cdbo *obj)
{
    if (call->matches && call->matches->set.count(obj))
        return true;
    for (auto *p = cdb_first<cdb_callback_path>(&call->callback->paths); p; p = p->next)
        if (cdb_db_path_lookup_has(p->pattern, p->lookup_flags, obj))
            return true;
    return false;
}

} // namespace

int cdb_db_check_callback_calls(cdb_trans *t, cdbo *obj, uint32_t kind, cdbo *obj2, cl_clogh *log)
{
    LOG(log, CL_LOG_ACTION, 3, "Begin Check Callback Calls for transaction %s\n", t->id_text);
    for (auto *call = cdb_first<cdb_callback_call>(&t->callback_calls); call;
         call = call->next) {
        if (!call_matches(call, obj))
            continue;
        auto *op = static_cast<cdb_conf_op *>(hm_alloc(sizeof(cdb_conf_op)));
        switch (kind) {
        case CDB_OP_CREATE:
            op->kind = CDB_CONF_OP_CREATE;
            op->obj = obj->co;
            break;
        case CDB_OP_DELETE:
            op->kind = CDB_CONF_OP_DELETE;
            op->obj = obj->co;
            break;
        case CDB_OP_UPDATE:
            op->kind = CDB_CONF_OP_UPDATE;
            op->obj = obj->staged ? obj->staged : obj->co;
            op->obj2 = obj->co;
            break;
        case CDB_OP_LINK:
        case CDB_OP_UNLINK: // the change's object is the source
            op->kind = kind == CDB_OP_LINK ? CDB_CONF_OP_LINK : CDB_CONF_OP_UNLINK;
            op->obj = obj2 ? obj2->co : nullptr;
            op->obj2 = obj->co;
            break;
        default:
            hm_free(op);
            continue;
        }
        LOG(log, CL_LOG_ACTION, 5,
            "cdb_db_check_callback_calls - For callback %p adding op type %d for object pathname "
            "%s.\n",
            static_cast<void *>(call->callback), static_cast<int>(op->kind), obj->path);
        cl_list_enqueue(&call->data.ops, op);
    }
    return 0;
}
