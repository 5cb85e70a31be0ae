// The 36-byte header that begins the body of every local-communication
// frame between a program and the cluster daemon of its node. Pure codec,
// used by the client (cl_local*.cpp), its tests and fuzz target, and later
// by the daemon's server side.
//
// Wire form, big-endian: version(16) min_version(16) op(16) reserved(16)
// cluster_id(32) node_id(32) service_id(32) sequence(32) data_offset(32)
// data_length(32) pid(32). In an error acknowledgement service_id holds
// the error number and the data begins with the header it answers.
#ifndef HM_LCOMM_LCOMM_HEADER_H
#define HM_LCOMM_LCOMM_HEADER_H

#include <stddef.h>
#include <stdint.h>

#define LCOMM_HDR_LEN 36u
#define LCOMM_VERSION 1u
#define LCOMM_SERVICE_MAX 1000u
#define LCOMM_CLIENT_ID_LEN 1024u

// Ops.
#define LCOMM_OP_MESSAGE 1
#define LCOMM_OP_REQUEST 2
#define LCOMM_OP_REPLY 3
#define LCOMM_OP_CLIENT_ID 4
#define LCOMM_OP_PING 5
#define LCOMM_OP_ERROR_ACK 6
#define LCOMM_OP_CLIENT_ID_ACK 7

// Error numbers a client sends in error acknowledgements.
#define LCOMM_ERR_NO_SERVICE 2
#define LCOMM_ERR_VERSION 1001

// Offset of the sequence word inside a header (an error acknowledgement's
// data is matched by it).
#define LCOMM_SEQUENCE_OFFSET 20u

struct lcomm_header {
    uint16_t version;
    uint16_t min_version;
    uint16_t op;
    uint16_t reserved;
    uint32_t cluster_id;
    uint32_t node_id;
    uint32_t service_id;
    uint32_t sequence;
    uint32_t data_offset;
    uint32_t data_length;
    uint32_t pid;
};

void lcomm_header_encode(const struct lcomm_header *h, uint8_t out[LCOMM_HDR_LEN]);

// Decodes the first 36 bytes; the caller has checked that they are there.
void lcomm_header_decode(const uint8_t in[LCOMM_HDR_LEN], struct lcomm_header *h);

// Why a received body was refused.
enum lcomm_verdict {
    LCOMM_OK = 0,
    LCOMM_TRUNCATED,     // shorter than the header
    LCOMM_MIN_VERSION,   // minimum version above ours
    LCOMM_BAD_SERVICE,   // service id above 1000 (not checked for error acks)
    LCOMM_BAD_DATA,      // data offset or length beyond the body
};

// Checks a received body of `len` bytes and decodes its header into *h
// (when at least 36 bytes are there). Overflow-safe: the data must lie
// within the body.
enum lcomm_verdict lcomm_check_body(const uint8_t *body, uint32_t len, struct lcomm_header *h);

#endif
