// Fuzzes the database image reader: any bytes must be refused with an
// error or loaded into a consistent tree, never followed out of bounds.
// A loaded tree is written back out, which walks everything it built.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cdb/cdb_image.h"
#include "cdb/cdb_tree.h"
#include "utils/hm_alloc.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    cdb_create_root(nullptr);
    std::vector<uint8_t> image(data, data + size); // the reader zeroes the CRC field
    if (cdb_db_flat_to_mem(image.data(), image.size(), "fuzz", nullptr, nullptr) == 0) {
        void *out;
        size_t out_size;
        cdb_db_mem_to_flat(&out, &out_size, nullptr);
        hm_free(out);
    }
    cdb_db_delete_db(&cdb, 1, nullptr);
    return 0;
}
