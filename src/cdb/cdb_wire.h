// Big-endian field access and padding shared by the two flat formats of
// the database: the transaction descriptor and the database image.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cdb_wire {

inline size_t pad4(size_t n)
{
    return (n + 3) & ~size_t{3};
}

inline void put32(unsigned char *p, uint32_t v)
{
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

inline uint32_t get32(const unsigned char *p)
{
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

} // namespace cdb_wire
