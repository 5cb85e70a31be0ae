// Command-server messages: the one codec of requests to the cluster
// daemon's command server and of its replies, linked by the request client
// (cln_request.h) and by the command server of hxcored alike, so the two
// sides stay byte-compatible.
//
// A message is a 40-byte header of ten big-endian 32-bit words followed by
// a data region:
//
//   0 op           request or reply code (CS_* below)
//   4 version      4            8 min_version  1
//  12 4 (unread)  16 4 (unread)
//  20 result       reply: 0 or an errno value; request: 0, or op 33's flag
//  24 num_items    items in the region (0 in style 1)
//  28 data_offset  40 (0 in a bare reply)
//  32 data_length  bytes of the region
//  36 msg_style    0 typed items, 1 one yo text (read only when version > 3)
//
// Style 0: items back to back, each type (u32), length (u32), data. An
// integer item is 4 bytes big-endian; a text item carries its NUL. Style 1:
// the yo text with its NUL, and one more zero byte after the region.
//
// Readers take the received length and never read past it or past the
// region; a corrupt message gives 7 (E2BIG), an unknown item type 84
// (EILSEQ) between peers of this version and is skipped otherwise.
// Building is one allocation sized before any item is written; decoding
// allocates nothing.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/core/cl_log.h"

#define CS_HDR_LEN 40
#define CS_VERSION 4
#define CS_MIN_VERSION 1
#define CS_STYLE_ITEMS 0
#define CS_STYLE_YO 1
#define CS_ITEM_HEAD_LEN 8

// Results of the readers.
#define CS_CORRUPT 7       // E2BIG
#define CS_BAD_ITEM 84     // EILSEQ
#define CS_BAD_OBJECT 22   // EINVAL: appended object of another type, older peer

// Request and reply codes.
#define PKG_SW_ENABLE_REQ 0
#define PKG_SW_DISABLE_REQ 1
#define PKG_NODE_ENABLE_REQ 2
#define PKG_NODE_DISABLE_REQ 3
#define PKG_START_REQ 4
#define PKG_HALT_REQ 5
#define NODE_DISABLE_REQ 6
#define NODE_DISABLE_FORCE_REQ 7
#define GET_HEALTH_REQ 12
#define SET_SAFETY_REQ 15
#define GENERAL_ACK 16
#define PKG_ACK 17
#define NODE_ACK 18
#define GET_HEALTH_ACK 19
#define WRONG_VERSION_ACK 20
#define BAD_OP_TYPE_ACK 21
#define PKG_RESET_RC_REQ 22
#define STARTRES_REQ 23
#define STOPRES_REQ 24
#define AUDIT_MSG_REQ 25
#define FR_DUMP_REQ 26
#define PKG_RELOCATE_REQ 29
#define PKG_MAINTENANCE_ON_REQ 30
#define PKG_MAINTENANCE_OFF_REQ 31
#define NODE_DISABLE_DETACH_REQ 32
#define PKG_CLEAR_DETACHED_REQ 33
#define PKG_PARALLEL_START_REQ 34
#define PKG_PARALLEL_HALT_REQ 35
#define PKG_PARALLEL_SW_ENABLE_REQ 36
#define PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ 37

// Item types.
#define CS_NODE_NAME 3
#define CS_NODE_ID 4
#define CS_PKG_NAME 5
#define CS_ITEM6 6
#define CS_PKG_ERROR 7
#define CS_SERVICE_NAME 10
#define CS_ITEM11 11
#define CS_STATUS_NAME 14
#define CS_STATUS_TYPE 15
#define CS_OBJECT_OFFSET 16
#define CS_OBJECT_LEN 17
#define CS_OBJECT 18
#define CS_PKG_SCR 21
#define CS_SAFETY_STATE 22
#define CS_AUDIT_MSG 24
#define CS_DAEMON_ID 25
#define CS_DUMP_FILE 26
#define CS_ENVIRONMENT 29

