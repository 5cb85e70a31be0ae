// Network probing, messages and bookkeeping (libhmbase): the probe
// requests the nodes' configuration daemons get (NET_PROBE_SETUP_REQ op
// 26 / 27, NET_PROBE_REQ op 22 / 23), the probe sets they carry, the probe
// id, the destination order per node and the checks that decide, after
// each probe cycle, which interfaces must be probed again.
//
// A probe set holds the destinations (interfaces that are to receive),
// sources (interfaces that are to send) and their IPv6 forms in host
// order; the request writes them field by field in the form of the oldest
// reachable message version (60- or 40-byte destinations). Ids, addresses
// and netmasks are kept as the record stores them (network order) and
// written unchanged.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

struct cl_com_handle;

#define CF_NP_FIXED 92
#define CF_NP_DST_LEN 60
#define CF_NP_DST_OLD_LEN 40       // message version 16 and below
#define CF_NP_DST_OLD_MAC 12
#define CF_NP_SRC_LEN 20
#define CF_NP_DST6_LEN 44
#define CF_NP_SRC6_LEN 40
#define CF_NP_RESULT_LEN 80
#define CF_NP_RESULT_V1_LEN 40
#define CF_NP_RESULT_V2_LEN 44
#define CF_NP_REPLY_FIXED 40
#define CF_NP_OLD_DST_VERSION 16   // the last version of 40-byte destinations
#define CF_NP_PPA_MASK 0xFFFFFFu
#define CF_NP_BR_NET 0x100         // flag: the PPA word carries the bridged-net number
#define CF_NP_IP_PROBE_PPA 0xFFFF0000u
#define CF_NP_RESULTS_MAX 65536    // most results a reply may carry

// Node and interface marks of probing.
enum : uint32_t {
    CF_NODE_NOT_PROBING = 0x8000, // named in no probe array: left out of the next cycle
    CF_NET_LOOPED_LINK = 0x10,    // left out of the checks
};

struct cf_np_dst {
    uint32_t node_id, net_id; // as stored
    uint32_t ppa;             // the PPA word (host order)
    uint8_t mac[32];
    uint32_t mac_len;
    uint32_t ip, netmask; // as stored
    uint32_t port;        // host order; 0 until the setup reply
};
struct cf_np_src {
    uint32_t node_id, net_id, ppa, ip, netmask;
};
struct cf_np_dst6 {
    uint32_t node_id, net_id, port;
    uint8_t ip[16], netmask[16];
};
struct cf_np_src6 {
    uint32_t node_id, net_id;
    uint8_t ip[16], netmask[16];
};

struct cf_probe_set {
    std::vector<cf_np_dst> dst;
    std::vector<cf_np_src> src;
    std::vector<cf_np_dst6> dst6;
    std::vector<cf_np_src6> src6;
    void clear()
    {
        dst.clear();
        src.clear();
        dst6.clear();
        src6.clear();
    }
};

// One received probe in the 80-byte form (every word host order; IPv6
// addresses raw).
struct cf_np_result {
    uint32_t format, kind, src_node_id, src_net_id, src_ppa, src_ip, dst_node_id, dst_net_id, dst_ppa, dst_ip,
        probe_id;
    uint8_t src_ip6[16], dst_ip6[16];
    uint32_t flags;
};

// The invalid IPv6 address (FF FF FF FF and twelve zero bytes).
extern const uint8_t INVALID_IP6_ADDRESS[16];

// The timing of probe requests (process-wide).
struct cf_probe_timing {
    uint32_t count = 1, duration_s = 5, max_msgs_per_sequence = 32, sequence_interval_s = 1, retry = 5,
             setup_retry_timeout_s = 300;
};
extern cf_probe_timing cf_probe_defaults;
// While set, a configured interface that does not hear its own link-level
// probe ends the checks (EHOSTUNREACH).
extern int require_self_probe;

// (process id << 16) | (low & 0xFFFF).
uint32_t get_net_probe_id(uint32_t low);
// A probe id whose low 16 bits are random, so that a probe cannot be
// forged by guessing the id from the process id alone.
uint32_t cf_new_net_probe_id(void);
// The oldest configuration-message version of the reachable nodes (at most
// the library's own, 33).
uint32_t cf_net_probe_version(cl *c);

