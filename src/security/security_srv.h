// The security module of hxcored: it declares the module "/cluster/security"
// (supported version "A.3.0.0") to module-version agreement and, whenever
// the cluster's configured version of it changes, tells every node's log
// (through the remote log) whether the cluster is capable of enhanced
// security: "Cluster <name> capable|incapable of enhanced security." A
// configured version below "A.3.0.0" (or none) is incapable.
#pragma once

struct cl_event;
struct cl_com_handle;
struct cl_event_queue;

struct security_hooks_t {
    // The local cluster's handle (empty: cl_com_open_cluster).
    cl_com_handle *(*open_cluster)(void);
    // Writes a line to the remote log, class Action level 0, module SEC
    // (empty: cl_rlog).
    void (*rlog)(const char *line);
};
extern security_hooks_t security_hooks;

// Module start-up; module-version agreement must be running.
void security_init(void);
// Ends the module (closes the handle and the queue).
void security_shutdown(void);
// The handler of the queue "security".
void security_event_handler(cl_event *event);
cl_event_queue *security_queue(void);
