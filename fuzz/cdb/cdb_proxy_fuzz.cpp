// Fuzzes the in-process request server with a sequence of received
// requests: every request must be served or refused with an error number,
// never read outside the bytes received or reach a fatal stop.
//
// Input: records of [control byte][length, 2 bytes big-endian][request].
// Control bit 0 stamps the open transaction's id into the request, so that
// queued operations get past the id check and reach the engine's checks.
// A small committed tree gives lookups and handles something to find.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "cdb/cdb_access.h"
#include "cdb/cdb_confp.h"
#include "cdb/cdb_engine.h"
#include "cdb/cdb_proxy.h"
#include "cdb/cdb_trans.h"
#include "cdb/cdb_tree.h"
#include "committed_tree.h"
#include "utils/core/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cdb_create_root(nullptr);
    fuzz_seed_committed_tree({"/a", "/a/b", "/d"});
    cdb_trans_id id{};
    cdb_acc_begin(&id, 0, nullptr);
    size_t pos = 0;
    while (size - pos >= 3) {
        uint8_t ctrl = data[pos];
        size_t n = (size_t{data[pos + 1]} << 8) | data[pos + 2];
        pos += 3;
        if (n > size - pos)
            n = size - pos;
        // An exact-size copy, so that reading past the end is caught.
        std::vector<unsigned char> req(data + pos, data + pos + n);
        pos += n;
        if ((ctrl & 1) && req.size() >= CONFP_OFF_ID + CDB_TRANS_ID_SIZE)
            memcpy(req.data() + CONFP_OFF_ID, &id, sizeof id);
        void *reply = nullptr;
        size_t reply_len = 0;
        cdb_proxy_internal(req.empty() ? nullptr : req.data(), req.size(), 0, &reply, &reply_len,
                           nullptr);
        hm_free(reply);
        if (cdb_trans *t = cdb_first<cdb_trans>(&transactions))
            id = t->id; // a served begin may have opened a new one
    }
    while (auto *t = cdb_first<cdb_trans>(&transactions))
        cdb_destroy_trans(&transactions, t);
    cdb_db_delete_db(&cdb, 1, nullptr);
    return 0;
}
