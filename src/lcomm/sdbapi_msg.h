// SDBAPI: the messages of the status database protocol on local service 11
// of the cluster daemon, as both the client library and the daemon's
// server write and read them, the error codes with their texts, and the
// lookup request and result lists.
//
// Every word is a 32-bit big-endian integer; offsets count from the first
// byte of the message. A string is stored with its NUL and padded with
// zero bytes to a multiple of 4; a binary part (token, value) is padded
// only when another part follows it. Parts are written in the order of
// their layout, each at the running offset, so a message is exactly as
// long as its parts. Every reader here takes the received length and
// checks each offset and length against it before it reads.
//
// Callers: the status database client (sdbapi/cl_sdb_client.h), its
// old-layout conversion (cl_sdb_1112.h), the daemon's status database
// server, node access and the configuration model through the status hooks
// (utils/com/cl_com_online.h), tests, benchmarks and fuzz targets. No locking: buffers and lists are the
// caller's.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"

// Header words.
#define SDBAPI_HDR_LEN 36
#define SDBAPI_OFF_OP 0
#define SDBAPI_OFF_MIN_CAST_VERSION 4
#define SDBAPI_OFF_VERSION 8
#define SDBAPI_OFF_CLIENT_ID 12
#define SDBAPI_OFF_FLAGS 16
#define SDBAPI_OFF_TYPE 20
#define SDBAPI_OFF_NAME_OFFSET 24
#define SDBAPI_OFF_NAME_LENGTH 28
#define SDBAPI_OFF_STATUS 32

#define SDBAPI_MIN_CAST_VERSION 2
#define SDBAPI_VERSION 4
#define SDBAPI_VERSION_1112 1     // the version word of an A.11.12 message
#define SDBAPI_NEWER_MIN_CAST 5   // a min_cast_version this client cannot read
#define SDBAPI_CB_EXTRA_VERSION 3 // callback messages carry sequence and flags from here
#define SDBAPI_CHANGE_TIME_VERSION 4 // lookup results carry change times from here

// Message codes.
#define SDBAPI_CREATE_REQ 1
#define SDBAPI_CREATE_ACK 2
#define SDBAPI_DELETE_REQ 3
#define SDBAPI_DELETE_ACK 4
#define SDBAPI_GET_REQ 5
#define SDBAPI_GET_ACK 6
#define SDBAPI_SET_REQ 7
#define SDBAPI_SET_ACK 8
#define SDBAPI_SET_CB_REQ 9
#define SDBAPI_SET_CB_ACK 10
#define SDBAPI_DEL_CB_REQ 11
#define SDBAPI_DEL_CB_ACK 12
#define SDBAPI_CB_MSG 13
#define SDBAPI_GENERIC_ACK 14
#define SDBAPI_CB_DONE 15
#define SDBAPI_LOOKUP_REQ 16
#define SDBAPI_LOOKUP_ACK 17
#define SDBAPI_CREATE_AND_SET_REQ 18
#define SDBAPI_CREATE_AND_SET_ACK 19

// Fixed parts and their words after the header.
#define SDBAPI_TOKEN_REQ_LEN 44   // create, delete: token offset 36, length 40
#define SDBAPI_GET_ACK_LEN 44     // value offset 36, length 40
#define SDBAPI_SET_REQ_LEN 52     // token 36/40, value 44/48
#define SDBAPI_SET_CB_REQ_LEN 52  // priority 36, sync time-out 40, client name 44/48
#define SDBAPI_DEL_CB_REQ_LEN 40  // priority 36
#define SDBAPI_CB_MSG_LEN 60      // value 36/40, priority 44, 0 48, sequence 52, time 56
#define SDBAPI_LOOKUP_LEN 44      // num_entries 36, entry_offsets 40
#define SDBAPI_LOOKUP_REQ_ENTRY_LEN 16
#define SDBAPI_LOOKUP_ACK_ENTRY_LEN 24

// Header flags.
#define SDBAPI_FLAG_PERMANENT 0x1
#define SDBAPI_FLAG_TRANSIENT 0x2
#define SDBAPI_FLAG_INITIAL_VALUE 0x4
#define SDBAPI_FLAG_ALL_NAMES 0x8
#define SDBAPI_FLAG_DELETE 0x10
#define SDBAPI_FLAG_SYNC 0x20

// Lookup entry flags.
#define SDBAPI_LOOKUP_ALL_NAMES 0x1
#define SDBAPI_LOOKUP_ALL_TYPES 0x2

