// Checksum of the configuration database image.
//
// CRC-32 register of the reflected IEEE 802.3 table (0xEDB88320), started at
// 0xFFFFFFFF, without final inversion; the low 16 bits are the result. The
// database image (reader and writer) is its caller; any length is fine.
#pragma once

#include <stddef.h>

// The checksum of length bytes at data (0xBE3D for the text "abc").
unsigned int crc_mem(size_t length, const void *data);
