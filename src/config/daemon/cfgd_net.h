// Network inspection and probes of the configuration daemon: the node's
// interfaces and addresses (NET_QUERY_REQ, op 20), UDP probing between
// the daemons of the nodes (NET_PROBE_SETUP_REQ 26, NET_PROBE_REQ 22),
// ICMP echo to polling targets (IP_MON_PROBE_REQ 75), the quorum-server
// probe (QS_PROBE_REQ 62) and the IP mode of this node's processes
// (IP_MODE_REQ 77, by datagram from this node).
//
// Every handler runs to its end inside the daemon's one select loop and
// answers exactly once; probes hold the loop while they run, within caps
// on what a request may ask for (probe rounds and waits, quorum-server
// time-out, number of targets). Requests are read through the request
// reader (session/cl_req.h): every table must lie inside the received
// message and hold at most CFGD_NET_TABLE_MAX entries, else GENERIC_ACK 22
// and nothing is opened.
//
// Seams: interface ioctls go through hm_ioctl (tests answer them, the
// bonding and VLAN driver queries included, through hm_net_sys); the IPv6
// address records, the route cache and the package addresses of the local
// cluster daemon through cfgd_net_sys below.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>

#include <array>
#include <string>
#include <vector>

#include "config/discovery/cf_network.h" // get_ppa_from_bond_name
#include "session/cl_session.h"

struct cl_list2;

#define CFGD_NET_TABLE_MAX 1024

// The reply words of a header at out: message version, op, minimum
// compatible version 5 and sender version 33 (the name words untouched).
void cfgd_net_reply_header(uint8_t *out, uint32_t version, uint32_t op);
// Address texts for the logs: an IPv4 address as a host-order number, an
// IPv6 address of 16 bytes.
std::string cfgd_ip4_text(uint32_t host_order);
std::string cfgd_ip6_text(const uint8_t *addr);

// ---- interface records (NET_QUERY_REQ items and reply)
#define NETI_LEN 120            // from message version 24
#define NETI_NO_GATEWAY_LEN 116 // versions 17 to 23
#define NETI_OLD_LEN 96         // below 17
#define IP6_NETI_LEN 88         // from message version 24
#define IP6_NETI_NO_GATEWAY_LEN 72
#define NET_QUERY_REQ_FIXED 40
#define NET_QUERY_REPLY_FIXED 48
#define NET_QUERY_GATEWAY_VERSION 24
#define NET_QUERY_NEW_ITEM_VERSION 17
#define NETI_NAME_LEN 16
#define NETI_HW_PATH_LEN 32
#define NETI_MAC_LEN 32
#define NETI_SLAVE_NETMASK_LISTED 820 // a bond slave's netmask with a requester's list
#define IP6_FLAG_SITE_LOCAL 0x80000000u
#define IP6_FLAG_OTHER 0xC0000000u

// One interface; every word in host order (addresses as numbers: 10.0.0.1
// is 0x0A000001), written big-endian on the wire.
struct neti {
    uint32_t node_id = 0, net_id = 0, ppa = 0, type = 0;
    uint8_t mac_addr[NETI_MAC_LEN] = {};
    uint32_t mac_addr_length = 0;
    char hw_path[NETI_HW_PATH_LEN] = {};
    uint32_t if_index = 0;
    char name[NETI_NAME_LEN] = {};
    uint32_t subnet = 0, netmask = 0, ip_address = 0, gateway = 0;
};

// One usable IPv6 address of an interface.
struct ip6_neti {
    char name[NETI_NAME_LEN] = {};
    uint32_t flags = 0;
    uint8_t prefix[16] = {}, netmask[16] = {}, address[16] = {}, gateway[16] = {};
};

// Item size of a message version (120, 116 or 96).
uint32_t neti_item_len(uint32_t version);
// Writes n (the item size of version) bytes of the record in the item
// form of version; fields past the form are left out.
void neti_encode(const neti *n, uint32_t version, uint8_t *out);
// Reads a record in the item form of version (neti_item_len bytes).
void neti_decode(const uint8_t *in, uint32_t version, neti *out);
// Writes the 88-byte entry (next word included) of an IPv6 address.
void ip6_neti_encode(const ip6_neti *e, uint32_t next, uint8_t out[IP6_NETI_LEN]);

