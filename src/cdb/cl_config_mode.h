// The in-process mode of the cl_config_ calls inside the cluster daemon.
//
// The daemon's own modules use the same cl_config_ calls as other
// programs, but inside the daemon they work on the node's in-memory
// database. The library cannot reach the daemon's code, so the daemon
// registers its implementation here at set-up; while one is registered
// cl_config_connect gives out its handles, and calls on them go to it
// (link and unlink fail with ENOSYS). With none registered, and for
// other handles, the offline and online modes work as before.
#pragma once

#include <cstdint>

#include "cdb/cl_config.h"

// Mode of the handles the cluster daemon's connect gives out. Only they go
// to the registered mode (lookups also with no handle); handles of
// cl_config_connect_local keep the offline mode.
enum : int32_t { CL_CONFIG_MODE_IN_DAEMON = 3 };

struct cl_config_daemon_mode {
    int (*connect)(cl_com_handle *com, cl_config_handle **result, cl_clogh *log);
    int (*disconnect)(cl_config_handle **hp, cl_clogh *log);
    // kind 0 lookup (arg: lookup flags), 1 children, 2 links (arg: type).
    cl_config_object_set *(*lookup)(int kind, const char *pattern, uint32_t arg, cl_clogh *log);
    uint32_t (*version)(void);
    int (*abort)(cl_config_handle *h, cl_clogh *log);
    // Adds a create, delete, delete all or update (CDB_OP_*) of co to the
    // handle's open transaction: 0, or -1 with errno.
    int (*change)(uint32_t kind, cl_config_handle *h, cl_config_object *co, cl_clogh *log);
    // Whether co's object is still in the database: 0, or -1 with errno.
    int (*refresh)(cl_config_handle *h, cl_config_object *co, cl_clogh *log);
};

// The registered mode, or null.
extern const cl_config_daemon_mode *cl_config_in_daemon;

// Whether a call on h goes to the registered mode.
inline bool cl_config_daemon_handle(const cl_config_handle *h)
{
    return cl_config_in_daemon && (!h || h->mode == CL_CONFIG_MODE_IN_DAEMON);
}
void cl_config_set_daemon_mode(const cl_config_daemon_mode *mode);
