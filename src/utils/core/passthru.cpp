// Pass-through containers; see passthru.h.
#include "utils/core/passthru.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"

namespace {

enum : size_t {
    OFF_TYPE = 0,
    OFF_VERSION = 4,
    OFF_VERSION2 = 8,
    OFF_SIZE = 20,
    OFF_GLOBAL_SIZE = 24,
    OFF_NUM_ITEMS = 28,
    OFF_ITEM_SIZE = 32,
    OFF_GLOBAL_OFFSET = 36,
    OFF_ITEM_OFFSETS = 40,
    OFF_CURSOR = 44,
};

uint32_t get32(const void *pt, size_t off)
{
    return hm_get_be32(static_cast<const unsigned char *>(pt) + off);
}

void put32(void *pt, size_t off, uint32_t v)
{
    hm_put_be32(static_cast<unsigned char *>(pt) + off, v);
}

int refuse(const char *why)
{
    cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_UTL, "%s", why);
    return -1;
}

} // namespace

void *alloc_passthru_down_rev_size(uint32_t global_size, uint32_t num_items,
                                   uint32_t item_spacing, uint32_t item_size)
{
    uint64_t global_offset = PASSTHRU_HEADER_SIZE + 4ull * num_items;
    uint64_t size = global_offset + global_size + uint64_t(num_items) * item_spacing;
    if (size > UINT32_MAX) {
        errno = EOVERFLOW;
        return nullptr;
    }
    void *pt = calloc(1, static_cast<size_t>(size));
    if (pt == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    HM_TRACK_ADD(pt, static_cast<size_t>(size));
    put32(pt, OFF_TYPE, PASSTHRU_TYPE);
    put32(pt, OFF_VERSION, 1);
    put32(pt, OFF_VERSION2, 1);
    put32(pt, OFF_SIZE, static_cast<uint32_t>(size));
    put32(pt, OFF_GLOBAL_SIZE, global_size);
    put32(pt, OFF_NUM_ITEMS, num_items);
    put32(pt, OFF_ITEM_SIZE, item_size);
    put32(pt, OFF_GLOBAL_OFFSET, static_cast<uint32_t>(global_offset));
    put32(pt, OFF_ITEM_OFFSETS, PASSTHRU_HEADER_SIZE);
    put32(pt, OFF_CURSOR, 0xFFFFFFFFu);
    uint64_t item = global_offset + global_size;
    for (uint32_t i = 0; i < num_items; i++, item += item_spacing)
        put32(pt, PASSTHRU_HEADER_SIZE + 4ull * i, static_cast<uint32_t>(item));
    return pt;
}

void *alloc_passthru(uint32_t global_size, uint32_t num_items, uint32_t item_size)
{
    return alloc_passthru_down_rev_size(global_size, num_items, item_size, item_size);
}

int check_passthru(const void *pt)
{
    uint64_t size = get32(pt, OFF_SIZE);
    uint64_t item_offsets = get32(pt, OFF_ITEM_OFFSETS);
    uint64_t global_offset = get32(pt, OFF_GLOBAL_OFFSET);
    uint64_t global_size = get32(pt, OFF_GLOBAL_SIZE);
    uint64_t item_size = get32(pt, OFF_ITEM_SIZE);
    uint64_t num_items = get32(pt, OFF_NUM_ITEMS);
    if (item_offsets >= size)
        return refuse("          item_offsets too large!!\n");
    if (global_offset >= size)
        return refuse("          global_offset too large!!\n");
    if (item_size >= size)
        return refuse("          item_size too large!!\n");
    // 64-bit products: two 32-bit words cannot overflow them.
    if (item_size * num_items >= size)
        return refuse("          num_items too large!!\n");
    if (item_offsets < PASSTHRU_HEADER_SIZE || item_offsets + 4 * num_items > size)
        return refuse("          item offset table out of bounds!!\n");
    if (global_offset + global_size > size)
        return refuse("          global part out of bounds!!\n");
    return 0;
}

int pt_check_received(const void *pt, size_t len)
{
    if (len < PASSTHRU_HEADER_SIZE) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_UTL,
                "passthru: %zu bytes received, header needs %u\n", len, PASSTHRU_HEADER_SIZE);
        return -1;
    }
    uint32_t size = get32(pt, OFF_SIZE);
    if (size > len) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_UTL,
                "passthru: size %u exceeds the %zu bytes received\n", size, len);
        return -1;
    }
    return check_passthru(pt);
}

