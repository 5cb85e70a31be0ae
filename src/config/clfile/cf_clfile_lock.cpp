// Cluster locks and the quorum server in the cluster file: the lock volume
// groups and their physical volumes, the lock LUN, the quorum-server host,
// addresses and timing keywords, smart quorum, and the end-of-file lock
// rules (see cf_clfile_private.h).
//
// Three lock kinds exclude each other: lock volume groups (with a physical
// volume per node), a lock LUN (a device per node) or a quorum server.  The
// quorum-server and lock-LUN bits of the flag word are set at their
// keyword, the volume-group and no-lock bits at end of file.
#include <arpa/inet.h>
#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "config/model/cf_feature_checks.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile_private.h"
#include "config/discovery/cf_discovery.h"
#include "utils/core/cl_log.h"
#include "utils/linux/deadman.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

constexpr uint32_t kNoLockBit = 0x1;
constexpr uint32_t kQsPollingMin = 10000000;
constexpr uint32_t kQsPollingMax = 2147483647;
constexpr uint32_t kQsExtensionMax = 300000000;
constexpr uint32_t kArbitrationStep = 1000000;
constexpr uint32_t kArbitrationMin = 3000000;
constexpr uint32_t kArbitrationMax = 300000000;
constexpr int kQsAddrMax = 2;

uint32_t flags(const clf_read& r) { return ntohl(r.c->cluster.flags); }
void add_flag(clf_read& r, uint32_t bit) { r.c->cluster.flags = htonl(flags(r) | bit); }
bool lock_lun(const clf_read& r) { return (flags(r) & BCONFIG_CL_LOCK_LUN) != 0; }
bool have_qs(const clf_read& r) { return r.qs != nullptr; }
bool first_vg(const clf_read& r) { return r.c->cluster.first_cluster_lock_vg[0] != '\0'; }
bool second_vg(const clf_read& r) { return r.c->cluster.second_cluster_lock_vg[0] != '\0'; }

const char* method(const clf_read& r) { return yo_get_string(r.map, "quorum_method"); }
bool method_is(const clf_read& r, const char* m) {
  const char* v = method(r);
  return v != nullptr && strcmp(v, m) == 0;
}

int no_node(clf_read& r, bool structured) {
  const char* k = r.keyword.c_str();
  std::string text = clf_fmt("Unable to find NODE_NAME entry for %s entry, line %d\nSpecify NODE_NAME entry first.\n", k, r.line);
  if (!structured) return clf_refuse(r, text, nullptr);
  return clf_refuse(r, text, clf_fmt("Unable to find NODE_NAME entry for %s entry\nSpecify NODE_NAME entry first.\n", k));
}

// The node's quorum_disk_paths list gets {name, order}; -1 after the
// duplicate message.
int add_disk_path(clf_read& r, int order) {
  yo* m = cf_add_yo_list_member(r.node_map, &r.quorum_disk_paths, "quorum_disk_paths", "name", r.value.c_str(),
                                r.keyword.c_str(), r.line, r.log);
  if (m == nullptr) return -1;
  yo_set_int(m, "order", order);
  return 0;
}

void add_quorum_disk(clf_read& r, int order) {
  if (r.quorum_disks == nullptr) r.quorum_disks = yo_map_create_list(r.map, "quorum_disks");
  yo* m = yo_list_create_map(r.quorum_disks);
  yo_set_string(m, "vg_name", r.value.c_str());
  yo_set_int(m, "order", order);
}

// The two checks every QS timing keyword starts with.
int qs_timing_prefix(clf_read& r) {
  const char* k = r.keyword.c_str();
  if (first_vg(r))
    return clf_refuse(r, clf_fmt("Duplicate cluster lock entry, line %d. A disk cluster lock already specified\n", r.line),
                      "Duplicate cluster lock entry. A disk cluster lock already specified\n");
  if (!have_qs(r))
    return clf_refuse(r, clf_fmt("QS_HOST must be specified before %s, line %d\n", k, r.line),
                      clf_fmt("QS_HOST must be specified before %s. \n", k));
  return 0;
}

int qs_not_digits(clf_read& r) {
  const char* k = r.keyword.c_str();
  return clf_refuse(r, clf_fmt("Invalid %s value, line %d\n", k, r.line), clf_fmt("Invalid %s value. \n", k));
}

// Adds an address text to the server and to quorum_ip_addresses.
void add_qs_address(clf_read& r, const std::string& addr) {
  cf_add_qsip(r.qs, addr.c_str());
  yo* list = yo_map_get(r.map, "quorum_ip_addresses");
  if (list == nullptr) list = yo_map_create_list(r.map, "quorum_ip_addresses");
  yo_list_append(list, yo_string_create(addr.c_str()));
  r.qs_addrs++;
}

}  // namespace

