// Bit mask over node ids; see cl_bitmask.h.
#include "utils/core/cl_bitmask.h"

#include <string.h>

#include "utils/core/cl_log.h"
#include "utils/core/cl_var_buf.h"

uint32_t cl_bitmask_size_for_largest_id(uint32_t id)
{
    return (id + 8) / 8;
}

uint32_t cl_bitmask_largest_id_supported(const cl_bitmask *mask)
{
    return 8 * mask->length;
}

int cl_bitmask_is_id_set(const cl_bitmask *mask, uint32_t id)
{
    uint32_t byte_index = id / 8;
    CL_CASSERT(nullptr, CL_MOD_UTL, byte_index < mask->length);
    return (mask->data[byte_index] >> (id % 8)) & 1;
}

void cl_bitmask_set_id(cl_bitmask *mask, uint32_t id)
{
    uint32_t byte_index = id / 8;
    CL_CASSERT(nullptr, CL_MOD_UTL, byte_index < mask->length);
    mask->data[byte_index] |= static_cast<unsigned char>(1u << (id % 8));
}

void cl_bitmask_clear_id(cl_bitmask *mask, uint32_t id)
{
    uint32_t byte_index = id / 8;
    CL_CASSERT(nullptr, CL_MOD_UTL, byte_index < mask->length);
    mask->data[byte_index] &= static_cast<unsigned char>(~(1u << (id % 8)));
}

void cl_bitmask_clear(cl_bitmask *mask)
{
    if (mask->length)
        memset(mask->data, 0, mask->length);
}

void cl_bitmask_copy(const cl_bitmask *src, cl_bitmask *dst)
{
    uint32_t n = src->length < dst->length ? src->length : dst->length;
    if (n)
        memmove(dst->data, src->data, n);
}

int cl_bitmask_does_all_match(const cl_bitmask *a, const cl_bitmask *b)
{
    return a->length == b->length && (a->length == 0 || memcmp(a->data, b->data, a->length) == 0);
}

int cl_bitmask_has_all_set(const cl_bitmask *a, const cl_bitmask *b)
{
    for (uint32_t i = 0; i < b->length; i++) {
        unsigned char have = i < a->length ? a->data[i] : 0;
        if ((b->data[i] & have) != b->data[i])
            return 0;
    }
    return 1;
}

int cl_bitmask_serialize(const cl_bitmask *mask, cl_var_buf *vb)
{
    int status = 0;
    for (uint32_t i = 0; i < mask->length && status == 0; i++) {
        char bits[10];
        int n = 0;
        if (i > 0)
            bits[n++] = ':';
        for (int b = 0; b < 8; b++)
            bits[n++] = (mask->data[i] >> b) & 1 ? '1' : '0';
        bits[n] = '\0';
        status = cl_append_to_var_buf(vb, "%s", bits);
    }
    return status;
}
