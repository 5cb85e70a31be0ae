// hxlinkd, the network monitor of a node: the daemon's frame. hxcored
// starts it as a utility daemon (through hxprocd, with the start token)
// when the network sensor is in its start chain and ends it in its
// shutdown chain; with -S it runs stand-alone (no hxcored: no node handle,
// no status entries, no requests from hxcored).
//
// Start (cl_create_external_utility_daemon): the utility-daemon start-up
// (utd/cl_utd_ext.h) without its own read of the hxcored connection (the
// status proxy reads that connection and delivers the requests), options,
// the node handle, the proxy descriptor user "HXRELAY", the status entries,
// the status proxy (cluster status only), the IP layer with the request
// server, the monitors, the polling timer and a first pass, then "Ready".
//
// Every pass runs from the one-shot timer "POLLING INTERVAL", re-armed at
// each pop with the cluster's NETWORK_POLLING_INTERVAL before the pass: a
// changed interval applies from the wait after the next pop.
//
// Shutdown (do_shutdown): from hxcored, or while another node is up, the
// request server stops and the package addresses are removed (or, with
// detach, left in place and written to the detach file); the last node up
// losing its hxcored keeps them. Configuration changes are ignored after a
// shutdown. The loss of hxcored (proxy slot 2) and a failed status-database
// call end the process with status 1.
//
// An unknown request type from hxcored is logged and left unanswered;
// monitoring goes on.
//
// One thread: everything runs in the utility-daemon frame's select loop.
// Log module NET.
#pragma once

#include <stdint.h>

struct cl;
struct cl_utd_msg;

#define HXLINKD_POLLING_TIMER "POLLING INTERVAL"
#define HXLINKD_FD_USER "HXRELAY"
#define HXLINKD_LOG_PREFIX "HXLINKD_LOG"
#define HXLINKD_SHUTDOWN_REQ "HXLINKD_DO_SHUTDOWN_W_REPLY"
#define HXLINKD_DETACH_SHUTDOWN_REQ "HXLINKD_DO_DETACH_SHUTDOWN_W_REPLY"
#define HXLINKD_SHUTDOWN_REPLY "HXLINKD_SHUTDOWN_REPLY"
// Used when the cluster carries no polling interval.
#define HXLINKD_DEFAULT_POLLING_INTERVAL 2000000u

// The daemon's start function, given to cl_utd_main; returns when the
// daemon is ready, else the process ends with status 1.
void cl_create_external_utility_daemon(int argc, char **argv, char **envp);
// hxcored's requests: the shutdown reply, owned by the caller.
cl_utd_msg *utd_message_handler(const cl_utd_msg *request);
void set_polling_timer(void);
void hxlinkd_polling_timer_pop_func(const char *name, void *data);
void hxlinkd_handle_config_change(void);
// from_hxcored: the request came from hxcored; detach: keep the package
// addresses and write the detach file.
void do_shutdown(int from_hxcored, int detach);
void hxrelay_fd_handler(int fd);
[[noreturn]] void hxlinkd_handle_dead_hxcored(void);

// Process state, for the tests.
struct hxlinkd_frame_state {
    int standalone;
    int shutting_down;
    int configured_nodes;
    int up_nodes;
    uint32_t polling_interval; // of the last arming, microseconds
};
hxlinkd_frame_state hxlinkd_frame_get_state(void);
// The cluster the frame reads (the status proxy's current cluster by
// default; null restores it); forgets the process state.
void hxlinkd_frame_set_cluster_source(cl *(*source)(void));
// Recounts the configured and up nodes from the cluster.
void hxlinkd_refresh_node_counts(void);
