// The kill module of the cluster daemon: kills this node's daemon, another
// node's daemon or every daemon of the cluster, and the fail-fast reset.
//
// A kill of another node is a 268-byte kill message on group-messaging
// port 14, sent by TCP (request without reply) and as a datagram. The
// receiver kills its own daemon. Killing the local daemon ends the process:
// before the first cluster status it only exits (safety timer off, start
// record emptied); afterwards an armed safety timer resets the node.
//
// Membership starts the module (cld_kill_init) and forwards its own kill
// calls here. The queue "cld_kill" is a high-priority queue of the main
// thread; cld_kill itself runs on the caller's thread.
#pragma once

#include <stdint.h>
#include <sys/types.h>

// ---- the kill message (big-endian, field by field)

#define CLD_KILL_MSG_LEN 268
#define CLD_KILL_REASON_LEN 256
#define CLD_KILL_VERSION 1
#define CLD_KILL_FLAG_CORE 0x1

struct cld_kill_msg {
    uint32_t version;
    uint32_t sender;
    uint32_t flags;
    char reason[CLD_KILL_REASON_LEN]; // always NUL-terminated
};

// Builds the message: version 1, sender, bit 0 when want_core is 1, the
// reason cut to 255 characters (the last byte is always 0).
void cld_kill_msg_encode(uint32_t sender, int want_core, const char *reason, uint8_t out[CLD_KILL_MSG_LEN]);
// Reads a received message: 0, or -1 when it is shorter than 268 bytes.
// The reason is read within its 256 bytes and terminated.
int cld_kill_msg_decode(const void *data, uint32_t len, cld_kill_msg *out);

// ---- the module

// 1 until the first cluster-status event, then 0 for good.
extern int cld_kill_avoid_toc;

// Creates the queue "cld_kill", binds port 14 and registers the
// cluster-status callback (priority 16).
void cld_kill_init(void);
// Node id 0: every other node, then the local daemon; the local node's id:
// the local daemon (does not return); another id: sends it the message and
// returns the TCP send's result (0 or an error number).
int cld_kill(uint32_t node_id, int want_core, const char *reason);
// Kills the local daemon (what cld_kill does for the local node's id).
[[noreturn]] void cld_kill_local(int want_core, const char *reason);
// Forces a node reset within the fail-fast delay and kills the local
// daemon without a core file.
[[noreturn]] void cld_kill_failfast(const char *reason);

// The fail-fast delay for a reformation time (microseconds): half of it,
// at least 8 s, never more than the reformation time.
uint32_t cld_failfast_delay(uint32_t reformation_usec);

// The syncer: a child in its own process group, holding none of the
// parent's descriptors beyond 0-2, that flushes the system log (unless
// want_core is 1) and path (when given), sleeps, flushes them again, syncs
// and exits 0. Returns the child's pid, or -1.
pid_t fork_sync_process(int want_core, const char *path);
// The system log it flushes and its pause (tests shorten both).
extern const char *cld_syncer_messages_path;
extern unsigned cld_syncer_sleep_secs;

// ---- what the module needs of subsystems built elsewhere

struct cld_kill_hooks_t {
    // The reformation (quiescence) time in microseconds. Empty: the
    // current membership parameters (cl_cm2_get_quiescence_timeout).
    uint32_t (*quiescence_timeout)(void);
    // Looks up a package by name: 0 found (*log_file: its script log file,
    // hm_malloc'd, or none), 2 not found, else an error number. Empty: the
    // node's configuration database file.
    int (*lookup_package)(const char *name, char **log_file);
};
extern cld_kill_hooks_t cld_kill_hooks;
