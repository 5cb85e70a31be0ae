// The answers of the service monitor (servsen/cld_servsen.h): the events
// with which the cluster daemon's link to hxprocd answers a request on the
// requester's queue, and their payloads. The requesters (the package
// manager, the logging daemon's link) read them; the monitor writes them.
#pragma once

#include <stdint.h>

// Reply event types of the link (beside CL_SERVICE_EVENT, 18).
#define CL_SERVICE_RESET_RC_EVENT 34
#define CL_SERVICE_MAINTENANCE_EVENT 37

#define SS_SERVICE_NAME_LEN 40

// Event payloads, owned by the event (freed with it).
struct ss_service_event {       // CL_SERVICE_EVENT: "run", "halt"
    void *cookie;
    int32_t result;
};
struct ss_reset_rc_event {      // CL_SERVICE_RESET_RC_EVENT
    void *cookie;
    char service_name[SS_SERVICE_NAME_LEN]; // cut to 39 characters and a NUL
    int32_t result;
};
struct ss_maintenance_event {   // CL_SERVICE_MAINTENANCE_EVENT
    void *cookie;               // always empty
    char service_name[SS_SERVICE_NAME_LEN];
    int32_t result;
};
