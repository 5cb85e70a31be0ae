// Configuration requests: the 32-byte header `msg_hdr` that begins every
// request to a node's configuration daemon (and every reply), the sender
// identity every header carries, the two replies the daemon sends in place
// of an op's own reply (GENERIC_ACK, VERSION_ACK), the check of a reply,
// and the table of request ops.
//
// Callers: every requester of the node access layer (probing, token
// exchange, target connections, online access, file transfer, locks) and,
// for the encoders of the two acks, the configuration daemon and test
// servers.
//
// Wire form of the header, eight big-endian 32-bit words:
//   0 version 33 | 4 op | 8 host name offset | 12 host name length (with
//   NUL) | 16 user name offset | 20 user name length | 24 minimum compatible
//   version 5 | 28 version 33 again.
// A request is: header, the op's fixed fields from offset 32, the host
// name padded with zeros to a multiple of 4, the user name likewise, then
// the op's variable data. Every offset counts from the first header byte.
//
// The sender identity is written at start-up (cf_msg_init) and once more
// when the full host name is resolved; it is read without a lock.
#pragma once

#include <netinet/in.h>
#include <stddef.h>
#include <stdint.h>

#include "utils/core/cl_log.h"
#include "utils/core/hm_be.h"

#define CF_MSG_VERSION 33           // configuration message version of this release
#define CF_MSG_MIN_COMPAT_VERSION 5 // oldest version that understands our messages
#define CF_MSG_HDR_LEN 32
#define CF_GENERIC_ACK_LEN 44
#define CF_VERSION_ACK_LEN 40
#define CF_CONFIG_PORT 5302         // service "hacl-cfg", TCP and UDP
#define CF_HOSTNAME_MAX 40          // short host name and user name fields
#define CF_FULL_HOSTNAME_MAX 65
#define CF_CMD_ERROR_TEXT_MAX 4095  // texts added to the command error lists

// Request and reply ops.
#define VERSION_ACK 1
#define CL_QUERY_REQ 2
#define CL_QUERY_ACK 3
#define SEND_FILE_REQ 4
#define SEND_FILE_ACK 5
#define GET_FILE_REQ 6
#define GET_FILE_ACK 7
#define REXEC_REQ 8
#define REXEC_ACK 9
#define GENERIC_ACK 12
#define CONF_LOCK_REQ 13
#define CONF_UNLOCK_REQ 14
#define LOG_REQ 15
#define GET_FILE_ATTR_REQ 16
#define GET_FILE_ATTR_ACK 17
#define NET_QUERY_REQ 20
#define NET_QUERY_ACK 21
#define NET_PROBE_REQ 22
#define NET_PROBE_ACK 23
#define LVM_QUERY_REQ 24
#define LVM_QUERY_ACK 25
#define NET_PROBE_SETUP_REQ 26
#define NET_PROBE_SETUP_ACK 27
#define INIT_CLUSTER_LOCK_REQ 32
#define LVM_INIT_VG_REQ 34
#define LVM_INIT_VG_ACK 35
#define RELEASE_REQ 38
#define RELEASE_ACK 39
#define SERVICE_QUERY_REQ 50
#define SERVICE_QUERY_ACK 51
#define DISK_QUERY_REQ 52
#define DISK_QUERY_ACK 53
#define LCOMM_CONNECT_REQ 60
#define QS_PROBE_REQ 62
#define SECURITY_TOKEN_REQ 63
#define SECURITY_TOKEN_ACK 64
#define SECURITY_TOKEN_VALIDATE_REQ 65
#define SECURITY_VERSION_CONFIG_REQ 66
#define SECURITY_VERSION_CONFIG_ACK 67
#define NODE_START_REQ 68
#define KNOWN_CMD_EXEC_REQ 70
#define CDB_SYNC_REQ 73
#define PROXY_RESTART_REQ 74
#define IP_MON_PROBE_REQ 75
#define IP_MON_PROBE_ACK 76
#define IP_MODE_REQ 77
#define IP_MODE_ACK 78
#define KNOWN_CMD_EXEC_REQ_ARGS 79
#define ESX_VERIFY_REQ 82
#define ESX_VERIFY_ACK 83

// Status words of a GENERIC_ACK.
#define CF_ACK_STATUS_OK 0
#define CF_ACK_STATUS_FAILED 1
// Error number of a GENERIC_ACK that is a success carrying a note.
#define CF_ACK_NOTE_ERRNO 126 // ENOKEY

