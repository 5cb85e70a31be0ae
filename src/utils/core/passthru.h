// Pass-through container: one global part and equal-sized items in one
// contiguous, self-describing buffer whose header words are big-endian, so
// that it is stored and sent unchanged. It is the value format of status
// database entries.
//
// Layout (32-bit big-endian words): 0 type 0x7FFFFFFE, 4 version 1, 8 second
// version word (below 2), 12 and 16 reserved, 20 size of the whole buffer,
// 24 global_size, 28 num_items, 32 item_size, 36 global_offset, 40
// item_offsets (48), 44 cursor (index of the item last returned, -1 before
// any), 48 the item offset table, then the global part, then the items.
//
// Containers arrive from other processes, so every reader checks the header
// against the size word first (check_passthru) and returns NULL with a log
// line on any inconsistency; a received buffer is checked against its
// received length with pt_check_received before anything else. The cursor
// lives in the buffer: iterating changes its bytes. The buffer is one
// allocation, freed with hm_free by its owner.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define PASSTHRU_TYPE 0x7FFFFFFEu
#define PASSTHRU_HEADER_SIZE 48u

// A new zero-filled container; NULL with errno ENOMEM when memory runs out,
// EOVERFLOW when the size does not fit in 32 bits.
void *alloc_passthru(uint32_t global_size, uint32_t num_items, uint32_t item_size);
// The same with items placed at item_spacing bytes and item_size recorded as
// given (item_size must not exceed item_spacing).
void *alloc_passthru_down_rev_size(uint32_t global_size, uint32_t num_items,
                                   uint32_t item_spacing, uint32_t item_size);

// 0 when the header is consistent with the size word (offsets, the offset
// table, the global part and item_size × num_items, without overflow), else
// -1 after logging the first failed check (Internal error, level 4, UTL).
int check_passthru(const void *pt);
// 0 when len bytes received hold a whole container: at least the header,
// a size word not above len, and check_passthru passing. Else -1, logged.
int pt_check_received(const void *pt, size_t len);
// 1 when the second version word is below 2.
int pt_good_version(const void *pt);

// The global part; NULL when the check fails or global_size is 0.
void *pt_get_global(void *pt);
// Item i through the offset table; NULL when the check fails, i is not below
// num_items or the item's offset does not leave room for item_size bytes.
void *pt_get_item(void *pt, uint32_t i);
// Sets the cursor to 0 and returns item 0 (NULL when there are none).
void *pt_get_first_item(void *pt);
// Advances the cursor and returns that item; NULL when the check fails or
// the cursor is at or past the last item. From a fresh container, item 0.
void *pt_get_next_item(void *pt);

uint32_t pt_get_size(const void *pt);
uint32_t pt_get_global_size(const void *pt);
uint32_t pt_get_num_items(const void *pt);
uint32_t pt_get_item_size(const void *pt);

// Logs the header and, when the check passes, the offset of each item,
// with the given category, level and module.
void log_passthru(const void *pt, int category, int level, int module);
