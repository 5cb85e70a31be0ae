// The lock-disk client: hxcored's side of the channel to hxlockvold, which
// does all input and output on the cluster lock devices. One get or clear
// is in flight at a time; results and the devices' accessibility go to the
// caller's queue as events.
#pragma once

#include <stdint.h>

#include "disklock/dl_result.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

struct cl_event_queue;
struct cl_event;

enum dl_client_state_t {
    DL_CLIENT_IDLE = 1,
    DL_CLIENT_GETTING = 2,
    DL_CLIENT_GETTING_THEN_CLEAR = 3,
    DL_CLIENT_CLEARING = 4,
    DL_CLIENT_CLEARING_THEN_IDLE = 5,
};


// Data of CL_DISKLOCK_STATUS_EVENT (freed with the event).
#define DL_ACCESSIBLE 1
#define DL_INACCESSIBLE 2
struct dl_status {
    char *method; // none when the channel was lost
    char *disk;
    int accessibility;
};

void dl_client_init(void);
// Starts hxlockvold; the configuration map may name "hxlockvold/path",
// "hxlockvold/log_file" and "hxlockvold/log_level". 0, or -1 when the
// daemon cannot be started (logged).
int dl_client_start(cl_event_queue *notify, yo *config, cl_clogh *log);
// The same on a channel already open (tests and tools).
int dl_client_start_on_channel(cl_event_queue *notify, int fd, cl_clogh *log);
void dl_client_configure(uint32_t local_node_id, yo *cluster_map, cl_clogh *log);
// 0 sent, 2 a get is already in flight, 1 refused (clearing, or stopped).
int dl_client_get(cl_clogh *log);
void dl_client_clear(cl_clogh *log);
void dl_client_enable_mutex_clear(cl_clogh *log);
void dl_client_disable_mutex_clear(cl_clogh *log);
void dl_client_stop(cl_clogh *log);
void dl_client_shutdown(cl_clogh *log);
// Handler of the "disklockd" queue (messages and loss of the channel).
void dl_event_handler(cl_event *event);

int dl_client_get_state(void);
// The op waiting for the idle state, or "" (tests and the log).
const char *dl_client_pending_op(void);
const char *dl_client_state_to_string(int state);
