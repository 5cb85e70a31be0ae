// Framed message transport: the frame (12-byte header + body) carried on
// TCP and Unix-domain stream sockets, the message object that gathers a
// frame from several vectors, and the process-wide table of registered
// sockets. The datagram side is in cl_msg_udp.h and shares the table.
//
// Every program of the system sends its protocols through this file: the
// configuration requests, local communication with the cluster daemon,
// group messaging and the role-based sockets of the assistant daemons.
//
// Modes. In blocking mode (the default) a receive waits until its frame is
// whole or its time-out expires. In non-blocking mode (cl_msg_init(0), the
// cluster daemon) every socket is non-blocking, an incomplete frame gives
// EAGAIN and the next call resumes it; a send that the kernel does not take
// whole is queued (EAGAIN) and finished by cl_msg_tcp_send_continue.
//
// Limits: created descriptors below 1024 (select), listen backlog 128,
// Unix paths of at most 107 characters after expansion, bodies received on
// a stream at most CL_MSG_STREAM_BODY_MAX bytes unless the socket's owner
// allows larger frames of a kind it names (cl_msg_allow_large_frames).
//
// Results are 0, or -1 with errno, unless stated otherwise. Ports and IPv4
// addresses are in network byte order. A time-out of none waits forever.
// All calls are serialised by one process-wide lock, released only while a
// call waits in select.
#ifndef HM_UTILS_CL_MSG_H
#define HM_UTILS_CL_MSG_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/types.h>

#include "utils/core/cl_log.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/msg/hm_net.h"

// Socket states of the table (their names appear in the log).
#define SOCKET_UNUSED 0
#define SOCKET_LISTEN 1
#define SOCKET_IN_PROGRESS 2
#define SOCKET_READY 3
#define SOCKET_ERROR 4

#define CL_MSG_FD_LIMIT 1024
#define CL_MSG_LISTEN_BACKLOG 128
#define CL_MSG_PATH_BUF_SIZE 820
#define CL_MSG_PENDING_WARN 500

// Set to 1 by the command frame of every command: sockets the transport
// creates are then bound without address reuse. Daemons leave it at 0.
extern int is_command_run;

// Set by the discovery command: non-zero with a subnet text in
// hxquery_subnet_info restricts the interface probe to that subnet.
extern int sflag;
extern char *hxquery_subnet_info;

// --- process settings -----------------------------------------------------

// Chooses blocking (1) or non-blocking (0) mode and reads the platform
// variable CL_MSG_PENDING_MSG_ABORT_THRESHOLD. Always 0.
int cl_msg_init(int blocking_allowed, cl_clogh *log);

// Forgets the socket table (descriptors stay open) and returns to the
// uninitialised state (blocking mode, zero magic words accepted).
void cl_msg_shutdown(cl_clogh *log);

// From now on stream headers with zero magic words are refused.
void cl_msg_only_accept_magic(void);

// Installs the function that maps a descriptor to its peer's process id
// (0 when unknown); used when a pending queue passes the abort threshold.
void cl_msg_setup_pid_lookup_func(pid_t (*fn)(int fd));

// Name of a socket state ("UNUSED", "LISTEN", "IN PROGRESS", "READY",
// "ERROR"), for log lines.
const char *cl_msg_state_name(int state);

// State of a registered socket, or -1 with ENOENT.
int cl_msg_get_state(int fd);

// Number of pending messages queued on a registered socket, or -1 with
// ENOENT.
int cl_msg_pending_count(int fd);

// --- message object -------------------------------------------------------

// A new message with room for n data vectors after the header vector 0.
// Never fails (allocation failure stops the process). The caller deletes
// it with cl_msg_delete.
struct msghdr *cl_msg_create(int n);

// Puts (ptr, len) in the first free data vector and adds len to the
// header's length. len 0 is ignored. The data stays the caller's and must
// outlive the send. No free vector is a fatal stop.
void cl_msg_set_next_vector(struct msghdr *msg, const void *ptr, size_t len);

// Destination of a datagram message; the address is kept, not copied.
void cl_msg_set_address(struct msghdr *msg, const struct sockaddr *addr, socklen_t len);

// Data vector i (array entry i + 1).
struct iovec *cl_msg_get_vector(struct msghdr *msg, int i);

// Frees the header, vector array and message; clears *msg. NULL is fine.
void cl_msg_delete(struct msghdr **msg);

// --- stream sockets ---------------------------------------------------------

// Listening TCP socket on `port` of the address named by host (or the
// words). family is PROTO_IPV4 or PROTO_IPV6. EHOSTUNREACH when the name
// does not resolve.
int cl_msg_tcp_listen(int *fd, in_port_t port, const char *host, in_addr_t ip4,
                      const uint8_t *ip6, int family, cl_clogh *log);

// Listening TCP socket bound to *addr; *addr receives the bound address.
int cl_msg_tcp_listen2(struct sockaddr *addr, socklen_t len, int *fd, cl_clogh *log);

// Listening Unix-domain socket at path (platform variables expanded),
// with the given file mode. The socket is never visible with a wider mode.
// A path where another process listens fails (EADDRINUSE); a stale path is
// removed and bound again. ENAMETOOLONG for a path the address cannot hold.
int cl_msg_uds_listen(int *fd, const char *path, mode_t mode, cl_clogh *log);

// Accepts a connection (TCP: keep-alive and no delay; Unix: keep-alive)
// and registers it READY.
int cl_msg_tcp_accept(int lfd, int *fd, cl_clogh *log);
int cl_msg_uds_accept(int lfd, int *fd, cl_clogh *log);

// Adopts a connected socket obtained otherwise and registers it READY.
int cl_msg_tcp_post_accept(int fd, cl_clogh *log);