// Field widths (each counts the NUL) and the two defaults that mean "not
// given".
#define CS_NAME_MAX 40
#define CS_ITEM11_MAX 4096
#define CS_AUDIT_MAX 256
#define CS_DUMP_FILE_MAX 4096
#define CS_ENVIRONMENT_MAX 8248
#define CS_PKG_ERROR_NONE (-88)
#define CS_SAFETY_STATE_NONE (-2)

// The decoded record: one field per item type.
struct cs_data {
    char node_name[CS_NAME_MAX];
    int32_t node_id;
    char pkg_name[CS_NAME_MAX];
    int32_t item6;
    int32_t pkg_error;
    char service_name[CS_NAME_MAX];
    char item11[CS_ITEM11_MAX];
    char status_name[CS_NAME_MAX];
    int32_t status_type;
    int32_t object_offset;
    int32_t object_len;
    int32_t safety_state;
    char audit_msg[CS_AUDIT_MAX];
    int32_t daemon_id;
    char dump_file[CS_DUMP_FILE_MAX];
    char environment[CS_ENVIRONMENT_MAX];
};

// The header, decoded.
struct cs_hdr {
    uint32_t op;
    uint32_t version;
    uint32_t min_version;
    uint32_t result;
    uint32_t num_items;
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t msg_style;
};

// Name of a code for logs ("UNKNOWN" for codes without one).
const char *cs_op_name(uint32_t op);

// Writes the 40 header bytes: op, version 4, min_version 1, 4, 4, result,
// item count, data offset, data length and style 0.
void cs_build_hdr(void *hdr, uint32_t op, uint32_t result, uint32_t num_items,
                  uint32_t data_offset, uint32_t data_length);
void cs_set_num_items(void *msg, uint32_t num_items);
void cs_set_msg_style(void *msg, uint32_t style);

// Decodes the header of a message of len received bytes: 0, or 7 when the
// bytes do not hold a header or its region (data_offset + data_length)
// reaches past them or into the header.
int cs_read_hdr(const void *msg, size_t len, cs_hdr *out);

// Writes one item at region + *pos and advances *pos by 8 + len.
void cs_add_to_msg(void *region, uint32_t *pos, uint32_t type, uint32_t len, const void *data);
// Writes one item (used for the appended object, type 18) at dest.
void cs_append_data_msg(const void *data, uint32_t len, uint32_t type, void *dest);

// Bytes the items of rec take when written by cs_build_msg.
uint32_t cs_data_msg_length(const cs_data *rec);
// Writes the items of rec whose value is given (fixed order) into region,
// which holds region_len bytes (at least cs_data_msg_length; an assertion),
// and stores the number written in *count.
void cs_build_msg(const cs_data *rec, void *region, uint32_t region_len, uint32_t *count);

// Clears rec and sets the two defaults (-88, -2).
void cs_init_data(cs_data *rec);

// Decodes the items of a style-0 message of len received bytes into rec
// (cleared first): 0, 7 or 84. The record holds what was decoded before a
// failure; the caller discards it. log may be null.
int cs_unpack_msg(const void *msg, size_t len, cs_data *rec, cl_clogh *log);
// Decodes one item whose type word has just been read; *pos stands at its
// length word within region (region_len bytes) and is advanced past it.
// 0, 7 or 84 (84 leaves *pos).
int cs_get_data(const uint8_t *region, uint32_t region_len, cs_data *rec, uint32_t *pos,
                uint32_t type, uint32_t version, cl_clogh *log);
// Reads the appended object at object (avail bytes up to the message's
// end) into buf (buf_len bytes): 0 after copying its data; for another
// type zero-fills its length of buf and gives 84 (version 4) or 22; 7 when
// its head or data would pass avail or buf_len (nothing copied).
int cs_unpack_appended_msg(const void *object, size_t avail, void *buf, size_t buf_len,
                           uint32_t version);

// Free through the allocator and null the caller's pointer; null-safe.
void cs_free_msg_ptr(void **msg);
void cs_free_data_ptr(cs_data **rec);
