// Cluster-wide keywords of the cluster file: the cluster name, the address
// family, the timing values, the package limit, the root-disk monitor, the
// vCenter server, volume groups and device labels, the internal and the
// refused keywords (see cf_clfile_private.h).
//
// Each keyword's checks run in the order of its rules; the first failing
// one gives the message.  Times are microseconds in the file and in the
// record (network order), seconds in the configuration map.
#include <arpa/inet.h>
#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "config/model/cf_cache.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_verify_value.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/core/cl_log.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

constexpr uint32_t kMemberTimeoutMax = 300000000;
constexpr uint32_t kMemberTimeoutFastNote = 9999999;   // at most: the first note
constexpr uint32_t kMemberTimeoutSlowNote = 25000000;  // above: the second note
constexpr uint32_t kAutoStartTimeoutMin = 60000000;
constexpr uint32_t kNetworkPollingMin = 100000;
constexpr uint32_t kIoExtensionLimit = 0x80000000u;  // 2^31 and above are refused
constexpr uint32_t kRdmStep = 1000000;
constexpr uint32_t kRdmMin = 1000000;
constexpr uint32_t kRdmMax = 1800000000;

// Host names and addresses of the vCenter, ESX and quorum-server lines.
const char kHostPattern[] = "^[0-9A-Za-z][-0-9A-Za-z_.:]*[::0-9A-Za-z]$";

// The once-only rule of a keyword stored under key.
bool already_set(clf_read& r, const char* key) {
  return cf_verify_new_field(r.map, key, r.keyword.c_str(), r.line, r.log) != nullptr;
}

}  // namespace

// Shared with the ESX_HOST line of the node blocks.
int clf_check_host_pattern(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (cf_private_match_regexp(r.value.c_str(), kHostPattern) == 0) return 0;
  return clf_refuse(r, clf_fmt("Invalid hostname or IP address specified for %s at line %d.\n", r.keyword.c_str(), r.line),
                    clf_fmt("Invalid hostname or IP address specified for %s.\n", r.keyword.c_str()));
}

int clf_cluster_name(clf_read& r) {
  if (already_set(r, "cluster_name")) return -1;
  if (clf_length(r, CLF_NAME_LIMIT) != 0 ||
      cf_private_check_valid_name(r.value.c_str(), "cluster name", r.line, r.log) != 0)
    return -1;
  clf_copy_text(r.c->cluster.cluster_name, r.value);
  yo_set_string(r.map, "cluster_name", r.value.c_str());
  return clf_old_cluster(r);
}

int clf_hostname_address_family(clf_read& r) {
  if (const char* was = yo_get_string(r.map, "hostname_address_family"))
    return clf_refuse(r,
                      clf_fmt("Too many HOSTNAME_ADDRESS_FAMILY entries, line %d\nHOSTNAME_ADDRESS_FAMILY already set to "
                              "%s.\nRemove extra HOSTNAME_ADDRESS_FAMILY entries.\n",
                              r.line, was),
                      clf_fmt("Too many HOSTNAME_ADDRESS_FAMILY entries\nHOSTNAME_ADDRESS_FAMILY already set to %s.\n"
                              "Remove extra HOSTNAME_ADDRESS_FAMILY entries.\n",
                              was));
  int mode;
  if (strcasecmp(r.value.c_str(), "IPV4") == 0)
    mode = IPMODE_IPV4;
  else if (strcasecmp(r.value.c_str(), "ANY") == 0)
    mode = IPMODE_BOTH;
  else if (strcasecmp(r.value.c_str(), "IPV6") == 0)
    mode = IPMODE_IPV6;
  else
    return clf_refuse(r, clf_fmt("%s is not a valid value for HOSTNAME_ADDRESS_FAMILYline %d\n", r.value.c_str(), r.line),
                      clf_fmt("%s is not a valid value for HOSTNAME_ADDRESS_FAMILY \n", r.value.c_str()));
  yo_set_string(r.map, "hostname_address_family", r.value.c_str());
  // Every name resolved from here on, in this read and after it, uses the
  // family.
  hm_ipmode = mode;
  return 0;
}

