// Conflict rules for a new operation against the operations already queued
// in a transaction.
//
// The rules compare whole path strings: the queued operation's first path P
// (the create path or its first handle), its second path Q (link, unlink),
// and the new operation's paths N and M. Every rule needs P or Q equal to N
// or M, so only queued operations filed under N or M in a path index can
// conflict; they are taken in queue order, and the first that conflicts
// decides, exactly as a walk over every queued operation would. The index is
// built as operations are appended and dropped when one is removed, keeping
// a 15,000-operation transaction linear instead of quadratic.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cdb_trans.h"
#include "utils/core/cl_log_modules.h"

struct cdb_trans_index {
    struct entry {
        uint64_t seq;
        const cdb_operation *op;
    };
    std::unordered_map<std::string, std::vector<entry>> by_path;
    std::vector<entry> unknown; // queued operations of an unknown kind
    const cdb_operation *last = nullptr;
    int count = 0;
    uint64_t next_seq = 0;
};

void cdb_trans_index_drop(cdb_trans *t)
{
    delete t->index;
    t->index = nullptr;
}

namespace {

bool known_kind(uint32_t kind)
{
    return kind >= CDB_OP_CREATE && kind <= CDB_OP_UPDATE;
}

// Files every operation appended since the last call.
cdb_trans_index *sync_index(cdb_trans *t)
{
    if (t->index && t->index->count > t->operations.count)
        cdb_trans_index_drop(t);
    if (!t->index)
        t->index = new cdb_trans_index;
    cdb_trans_index *ix = t->index;
    auto *op = ix->last ? ix->last->next : cdb_first<cdb_operation>(&t->operations);
    for (; op; op = op->next) {
        cdb_trans_index::entry e{ix->next_seq++, op};
        if (!known_kind(op->kind)) {
            ix->unknown.push_back(e);
        } else {
            std::string p = cdb_arg_path(cdb_op_arg(op, 0));
            ix->by_path[p].push_back(e);
            if (op->kind == CDB_OP_LINK || op->kind == CDB_OP_UNLINK) {
                std::string q = cdb_arg_path(cdb_op_arg(op, 1));
                if (q != p)
                    ix->by_path[q].push_back(e);
            }
        }
        ix->last = op;
        ix->count++;
    }
    return ix;
}

// The rule table for one queued operation. Returns 0 when it passes.
int check_one(const cdb_operation *q, uint32_t kind, const char *n, const char *m, cl_clogh *log)
{
    const char *p = cdb_arg_path(cdb_op_arg(q, 0));
    const char *qq = cdb_arg_path(cdb_op_arg(q, 1));
    bool np = strcmp(n, p) == 0;
    bool mp = m && strcmp(m, p) == 0;
    bool nq = strcmp(n, qq) == 0;
    bool mq = m && strcmp(m, qq) == 0;
    auto say = [log](const char *fmt, const char *a, const char *b = nullptr) {
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB, fmt, a, b);
    };

