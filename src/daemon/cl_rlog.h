// The remote log and negative acknowledgements of the cluster daemon.
//
// cl_rlog logs a line locally and sends it on remote port 7 to every other
// node, whose daemon logs it with the same category, level and module,
// prefixed "(node) ". One preallocated 216-byte buffer under rlog_mutex;
// nothing is allocated per line on the sending side. Received records are
// outside input: offset, length, category, level and module are checked
// and the text is logged as plain text, never as a format.
//
// A nack answers a received remote message that is refused: a record of
// length + 55 bytes sent back to the sender on the message's own port.
#pragma once

#include <stdint.h>

#include <vector>

#include "gmsg/gmsg.h"
#include "utils/core/cl_log.h"

#define CL_RLOG_REMOTE_PORT 7
#define CL_RLOG_HEADER_LEN 16
#define CL_RLOG_TEXT_MAX 200

#define CL_NACK_MSG_TYPE 0x7FFFFFFFU
#define CL_NACK_REFUSED 1
#define CL_NACK_WRONG_VERSION 2
#define CL_NACK_MAX_REASON 2
#define CL_NACK_COPY_LEN 20
#define CL_NACK_HEADER_LEN 52
#define CL_COMM_MAX_SERVICE 3

void cl_rlog_init(cl_clogh *log);
// class: category (bits 16-22, 0 = Action) and level (bits 0-6).
void cl_rlog(int log_class, int module, const char *format, ...) __attribute__((format(printf, 3, 4)));

// The record: the first min(length, 20) bytes of the refused message's data
// (the rest zero), reason, expected version and the attached data.
std::vector<uint8_t> cl_build_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version,
                                   const void *data, uint32_t data_length);
// 0 or the send's error number; 12 when the record cannot be made.
int cl_send_generic_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version, uint32_t service,
                         const void *data, uint32_t data_length);
int cl_send_nack(const cl_comm_msg_t *orig_msg, int reason, uint32_t expected_version, const void *data,
                 uint32_t data_length);

// Test aid: forgets that the remote log was started (the queue is left).
void cl_rlog_reset_for_test(void);
