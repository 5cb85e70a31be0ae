// The one reader of received configuration requests. Every handler of the
// configuration daemon, and the authentication exchange before it, reads
// the fields of a request through these calls: each checks the field
// against the number of bytes actually received, so that an offset, a
// length or a count written by the sender can never make the daemon read
// outside the message. A refused field makes the handler answer
// GENERIC_ACK 22 (malformed request).
//
// The message stays the caller's; texts handed out point into it.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "utils/core/hm_be.h"

struct cl_req {
    const uint8_t *msg;
    uint32_t len;
};

inline cl_req cl_req_of(const void *msg, uint32_t len)
{
    return cl_req{static_cast<const uint8_t *>(msg), len};
}

// True when [off, off + n) lies inside the message.
inline bool cl_req_fits(const cl_req *r, uint64_t off, uint64_t n)
{
    return off <= r->len && n <= r->len - off;
}

// Big-endian words at an offset: true with *v, false when they do not fit.
inline bool cl_req_u32(const cl_req *r, uint32_t off, uint32_t *v)
{
    if (!cl_req_fits(r, off, 4))
        return false;
    *v = hm_get_be32(r->msg + off);
    return true;
}
inline bool cl_req_u16(const cl_req *r, uint32_t off, uint16_t *v)
{
    if (!cl_req_fits(r, off, 2))
        return false;
    *v = hm_get_be16(r->msg + off);
    return true;
}

// n bytes at off: true with *p pointing at them.
inline bool cl_req_bytes(const cl_req *r, uint32_t off, uint32_t n, const uint8_t **p)
{
    if (!cl_req_fits(r, off, n))
        return false;
    *p = r->msg + off;
    return true;
}

// A NUL-terminated text that starts at off and ends inside the message:
// true with *text and its length (without the NUL) in *n.
inline bool cl_req_cstr(const cl_req *r, uint32_t off, const char **text, uint32_t *n)
{
    if (off >= r->len)
        return false;
    const void *nul = memchr(r->msg + off, '\0', r->len - off);
    if (nul == nullptr)
        return false;
    *text = reinterpret_cast<const char *>(r->msg + off);
    *n = static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - (r->msg + off));
    return true;
}

// A text field of size bytes at off (a NUL inside it ends the text early):
// copies at most cap - 1 characters into out (cap bytes) and terminates
// it. False, out empty, when the field does not fit the message.
inline bool cl_req_field(const cl_req *r, uint32_t off, uint32_t size, char *out, size_t cap)
{
    out[0] = '\0';
    if (!cl_req_fits(r, off, size))
        return false;
    size_t n = strnlen(reinterpret_cast<const char *>(r->msg + off), size);
    if (n > cap - 1)
        n = cap - 1;
    memcpy(out, r->msg + off, n);
    out[n] = '\0';
    return true;
}
