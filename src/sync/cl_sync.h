// The cluster step barrier: modules of the cluster daemon that walk through
// numbered steps after a membership change ask for step n of an activity in
// an incarnation; the coordinator answers every active member at once when
// the last one asked, a new incarnation aborts every waiting step, and a
// node that does not reach a step within the step time-out is killed.
//
// All of it runs on the event thread through the low-priority queue "Sync".
// Requests and replies are 28-byte records (seven big-endian words) on
// remote port 4. What peers send is checked: a request that breaks the
// protocol is answered with CL_STEPABORTED and logged; it never stops the
// daemon.
#pragma once

#include <stdint.h>

struct cl_event_queue;

#define CL_OK 0
#define CL_STEPABORTED 1
#define CL_SYNC_NO_ACTIVITY 2 // the activity is not defined on the coordinator

#define CL_SYNC_NUM_ACTIVITIES 4
#define CL_SYNC_FINAL_STEP (-1)
#define CL_SYNC_REMOTE_PORT 4
#define CL_SYNC_MSG_LEN 28
#define CL_SYNC_REQUEST 1
#define CL_SYNC_REPLY 2

// Offsets in the cluster status entry's global part.
#define CL_SYNC_CS_COORDINATOR 20

// One request; the caller owns it once the CL_SYNC_EVENT carrying it
// arrives (deleting the event frees it).
struct cl_sync_req {
    uint32_t cluster_id;
    uint32_t incarnation;
    int32_t activity;
    int32_t step;
    int32_t result;         // CL_OK, CL_STEPABORTED, CL_SYNC_NO_ACTIVITY
    void *value;            // the caller's
    cl_event_queue *reply_queue;
    int32_t coordinator;    // from the status copy when sent
    uint32_t send_incarnation;
};

// The wire record (host form).
struct cl_sync_msg {
    uint32_t words[7];
};
void cl_sync_msg_encode(const cl_sync_msg *m, uint8_t out[CL_SYNC_MSG_LEN]);
// 0, or -1 for fewer than 28 bytes.
int cl_sync_msg_decode(const void *data, uint32_t len, cl_sync_msg *m);

void cl_sync_init(void);
// 0: sent, one CL_SYNC_EVENT follows on queue; 1: aborted before sending
// (no event, the record is freed).
int cl_sync_e(uint32_t cluster_id, uint32_t incarnation, int32_t activity, int32_t step, void *value,
              cl_event_queue *queue);

// Microseconds a step may take after its first request (tests shorten it).
extern uint32_t cl_sync_step_timeout_usec;
