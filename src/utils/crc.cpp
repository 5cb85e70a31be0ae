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

// Slicing by eight: table k gives the register's effect of a byte
// followed by k zero bytes, so eight bytes take eight lookups and no
// serial shift; about eight times faster than byte by byte on the images
// a commit writes. The bytes are assembled in little-endian order by hand,
// so the result does not depend on the host.
constexpr std::array<std::array<uint32_t, 256>, 8> make_tables()
{
    std::array<std::array<uint32_t, 256>, 8> t{};
    t[0] = make_table();
    for (size_t k = 1; k < 8; k++)
        for (uint32_t i = 0; i < 256; i++)
            t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFF];
    return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> crc_tables = make_tables();

uint32_t le32(const unsigned char *p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

} // namespace

unsigned int crc_mem(size_t length, const void *data)
{
    const auto &t = crc_tables;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    uint32_t reg = 0xFFFFFFFFu;
    for (; length >= 8; length -= 8, p += 8) {
        uint32_t lo = reg ^ le32(p), hi = le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; length > 0; length--, p++)
        reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return reg & 0xFFFF;
}
