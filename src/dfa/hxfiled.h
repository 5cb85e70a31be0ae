// hxfiled, the file-assist daemon: whole-file writes for hxcored, each
// written safely by cf_mem_to_local_file (a temporary file beside the
// target, mode and owner set, renamed onto it; mode 0x4000 creates a
// directory), and the installs of files hxcored has staged beside their
// targets. Built on the utility-daemon frame (utd/cl_utd_ext.h):
// identifier "hxfiled", log variables HXFILED_LOG_LEVEL/_FILE, no dormant
// timeout, flags 2.
//
// Requests: "FILE_SAVE_REQUEST" (no reply) and "FILE_SAVE_REQUEST_W_REPLY"
// ("FILE_SAVE_REPLY", CL_UTD_STATUS 0 done or -1 failed), with keys
// FILE_NAME (platform variables allowed), FILE_MODE, FILE_UID, FILE_GID and
// the content as the binary value. An unknown type or a request missing
// FILE_NAME, FILE_MODE, FILE_UID or FILE_GID is logged and answered -1 (a
// reply "FILE_SAVE_REPLY"; the frame sends it only for a request); nothing
// is written and the daemon runs on. The wire form cannot tell missing
// content from empty content, so no binary value writes an empty file.
//
// "FILE_INSTALL_REQUEST_W_REPLY" (reply "FILE_SAVE_REPLY" as above), with
// key FILE_NAME only: the file the caller has already written and flushed
// beside the target as FILE_NAME + DFA_STAGED_SUFFIX (dfa.h) takes the
// target's place, the target's previous content staying under the staged
// name (cf_local_file_exchange: a plain rename when there is no target
// yet), and their directory is flushed before the reply. The caller's
// replacement costs what changed in the staged file, not a whole file's
// write: the database file's every commit goes this way.
#pragma once

#include <stddef.h>

#include "utils/core/cl_log.h"

struct cl_utd_msg;
struct cf_file_attr;

#define HXFILED_NAME "hxfiled"
#define HXFILED_SAVE "FILE_SAVE_REQUEST"
#define HXFILED_SAVE_W_REPLY "FILE_SAVE_REQUEST_W_REPLY"
#define HXFILED_INSTALL_W_REPLY "FILE_INSTALL_REQUEST_W_REPLY"
#define HXFILED_REPLY "FILE_SAVE_REPLY"

// Writes the request's file: 0, or -1 (logged).
int hxfiled_save(const cl_utd_msg *req);
// Installs the request's staged file: 0, or -1 (logged).
int hxfiled_install(const cl_utd_msg *req);
// The request handler: the reply to send, or none.
cl_utd_msg *hxfiled_request_handler(const cl_utd_msg *req);
// The writer of the saves (null: cf_mem_to_local_file); for the fuzz
// target, which must not write where its input says.
typedef int (*hxfiled_writer)(const char *path, const void *data, size_t len, const cf_file_attr *attr,
                              cl_clogh *log);
void hxfiled_set_writer(hxfiled_writer writer);
// The installer of the staged files (null: cf_local_file_exchange), for
// the same reason.
typedef int (*hxfiled_installer)(const char *staged, const char *path, cl_clogh *log);
void hxfiled_set_installer(hxfiled_installer installer);
