// Discovery: the network model of a cluster record (libhmbase).
//
// - Record helpers: heartbeat protection of a node, standby
//   interfaces of a subnet, removing one interface with every reference
//   to it, clearing what network probing recorded, filling and dumping the
//   interfaces' reception lists, numbering bridged networks.
//
// The reception lists are the interface record's peer lists, stored as
// {node id, interface id} entries in host order (cf_netd):
//   link level    cf_net.br_members  (dlpi_conns in the dump)
//   IPv4          cf_net.sub_netds   (ip_conns in the dump)
//   IPv6          cf_ip6.sub_netds   (ip6_conns)
// and are looked up with cf_lookup_dlpi_conn / _ip_conn / _ip6_conn
// (config/model/cf_lookup.h).
//
// Interface words kept in network order in cf_net.net: net.ip_flags is
// the interface's flag word (BCONFIG_HB_NET, BCONFIG_IP_STANDBY,
// BCONFIG_IP_PRIMARY), net.nmid the interface-index word (bits 31-24 the
// number of aggregated ports, 23-16 the trunking mode, 15-0 the
// interface index), net.br_net_id the bridged-net number (0 = none).
// The operating-system name of a node is its os_release text.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "config/model/cf_cluster.h"
#include "utils/core/cl_log.h"

// ---- interface-index word ----------------------------------------------

inline uint32_t cf_net_agg_ports(const cf_net *n) { return (__builtin_bswap32(n->net.nmid) >> 24) & 0xff; }
inline uint32_t cf_net_trunk_mode(const cf_net *n) { return (__builtin_bswap32(n->net.nmid) >> 16) & 0xff; }
inline uint32_t cf_net_if_index(const cf_net *n) { return __builtin_bswap32(n->net.nmid) & 0xffff; }

// The heartbeat type reported when no heartbeat interface has a standby.
#define CF_HB_TYPE_NONE 9

// ---- record helpers ---------------------------------------

// Heartbeat protection of one node: *redundancy 1 when a heartbeat
// interface has a standby on its bridged net or is a redundant aggregate;
// *hb_type the type of the last heartbeat interface with a standby (else
// CF_HB_TYPE_NONE); *several 1 when the node has more than one heartbeat.
void cf_find_hb_interfaces(cf_node *node, int *redundancy, uint32_t *hb_type, int *several, cl_clogh *log);
// 1 when every interface of the IPv4 subnet is on a Linux node or has a
// standby (an address-less interface on its bridged net); else 0.
int cf_validate_subnets_have_standby(cl *c, cf_sub_net *subnet);
// Deletes the interface from routed subnets, subnets (with their node
// entries, objects and polling targets when left empty), bridged nets and
// every reception list, then frees it (it must be on the node's list).
void cf_private_remove_network_interface(cl *c, cf_node *node, cf_net *net);
// Deletes every bridged net; every interface gets bridged-net number 0
// and loses its link-level and IPv4 receptions.
void cf_private_remove_network_probe_data(cl *c, cl_clogh *log);
// Appends to every interface's link-level list every interface (itself
// included) with the same bridged-net number, and to its IPv4 list every
// interface on the same non-zero subnet. 0 (memory exhaustion ends the
// process in cl_list_add).
int cf_gather_network_peers(cl *c);
// Logs (Action, level 0) the reception lists, the bridged nets and the
// IPv4 subnets; every line is built whole, however long.
void cf_private_dump_network(cl *c, cl_clogh *log);
// One more than the highest bridged-net number (signed), at least 1.
uint32_t cf_next_bridged_net_num(cl *c);

// ---- the network query (op 20, reply op 21) -----------------------------

// The four counters of cl.verify_counts.
enum : int { CF_LOCK_ERROR_COUNT = 0, CF_NET_ERROR_COUNT = 1, CF_ERROR_COUNT = 2, CF_WARNING_COUNT = 3 };

