// Inside the cluster file reader: the state of one read, the keyword table
// and the helpers the keyword files share.  Not for use outside clfile/.
//
// The reader (cf_clfile_read.cpp) splits each line, finds the keyword's
// entry and calls its handler; a handler returns 0 to go on or -1 to end
// the read, after reporting the refusal once through clf_refuse (or a
// shared check that reports for itself).  Handlers see only what came
// before their line; the end-of-file rules see everything.
//
// Keyword files: cf_clfile_cluster.cpp (cluster-wide keywords, volume
// groups, devices, internal and refused keywords), cf_clfile_node.cpp
// (sites, node blocks, interfaces and their addresses), cf_clfile_subnet.cpp
// (monitored subnets and polling targets), cf_clfile_lock.cpp (cluster
// locks and the quorum server), cf_clfile_existing.cpp (the existing
// configuration), cf_clfile_capacity.cpp (capacities, weight
// defaults, load balancing), cf_clfile_acp.cpp (access policies),
// cf_clfile_resolve.cpp (host-name
// resolution).
#pragma once

#include <errno.h>
#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_acp.h"
#include "config/clfile/cf_clfile.h"

struct yo;

// Limits of the file syntax.
enum : int {
  CLF_LINE_MAX = 4138,     // characters read at a time
  CLF_KEYWORD_MAX = 39,    // a keyword is cut to this before matching
  CLF_VALUE_MAX = 4095,    // a value is cut to this before any check
  CLF_NAME_LIMIT = 40,     // cf_verify_length limit of names (39 characters)
  CLF_IF_NAME_LIMIT = 12,  // interface names (11)
  CLF_IP6_TEXT_LIMIT = 46, // IPv6 texts (45)
  CLF_ONOFF_LIMIT = 4,     // IP_MONITOR values (3)
};

enum : int { CLF_SET_NAMES_MAX = 8 };  // user names of one policy set

// The policy set being read: USER_NAME opens it, USER_ROLE closes it.
struct clf_policy_set {
  char names[CLF_SET_NAMES_MAX][CF_ACP_USER_NAME_SLOT] = {};
  int count = 0;
  char host[64] = {};
  uint32_t group_id = 0;
  int line = 0;  // of its last USER_NAME or USER_HOST line
  bool names_given = false;
  bool host_given = false;
};

// State of one read.
struct clf_read {
  cl* c = nullptr;        // the record being built
  cl* old = nullptr;      // the existing configuration, or none
  int old_running = -1;   // whether that cluster runs (-1: not asked yet)
  int mode = CF_READ_ALL;
  cl_clogh* log = nullptr;
  int err = EINVAL;  // errno of a refusal (EHOSTUNREACH once a name did not resolve)

  // The line being read.
  int line = 0;
  std::string keyword;  // upper case, at most CLF_KEYWORD_MAX characters
  std::string value;    // at most CLF_VALUE_MAX characters; "" when absent
  std::vector<std::string> extra;

  // The configuration map and the lists the read fills.
  yo* map = nullptr;
  yo* members = nullptr;
  yo* hm_internal = nullptr;
  yo* qvirt_vgs = nullptr;
  yo* sites = nullptr;
  yo* quorum_disks = nullptr;

  // The quorum server (none until QS_HOST) and its number of addresses.
  cf_qs* qs = nullptr;
  int qs_addrs = 0;

  // The current node block.
  cf_node* node = nullptr;
  yo* node_map = nullptr;
  yo* lans = nullptr;
  yo* ip_addresses = nullptr;
  yo* quorum_disk_paths = nullptr;
  cf_net* net = nullptr;     // current interface of the block
  uint32_t next_lan_id = 1;  // lan ids start again in each block
  cf_node* old_node = nullptr;  // the existing configuration's node of that name
  cf_net* old_net = nullptr;    // and its interface of the current one's name

  // Ids handed out across the file: the next candidate of each kind.
  uint32_t next_node_id = 1;
  uint32_t next_site_id = 1;

  // The current subnet (one of the two) and whether it has IP_MONITOR.
  cf_sub_net* sub = nullptr;
  cf_sub_net6* sub6 = nullptr;
  bool sub_has_monitor = false;

  // Switches.
  bool family_seen = false;  // HOSTNAME_ADDRESS_FAMILY
  bool rdm_seen = false;     // ROOT_DISK_MONITOR
  bool rdm_on = false;
  bool rdm_exclude_seen = false;
  bool vcenter_seen = false;
  bool esx_seen = false;
  bool max_packages_given = false;
  bool smart_quorum_seen = false;
  bool load_balancing_seen = false;
  bool package_limit_used = false;  // some node has the reserved capacity

