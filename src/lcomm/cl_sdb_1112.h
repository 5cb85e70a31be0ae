// The A.11.12 layout of the status database messages, which cluster
// daemons of release A.11.12 and older speak: requests are rewritten into
// it before they are sent to such a node, and acknowledgements that arrive
// in it are turned back into the current layout before they are read.
// Only create, delete, get and set exist there.
//
// Old request header (40 bytes): 1996, 1, 1, 1, 0, op, client id, 1, body
// offset (40 or 0), body length. Old acknowledgement header: 0, 1 (its
// version), 1, 1, op, status, client id, body flag, body offset, body
// length. Bodies keep the entry name in a fixed 4096-byte field.
#pragma once

#include <stdint.h>

#define SDB1112_HDR_LEN 40
#define SDB1112_REQ_MAGIC 1996
#define SDB1112_NAME_LEN 4096
#define SDB1112_CREATE_BODY 4120 // plus the token
#define SDB1112_GET_BODY 4104
#define SDB1112_SET_BODY 4136    // plus value and token
#define SDB1112_GET_ACK_BODY 4120 // plus the value

// The A.11.12 form of a current create, delete, get or set request of len
// bytes: 0 with a new message (hm_alloc) in *old and its length in
// *old_len; 6015 for a request without an old form (callback requests,
// callback done, create-and-set, lookup) or a malformed one, logged; the
// request is then not to be sent.
int cl_sdb_create_1112_msg(const void *req, uint32_t len, void **old, uint32_t *old_len);

// Fills the 40-byte old request header; status is not stored.
void init_1112_request_msg(void *msg, uint32_t op, uint32_t status, uint32_t client_id,
                           uint32_t has_body, uint32_t body_length);

// The current form (hm_alloc, length in *new_len) of an old
// acknowledgement of len bytes, or NULL (logged) for another version, an
// unknown op, or a header or body that does not fit the bytes received.
void *cl_sdb_convert_1112_msg(const void *old, uint32_t len, uint32_t *new_len);
