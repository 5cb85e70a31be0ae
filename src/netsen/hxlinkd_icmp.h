// Reachability probes of the network monitor: one raw ICMP (or ICMPv6)
// socket per local address of the node on a configured subnet, bound to
// that address, open while the subnet has IP monitoring on (or after a send
// opened it on demand). Probes carry the payload "IPMON" and seven zero
// bytes in an echo with the system's identifier (utils/msg/cl_icmp.h); what
// arrives on a probe socket with that identifier and payload goes to the
// monitor's message function, everything else is dropped.
//
// The cluster comes from the IP layer's source (hxlinkd_ip_sys). Sockets
// are read from the select loop (descriptor user "hxlinkd_icmp"). One
// thread; libhmbase.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

struct cl;

#define HXLINKD_ICMP_PAYLOAD_LEN 12
#define HXLINKD_ICMP_SELECT_ID "hxlinkd_icmp"

// payload (HXLINKD_ICMP_PAYLOAD_LEN bytes), reply 1 for an echo reply and
// 0 for a request, the sender's address text, the local address text.
typedef void (*hxlinkd_icmp_msg_fn)(const uint8_t *payload, int reply, const char *source, const char *local);

struct icmp_ip {
    int expired = 0;
    int ipv6 = 0;
    int monitored = 0;
    int socket = -1;
    std::string address;
};

int hxlinkd_icmp_init(hxlinkd_icmp_msg_fn fn);
void hxlinkd_icmp_update_config(void);
void hxlinkd_icmp_update_config_from(cl *c);
// Bytes sent, or negative (no socket could be opened, or the send failed).
int hxlinkd_icmp_send(const char *destination, const char *local, const void *payload, size_t len);
// Read handler of a probe socket: one packet.
void handle_icmp_fd(int fd, void *data);
// Test hook: the opener of a probe socket for a local address text
// (cl_icmp_setup by default; null restores it). Programs never change it.
void hxlinkd_icmp_set_open(int (*open)(int ipv6, const char *local));
// The record of a local address (null when none); the probe payload.
const icmp_ip *hxlinkd_icmp_lookup(const char *local);
void hxlinkd_icmp_payload(uint8_t out[HXLINKD_ICMP_PAYLOAD_LEN]);
// Closes every socket and forgets the records.
void hxlinkd_icmp_shutdown(void);
