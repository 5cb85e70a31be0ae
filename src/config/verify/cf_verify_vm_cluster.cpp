// Virtual-machine settings of a cluster verification (see cf_verify.h): the
// quiescence time-out extension raised by the largest host I/O time-out the
// virtual-machine nodes report, the ESX_HOST and VCENTER_SERVER entries
// against the nodes' virtual-machine types, and the removal of the
// credential files after a failed verification.
//
// The host I/O time-out comes from "$HMSBIN/hxguestprobe -M" run on the
// node through its configuration daemon, at most CF_GUESTPROBE_WAIT_S and
// with no environment.  Its output is read from another machine: a value
// that is not a whole number of milliseconds fitting 32-bit microseconds
// counts as none, and a node without a value gets the conservative default.
#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

#include <algorithm>
#include <string>
#include <vector>

#include "config/model/cf_cluster_handle.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_network.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_apply.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/get_token.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

int guestprobe_wait_s = CF_GUESTPROBE_WAIT_S;

const char* text_at(yo* map, const char* key) {
  yo* v = map != nullptr && yo_is_map(map) ? yo_map_get(map, key) : nullptr;
  return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

yo* member_named(cl* c, const char* name) {
  yo* m = c->cluster_config != nullptr ? yo_map_get(c->cluster_config, "members") : nullptr;
  return m != nullptr && yo_is_list(m) ? yo_list_find_by_value(m, "name", name) : nullptr;
}

bool vmware_guest(const cf_node* n) { return strcasecmp(n->virtualization, "VMWare") == 0; }

void command_error(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
  if (zoption) cf_populate_cmd_misc_error(text.c_str());
}

// A record for a removal or a run on some nodes only: its name and nodes
// (names only), on no list.
cl* temporary_record(const char* name, const std::vector<std::string>& nodes) {
  cl* t = static_cast<cl*>(hm_alloc(sizeof(cl)));
  snprintf(t->cluster.cluster_name, sizeof t->cluster.cluster_name, "%s", name);
  for (const std::string& n : nodes) {
    auto* e = cf_append<cf_node>(t->nodes);
    snprintf(e->node.node_name, sizeof e->node.node_name, "%s", n.c_str());
  }
  return t;
}

// The value as atoi reads it (blanks, a sign, digits), in microseconds;
// false for no digits, a negative value or one beyond 32-bit microseconds.
bool milliseconds_to_us(const char* text, uint32_t* us) {
  const char* p = text;
  while (isspace(static_cast<unsigned char>(*p))) p++;
  bool negative = *p == '-';
  if (*p == '+' || *p == '-') p++;
  if (!isdigit(static_cast<unsigned char>(*p))) return false;
  uint64_t ms = 0;
  for (; isdigit(static_cast<unsigned char>(*p)); p++) {
    ms = ms * 10 + uint64_t(*p - '0');
    if (ms * 1000 > UINT32_MAX) return false;
  }
  if (negative && ms != 0) return false;
  *us = uint32_t(ms * 1000);
  return true;
}

}  // namespace

void cf_set_guestprobe_wait_for_test(int seconds) { guestprobe_wait_s = seconds > 0 ? seconds : CF_GUESTPROBE_WAIT_S; }

char* cf_guestprobe_value(const char* output, size_t len) {
  std::string text(output, strnlen(output, len));
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? text.size() + 1 : nl + 1;
    if (line.empty()) continue;
    if (line.find(':') == std::string::npos) return hm_strdup(line.c_str());
    if (char* field = getToken(line.c_str(), ':', CF_GUESTPROBE_FIELD)) return field;
  }
  return nullptr;
}

int64_t get_VM_quiescence_timeout_ext(cl* c, const char* node, int flags, cl_clogh* log) {
  cl* t = static_cast<cl*>(cl_list_add(&cls, sizeof(cl)));
  snprintf(t->cluster.cluster_name, sizeof t->cluster.cluster_name, "%s", "cluster name");
  auto* e = cf_append<cf_node>(t->nodes);
  snprintf(e->node.node_name, sizeof e->node.node_name, "%s", node);

  char path[4096] = "";
  const bool expanded = expand_platform_vars(CF_GUESTPROBE, path, sizeof path) == 0;
  const char* shown = expanded ? path : CF_GUESTPROBE;
  cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Executing command %s on node %s\n", shown, node);
  cmd_output* out = nullptr;
  int count = 0;
  int rc = -1;
  if (expanded) {
    const char* names[] = {node};
    char* argv[] = {path, const_cast<char*>("-M"), nullptr};
    rc = cf_rexec_cmd(t, names, 1, path, argv, nullptr, CF_REXEC_WAIT, &out, &count, 0, nullptr, guestprobe_wait_s, log);
  }
  char* value = nullptr;
  if (rc != 0) {
    command_error(log, cf_pkg_text("ERROR: Unable to execute command %s on node %s. Check syslog for more details.\n",
                                   shown, node));
    c->verify_counts[CF_ERROR_COUNT]++;
  } else {
    for (int i = 0; i < count && value == nullptr; i++) {
      if (out[i].status != 0 || out[i].output == nullptr || out[i].output_length <= 0) break;
      value = cf_guestprobe_value(out[i].output, size_t(out[i].output_length));
    }
  }
  uint32_t us = 0;
  int64_t result;
  if (value != nullptr && *value != '\0' && milliseconds_to_us(value, &us)) {
    result = us;
    cl_clog(log, CL_LOG_EVENT, 2, CL_MOD_CNF, "quiescence_timeout_ext set to:%u\n", us);
  } else {
    result = CF_HOST_IO_TIMEOUT_DEFAULT_US;
    std::string text = cf_pkg_text(
        "WARNING: Unable to obtain host IO timeout setting. Assigning the most conservative value %d seconds...\nFor "
        "details on host IO timeout setting, please refer Managing Hexmoor manual.\n",
        int(CF_HOST_IO_TIMEOUT_DEFAULT_US / 1000000));
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &c->warnings, CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS, text);
    if (flags & CF_VERIFY_REPORT) c->verify_counts[CF_WARNING_COUNT]++;
  }
  hm_free(value);
  cf_destroy_cluster(&t);
  cf_free_cmd_output(&out, count);
  return result;
}

