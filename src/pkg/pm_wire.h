// The package manager's messages on remote port 2 as the command servers
// see them: the 68-byte request and the 92-byte reply (big-endian words,
// field by field), the commands of the command server to the package
// coordinator, the reply statuses, and who the coordinator is.
//
// The codecs need nothing but the bytes. pkg_coordinator and
// pm_build_request belong to the package manager's state (its incarnation
// and the history of processed messages) and are defined with it
// (pm_msg.cpp); the rest of the module is pkg.h.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Node id of the package coordinator; -1 until a reformation chose one.
extern int32_t pkg_coordinator;

#define PM_REQ_LEN 68
#define PM_REQ_WORDS 17
#define PM_REQ_VERSION 4
#define PM_REQ_MIN_VERSION 1
#define PM_REPLY_LEN 92
#define PM_REPLY_WORDS 23
#define PM_REPLY_VERSION 8
#define PM_REPLY_MIN_VERSION 1

// Commands of the command server to the coordinator.
#define PM_CMD_RUN 41
#define PM_CMD_HALT 42
#define PM_CMD_NODE_ENABLE 43
#define PM_CMD_SWITCH_ENABLE 44
#define PM_CMD_RESET_RC 45
#define PM_CMD_START_RES 46
#define PM_CMD_STOP_RES 47
#define PM_CMD_MAINTENANCE 49
#define PM_CMD_CLEAR_DETACHED 50
#define PM_CMD_RECONFIG_FAILED_CLEAR 51

// Reply statuses of the package manager's own refusals.
#define P_SUCCESS 0
#define PM_STATUS_UNKNOWN_MSG 0x7FFFFFFE
#define PM_STATUS_WRONG_VERSION 0x7FFFFFFF
#define PM_STATUS_BAD_INQUIRY 0x7FFFFFFD
// A negative acknowledgement's op word.
#define PM_NACK_OP 0x7FFFFFFFu
// A receiver refuses requests whose minimum version (word 2) is this or more.
#define PM_REQ_REFUSED_MIN_VERSION 5
// The attachment of a request starts here.
#define PM_REQ_ATTACH_OFFSET 68
#define PM_REPLY_YO_OFFSET 92

// A request, decoded.
struct pm_req {
    uint32_t op;
    uint32_t version;
    uint32_t min_version;
    uint32_t word3;
    uint32_t incarnation;
    uint32_t sub_op;
    uint32_t package_id;
    uint32_t sender;
    uint32_t node_id;
    uint32_t attach_length;  // with the NUL of a text
    uint32_t attach_offset;  // 68, or 0 without an attachment
    uint32_t status_version;
    uint32_t reserved;
    uint32_t global_flags;
    uint32_t runtime_flags;
    uint32_t site_id;
    uint32_t attach_yo;      // 1: the attachment is a serialised yo
};

// A reply, decoded.
struct pm_reply {
    uint32_t status;
    uint32_t version;
    uint32_t min_version;
    uint32_t word3;
    uint32_t word4;
    uint32_t detail;
    uint32_t node_id;
    uint32_t inquiry[14];    // words 7-20, meaningful in inquiry replies only
    uint32_t yo_length;      // without the NUL; 0 = none
    uint32_t yo_offset;      // 92
};

void pm_req_encode(const pm_req *r, uint8_t out[PM_REQ_LEN]);
// 0, or 7 when fewer than 68 bytes were received.
int pm_req_decode(const void *msg, size_t len, pm_req *out);
void pm_reply_encode(const pm_reply *r, uint8_t out[PM_REPLY_LEN]);
// 0, or 7 when fewer than 92 bytes were received.
int pm_reply_decode(const void *msg, size_t len, pm_reply *out);

// Clears the 68 bytes at msg and writes op, 4, 1, 8, pkg_incarnation,
// sub-op, package id, this node's id, 0 in word 8 and 0 in word 16; notes
// the request in the history of processed messages. Words 8-16 and the
// attachment are the caller's. A null msg is an assertion.
void pm_build_request(uint8_t *msg, uint32_t op, uint32_t sub_op, uint32_t package_id);
