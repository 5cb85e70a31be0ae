// Replication messages between the cluster daemons (remote service 10):
// the 20-byte header and the layouts of every message type, encoded and
// decoded field by field as big-endian 32-bit words.
//
// Encoders build a whole message into a byte vector. Decoders take the
// received bytes and their count and check everything against that count
// before a field is handed out: the header, the type's fixed size, every
// offset, length and count inside the message (sums in 64 bits) and a
// reply text's terminating zero byte. A decoder that refuses returns
// EBADMSG and leaves its output unspecified; it never reads past `len`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cdb/cdb_trans_id.h"

#define CDB_MSG_VERSION 5
#define CDB_MSG_MCV 1
#define CDB_MSG_HDR_LEN 20

// Message types.
#define CDB_BAD_MSG_TYPE_REP 1
#define CDB_BAD_VERSION_REP 2
#define CDB_OLD_INCARNATION_REP 3
#define CDB_RECONFIG_REP 4
#define CONF_COMMIT_REQ 10
#define CONF_COMMIT_REP 11
#define CONF_BEGIN_REQ 12
#define CONF_BEGIN_REP 13
#define CONF_ABORT_REQ 14
#define CONF_ABORT_REP 15
#define CONF_COMPLETION_IND 16
#define CDB_PREPARE_REQ 100
#define CDB_PREPARE_REP 101
#define CDB_COMMIT_REQ 102
#define CDB_COMMIT_REP 103
#define CDB_ROLLBACK_REQ 104
#define CDB_ROLLBACK_REP 105
#define CDB_CLEAR_REQ 106
#define CDB_CLEAR_REP 107
#define CDB_BEGIN_REQ 108
#define CDB_BEGIN_REP 109
#define CDB_INFLIGHT_REQ 140
#define CDB_INFLIGHT_REP 141
#define CDB_CURRENT_VERSION_REQ 150
#define CDB_CURRENT_VERSION_REP 151

// Fixed sizes of the layouts.
#define CDB_ID_MSG_LEN 68
#define CDB_COMMIT_REQ_LEN 28
#define CDB_BEGIN_REQ_LEN 84
#define CDB_PREPARE_REQ_LEN 44
#define CDB_TRANS_REPLY_LEN 84
#define CDB_SIMPLE_REPLY_LEN 84
#define CDB_VERSION_REPLY_LEN 68
#define CDB_INFLIGHT_REPLY_LEN 112
#define CDB_RELEASE_LEN 40

// Flags of begin and prepare requests and of in-flight replies.
#define CDB_REQ_REQUIRED 0x80000000u
#define CDB_INFLIGHT_COMPLETING 0x40000000u

// The release this daemon reports.
#define CDB_RELEASE "A.12.20.00"

struct cdb_msg_hdr {
    uint32_t msgtype;
    uint32_t version;
    uint32_t mcv;
    uint32_t reserved;
    uint32_t incarnation;
};

// Types 12, 14, 16, 102, 104, 106; 140 and 150 are the header alone.
struct cdb_id_msg {
    cdb_msg_hdr hdr;
    cdb_trans_id id;
};

// Type 10.
struct cdb_commit_req_msg {
    cdb_msg_hdr hdr;
    std::vector<uint8_t> descriptor;
};

// Type 108.
struct cdb_begin_req_msg {
    cdb_msg_hdr hdr;
    cdb_trans_id id;
    uint32_t originating_node;
    uint32_t flags;
    std::vector<uint32_t> nodes;
};

// Type 100.
struct cdb_prepare_req_msg {
    cdb_msg_hdr hdr;
    uint32_t flags;
    std::vector<uint8_t> descriptor;
    std::vector<uint32_t> nodes;
};

// Types 11, 13, 15 and 101 to 109 (odd). has_text says whether a text
// travels (text_length > 0); the text is without its zero byte.
struct cdb_trans_reply_msg {
    cdb_msg_hdr hdr;
    cdb_trans_id id;
    uint32_t status;
    uint32_t cdb_data_version; // read from version 2 on, else 0
    bool has_text;
    std::string text;
};

// Types 1 to 4.
struct cdb_simple_reply_msg {
    cdb_msg_hdr hdr;
    uint32_t status;
};

// Type 151, and type 2 refusing a type 150.
struct cdb_version_reply_msg {
    cdb_msg_hdr hdr;
    uint32_t status;
    float release_number;
    std::string release;
};

// Type 141. descriptor and nodes are present only with a kept request.
struct cdb_inflight_reply_msg {
    cdb_msg_hdr hdr;
    cdb_trans_id id;
    uint32_t trans_state;
    uint32_t cdb_data_version;   // read from version 2 on, else 0
    uint32_t flags;              // read from version 3 on, else 0
    uint32_t originating_node;
    uint32_t last_status;        // read from version 3 on, else 0
    uint32_t previous_msg_state;
    std::vector<uint8_t> descriptor;
    std::vector<uint32_t> nodes;
};

// A header of this daemon: version 5, mcv 1, reserved 0.
cdb_msg_hdr cdb_msg_header(uint32_t msgtype, uint32_t incarnation);

// The release number of a release text: the part after its first dot read
// as a decimal number (12.2 for "A.12.20.00"); 0 without a dot.
float cdb_release_number(const char *release);

// Name of a message type for log lines ("UNKNOWN" for others).
const char *cdb_msg_type_name(uint32_t msgtype);

std::vector<uint8_t> cdb_encode_id_msg(const cdb_id_msg &m);
std::vector<uint8_t> cdb_encode_header_only(const cdb_msg_hdr &h);
std::vector<uint8_t> cdb_encode_commit_req(const cdb_commit_req_msg &m);
std::vector<uint8_t> cdb_encode_begin_req(const cdb_begin_req_msg &m);
std::vector<uint8_t> cdb_encode_prepare_req(const cdb_prepare_req_msg &m);
std::vector<uint8_t> cdb_encode_trans_reply(const cdb_trans_reply_msg &m);
std::vector<uint8_t> cdb_encode_simple_reply(const cdb_simple_reply_msg &m);
std::vector<uint8_t> cdb_encode_version_reply(const cdb_version_reply_msg &m);
std::vector<uint8_t> cdb_encode_inflight_reply(const cdb_inflight_reply_msg &m);

// Decoders: 0 or EBADMSG.
int cdb_decode_header(const void *buf, size_t len, cdb_msg_hdr *h);
int cdb_decode_id_msg(const void *buf, size_t len, cdb_id_msg *m);
int cdb_decode_commit_req(const void *buf, size_t len, cdb_commit_req_msg *m);
int cdb_decode_begin_req(const void *buf, size_t len, cdb_begin_req_msg *m);
int cdb_decode_prepare_req(const void *buf, size_t len, cdb_prepare_req_msg *m);
int cdb_decode_trans_reply(const void *buf, size_t len, cdb_trans_reply_msg *m);
int cdb_decode_simple_reply(const void *buf, size_t len, cdb_simple_reply_msg *m);
int cdb_decode_version_reply(const void *buf, size_t len, cdb_version_reply_msg *m);
int cdb_decode_inflight_reply(const void *buf, size_t len, cdb_inflight_reply_msg *m);

// Checks a received message of any type with its type's decoder (the
// header alone for types without a body, and for types this daemon does
// not know). 0 or EBADMSG; *why names the failed check when refused.
int cdb_msg_check(const void *buf, size_t len, const char **why);
