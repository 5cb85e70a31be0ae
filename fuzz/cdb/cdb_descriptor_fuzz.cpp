// Fuzzes the transaction descriptor reader and, for descriptors it
// accepts, the engine: a received transaction must be refused with an
// error at read or prepare time, never reach a fatal stop in prepare,
// commit, rollback or clear. A small committed tree gives the operations
// something to find.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_tree.h"
#include "committed_tree.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cdb_create_root(nullptr);
    fuzz_seed_committed_tree({"/a", "/a/b", "/a/b/c", "/d", "/d/e"});
    cdb_trans_id id{};
    id.word[0] = 1;
    cdb_trans *t;
    if (cdb_db_begin_transaction(&id, &t, nullptr) == 0) {
        if (cdb_descriptor_to_trans(data, size, t, nullptr) == 0) {
            if (cdb_db_prepare(t, CDB_DB_TRANS_PREPARING, nullptr) == 0)
                cdb_db_commit(&id, nullptr);
            else
                cdb_db_rollback(&id, nullptr);
        }
        cdb_db_clear(&id, nullptr);
    }
    while (auto *r = cdb_first<cdb_trans>(&db_transactions))
        cdb_destroy_trans(&db_transactions, r);
    cdb_db_delete_db(&cdb, 1, nullptr);
    return 0;
}
