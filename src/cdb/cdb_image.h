// The database image: the flat form of the whole tree kept in the binary
// configuration file, and its writer and checked reader.
//
// Layout (unsigned 32-bit big-endian integers, offsets from the image start,
// texts and values zero-padded to a multiple of 4):
//   header 28 bytes: magic 0x27FD659F | data version | format 12 |
//     compatibility 5 | CRC | first object 28 | total_length
//   object record 28 bytes, objects in pre-order from "/": next object (0 for
//     the last) | handle word | path offset | path length with NUL |
//     value offset | value size | first link (0 for none); then the path,
//     the value and the link records
//   link record 12 bytes, one per out-link: next link (0 for the last) |
//     target path offset | target path length; then the target path
// The CRC (crc_mem) covers total_length bytes with the CRC field 0.
//
// Callers read and write the file themselves (the offline database, the
// daemon's file assistant). No locking: callers whose tree other threads
// share hold cdb_db_lock for writing.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_log.h"

#define CDB_IMAGE_MAGIC 0x27FD659Fu
#define CDB_IMAGE_OLD_MAGIC 0x27FD658Fu // written by releases before 10.10
#define CDB_IMAGE_FORMAT 12
#define CDB_IMAGE_COMPAT 5
#define CDB_IMAGE_HEADER_SIZE 28

// A new zero-filled buffer (the caller frees it with hm_free) holding the
// image of the whole tree, and its size. Sets cdb_format_version to 12.
// Returns 0.
int cdb_db_mem_to_flat(void **out, size_t *out_size, cl_clogh *log);

// The image the tree will have once the prepared transaction `t` commits,
// with `data_version` in its header: byte for byte what
// cdb_db_mem_to_flat gives after that commit, written before it, so that
// the file can be on disk before the commit is answered. The tree is not
// changed. It logs no line per object: it runs at every prepare, and
// thousands of such lines a commit would push everything else out of the
// flight recorder. 0 and a new buffer as above; EINVAL (nothing allocated) when t
// is not prepared or names an object that is not there.
struct cdb_trans;
int cdb_db_mem_to_flat_committed(const cdb_trans *t, uint32_t data_version, void **out, size_t *out_size,
                                 cl_clogh *log);

// The image of the last commit is kept, so that the next commit's image is
// that one with the new values written in (the image of a transaction that
// only updates values, whose padded sizes stay, in the time of its own
// records and not of the whole tree), and its CRC updated from the bytes
// that changed. cdb_db_mem_to_flat_committed makes its image pending; the
// member's commit keeps it (cdb_image_commit_begins before the engine's
// commit, which forgets an image the tree no longer shows, then
// cdb_image_committed after it) and its rollback forgets it. A kept image
// is used only while the tree shows no other change (cdb_tree_generation);
// anything else is written whole.
void cdb_image_commit_begins(void);
void cdb_image_committed(void);
void cdb_image_forget_pending(void);

// Checks an image of `len` bytes read from `file` (of `node`, or null for
// the local node) and adds its objects and links to the tree. Returns 0;
// 84 for an image that is short, foreign, old, of an unsupported version,
// damaged (CRC) or whose offsets and lengths do not stay inside
// total_length (nothing is added to the tree then); or the error of a
// failed create or link. The CRC field of the buffer is left 0.
int cdb_db_flat_to_mem(void *image, size_t len, const char *file, const char *node,
                       cl_clogh *log);

// The data version word of an image (at least 8 bytes), unchecked.
uint32_t cdb_db_flat_cdb_data_version(const void *image);

// Whether two images hold the same objects: the same paths with the same
// values and link targets, whatever their order, data version (header and
// "/configuration_data_version") or CRC (for a commit that would change
// nothing); the object at ignore (null: none)
// is left out of the comparison. False also when either cannot be walked.
bool cdb_images_equivalent(const void *a, size_t alen, const void *b, size_t blen, const char *ignore);
