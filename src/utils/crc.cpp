// Table-driven checksum of the database image; see crc.h.
#include "utils/crc.h"

#include <array>
#include <stdint.h>

namespace {

constexpr std::array<uint32_t, 256> make_table()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr std::array<uint32_t, 256> crc_table = make_table();

} // namespace

unsigned int crc_mem(size_t length, const void *data)
{
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t reg = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; i++)
        reg = (reg >> 8) ^ crc_table[(reg ^ p[i]) & 0xFF];
    return reg & 0xFFFF;
}