  // Access policies: the open set, the next group id, and the nodes'
  // answer whether duplicate roles are allowed (-1: not asked yet) with
  // the node count it was asked for.
  clf_policy_set set;
  uint32_t next_group_id = 1;
  int dup_roles = -1;
  int dup_roles_nodes = 0;

  // The capacity and the weight default named last and still without value.
  cf_weight* pending_capacity = nullptr;
  cf_weight* pending_weight = nullptr;
};

// A keyword's entry: the exact upper-case keyword, or a prefix when
// CLF_PREFIX is set.
typedef int (*clf_handler)(clf_read& r);
struct clf_keyword {
  const char* name;
  clf_handler apply;
  uint32_t flags;
};

enum : uint32_t {
  CLF_PREFIX = 0x1,
  // Tested after QS_ARBITRATION_WAIT: the keywords before which the
  // smart-quorum check of what is built so far runs, once the quorum
  // keywords are read.
  CLF_AFTER_ARBITRATION = 0x2,
};

// ---- shared helpers ----------------------------------------------------------

// Copies text into a fixed field, cut to fit, NUL-terminated.
template <class Ch, size_t N>
void clf_copy_text(Ch (&field)[N], const std::string& text) {
  size_t n = text.size() < N - 1 ? text.size() : N - 1;
  memcpy(field, text.data(), n);
  field[n] = '\0';
}

// printf into a std::string.
std::string clf_fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Logs text (External error, level 0, module CNF) and, with zoption set,
// records ztext (when given) as a command error; returns -1.
int clf_refuse(clf_read& r, const std::string& text, const char* ztext);
inline int clf_refuse(clf_read& r, const std::string& text, const std::string& ztext) {
  return clf_refuse(r, text, ztext.c_str());
}

// cf_verify_length of the value with the keyword as label.
int clf_length(clf_read& r, int limit);
// The digits rule: one or more decimal digits and nothing else.
bool clf_is_digits(const std::string& value);
// The value as a 32-bit unsigned number; false when it does not fit.
bool clf_to_u32(const std::string& value, uint32_t* out);
// Stores microseconds as seconds with nine decimals under key.
void clf_set_seconds(yo* map, const char* key, uint32_t us);

// The host name or address of a vCenter, ESX or quorum-server line: at most
// 39 characters of letters, digits, '-', '_', '.' and ':', beginning and
// ending with a letter, digit (or ':' at the end); -1 after the message.
int clf_check_host_pattern(clf_read& r);

// Resolves a host name the way the keyword lines do (stream sockets, the
// families hm_ipmode allows, the first result).  0 with the numeric text of
// the first address in *addr; -1 with errno EHOSTUNREACH after reporting:
// the family text for a name only in an excluded family, else "Unable to
// determine an IP address ..." with ztext as the structured wording.
int clf_resolve(clf_read& r, const std::string& ztext, std::string* addr);

// The handlers.
int clf_cluster_name(clf_read& r);
int clf_hostname_address_family(clf_read& r);
int clf_member_timeout(clf_read& r);
int clf_auto_start_timeout(clf_read& r);
int clf_network_polling_interval(clf_read& r);
int clf_configured_io_timeout_extension(clf_read& r);
int clf_max_configured_packages(clf_read& r);
int clf_root_disk_monitor(clf_read& r);
int clf_root_disk_monitor_interval(clf_read& r);
int clf_root_disk_monitor_exclude_nodes(clf_read& r);
int clf_vcenter_server(clf_read& r);
int clf_volume_group(clf_read& r);
int clf_device_label(clf_read& r);
int clf_hm_internal(clf_read& r);
int clf_forced_pr_disable(clf_read& r);
int clf_refused(clf_read& r);  // keywords no longer supported
int clf_gms_keyword(clf_read& r);
int clf_ops_keyword(clf_read& r);
int clf_unknown(clf_read& r);

int clf_site_name(clf_read& r);
int clf_node_name(clf_read& r);
int clf_site(clf_read& r);
int clf_uuid(clf_read& r);
int clf_esx_host(clf_read& r);
int clf_network_interface(clf_read& r);
int clf_heartbeat_ip(clf_read& r);
int clf_stationary_ip(clf_read& r);

int clf_first_lock_vg(clf_read& r);
int clf_second_lock_vg(clf_read& r);
int clf_first_lock_pv(clf_read& r);
int clf_second_lock_pv(clf_read& r);
int clf_cluster_lock_lun(clf_read& r);
int clf_qs_host(clf_read& r);
int clf_qs_addr(clf_read& r);
int clf_qs_polling_interval(clf_read& r);
int clf_qs_timeout_extension(clf_read& r);
int clf_qs_smart_quorum(clf_read& r);
int clf_qs_arbitration_wait(clf_read& r);