int clf_member_timeout(clf_read& r) {
  if (already_set(r, "member_timeout")) return -1;
  uint32_t us;
  if (!clf_is_digits(r.value)) return clf_refuse(r, clf_fmt("Invalid MEMBER_TIMEOUT value, line %d\n", r.line), nullptr);
  if (!clf_to_u32(r.value, &us))
    return clf_refuse(r, clf_fmt("Out-of-range MEMBER_TIMEOUT value, line %d\n", r.line),
                      "Out-of-range MEMBER_TIMEOUT value. \n");
  unsigned long v = us;
  if (us > kMemberTimeoutMax)
    return clf_refuse(r,
                      clf_fmt("Out-of-range MEMBER_TIMEOUT value of %lu was found in line %d.\nThe largest supported "
                              "MEMBER_TIMEOUT value is %d. For more information \nsee the discussion of this parameter "
                              "in the Managing Hexmoor manual.\n",
                              v, r.line, static_cast<int>(kMemberTimeoutMax)),
                      clf_fmt("Out-of-range MEMBER_TIMEOUT value of %lu was found.\nThe largest supported MEMBER_TIMEOUT "
                              "value is %d. For more information \nsee the discussion of this parameter in the Managing "
                              "Hexmoor manual.\n",
                              v, static_cast<int>(kMemberTimeoutMax)));
  if (clf_member_timeout_notes) {
    // One switch for both notes, turned off by the first accepted line.
    clf_member_timeout_notes = false;
    if (us <= kMemberTimeoutFastNote)
      printf("Note : a MEMBER_TIMEOUT value of %lu was found in line %d. This value \nis appropriate if the top "
             "priority is to reform the cluster as fast \nas possible in case of failure. If the top priority is to "
             "avoid \nnode failures due to system or network delays, consider using a higher setting.\nFor more "
             "information see the discussion of this parameter in the Managing Hexmoor manual.\n",
             v, r.line);
    else if (us > kMemberTimeoutSlowNote)
      printf("Note : a MEMBER_TIMEOUT value of %lu was found in line %d. For a \nsignificant portion of "
             "installations, a lower setting is more appropriate.\nRefer to the discussion of this parameter in the "
             "Managing Hexmoor manual for more information on setting this parameter.\n",
             v, r.line);
    fflush(stdout);
  }
  clf_set_seconds(r.map, "member_timeout", us);
  return 0;
}

int clf_auto_start_timeout(clf_read& r) {
  if (already_set(r, "autostart_timeout")) return -1;
  uint32_t us;
  if (!clf_is_digits(r.value))
    return clf_refuse(r, clf_fmt("Invalid AUTO_START_TIMEOUT value, line %d\n", r.line), "Invalid AUTO_START_TIMEOUT value. \n");
  if (!clf_to_u32(r.value, &us))
    return clf_refuse(r, clf_fmt("Out-of-range AUTO_START_TIMEOUT value, line %d\n", r.line),
                      "Out-of-range AUTO_START_TIMEOUT value. \n");
  unsigned long v = us;
  if (us < kAutoStartTimeoutMin)
    return clf_refuse(r,
                      clf_fmt("Invalid AUTO_START_TIMEOUT value of %lu, line %d\nSpecify a value of %d or greater.\n", v,
                              r.line, static_cast<int>(kAutoStartTimeoutMin)),
                      clf_fmt("Invalid AUTO_START_TIMEOUT value of %lu, \nSpecify a value of %d or greater.\n", v,
                              static_cast<int>(kAutoStartTimeoutMin)));
  r.c->cluster.auto_start_timeout = htonl(us);
  yo_set_string(r.map, "autostart_timeout", clf_fmt("%u", us / 1000000).c_str());  // whole seconds
  return 0;
}

int clf_network_polling_interval(clf_read& r) {
  if (already_set(r, "network_polling_interval")) return -1;
  uint32_t us;
  if (!clf_is_digits(r.value))
    return clf_refuse(r, clf_fmt("Invalid NETWORK_POLLING_INTERVAL value, line %d\n", r.line),
                      "Invalid NETWORK_POLLING_INTERVAL value. \n");
  if (!clf_to_u32(r.value, &us))
    return clf_refuse(r, clf_fmt("Out-of-range NETWORK_POLLING_TIMEOUT value, line %d\n", r.line),
                      "Out-of-range NETWORK_POLLING_TIMEOUT value. \n");
  unsigned long v = us;
  if (us < kNetworkPollingMin)
    return clf_refuse(r,
                      clf_fmt("Invalid NETWORK_POLLING_TIMEOUT value of %lu, line %d\nSpecify a value of %d or greater.\n",
                              v, r.line, static_cast<int>(kNetworkPollingMin)),
                      clf_fmt("Invalid NETWORK_POLLING_TIMEOUT value of %lu, \nSpecify a value of %d or greater.\n", v,
                              static_cast<int>(kNetworkPollingMin)));
  r.c->cluster.network_polling_interval = htonl(us);
  clf_set_seconds(r.map, "network_polling_interval", us);
  return 0;
}

