// Database files of the nodes a configuration handle reaches. Until node
// access reaches this library the only node is the local one; paths may
// hold platform variables ("$HMCONF/hxclconfig"), expanded here.
#pragma once

#include <cstddef>
#include <cstdint>

struct cdb_file_attributes {
    uint32_t size;
    uint32_t mode;  // 0100600 for the database file
    uint32_t owner; // uid
    uint32_t group; // gid
};

// Reads the whole file: 0 with a new buffer (null for an empty file) the
// caller frees with hm_free, or -1 with errno.
int cdb_node_file_read(const char *path, void **buf, size_t *len);

// Attributes of the file: 0, or -1 with errno.
int cdb_node_file_attributes(const char *path, cdb_file_attributes *attr);

// Replaces the file with `len` bytes (none: an empty file) with the
// attributes' mode, owner and group; the old content stays until the new
// one is complete. 0, or -1 with errno.
int cdb_node_file_write(const char *path, const void *buf, size_t len,
                        const cdb_file_attributes *attr);
