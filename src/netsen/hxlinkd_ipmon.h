// IP-level monitoring of the network monitor: per cluster subnet with IP
// monitoring on that holds a local address, each pass sends one probe from
// every local address to the other nodes' addresses on the subnet (peer
// polling) or to its polling targets (target polling), and judges each
// local address from the replies counted since the last pass: down after
// max-misses passes without replies, up again after max-misses passes in a
// row with replies. Verdicts go to the failure state (hxlinkd_ip.h) as
// subnet reports. Only replies from a subnet's own peers (or targets)
// count. A pass on an interface whose link is down changes nothing.
//
// One thread (the select loop's); libhmbase.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

struct cl;

enum : uint32_t {
    IP_UP = 0x01,
    IP_SEND_UP = 0x02,
    IP_RECV_UP = 0x04,
    IP_SEND_MISSED = 0x10,
    IP_RECV_MISSED = 0x20,
    IP_UNKNOWN = 0x40,
};

struct ipmon_target {
    int expired = 0;
    std::string address;
    int peer = 1;
    uint32_t send_failures = 0, recv_failures = 0;
    uint32_t sent = 0, prev_sent = 0, received = 0, prev_received = 0;
};

struct ipmon_ip {
    int expired = 0;
    std::string address;
    uint32_t flags = IP_UP | IP_SEND_UP | IP_RECV_UP;
    int ipv6 = 0;
    uint32_t max_misses = 0, send_misses = 0, reply_misses = 0, stable_count = 0;
    uint32_t sent = 0, prev_sent = 0, received = 0, prev_received = 0;
};

struct ipmon_subnet {
    int expired = 0;
    int monitored = 0;
    int ipv6 = 0;
    int peer_polling = 1;
    std::string subnet;
    std::vector<std::unique_ptr<ipmon_target>> targets;
    std::vector<std::unique_ptr<ipmon_ip>> ips;
    std::vector<std::unique_ptr<ipmon_target>> peers;
};

extern std::vector<std::unique_ptr<ipmon_subnet>> hxlinkd_ipmon_subnets;
extern uint32_t ipmon_polling_interval;

// The probe send (hxlinkd_icmp_send by default; null restores it).
void hxlinkd_ip_monitor_set_send(int (*send)(const char *destination, const char *local, const void *payload,
                                             size_t len));
void hxlinkd_ip_monitor_update_config(void);
void hxlinkd_ip_monitor_update_config_from(cl *c);
void hxlinkd_do_ip_monitor(void);
void hxlinkd_ip_monitor_msg_callback(const uint8_t *payload, int reply, const char *source, const char *local);
void hxlinkd_ip_monitor_ip_status_unknown(const char *subnet);
// The local address record (null when none); forgets everything.
ipmon_ip *hxlinkd_ip_monitor_lookup_ip(const char *local);
void hxlinkd_ip_monitor_reset(void);
