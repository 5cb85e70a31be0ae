// Whole files of the local file system for the configuration library:
// attributes, a read into memory and a write that replaces the file whole.
// Paths may hold platform variables ("$HMCONF/..."), expanded here.
//
// Callers: commands and library code that copy configuration files, and the
// remote-file requests of the configuration daemon. Results are 0, or -1
// with errno (logged to the handle given, module 0 unless noted).
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_log.h"

// File attributes, host order.
struct cf_file_attr {
    uint32_t size; // 0 for a directory
    uint32_t mode; // as from stat
    uint32_t uid;
    uint32_t gid;
};

// Directory listing: one entry per name ("." and ".." included), 260 bytes
// apart, each the NUL-padded name and the entry's mode (network order, 0
// when unreadable). The reported length is 280 bytes per entry, and the
// buffer is that long.
#define CF_DIR_ENTRY_NAME 256
#define CF_DIR_ENTRY_STEP 260
#define CF_DIR_ENTRY_REPORTED 280

// Passes a read makes over a file that keeps changing before giving up
// with EAGAIN.
#define CF_READ_PASSES 10

// stat of path: a directory (size 0) or a regular file; other types are
// refused with EINVAL. EINVAL for a null path or record.
int cf_local_file_attributes(const char *path, cf_file_attr *attr, cl_clogh *log);

// Reads the whole file (or lists the directory) into a new hm_alloc buffer
// (null for an empty file) the caller frees; attributes filled. Reads until
// a pass sees the same size before, during and after reading.
int cf_local_file_to_mem(const char *path, void **data, size_t *len, cf_file_attr *attr,
                         cl_clogh *log);

// Writes `len` bytes as the whole file with the record's mode, uid and gid
// (a mode with the directory bit creates a directory instead). The content
// goes to a new temporary file beside the target (created exclusively, never
// through a symbolic link, synced) that is then renamed onto it, and their
// directory is flushed: the target is either unchanged or replaced whole,
// and once 0 is returned the new content survives a crash.
int cf_mem_to_local_file(const char *path, const void *data, size_t len, const cf_file_attr *attr,
                         cl_clogh *log);

// The two halves of a replacement whose caller waits between them (and
// may give up): cf_mem_to_local_temp writes the content, flushed to disk,
// as the new file `tmp` (a name of the caller's beside the file it is to
// replace; a file an earlier run left under it is removed first), created
// exclusively and never through a symbolic link, with the record's mode,
// uid and gid; on failure no file is left. cf_local_file_install renames
// it onto `path` and flushes their directory, so that the new file
// survives a crash once it returns 0; when the rename fails, `tmp` stays.
int cf_mem_to_local_temp(const char *tmp, const void *data, size_t len, const cf_file_attr *attr,
                         cl_clogh *log);
int cf_local_file_install(const char *tmp, const char *path, cl_clogh *log);

// The same two halves for a file replaced over and over, each replacement
// costing its caller as little disk work as it can while keeping every
// installed content on disk. cf_local_temp_rewrite is cf_mem_to_local_temp,
// except that a `tmp` which is a regular file of the record's owner and
// mode with a single link (what the exchange below leaves) is rewritten in
// place: only the pages whose content changes are written. With the size
// unchanged its blocks and size are on disk already, and the new data is
// only written to the device (write errors show then), not flushed from
// the disk's cache: the exchange's directory flush, which every caller
// waits for before it relies on the file, covers it; with another size the
// data and size are flushed at once. On failure no file is left either
// way.
// cf_local_file_exchange is cf_local_file_install, except that the previous
// content of `path` stays under the name `tmp` instead of being freed while
// the caller waits; a `path` that does not exist yet, or a file system
// without exchanges, takes a plain rename.
int cf_local_temp_rewrite(const char *tmp, const void *data, size_t len, const cf_file_attr *attr,
                          cl_clogh *log);
int cf_local_file_exchange(const char *tmp, const char *path, cl_clogh *log);
// Flushes the directory of `path` (its entries reach the disk): for a
// caller that finds a rename already done by another process and must
// not rely on that process's flush. 0, or -1 with errno.
int cf_local_flush_directory(const char *path, cl_clogh *log);