int clf_capacity_name(clf_read& r);
int clf_capacity_value(clf_read& r);
int clf_weight_name(clf_read& r);
int clf_weight_default(clf_read& r);
int clf_load_balancing(clf_read& r);

int clf_user_name(clf_read& r);
int clf_user_host(clf_read& r);
int clf_user_role(clf_read& r);

int clf_subnet(clf_read& r);
int clf_ip_monitor(clf_read& r);
int clf_polling_target(clf_read& r);

// End-of-file rules of capacities, weight defaults and load balancing (the
// reserved weight default added here); -1 after the message.
int clf_end_capacities(clf_read& r);
// A policy set left open at end of file; -1 after the message.
int clf_end_policy_set(clf_read& r);
// End-of-file rules of the node blocks and sites, in their order; -1 after
// the message.
int clf_end_nodes_and_sites(clf_read& r);
int clf_end_node_count(clf_read& r);
int clf_end_interfaces(clf_read& r, cf_node* n);  // one node
// Puts every interface on a bridged net and marks the nets that hold an
// interface of the file.
void clf_end_bridged_nets(clf_read& r);
// The smart-quorum check of what is built so far (before every keyword
// marked CLF_AFTER_ARBITRATION).
int clf_check_smart_quorum(clf_read& r);
// End-of-file lock rules: the two-node rule, the lock bits,
// one node's lock device.
int clf_end_two_node_lock(clf_read& r);
int clf_end_lock_bits(clf_read& r);
int clf_end_node_lock(clf_read& r, cf_node* n);

// The existing configuration, by line (none: each does nothing and
// returns 0; -1 after the message).  clf_old_cluster_running asks once per
// read whether that cluster runs (1 or 0), through a handle over its nodes.
int clf_old_cluster_running(clf_read& r);
int clf_old_cluster(clf_read& r);                      // CLUSTER_NAME
uint32_t clf_old_site_id(clf_read& r, const char* name);  // 0: a new site
int clf_old_node(clf_read& r, cf_node* n);             // sets r.old_node
int clf_old_interface(clf_read& r, cf_net* net, bool* kept_id);  // sets r.old_net
int clf_old_ip6(clf_read& r, cf_ip6* e);
// End of file: the stored generic resources copied, the packages and
// resources moved into the new record.
int clf_take_over_old(clf_read& r);

// The read over an open stream, which it closes; *c is the existing
// configuration or NULL, as for cf_read_cluster_file, which opens the file
// and calls it; the fuzz target feeds it memory.
int clf_read_stream(FILE* in, cl** c, int mode, cl_clogh* log);

// The writer over an open stream (cf_clfile_write.cpp), which it leaves
// open: 0, or -1 after an invalid policy ended the policies (on stdout the
// volume groups and devices still follow).  Write errors show on the
// stream.  cf_write_cluster_file opens the file and calls it; the fuzz
// target writes to memory.
int clf_write_stream(FILE* out, cl* c, int local_probe, cl_clogh* log);

// Whether the once-per-process MEMBER_TIMEOUT notes may still print.
extern bool clf_member_timeout_notes;
// ---- comment blocks of the written cluster file (cf_clfile_blocks.cpp) ----
// Each writes its block to out in one piece.  The cluster-lock block comes
// in the form of the current membership protocol (post_cm2) or the old
// one, with or without the lock-disk lines.
void clf_block_banner(FILE* out);
void clf_block_hostname_family(FILE* out);
void clf_block_cluster_lock(FILE* out, bool post_cm2, bool lock_disk);
void clf_block_vcenter(FILE* out);
void clf_block_nodes(FILE* out);
void clf_block_ipv6_note(FILE* out);
void clf_block_ipv4_note(FILE* out);
void clf_block_capacity(FILE* out);
void clf_block_member_timeout(FILE* out);
void clf_block_node_timeout(FILE* out);
void clf_block_failover(FILE* out);
void clf_block_io_timeout(FILE* out);
void clf_block_ip_monitor(FILE* out);
void clf_block_load_balancing(FILE* out);
void clf_block_root_disk(FILE* out);
void clf_block_weight_default(FILE* out);
void clf_block_access_policy(FILE* out);
void clf_block_volume_groups(FILE* out);
void clf_block_qvirt_volume_groups(FILE* out);

// Cluster handles the reader built in this process.
extern size_t clf_handles_built;
// Whether the once-per-process QS_ARBITRATION_WAIT warning may still print.
extern bool clf_arbitration_warning;