int pt_good_version(const void *pt)
{
    return get32(pt, OFF_VERSION2) < 2;
}

void *pt_get_global(void *pt)
{
    if (check_passthru(pt) != 0 || get32(pt, OFF_GLOBAL_SIZE) == 0)
        return nullptr;
    return static_cast<unsigned char *>(pt) + get32(pt, OFF_GLOBAL_OFFSET);
}

void *pt_get_item(void *pt, uint32_t i)
{
    if (check_passthru(pt) != 0)
        return nullptr;
    if (i >= get32(pt, OFF_NUM_ITEMS)) {
        cl_clog(nullptr, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_UTL,
                "passthru: item %u asked of %u\n", i, get32(pt, OFF_NUM_ITEMS));
        return nullptr;
    }
    uint64_t off = get32(pt, get32(pt, OFF_ITEM_OFFSETS) + 4ull * i);
    if (off < PASSTHRU_HEADER_SIZE || off + get32(pt, OFF_ITEM_SIZE) > get32(pt, OFF_SIZE)) {
        refuse("          item offset out of bounds!!\n");
        return nullptr;
    }
    return static_cast<unsigned char *>(pt) + off;
}

void *pt_get_first_item(void *pt)
{
    put32(pt, OFF_CURSOR, 0);
    if (get32(pt, OFF_NUM_ITEMS) == 0)
        return nullptr;
    return pt_get_item(pt, 0);
}

void *pt_get_next_item(void *pt)
{
    if (check_passthru(pt) != 0)
        return nullptr;
    int64_t cursor = static_cast<int32_t>(get32(pt, OFF_CURSOR));
    int64_t last = int64_t(get32(pt, OFF_NUM_ITEMS)) - 1;
    if (cursor >= last)
        return nullptr;
    cursor = cursor < -1 ? 0 : cursor + 1;
    put32(pt, OFF_CURSOR, static_cast<uint32_t>(cursor));
    return pt_get_item(pt, static_cast<uint32_t>(cursor));
}

uint32_t pt_get_size(const void *pt)
{
    return get32(pt, OFF_SIZE);
}

uint32_t pt_get_global_size(const void *pt)
{
    return get32(pt, OFF_GLOBAL_SIZE);
}

uint32_t pt_get_num_items(const void *pt)
{
    return get32(pt, OFF_NUM_ITEMS);
}

uint32_t pt_get_item_size(const void *pt)
{
    return get32(pt, OFF_ITEM_SIZE);
}

void log_passthru(const void *pt, int category, int level, int module)
{
    cl_clog(nullptr, category, level, module,
            "passthru: version=%d, type=%d, global_size=%d, num_items=%d\n",
            int(get32(pt, OFF_VERSION)), int(get32(pt, OFF_TYPE)),
            int(get32(pt, OFF_GLOBAL_SIZE)), int(get32(pt, OFF_NUM_ITEMS)));
    cl_clog(nullptr, category, level, module,
            "          item_size=%d, global_offset=%d, item_offsets=%d\n",
            int(get32(pt, OFF_ITEM_SIZE)), int(get32(pt, OFF_GLOBAL_OFFSET)),
            int(get32(pt, OFF_ITEM_OFFSETS)));
    if (check_passthru(pt) != 0)
        return;
    uint32_t table = get32(pt, OFF_ITEM_OFFSETS);
    for (uint32_t i = 0; i < get32(pt, OFF_NUM_ITEMS); i++)
        cl_clog(nullptr, category, level, module, "          offset[%d] = %d\n", int(i),
                int(get32(pt, table + 4ull * i)));
}
