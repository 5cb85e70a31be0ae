// Wire forms of the file requests to a node's configuration daemon: the
// read request (GET_FILE_REQ, op 6, and GET_FILE_ATTR_REQ, op 16, one
// layout `getf_req`), the write request (SEND_FILE_REQ, op 4, `send_req`)
// and the two replies (GET_FILE_ACK, op 7; GET_FILE_ATTR_ACK, op 17).
//
// Callers: the remote file operations (cf_file_transfer.h) build requests and
// decode replies; a serving daemon (and the harness's daemon stand-in)
// decodes requests and builds replies. Every decoder takes the received
// length and refuses, with EPROTO, any field that does not lie wholly
// inside the message; it never reads past it.
//
// Layouts (big-endian words, offsets from the first header byte):
//   getf_req   32 12 zeros | 44 path offset | 48 path length with NUL |
//              52 12 zeros | 64 sender names | path
//   send_req   32 mode | 36 uid | 40 gid | 44 path offset | 48 path length
//              | 52 data offset (path offset + path length, unpadded) |
//              56 data length | 60 database-file mark | 64 names | path,
//              data right behind its NUL
//   reply 7    32 mode | 36 uid | 40 gid | 44 path offset | 48 path length
//              | 52 data offset | 56 data length | 60 0 | 64 path, padded
//              to 4, then the data
//   reply 17   as 7 with 0 at 52 and the file size at 56; path offset 0
//              when no path is given
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_log.h"

#define CF_FILE_MSG_FIXED 64      // fixed part of every file request and reply
#define CF_FILE_PATH_MAX 4096     // longest path (with its NUL) a request may carry
#define CF_REMOTE_PATH_FIELD 256  // resolved-path field of the remote attributes
// Largest file a write request (op 4) or a read reply (op 7) carries, and
// the room such a message needs besides the data: the fixed part, the
// sender's names, the path (padded) and the end byte.
#define CF_FILE_SIZE_MAX 100000000u
#define CF_FILE_NAMES_MAX 1024u
#define CF_FILE_FRAME_EXTRA (CF_FILE_MSG_FIXED + CF_FILE_NAMES_MAX + CF_FILE_PATH_MAX + 4u)

// The rule under which a connection of the configuration protocol whose
// peer is authenticated receives a write request or a read reply larger
// than the transport's cap (cl_msg_allow_large_frames): from its fixed
// part, before any allocation, the op must be 4 or 7, the data length at
// most CF_FILE_SIZE_MAX, the path length at most CF_FILE_PATH_MAX and the
// frame no longer than the data plus CF_FILE_FRAME_EXTRA. The full message
// is still checked by its decoder.
struct msg_rx_large_rule;
extern const struct msg_rx_large_rule cf_file_frame_rule;

// A decoded read request (op 6 or 16). path points into the message and is
// terminated at path_len - 1.
struct cf_getf_req {
    uint32_t op;
    const char *path;
    uint32_t path_len; // with the NUL
};

// A decoded write request. path and data point into the message.
struct cf_send_req {
    uint32_t mode, uid, gid;
    const char *path;
    uint32_t path_len; // with the NUL
    const uint8_t *data;
    uint32_t data_len;
    uint32_t is_bconfig; // 1: the sender named the configuration database file
};

// A decoded reply 7 or 17. path is NULL when the reply carries none.
struct cf_file_reply {
    uint32_t mode, uid, gid;
    const char *path;
    uint32_t path_len; // with the NUL; 0 without a path
    const uint8_t *data; // reply 7 only (NULL when data_len is 0)
    uint32_t data_len;   // reply 7: bytes of data
    uint32_t size;       // reply 17: the file's size
};

// Builds a read request (op GET_FILE_REQ or GET_FILE_ATTR_REQ) for path,
// with the process's sender names (cf_msg_init first). *msg is a new
// zero-filled hm_alloc buffer the caller frees, *len its length (path
// length + names + 65). -1 with EINVAL for another op, a NULL or empty path
// or one of CF_FILE_PATH_MAX bytes or more.
int cf_encode_getf_req(uint32_t op, const char *path, void **msg, uint32_t *len);

// Builds a write request of data_len bytes (data may be NULL when 0) for
// path with the mode, uid and gid given. The database-file word is 1 when
// path, as given or expanded, equals the expanded database file name.
// -1 with EINVAL (as above, or NULL data with a length) or EFBIG (the
// request would not fit a 32-bit length).
// The part of a write request before its data, for a sender that sends
// the data from where it lies: *head (hm_alloc, the caller's) holds the
// fixed part, the names and the path, *head_len bytes; the request is
// *head, the data_len bytes of data and then cf_send_req_tail(*head,
// *head_len) zero bytes, the same bytes cf_encode_send_req writes. Errors
// as there.
int cf_encode_send_req_head(const char *path, size_t data_len, uint32_t mode, uint32_t uid,
                            uint32_t gid, void **head, uint32_t *head_len);
uint32_t cf_send_req_tail(const void *head, uint32_t head_len);

int cf_encode_send_req(const char *path, const void *data, size_t data_len, uint32_t mode,
                       uint32_t uid, uint32_t gid, void **msg, uint32_t *len);

// Reads a request of op 6 or 16 (the op word decides). -1 with EPROTO for a
// short message, another op, or a path that is empty, too long, outside the
// message or not terminated exactly at its stated length.
int cf_decode_getf_req(const void *msg, uint32_t len, cf_getf_req *out);
// Reads a write request; the same checks, and the data must lie inside the
// message right behind the path (EPROTO).
int cf_decode_send_req(const void *msg, uint32_t len, cf_send_req *out);

// Builds reply 7 (data) or 17 (attributes) with the given path (NULL: none)
// into a new hm_alloc buffer. For 17, data is unused and size is reported.
// -1 with EINVAL (another op, a path of CF_FILE_PATH_MAX bytes or more) or
// EFBIG.
int cf_encode_file_reply(uint32_t op, uint32_t mode, uint32_t uid, uint32_t gid, const char *path,
                         const void *data, size_t data_len, uint32_t size, void **msg,
                         uint32_t *len);

// Reads reply 7 or 17 (expected_op) after cf_check_ack_msg accepted its
// header. -1 with EPROTO for a reply shorter than its fixed part, or a path
// or data range outside the received bytes, or a path not terminated at its
// stated length; the reason goes to the log with the lengths.
int cf_decode_file_reply(const void *msg, uint32_t len, uint32_t expected_op, cf_file_reply *out,
                         cl_clogh *log);