// The request reader of op 20: the message version and the requester's
// records (node_id, net_id and name from every form; from version 24 the
// whole record). 0, or EINVAL with why: fixed part missing, more than
// CFGD_NET_TABLE_MAX items, a table that starts inside the fixed part or
// leaves the message.
struct cfgd_net_query_req {
    uint32_t version = 0;
    uint32_t items_off = 0;
    std::vector<neti> items;
    const char *why = nullptr;
};
int cfgd_net_query_req_read(const void *msg, uint32_t len, cfgd_net_query_req *out);
// The op-21 reply to a request (msg, len, read into req) for the records
// gathered: built anew (48 + 120k + 88m bytes) when there are IPv6
// entries or the requester gave no list, else the request itself with the
// records written back into its items.
std::vector<uint8_t> cfgd_net_query_reply(const void *msg, uint32_t len,
                                          const cfgd_net_query_req &req,
                                          const std::vector<neti> &records,
                                          const std::vector<ip6_neti> &ip6);

// ---- gathering

// The route-cache adapter: one cache per pass and family (AF_INET or
// AF_INET6); label ("IPv4" or "IPv6") names it in the failure lines.
struct cfgd_route_cache;
// The cache, or null with its failure logged (then every gateway is 0).
cfgd_route_cache *cfgd_route_open(int family, const char *label);
// The gateway (4 or 16 bytes) of the first route of the family with route
// flags 0, leaving through the interface, that has one: 1 with *gw, else 0.
int cfgd_route_gateway(cfgd_route_cache *cache, int family, const char *if_name, uint8_t *gw);
// Releases the cache, its connection and handle; null is fine.
void cfgd_route_close(cfgd_route_cache *cache);

typedef std::array<uint8_t, 16> cfgd_addr6;

// What the gathering reads besides the interface ioctls.
struct cfgd_net_sys {
    int (*ipv6_enabled)(void);
    int (*interface6_count)(int s);
    int (*interface6_info)(int s, cl_list2 *list); // ip6_system_info records
    cfgd_route_cache *(*route_open)(int family, const char *label);
    int (*route_gateway)(cfgd_route_cache *cache, int family, const char *if_name, uint8_t *gw);
    void (*route_close)(cfgd_route_cache *cache);
    // The relocatable IPv6 addresses of the packages on this node, from the
    // local cluster daemon's status entries of type 14 (none when it is
    // down).
    void (*package_ip6_query)(std::vector<cfgd_addr6> *addrs);
};
extern cfgd_net_sys cfgd_net_ops;
extern const cfgd_net_sys cfgd_net_ops_default;
#define CFGD_STATUS_PACKAGE_IP6 14

// Fills *netis (a requester's records, or empty: every interface) and
// gives the usable IPv6 addresses in *ip6. 0, or -1 when a pass failed
// (the records filled before it stay filled; records never filled keep
// mac_addr_length 0).
int net_info_query(std::vector<neti> *netis, std::vector<ip6_neti> *ip6, uint32_t version);
// The passes and the bond finishing, each 0 or -1; the module state
// (slave and bond lists, IPv6 records, package addresses) lives between
// them for one gathering.
int ip_address_info(std::vector<neti> *netis, int list);
int ip6_address_info(uint32_t version, std::vector<neti> *netis, std::vector<ip6_neti> *ip6,
                     int list);
int slave_info_query(std::vector<neti> *netis, int list);
int bond_info_query(std::vector<neti> *netis);
// Small helpers of the gathering.
neti *find_neti_by_name(const char *name, std::vector<neti> *netis);
int primary_lan_name(const char *name);
void package_ip6_query(std::vector<cfgd_addr6> *addrs);
int is_package_ip6(const uint8_t *addr, const std::vector<cfgd_addr6> &addrs);

