// Inside the command server: the state of a request that waits, and the
// helpers its three files share.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "cmdsrv/cmdsrv.h"
#include "utils/core/cl_log.h"

#define CSV_LOG(cat, level, ...) cl_clog(NULL, (cat), (level), CL_MOD_CSV, __VA_ARGS__)

// A request that waits for a reply, a timer, a status change or a dump.
// Outside the module it is known by its handle, a serial number that is
// never reused, so a reply or timer that comes after the key is gone finds
// nothing instead of freed memory.
struct cmdsrv_key {
    uint64_t serial;
    int type;
    cs_request *req;              // the command to answer; null once answered
    std::vector<uint8_t> msg;     // the outgoing message
    uint32_t sends;
    uint32_t node_id;
    uint32_t op;
    uint32_t flags;               // CS_KEY_OTHER_NODE
    uint32_t cmd_id;
};
#define CS_KEY_OTHER_NODE 1

extern const cs_env *cs_env_now;

cmdsrv_key *alloc_cmdsrv_key(int type, cs_request *req, uint32_t node_id, uint32_t op);
// Frees the key and, when still held, its request (without an answer).
void destroy_cmdsrv_key(cmdsrv_key *key);
void *cs_key_handle(const cmdsrv_key *key);
// The live key of a handle, or null.
cmdsrv_key *cs_key_find(void *handle);
uint32_t cs_next_cmd_id(void);

// Sends data on the request and frees it (the pointer is cleared).
void cs_answer_and_free(cs_request *&req, const void *data, uint32_t length);
// The bare reply (op, result), marked yo-form when the request was.
void cs_local_ack_and_free(cs_request *&req, uint32_t op, uint32_t result);
void cs_handle_lcomm_error(int result);
void cs_remote_ack_and_free(cl_comm_msg_t *&msg, uint32_t op, uint32_t result);
void cs_handle_rcomm_send_error(int result);
void cs_handle_rcomm_reply_error(int result);
// Logs an audit text at Action level 0, control characters escaped.
void cs_log_audit_text(const char *text);

// Package requests.
void cs_pkg_request(cs_request *&req, uint32_t node_id, uint32_t package_id, uint32_t op, uint32_t flag,
                    const char *text);
void cs_pkg_request_ver2(cs_request *&req, uint32_t op, const char *yo_text);
void cs_pkg_reply(cl_event *event);
void cs_pkg_timeout(cmdsrv_key *key);
// The PKG_ACK for a coordinator's reply of len bytes.
std::vector<uint8_t> cs_get_pkg_reply(const void *reply, uint32_t len);

// Node requests.
void cs_daemon_halt(cs_request *&req, uint32_t node_id, uint32_t op);
void cs_daemon_halt_reply(cl_event *event, cmdsrv_key *key);
void cs_daemon_halt_status(cl_event *event);
void cs_daemon_halt_timeout(cmdsrv_key *key);
void cs_get_health(cs_request *&req, uint32_t node_id, const char *name, int32_t type);
void cs_get_health_reply(cl_event *event, cmdsrv_key *key);
void cs_safety_time_cmd(cs_request *&req, int32_t value);
void cs_audit_msg_req(cs_request *&req, uint32_t node_id, uint32_t op);
void cs_reply_audit_msg(cl_event *event, cmdsrv_key *key);
void cs_fr_manual_dump(cs_request *&req, int32_t daemon_id, const char *path);
void cs_shutdown_complete(void);
void cs_node_reset(void);
