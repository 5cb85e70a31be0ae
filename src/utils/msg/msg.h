// The message transport: framed messages between processes and nodes.
//
// Offers: the 12-byte frame header and the resumable receive of a frame
// (cl_msg_frame.h); framed messages on TCP and Unix-domain stream sockets,
// the message object gathered from several vectors and the process-wide
// table of registered sockets (cl_msg.h); one frame per datagram on UDP
// over IPv4 and IPv6, broadcast and multicast (cl_msg_udp.h); names under
// the process's IP mode (hm_net.h, which also brings the retried socket
// and ioctl wrappers of utils/linux/hm_net_retry.h and the addresses of
// utils/core/hm_addr.h); ICMP and ICMPv6 echo on raw sockets (cl_icmp.h).
//
// Threads: every transport call runs on its caller's thread; the calls are
// serialised by one process-wide lock, released only while a call waits
// in select. In blocking mode (commands, the default) a receive waits
// until its frame is whole or its time-out expires; in non-blocking mode
// (cl_msg_init(0), the cluster daemon) an incomplete frame is kept and
// completed by later calls from the select loop.
//
// Seams: the system calls under the retried wrappers are a table that
// tests replace to inject interruptions and transient failures
// (utils/linux/hm_net_sys.h). cl_msg_table.h is internal to the transport.
#pragma once

#include "utils/msg/cl_icmp.h"
#include "utils/msg/cl_msg.h"
#include "utils/msg/cl_msg_frame.h"
#include "utils/msg/cl_msg_udp.h"
#include "utils/msg/hm_net.h"
