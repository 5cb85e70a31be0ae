// Transaction records: creating them, appending operations and their
// arguments, finding and freeing them.
#include "cdb/cdb_trans.h"

#include <cerrno>
#include <cstring>

#include "cdb/cdb_callback.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

cl_list transactions;
cl_list db_transactions;

static_assert(sizeof(cdb_handle) <= CDB_HANDLE_BLOCK_SIZE);

int cdb_create_trans(cdb_trans_id *id_out, int32_t requester, cl_clogh *log)
{
    // The id is assigned before the record joins the list, so the collision
    // check compares it with the other records only.
    cdb_trans_id id;
    int rc = cdb_assign_trans_id(&id, log);
    if (rc != 0)
        return rc;
    auto *t = static_cast<cdb_trans *>(hm_alloc(sizeof(cdb_trans)));
    t->id = id;
    *id_out = id;
    t->state = CDB_DB_TRANS_BEGINNING;
    t->requester = requester;
    t->requester_flag = requester != 0;
    t->one = 1;
    cdb_trans_id_string(&t->id, t->id_text, sizeof(t->id_text));
    cl_list_enqueue(&transactions, t);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "cdb_create_trans - Created transaction with id %s\n",
            t->id_text);
    return 0;
}

cdb_trans *cdb_create_duplicate_trans(cdb_trans_id id)
{
    auto *t = static_cast<cdb_trans *>(hm_alloc(sizeof(cdb_trans)));
    t->id = id;
    t->state = CDB_DB_TRANS_BEGINNING;
    cdb_trans_id_string(&t->id, t->id_text, sizeof(t->id_text));
    cl_list_enqueue(&transactions, t);
    return t;
}

cdb_operation *cdb_append_operation(cdb_trans *t, uint32_t kind)
{
    auto *op = static_cast<cdb_operation *>(hm_alloc(sizeof(cdb_operation)));
    op->kind = kind;
    cl_list_enqueue(&t->operations, op);
    return op;
}

static cdb_argument *append_arg(cdb_operation *op, uint32_t kind, int32_t length)
{
    auto *arg = static_cast<cdb_argument *>(hm_alloc(sizeof(cdb_argument)));
    arg->kind = kind;
    arg->length = length;
    if (length > 0)
        arg->data = hm_alloc(length);
    cl_list_enqueue(&op->arguments, arg);
    return arg;
}

cdb_argument *cdb_add_pathname_arg(cdb_operation *op, const char *path)
{
    size_t len = strlen(path) + 1;
    cdb_argument *arg = append_arg(op, CDB_ARG_PATHNAME, static_cast<int32_t>(len));
    memcpy(arg->data, path, len);
    return arg;
}

cdb_argument *cdb_add_handle_arg(cdb_operation *op, const cdb_handle *h, cl_clogh *log)
{
    const char *path = h->path_name ? h->path_name : "";
    int32_t plen = static_cast<int32_t>(strlen(path) + 1);
    cdb_argument *arg = append_arg(op, CDB_ARG_HANDLE, CDB_HANDLE_BLOCK_SIZE + plen);
    auto *copy = static_cast<cdb_handle *>(arg->data);
    copy->handle_word = h->handle_word;
    copy->path_length = plen;
    copy->path_name = nullptr;
    memcpy(static_cast<char *>(arg->data) + CDB_HANDLE_BLOCK_SIZE, path, plen);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, "cdb_add_handle_arg - Added handle %s (handle %u)\n",
            path, h->handle_word);
    return arg;
}

cdb_argument *cdb_add_value_arg(cdb_operation *op, const void *value, int size)
{
    cdb_argument *arg = append_arg(op, CDB_ARG_VALUE, size > 0 ? size : 0);
    if (size > 0)
        memcpy(arg->data, value, size);
    return arg;
}

const char *cdb_arg_path(const cdb_argument *arg)
{
    if (!arg || !arg->data)
        return "";
    if (arg->kind == CDB_ARG_PATHNAME)
        return static_cast<const char *>(arg->data);
    if (arg->kind == CDB_ARG_HANDLE)
        return static_cast<const char *>(arg->data) + CDB_HANDLE_BLOCK_SIZE;
    return "";
}

uint32_t cdb_arg_handle_word(const cdb_argument *arg)
{
    if (!arg || arg->kind != CDB_ARG_HANDLE || !arg->data)
        return 0;
    return static_cast<const cdb_handle *>(arg->data)->handle_word;
}

