// Big-endian field access for the wire and file formats: every multi-byte
// integer of a message, record or image is written and read through these,
// one field at a time, whatever the host's byte order and alignment.
#pragma once

#include <cstdint>

inline void hm_put_be16(void *dst, uint16_t v)
{
    auto *p = static_cast<uint8_t *>(dst);
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

inline void hm_put_be32(void *dst, uint32_t v)
{
    auto *p = static_cast<uint8_t *>(dst);
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}

inline void hm_put_be64(void *dst, uint64_t v)
{
    hm_put_be32(dst, static_cast<uint32_t>(v >> 32));
    hm_put_be32(static_cast<uint8_t *>(dst) + 4, static_cast<uint32_t>(v));
}

inline uint16_t hm_get_be16(const void *src)
{
    auto *p = static_cast<const uint8_t *>(src);
    return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

inline uint32_t hm_get_be32(const void *src)
{
    auto *p = static_cast<const uint8_t *>(src);
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

inline uint64_t hm_get_be64(const void *src)
{
    return (uint64_t{hm_get_be32(src)} << 32) |
           hm_get_be32(static_cast<const uint8_t *>(src) + 4);
}
