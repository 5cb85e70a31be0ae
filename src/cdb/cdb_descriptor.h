// The transaction descriptor: the flat big-endian form in which a
// transaction travels between processes and nodes (commit requests,
// replication messages, change callbacks of local clients).
//
// Layout (all integers unsigned 32-bit big-endian, offsets relative to the
// start of their record, records back to back):
//   header     0 id (48 bytes) | 48 operation count | 52 first operation: 56
//   operation  0 kind | 4 argument count | 8 0 | 12 first argument: 24 |
//              16 0 | 20 record length (24 + its argument records)
//   argument   0 kind | 4 0 | 8 data offset: 20 (0 without data) |
//              12 data length | 16 record length (20 + data padded to 4)
//   handle data  16 handle word | 32 path length | 40 path text with NUL
// The size to allocate also counts 24 spare bytes per operation and 20 per
// argument, which stay zero.
#pragma once

#include <cstddef>

#include "cdb/cdb_trans.h"

#define CDB_DESC_HEADER_SIZE 56

// Bytes to allocate for the descriptor of `t`.
size_t cdb_trans_descriptor_size(const cdb_trans *t);

// Writes the descriptor of `t` into `buf`, which holds
// cdb_trans_descriptor_size(t) bytes. Returns 0.
int cdb_trans_to_descriptor(const cdb_trans *t, void *buf);

// Appends the operations of a received descriptor of `len` bytes to `t`
// (whose id its creator has set). Every count, offset, length and kind is
// checked against `len` first: a malformed descriptor is refused with 22
// (EINVAL), logged, and leaves `t` unchanged. Returns 0 or 22.
int cdb_descriptor_to_trans(const void *desc, size_t len, cdb_trans *t, cl_clogh *log);
