// Node query messages: the query a search pass sends to the configuration
// daemon of each node (CL_QUERY_REQ, op 2, current and down-rev forms) and
// the reading of its answer (CL_QUERY_ACK, op 3, of every answer version)
// into `cqi` node-information records (cl_com_probed.h): one for the answering node, one for
// each member of its cluster that it lists.
//
// Callers: the node search (cl_com_search.h) builds the queries of each
// pass with cl_com_query_build and reads every answer through
// cl_com_query_decode; the probed-node table takes the records.
//
// The answer comes from the network: every offset, length and text is
// checked against the received size, texts must end inside their field,
// member chains must move forward; a bad answer is refused (EBADMSG) and
// nothing outside it is read. Texts longer than a record field are cut.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include "utils/com/cl_com_probed.h"
#include "utils/core/cl_log.h"

#define CL_COM_QUERY_MEMBERS_MAX 1024 // far above any cluster; bounds a walk

// Status bits of an answer's status word and member entries.
#define QS_DAEMON_DOWN 0x1
#define QS_DAEMON_UP 0x2
#define QS_DAEMON_BUSY 0x4
#define QS_DAEMON_STARTING 0x8
#define QS_CLUSTER_REFORMING 0x10
#define QS_CLUSTER_FAILED 0x20
#define QS_CLUSTER_DISABLED 0x40
#define QS_HM_OPS 0x80
#define QS_SWIFTEL 0x100
#define QS_ALLOW_DUP_ROLES 0x200
#define QS_IS_VM 0x400
#define QS_VM_VMWARE 0x800
#define QS_VM_KVM 0x1000
#define QS_VM_RHEV 0x2000
#define QS_VM_HYPERV 0x4000

// Target bits of the checked and valid masks.
#define CQI_TARGET_OFFLINE CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET)
#define CQI_TARGET_ONLINE CL_COM_TARGET_BIT(CL_COM_ONLINE_TARGET)

// Probe flags of a search pass (they travel in the query).
#define CL_COM_SEARCH_UDP 0x1
#define CL_COM_SEARCH_TCP 0x2
#define CL_COM_SEARCH_BROADCAST 0x4
#define CL_COM_SEARCH_LOCAL 0x8
#define CL_COM_SEARCH_ANY_PASS 0x10
#define CL_COM_SEARCH_PROBE_LOCAL 0x20
#define CL_COM_SEARCH_STOP_AT_RUNNING 0x40

// Name entry kinds of a query.
#define CL_COM_QUERY_NODE_NAME 1
#define CL_COM_QUERY_CLUSTER_NAME 2

// Fixed offsets of a CL_QUERY_ACK (the layout of the answer).
#define QA_CLUSTER_ID 32
#define QA_CONFIG_VERSION 36
#define QA_STATUS 40
#define QA_CLUSTER_NAME 44
#define QA_NODE_NAME 84
#define QA_OS_RELEASE 124
#define QA_RELEASE_FLOAT 164
#define QA_NODE_ID 168
#define QA_MEMBERS 172
#define QA_FULL_HOSTNAME 176
#define QA_INCARNATION 184
#define QA_RELEASE_TEXT 188
#define QA_ARCH 196
#define QA_BOOT_TIME 228
#define QA_PATCH 232
#define QA_FIXED_LEN 240
#define QA_MIN_LEN 168 // the oldest answers end after the release float
#define QA_MEMBER_ENTRY_LEN 20

// What an answer turned out to be.
enum cl_com_answer_kind {
    CL_COM_ANSWER_QUERY_ACK = 1, // a valid CL_QUERY_ACK; records filled
    CL_COM_ANSWER_VERSION = 2,   // VERSION_ACK, or a minimum version above ours
    CL_COM_ANSWER_GENERIC = 3,   // GENERIC_ACK; error holds its error number
    CL_COM_ANSWER_OTHER = 4      // any other op or version
};

// A read answer. The records belong to it until cl_com_query_answer_free.
struct cl_com_query_answer {
    enum cl_com_answer_kind kind;
    uint32_t version;          // the answer's version word
    uint32_t op;
    uint32_t min_version;
    uint32_t reported_version; // VERSION_ACK: the version the daemon received
    uint32_t error;            // GENERIC_ACK: its error number
    struct cqi self;           // the answering node
    struct cqi *members;       // second-hand records (members other than self)
    int member_count;
    int member_list;           // 1 when the answer carried a member list
    int not_member;            // the own name is missing from the list
    char *member_text;         // names met before the own name, each + ' '
};

// A built query pass: the current-version query and the down-rev form.
struct probe_msgs {
    void *msg;
    uint32_t msg_len;
    void *downrev_msg;
    uint32_t downrev_len;
};

// What a query carries besides the names to look for.
struct cl_com_query_spec {
    const char *host;        // sender's host name (header)
    const char *user;        // sender's user name (header)
    const char *config_file; // the configuration file path of the process
    const char *probe_id;    // "%s:%d:%d" host, pid, pass sequence
    uint32_t probe_flags;    // written in the sender's own byte order
    uint32_t timeout_s;
    uint32_t send_time;      // seconds since the epoch
};

#ifdef __cplusplus
extern "C" {
#endif

// The cqi flags of an answer's status word (low byte; 0x80 is not mapped
// here).
uint32_t convert_flags(uint32_t status);

// Builds both queries of a pass into m (owned by m; free_msgs). Node-name
// entries first, in order, then cluster-name entries. Never fails.
void cl_com_query_build(const struct cl_com_query_spec *spec, const char *const *nodes, int node_count,
                        const char *const *clusters, int cluster_count, struct probe_msgs *m);

// Frees both messages and clears m. Accepts an empty m.
void free_msgs(struct probe_msgs *m);

// Reads a received answer of len bytes. from is the sender's address (a
// zeroed or absent address for a TCP answer). 0 with *a filled (free with
// cl_com_query_answer_free); -1 with errno EBADMSG when the answer is
// malformed (why in *reason: a static text), nothing kept then.
int cl_com_query_decode(const void *msg, uint32_t len, const struct sockaddr *from,
                        struct cl_com_query_answer *a, const char **reason);

void cl_com_query_answer_free(struct cl_com_query_answer *a);

// Counter of probe ids, from 1, raised by one for each pass.
extern int next_id_sequence;

// Builds the queries of one pass as this process (cf_msg_init's sender,
// cl_com_p_config_file) with the probe id "host:pid:sequence". Returns 0.
int create_msgs(uint32_t probe_flags, const char *const *nodes, int node_count,
                const char *const *clusters, int cluster_count, uint32_t timeout_s,
                struct probe_msgs *m, cl_clogh *log);

// Checks one answer and hands its records to the probed-node table (under
// com_lock). peer is the sender's address text (UDP) or the node's name
// (TCP); level is the pass's log level (0 or 3). *version is set to 0, or
// to the answer's version for a version mismatch or a GENERIC_ACK. 0, or
// -1 with errno: EILSEQ (version mismatch), the GENERIC_ACK's error (0
// included; a non-zero error refreshes the node's pnode with it when peer
// names the node or the loopback), EIO (another op, or a malformed answer).
int process_query_response_message(const void *msg, uint32_t len, const struct sockaddr *from,
                                   const char *peer, uint32_t *version, int level, cl_clogh *log);

#ifdef __cplusplus
}
#endif