bool clf_arbitration_warning = true;

namespace {

// The two lock volume groups and their physical volumes differ only in
// names, fields and a few words of their messages: one table row each.
// Message formats take the line number where they say %d.
struct lock_kind {
  const char* vg_keyword;  // FIRST_CLUSTER_LOCK_VG
  const char* pv_keyword;  // FIRST_CLUSTER_LOCK_PV
  const char* ordinal;     // "First"
  char (bconfig_cluster::*vg)[40];
  char (bconfig_node::*pv)[40];
  char (bconfig_node::*other_pv)[40];
  const char* other_pv_keyword;
  int order;  // in quorum_disks and quorum_disk_paths
  bool sets_method;  // the first group names the lock method
  // The lock-LUN and quorum-server refusals of the group line, and the
  // lock-LUN refusal of the volume line (no structured wording: none).
  const char* vg_lun;
  const char* vg_lun_z;
  const char* vg_qs;
  const char* vg_qs_z;
  const char* pv_lun_z;
};

const lock_kind kFirstLock = {
    "FIRST_CLUSTER_LOCK_VG", "FIRST_CLUSTER_LOCK_PV", "First",
    &bconfig_cluster::first_cluster_lock_vg, &bconfig_node::first_lock_pv, &bconfig_node::second_lock_pv,
    "SECOND_CLUSTER_LOCK_PV", 1, true,
    "Duplicate cluster lock, line %d. Cluster lock LUN already specified\n",
    "Duplicate cluster lock. Cluster lock LUN already specified\n",
    "Duplicate cluster lock entry, line %d. Quorum Server already specified\n",
    "Duplicate cluster lock entry. Quorum Server already specified. \n",
    nullptr,
};

const lock_kind kSecondLock = {
    "SECOND_CLUSTER_LOCK_VG", "SECOND_CLUSTER_LOCK_PV", "Second",
    &bconfig_cluster::second_cluster_lock_vg, &bconfig_node::second_lock_pv, &bconfig_node::first_lock_pv,
    "FIRST_CLUSTER_LOCK_PV", 2, false,
    "Duplicate cluster lock, line %d. Cluster lock LUN already specified\n",
    "Duplicate cluster lock. Cluster lock LUN already specified. \n",
    "Duplicate cluster lock, line %d. Quorum Server already specified\n",
    "Duplicate cluster lock. Quorum Server already specified\n",
    "Duplicate cluster lock. Cluster lock LUN already specified\n",
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"

int lock_vg(clf_read& r, const lock_kind& k) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (lock_lun(r)) return clf_refuse(r, clf_fmt(k.vg_lun, r.line), k.vg_lun_z);
  if (have_qs(r)) return clf_refuse(r, clf_fmt(k.vg_qs, r.line), k.vg_qs_z);
  char* vg = r.c->cluster.*k.vg;
  if (vg[0] != '\0')
    return clf_refuse(r,
                      clf_fmt("Too many %s entries, line %d\n%s cluster lock volume group already defined as %s.\n"
                              "Remove extra %s entries.\n",
                              k.vg_keyword, r.line, k.ordinal, vg, k.vg_keyword),
                      nullptr);
  clf_copy_text(r.c->cluster.*k.vg, r.value);
  if (k.sets_method) yo_set_string(r.map, "quorum_method", "lvm");
  add_quorum_disk(r, k.order);
  return 0;
}

int lock_pv(clf_read& r, const lock_kind& k) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (lock_lun(r))
    return clf_refuse(r, clf_fmt("Duplicate cluster lock, line %d. Cluster lock LUN already specified\n", r.line),
                      k.pv_lun_z);
  if (r.node == nullptr) return no_node(r, false);
  if ((r.c->cluster.*k.vg)[0] == '\0')
    return clf_refuse(r,
                      clf_fmt("Unable to find %s entry for %s entry, line %d\nSpecify %s entry first.\n", k.vg_keyword,
                              k.pv_keyword, r.line, k.vg_keyword),
                      nullptr);
  bconfig_node& n = r.node->node;
  const char* pv = n.*k.pv;
  if (pv[0] != '\0')
    return clf_refuse(r,
                      clf_fmt("Too many %s entries, line %d\n%s cluster lock physical volume entry already defined as "
                              "%s.\nRemove extra %s entry.\n",
                              k.pv_keyword, r.line, k.ordinal, pv, k.pv_keyword),
                      nullptr);
  if (strcmp(n.*k.other_pv, r.value.c_str()) == 0)
    return clf_refuse(r,
                      clf_fmt("%s value not unique, line %d\nChange its value, %s, or that of  %s.\n", k.pv_keyword,
                              r.line, r.value.c_str(), k.other_pv_keyword),
                      nullptr);
  clf_copy_text(n.*k.pv, r.value);
  return add_disk_path(r, k.order);
}