// Limits.
#define ST_MIN_TYPE 1
#define ST_MAX_TYPE 26
#define SDBAPI_NAME_MAX 1024
#define SDBAPI_TOKEN_MAX 1024
#define SDBAPI_VALUE_MAX 2048
#define SDBAPI_PRIORITY_MAX 100
#define SDBAPI_SYNC_TIMEOUT_MAX 4294

// Results.
#define CL_SDB_E_ALREADY 6000
#define CL_SDB_E_INIT 6001
#define CL_SDB_E_PARAM 6002
#define CL_SDB_E_SEND 6004
#define CL_SDB_E_BIND 6006
#define CL_SDB_E_RETRIEVE 6007
#define CL_SDB_E_VALUE 6008
#define CL_SDB_E_NODE 6009
#define CL_SDB_E_WRONG_TYPE 6010
#define CL_SDB_E_WRONG_NAME 6011
#define CL_SDB_E_VALUE_SIZE 6012
#define CL_SDB_E_NO_ENTRY 6013
#define CL_SDB_E_STARTING CL_SDB_E_NO_ENTRY // the daemon has no status yet
#define CL_SDB_E_NO_CLIENT 6014
#define CL_SDB_E_OP 6015
#define CL_SDB_E_VERSION 6016
#define CL_SDB_E_MSG_TYPE 6017
#define CL_SDB_E_CLIENT_ID 6018
#define CL_SDB_E_EXISTS 6019
#define CL_SDB_E_TOKEN 6026
#define CL_SDB_E_OPEN 6027
#define CL_SDB_E_NO_CALLBACK 6031

// Status types the library names.
#define CL_SDB_TYPE_MIN ST_MIN_TYPE
#define CL_SDB_TYPE_MAX ST_MAX_TYPE
#define CL_SDB_TYPE_CLUSTER 3
#define CL_SDB_TYPE_PKG_IP6 14
#define CLUSTER_STATUS_NAME "CLUSTER_STATUS_NAME"

// One lookup request: every name when name is NULL (flag 0x1), every type
// with flag 0x2. Owned by its list.
struct cl_sdb_lookup_request {
    cl_list_node link;
    uint32_t type;
    char *name;
    uint32_t flags;
};

// One entry found by a lookup; name and value are owned copies (NULL when
// absent).
struct cl_sdb_lookup_result {
    cl_list_node link;
    uint32_t type;
    char *name;
    uint32_t node_id;
    uint32_t value_length;
    void *value;
    uint32_t change_time;
};

// One status entry as it is applied to a cluster record; points into the
// storage of a lookup result or a callback record.
struct cf_status_entry {
    uint32_t node_id;
    uint32_t type;
    const char *name;
    uint32_t value_length;
    const void *value;
    uint32_t change_time;
    uint32_t initial_value;
};

// The bytes a string of n characters occupies: n + 1 rounded up to 4.
inline uint32_t sdbapi_padded(uint32_t n)
{
    return (n + 4) & ~3u;
}

// Fills the header at hdr (SDBAPI_HDR_LEN bytes, zeroed by the caller for
// the words not named): op, the two version words, client id, flags, type
// and status. With a name, stores it at *offset (the buffer must hold it,
// padded) and advances *offset past it.
void sdbapi_init_hdr(void *hdr, uint32_t op, uint32_t client_id, uint32_t flags, uint32_t status,
                     uint32_t type, const char *name, uint32_t *offset);

// 0 when (flags has 0x1 or name is not empty) and (flags has 0x2 or type is
// 1-26), else 6002, logged.
int sdb_validate_request(const char *name, int type, uint32_t flags);

// The text of code (or "Error number %d"), truncated to size - 1 bytes and
// always terminated. Nothing when size is 0.
void cl_sdb_error_string(int code, char *buf, size_t size);

// ---- message builders (the whole message, ready to send)

// Create (op 1) or delete (op 3): name at 44, then the token, last.
std::vector<uint8_t> sdbapi_encode_token_req(uint32_t op, uint32_t client_id, uint32_t flags,
                                             uint32_t type, const char *name, const void *token,
                                             uint32_t token_len);
// Get (op 5): the name at 36.
std::vector<uint8_t> sdbapi_encode_get_req(uint32_t client_id, uint32_t type, const char *name);
// Set (op 7) or create-and-set (op 18): name at 52, token (padded), value.
std::vector<uint8_t> sdbapi_encode_set_req(uint32_t op, uint32_t client_id, uint32_t flags,
                                           uint32_t type, const char *name, const void *token,
                                           uint32_t token_len, const void *value,
                                           uint32_t value_len);
// Set callback (op 9): entry name (NULL for all names) at 52, client name.
std::vector<uint8_t> sdbapi_encode_set_cb_req(uint32_t client_id, uint32_t flags, uint32_t type,
                                              const char *name, uint32_t priority,
                                              uint32_t sync_timeout, const char *client_name);
