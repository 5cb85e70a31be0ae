// Bit mask over small ids (node ids): id n is bit n % 8 (least significant
// first) of byte n / 8. Membership heartbeats carry such masks (active and
// healthy members) and the membership code compares them.
//
// The caller owns and sizes the bytes (cl_bitmask_size_for_largest_id); the
// mask has no constructor. An id beyond the mask is misuse and stops the
// process. One thread at a time.
#pragma once

#include <stdint.h>

struct cl_var_buf;

typedef struct cl_bitmask {
    unsigned char *data;
    uint32_t length; // bytes
} cl_bitmask;

// Bytes needed for ids 0 .. id: (id + 8) / 8.
uint32_t cl_bitmask_size_for_largest_id(uint32_t id);
// Number of ids the mask holds: 8 × length (ids 0 .. 8 × length − 1).
uint32_t cl_bitmask_largest_id_supported(const cl_bitmask *mask);

// 1 when the id's bit is set, else 0. An id whose byte lies beyond the mask
// is an assertion failure, for these three calls.
int cl_bitmask_is_id_set(const cl_bitmask *mask, uint32_t id);
void cl_bitmask_set_id(cl_bitmask *mask, uint32_t id);
void cl_bitmask_clear_id(cl_bitmask *mask, uint32_t id);

// Zeroes all bytes.
void cl_bitmask_clear(cl_bitmask *mask);
// Copies min(src length, dst length) bytes.
void cl_bitmask_copy(const cl_bitmask *src, cl_bitmask *dst);
// 1 when both have the same length and bytes, else 0.
int cl_bitmask_does_all_match(const cl_bitmask *a, const cl_bitmask *b);
// 1 when every bit set in b is set in a (a bit of b beyond a's length
// gives 0), else 0.
int cl_bitmask_has_all_set(const cl_bitmask *a, const cl_bitmask *b);
// Appends the mask as text: per byte eight '1'/'0' for bits 0 to 7, bytes
// separated by ':' ("10100000:00000001"). Returns the append's status.
int cl_bitmask_serialize(const cl_bitmask *mask, struct cl_var_buf *vb);