int clf_configured_io_timeout_extension(clf_read& r) {
  if (already_set(r, "configured_io_timeout_extension")) return -1;
  uint32_t us;
  if (!clf_is_digits(r.value))
    return clf_refuse(r, clf_fmt("Invalid CONFIGURED_IO_TIMEOUT_EXTENSION value, line %d\n", r.line),
                      "Invalid CONFIGURED_IO_TIMEOUT_EXTENSION value. \n");
  if (!clf_to_u32(r.value, &us) || us >= kIoExtensionLimit)
    return clf_refuse(r, clf_fmt("Out-of-range CONFIGURED_IO_TIMEOUT_EXTENSION value, line %d\n", r.line),
                      "Out-of-range CONFIGURED_IO_TIMEOUT_EXTENSION value. \n");
  r.c->cluster.configured_io_timeout_extension = htonl(us);
  r.c->cluster.io_timeout_extension = htonl(us);
  clf_set_seconds(r.map, "configured_io_timeout_extension", us);
  clf_set_seconds(r.map, "quiescence_timeout_extension", us);
  return 0;
}

int clf_max_configured_packages(clf_read& r) {
  if (already_set(r, "max_configured_packages")) return -1;
  if (r.value.empty())
    return clf_refuse(r, clf_fmt("A valid %s is required, line %d\n", r.keyword.c_str(), r.line), nullptr);
  // Digits and a 32-bit fit here; the upper bound is verification's.
  uint32_t n;
  if (!clf_is_digits(r.value))
    return clf_refuse(r, clf_fmt("Invalid MAX_CONFIGURED_PACKAGES value, line %d\n", r.line),
                      "Invalid MAX_CONFIGURED_PACKAGES value\n");
  if (!clf_to_u32(r.value, &n))
    return clf_refuse(r, clf_fmt("Out-of-range MAX_CONFIGURED_PACKAGES value, line %d\n", r.line),
                      "Out-of-range MAX_CONFIGURED_PACKAGES value\n");
  yo_set_string(r.map, "max_configured_packages", r.value.c_str());
  r.c->cluster.max_configured_packages = htonl(n);
  r.max_packages_given = true;
  return 0;
}

int clf_root_disk_monitor(clf_read& r) {
  if (r.rdm_seen) {
    const char* was = r.rdm_on ? "ON" : "OFF";
    return clf_refuse(r,
                      clf_fmt("ROOT_DISK_MONITOR already set to %s.Too many ROOT_DISK_MONITOR entries, line %d\nRemove "
                              "extra ROOT_DISK_MONITOR entries \n",
                              was, r.line),
                      clf_fmt("ROOT_DISK_MONITOR already set to %s.Too many ROOT_DISK_MONITOR entries\nRemove extra "
                              "ROOT_DISK_MONITOR entries \n",
                              was));
  }
  bool on = strcasecmp(r.value.c_str(), "ON") == 0;
  if (!on && strcasecmp(r.value.c_str(), "OFF") != 0)
    return clf_refuse(r, clf_fmt("%s is not a correct value for ROOT_DISK_MONITOR on line %d\n", r.value.c_str(), r.line),
                      clf_fmt("%s is not a correct value for ROOT_DISK_MONITOR.\n", r.value.c_str()));
  r.rdm_seen = true;
  r.rdm_on = on;
  yo_set_string(r.map, "root_disk_monitor", on ? "true" : "false");
  return 0;
}

int clf_root_disk_monitor_interval(clf_read& r) {
  if (!r.rdm_seen) {
    static const char text[] = "ROOT_DISK_MONITOR value has to be set first before setting ROOT_DISK_MONITOR_INTERVAL\n";
    return clf_refuse(r, text, text);
  }
  if (!r.rdm_on) return 0;  // no monitor, no interval
  if (already_set(r, "root_disk_monitor_interval")) return -1;
  if (!clf_is_digits(r.value))
    return clf_refuse(r, clf_fmt("Invalid ROOT_DISK_MONITOR_INTERVAL value, line %d\n", r.line),
                      "Invalid ROOT_DISK_MONITOR_INTERVAL value.\n");
  uint32_t us = 0;
  if (!clf_to_u32(r.value, &us) || us < kRdmMin || us > kRdmMax || us % kRdmStep != 0)
    return clf_refuse(r,
                      clf_fmt("Invalid ROOT_DISK_MONITOR_INTERVAL value %s, line %d.\nSpecify a value which is multiple "
                              "of %ld and between %u - %u.\n",
                              r.value.c_str(), r.line, static_cast<long>(kRdmStep), kRdmMin, kRdmMax),
                      clf_fmt("Invalid ROOT_DISK_MONITOR_INTERVAL value %s.\nSpecify a value which is multiple of %ld and "
                              "between %u - %u.\n",
                              r.value.c_str(), static_cast<long>(kRdmStep), kRdmMin, kRdmMax));
  clf_set_seconds(r.map, "root_disk_monitor_interval", us);
  return 0;
}

