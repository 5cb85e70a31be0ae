// Retried system calls of the network: socket, ioctl and select wrappers
// that survive interrupted and transiently failing calls, and the socket
// buffer sizes.
//
// Every program calls the socket functions through these wrappers; they
// survive interrupted and transiently failing calls (EINTR, ENOMEM,
// ENOBUFS, ENOSR) and end the process through the fatal stop when the
// kernel keeps failing a stream call (a datagram call returns its error
// instead). hm_select keeps time on the safety-timer clock. The system
// calls go through hm_net_sys (hm_net_sys.h) so that tests can inject
// failures.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/select.h>
#include <sys/socket.h>

#define HM_RETRY_LIMIT 10          // retries answered "again" by check_retry
#define HM_IOCTL_RETRY_PAUSE_US 10000

#ifdef __cplusplus
extern "C" {
#endif

// One socket option that a retried connect carries to its new socket.
struct hm_sock_opt {
    int level;       // 0 ends the table
    int option;
    union {
        int i;
        struct linger l;
    } value;
    socklen_t len;
};
extern struct hm_sock_opt sock_opts[];

// ---- retried system calls: each returns what the system call returns and
// leaves errno as the last call left it.

// 1 when the call should be tried again (result -1 with a transient error
// and retry <= 10; logged). Past the limit: logs it; 0 for "select" and
// "ioctl", otherwise the fatal stop.
int check_retry(int retry, const char *call_name, int result, int error);

int hm_accept(int s, struct sockaddr *addr, socklen_t *len);
ssize_t hm_sendmsg(int s, const struct msghdr *msg, int flags);
ssize_t hm_recv(int s, void *buf, size_t size, int flags);
ssize_t hm_sendto(int s, const void *data, size_t len, int flags, const struct sockaddr *to,
                  socklen_t tolen);
ssize_t hm_recvfrom(int s, void *buf, size_t size, int flags, struct sockaddr *from,
                    socklen_t *fromlen);
// Retried on EINTR, ENOMEM, ENOBUFS, ENOSR with a 10 ms pause; -1 after the
// twelfth failure.
int hm_ioctl(int fd, unsigned long request, void *arg);
// Retried on EINTR, at most 11 selects; the time-out (if any) shrinks by the
// time spent on the safety-timer clock and is written back.
int hm_select(int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *timeout);
// connect; after EINTR the attempt is made again on a new socket (stored
// in *s) with the same options and flags.
int hm_connect(int *s, const struct sockaddr *addr, socklen_t len);
// ---- socket buffers

int hm_get_socket_buf_size(int s, int option, uint64_t *size);
int hm_set_socket_buf_size(int s, int option, uint64_t *size);

#ifdef __cplusplus
}
#endif
