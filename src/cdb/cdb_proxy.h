// The in-process configuration request server: serves one CONFP request
// (cdb_confp.h) against the database held in this process through the
// access layer (cdb_access.h), which takes the database lock itself.
//
// Callers: the offline database of a client (requester port 0) and the
// cluster daemon for every request except begin, commit and rollback (the
// requesting client's local port). Commit is not served here: the caller
// commits (a commit request is an unknown type to this server).
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_log.h"

// Callback services, set only inside the cluster daemon by its proxy.
typedef int (*cdb_proxy_create_callback_fn)(const char *name, const char *pattern,
                                            uint32_t lookup_flags, uint32_t entry,
                                            uint32_t port, uint32_t flags, uint32_t pid,
                                            cl_clogh *log);
typedef int (*cdb_proxy_delete_callback_fn)(const char *pattern, uint32_t lookup_flags,
                                            uint32_t entry, uint32_t port, cl_clogh *log);
extern cdb_proxy_create_callback_fn cdb_proxy_server_create_callbackp;
extern cdb_proxy_delete_callback_fn cdb_proxy_server_delete_callbackp;

// Serves the request `req` of `len` received bytes. 0 with a new reply
// (hm_alloc, the caller frees it) in *reply and its length in *reply_len;
// or an error number and no reply (*reply null):
//   38  refresh (type word set to 243), unknown type (type word set to 1),
//       callback requests without the cluster daemon's services;
//   EPROTO  a request shorter than its header, failing the version rule, or
//       with an offset or length outside the received bytes or a path not
//       terminated inside its place (logged as an External error).
// Refusals of the access layer are replies with that status.
int cdb_proxy_internal(void *req, size_t len, uint32_t port, void **reply, size_t *reply_len,
                       cl_clogh *log);
