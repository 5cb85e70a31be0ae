// Single-byte advisory file locks between processes: the cluster daemon's
// single-instance lock and the configuration daemon's configuration lock.
//
// cl_lockf opens the file (created with no permission bits when missing)
// and takes a non-blocking lockf lock on the byte at offset; the lock lives
// as long as the descriptor, so a process that dies releases it.
#pragma once

#include <sys/types.h>

// 0 with *fd open and the byte locked; -1 with *fd = -1 and *err: EIO when
// the file cannot be opened or the seek fails, else lockf's errno (EAGAIN or
// EACCES when another process holds the byte: "Collided on lock in file").
int cl_lockf(const char *path, int *fd, off_t offset, int *err);
// Releases the byte and closes *fd in every case (*fd = -1). 0, or -1 with
// *err (EIO for a failed seek, else lockf's errno).
int cl_unlockf(const char *path, int *fd, off_t offset, int *err);