cdb_argument *cdb_op_arg(const cdb_operation *op, int n)
{
    auto *arg = cdb_first<cdb_argument>(&op->arguments);
    while (arg && n-- > 0)
        arg = arg->next;
    return arg;
}

static const char *name_of(const cl_config_object *co)
{
    return co && co->handle.path_name ? co->handle.path_name : "";
}

int cdb_add_create(cdb_trans *t, const cl_config_object *co, const void *value, int size,
                   cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_CREATE);
    cdb_add_pathname_arg(op, name_of(co));
    if (value)
        cdb_add_value_arg(op, value, size);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_create - Added create operation of object %s to transaction %s\n",
            name_of(co), t->id_text);
    return 0;
}

int cdb_add_delete(cdb_trans *t, const cl_config_object *co, cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_DELETE);
    cdb_add_handle_arg(op, &co->handle, log);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_delete - Added delete operation of object %s to transaction %s\n", name_of(co),
            t->id_text);
    return 0;
}

int cdb_add_delete_all(cdb_trans *t, const cl_config_object *co, cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_DELETE_ALL);
    cdb_add_handle_arg(op, &co->handle, log);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_delete_all - Added delete all operation of object %s to transaction %s\n",
            name_of(co), t->id_text);
    return 0;
}

int cdb_add_link(cdb_trans *t, const cl_config_object *target, const cl_config_object *source,
                 cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_LINK);
    cdb_add_handle_arg(op, &target->handle, log);
    cdb_add_handle_arg(op, &source->handle, log);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_link: Added link operation of target obj %s to source obj %s to transaction %s\n",
            name_of(target), name_of(source), t->id_text);
    return 0;
}

int cdb_add_unlink(cdb_trans *t, const cl_config_object *target, const cl_config_object *source,
                   cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_UNLINK);
    cdb_add_handle_arg(op, &target->handle, log);
    cdb_add_handle_arg(op, &source->handle, log);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_unlink - Added unlink operation of target obj %s from source obj %s to "
            "transaction %s\n",
            name_of(target), name_of(source), t->id_text);
    return 0;
}

int cdb_add_update(cdb_trans *t, const cl_config_object *co, const void *value, int size,
                   cl_clogh *log)
{
    cdb_operation *op = cdb_append_operation(t, CDB_OP_UPDATE);
    cdb_add_handle_arg(op, &co->handle, log);
    cdb_add_value_arg(op, value, size);
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_add_update - Added update operation of object %s to transaction %s\n", name_of(co),
            t->id_text);
    return 0;
}

cdb_trans *cdb_lookup_trans(cl_list *list, const cdb_trans_id *id)
{
    for (auto *t = cdb_first<cdb_trans>(list); t; t = t->next)
        if (cdb_trans_id_equal(&t->id, id))
            return t;
    return nullptr;
}

void cdb_destroy_operation(cdb_trans *t, cdb_operation *op)
{
    while (auto *arg = static_cast<cdb_argument *>(cl_list_dequeue(&op->arguments))) {
        if (arg->data) {
            if (arg->kind > CDB_ARG_VALUE)
                CL_CABORT(CL_MOD_CDB, "Unknown argument type\n");
            hm_free(arg->data);
        }
        hm_free(arg);
    }
    cdb_trans_index_drop(t);
    cl_list_remove(&t->operations, op);
    hm_free(op);
}

void cdb_destroy_trans_mem(cl_list *, cdb_trans *t)
{
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_CDB,
            "cdb_destroy_trans_mem - Free the memory the transaction uses.\n");
    cdb_release_callback_calls(t);
    while (auto *op = cdb_first<cdb_operation>(&t->operations)) {
        if (op->kind < CDB_OP_CREATE || op->kind > CDB_OP_UPDATE)
            CL_CABORT(CL_MOD_CDB, "Unknown operation type\n");
        cdb_destroy_operation(t, op);
    }
    cdb_trans_index_drop(t);
}

void cdb_destroy_trans(cl_list *list, cdb_trans *t)
{
    cl_clog(nullptr, CL_LOG_ACTION, 4, CL_MOD_CDB, "cdb_destroy_trans - Delete the transaction\n");
    cdb_destroy_trans_mem(list, t);
    hm_free(t->result_text);
    cl_list_remove(list, t);
    hm_free(t);
}
