// ICMP and ICMPv6 echo over raw sockets: one request out, one packet in.
//
// Callers: the configuration daemon's polling-target probe and the
// network monitor's reachability checks. Every echo request is 64 bytes
// (the ICMP message, without the IP header) and carries the identifier
// CL_ICMP_ID, by which the receiving side tells the answers to its own
// requests from the other ICMP traffic of the host:
//
//   0 type (8 or 128) | 1 code 0 | 2 checksum | 4 identifier 0x484D
//   6 sequence 1      | 8 data (at most 56 bytes, the rest zero)
//
// The IPv4 checksum is the Internet checksum of the 64 bytes; the ICMPv6
// checksum covers the pseudo-header (source, destination, length 64, next
// header 58) and the message. Raw sockets need root. Nothing is retried
// here beyond the resumption after EINTR of the socket wrappers. Log
// module UTL, to the handle given.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "utils/core/cl_log.h"

#define CL_ICMP_ID 0x484D
#define CL_ICMP_SEQUENCE 1
#define CL_ICMP_REQUEST_LEN 64
#define CL_ICMP_DATA_MAX 56
#define CL_ICMP_RECV_MAX 128
#define CL_ICMP_ADDR_TEXT 46 // sender text buffer of cl_icmp_recv

// Opens a raw ICMP (ipv6 0) or ICMPv6 (ipv6 1) socket, bound to the local
// address text when one is given; an ICMPv6 socket passes echo requests
// and replies only. The socket, or -1: errno from the
// failed call, EINVAL when the text is not an address of the family.
int cl_icmp_setup(int ipv6, const char *local_address, cl_clogh *log);

// Sends one echo request with data (data_len <= CL_ICMP_DATA_MAX) to the
// destination address text: the byte count sent (64), or a negative
// value (errno EINVAL for a text that is not an address, else the send's).
int cl_icmp_send(int s, int ipv6, const char *destination, const void *data, size_t data_len,
                 cl_clogh *log);

// Receives one packet (at most CL_ICMP_RECV_MAX bytes): the byte count
// received when it is an echo request or reply carrying our identifier
// (*reply 1 for a reply, 0 for a request; data_len bytes of its data
// copied to data, zeros past the packet's end; the sender's address in
// sender when given, CL_ICMP_ADDR_TEXT bytes); 0 when it is not ours
// (another identifier, too short to hold an ICMP header, or an IPv4
// header length below 20 bytes or past the packet); -1 when it
// carries our identifier but is of another type; the negative receive
// result with errno when the receive fails.
int cl_icmp_recv(int s, int ipv6, char *sender, int *reply, void *data, size_t data_len,
                 cl_clogh *log);

// The classification of cl_icmp_recv on a received packet of len bytes
// (IPv4 with its IP header, ICMPv6 without): 1 ours, 0 not ours, -1 ours
// but neither echo request nor reply. With 1, *reply and data as above.
int cl_icmp_classify(const uint8_t *packet, size_t len, int ipv6, int *reply, void *data,
                     size_t data_len);

// Builds the 64-byte echo request (checksum 0) with data.
void cl_icmp_build_request(int ipv6, const void *data, size_t data_len,
                           uint8_t out[CL_ICMP_REQUEST_LEN]);

// Internet checksum (RFC 1071) of len bytes, in the byte order of the
// packet (its big-endian value).
uint16_t icmp_checksum(const void *data, size_t len);
// ICMPv6 checksum of a 64-byte echo message to destination from source
// (none: ::1), the message's checksum field taken as 0.
uint16_t icmp6_checksum(const uint8_t *message, const uint8_t *destination,
                        const uint8_t *source, cl_clogh *log);