#ifdef __cplusplus
extern "C" {
#endif

// Room of a name of n bytes (with its NUL) in a request.
static inline size_t cf_pad4(size_t n)
{
    return (n + 3) & ~(size_t)3;
}

// The header in host order.
struct msg_hdr {
    uint32_t version;
    uint32_t op;
    uint32_t host_offset;
    uint32_t host_length;
    uint32_t user_offset;
    uint32_t user_length;
    uint32_t min_compat_version;
    uint32_t version2;
};

// Reads the eight words of buf (at least CF_MSG_HDR_LEN bytes; the caller
// checks the received length first).
void cf_msg_hdr_decode(const void *buf, struct msg_hdr *h);
// Writes the eight words of h into buf.
void cf_msg_hdr_encode(const struct msg_hdr *h, void *buf);

// A GENERIC_ACK in host order.
struct cf_generic_ack {
    struct msg_hdr hdr;
    uint32_t acked_op;
    uint32_t status;
    uint32_t error;
};
// 0 with the ack read from (buf, len); -1 with EPROTO when len is below
// CF_GENERIC_ACK_LEN.
int cf_generic_ack_decode(const void *buf, size_t len, struct cf_generic_ack *ack);
// Writes a GENERIC_ACK for acked_op into out: status 1 exactly when error
// is neither 0 nor 126.
void cf_generic_ack_encode(uint32_t acked_op, uint32_t error, uint8_t out[CF_GENERIC_ACK_LEN]);
// Writes the VERSION_ACK for a request whose first 8 bytes are given: its
// version and op words copied as received.
void cf_version_ack_encode(const void *request, uint8_t out[CF_VERSION_ACK_LEN]);

// ---- sender identity (one set per process)

extern char cf_local_hostname[CF_HOSTNAME_MAX];
extern int cf_local_hostname_length;
extern char cf_full_hostname[CF_FULL_HOSTNAME_MAX];
extern int cf_full_hostname_length;
extern int cf_full_hostname_avail;
extern char cf_local_username[CF_HOSTNAME_MAX];
extern int cf_local_username_length;
extern int cf_local_hdr_length;      // room of both padded names in a request
extern in_port_t cf_config_tcp_port; // network order
extern in_port_t cf_config_udp_port; // host order

// Fills the sender identity: short host name, user name (a user name of 40
// characters or more is refused), both lengths, cf_local_hdr_length, the
// ports; clears the full-name state. 0, or -1 when a name cannot be read
// ("Unable to get local hostname\n" / "Unable to get local username\n").
int cf_msg_init(cl_clogh *log);

// Resolves the canonical local host name once; on success later requests
// carry it and cf_local_hdr_length grows to fit it. Always 0; a failure
// changes nothing.
int cf_fullhostname_init(cl_clogh *log);

// Test seam: the resolver cf_fullhostname_init uses (NULL: the system's,
// hm_get_full_hostname). Same contract as hm_get_full_hostname.
void cf_set_full_hostname_resolver_for_test(int (*fn)(const char *name, char *buf, size_t size));

// Writes the header (version 33, op, minimum compatible 5) and the two
// names into msg. On entry *offset is the length of the op's fixed part
// (at least 32); on return it is where the op's variable data begins. The
// caller allocated msg zero-filled with at least *offset +
// cf_local_hdr_length + data bytes.
void cf_build_msg_hdr(void *msg, uint32_t op, uint32_t *offset);

// Checks a received reply of len bytes against the expected reply op. 0
// when acceptable (a GENERIC_ACK with status 0 and error 126 returns 0 and
// leaves errno 126); -1 with errno: EPROTO for a short reply, another op,
// a VERSION_ACK or too new a reply; the ack's error number for a
// GENERIC_ACK that refuses. node names the node in the messages only.
int cf_check_ack_msg(const void *reply, uint32_t len, uint32_t expected_op, const char *node,
                     cl_clogh *log);

// ---- op table

#define CF_OP_TCP 1 // on an authenticated TCP connection
#define CF_OP_UDP 2 // as a datagram (op 2 also over TCP)
#define CF_OP_LEVEL_NONE (-1)

struct cf_op_info {
    uint32_t op;
    const char *name;
    uint32_t reply_op;  // GENERIC_ACK, the op plus one, or another reply
    int carriers;       // CF_OP_TCP | CF_OP_UDP
    int level;          // privilege the daemon requires; CF_OP_LEVEL_NONE
};

// The entry of a request op the library writes (or op 32), else NULL.
const struct cf_op_info *cf_op_lookup(uint32_t op);

#ifdef __cplusplus
}
#endif