// Serves NET_QUERY_REQ.
void net_query(cl_session *s, void *msg, uint32_t len);

// ---- network probing (ops 26, 22)
#define NET_PROBE_FIXED 92
#define NET_PROBE_DEST_LEN 60     // from message version 17
#define NET_PROBE_DEST_OLD_LEN 40
#define NET_PROBE_SRC_LEN 20
#define NET_PROBE_DEST6_LEN 44
#define NET_PROBE_SRC6_LEN 40
#define NET_PROBE_MSG_V1_LEN 40
#define NET_PROBE_MSG_V2_LEN 44
#define NET_PROBE_MSG_LEN 80
#define NET_PROBE_NPA_FIXED 40
#define NET_PROBE_PPA 0xFFFF0000u
#define NET_PROBE_NO_IP4 0xFF000000u
#define NET_PROBE_LISTEN_BUF 0x40000
#define NET_PROBE_COUNT_MAX 10
#define NET_PROBE_WAIT_MAX_S 60
#define NET_PROBE_SETUP_LIFE_S 300 // a setup left without its probe is undone

struct net_probe_dest {
    uint32_t node_id = 0, net_id = 0, ppa = 0, ip = 0, netmask = 0, port = 0;
    uint32_t port_off = 0; // where the port word lies in the request
};
struct net_probe_src {
    uint32_t node_id = 0, net_id = 0, ppa = 0, ip = 0, netmask = 0;
};
struct net_probe_dest6 {
    uint32_t node_id = 0, net_id = 0, port = 0;
    uint8_t ip[16] = {}, netmask[16] = {};
    uint32_t port_off = 0;
};
struct net_probe_src6 {
    uint32_t node_id = 0, net_id = 0;
    uint8_t ip[16] = {}, netmask[16] = {};
};

// The fields of an op 26 or 22 request; each table checked against the
// message (at most CFGD_NET_TABLE_MAX entries, inside it, after the
// fixed part). 0, or EINVAL with why; for op 22 also probe_count above
// NET_PROBE_COUNT_MAX or a wait above NET_PROBE_WAIT_MAX_S.
struct cfgd_net_probe_req {
    uint32_t version = 0, sender_version = 0, node_id = 0;
    uint32_t probe_count = 0, probe_duration = 0, max_msgs_per_probe_sequence = 0,
             sequence_interval = 0, probe_id = 0;
    bool ip6_tables = false; // the message or sender version is above 10
    std::vector<net_probe_dest> dests;
    std::vector<net_probe_src> srcs;
    std::vector<net_probe_dest6> dests6;
    std::vector<net_probe_src6> srcs6;
    const char *why = nullptr;
};
int cfgd_net_probe_req_read(const void *msg, uint32_t len, uint32_t op, cfgd_net_probe_req *out);

// net_probe_msg: the body of every probe and of every npa record.
struct net_probe_msg {
    uint32_t version = 0, min_version = 0;
    uint32_t src_node_id = 0, src_net_id = 0, src_ppa = 0, src_ip = 0;
    uint32_t dst_node_id = 0, dst_net_id = 0, dst_ppa = 0, dst_ip = 0;
    uint32_t probe_id = 0;
    uint8_t src_ip6[16] = {}, dst_ip6[16] = {};
};
// Size of a probe of that version: 40, 44, or 80 for any other.
uint32_t net_probe_msg_len(uint32_t version);
void net_probe_msg_encode(const net_probe_msg *m, uint8_t out[NET_PROBE_MSG_LEN]);

// The judge of a received probe body of len bytes, arrived on an IPv6
// (ipv6 1) or IPv4 socket from the IPv4 address from_ip4 (host order):
// NET_PROBE_ACCEPT with *out (the fields of its version, the rest zero),
// or why it is discarded.
#define NET_PROBE_ACCEPT 0
#define NET_PROBE_SHORT 1      // shorter than its version's size
#define NET_PROBE_UNCASTABLE 2 // lowest version 4 or more
#define NET_PROBE_OTHER_ID 3   // another probing run
#define NET_PROBE_SPOOFED 4    // IPv4 source field is not the sender
int net_probe_judge(const void *body, uint32_t len, int ipv6, uint32_t from_ip4, uint32_t probe_id,
                    net_probe_msg *out);

