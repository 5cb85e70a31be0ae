// Checksum of the configuration database image.
//
// CRC-32 register of the reflected IEEE 802.3 table (0xEDB88320), started at
// 0xFFFFFFFF, without final inversion; the low 16 bits are the result. The
// database image (reader and writer) is its caller; any length is fine.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The checksum of length bytes at data (0xBE3D for the text "abc").
unsigned int crc_mem(size_t length, const void *data);

// The register itself, for a checksum kept up to date as its data change:
// crc_register gives the register after length bytes from reg (crc_mem is
// the low 16 bits from 0xFFFFFFFF); crc_register_zeros the register after
// that many zero bytes from reg, in a time that grows with the logarithm
// of the count. The register is linear in the data: when a message of n
// bytes changes by XOR with bytes d at offset a (len bytes), its register
// changes by XOR with crc_register_zeros(crc_register(0, len, d),
// n - a - len).
uint32_t crc_register(uint32_t reg, size_t length, const void *data);
uint32_t crc_register_zeros(uint32_t reg, size_t zero_bytes);