// Delete callback (op 11): the entry name (NULL for all names) at 40.
std::vector<uint8_t> sdbapi_encode_del_cb_req(uint32_t client_id, uint32_t flags, uint32_t type,
                                              const char *name, uint32_t priority);
// A bare 36-byte message: acknowledgements without a body, CB_DONE.
std::vector<uint8_t> sdbapi_encode_bare(uint32_t op, uint32_t client_id, uint32_t status);
// Get acknowledgement (op 6): name at 44, then the value.
std::vector<uint8_t> sdbapi_encode_get_ack(uint32_t client_id, uint32_t status, uint32_t type,
                                           const char *name, const void *value,
                                           uint32_t value_len);
// Callback message (op 13): name at 60, then the value.
struct sdbapi_cb_fields {
    uint32_t client_id, flags, type, priority, sequence, change_time;
    uint32_t version; // SDBAPI_VERSION normally; lower ones for old servers
};
std::vector<uint8_t> sdbapi_encode_cb_msg(const sdbapi_cb_fields &f, const char *name,
                                          const void *value, uint32_t value_len);
// Lookup acknowledgement (op 17) of the results, in list order.
std::vector<uint8_t> sdbapi_encode_lookup_ack(uint32_t client_id, uint32_t status,
                                              uint32_t version, cl_list *results);

// ---- readers of received messages

// Word at off, or 0 when it does not lie inside len bytes.
uint32_t sdbapi_word(const void *msg, uint32_t len, uint32_t off);
// The part (offset, length) described by the words at off_word and
// len_word: true with *part set (NULL for an absent part) when it lies
// inside len bytes; false when it does not.
bool sdbapi_part(const void *msg, uint32_t len, uint32_t off_word, uint32_t len_word,
                 const uint8_t **part, uint32_t *part_len);
// The same for a string part, which must also end with its NUL.
bool sdbapi_text(const void *msg, uint32_t len, uint32_t off_word, uint32_t len_word,
                 const char **text);

// Checks an acknowledgement of len bytes: converts one in the A.11.12
// layout first (6016 when that fails), 6015 for a message shorter than the
// header, 6016 when min_cast_version is 5 or more, the status word for
// ops 2, 4, 6, 8, 10, 12, 13, 14, 17 and 19, 6015 for another op. When
// converted is given and the message was converted, the current-layout
// copy (hm_alloc) and its length are handed out there; otherwise *converted
// is left NULL.
int sdbapi_check_reply(const void *msg, uint32_t len, void **converted, uint32_t *converted_len);

// ---- lookups

// Appends a request (a copy of name) after logging it; the request must
// pass sdb_validate_request.
void cl_sdb_add_lookup_request(uint32_t type, const char *name, uint32_t flags, cl_list *requests);
void cl_sdb_free_lookup_requests(cl_list *requests);
void cl_sdb_free_lookup_results(cl_list *results);
void cl_sdb_results_free_entry_list(cl_list *results);
// Frees one element that is no longer in a list.
void cl_sdb_results_free_entry(cl_sdb_lookup_result *r);
// Appends a result with copies of name and value. Always 0.
int cl_sdb_add_result(cl_list *results, uint32_t node_id, const char *name, uint32_t type,
                      uint32_t change_time, const void *value, uint32_t value_length);

// Builds the lookup request of a non-empty list; the caller frees it with
// hm_free. *size is its length.
void *cl_sdb_build_lookup_request_msg(cl_list *requests, uint32_t client_id, uint32_t *size,
                                      cl_clogh *log);
// Writes one request entry at *offset of msg (bufsize bytes) and advances
// *offset; the caller sized msg for it.
void cl_sdb_fill_in_lookup_request_entry(const cl_sdb_lookup_request *req, void *msg,
                                         uint32_t bufsize, uint32_t *offset);
// Parses a lookup acknowledgement of size bytes into results (node id
// given): 0, or 6015 for a malformed one (logged); elements appended
// before the fault stay for the caller to free.
int cl_sdb_parse_lookup_reply(const void *msg, uint32_t size, uint32_t node_id, cl_list *results,
                              cl_clogh *log);

// Field-by-field logging of messages, each of len bytes.
void sdb_log_sdbapi_hdr(cl_clogh *log, int category, int level, const void *msg, uint32_t len);
void sdb_log_lookup_req_msg(cl_clogh *log, int category, int level, const void *msg,
                            uint32_t len);
void sdb_log_lookup_result_msg(cl_clogh *log, int category, int level, const void *msg,
                               uint32_t len);