// Connects to port at the address named by host (or the words), waiting
// at most *timeout. See cl_msg_tcp_connect2 for the failure states.
int cl_msg_tcp_connect(int *fd, in_port_t port, const char *host, in_addr_t ip4,
                       const uint8_t *ip6, int family, const struct timeval *timeout,
                       cl_clogh *log);

// Starts a connect and finishes it within *timeout (none: one attempt).
// *fd is -1 until the socket exists, then stays the registered socket even
// on failure: IN PROGRESS with EINPROGRESS when the time ran out (continue
// with cl_msg_tcp_connect2_continue), ERROR after a refusal. The caller
// closes it with cl_msg_close.
int cl_msg_tcp_connect2(const struct sockaddr *addr, socklen_t len,
                        const struct sockaddr *local, socklen_t local_len, int *fd,
                        const struct timeval *timeout, cl_clogh *log);

// One more connect step of an IN PROGRESS socket: 0 once connected, -1
// with EINPROGRESS while pending, ENOTCONN for an unknown descriptor.
int cl_msg_tcp_connect2_continue(int fd, cl_clogh *log);

// Connects to a Unix-domain stream socket (platform variables expanded).
int cl_msg_uds_connect(int *fd, const char *path, cl_clogh *log);

// Makes a registered socket non-blocking; ENOTCONN for an unknown one.
int cl_msg_set_nonblock(int fd, cl_clogh *log);

// Sends one frame. On a non-blocking socket, EAGAIN means the frame was
// accepted and queued: do not send it again; call cl_msg_tcp_send_continue
// when the socket is writable. On a blocking socket the call returns once
// the frame is out (it waits without holding the transport's lock).
// ENOTCONN when the socket is unknown or not READY; another errno puts the
// socket in ERROR.
int cl_msg_tcp_send(int fd, const void *data, size_t len, cl_clogh *log);
int cl_msg_tcp_send2(int fd, struct msghdr *msg, cl_clogh *log);
int cl_msg_tcp_sendmsg(int fd, const struct msghdr *msg, cl_clogh *log);

// cl_msg_tcp_sendmsg for a large body that need not be copied: the vectors
// of msg from index first_lent on are lent to the transport (those before
// it, a header on the caller's stack say, are copied when the kernel does
// not take them at once). Whatever of the lent vectors the kernel does not
// take at once is queued by reference; release(arg) is called once, when
// the frame is out or dropped (the socket closed, a later send failed) --
// at once when the kernel took it whole. A send refused at once (any
// result but 0 and EAGAIN) leaves the bytes with the caller and does not
// call release. Until release the lent bytes must stay unchanged.
int cl_msg_tcp_sendmsg_lent(int fd, const struct msghdr *msg, size_t first_lent, void (*release)(void *),
                            void *arg, cl_clogh *log);

// Sends the pending messages in order: 0 when the queue is empty after,
// EAGAIN when the kernel again took only part.
int cl_msg_tcp_send_continue(int fd, cl_clogh *log);

// Waits until the frames queued on fd are out (what a send on a
// non-blocking socket left with EAGAIN), within the time-out (none: no
// limit): 0 once the queue is empty, ETIMEDOUT, or the send's error. For a
// caller that waits for the answer to what it sent.
int cl_msg_tcp_send_finish(int fd, const struct timeval *timeout, cl_clogh *log);

// Receives one whole frame. *data receives a new body (none for an empty
// body) that the caller frees with cl_msg_free, *len its length.
// ETIMEDOUT, EAGAIN (non-blocking, partial frame kept), EIO (refused
// header), ECONNABORTED (peer closed; the socket is then ERROR), ENOTCONN
// (unknown or not READY).
int cl_msg_tcp_recv(int fd, void **data, uint32_t *len, const struct timeval *timeout,
                    cl_clogh *log);

// One whole frame even in non-blocking mode: a partial frame (EAGAIN) is
// waited for again until the time-out, counted once from the call, has
// passed (then ETIMEDOUT). For a caller that needs its reply before it
// goes on; a frame that arrives in pieces is not a failure. Otherwise as
// cl_msg_tcp_recv.
int cl_msg_tcp_recv_whole(int fd, void **data, uint32_t *len, const struct timeval *timeout,
                          cl_clogh *log);

// Lets a registered stream socket receive frames above
// CL_MSG_STREAM_BODY_MAX that rule accepts (see msg_rx_large_rule; NULL:
// the plain cap again). Only for a connection whose peer the caller has
// authenticated: the rule lets that peer make this process allocate up to
// its max_length. The rule must outlive the socket. ENOTCONN for an
// unknown descriptor.
int cl_msg_allow_large_frames(int fd, const struct msg_rx_large_rule *rule);

// Read-ahead mode of a registered stream socket (on non-zero): a receive
// reads what the socket holds, up to MSG_RX_AHEAD_SIZE bytes, at once and
// hands out the frames in it one per call, the later ones without any
// system call; the frames, their checks and the results are as without it.
// A caller that receives only when the socket is readable must call again
// while cl_msg_tcp_recv_ready says so, before it waits for the socket:
// bytes already read do not make it readable. Bytes read ahead are still
// handed out after the mode is turned off. ENOTCONN for an unknown
// descriptor.
int cl_msg_set_read_ahead(int fd, int on);

// 1 when a receive on fd would answer from bytes already read (a whole
// frame, or a header it refuses) without reading or waiting; 0 otherwise,
// and for an unknown socket or one that is not READY.
int cl_msg_tcp_recv_ready(int fd);

// Frees a received body and clears *data; nothing for NULL.
void cl_msg_free(void **data);

// Closes and forgets a registered socket with its pending messages.
// EINVAL for -1, ENOENT for an unknown descriptor.
int cl_msg_close(int fd);

#endif
