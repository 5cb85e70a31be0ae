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
// (config/cf_lookup.h).
//
// Interface words kept in network order in cf_net.net: net.ip_flags is
// the interface's flag word (BCONFIG_HB_NET, BCONFIG_IP_STANDBY,
// BCONFIG_IP_PRIMARY), net.nmid the interface-index word (bits 31-24 the
// number of aggregated ports, 23-16 the trunking mode, 15-0 the
// interface index), net.br_net_id the bridged-net number (0 = none).
// The operating-system name of a node is its os_release text.
#pragma once

#include <stdint.h>

#include "config/cf_cluster.h"
#include "utils/cl_log.h"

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
