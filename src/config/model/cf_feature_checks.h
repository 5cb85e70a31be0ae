// Version, feature and quorum predicates that discovery, verification,
// the configuration files and the commands share (libhmbase): release and
// message-version questions about a cluster record's nodes, the
// enhanced-security query of every node, the software-prerequisite scan,
// feature switches, smart quorum, the subnets a package's nodes reach, the
// configuration lock around device-group operations, the copy size of a
// single descriptor of a disk or volume-group query reply and the
// reservation key (cf_feature_checks.cpp).
//
// Everything runs in the caller's thread without locks, on records the
// caller owns.  Logging goes to module 16 ("CNF").
#pragma once

#include <cstddef>
#include <cstdint>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

struct cl_clogh;
struct cl_com_handle;
struct yo;

#define CF_VERIFICATION_MIN_RELEASE "A.11.20.20"
#define CF_ROOT_DISK_MONITOR_RELEASE "A.12.20.00"
#define CF_SECURITY_MIN_VERSION "A.3.0.0"
#define CF_SECURITY_REPLY_FIXED 44
#define CF_SECURITY_REPLY_WAIT_S 60
#define CF_PREREQ_SCRIPT "$HMCONF/scripts/hxprereqscan"
#define CF_PREREQ_TEXT_MAX 4096  // argument text and command, with the NUL
#define CF_PREREQ_WAIT_S 60
// QS_ARBITRATION_WAIT bounds of smart quorum, in microseconds.
#define CF_QS_ARBITRATION_MIN_US 3000000u
#define CF_QS_ARBITRATION_MAX_US 300000000u

// 1 when some node speaks a configuration-message version below version
// (an unknown version, 0, counts as below), else 0.
int cf_verify_config_message_version(cl* c, int version);
// The highest product release of the nodes, or null when none has one.
// (The lowest, cf_get_oldest_hm_version, is in cmdutils/cf_pkg_lookups.h.)
const char* cf_get_latest_hm_version(cl* c);
// -1 when a node of known release is older than A.11.20.20, else 0.
int cf_check_cluster_verification_version_on_nodes(cl* c);
// Adds {"name": node} to the list "root_disk_monitor_exclude_nodes" of the
// cluster map (made when missing) for every node older than A.12.20.00 (an
// unknown release counts as older) that the list does not name yet.
void cf_verify_root_disk_hm_version(cl* c);
// The node's reservation key: the cluster id in the upper bits, the node
// id in the low 16.
uint32_t cf_construct_node_pr_key(uint32_t cluster_id, uint32_t node_id);
// Copy size of the only descriptor of a disk or volume-group query reply
// (len bytes): from the descriptor offset (word 32) to the nearer sender
// name behind it, else to the reply's end; 0 for a reply without one.
uint32_t cf_get_diskd_copy_size(const void* reply, uint32_t len);
uint32_t cf_get_vgd_copy_size(const void* reply, uint32_t len);
// 1 when the platform variable is "true" in any case of letters, else 0.
int cf_is_feature_disabled(const char* name, cl_clogh* log);
// The configuration lock on every node of c for a device-group operation,
// held by this process until cf_dsf_group_unlock_cluster.  0 or -1.
int cf_dsf_group_lock_cluster(cl* c, cl_clogh* log);
int cf_dsf_group_unlock_cluster(cl* c, cl_clogh* log);

// The security-version reply (op 67) as read.
struct cf_security_version_reply {
  uint32_t status;
  char version[40];  // NUL-terminated; empty unless status is 0
};
// 0, or -1 with EPROTO for a reply shorter than its fixed part or whose
// text lies outside it or is not shorter than a release text.
int cf_security_version_reply_decode(const void* msg, size_t len, struct cf_security_version_reply* out);
// One node's answer to the security query; ctx is the call's error word.
int verify_hm_security_version_info_reply_func(void* ctx, cl_com_handle* nh, int error, void* msg, uint32_t len,
                                               cl_clogh* log);
// Asks every node of c for its security version (op 66, at most
// CF_SECURITY_REPLY_WAIT_S): all answering A.3.0.0 or later set
// CF_CL_ENHANCED_SECURITY.  With strict, a node that does not support it
// fails the check (-1, EINVAL) when this node is in no cluster or in one
// with enhanced security; otherwise 0.
int cf_private_verify_hm_security_version_info(cl* c, int strict, cl_clogh* log);
// Runs the prerequisite scan with the feature words (a null-terminated
// list of [a-z_]+ words; any other is refused, EINVAL) on every node, at
// most CF_PREREQ_WAIT_S.  0 when every node passes; -1 otherwise (each
// failing node reported, also as a node error).
int cf_verify_features(cl* c, const char* const* features, cl_clogh* log);
// 1 when the map's "smart_quorum" is exactly "true".
int cf_find_smart_quorum_enabled(yo* map);
// The smart-quorum rules: QS_ARBITRATION_WAIT present and from 3 to 300
// seconds, sites on a cluster of three nodes or more.  0 or -1 (EINVAL).
int cf_private_check_smart_quorum(cl* c, yo* map, cl_clogh* log);
// 0 when the subnet has no interface entries or one on a node of p.
int cf_verify_subnet_configured_on_node(pkg* p, cf_sub_net* s, cl_clogh* log);
int cf_verify_subnet6_configured_on_node(pkg* p, cf_sub_net6* s, cl_clogh* log);
// -1 when a node of p reaches none of p's subnets (each reported).
int cf_verify_pkg_node_has_subnet(cl* c, pkg* p, cl_clogh* log);
