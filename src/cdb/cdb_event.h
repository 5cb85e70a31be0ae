// Change events: delivering a callback call's data to the owner of a change
// callback through its event queue, and the completion the owner sends back.
//
// Road of one event: the deliverer (the cluster daemon's replication) calls
// cdb_db_send_event_e; the owner's queue receives a CL_CONFIG_EVENT whose
// data is a cl_config_event; the owner reads the event data, stores its
// result and completes the event once, by cdb_db_event_done or simply by
// deleting the event; a completion queue made for the event then posts a
// CL_PRIVATE_EVENT carrying a cdb_event_completion to the deliverer's queue
// (named by the first word of the completion data) and goes away.
//
// Events cross threads only through event queues. Nothing here times out an
// event its owner never completes; the deliverer decides.
#pragma once

#include <cstdint>

#include "cdb/cdb_callback.h"
#include "utils/core/cl_event.h"

// The data of a change event.
struct cl_config_event {
    cdb_callback_event_data *data;    // what the owner reads
    void *key;                        // the callback's key
    cl_event_queue *completion_queue; // made for this event
    void *completion_data;            // first word: the deliverer's cl_event_queue *
    int32_t result;                   // set by the owner before completing
    int32_t done;                     // private: completion posted
    int32_t refs;                     // private: owner's event + completion
};

// The data of the CL_PRIVATE_EVENT the deliverer receives; freed with the
// event.
struct cdb_event_completion {
    void *completion_data;
    int32_t result;
};

// Posts a CL_CONFIG_EVENT with a new cl_config_event to `owner_queue`.
// Returns the result of posting it (0).
int cdb_db_send_event_e(cdb_callback_event_data *data, void *key, cl_event_queue *owner_queue,
                        void *completion_data);

// Completes a delivered event: posts it to its completion queue. Only the
// first call for an event has an effect, so an owner may call this and then
// delete the event. Returns 0.
int cdb_db_event_done(cl_config_event *ev);

// Handler of a completion queue.
void cdb_db_send_event_completion_handler(cl_event *event);
