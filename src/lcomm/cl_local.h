// Local-communication client: how a program on a node talks to the
// cluster daemon of that node. A connection is a framed stream (cl_msg.h)
// to the daemon's Unix socket "$HMRUN/.hxcored_local_socket", or a TCP
// connection the daemon made back to us (cl_local_cl_listen/accept). Each
// frame body starts with the 36-byte header of lcomm_header.h.
//
// The client sends one-way messages and requests to numbered services of
// the daemon, waits for the matching reply (same service id and sequence),
// and takes the daemon's own requests either through callbacks bound to
// service ids (cl_local_cl_bind, delivered by cl_local_cl_deliver_callbacks
// or during a wait) or from its own select loop (cl_local_cl_recv).
// Requests that arrive while waiting for a reply are queued; one ping is
// then kept outstanding so that its echo wakes the application's loop.
//
// Results are 0, or -1 with errno. A time-out of none waits forever. A
// connection must not be used by two threads at once.
#ifndef HM_LCOMM_CL_LOCAL_H
#define HM_LCOMM_CL_LOCAL_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/time.h>

#include "lcomm/lcomm_header.h"
#include "utils/core/cl_log.h"

#define CL_LOCAL_SOCKET_PATH "$HMRUN/.hxcored_local_socket"
#define CL_LOCAL_CONNECT_ATTEMPTS 60
#define CL_LOCAL_BIND_FLAGS 2
#define CL_LOCAL_CLIENT_TYPE 1
// Client flag bit 0: while waiting for a reply, hand a request for a bound
// service to its callback at once instead of queueing it.
#define CL_LOCAL_FLAG_DELIVER_WHILE_WAITING 1

// Local services of the daemon.
#define LCOMM_SERVICE_CMDSRV 1
#define LCOMM_SERVICE_ACCESS 9
#define LCOMM_SERVICE_CDB 10
#define LCOMM_SERVICE_SDB 11
#define LCOMM_SERVICE_BARRIER 16
#define LCOMM_SERVICE_UTD 19

// A received message. `data` points into `body` (the whole received frame
// body, header included) and holds `data_length` bytes. Freed with
// cl_local_cl_free.
typedef struct lcomm_msg {
    uint32_t cluster_id;
    uint32_t node_id;
    uint32_t service_id;
    uint32_t sequence;
    uint16_t op;
    uint32_t pid;
    int fd;                  // connection it arrived on
    void *data;
    void *body;
    uint32_t body_length;
    uint32_t data_length;
} lcomm_msg;

// A bound service's callback: owns `msg`, answers a request (op 2) with
// cl_local_cl_reply and frees it with cl_local_cl_free. It may close the
// connection.
typedef void (*cl_local_callback)(lcomm_msg *msg);

// Opens a connection to the daemon's socket: up to 60 attempts one second
// apart while the attempt times out; any other failure at once.
int cl_local_cl_connect(int *fd, cl_clogh *log);

// The same to another socket path (platform variables expanded); for
// programs and tests that reach a daemon elsewhere.
int cl_local_cl_connect_path(int *fd, const char *path, cl_clogh *log);

// Closes the connection and frees its queued requests; the transport's
// close result.
int cl_local_cl_disconnect(int fd, cl_clogh *log);

// Sends data to a service: type 1 message (no reply), type 2 request (waits
// for the reply, handed out in *reply). EINVAL for another type, ENOTCONN
// for an unknown descriptor, ETIMEDOUT, the error number of the daemon's
// error acknowledgement (2: the service is not available yet), or the
// transport's error when the connection is lost.
int cl_local_cl_send(int fd, uint16_t service_id, const void *data, uint32_t len, int type,
                     lcomm_msg **reply, const struct timeval *timeout, cl_clogh *log);

// Caps every wait of the calling thread for a message from the daemon
// (replies and receives, with or without a time-out of their own) at one
// deadline, `limit` from now: a series of requests to a daemon that has
// stopped answering then costs at most `limit` in all, each wait past the
// deadline failing at once with ETIMEDOUT. A cap already set that ends
// earlier is kept; NULL lifts the cap. Connecting is not capped.
void cl_local_cl_cap_waits(const struct timeval *limit);
// 1 when a wait of this thread ended at the cap since it was set, else 0.
int cl_local_cl_cap_reached(void);

// Answers a request received from the daemon.
int cl_local_cl_reply(int fd, const lcomm_msg *request, const void *data, uint32_t len,
                      cl_clogh *log);

// Delivers queued requests, then the requests waiting on the socket, to
// their callbacks without blocking; at most `max` (0 = no limit).
int cl_local_cl_deliver_callbacks(int fd, int max, cl_clogh *log);

// Hands out the next request (the application frees it). Polls; the
// sigsafe form waits for the time-out with signals unblocked. After the
// connection is lost with requests queued, the queued ones are handed out
// first and then every call fails with the saved error.
int cl_local_cl_recv(int fd, lcomm_msg **msg, const struct timeval *timeout, cl_clogh *log);
int cl_local_cl_recv_sigsafe(int fd, lcomm_msg **msg, const struct timeval *timeout,
                             cl_clogh *log);

struct cl_local_conn;
int cl_local_cl_recv_reader(int fd, lcomm_msg **msg, const struct timeval *timeout,
                            cl_clogh *log, struct cl_local_conn *conn, int ready);

// Binds a callback to a service id (flags must be 2): EINVAL, EEXIST.
int cl_local_cl_bind(uint16_t service_id, cl_local_callback cb, int flags, cl_clogh *log);

// Adds a function called (in order of binding) when the connection is lost.
int cl_local_cl_port_bind(int fd, void (*fn)(void), cl_clogh *log);

// Connect-back endpoint: a TCP listening socket; returns the bound port and
// address.
int cl_local_cl_listen(int *fd, const char *host, in_port_t *port, in_addr_t *ip4,
                       uint8_t *ip6, int family, cl_clogh *log);
int cl_local_cl_close_listen(int fd, cl_clogh *log);
int cl_local_cl_accept(int lfd, int *fd, cl_clogh *log);

// Sends the client identifier (shorter than 1024 characters; EINVAL
// otherwise) and waits for its acknowledgement.
int cl_local_send_client_id(int fd, const char *id, cl_clogh *log);

// Sends a ping (echoed by the daemon).
int cl_local_send_ping_req(int fd, cl_clogh *log);

// Frees a message and clears *msg and its entry in the tracking array.
void cl_local_cl_free(lcomm_msg **msg);

// Sets (both given) or clears (both empty) the tracking array of message
// pointers; -1 when only one is given or an array is set already.
int cl_local_cl_free_track(lcomm_msg **array, int count);

// 1 when fd is a known local connection.
int cl_local_has_conn(int fd);

int cl_local_cl_set_client_type(int type);
int cl_local_cl_set_client_signal(int sig);
int cl_local_cl_set_client_flags(int flags);
int cl_local_cl_add_client_flags(int flags);
int cl_local_cl_clr_client_flags(int flags);

#endif