int cf_set_quiescence_timeout_ext(cl* c, int flags, cl_clogh* log) {
  if (!(c->flags & CF_CL_VM)) return 0;
  uint32_t largest = 0;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (!(n->flags & CF_NODE_VM)) continue;
    int64_t v = get_VM_quiescence_timeout_ext(c, n->node.node_name, flags, log);
    if (v < 0) return -1;
    largest = std::max(largest, uint32_t(v));
  }
  const uint64_t sum = uint64_t(ntohl(c->cluster.configured_io_timeout_extension)) + largest;
  const uint32_t us = uint32_t(std::min<uint64_t>(sum, UINT32_MAX));
  c->cluster.io_timeout_extension = htonl(us);
  if (c->cluster_config == nullptr) c->cluster_config = yo_map_create();
  yo_set_double(c->cluster_config, "quiescence_timeout_extension", us / 1000000.0);
  return 0;
}

void cl_update_quiesence(void) {}

int verify_vmfs_configuration(cl* c, cl_clogh* log) {
  bool guest = false, with_host = false, without_host = false;
  std::string missing;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const char* node = n->node.node_name;
    yo* m = member_named(c, node);
    if (m == nullptr) continue;
    const bool esx = text_at(m, "esx_name") != nullptr;
    if (vmware_guest(n)) {
      guest = true;
      if (esx) {
        with_host = true;
      } else {
        without_host = true;
        missing += std::string(node) + " ";
      }
    } else if (esx) {
      command_error(log, cf_pkg_text("ERROR: Invalid ESX_HOST entry provided for NODE_NAME: %s.\nNode %s is not a VMware "
                                     "guest. Remove ESX_HOST entry for NODE_NAME: %s\n",
                                     node, node, node));
      errno = EINVAL;
      return -1;
    }
  }
  if (!guest && text_at(c->cluster_config, "vcenter_name") != nullptr) {
    command_error(log, "ERROR: Invalid VCENTER_SERVER entry. VCENTER_SERVER must not be configured when there are no\n"
                       "VMware guests configured as nodes in the cluster. Remove VCENTER_SERVER entry.\n");
    errno = EINVAL;
    return -1;
  }
  if (with_host && without_host) {
    command_error(log, cf_pkg_text("ERROR: Missing ESX_HOST entry. ESX_HOST entry not provided for node(s): %s.\nProvide "
                                   "ESX_HOST for all nodes that are VMware Guests.\n",
                                   missing.c_str()));
    errno = EINVAL;
    return -1;
  }
  return 0;
}

int verify_vmfs_changes(cl* c, cl_clogh* log) {
  if (cf_find_vmfs_parameter_enabled(c) != 0) return 0;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (p->attributes == nullptr || yo_map_get(p->attributes, "vmdk_file_name") == nullptr) continue;
    command_error(log, cf_pkg_text("ERROR: Invalid Operation, cannot remove ESX_HOST/VCENTER_SERVER.\nPackage %s is "
                                   "configured to use VMFS disks. ESX_HOST/VCENTER_SERVER entries cannot be\nremoved when "
                                   "VMFS disks are configured in any of the packages.\n",
                                   p->pkg.pkg_name));
    errno = EINVAL;
    return -1;
  }
  return 0;
}

void cf_check_and_remove_vmfs_conf_files(cl* fresh, cl* existing, cl_clogh* log) {
  if (cf_find_vmfs_parameter_enabled(fresh) == 0) return;
  // The local node's store is the administrator's own, never a copy this
  // verification placed: it stays, also when the local node is new.
  if (existing == nullptr) {
    cf_remove_vmfs_conf_files(fresh, 1, 0, log);
    return;
  }
  std::vector<std::string> added;
  for (cf_node* n : cf_each<cf_node>(fresh->nodes))
    if (cf_lookup_node_by_name(existing, n->node.node_name) == nullptr) added.push_back(n->node.node_name);
  if (added.empty()) return;
  cl* t = temporary_record(CF_TEMPORARY_CLUSTER, added);
  cf_remove_vmfs_conf_files(t, 1, 0, log);
  cf_destroy_cluster(&t);
}
