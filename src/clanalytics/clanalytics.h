// The metrics daemon hxmetricsd (not part of this system) from this
// system's side: its control, which keeps it running on the cluster
// coordinator while the cluster runs, and the client of indicator readers.
//
// Control: the relay daemon puts cluster_event_handler in slot 4 of its
// status proxy and the three handlers in slots 15-17 (hxp_proxy.h). On
// cluster events 3 (up), 4 (down) and 5 (the local node became
// coordinator) they start the daemon on the coordinator, ask it to stop
// with the cluster (a stop message into its proxy fifo), or move it from
// the old coordinator to the new one (stopped and checked there through
// that node's configuration daemon, then started here). Nothing happens
// without the start file "$HMRUN/.hxmetricsd_start". The handlers only
// log; they block the caller's loop while remote commands run (up to 30 s
// each).
//
// Remote commands run "/bin/sh -c <command>" (never the caller's $SHELL);
// the daemon starts with /dev/null on descriptors 0-2. The caller must reap
// its children (or ignore SIGCHLD): the start does not wait.
//
// Client: requests over the daemon's role-based socket "hxmetricsd", one
// framed yo text each; the reply is a NUL-terminated decimal result and,
// on success, a yo map. Results are the codes of get_err_string with errno
// set; a reply without its NUL-terminated result or with yo text that does
// not parse is 37.
#pragma once

#include <stdint.h>
#include <time.h>

#include "cmdutils/hxp_proxy.h"

struct yo;
struct cl_clogh;

// ---- control
void cluster_event_handler(int kind, cl* previous, cl* current);
void start_analytics_daemon_handler(hxp_cluster_event* ev);
void stop_analytics_daemon_handler(hxp_cluster_event* ev);
void restart_analytics_daemon_handler(hxp_cluster_event* ev);
// The command through the shell on every node of c but the local one:
// the first node's exit status, or -1 when it could not be sent.
int execute_command_on_remote_node(cl* c, const char* command, int warning);
// A record in cls named "cluster name" with one node of that name: 0 or
// an errno.
int create_dummy_cluster(const char* node_name, cl** out);
// The internal steps, for tests.
int chk_metrics_start_file_existence(const char* path);
int check_cluster_analyticsd_running(const char* node_name);
int start_analyticsd_on_node(const char* node_name);
int stop_analyticsd_on_node(const char* node_name);
int check_analyticsd_on_node(const char* node_name);
void control_analyticsd(const char* old_node, const char* new_node);
// Starts program (argv, envp) detached: 0 in *result (127 when it cannot
// be started) and the child's pid in *pid when want_pid. log_path, when
// given, is only checked in the child. Returns *result.
int fork_daemon(const char* program, char* const argv[], char* const envp[], const char* log_path, int want_pid,
                int* result, pid_t* pid);

// ---- client
int hxmetricsd_client_get_daemon_init_time_kpi(yo** answer, cl_clogh* log);
int hxmetricsd_client_get_object_kpi(const char* kind, int count, const char* const* names, long start_time,
                                     long end_time, void* unused, yo** answer, cl_clogh* log);
const char* get_err_string(int code);
const char* translate_kpi_name(const char* name);
void convert_ltz_epoch_to_utc_epoch_t(time_t* seconds);
int utc_epoch_s_to_date_in_ltz(time_t seconds, char out[30]);
// Decodes a reply body of len bytes: 0 with *answer, else the code.
int hxmetricsd_client_decode(const void* body, uint32_t len, yo** answer, cl_clogh* log);

// Test seam: the socket connect of the client (cl_rba_uds_client_connect).
extern int (*hxmetricsd_connect_fn)(int* fd, const char* daemon);

extern const char* const HXM_KPI_AVAILABILITY;
extern const char* const HXM_KPI_MAINTENANCE;
extern const char* const HXM_KPI_UNAVAILABILITY;
