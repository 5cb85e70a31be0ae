// Byte-level helpers of the node-access messages (node queries, token
// exchange): big-endian words at offsets of a buffer, padding to 4 bytes,
// bounded checks of received (offset, length) texts, and the 32-byte
// request header written with the sender's names behind the fixed part.
//
// Used by the query and token codecs and by the test peer that plays the
// configuration daemon. Every reader takes the received length: a field
// that does not lie wholly inside the message is reported, never read.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "utils/core/hm_be.h"

namespace clw {

// Header fields and values of a configuration request or reply.
constexpr uint32_t CFG_VERSION = 33;     // this release's message version
constexpr uint32_t CFG_MIN_VERSION = 5;  // oldest version able to read ours
constexpr uint32_t HDR_LEN = 32;
constexpr uint32_t HDR_VERSION = 0, HDR_OP = 4, HDR_HOST_OFF = 8, HDR_HOST_LEN = 12,
                   HDR_USER_OFF = 16, HDR_USER_LEN = 20, HDR_MCV = 24, HDR_VERSION2 = 28;

// Ops these codecs write or read.
constexpr uint32_t OP_VERSION_ACK = 1, OP_QUERY_REQ = 2, OP_QUERY_ACK = 3, OP_GENERIC_ACK = 12,
                   OP_LCOMM_CONNECT_REQ = 60, OP_TOKEN_REQ = 63, OP_TOKEN_ACK = 64,
                   OP_TOKEN_VALIDATE_REQ = 65, OP_IP_MODE_REQ = 77, OP_IP_MODE_ACK = 78;
constexpr uint32_t GENERIC_ACK_LEN = 44; // acked op at 32, status at 36, error at 40

inline uint32_t pad4(uint32_t n) { return (n + 3u) & ~3u; }

// Fields at an offset of a message (hm_be.h does the byte order).
inline uint32_t get32(const void *buf, uint32_t off)
{
    return hm_get_be32(static_cast<const uint8_t *>(buf) + off);
}
inline uint16_t get16(const void *buf, uint32_t off)
{
    return hm_get_be16(static_cast<const uint8_t *>(buf) + off);
}
inline void put32(void *buf, uint32_t off, uint32_t v)
{
    hm_put_be32(static_cast<uint8_t *>(buf) + off, v);
}
inline void put16(void *buf, uint32_t off, uint16_t v)
{
    hm_put_be16(static_cast<uint8_t *>(buf) + off, v);
}

// True when [off, off + n) lies inside a message of len bytes.
inline bool fits(uint32_t len, uint64_t off, uint64_t n) { return off + n <= len; }

// A received text at [off, off + size): true when the range lies inside the
// message and holds a NUL; *text then points at it (terminated in place).
inline bool text_at(const void *msg, uint32_t len, uint32_t off, uint32_t size, const char **text)
{
    if (size == 0 || !fits(len, off, size))
        return false;
    const char *p = static_cast<const char *>(msg) + off;
    if (memchr(p, '\0', size) == nullptr)
        return false;
    *text = p;
    return true;
}

// Copies a terminated text into a field of size bytes, cut to size - 1.
inline void copy_field(char *field, size_t size, const char *text)
{
    size_t n = strnlen(text, size - 1);
    memcpy(field, text, n);
    field[n] = '\0';
}

// Room that the two sender names take behind a fixed part.
inline uint32_t names_room(const char *host, const char *user)
{
    return pad4((uint32_t)strlen(host) + 1) + pad4((uint32_t)strlen(user) + 1);
}

// Writes the request header of op into a zero-filled message and the two
// names from offset `fixed`; returns the offset behind them. The message
// has room for fixed + names_room(host, user) bytes at least.
inline uint32_t put_request_header(void *msg, uint32_t op, uint32_t fixed, const char *host,
                                   const char *user)
{
    uint32_t hl = (uint32_t)strlen(host) + 1, ul = (uint32_t)strlen(user) + 1;
    uint32_t off = fixed;
    put32(msg, HDR_VERSION, CFG_VERSION);
    put32(msg, HDR_OP, op);
    put32(msg, HDR_HOST_OFF, off);
    put32(msg, HDR_HOST_LEN, hl);
    memcpy(static_cast<char *>(msg) + off, host, hl);
    off += pad4(hl);
    put32(msg, HDR_USER_OFF, off);
    put32(msg, HDR_USER_LEN, ul);
    memcpy(static_cast<char *>(msg) + off, user, ul);
    off += pad4(ul);
    put32(msg, HDR_MCV, CFG_MIN_VERSION);
    put32(msg, HDR_VERSION2, CFG_VERSION);
    return off;
}

// A reply header without names (version 33, minimum version mcv).
inline void put_reply_header(void *msg, uint32_t op, uint32_t mcv = CFG_MIN_VERSION)
{
    put32(msg, HDR_VERSION, CFG_VERSION);
    put32(msg, HDR_OP, op);
    put32(msg, HDR_MCV, mcv);
    put32(msg, HDR_VERSION2, CFG_VERSION);
}

} // namespace clw