#pragma GCC diagnostic pop

}  // namespace

int clf_first_lock_vg(clf_read& r) { return lock_vg(r, kFirstLock); }
int clf_second_lock_vg(clf_read& r) { return lock_vg(r, kSecondLock); }
int clf_first_lock_pv(clf_read& r) { return lock_pv(r, kFirstLock); }
int clf_second_lock_pv(clf_read& r) { return lock_pv(r, kSecondLock); }

int clf_cluster_lock_lun(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (have_qs(r))
    return clf_refuse(r, clf_fmt("Duplicate cluster lock, line %d. Quorum Server already specified\n", r.line),
                      "Duplicate cluster lock. Quorum Server already specified\n");
  if (r.node == nullptr) return no_node(r, true);
  bconfig_node& n = r.node->node;
  if (n.first_lock_pv[0] != '\0') {
    if (lock_lun(r))
      return clf_refuse(r,
                        clf_fmt("Too many CLUSTER_LOCK_LUN entries for node %s, line %d\nCLUSTER_LOCK_LUN already "
                                "defined as %s.\nRemove extra CLUSTER_LOCK_LUN entry.\n",
                                n.node_name, r.line, n.first_lock_pv),
                        clf_fmt("Too many CLUSTER_LOCK_LUN entries for node %s\nCLUSTER_LOCK_LUN already defined as "
                                "%s.\nRemove extra CLUSTER_LOCK_LUN entry.\n",
                                n.node_name, n.first_lock_pv));
    return clf_refuse(r,
                      clf_fmt("Only one cluster lock is permitted, line %d\nFIRST_CLUSTER_LOCK_PV already defined as "
                              "%s.\nRemove either CLUSTER_LOCK_LUN or FIRST_CLUSTER_LOCK entries.\n",
                              r.line, n.first_lock_pv),
                      nullptr);
  }
  if (first_vg(r))
    return clf_refuse(r,
                      clf_fmt("Only one cluster lock is permitted, line %d\nFIRST_CLUSTER_LOCK_VG already defined as "
                              "%s.\nRemove either CLUSTER_LOCK_LUN or FIRST_CLUSTER_LOCK entries.\n",
                              r.line, r.c->cluster.first_cluster_lock_vg),
                      nullptr);
  clf_copy_text(n.first_lock_pv, r.value);
  add_flag(r, BCONFIG_CL_LOCK_LUN);
  yo_set_string(r.map, "quorum_method", "lun");
  return add_disk_path(r, 1);
}

int clf_qs_host(clf_read& r) {
  if (have_qs(r)) {
    const char* was = yo_get_string(r.map, "quorum_server");
    return clf_refuse(r,
                      clf_fmt("Too many QS_HOST entries, line %d.\nQuorum server host already defined as %s.\nRemove "
                              "extra QS_HOST entries.\n",
                              r.line, was),
                      clf_fmt("Too many QS_HOST entries.\nQuorum server host already defined as %s.\nRemove extra "
                              "QS_HOST entries.\n",
                              was));
  }
  if (first_vg(r))
    return clf_refuse(r,
                      clf_fmt("Duplicate cluster lock entry is specified at line %d. A disk cluster lock already "
                              "specified\n",
                              r.line),
                      "Duplicate cluster lock entry is specified. A disk cluster lock already specified\n");
  if (lock_lun(r))
    return clf_refuse(r, clf_fmt("Duplicate cluster lock entry, line %d. Cluster lock lun already specified\n", r.line),
                      "Duplicate cluster lock entry. Cluster lock lun already specified\n");
  if (clf_check_host_pattern(r) != 0) return -1;
  r.qs = cf_append<cf_qs>(r.c->qs);
  add_flag(r, BCONFIG_CL_QS_LOCK);
  yo_set_string(r.map, "quorum_server", r.value.c_str());
  yo_set_string(r.map, "quorum_method", "server");
  std::string addr;
  if (clf_resolve(r,
                  clf_fmt("Invalid Quorum Server Name/IP: Unable to determine IP address of Quorum Server host %s.\n",
                          r.value.c_str()),
                  &addr) != 0)
    return -1;
  add_qs_address(r, addr);
  return 0;
}