// Fills the entries given (null: not wanted). 0; -1 when flags hold
// CF_NP_BR_NET and the PPA cannot be packed under the bridged-net number
// (logged as a warning; nothing filled).
int fill_out_probe_entry(cf_node *node, cf_net *net, cf_np_dst *dst, cf_np_src *src, int flags, cl_clogh *log);
void fill_out_probe6_entry(cf_node *node, cf_net *net, cf_ip6 *a, cf_np_dst6 *dst, cf_np_src6 *src, cl_clogh *log);
// Ids in host order.
int is_already_dst_probe_entry(uint32_t node_id, uint32_t net_id, const cf_probe_set *s);
int is_already_src_probe_entry(uint32_t node_id, uint32_t net_id, const cf_probe_set *s);
int is_already_dst_probe6_entry(uint32_t node_id, uint32_t net_id, const uint8_t addr[16], const cf_probe_set *s);
int is_already_src_probe6_entry(uint32_t node_id, uint32_t net_id, const uint8_t addr[16], const cf_probe_set *s);
// Rotates the destinations (and IPv6 destinations) so that they begin at
// the first entry of node_id (host order), keeping the cyclic order.
int create_unique_probe_order(uint32_t node_id, cf_probe_set *s);

// Request parameters of op 22 (zero for op 26).
struct cf_np_params {
    uint32_t count, duration_s, max_msgs_per_sequence, sequence_interval_s, probe_id;
};
// A request (op NET_PROBE_SETUP_REQ or NET_PROBE_REQ) to node for message
// version v: a new zero-filled buffer (hm_free) of *len bytes.
uint8_t *cf_build_net_probe_req(uint32_t op, cl *c, cf_node *node, const cf_probe_set *s, const cf_np_params *p,
                                uint32_t v, uint32_t *len);
// Reads a setup reply into the ports of s. 0; -1 with EPROTO when an
// entry lies outside the message or the reply is out of step with the
// request (the two "Lost synchronization" texts name node_name).
int cf_net_probe_setup_reply_read(const void *msg, size_t len, cf_probe_set *s, uint32_t v, const char *node_name,
                                  cl_clogh *log);
// Reads a probe reply's results into *out (80-byte form; none for a count
// of 0). 0; -1 with EPROTO when a result lies outside the message or the
// count exceeds CF_NP_RESULTS_MAX.
int cf_net_probe_reply_read(const void *msg, size_t len, std::vector<cf_np_result> *out);

// The checks after a probe cycle: what the node's interfaces did not
// hear from themselves (-1 EHOSTUNREACH for a configured interface while
// require_self_probe is set) and from the interfaces they heard, queued
// into s.
int check_self_net_probes(cf_node *node, cf_probe_set *s, int flags, cl_clogh *log);
int check_other_net_probes(cl *c, cf_node *node, cf_probe_set *s, int flags, cl_clogh *log);
// Sets CF_NODE_NOT_PROBING on a node that no entry of s names.
void mark_nodes_not_probing(cf_node *node, const cf_probe_set *s, cl_clogh *log);
// All reachable nodes into one set (a failure raises the network error
// count), or each node into its own (sets indexed by the node's position).
int check_full_net_probes(cl *c, cf_probe_set *s, int flags, cl_clogh *log);
int check_local_net_probes(cl *c, std::vector<cf_probe_set> *sets, int flags, cl_clogh *log);

// Requests over the nodes' configuration-daemon connections. A node that
// cannot be reached or sent to is marked unreachable; -1 with errno.
int send_setup_net_probe(cl_com_handle *clh, cl *c, cf_node *node, const cf_probe_set *s, uint32_t v,
                         cl_clogh *log);
// Waits at most cf_net_probe_setup_wait_s (60 s).
int recv_setup_net_probe(cl_com_handle *clh, cf_node *node, cf_probe_set *s, uint32_t v, cl_clogh *log);
int setup_net_probe(cl_com_handle *clh, cl *c, cf_node *node, cf_probe_set *s, uint32_t v, cl_clogh *log);
int send_net_probes(cl_com_handle *clh, cl *c, cf_node *node, const cf_np_params *p, const cf_probe_set *s,
                    uint32_t v, cl_clogh *log);
// Waits at most duration × count + 60 s.
int recv_net_probe(cl_com_handle *clh, cf_node *node, uint32_t wait_s, std::vector<cf_np_result> *out,
                   cl_clogh *log);
// After a failed probing: every node's not-probing mark cleared, every
// reachable node's connection closed so that its daemon drops the probe.
void shutdown_connections(cl_com_handle *clh, cl *c, cl_clogh *log);

// ---- probing ---------------------------------------------------------------

// Fills the interfaces' reception lists by probing: full (step bit 0x8;
// every interface against every other, up to six cycles), additive (0x4;
// one interface per known bridged net and subnet plus those without
// receptions, one cycle, the lists kept) or local (each node among its
// own interfaces). The nodes are sorted by name first. 0, or -1 with
// errno: EOPNOTSUPP when a reachable node is too old to probe (version 5
// or lower; 10 or lower with CF_NP_BR_NET), EPROTO for a reply naming
// what the record lacks (nothing of that reply recorded), else the
// failing exchange's. Flag 0x10: a busy node is retried for up to 300 s.
int cf_private_probe_network(cl *c, int steps, int flags, cl_clogh *log);