// Serve ops 26 and 22 (one probe at a time per daemon).
void net_probe_setup(cl_session *s, void *msg, uint32_t len);
void net_probe(cl_session *s, void *msg, uint32_t len);
// Closes every probing socket and returns to idle.
void probe_cleanup(void);
// 1 while a setup waits for its probe.
int net_probe_is_set_up(void);
// Test seam: the life of a setup without its probe (seconds; 0 restores
// NET_PROBE_SETUP_LIFE_S).
void net_probe_set_setup_life_for_test(uint32_t seconds);

// ---- polling-target probe (op 75)
#define IP_MONITOR_CONFIG_VERSION 24
#define IP_MON_FIXED 48
#define IP_MON_TARGET_LEN 16
#define IP_MON_TARGET6_LEN 52
#define IP_MON_TARGETS_MAX 64
#define IP_MON_ATTEMPTS 15
#define IP_MON_RESULT_REACHED 2
#define IP_MON_RESULT_FAILED 1
#define IP_MON_PAYLOAD "CONFIG_PROBE"

// The target tables of an op-75 request: offsets of the records in the
// message. 0, or EINVAL with why (version below 24, more than
// IP_MON_TARGETS_MAX targets in all, a table outside the message).
struct cfgd_ip_mon_req {
    std::vector<uint32_t> targets4, targets6; // record offsets
    const char *why = nullptr;
};
int cfgd_ip_mon_req_read(const void *msg, uint32_t len, cfgd_ip_mon_req *out);
// One attempt on the record at rec (16 or 52 bytes): writes the result
// into the record; 0 when the target answered, else -1.
int ip_mon_target_probe_private(uint8_t *rec);
int ip_mon_target6_probe_private(uint8_t *rec);
void ip_mon_probe(cl_session *s, void *msg, uint32_t len);

// ---- quorum-server probe (op 62)
#define QS_PROBE_PORT "1238"
#define QS_PROBE_TEXT_MAX 91
#define QS_PROBE_ADDRS_MAX 2
#define QS_PROBE_ADDR_MAX 45
#define QS_PROBE_TIMEOUT_MAX_S 300
#define QS_PROBE_TEXT_VERSION 20
#define QS_RECV_BUF 1000

// The addresses and time-out of an op-62 request. 0, or EINVAL with why:
// a time-out outside 1..300 s, no address, more than 2, one longer than
// 45 characters, a text that does not end inside the message.
struct cfgd_qs_probe_req {
    uint32_t timeout_s = 0;
    std::vector<std::string> addrs;
    const char *why = nullptr;
};
int cfgd_qs_probe_req_read(const void *msg, uint32_t len, cfgd_qs_probe_req *out);
// The reader of a version reply (the text before "@") to request number
// reqn at QM version qm: 0, 126 (no smart-logic keyword), 13, 25 or 74;
// *qsid gets the server identity (QM version 3 or more with "ok").
int qs_parse_version_reply(const char *text, const char *server, uint32_t reqn, int qm,
                           std::string *qsid);
// The version request text (its lines and the final "@").
std::string qs_version_request(uint32_t reqn, int qm);
// One probe of a resolved address: the result of the table (0, 126, 13,
// 25, 74, 110, 104, 105, 12 or an errno value).
int qs_probe_private(const struct sockaddr *addr, socklen_t addr_len, uint32_t timeout_s,
                     std::string *qsid, int qm);
// The process-wide request number of the next version request.
extern uint32_t cf_qs_req_num;
void qs_probe(cl_session *s, void *msg, uint32_t len);

// ---- IP mode (op 77)
#define IP_MODE_REPLY_LEN 36
#define IP_MODE_NO_NODE 4
// Answers the datagram, frees the message and drops the session.
void handle_ip_mode_req(cl_session *s, void *msg, uint32_t len);