int clf_qs_addr(clf_read& r) {
  if (!have_qs(r))
    return clf_refuse(r, clf_fmt("QS_HOST must be defined before any other QS parameters, on line %d\n", r.line),
                      "QS_HOST must be defined before any other QS parameters. \n");
  if (clf_check_host_pattern(r) != 0) return -1;
  if (r.qs_addrs >= kQsAddrMax)
    return clf_refuse(r,
                      clf_fmt("Too many Quorum Server IP addresses are specified at line %d.\nMaximum number of Quorum "
                              "Server IP addresses supported are %d.\n",
                              r.line, kQsAddrMax),
                      clf_fmt("Too many Quorum Server IP addresses are specified. \nMaximum number of Quorum Server IP "
                              "addresses supported are %d.\n",
                              kQsAddrMax));
  std::string addr;
  if (clf_resolve(r,
                  clf_fmt("Invalid Quorum Server Name/IP: Unable to determine IP address of Quorum Server host %s.\n",
                          r.value.c_str()),
                  &addr) != 0)
    return -1;
  for (qsip* q : cf_each<qsip>(r.qs->addrs))
    if (strcmp(q->addr_text, addr.c_str()) == 0)
      return clf_refuse(r,
                        clf_fmt("More than one Quorum Server entry resolves to same IP address %s, on line %d \n",
                                addr.c_str(), r.line),
                        clf_fmt("More than one Quorum Server entry resolves to same IP address %s.\n", addr.c_str()));
  add_qs_address(r, addr);
  return 0;
}

int clf_qs_polling_interval(clf_read& r) {
  if (qs_timing_prefix(r) != 0) return -1;
  if (cf_verify_new_field(r.map, "quorum_polling_interval", r.keyword.c_str(), r.line, r.log) != nullptr) return -1;
  if (!clf_is_digits(r.value)) return qs_not_digits(r);
  uint32_t us = 0;
  if (!clf_to_u32(r.value, &us) || us < kQsPollingMin || us > kQsPollingMax)
    return clf_refuse(r,
                      clf_fmt("Invalid QS_POLLING_INTERVAL value %s, line %d. Specify a value in (%u, %u) range.\n",
                              r.value.c_str(), r.line, kQsPollingMin, kQsPollingMax),
                      clf_fmt("Invalid QS_POLLING_INTERVAL value %s. Specify a value in (%u, %u) range.\n",
                              r.value.c_str(), kQsPollingMin, kQsPollingMax));
  clf_set_seconds(r.map, "quorum_polling_interval", us);
  return 0;
}

int clf_qs_timeout_extension(clf_read& r) {
  if (qs_timing_prefix(r) != 0) return -1;
  if (cf_verify_new_field(r.map, "quorum_timeout_extension", r.keyword.c_str(), r.line, r.log) != nullptr) return -1;
  if (!clf_is_digits(r.value)) return qs_not_digits(r);
  long tick = 1000000L / get_hz();
  uint32_t us = 0;
  if (!clf_to_u32(r.value, &us) || us > kQsExtensionMax || (tick > 0 && us % static_cast<uint32_t>(tick) != 0))
    return clf_refuse(r,
                      clf_fmt("Invalid QS_TIMEOUT_EXTENSION value %s, line %d.\nSpecify a value which is a multiple of "
                              "%ld and between 0 and %u.\n",
                              r.value.c_str(), r.line, tick, kQsExtensionMax),
                      clf_fmt("Invalid QS_TIMEOUT_EXTENSION value %s.\nSpecify a value which is a multiple of %ld and "
                              "between 0 and %u.\n",
                              r.value.c_str(), tick, kQsExtensionMax));
  clf_set_seconds(r.map, "quorum_timeout_extension", us);
  return 0;
}

int clf_qs_smart_quorum(clf_read& r) {
  if (qs_timing_prefix(r) != 0) return -1;
  if (r.smart_quorum_seen) {
    const char* was = cf_find_smart_quorum_enabled(r.map) == 1 ? "ON" : "OFF";
    return clf_refuse(r,
                      clf_fmt("QS_SMART_QUORUM already set to %s. Too many QS_SMART_QUORUM entries, line %d\nRemove "
                              "duplicate QS_SMART_QUORUM entries. \n",
                              was, r.line),
                      clf_fmt("QS_SMART_QUORUM already set to %s. Too many QS_SMART_QUORUM entries.\nRemove duplicate "
                              "QS_SMART_QUORUM entries. \n",
                              was));
  }
  const char* v = r.value.c_str();
  if (strcasecmp(v, "ON") == 0)
    yo_set_string(r.map, "smart_quorum", "true");
  else if (strcasecmp(v, "OFF") == 0)
    yo_set_string(r.map, "smart_quorum", "false");
  else
    return clf_refuse(r,
                      clf_fmt("Invalid value %s for QS_SMART_QUORUM on line %d.\nON and OFF are the only valid values.\n",
                              v, r.line),
                      clf_fmt("Invalid value %s for QS_SMART_QUORUM. \nON and OFF are the only valid values.\n", v));
  r.smart_quorum_seen = true;
  return 0;
}

