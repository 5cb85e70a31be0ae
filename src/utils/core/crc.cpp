// Table-driven checksum of the database image; see crc.h.
#include "utils/core/crc.h"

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
    return crc_register(0xFFFFFFFFu, length, data) & 0xFFFF;
}

uint32_t crc_register(uint32_t reg, size_t length, const void *data)
{
    const auto &t = crc_tables;
    const unsigned char *p = static_cast<const unsigned char *>(data);
    for (; length >= 8; length -= 8, p += 8) {
        uint32_t lo = reg ^ le32(p), hi = le32(p + 4);
        reg = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
              t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
    }
    for (; length > 0; length--, p++)
        reg = (reg >> 8) ^ t[0][(reg ^ *p) & 0xFF];
    return reg;
}

namespace {

// Polynomials modulo the CRC's, in the register's reflected order (bit 31
// is x^0): a times b.
uint32_t multiply(uint32_t a, uint32_t b)
{
    uint32_t m = 1u << 31, p = 0;
    for (;;) {
        if (a & m) {
            p ^= b;
            if ((a & (m - 1)) == 0)
                break;
        }
        m >>= 1;
        b = b & 1 ? (b >> 1) ^ 0xEDB88320u : b >> 1;
    }
    return p;
}

// x^(2^k) for k = 0..63.
constexpr int kPowers = 64;
std::array<uint32_t, kPowers> make_powers()
{
    std::array<uint32_t, kPowers> t{};
    uint32_t p = 1u << 30; // x^1
    for (int k = 0; k < kPowers; k++) {
        t[k] = p;
        p = multiply(p, p);
    }
    return t;
}

const std::array<uint32_t, kPowers> powers = make_powers();

} // namespace

uint32_t crc_register_zeros(uint32_t reg, size_t zero_bytes)
{
    // A zero byte multiplies the register by x^8: the register times
    // x^(8 * zero_bytes), from the powers of two of the exponent.
    uint64_t e = uint64_t(zero_bytes) * 8;
    uint32_t p = 1u << 31; // x^0
    for (int k = 0; e != 0 && k < kPowers; k++, e >>= 1)
        if (e & 1)
            p = multiply(powers[size_t(k)], p);
    return multiply(p, reg);
}
