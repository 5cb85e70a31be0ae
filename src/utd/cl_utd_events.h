// What the utility-daemon supervisor of the cluster daemon
// (utd/cld_utd_srv.h) puts on the queue of a daemon's owner: the end of a
// start or shutdown as CL_UTD_STATUS_EVENT, a message of the daemon as
// CL_UTD_MSG_EVENT and the reply to a send as CL_UTD_REPLY_EVENT (event
// types of utils/core/cl_event.h). The owners (the daemon's links to its
// utility daemons) read these records; the supervisor writes them.
#pragma once

#include <stdint.h>

struct cl_utd_msg;

// CL_UTD_STATUS_EVENT kinds.
#define CL_UTD_STATUS_INITIALIZED 1
#define CL_UTD_STATUS_SHUT_DOWN 2

// Event data for the owner; each event owns its data.
struct cl_utd_status_event {
    uint32_t kind;
    uint32_t status;
    void *owner_data;
};
struct cl_utd_msg_event {
    uint32_t empty;
    cl_utd_msg *msg;
};
// reply null: the send got no reply (status: the local send's error, such
// as ECONNABORTED for a daemon whose connection closed first).
struct cl_utd_reply_event {
    void *owner_data;
    uint32_t status; // the reply's "CL_UTD_STATUS", or the send's error
    cl_utd_msg *reply;
};