#define CF_NQ_FIXED 48
#define CF_NQ_ENTRY_LEN 120         // message version 24 and above
#define CF_NQ_ENTRY_NO_GW_LEN 116   // 17 to 23
#define CF_NQ_ENTRY_OLD_LEN 96      // 5 to 16
#define CF_NQ_IP6_LEN 88            // 24 and above
#define CF_NQ_IP6_NO_GW_LEN 72      // 11 to 23
#define CF_NQ_VERSION 33            // the newest message version
#define CF_NQ_OLDEST_VERSION 5      // no request layout exists below
#define CF_NQ_GATEWAY_VERSION 24
#define CF_NQ_NEW_ENTRY_VERSION 17
#define CF_NQ_IP6_VERSION 11        // replies of 10 and below carry no IPv6 entries
#define CF_NQ_NAME_LEN 16
#define CF_NQ_HW_PATH_MAX 30        // characters kept of the hardware path
#define CF_NQ_REPLY_S 60            // the wait for one node's reply
#define CF_NQ_BOND_PPA_BASE 900
#define CF_NQ_EMPTY_TRUNK 0xFFFFFFFFu // netmask word of an empty trunk's port
#define CF_NQ_EMPTY_TRUNK_FIRST_ID 1001
// Most interface or IPv6 entries a reply may carry.
#define CF_NQ_ENTRIES_MAX 4096

// Option bits the network steps read.
#define CF_NQ_PROGRESS 0x1          // progress line unless CF_NQ_STRUCTURED
#define CF_NQ_CHECK 0x40            // compare with the configuration, do not adopt
#define CF_NQ_REDISCOVER 0x800      // ask for every interface; new ones CF_NET_NEW
#define CF_NQ_STRUCTURED 0x8000     // findings on configured interfaces are "ERROR: "
#define CF_NQ_PROGRESS2 0x100000    // progress line

// One interface entry of a reply in its full form (every word host order;
// addresses as numbers: 10.0.0.1 is 0x0A000001). name and hw_path are
// NUL-terminated.
struct cf_nq_entry {
    uint32_t node_id, if_id, ppa, type;
    uint8_t mac[32];
    uint32_t mac_len;
    char hw_path[CF_NQ_HW_PATH_MAX + 1];
    uint32_t nmid; // ports 31-24, trunking mode 23-16, interface index 15-0
    char name[CF_NQ_NAME_LEN + 1];
    uint32_t subnet, netmask, addr, gateway;
};

// One IPv6 entry of a reply in its full form.
struct cf_nq_ip6 {
    char name[CF_NQ_NAME_LEN + 1];
    uint32_t addr_word; // class in bits 31-30 (1 link-local, 2 site-local, 3 other), index 7-0
    uint8_t prefix[16], netmask[16], addr[16], gateway[16];
};

struct cf_nq_reply {
    uint32_t version; // header word 0 as echoed
    cf_nq_entry *entries;
    int count;
    cf_nq_ip6 *ip6s;
    int ip6_count;
};

// Interface-entry size of a message version: 120, 116 or 96.
uint32_t cf_nq_entry_len(uint32_t version);
// The message version of one query: the lowest configuration-message
// version of the reachable nodes, at most CF_NQ_VERSION, each lowering
// logged (the revert line). A node below CF_NQ_OLDEST_VERSION is marked
// unreachable (CF_NODE_EXPIRED) and logged; it does not lower V.
uint32_t cf_net_query_version(cl *c, cl_clogh *log);
// The request to node for message version v: a new zero-filled buffer
// (hm_free) of *len bytes, naming the node's interfaces in list order
// unless flags hold CF_NQ_REDISCOVER or the node has none (offset and
// count 0). The length always counts the node's interfaces.
uint8_t *cf_build_net_query_req(const cf_node *node, uint32_t v, int flags, uint32_t *len, cl_clogh *log);
// Reads a reply of len bytes into *out (freed with cf_nq_reply_free even
// after a failure). 0, or -1 with EPROTO when the fixed part is short, the
// entry table or an IPv6 entry lies outside the message, the IPv6 chain
// does not move forward, a MAC length exceeds its field or a name is not
// terminated within its field; nothing of a refused reply is kept.
int cf_net_query_reply_decode(const void *msg, size_t len, cf_nq_reply *out);
void cf_nq_reply_free(cf_nq_reply *r);
// "bond<N>" (N decimal digits, nothing after them) → N + 900; any other
// name -1.
int get_ppa_from_bond_name(const char *if_name);

// The merge of one node's reply into its records (discovery: when the node
// has no interface record yet, or with CF_NQ_REDISCOVER): every reported
// interface that is not an aggregate member becomes an interface record
// (numbered from 1 in report order; CF_NET_NEW ones above the node's
// highest id) or is matched by name; then the ports of empty trunks join
// the node's agg_nets (ids from 1001) and the members of an aggregate join
// its copies (id = aggregate's id * 100 + member's PPA). Every entry that
// names a record afterwards carries that record's node id and interface
// id. 0, or 22 (EINVAL) when CF_NQ_CHECK finds an aggregate member (the
// network error count raised; records already made stay).
int cf_net_query_merge(cl *c, cf_node *node, cf_nq_entry *entries, int count, int flags, cl_clogh *log);

