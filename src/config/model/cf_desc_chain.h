// Chains of storage descriptors inside a disk or volume-group message.
//
// The disk query (op 52/53) and the volume-group query (op 24/25) carry
// their descriptors as a chain: the first word of each descriptor is the
// offset of the next one, counted from the start of the message. Both the
// client reading a node's reply and the configuration daemon reading a
// request walk these chains through this one reader, so the rules hold on
// both sides:
//   - every descriptor starts at or after min_off and its size bytes lie
//     inside the message;
//   - a descriptor followed by another holds its chain word whole, and
//     that word moves strictly forward (a chain cannot spin or go back);
//   - the last descriptor's chain word is never read.
// The walk costs one pass over the count descriptors; since offsets only
// grow inside the message, a count larger than the message is refused
// before anything is allocated.
#pragma once

#include <stdint.h>

#include <vector>

enum cf_desc_chain_fault {
    CF_CHAIN_OK = 0,
    CF_CHAIN_OUTSIDE,    // a descriptor (or its chain word) leaves the message
    CF_CHAIN_BACKWARD,   // a chain word does not move forward
};

// Walks count descriptors of size bytes (size >= 1) starting at off.
// Returns CF_CHAIN_OK with the count offsets in *offs, or the first fault
// found with *offs empty. The message stays the caller's.
cf_desc_chain_fault cf_desc_chain_walk(const uint8_t *msg, uint32_t len, uint32_t off, uint32_t count,
                                       uint32_t size, uint32_t min_off, std::vector<uint32_t> *offs);
