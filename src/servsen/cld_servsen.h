// The service monitor of hxcored ("servsen"): the cluster daemon's link to
// the service daemon hxprocd, which runs, restarts and halts the processes
// of package services, control scripts and the daemon's own helper
// daemons, and publishes each one's status entry.
//
// The link starts hxprocd as an assistant daemon on an assistant-daemon
// channel (utd/cl_utd2.h) in the start-chain step "servsen" and stops it
// in the shutdown step of the same name ("shutdown", or
// "detached_shutdown" when packages stay running). Requests are yo maps
// named by their key "op": "run", "halt", "reset_restart_count",
// "start_maintenance" and "stop_maintenance". One message is on the
// channel at a time: each answer releases the next, so the answer to a
// halt, which hxprocd gives only once the service has ended, holds back
// the requests behind it. A request is refused at once (errno value,
// nothing queued) while another request of the same service name waits
// for its answer, by the rules of each request below. The answer reaches
// the requester as an event on its queue; what happens to the service
// later reaches it through the status entry of the type given in the run.
//
// What hxprocd sends is outside input: a message that answers nothing
// (unknown op, no or unknown service name, a result that is not a decimal
// number, an acknowledgement no step waits for) is logged and dropped and
// the message in flight keeps waiting for its answer. Losing the channel
// ends the cluster daemon with status 1, except while it halts.
//
// Everything runs on one thread at a time: the daemon's event thread (the
// queue "hxprocd" and the callers of the requests); only the start step
// runs on the main thread, before any request exists. No locks.
//
// hxcored only (hxcored_core). Log lines use module 4 ("SRV").
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "servsen/cld_ss_events.h"

struct cl_chain;
struct cl_chain_link;
struct cl_event;
struct cl_event_queue;
struct yo;

// Monitor states.
#define SS_MON_INIT 0
#define SS_MON_MONITOR 1
#define SS_MON_HALTING 2

// Status entry types of the services the daemon's modules run.
#define SS_SDB_PKG_SERVICE 2
#define SS_SDB_PKG_SCRIPT 19
#define SS_SDB_SMP_CHECK 20
#define SS_SDB_UTD 21
#define SS_SDB_GROUP_DAEMON 22
#define SS_SDB_LOG_DAEMON 23


// Module start-up (row 11): checks "$HMLBIN/hxprocd" (stat, an execute
// bit) and creates the queue "hxprocd". 0, or -1 after its line; the
// daemon then logs "Unable to initialize service monitor" and exits 1.
int ss_monitor_init(void);
// The start-chain step "servsen": starts hxprocd and asks "init"; the step
// completes on "init_ack".
void ss_monitor_start(cl_chain *chain, cl_chain_link *link, void *data);
// The shutdown-chain step "servsen" (data: the daemon's shutdown record,
// whose second word is the detach flag); completes on "shutdown_ack" or
// when the channel closes.
void ss_monitor_shutdown(cl_chain *chain, cl_chain_link *link, void *data);
// 1 while the monitor halts (a refusal 107 of ss_service_start_e), else 0.
int ss_mon_halt_status(void);

// Asks hxprocd to run a service. 0 when the "run" is queued; else, with
// nothing queued: 107 halting, 17 a run of the name waits, 10 a halt of
// it, 16 a reset or maintenance of it, E2BIG when the request would not
// fit one message (10,000 bytes). env: NAME=value texts ended by a null
// entry, or null. pkg_op and pkg_name are sent for sdb_type 19 only;
// pkg_name also gives HM_PACKAGE for sdb_type 2. The answer comes as
// CL_SERVICE_EVENT {cookie, result} on queue.
int ss_service_start_e(const char *service_name, uint32_t package_id, int32_t unused, const char *path,
                       const char *command, const char *directory, char *const *env, int32_t restart_limit,
                       uint32_t service_flags, uint32_t sdb_type, void *cookie, cl_event_queue *queue,
                       const char *pkg_op, const char *pkg_name);
// Asks hxprocd to halt a service: 0 queued, or 11 (a run of the name
// waits), 10 (a halt), 16 (a reset or maintenance). The answer (once the
// service has ended) comes as CL_SERVICE_EVENT.
int ss_service_halt_e(const char *service_name, void *cookie, cl_event_queue *queue);
// Asks hxprocd to reset a service's restart count: 0 queued, or 16 while
// any request of the name waits. The answer comes as
// CL_SERVICE_RESET_RC_EVENT.
int ss_reset_restart_count_e(const char *service_name, void *cookie, cl_event_queue *queue);
// Starts (kind 1) or stops (kind 2) the maintenance of the services of
// service_list (a yo list, copied); always queued (0), also beside other
// requests of the name, unless the request would not fit one message
// (E2BIG). The answer comes as CL_SERVICE_MAINTENANCE_EVENT.
int ss_service_maintenance_e(yo *service_list, const char *service_name, cl_event_queue *queue, int kind);

// The daemon's hooks for the logging daemon (status type 23, restart limit
// -1, service flags 2): path and directory with platform variables
// expanded, the environment as NAME=value texts. 0 or the refusal.
int cld_ss_service_start(const char *name, const char *path, const char *dir, const std::vector<std::string> &env,
                         cl_event_queue *queue);
int cld_ss_service_halt(const char *name, cl_event_queue *queue);
// The utility-daemon supervisor's service start (status type 21, restart
// limit 0, service flags 2, the command also as path).
int cld_ss_utd_service_start(const char *name, const char *command, const char *directory, char *const env[],
                             void *user_data, cl_event_queue *queue);

// The handler of the queue "hxprocd".
void ss_event_handler(cl_event *event);

// State for tests and dumps: the monitor state, the messages queued (the
// head is on the channel) and the requests waiting for an answer.
int ss_monitor_state(void);
size_t ss_pending_count(void);
size_t ss_outstanding_count(void);
// Forgets everything (tests): kills hxprocd, deletes the queue.
void ss_monitor_reset(void);
