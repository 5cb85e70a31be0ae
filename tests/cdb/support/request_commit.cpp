#include "cdb/support/request_commit.h"

#include <vector>

#include "cdb/cdb_descriptor.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_trans.h"

namespace cdbtest {

int commit_request_side(const cdb_trans_id &id)
{
    cdb_trans *req = cdb_lookup_trans(&transactions, &id);
    if (req == nullptr)
        return 2;
    std::vector<unsigned char> desc(cdb_trans_descriptor_size(req));
    cdb_trans_to_descriptor(req, desc.data());
    cdb_destroy_trans(&transactions, req);
    cdb_trans *t = nullptr;
    int rc = cdb_db_begin_transaction(&id, &t, nullptr);
    if (rc != 0)
        return rc;
    rc = cdb_descriptor_to_trans(desc.data(), desc.size(), t, nullptr);
    if (rc == 0)
        rc = cdb_db_prepare(t, CDB_DB_TRANS_PREPARING, nullptr);
    if (rc == 0)
        rc = cdb_db_commit(&id, nullptr);
    else
        cdb_db_rollback(&id, nullptr);
    cdb_db_clear(&id, nullptr);
    return rc;
}

} // namespace cdbtest
