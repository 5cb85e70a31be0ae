// Fuzzes the database image reader: any bytes must be refused with an
// error or loaded into a consistent tree, never followed out of bounds.
// Each input is read as it is and once more with its CRC made right, so
// that the checks behind the CRC see mutated structures too. A loaded tree
// is written back out, which walks everything it built.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "cdb/cdb_image.h"
#include "cdb/cdb_tree.h"
#include "utils/core/crc.h"
#include "utils/core/hm_alloc.h"

namespace {

uint32_t get32(const uint8_t *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void read_one(std::vector<uint8_t> image)
{
    cdb_create_root(nullptr);
    if (cdb_db_flat_to_mem(image.data(), image.size(), "fuzz", nullptr, nullptr) == 0) {
        void *out;
        size_t out_size;
        cdb_db_mem_to_flat(&out, &out_size, nullptr);
        hm_free(out);
    }
    cdb_db_delete_db(&cdb, 1, nullptr);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::vector<uint8_t> image(data, data + size); // the reader zeroes the CRC field
    read_one(image);
    if (size >= CDB_IMAGE_HEADER_SIZE) {
        uint32_t total = get32(data + 24);
        if (total >= CDB_IMAGE_HEADER_SIZE && total <= size) {
            image[16] = image[17] = image[18] = image[19] = 0;
            unsigned crc = crc_mem(total, image.data());
            image[16] = static_cast<uint8_t>(crc >> 24);
            image[17] = static_cast<uint8_t>(crc >> 16);
            image[18] = static_cast<uint8_t>(crc >> 8);
            image[19] = static_cast<uint8_t>(crc);
            read_one(image);
        }
    }
    return 0;
}
