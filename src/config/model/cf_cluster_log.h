// The cluster log of a cluster record: lines collected while a
// configuration change is written (cl_slog message lists: the cluster-log
// list and the metrics-log list) and the log id text that ends each line
// (the transaction id), sent at the end to every node in one LOG_REQ
// (op 15) so that each node logs them.  Also the VMware host check request
// (ESX_VERIFY_REQ, op 82) that a node's configuration daemon answers.
#pragma once

#include <cstdint>

#include "cdb/cl_config.h"
#include "config/model/cf_cluster.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"

struct yo;

// LOG_REQ entry kinds.
enum : uint32_t {
  CF_LOG_ENTRY_LINE = 1,
  CF_LOG_ENTRY_LAST = 2,     // the last cluster-log line: a configuration-change notice
  CF_LOG_ENTRY_METRICS = 8,  // for the metrics daemon
};

enum : uint32_t {
  CF_LOG_REQ_FIXED_LEN = 48,
  CF_LOG_ENTRY_FIXED_LEN = 28,
  CF_ESX_REQ_FIXED_LEN = 44,
  CF_LOG_REPLY_TIMEOUT_S = 60,
};

// Prepares both message lists of c and its log id: the transaction id of h,
// or "(<seconds>-0-0-0)" without a handle.  0 or -1 (logged).
int cf_private_init_cluster_log(cl* c, cl_config_handle* h, cl_clogh* log);
// Frees the log id and both lists (nothing when there is no log).
void cf_private_destroy_cluster_log(cl* c);
// Whether c's cluster log is set up.
bool cf_cluster_log_on(const cl* c);
// Appends a line to c's cluster log (Action, level 0, module CNF) when it
// is set up; the caller writes the log id into the text itself.
void cf_cluster_log_add(cl* c, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Ends the cluster-log list before it is sent: appends the log id text as
// an event line when the metrics-log list holds no line.
void cf_cluster_log_close(cl* c);
// Builds the LOG_REQ of c's lists (cluster-log lines, the last one kind 2,
// then the metrics lines) into a new hm_alloc buffer *msg; returns its
// length.
uint32_t cf_build_log_req(cl* c, void** msg);
// Sends c's cluster log to every node of h (with the log id appended as
// the last line when there are no metrics lines).  wait 1: a reply time-out
// of 60 s; 0: none.  0, or -1 with errno (the first recorded error, EIO
// for a refusing reply).
int cf_private_cluster_log(cl_com_handle* h, cl* c, int wait, cl_clogh* log);

// Builds the ESX_VERIFY_REQ carrying the yo text of details; returns its
// length (0 when the map cannot be written).
uint32_t cf_build_esx_verify_req(yo* details, void** msg);
// Asks the configuration daemon of h's node to verify the host details;
// *verdict is the node's answer.  0 when the verdict is 0, else -1.  The
// reply is awaited at most the file-reply time-out.
int cf_verify_esx_details_on_node(cl_com_handle* h, yo* details, int* verdict, cl_clogh* log);