// ---- subnets and IP monitoring ----------------------------------------

// Joins the interface to the cluster's IPv4 subnet of its subnet (made
// when missing) with an interface and a node entry. 0, or -1 with errno
// EHOSTUNREACH when the netmask differs from the subnet's and the
// interface is configured (a new one only warns).
int cf_private_add_to_sub_net(cl *c, cf_node *node, cf_net *net, cl_clogh *log);
// The same for every IPv6 address of the interface; goes on after a
// conflict and gives -1 (EHOSTUNREACH) at the end.
int cf_private_add_to_sub_net6(cl *c, cf_node *node, cf_net *net, cl_clogh *log);
// Removes every interface whose name begins with "snap". 0.
int cf_private_remove_unused_lans(cl *c, cl_clogh *log);
// Prunes the IPv4 subnets (entries of gone nodes or interfaces, or of
// interfaces now on another subnet; an emptied subnet is deleted), sets
// their available-on-all-nodes mark, marks subnets no configured
// interface is on CF_SUB_NET_NEW, and turns IP monitoring on for a new
// subnet whose every polling target a node's query proposed. 0.
int cf_private_setup_sub_nets(cl *c, cl_clogh *log);
// The same for the IPv6 subnets, which also take the heartbeat or
// stationary mark of their addresses. 0.
int cf_private_setup_sub_net6s(cl *c, cl_clogh *log);
// Removes every subnet that no interface and no node uses (a SUBNET line
// naming nothing), each reported. 0, or -1 with EINVAL when any was.
int cf_private_evaluate_ip_mon_subnets(cl *c, cl_clogh *log);
// Reports every subnet with IP monitoring on, no polling target and one
// interface; -1 when any was and flags hold CF_NQ_CHECK, else 0.
int cf_private_validate_ip_monitoring(cl *c, int flags, cl_clogh *log);

// ---- evaluation of network probing ------------------------------------
//
// After probing has filled the reception lists, the evaluation turns them
// into bridged nets, routed subnets and standby interfaces and reports
// asymmetric receptions and partitioned subnets. A finding on configured
// interfaces is an error (EHOSTUNREACH left in *err unless flags hold
// CF_EV_NO_ERROR; "ERROR: " and the network error count with
// CF_NQ_STRUCTURED); one that concerns a new interface (CF_NET_NEW) is a
// warning, and the new interface is removed. The steps return 0, or -1
// for a reception naming a node the record lacks (logged).

#define CF_EV_FULL_PROBE 0x8        // step mask: a full probing was done
#define CF_EV_NO_ERROR 0x20         // findings leave *err alone
#define CF_EV_QUIET_SELF 0x10000    // no "couldn't talk to itself" line
#define CF_EV_KEEP_ADDRLESS 0x20000 // keep address-less interfaces
#define CF_EV_LENIENT 0x40000       // IP asymmetry and partitions only warn; members removed

enum : uint32_t {
    CF_BR_NET_USER = 0x1,          // a member is user-specified
    CF_BR_NET_NEW = 0x2,           // every member is new
    CF_ROUTED_SUB_NET_NEW = 0x2,   // none of its subnets is configured
};

// The whole evaluation in its fixed order: host-route discard (full
// probing), link-level check (unless a node runs Linux), bridged nets from
// the configuration, route ids from the configuration (full probing, every
// node at version 21 or later), symmetry, bridged-net numbering, routed
// subnets, standby interfaces, partitions (full probing). 0, or -1 with
// errno (EHOSTUNREACH for findings that make the configuration unusable).
int cf_private_evaluate_network_probing(cl *c, int steps, int flags, cl_clogh *log);
// Joins the sender of one reception to b (giving it b's number). -1 for an
// unknown sender node; 113 on a number mismatch with two configured
// interfaces, or with a new receiver; else 0.
int cf_private_add_to_bridged_net(cl *c, cf_node *node, cf_net *net, cf_br_net *b, const cf_netd *r,
                                  cl_clogh *log);
