// Timing rules of the old membership protocol (clusters with a membership
// version of 3 or less), the timing defaults discovery gives a proposed
// cluster, and the range checks verification applies to cluster-wide
// parameters.
//
// Callers: the reformation-time calculator (cf_cm2.h), discovery and
// verification commands, the network monitor (cf_get_net_max_counter).
// Record words are in network byte order; all times are microseconds.
#pragma once

#include <stdint.h>

struct bconfig_cluster;
struct cl;
struct cl_clogh;

constexpr uint32_t CF_MAX_CONFIGURED_PACKAGES = 300;
constexpr uint32_t CF_MIN_NETWORK_POLLING_INTERVAL_US = 100000;

// Fills zero timing fields of a cluster value with defaults; node_count is
// unused.
void cf_default_bconfig_cluster(int node_count, bconfig_cluster* cluster);
// Fills every cluster-wide default of a record (creates its yo map when
// missing).
void cf_private_fill_out_cluster_parameters(cl* c);
// Range checks.  Returns 0, or -1 with errno EINVAL after logging every
// violation found.  The record is not changed.
int cf_verify_cluster_parameters(cl* c, cl_clogh* log);
// Computes the old-protocol safety time interval and quiescence timeout into
// the record.  Messages go to the default log output.
void compute_cm1_timeouts(cl* c, cl_clogh* log);
int32_t cf_compute_election_timeout(int32_t hb_interval, int32_t node_timeout, int32_t extra_nodes);
// Polling interval times (count + 1) for a switch to a standby interface.
uint32_t cf_compute_network_local_switch_time(uint32_t lan_type, uint32_t polling_interval);
// Polling intervals needed to cover whole seconds, rounded up (0 for a zero
// interval).
uint32_t cf_get_net_max_counter(uint32_t seconds, uint32_t polling_interval);

// Oldest configuration-message version of the record's nodes that supports
// an IPv6 host-name address family (cf_verify_config_message_version).
constexpr int CF_IPV6_HOSTNAME_MIN_MSG_VERSION = 26;
