// Quorum-server client of the cluster daemon: one TCP connection per
// configured server address (port 1238), each brought through version
// exchange and identification to READY and kept alive by pings, and the
// resolve machine that asks the server for the cluster lock ("get" on the
// coordinator of a tie, "set" to renew it) and confirms other
// coordinators' lock requests when the server asks ("vrfy").
//
// The device is ready while some connection is READY or PINGING. Reports
// go to the quorum module (cl_quorum_notify, source "server"): usable once
// per identification, unusable with a reason (QS_REASON_*) once per
// distinct reason, and the lock answers (satisfied, denied, failed) with
// the resolve's quorum sequence.
//
// Everything runs on the select loop's thread: socket handlers (user
// "quorum") and timer pops on the queue "qs client" take quorum_lock; the
// entry points below are called with it held (cl_reset_resolve_state
// takes it itself).
//
// Outside input: the server's messages are checked (qs_protocol.h); a
// message outside the protocol, broken framing or an oversized text ends
// the connection (reason 1, logged) and it is rebuilt. Messages the
// resolve machine does not expect are logged and dropped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "quorum/quorum.h"

enum : uint32_t {
    QS_REASON_NONE = 0,
    QS_REASON_CONNECTION = 1,
    QS_REASON_IDENTIFY = 2,
    QS_REASON_VERSION = 3,
    QS_REASON_UNSUPPORTED_VERSION = 4,
};

enum qs_conn_state : uint32_t {
    QS_INITIAL = 0,
    QS_CONNECTING,
    QS_RECONNECTING,
    QS_RECONNECT_WAIT,
    QS_VERSIONING,
    QS_IDENTIFYING,
    QS_READY,
    QS_PINGING,
};
extern const char *const conn_state_strings[8];

enum qs_resolve_state : uint32_t {
    QS_IDLE = 0,
    QS_GETTING,
    QS_SETTING,
    QS_RESET_WAIT,
    QS_ALLOWING_GET,
    QS_VERIFYING_GET,
    QS_ALLOWING_SET,
    QS_VERIFYING_SET,
};
extern const char *const resolve_state_strings[8];

// Timing in microseconds, kept across configurations.
extern uint32_t cl_quorum_ping_interval;
extern uint32_t cl_quorum_ping_timeout;
extern uint32_t cl_quorum_req_timeout;
extern uint32_t qs_arbitration_time;

// The server lock device (type server) for cl_quorum_register_device.
extern const cl_quorum_device cl_quorum_server_device;

// Quorum module entry points (quorum_lock held).
uint32_t cl_quorum_server_config(uint32_t member_id, yo *map, cl_clogh *log);
void cl_quorum_server_unconfig(cl_clogh *log);
void cl_quorum_server_shutdown(cl_clogh *log);
uint32_t cl_quorum_server_resolve(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log);
uint32_t cl_quorum_server_reset(cl_list2 *member_ids, uint32_t coordinator, uint32_t sequence, cl_clogh *log);
// Takes quorum_lock: a ready device drops out of a verifying state.
void cl_reset_resolve_state(cl_clogh *log);

// What a connection looks like now (for status and tests); false when
// there is no connection `index` (configuration order).
struct qs_connection_view {
    std::string address;
    uint32_t state;
    uint32_t notified_state;
    uint32_t notified_reason;
    uint32_t last_timer_usec; // the delay of the last timer started for it
    int fd;
};
bool qs_client_connection(size_t index, qs_connection_view *out);
// The resolve machine's state, whether the device is ready, and whether a
// verify request is held.
struct qs_resolve_view {
    uint32_t state;
    int device_ready;
    int lock_state_known;
    int verify_held;
    uint32_t last_timer_usec; // delay of the last "qm_resolve" started
    uint32_t msg_version;
    uint32_t next_request_number;
};
void qs_client_resolve_view(qs_resolve_view *out);