int cf_private_evaluate_existing_br_net(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_network_peers(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_network_symmetry(cl *c, int steps, int *err, cl_clogh *log, int flags);
void cf_private_evaluate_standby_lans(cl *c, int steps, int flags, int *err, cl_clogh *log);
int cf_private_evaluate_dlpi_connectivity(cl *c, int steps, int *err, cl_clogh *log, int flags);

// One more than the highest route id (signed), at least 1.
uint32_t cf_next_route_id(cl *c);
// Joins the sender of one IPv4 reception to the routed subnet r: gives it
// r's id when it has none, adds it to r's entry for its subnet. As
// cf_private_add_to_bridged_net for the results.
int cf_private_add_to_routed_sub_net(cl *c, cf_node *node, cf_net *net, cf_routed_sub_net *r, const cf_netd *rcv,
                                     cl_clogh *log);
int cf_private_evaluate_existing_routed_net(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_routed_networks(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_setup_routed_networks(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_ip_partition(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_ip6_partition(cl *c, int steps, int *err, cl_clogh *log, int flags);
int cf_private_evaluate_route_partition(cl *c, int steps, int *err, cl_clogh *log, int flags);
// Drops each cross-subnet IPv4 reception whose sender another interface of
// the receiving node also hears on the sender's own subnet.
void cf_private_evaluate_host_based_routes(cl *c, int steps, int *err, cl_clogh *log, int flags);
// 1 when an interface of node other than if_id hears {sender node,
// sender interface} and is on that sender's subnet; else 0.
int check_two_dest_for_same_src(cf_node *node, uint32_t if_id, uint32_t snode, uint32_t sif, cl *c, cl_clogh *log);

// ---- reconciliation of one node's reply --------------------------------

// Reconciles the merged entries of one node's reply with its records:
// discovery adopts what the node reports; a check (CF_NQ_CHECK, or any
// interface of the node holding IPv6 addresses) compares and reports every
// difference. Joins the interfaces and IPv6 addresses to the cluster's
// subnets, proposes polling targets from the gateways (not with
// CF_NQ_CHECK) and logs the node's layout. 0; 22 when a configured
// interface differs (a PPA difference ends the call at once); -1 when a
// subnet join fails.
int populate_net_query(cl *c, cf_node *node, cf_nq_entry *entries, int count, cf_nq_ip6 *ip6s, int ip6_count,
                       int flags, cl_clogh *log);

// ---- the exchange with the nodes ---------------------------------------

struct cl_com_handle;

// Sends the request to every reachable node (a node that cannot be
// reached or sent to is marked unreachable). 0, or -1 when the local full
// host name is not known while a node is remote, or a node of message
// version 10 or lower has IPv6 addresses configured (reported).
int send_net_query(cl_com_handle *clh, cl *c, int flags, cl_clogh *log);
// Reads one node's reply within CF_NQ_REPLY_S, merges and reconciles it.
// 0; -1 with errno (ETIMEDOUT or the transport's error, the node then
// marked unreachable; the refusal's error; EPROTO for a malformed reply,
// of which nothing is merged; 22 from the reconciliation); 22 for an
// aggregate member refused by CF_NQ_CHECK.
int recv_net_query(cl_com_handle *clh, cl *c, cf_node *node, int flags, cl_clogh *log);
// The network step of discovery: every request sent, every reachable
// node's reply read (an unreachable node skipped), then the subnet steps
// (always all of them). 0, or -1 with the errno of the failure kept: the
// last failing node's, else the first failing subnet step's (EINVAL for a
// refused aggregate member).
int cf_private_gather_network_config(cl *c, int flags, cl_clogh *log);
// Test seam: the wait for one reply in seconds (0 restores CF_NQ_REPLY_S).
void cf_set_net_query_reply_wait_for_test(int seconds);

// ---- the node set of a new configuration --------------------------------

// Checks the node set of the record against the cached configurations
// (cdb_cache): no rename while the cluster runs, a legal name, every node
// reachable, no node in another cluster, no other cluster of this name
// with other nodes, the node limit, TWO_NODE with at most two nodes, the
// site features and the release gate. 0; -1 with errno EINVAL, ENOTCONN
// (an unreachable node), E2BIG (limits), or EEXIST when the record is the
// configuration of an existing cluster and nothing else is wrong.
int cf_verify_nodes(cl *c, int verbose, cl_clogh *log);
// Test seam: the existing-cluster line may be logged again.
void cf_reset_verify_nodes_for_test(void);
