// Configuration request messages (CONFP): the layout clients write, the
// replies servers send, and the callback request and reply between the
// cluster daemon and a client.
//
// Every integer is an unsigned 32-bit big-endian word; offsets count from
// the start of the message. Buffers come from hm_alloc (zero-filled, never
// null) and belong to the caller, who frees them with hm_free.
//
// Callers: the client library (requests out, replies in), the in-process
// server cdb_proxy_internal (cdb_proxy.h) and the cluster daemon's proxy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cdb/cdb_object.h"
#include "cdb/cdb_trans_id.h"
#include "utils/core/cl_log.h"

#define CONFP_VERSION 5
#define CONFP_MIN_VERSION 1

// Message types (a reply is its request's type + 1; a delete all is
// answered with CONFP_DELETE_REP).
#define CONFP_BEGIN_REQ 202
#define CONFP_BEGIN_REP 203
#define CONFP_COMMIT_REQ 204
#define CONFP_COMMIT_REP 205
#define CONFP_ROLLBACK_REQ 206
#define CONFP_ROLLBACK_REP 207
#define CONFP_DATA_VERSION_REQ 210
#define CONFP_DATA_VERSION_REP 211
#define CONFP_CREATE_REQ 220
#define CONFP_CREATE_REP 221
#define CONFP_DELETE_REQ 222
#define CONFP_DELETE_REP 223
#define CONFP_UPDATE_REQ 224
#define CONFP_UPDATE_REP 225
#define CONFP_DELETE_ALL_REQ 226
#define CONFP_LINK_REQ 228
#define CONFP_LINK_REP 229
#define CONFP_UNLINK_REQ 230
#define CONFP_UNLINK_REP 231
#define CONFP_LOOKUP_REQ 240
#define CONFP_LOOKUP_REP 241
#define CONFP_REFRSH_REQ 242
#define CONFP_LOOKUP_KIDS_REQ 244
#define CONFP_LOOKUP_KIDS_REP 245
#define CONFP_LOOKUP_LINKS_REQ 246
#define CONFP_LOOKUP_LINKS_REP 247
#define CONFP_CREATE_CALLBACK_REQ 250
#define CONFP_CREATE_CALLBACK_REP 251
#define CONFP_DELETE_CALLBACK_REQ 252
#define CONFP_DELETE_CALLBACK_REP 253
#define CONFP_CALLBACK_REQ 254
#define CONFP_CALLBACK_REP 255

// Header offsets.
#define CONFP_OFF_TYPE 0
#define CONFP_OFF_VERSION 4
#define CONFP_OFF_MIN_VERSION 8
#define CONFP_OFF_INCARNATION 16
#define CONFP_OFF_DESC_OFFSET 20
#define CONFP_OFF_DESC_LENGTH 24
#define CONFP_OFF_ID 28 // 48 bytes; lookup replies: status word
#define CONFP_OFF_A 76
#define CONFP_OFF_B 80
#define CONFP_OFF_C 84
#define CONFP_OFF_D 88
#define CONFP_OFF_E 92
#define CONFP_OFF_F 96 // status of 100-byte replies
#define CONFP_OFF_G 100
#define CONFP_OFF_H 104

#define CONFP_HEADER_SIZE 100  // requests without data, most replies
#define CONFP_LONG_HEADER 108  // create, lookups, callbacks
#define CONFP_LOOKUP_HEADER 40 // lookup replies
#define CONFP_OBJECT_RECORD 32 // object record of a lookup reply
#define CONFP_CALLBACK_HEADER 36
#define CONFP_CALLBACK_REP_SIZE 84
#define CONFP_CALLBACK_REP_STATUS 68

// A failed commit's reply (205) may carry the cluster's explanation (the
// reply of the member that refused, naming its node): word A = the text's
// offset, 100, word B = its length with the terminating zero, the text at
// 100. Without one the reply is 100 bytes, as older servers send it.
#define CONFP_OFF_TEXT_OFFSET CONFP_OFF_A
#define CONFP_OFF_TEXT_LENGTH CONFP_OFF_B
#define CONFP_TEXT_MAX 4096

// Appends text (at most CONFP_TEXT_MAX bytes of it) to a 100-byte reply
// and sets words A and B.
void confp_add_reply_text(std::vector<uint8_t> &reply, const char *text);
// The text of a reply of len bytes, or null when it has none or the words
// do not describe a zero-terminated text inside the reply.
const char *confp_reply_text(const void *reply, size_t len);

uint32_t confp_get32(const void *msg, size_t off);
void confp_put32(void *msg, size_t off, uint32_t v);

// True when a receiver supporting version 5 accepts a message with these
// words: version 5, or minimum version 5 or less.
bool confp_version_ok(uint32_t version, uint32_t min_version);

// Client side: a zero-filled request of `len` bytes with type, version 5,
// minimum version 1 and incarnation 0.
void *alloc_msg(size_t len, uint32_t type);
// Server side: the same for a reply, with the process's config_incarnation.
// 0.
int cdb_alloc_msg(size_t len, uint32_t type, void **out);

// Request builders; each returns the new message and its length in *len.
// `type` picks among the requests that share a layout.
void *confp_build_plain(uint32_t type, const cdb_trans_id *id, size_t *len); // 202..210
void *confp_build_create(const cdb_trans_id *id, const char *path, const void *value,
                         uint32_t size, size_t *len);
void *confp_build_delete(uint32_t type, const cdb_trans_id *id, const char *path,
                         uint32_t handle_word, size_t *len); // 222 or 226
void *confp_build_update(const cdb_trans_id *id, const char *path, uint32_t handle_word,
                         const void *value, uint32_t size, size_t *len);
void *confp_build_link(uint32_t type, const cdb_trans_id *id, const char *target,
                       const char *source, size_t *len); // 228 or 230
// 240 (word = lookup flags), 244 (word unused), 246 (word = link type).
void *confp_build_lookup(uint32_t type, const char *path, uint32_t word, size_t *len);
void *confp_build_create_callback(const char *path, uint32_t pid, uint32_t lookup_flags,
                                  uint32_t entry, uint32_t flags, size_t *len);
void *confp_build_delete_callback(const char *path, uint32_t lookup_flags, uint32_t entry,
                                  size_t *len);

// Server side: the 40-byte failure reply of a lookup.
void *confp_build_lookup_failure(uint32_t type, uint32_t status, size_t *len);

// Builds the success reply of a lookup from `set`: *len is 40 on entry and
// the reply's length on return. Frees the set's objects (the set stays,
// empty). 0.
int cdb_build_lookup_reply(void **out, size_t *len, cl_config_object_set *set, uint32_t type,
                           cl_clogh *log);

// Reads a lookup reply of `len` received bytes. 0 with the objects appended
// to `set` (as copies the caller owns); the reply's status when it is not 0;
// EPROTO for a reply whose counts, offsets or lengths leave the message, or
// whose paths are not terminated inside it (logged, nothing appended).
int confp_parse_lookup_reply(const void *msg, size_t len, cl_config_object_set *set,
                             cl_clogh *log);

// Callback request: header, then the transaction descriptor.
void *confp_build_callback_req(uint32_t entry, uint32_t phase, const void *desc,
                               uint32_t desc_len, size_t *len);
// Checks a received callback request: 0 with entry, phase and the
// descriptor's place inside msg; EPROTO when the descriptor leaves it.
int confp_parse_callback_req(const void *msg, size_t len, uint32_t *entry, uint32_t *phase,
                             const unsigned char **desc, uint32_t *desc_len);
// Callback reply with `status`.
void *confp_build_callback_rep(uint32_t status, size_t *len);
