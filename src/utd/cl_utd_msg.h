// Utility-daemon messages: what the cluster daemon and its utility daemons
// (the network monitor, the file-assist daemon) say to each other on local
// service 19. A message has a type text, ordered key/value text pairs (each
// key once) and at most one block of bytes. A reply's first pair is
// "CL_UTD_STATUS" with a number; numbers are kept as signed decimal text, so
// 2^32 - 1 is "-1" and reads back as the same 32 bits.
//
// The local-communication form (big-endian words, offsets from its start,
// texts without their NUL): format 1, version 1, compatible version 1, 1,
// 0, identifier offset 48 and length, type offset and length, binary
// offset and length, first pair offset (0 without pairs); then identifier,
// type and bytes back to back, zero-padded to 4; then one entry per pair at
// a multiple of 4: key offset (entry + 20), key length, value offset, value
// length, next entry offset (0 for the last), key and value texts, padded.
//
// Both ends use the same code (libhmbase). A received form is outside
// input: the decoder checks every offset and length against the bytes
// received and refuses texts outside 1 to 1023 bytes or holding a NUL, a
// repeated status key
// and a pair chain that does not move forward.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#define UTD_STRING_LENGTH 1024  // characters kept of a text
#define UTD_MAX_STRING_LEN 1024 // received texts are shorter
#define UTD_REPLY_STATUS_KEY "CL_UTD_STATUS"
#define UTD_LCOMM_HDR_LEN 48
#define UTD_PAIR_HDR_LEN 20

// The bytes are either owned (binary) or lent (lent, lent_length: bytes
// of the caller's that must outlive the message, or that lent_hold keeps
// for as long as the message or a send made from it refers to them); at
// most one is set. A file handed through is lent, so that it is not copied
// on its way.
struct cl_utd_msg {
    std::string type;
    std::vector<std::pair<std::string, std::string>> pairs;
    std::vector<uint8_t> binary;
    const uint8_t *lent = nullptr;
    uint32_t lent_length = 0;
    std::shared_ptr<void> lent_hold;
};

cl_utd_msg *cl_utd_request_msg_create(const char *type);
cl_utd_msg *cl_utd_reply_msg_create(const char *type, uint32_t status);
// Frees the message and clears the pointer; nothing for none.
void cl_utd_msg_free(cl_utd_msg **msg);
// Replaces the value of an existing key in place, else appends the pair.
// Replacing the status of a reply is an assertion.
void cl_utd_msg_set_str_value(cl_utd_msg *msg, const char *key, const char *value);
void cl_utd_msg_set_ubit32_value(cl_utd_msg *msg, const char *key, uint32_t value);
void cl_utd_msg_set_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length);
// The same without a copy: the message refers to the caller's bytes, which
// must stay unchanged until the message is freed or encoded for the last
// time.
void cl_utd_msg_lend_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length);
// The same for bytes the caller gives up: release(arg) is called once,
// when neither the message nor the parts of a send made from it
// (utd_lcomm_msg_parts) refer to them any more (at once for no bytes).
void cl_utd_msg_lend_held_binary_value(cl_utd_msg *msg, const void *bytes, uint32_t length,
                                       void (*release)(void *), void *arg);
const char *cl_utd_msg_get_msg_type(const cl_utd_msg *msg);
// The key's value as a number; 0 (logged) for a key the message lacks.
uint32_t cl_utd_msg_get_ubit32_value(const cl_utd_msg *msg, const char *key);
// A reply's status; UTD_STATUS_UNREADABLE (logged) when it has none or it
// is no decimal number of 32 bits (signed or not): a reply that does not
// say so never counts as a success.
#define UTD_STATUS_UNREADABLE 74 // EBADMSG
uint32_t cl_utd_reply_msg_get_status(const cl_utd_msg *msg);
// The key's value, or null.
const char *cl_utd_msg_get_str_value(const cl_utd_msg *msg, const char *key);
// The bytes (null for none) and their length.
const void *cl_utd_msg_get_binary_value(const cl_utd_msg *msg, uint32_t *length);

// A new buffer (hm_alloc) with the local-communication form; *size its length.
uint8_t *utd_create_lcomm_msg_from_utd_msg(const cl_utd_msg *msg, uint32_t *size,
                                          const char *daemon_identifier);
// The same form in three parts, for a send that does not copy a large
// value: head (the header words, identifier and type), the message's bytes
// where they lie, tail (their padding and the pairs); back to back they
// are, byte for byte, the buffer above. Only bytes the message holds
// (cl_utd_msg_lend_held_binary_value) are referred to, and hold keeps them
// after the message is freed; any others are copied into head.
struct utd_lcomm_parts {
    std::vector<uint8_t> head;
    const uint8_t *bytes = nullptr;
    uint32_t bytes_length = 0;
    std::shared_ptr<void> hold;
    std::vector<uint8_t> tail;
    uint32_t size() const { return uint32_t(head.size() + bytes_length + tail.size()); }
};
void utd_lcomm_msg_parts(const cl_utd_msg *msg, const char *daemon_identifier, utd_lcomm_parts *out);
// The message of a received form of len bytes, or null (logged) when the
// form breaks the limits above.
cl_utd_msg *utd_create_utd_msg_from_lcomm_msg(const void *form, uint32_t len);
// The same, but the message's bytes are lent from the form (no copy): the
// form must outlive the message.
cl_utd_msg *utd_view_utd_msg_from_lcomm_msg(const void *form, uint32_t len);
// The identifier and type of a received form: false (logged) when either
// lies outside the data or outside 1 to 1023 bytes.
bool utd_lcomm_msg_names(const void *form, uint32_t len, std::string *identifier, std::string *type);
