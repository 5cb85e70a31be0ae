// Small texts the yo views write: address names ("a.b.c.d/prefix"),
// dotted addresses and hardware addresses.  Used by the yo views and the
// configuration writers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// "10.0.0.1" from an address in network order.
std::string cf_yo_dotted(uint32_t addr);
// "10.0.0.1/24" from address and netmask in network order.
std::string cf_yo_addr_name(uint32_t addr, uint32_t netmask);
// "fd00::1/64" from a 16-byte address and prefix mask.
std::string cf_yo_addr6_name(const unsigned char addr[16], const unsigned char mask[16]);
std::string cf_yo_addr6(const unsigned char addr[16]);
// Lowercase hex of the first len bytes (len taken in network order as
// stored), never more than size bytes.
std::string cf_yo_hw_text(const unsigned char* bytes, size_t size, uint32_t len_stored);