int clf_root_disk_monitor_exclude_nodes(clf_read& r) {
  if (!r.rdm_seen) {
    static const char text[] = "ROOT_DISK_MONITOR value has to be set first before listing Exclude nodes\n";
    return clf_refuse(r, text, text);
  }
  if (r.c->nodes.count == 0)
    return clf_refuse(r, clf_fmt("Exclude nodes must be listed after defining node(s) in the cluster, line %d.\n", r.line),
                      "Exclude nodes must be listed after defining node(s) in the cluster.\n");
  if (!r.rdm_on) return 0;
  if (r.rdm_exclude_seen)
    return clf_refuse(r,
                      clf_fmt("Too many ROOT_DISK_MONITOR_EXCLUDE_NODES entries, line %d\nRemove extra "
                              "ROOT_DISK_MONITOR_EXCLUDE_NODES entries.\n",
                              r.line),
                      "Too many ROOT_DISK_MONITOR_EXCLUDE_NODES entries\nRemove extra ROOT_DISK_MONITOR_EXCLUDE_NODES "
                      "entries.\n");
  std::vector<std::string> names;
  names.push_back(r.value);
  names.insert(names.end(), r.extra.begin(), r.extra.end());
  const char* label = r.keyword.c_str();
  for (size_t i = 0; i < names.size(); i++) {
    const char* name = names[i].c_str();
    if (cf_verify_length(label, name, r.line, CLF_NAME_LIMIT, r.log) != 0 ||
        cf_verify_valid_hostname(label, name, r.line, r.log) != 0)
      return -1;
    if (cf_lookup_node_by_name(r.c, name) != nullptr) continue;
    if (i == 0)
      return clf_refuse(r,
                        clf_fmt("Node %s is not a cluster node, line %d.\nROOT_DISK_MONITOR_EXCLUDE_NODES value has to "
                                "be hostname of cluster node(s).\n",
                                name, r.line),
                        clf_fmt("Node %s is not a cluster node.\nROOT_DISK_MONITOR_EXCLUDE_NODES value has to be hostname "
                                "of cluster node(s).\n",
                                name));
    return clf_refuse(r,
                      clf_fmt("Node %s is not is not a cluster node, line %d.\nROOT_DISK_MONITOR_EXCLUDE_NODES value has "
                              "to be host name of cluster node(s).\n",
                              name, r.line),
                      clf_fmt("Node %s is not is not a cluster node.\nROOT_DISK_MONITOR_EXCLUDE_NODES value has to be host "
                              "name of cluster node(s).\n",
                              name));
  }
  yo* list = yo_map_create_list(r.map, "root_disk_monitor_exclude_nodes");
  for (const std::string& name : names) yo_list_append(list, yo_string_create(name.c_str()));
  r.rdm_exclude_seen = true;
  return 0;
}

int clf_vcenter_server(clf_read& r) {
  if (r.esx_seen)
    return clf_refuse(r,
                      clf_fmt("ERROR: Invalid VCENTER_SERVER entry on, line %d\nThe cluster has both ESX_HOST and "
                              "VCENTER_SERVER configured, which is not supported.\nPlease configure either ESX_HOST or "
                              "VCENTER_SERVER.\n",
                              r.line),
                      "ERROR: Invalid VCENTER_SERVER entry. \nThe cluster has both ESX_HOST and VCENTER_SERVER "
                      "configured, which is not supported.\nPlease configure either ESX_HOST or VCENTER_SERVER.\n");
  if (r.vcenter_seen)
    return clf_refuse(r, clf_fmt("Too many VCENTER_SERVER entries, line %d\nRemove extra VCENTER_SERVER entries.\n", r.line),
                      "Too many VCENTER_SERVER entries. \nRemove extra VCENTER_SERVER entries.\n");
  if (clf_check_host_pattern(r) != 0) return -1;
  std::string addr;
  if (clf_resolve(r, clf_fmt("Invalid vCenter Name/IP: Unable to determine IP address of vCenter %s.\n", r.value.c_str()),
                  &addr) != 0)
    return -1;
  yo_set_string(r.map, "vcenter_name", r.value.c_str());
  r.vcenter_seen = true;
  return 0;
}

