// The file-assist link: whole-file writes of hxcored, done for it by the
// utility daemon hxfiled, one file at a time, the newest contents of a path
// replacing older queued ones.
//
// A node without hxfiled (its start refused: not installed, not started,
// no supervisor), and a process without the link (no dfa_init), has
// dfa_write write the file itself, atomically (a temporary file renamed
// onto the target). Where hxfiled was started, writes wait for it: they
// are refused until it reports itself up and from the link's shutdown on,
// and at shutdown what it did not confirm is lost, reported. A file too
// large for one message to hxfiled is written by the link itself.
#pragma once

#include <stddef.h>

#include "daemon/cld_links.h"
#include "utils/core/cl_chain.h"

struct cl_event;

#define DFA_PATH_MAX 4096
#define DFA_WRITE_TIMER_SECS 30

// Hands the file to the link. 0: accepted, data (hm_alloc) now belongs to
// the link; -1: not accepted (path too long; hxfiled started but not up
// yet, or the link's shutdown begun, or its start not asked for yet; the
// direct write failed), the caller keeps data and reports the refusal.
// Any thread.
int dfa_write(const char *path, void *data, int length, int mode);

// A replacement that is on disk before its caller answers anyone (the
// configuration database file, whose every acknowledged commit must
// survive a crash), in two steps with the caller's decision between them.
// A path written this way is not also written with dfa_write.
//
// dfa_stage writes data (the caller keeps it) flushed to disk as the
// path's staged file, path + DFA_STAGED_SUFFIX, on the calling thread,
// also once hxfiled is up (the caller needs the outcome at once),
// replacing an older one (rewriting in place only the pages that change
// when the staged file is one this link left): 0, or -1 with errno
// (ENOSPC, EIO, ... from the file system; ENAMETOOLONG for a path of
// DFA_PATH_MAX or more), and then no staged file is left. dfa_install
// exchanges the staged file with path (a plain rename when path does not
// exist yet) and flushes the directory, on the calling thread, dropping
// contents of path still queued for hxfiled: path holds the staged
// content, and the staged name the previous content of path, which the
// next dfa_stage rewrites; 0, or -1 with errno (ENOENT when nothing is
// staged). dfa_discard removes the staged file (none is fine).
#define DFA_STAGED_SUFFIX ".staged"
int dfa_stage(const char *path, const void *data, size_t length, int mode);
int dfa_install(const char *path);
void dfa_discard(const char *path);
// The install that lets its caller go on (answer a peer, say) while the
// file is put in place. dfa_install_start hands path with the contents
// staged for it (data, hm_alloc, now the link's) to the link's queue, and
// done(result, error) is called there once path holds them (0) or the
// install failed (-1 and the errno). While hxfiled is up, hxfiled puts the
// staged file in place (ahead of files queued with dfa_write; a file it is
// writing ends first) as dfa_install does, directory flushed before it
// answers: the contents do not travel, and no whole file is written again.
// Without hxfiled, when it answers a failure, or once the link's shutdown
// has begun, the staged file is exchanged with path (dfa_install) on the
// link's installer thread instead; an install hxfiled was asked for that
// path already holds (hxfiled ended after the exchange, before its answer)
// only has the directory flushed, never exchanged back.
// Queued contents of path are dropped either way. 0, or -1 with
// errno (ENAMETOOLONG for a path too long, ENXIO before dfa_init), and then
// the caller keeps data and done is not called. Any thread; one install
// of a path at a time (the staged file is its fallback); installs end in
// the order they were started.
typedef void (*dfa_install_done)(int result, int error);
int dfa_install_start(const char *path, void *data, size_t length, int mode, dfa_install_done done);

// The link's start and shutdown steps, dfa_start and dfa_shutdown, are
// with the other helper daemons' links in daemon/cld_links.h.
void dfa_init(void);
// The handler of the "dfa" queue (events of dfa_write, the supervisor and
// the write timer).
void dfa_event_handler(cl_event *event);
// Frees the queue and everything queued (tests, end of process).
void dfa_reset(void);

// State for tests and the log.
int dfa_queued_count(void);
// Path and contents of the index-th queued file ("" and none past the end).
const char *dfa_queued_path(int index);
const void *dfa_queued_data(int index, int *length);
int dfa_is_initialized(void);
int dfa_in_flight(void);
