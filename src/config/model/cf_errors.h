// Structured error and warning records of the cluster, node and package
// records, for the machine-readable output of the configuration commands.
// A reporter appends a zero-filled err_warn_entry to the error or warning
// list of the record concerned (cl_list_add) and fills it with one of the
// populate functions; the list owner frees the records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "utils/core/cl_list.h"
#include "utils/core/cf_cmd_errors.h"

enum : int { CF_ERR_TEXT_SIZE = 4096 };

struct err_warn_entry {
  cl_list_node link;
  int32_t type;
  int32_t subtype;
  char text[CF_ERR_TEXT_SIZE];
};

// Cluster types and subtypes of the structured records.
enum : int32_t {
  CF_CL_ERR_NETWORK = 1,
  CF_CL_ERR_QUORUM = 2,
  CF_CL_ERR_STORAGE = 3,
  CF_CL_ERR_RESOURCE = 5,
  CF_CL_ERR_TIMEOUT = 6,  // Timeout and other params
  CF_CL_ERR_SECURITY = 7,
  CF_CL_ERR_VMFS = 8,
  CF_CL_ERR_MISC = 9,
  CF_CL_ERR_SUB_HEARTBEAT = 1,
  CF_CL_ERR_SUB_STATIONARY = 2,
  CF_CL_ERR_SUB_SUBNET = 3,
  CF_CL_ERR_SUB_INTERFACE = 4,
  CF_CL_ERR_SUB_IP_MONITOR = 5,
  CF_CL_ERR_SUB_POLLING_TARGET = 6,
  CF_CL_ERR_SUB_LOCK_LUN = 7,
  CF_CL_ERR_SUB_QS = 8,
  CF_CL_ERR_SUB_LOCK_VG = 9,
  CF_CL_ERR_SUB_LOCK_DISK = 10,
  CF_CL_ERR_SUB_VG = 11,
  CF_CL_ERR_SUB_CAPACITY = 13,
  CF_CL_ERR_SUB_PARAMETERS = 14,  // Configuration parameters
  CF_CL_ERR_SUB_ACP = 15,
  CF_CL_ERR_SUB_MISC = 18,
};

// Node types and subtypes.
enum : int32_t {
  CF_NODE_ERR_NETWORK = 1,
  CF_NODE_ERR_MISC = 6,
  CF_NODE_ERR_SUB_INTERFACE = 1,
  CF_NODE_ERR_SUB_SUBNET = 2,
  CF_NODE_ERR_SUB_MISC = 11,
};

// Store type and subtype, replace the newlines of text by '+' in the
// caller's buffer, and copy at most 4095 characters of it into the record.
void cf_populate_cl_error_warning(err_warn_entry* e, int type, int subtype, char* text);
void cf_populate_node_error_warning(err_warn_entry* e, int type, int subtype, char* text);
void cf_populate_pkg_error_warning(err_warn_entry* e, int type, int subtype, char* text);

// Appends a record to the list and fills it from the printf-formatted text;
// for reporters that have no buffer of their own.
err_warn_entry* cf_add_error_warning(cl_list* list, int type, int subtype, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
