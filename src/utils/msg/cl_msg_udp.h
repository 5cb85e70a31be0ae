// Datagram side of the framed transport: UDP sockets over IPv4 and IPv6,
// broadcast and multicast, one frame per datagram. Carries node probes,
// the IP-mode query, group messages sent by UDP and the probes of the
// configuration daemon. Sockets live in the table of cl_msg.h and are
// closed with cl_msg_close; received bodies are freed with cl_msg_free.
//
// A datagram is sent whole or the send fails; there is no queue. The
// receiver accepts an offset of 12 or more (3072 counts as 12), a body of
// 1 to 102400 bytes and version 1; it ignores the magic words.
//
// Results are 0, or -1 with errno. Ports and IPv4 addresses are in network
// byte order; an IPv6 address is 16 bytes.
#ifndef HM_UTILS_CL_MSG_UDP_H
#define HM_UTILS_CL_MSG_UDP_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>

#include "utils/msg/cl_msg.h"

// Bind flags, tested in this order.
#define CL_MSG_UDP_BIND_LOOPBACK 4
#define CL_MSG_UDP_BIND_GIVEN 0x10
#define CL_MSG_UDP_BIND_ANY 1

// Binds an IPv4 datagram socket (broadcast on) to the address chosen by
// flags and *port (0 = any); *port receives the bound port. EINVAL for
// unknown flags. bufsize 0 keeps the system's buffer sizes.
int cl_msg_udp_bind(int flags, in_addr_t ip4, int bufsize, in_port_t *port, int *fd,
                    cl_clogh *log);

// The IPv6 twin (the socket is IPv6-only).
int cl_msg_udp6_bind(int flags, const uint8_t *ip6, int bufsize, in_port_t *port, int *fd,
                     cl_clogh *log);

// Binds to a ready-made address (*local receives the bound address); with
// a group address, binds to the group and joins it on the interface of the
// local address (IPv4) or any interface (IPv6), multicast loop on.
int cl_msg_udp_bind2(struct sockaddr *local, socklen_t len, const struct sockaddr *group,
                     socklen_t group_len, int bufsize, int *fd, cl_clogh *log);

// Adopts an already bound datagram socket.
int cl_msg_udp_post_bind(int fd, cl_clogh *log);

// Sends data as one datagram. ENOTCONN: unknown or not READY; EIO: not
// sent whole.
int cl_msg_udp_send(int fd, in_port_t port, in_addr_t ip4, const void *data, size_t len,
                    cl_clogh *log);
int cl_msg_udp6_send(int fd, in_port_t port, const uint8_t *ip6, const void *data, size_t len,
                     cl_clogh *log);

// Sends a built message to the destination set by cl_msg_set_address;
// EINVAL without one.
int cl_msg_udp_send2(int fd, struct msghdr *msg, cl_clogh *log);

// Receives one datagram of either family. *from (room for 128 bytes)
// receives the sender when given. In blocking mode waits while nothing is
// there. ENOENT: unknown descriptor; ETIMEDOUT; ENOMSG: unacceptable
// header or short datagram (it is discarded); EIO: version not 1.
int cl_msg_udp_recv2(int fd, void **data, uint32_t *len, struct sockaddr *from,
                     const struct timeval *timeout, cl_clogh *log);

// One receive attempt on an IPv4 (or IPv6) socket; the sender's port and
// address are returned when asked for.
int cl_msg_udp_recv(int fd, void **data, uint32_t *len, in_port_t *port, in_addr_t *ip4,
                    const struct timeval *timeout, cl_clogh *log);
int cl_msg_udp6_recv(int fd, void **data, uint32_t *len, in_port_t *port, uint8_t *ip6,
                     const struct timeval *timeout, cl_clogh *log);

#endif