// Test seam: the exchanges with the nodes and the clock of the busy
// retries. ctx is handed to each call (the cluster handle by default).
struct cf_probe_ops {
    int (*setup)(void *ctx, cl *c, cf_node *n, cf_probe_set *s, uint32_t v, cl_clogh *log);
    int (*send)(void *ctx, cl *c, cf_node *n, const cf_np_params *p, const cf_probe_set *s, uint32_t v,
                cl_clogh *log);
    int (*recv)(void *ctx, cf_node *n, uint32_t wait_s, std::vector<cf_np_result> *out, cl_clogh *log);
    void (*shutdown)(void *ctx, cl *c, cl_clogh *log);
    time_t (*now)(void);
    void (*sleep_s)(unsigned seconds);
};
// null restores the real exchanges.
void cf_set_probe_ops_for_test(const cf_probe_ops *ops, void *ctx);

// ---- polling targets (IP_MON_PROBE_REQ op 75 / 76) -------------------------

#define CF_IPM_FIXED 48
#define CF_IPM_ENTRY_LEN 16
#define CF_IPM_ENTRY6_LEN 52
#define IPM_RESULT_REACHED 0x2

// The request to node: sized for every target of the record, the node's
// entries (for the subnets it has an interface on) from the start of each
// area and the counts lowered by the rest. *targets (may be null) gets the
// node's entries.
uint8_t *cf_build_ip_mon_req(cl *c, cf_node *node, uint32_t *len, uint32_t *targets);
// Records a node's reply: every target answered (result bit 0x2) gets
// {node, its interface on the subnet} in its reply list. 0; -1 with EPROTO
// (logged, nothing recorded) when an entry lies outside the reply or names
// no subnet, target or interface of the node.
int cf_ip_mon_reply_read(cl *c, cf_node *node, const void *msg, size_t len, cl_clogh *log);
int send_polling_target_probe(cl_com_handle *clh, cl *c, uint32_t oldest, cl_clogh *log);
// Waits at most 15 s a target of the node and 30 s more.
int recv_polling_target_probe(cl_com_handle *clh, cl *c, cf_node *node, cl_clogh *log);
// Every reachable node pings its targets. 0; -1 with EOPNOTSUPP (nothing
// sent) when a reachable node is at version 23 or lower, or when a node's
// reply failed (the others' recorded).
int cf_private_probe_polling_targets(cl *c, int steps, int flags, cl_clogh *log);
// Each target some interface of its subnet did not reach is reported (a
// warning on a new subnet or for a proposed target, else an error) and
// removed; IP monitoring goes off with a subnet's last target unless flags
// hold CF_NQ_CHECK. -1 when an error was reported, else 0; the sum returns
// it only with CF_NQ_CHECK.
int cf_private_evaluate_ip4_polling_targets(cl *c, int flags, cl_clogh *log);
int cf_private_evaluate_ip6_polling_targets(cl *c, int flags, cl_clogh *log);
int cf_private_evaluate_polling_targets(cl *c, int steps, int flags, cl_clogh *log);

// ---- quorum-server probe (op 62) --------------------------------------------

#define CF_QS_FIXED 40
#define CF_QS_PROBE_S 60        // the daemon's probe time, shared among the addresses
#define CF_QS_TEXT_VERSION 20   // from this version the addresses go as "a|b" text
#define CF_QS_REPLY_WAIT_S 90

struct cf_qs;
// Non-zero: the quorum server may run on a cluster node.
extern int cf_allow_qs_config;
// The request for a node of the given message version: the addresses
// joined by "|" (version 20 and above), else the one IPv4 address in word
// 36. null when the old form cannot carry the addresses.
uint8_t *cf_build_qs_probe_req(const cf_qs *qs, uint32_t version, uint32_t *len);
// The message for a refused probe by the daemon's errno.
std::string cf_qs_failure_text(int err, const char *node, const char *qs_name);
// 0 when the quorum server is none of the node's addresses (or
// cf_allow_qs_config is set); 1 when the node's name cannot be resolved
// (logged); -1 when it is (the member error logged and recorded).
int cf_qs_member_check(cl *c, cf_node *n, const cf_qs *qs, cl_clogh *log);
// Every node's daemon connects to the quorum server (replies awaited at
// most CF_QS_REPLY_WAIT_S each). 0 (also without a quorum server), or -1:
// the quorum server is a node (EINVAL, before later nodes are sent to),
// or a node could not be probed or could not reach it (EHOSTUNREACH).
int cf_private_probe_qs(cl *c, cl_clogh *log);
// The same with every message also appended to messages.
int cf_probe_qs(cl *c, cl_list *messages, int max_level);