int clf_volume_group(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (cf_find<cf_ascii_vg>(r.c->ascii_vgs, [&](cf_ascii_vg* v) { return r.value == v->name; }) != nullptr)
    return clf_refuse(r, clf_fmt("Volume group %s specified twice, line %d\nRemove extra entries.\n", r.value.c_str(), r.line),
                      clf_fmt("Volume group %s specified twice\nRemove extra entries.\n", r.value.c_str()));
  bool qvirt = r.keyword == "QVIRT_VOLUME_GROUP";
  uint32_t mark = qvirt ? CF_VG_QVIRT_VOLUME_GROUP : CF_VG_VOLUME_GROUP;
  auto* vg = cf_append<cf_cl_vg>(r.c->cl_vgs);
  clf_copy_text(vg->name, r.value);
  vg->flags = mark;
  auto* named = cf_append<cf_ascii_vg>(r.c->ascii_vgs);
  clf_copy_text(named->name, r.value);
  named->flags = mark;
  if (qvirt) {
    if (r.qvirt_vgs == nullptr) r.qvirt_vgs = yo_map_create_list(r.map, "qvirt_volume_groups");
    yo_set_string(yo_list_create_map(r.qvirt_vgs), "name", r.value.c_str());
  }
  return 0;
}

int clf_device_label(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  if (cf_lookup_cl_device_by_label(r.c, r.value.c_str()) != nullptr)
    return clf_refuse(r, clf_fmt("DEVICE_LABEL %s specified twice, line %d\nRemove extra entries.\n", r.value.c_str(), r.line),
                      nullptr);
  auto* dev = cf_append<cf_cl_device>(r.c->cl_devices);
  clf_copy_text(dev->label, r.value);
  dev->flags = CF_CL_DEVICE_FROM_FILE;
  return 0;
}

int clf_hm_internal(clf_read& r) {
  if (clf_length(r, CLF_NAME_LIMIT) != 0) return -1;
  const char* k = r.keyword.c_str();
  yo* pair = cf_add_yo_list_member(r.map, &r.hm_internal, "hm_internal_elements", "name", k, k, r.line, r.log);
  if (pair == nullptr) return -1;
  yo_set_string(pair, "value", r.value.c_str());
  return 0;
}

int clf_forced_pr_disable(clf_read& r) {
  cf_set_pr_mode(r.c, "pr_forced_disabled");
  cl_clog(r.log, CL_LOG_ACTION, 0, CNF,
          "WARNING: Disabling persistent reservations.\nThe FORCED_PR_DISABLE parameter should not be used unless\n "
          "under the direct instruction of Quillon.\nUse of FORCED_PR_DISABLE without instruction is unsupported.\n");
  return 0;
}

int clf_refused(clf_read& r) {
  static const char kRecreate[] =
      "Create new cluster configuration file using hxexport when all nodes in the cluster are at version 11.19 or "
      "later.\n";
  const std::string& k = r.keyword;
  if (k == "HEARTBEAT_INTERVAL" || k == "FAILOVER_OPTIMIZATION")
    return clf_refuse(r,
                      clf_fmt("Invalid %s parameter at line %d. This parameter is not supported any more.\n%s", k.c_str(),
                              r.line, kRecreate),
                      clf_fmt("Invalid %s parameter. This parameter is not supported any more.\n%s", k.c_str(), kRecreate));
  if (k == "NODE_TIMEOUT")
    return clf_refuse(r,
                      clf_fmt("Invalid NODE_TIMEOUT parameter at line %d. This parameter is not supported any more and "
                              "is replaced by MEMBER_TIMEOUT.\n%s",
                              r.line, kRecreate),
                      nullptr);
  // SERIAL_DEVICE_FILE
  return clf_refuse(r,
                    clf_fmt("Found no more supported SERIAL_DEVICE_FILE entry on line %d.\nPlease remove serial device "
                            "from cluster configuarion file.\n",
                            r.line),
                    nullptr);
}

int clf_gms_keyword(clf_read& r) {
  cl_clog(r.log, CL_LOG_EXTERNAL_ERROR, 0, CNF,
          "GMS related keywords are available only if \nDovrak product is installed and enabled. \n");
  return clf_unknown(r);
}

int clf_ops_keyword(clf_read& r) {
  static const char text[] = "OPS related keywords are available only if \nDovrak product is installed and enabled. \n";
  clf_refuse(r, text, text);
  return clf_unknown(r);
}

int clf_unknown(clf_read& r) {
  return clf_refuse(r,
                    clf_fmt("Unknown keyword (%s) on line %d\nRefer to documentation for valid keywords and identifiers.\n",
                            r.keyword.c_str(), r.line),
                    nullptr);
}
