// The status-database client hooks the node access layer uses: the start
// of the client (local service 11 bound to its change-notification
// handler) and status lookups over an online connection to the cluster
// daemon.
//
// This is the least the node access layer needs while the status-database
// client is not built: the start binds service 11; the two lookups check
// their arguments and answer CL_SDB_E_SEND, since the status request
// format belongs to the status-database client.
#pragma once

#include <stdint.h>

#include "utils/cl_list.h"
#include "utils/cl_log.h"

#define CL_SDB_E_ALREADY 6000   // the client was started already
#define CL_SDB_E_SEND 6004      // the request could not be sent
#define CL_SDB_E_BIND 6006      // binding local service 11 failed
#define CL_SDB_E_WRONG_TYPE 6010
#define CL_SDB_E_WRONG_NAME 6011
#define CL_SDB_E_STARTING 6013
#define CL_SDB_TYPE_MIN 1
#define CL_SDB_TYPE_MAX 26
#define CL_SDB_TYPE_CLUSTER 3
#define CL_SDB_TYPE_PKG_IP6 14
#define CLUSTER_STATUS_NAME "CLUSTER_STATUS_NAME"

#ifdef __cplusplus
extern "C" {
#endif

// 0 when the client starts, CL_SDB_E_ALREADY when it was started already,
// CL_SDB_E_BIND when binding local service 11 fails.
int cl_sdb_init(void);

// Status lookup over an online connection: 0 with results appended, or an
// error code (CL_SDB_E_SEND in this build, logged "Could not send message
// to local hxcored: %s\n"). An empty request list is an assertion failure.
int cl_sdb_cl_com_lookup_status(int fd, cl_list2 *requests, cl_list2 *results, cl_clogh *log);

// One status value over an online connection: 0 with a new copy in *value
// (the caller frees it with hm_free), or an error code (CL_SDB_E_SEND in
// this build). A type outside 1-26, an empty name or missing out
// arguments are assertion failures.
int cl_sdb_cl_com_get_status(int fd, int type, const char *name, uint32_t *size, void **value);

#ifdef __cplusplus
}
#endif