    switch (q->kind) {
    case CDB_OP_CREATE:
        if (!np)
            return 0;
        if (kind == CDB_OP_CREATE)
            return say("Duplicate create for %s\n", p), CDB_E_DUPLICATE_OP;
        if (kind == CDB_OP_DELETE || kind == CDB_OP_UPDATE)
            return say("Changing creating object %s\n", p), CDB_E_CONFLICT;
        if (kind == CDB_OP_DELETE_ALL)
            return say("Deleting all %s when creating %s\n", n, p), CDB_E_CONFLICT;
        return 0;
    case CDB_OP_DELETE:
        if (np && (kind == CDB_OP_CREATE || kind == CDB_OP_LINK || kind == CDB_OP_UPDATE))
            return say("Deleting changing object %s\n", p), CDB_E_CONFLICT;
        if (np && kind == CDB_OP_DELETE)
            return say("Duplicate delete for %s\n", p), CDB_E_DUPLICATE_OP;
        if (kind == CDB_OP_UNLINK && np)
            return say("Unlinking a deleted object %s\n", p), CDB_E_CONFLICT;
        if (kind == CDB_OP_UNLINK && mp)
            return say("Unlinking from a deleted object %s\n", p), CDB_E_CONFLICT;
        return 0;
    case CDB_OP_DELETE_ALL:
        if (np && (kind == CDB_OP_CREATE || kind == CDB_OP_DELETE || kind == CDB_OP_UPDATE))
            return say("Changing %s when deleting all %s\n", n, p), CDB_E_CONFLICT;
        if (kind == CDB_OP_LINK && np)
            return say("Linking to %s when deleting all %s\n", n, p), CDB_E_CONFLICT;
        if (kind == CDB_OP_LINK && mp)
            return say("Linking from %s when deleting all %s\n", m, p), CDB_E_CONFLICT;
        if (kind == CDB_OP_UNLINK && np)
            return say("Unlinking %s when deleting all %s\n", n, p), CDB_E_CONFLICT;
        if (kind == CDB_OP_UNLINK && mp)
            return say("Unlinking from %s when deleting all %s\n", m, p), CDB_E_CONFLICT;
        return 0;
    case CDB_OP_LINK:
        if (kind == CDB_OP_DELETE && (np || nq))
            return say("Deleting linking object %s\n", np ? p : qq), CDB_E_CONFLICT;
        if (kind == CDB_OP_DELETE_ALL && (np || nq))
            return say("Deleting all %s when linking %s\n", n, np ? p : qq), CDB_E_CONFLICT;
        if (kind == CDB_OP_LINK && np && mq)
            return say("Duplicate link request in this transaction for linking %s to %s\n", n, m),
                   CDB_E_DUPLICATE_OP;
        if (kind == CDB_OP_UNLINK && np && mq)
            return say("Unlinking linking objects %s to %s\n", n, m), CDB_E_CONFLICT;
        return 0;
    case CDB_OP_UNLINK:
        if (kind == CDB_OP_LINK && np && mq)
            return say("Linking unlinked objects %s to %s\n", n, m), CDB_E_CONFLICT;
        if (kind == CDB_OP_UNLINK && np && mq)
            return say("Duplicate unlink request in this transaction for unlinking %s to %s\n", n,
                       m),
                   CDB_E_DUPLICATE_OP;
        return 0;
    case CDB_OP_UPDATE:
        if (!np)
            return 0;
        if (kind == CDB_OP_CREATE || kind == CDB_OP_DELETE)
            return say("Updating changing object %s\n", p), CDB_E_CONFLICT;
        if (kind == CDB_OP_DELETE_ALL)
            return say("Deleting all %s when updating %s\n", n, p), CDB_E_CONFLICT;
        if (kind == CDB_OP_UPDATE)
            return say("Duplicate update for %s\n", p), CDB_E_DUPLICATE_OP;
        return 0;
    default:
        return -1;
    }
}

} // namespace

int cdb_validate_req(cdb_trans *t, uint32_t kind, const cl_config_object *first,
                     const cl_config_object *second, cl_clogh *log)
{
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CDB,
            "cdb_validate_req - Validating new_op_type %d against existing operations in the "
            "transaction.\n",
            static_cast<int>(kind));
    const char *n = first && first->handle.path_name ? first->handle.path_name : "";
    const char *m = second && second->handle.path_name ? second->handle.path_name : nullptr;

    cdb_trans_index *ix = sync_index(t);
    std::vector<cdb_trans_index::entry> cand = ix->unknown;
    auto add = [&](const char *path) {
        auto it = ix->by_path.find(path);
        if (it != ix->by_path.end())
            cand.insert(cand.end(), it->second.begin(), it->second.end());
    };
    add(n);
    if (m && strcmp(m, n) != 0)
        add(m);
    std::sort(cand.begin(), cand.end(),
              [](const auto &a, const auto &b) { return a.seq < b.seq; });

    uint64_t prev = UINT64_MAX;
    for (const auto &e : cand) {
        if (e.seq == prev)
            continue; // filed under both N and M
        prev = e.seq;
        if (int rc = check_one(e.op, kind, n, m, log))
            return rc;
    }
    return 0;
}
