// Command-server messages written byte by byte for the tests: a header of
// ten words and items given as raw bytes, so that a test states the bytes
// it sends or expects instead of calling the codec under test.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

namespace hmtest {

std::string be32(uint32_t v);
uint32_t be32_at(const std::string &s, size_t off);

struct CsItem {
    uint32_t type;
    std::string data;
    int64_t length = -1; // the length word (32 bits written); -1: data's size
};
CsItem cs_text(uint32_t type, const std::string &text); // with its NUL
CsItem cs_int(uint32_t type, int32_t v);

// Items back to back.
std::string cs_items(const std::vector<CsItem> &items);

struct CsWire {
    uint32_t op = 17;
    uint32_t version = 4;
    uint32_t result = 0;
    uint32_t num_items = 0xFFFFFFFF; // 0xFFFFFFFF: the number of items given
    uint32_t data_offset = 40;
    uint32_t data_length = 0xFFFFFFFF; // 0xFFFFFFFF: the region's size
    uint32_t style = 0;
    std::vector<CsItem> items = {};
    std::string region = {};  // used instead of items when not empty
    std::string tail = {};    // bytes after the region
};
std::string cs_wire(const CsWire &w);

} // namespace hmtest