int clf_qs_arbitration_wait(clf_read& r) {
  if (qs_timing_prefix(r) != 0) return -1;
  if (cf_verify_new_field(r.map, "quorum_arbitration_time", r.keyword.c_str(), r.line, r.log) != nullptr) return -1;
  if (!clf_is_digits(r.value)) return qs_not_digits(r);
  uint32_t us = 0;
  if (!clf_to_u32(r.value, &us) || us < kArbitrationMin || us > kArbitrationMax || us % kArbitrationStep != 0)
    return clf_refuse(r,
                      clf_fmt("Invalid QS_ARBITRATION_WAIT value %s, line %d.\nSpecify a value which is a multiple of "
                              "%ld and between %u - %u.\n",
                              r.value.c_str(), r.line, static_cast<long>(kArbitrationStep), kArbitrationMin,
                              kArbitrationMax),
                      clf_fmt("Invalid QS_ARBITRATION_WAIT value %s.\nSpecify a value which is a multiple of %ld and "
                              "between %u - %u.\n",
                              r.value.c_str(), static_cast<long>(kArbitrationStep), kArbitrationMin, kArbitrationMax));
  // Whole seconds (the value is a multiple of a second), the form the
  // smart-quorum check reads.
  yo_set_string(r.map, "quorum_arbitration_time", clf_fmt("%u", us / kArbitrationStep).c_str());
  if (clf_arbitration_warning) {
    clf_arbitration_warning = false;
    if (cf_find_smart_quorum_enabled(r.map) != 1)
      cl_clog(r.log, CL_LOG_ACTION, 0, CNF,
              "WARNING: Setting QS_ARBITRATION_WAIT value without enabling Smart quorum feature!\nThis value will not "
              "be in effect unless Smart quorum feature is enabled.\n");
  }
  return 0;
}

int clf_check_smart_quorum(clf_read& r) {
  if (cf_private_check_smart_quorum(r.c, r.map, r.log) == 0) return 0;
  r.err = EINVAL;
  return -1;
}

int clf_end_two_node_lock(clf_read& r) {
  int nodes = r.members != nullptr ? yo_list_size(r.members) : 0;
  if (nodes != 2 || method_is(r, "lun") || method_is(r, "server")) return 0;
  std::string text =
      "CLUSTER_LOCK_LUN and QS_HOST are both undefined.\nA cluster lock LUN or a Quorum Server is required for a two "
      "node cluster.\n";
  return clf_refuse(r, text, text);
}

int clf_end_lock_bits(clf_read& r) {
  if (!method_is(r, "lun") && !method_is(r, "server")) {
    if (second_vg(r) && !first_vg(r))
      return clf_refuse(r,
                        "Undefined variable FIRST_CLUSTER_LOCK_VG.\nCan not specify SECOND_CLUSTER_LOCK_VG without "
                        "FIRST_CLUSTER_LOCK_VG\n",
                        nullptr);
    if (second_vg(r))
      add_flag(r, BCONFIG_CL_SECOND_LOCK_VG);
    else if (first_vg(r))
      add_flag(r, BCONFIG_CL_FIRST_LOCK_VG);
  }
  if (method(r) == nullptr) add_flag(r, kNoLockBit);
  return 0;
}

int clf_end_node_lock(clf_read& r, cf_node* n) {
  const bconfig_node& b = n->node;
  if (first_vg(r)) {
    if (b.first_lock_pv[0] == '\0')
      return clf_refuse(r,
                        clf_fmt("Undefined variable FIRST_CLUSTER_LOCK_PV for node %s.\nProvide first cluster lock "
                                "physical volume entry.\n",
                                b.node_name),
                        nullptr);
  } else if (lock_lun(r)) {
    if (b.first_lock_pv[0] == '\0') {
      std::string text = "CLUSTER_LOCK_LUN must be specified after each NODE_NAME or not at all\n";
      return clf_refuse(r, text, text);
    }
  } else if (b.first_lock_pv[0] != '\0') {
    return clf_refuse(r,
                      clf_fmt("Undefined variable FIRST_CLUSTER_LOCK_VG.\nFound FIRST_CLUSTER_LOCK_PV for node %s\n"
                              "Specify First cluster lock volume group entry first.\n",
                              b.node_name),
                      nullptr);
  }
  return 0;
}
