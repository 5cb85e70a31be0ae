// The cluster daemon's end of local communication: the server behind
// "$HMRUN/.hxcored_local_socket" (and the ports the daemon connects back to
// programs on other nodes).
//
// Daemon modules bind numbered services.  Each framed message a client sends
// (body: the 36-byte lcomm_header, then its data) is delivered to the service
// named in its header, either by a direct call or as a CL_LOCAL_MSG_EVENT
// (data: cl_local_msg) on the service's event queue.  The service owns the
// message and frees it with cl_local_srv_free().  Modules reply to requests,
// send their own messages and requests to a port (replies come back as
// CL_LOCAL_REPLY_EVENT, data: cl_local_reply) and ask to be told when a port
// closes (a function call or a CL_LOCAL_COMM_EVENT, data: cl_local_comm).
//
// Default-security services are only reached by the user "root"; custom
// security services receive every message and judge the user and host names
// in the cl_local_msg themselves.
//
// Runs inside hxcored only: the implementation (cld_local_srv*.cpp) is part
// of hxcored_core.  All results are 0 or an errno.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/uio.h>

#include "utils/msg/hm_net.h"   // PROTO_IPV4, PROTO_IPV6

struct cl_event_queue;
struct cl_chain;
struct cl_chain_link;

// Service ids bound in the daemon.
#define CL_LOCAL_SVC_CMDSRV 1
#define CL_LOCAL_SVC_RELAY 2
#define CL_LOCAL_SVC_ACCESS 9
#define CL_LOCAL_SVC_CDB 10
#define CL_LOCAL_SVC_SDB 11
#define CL_LOCAL_SVC_JOURNALD 14
#define CL_LOCAL_SVC_GROUPD 15
#define CL_LOCAL_SVC_SYNC 16
#define CL_LOCAL_SVC_UTD 19

// Bind flags.
#define CL_LOCAL_DIRECT 0
#define CL_LOCAL_EVENT 4
#define CL_LOCAL_DEFAULT_SECURITY 8
#define CL_LOCAL_CUSTOM_SECURITY 16

// Send flags.
#define CL_LOCAL_SEND_MSG 1
#define CL_LOCAL_SEND_REQ 2

// Error-ack codes.
#define CL_LOCAL_ACK_DENIED 1
#define CL_LOCAL_ACK_NO_SERVICE 2
#define CL_LOCAL_ACK_NO_HANDLER 22
#define CL_LOCAL_ACK_UNDECIPHERABLE 1001

#define CL_LOCAL_USER_LEN 64
#define CL_LOCAL_HOST_LEN 40

// A received message handed to a service.  A CL_LOCAL_MSG_EVENT does not
// free it when the event is deleted: the service frees it with
// cl_local_srv_free() (after replying, if it wants to).
struct cl_local_msg {
    uint32_t port;          // client port number
    uint32_t sequence;      // the request's sequence; 0 when no reply is expected
    uint32_t service_id;
    const uint8_t *data;    // points into `msg`
    uint8_t *msg;           // the received body (header and data), freed with this
    uint32_t data_length;
    char user[CL_LOCAL_USER_LEN + 1];
    char host[CL_LOCAL_HOST_LEN + 1];
    uint32_t msg_length;    // bytes received in `msg`
};

// Data of a CL_LOCAL_REPLY_EVENT.  Deleting the event frees the reply too,
// unless the handler took it with cl_local_srv_free(&r->reply) or by
// clearing the pointer.
struct cl_local_reply {
    void *key;
    int32_t status;          // 0 reply received, 103 port closed, 110 timed out
    cl_local_msg *reply;     // the reply when status is 0, else NULL
};

// Data of a CL_LOCAL_COMM_EVENT.
struct cl_local_comm {
    void *data;
    uint32_t port;
};

typedef void (*cl_local_srv_func)(cl_local_msg *msg);
typedef void (*cl_local_port_func)(uint32_t port);

int cl_local_srv_init(void);
// The "lcomm" link of the daemon's start chain.
void cl_local_srv_start(cl_chain *chain, cl_chain_link *link, void *data);

int cl_local_srv_bind(uint32_t service_id, cl_local_srv_func func, uint32_t flags);
int cl_local_srv_bind_e(uint32_t service_id, cl_event_queue *queue, uint32_t flags);

int cl_local_srv_port_bind(uint32_t port, cl_local_port_func func, uint32_t flags);
int cl_local_srv_port_bind_e(uint32_t port, void *data, cl_event_queue *queue);

// flags CL_LOCAL_SEND_MSG or CL_LOCAL_SEND_REQ; timeout NULL: wait until a
// reply comes or the port closes.
int cl_local_srv_send_e(uint32_t port, uint32_t service_id, const void *data, size_t length, uint32_t flags,
                        const struct timeval *timeout, void *key, cl_event_queue *queue);
// The same for a large message that need not be copied: the data is the
// concatenation of count parts, all lent to the transport. On 0,
// release(release_arg) is called once the message is out or dropped (at
// once when the socket took it whole) and the parts must stay unchanged
// until then; on any other result they stay the caller's and release is
// not called.
int cl_local_srv_send_lent_e(uint32_t port, uint32_t service_id, const struct iovec *parts, size_t count,
                             uint32_t flags, const struct timeval *timeout, void *key, cl_event_queue *queue,
                             void (*release)(void *), void *release_arg);
// Blocking form; never on the main thread when a reply is wanted.
int cl_local_srv_send(uint32_t port, uint32_t service_id, const void *data, size_t length, uint32_t flags,
                      cl_local_msg **reply, const struct timeval *timeout);

int cl_local_srv_reply(cl_local_msg *msg, const void *data, size_t length);
// Lets the socket of an open port hold up to bytes of a send (SO_SNDBUF;
// the kernel caps it at its wmem_max), so that a large message goes out in
// a few writes, the rest waiting in the pending queue as ever. 0, ENOTCONN
// for a port that is not open, or the errno of setsockopt.
int cl_local_srv_set_send_buffer(uint32_t port, int bytes);
void cl_local_srv_free(cl_local_msg **msg);

// Connects back to a program: family PROTO_IPV4 or PROTO_IPV6, ipv4 and
// port_number in network byte order, privilege > 0 (else EINVAL).  EBUSY
// when the daemon holds its maximum of local ports.
int cl_local_srv_connect(uint32_t *port, uint32_t ipv4, const uint8_t ipv6[16], int family, uint16_t port_number,
                         void *opaque, int32_t privilege, const char *host, const char *user, const char *program);
int cl_local_srv_disconnect(uint32_t port);

// The process id recorded for the port owning fd (0 when none).
uint32_t cl_local_lookup_pid_by_fd(int fd);
// The kernel-verified process id of an accepted port (SO_PEERCRED), 0 when
// the port is unknown or connected back.
uint32_t cl_local_port_peer_pid(uint32_t port);

// Number of ports (open, connecting or closing).
size_t cl_local_srv_port_count(void);

// Test seam: the check whether a host named in a connect-back is a node of
// this cluster (default-security services admit "root" only from there or
// from the Unix socket).  NULL: the default (this host, "localhost", and the
// nodes of this node's configuration).
void cl_local_srv_set_node_host_check(int (*fn)(const char *host));

// Local service 9 (cld_local_access.cpp): binds the access service (direct,
// default security); a failed bind stops the daemon.  Called once by the
// module initialisation after cl_local_srv_init().
void lcomm_access_init(void);
// The service's function: answers the request (16 bytes) and, when it
// accepted, connects back to the program; frees msg.
void lcomm_access_msg_func(cl_local_msg *msg);
