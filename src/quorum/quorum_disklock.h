// Lock disk and lock LUN quorum (types lvm and lun): settles a tie through
// the lock-disk client (daemon/dl_client.h), which starts hxlockvold. Only
// the coordinator of the proposed membership asks for the lock; the others
// answer satisfied at once. Results and device reports arrive on the queue
// "quorum disklock" and become quorum reports (cl_quorum_notify) carrying
// the sequence of the latest resolution. The loss of hxlockvold ends the
// daemon with status 1.
#pragma once

#include <stdint.h>

#include "quorum/quorum.h"

struct cl_event;

// The lock-disk device (types lvm and lun) for cl_quorum_register_device.
extern const cl_quorum_device cl_quorum_disklock_device;

void cl_quorum_disklock_init(cl_clogh *log);
// Starts the client (and hxlockvold) with the local member's map; nothing
// when started. 0, or -1 when the daemon cannot be started (logged).
int cl_quorum_disklock_start(yo *local_member, cl_clogh *log);
int cl_quorum_disklock_config(uint32_t local_id, yo *cluster_map, cl_clogh *log);
void cl_quorum_disklock_unconfig(cl_clogh *log);
void cl_quorum_disklock_shutdown(cl_clogh *log);
uint32_t cl_quorum_disklock_resolve(uint32_t coordinator, uint32_t sequence, cl_clogh *log);
void cl_quorum_disklock_done(cl_clogh *log);
void cl_quorum_disklock_enable_mutex_clear(cl_clogh *log);
void cl_quorum_disklock_disable_mutex_clear(cl_clogh *log);
// The queue's handler (results, device reports).
void disklock_event_handler(cl_event *event);
