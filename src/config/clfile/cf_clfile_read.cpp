// The cluster file reader: the line loop, the keyword table, the end of
// file and the result (see cf_clfile.h; the keyword rules are in the other
// cf_clfile_*.cpp files).
//
// One pass with no backtracking.  Each line is read at most 4,138
// characters at a time (the rest of a longer line is a line of its own),
// split at blanks into keyword, value and extra words, and handed to the
// keyword's handler; the first refusal ends the read.  The new record exists
// only here until every end-of-file rule has passed, so a failed read
// leaves nothing behind.  Cost: linear in the lines, plus the handlers'
// scans of the lists built so far (nodes, addresses, subnets: at most a few
// hundred entries).
#include <arpa/inet.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_yo_view.h"
#include "config/clfile/cf_clfile_private.h"
#include "config/discovery/cf_discovery.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

// Keywords in the order they are tested.  Only two things depend on the
// order: in CF_READ_SKIP_ACPS mode the policy keywords are dropped before
// anything else, and the entries marked CLF_AFTER_ARBITRATION are the ones
// tested after QS_ARBITRATION_WAIT.
const clf_keyword kKeywords[] = {
    {"CLUSTER_NAME", clf_cluster_name, 0},
    {"HOSTNAME_ADDRESS_FAMILY", clf_hostname_address_family, 0},
    {"SITE_NAME", clf_site_name, 0},
    {"NODE_NAME", clf_node_name, 0},
    {"SITE", clf_site, 0},
    {"UUID", clf_uuid, 0},
    {"ESX_HOST", clf_esx_host, 0},
    {"VCENTER_SERVER", clf_vcenter_server, 0},
    {"HEARTBEAT_INTERVAL", clf_refused, 0},
    {"NODE_TIMEOUT", clf_refused, 0},
    {"FAILOVER_OPTIMIZATION", clf_refused, 0},
    {"MEMBER_TIMEOUT", clf_member_timeout, 0},
    {"AUTO_START_TIMEOUT", clf_auto_start_timeout, 0},
    {"NETWORK_POLLING_INTERVAL", clf_network_polling_interval, 0},
    {"CONFIGURED_IO_TIMEOUT_EXTENSION", clf_configured_io_timeout_extension, 0},
    {"MAX_CONFIGURED_PACKAGES", clf_max_configured_packages, 0},
    {"ROOT_DISK_MONITOR", clf_root_disk_monitor, 0},
    {"ROOT_DISK_MONITOR_INTERVAL", clf_root_disk_monitor_interval, 0},
    {"ROOT_DISK_MONITOR_EXCLUDE_NODES", clf_root_disk_monitor_exclude_nodes, 0},
    {"HM_INTERNAL_", clf_hm_internal, CLF_PREFIX},
    {"FIRST_CLUSTER_LOCK_VG", clf_first_lock_vg, 0},
    {"SECOND_CLUSTER_LOCK_VG", clf_second_lock_vg, 0},
    {"QS_HOST", clf_qs_host, 0},
    {"QS_ADDR", clf_qs_addr, 0},
    {"QS_POLLING_INTERVAL", clf_qs_polling_interval, 0},
    {"QS_TIMEOUT_EXTENSION", clf_qs_timeout_extension, 0},
    {"QS_SMART_QUORUM", clf_qs_smart_quorum, 0},
    {"QS_ARBITRATION_WAIT", clf_qs_arbitration_wait, 0},
    {"LOAD_BALANCING", clf_load_balancing, 0},
    {"USER_NAME", clf_user_name, 0},
    {"USER_HOST", clf_user_host, 0},
    {"USER_ROLE", clf_user_role, 0},
    {"CAPACITY_NAME", clf_capacity_name, CLF_AFTER_ARBITRATION},
    {"CAPACITY_VALUE", clf_capacity_value, CLF_AFTER_ARBITRATION},
    {"WEIGHT_NAME", clf_weight_name, CLF_AFTER_ARBITRATION},
    {"WEIGHT_DEFAULT", clf_weight_default, CLF_AFTER_ARBITRATION},
    {"NETWORK_INTERFACE", clf_network_interface, CLF_AFTER_ARBITRATION},
    {"HEARTBEAT_IP", clf_heartbeat_ip, CLF_AFTER_ARBITRATION},
    {"STATIONARY_IP", clf_stationary_ip, CLF_AFTER_ARBITRATION},
    {"SERIAL_DEVICE_FILE", clf_refused, CLF_AFTER_ARBITRATION},
    {"CLUSTER_LOCK_LUN", clf_cluster_lock_lun, CLF_AFTER_ARBITRATION},
    {"FIRST_CLUSTER_LOCK_PV", clf_first_lock_pv, CLF_AFTER_ARBITRATION},
    {"SECOND_CLUSTER_LOCK_PV", clf_second_lock_pv, CLF_AFTER_ARBITRATION},
    {"VOLUME_GROUP", clf_volume_group, CLF_AFTER_ARBITRATION},
    {"QVIRT_VOLUME_GROUP", clf_volume_group, CLF_AFTER_ARBITRATION},
    {"DEVICE_LABEL", clf_device_label, CLF_AFTER_ARBITRATION},
    {"SUBNET", clf_subnet, CLF_AFTER_ARBITRATION},
    {"IP_MONITOR", clf_ip_monitor, CLF_AFTER_ARBITRATION},
    {"POLLING_TARGET", clf_polling_target, CLF_AFTER_ARBITRATION},
    {"FORCED_PR_DISABLE", clf_forced_pr_disable, CLF_AFTER_ARBITRATION},
    {"GMS_", clf_gms_keyword, CLF_PREFIX | CLF_AFTER_ARBITRATION},
    {"OPS_", clf_ops_keyword, CLF_PREFIX | CLF_AFTER_ARBITRATION},
};

// Every other keyword (DLM_VOLUME_GROUP among them) is unknown.
const clf_keyword kUnknown = {"", clf_unknown, CLF_AFTER_ARBITRATION};

const char* const kPolicyKeywords[] = {"USER_NAME", "USER_HOST", "USER_ROLE"};

const clf_keyword& find_keyword(const std::string& keyword) {
  for (const clf_keyword& k : kKeywords) {
    if (k.flags & CLF_PREFIX) {
      if (keyword.compare(0, strlen(k.name), k.name) == 0) return k;
    } else if (keyword == k.name) {
      return k;
    }
  }
  return kUnknown;
}

bool is_policy_keyword(const std::string& keyword) {
  for (const char* k : kPolicyKeywords)
    if (keyword == k) return true;
  return false;
}

// Splits the line at blanks; false for a comment or a line without words.
bool split_line(clf_read& r, char* text) {
  static const char blanks[] = " \t\r\n";
  r.value.clear();
  r.extra.clear();
  int n = 0;
  for (char* save = nullptr, *w = strtok_r(text, blanks, &save); w != nullptr;
       w = strtok_r(nullptr, blanks, &save), n++) {
    if (n == 0) {
      if (*w == '#') return false;
      r.keyword.assign(w, strnlen(w, CLF_KEYWORD_MAX));
      for (char& ch : r.keyword) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    } else if (n == 1) {
      r.value.assign(w, strnlen(w, CLF_VALUE_MAX));
    } else {
      r.extra.emplace_back(w);
    }
  }
  return n > 0;
}

// GMS_LOCATION names the words it ignores before it is refused.
void report_ignored_words(clf_read& r) {
  if (r.keyword != "GMS_LOCATION" || r.extra.empty()) return;
  cl_clog(r.log, CL_LOG_ACTION, 0, CNF,
          r.extra.size() > 1 ? "Ignored \"%s...\" after \"%s %s\", line %d\n" : "Ignored \"%s\" after \"%s %s\", line %d\n",
          r.extra[0].c_str(), r.keyword.c_str(), r.value.c_str(), r.line);
}

// Defaults of the configuration map for what the file left out.
void set_defaults(clf_read& r) {
  if (yo_map_get(r.map, "autostart_timeout") == nullptr) yo_set_string(r.map, "autostart_timeout", "600");
  if (yo_map_get(r.map, "quorum_polling_interval") == nullptr) clf_set_seconds(r.map, "quorum_polling_interval", 300000000);
  const char* rdm = yo_get_string(r.map, "root_disk_monitor");
  if (rdm == nullptr)
    yo_set_string(r.map, "root_disk_monitor", "false");
  else if (strcmp(rdm, "true") == 0 && yo_map_get(r.map, "root_disk_monitor_interval") == nullptr)
    clf_set_seconds(r.map, "root_disk_monitor_interval", 30000000);
}

// The end-of-file rules and the result; -1 after the failed rule's message.
int finish(clf_read& r) {
  if (clf_end_capacities(r) != 0 || clf_end_policy_set(r) != 0 || clf_end_nodes_and_sites(r) != 0) return -1;
  set_defaults(r);
  if (clf_end_two_node_lock(r) != 0 || clf_end_node_count(r) != 0 || clf_end_lock_bits(r) != 0) return -1;
  for (cf_node* n : cf_each<cf_node>(r.c->nodes))
    if (clf_end_interfaces(r, n) != 0 || clf_end_node_lock(r, n) != 0) return -1;
  clf_end_bridged_nets(r);
  if (cf_populate_node_device_lock(r.c, r.log) != 0) return -1;
  cf_convert_c_acp_to_yo(r.c, r.log);
  if (r.max_packages_given)
    cl_clog(r.log, CL_LOG_ACTION, 0, CNF, "MAX_CONFIGURED_PACKAGES configured to %d.\n",
            static_cast<int>(ntohl(r.c->cluster.max_configured_packages)));
  else
    cl_clog(r.log, CL_LOG_ACTION, 2, CNF, "Defaulting MAX_CONFIGURED_PACKAGES to %d.\n",
            static_cast<int>(CF_DEFAULT_MAX_CONFIGURED_PACKAGES));
  return clf_take_over_old(r);
}

int read_lines(clf_read& r, FILE* in) {
  char buf[CLF_LINE_MAX + 1];
  while (fgets(buf, sizeof buf, in) != nullptr) {
    r.line++;
    if (!split_line(r, buf)) continue;
    if (r.mode == CF_READ_SKIP_ACPS && is_policy_keyword(r.keyword)) continue;
    const clf_keyword& k = find_keyword(r.keyword);
    report_ignored_words(r);
    if ((k.flags & CLF_AFTER_ARBITRATION) != 0 && clf_check_smart_quorum(r) != 0) return -1;
    if (k.apply(r) != 0) return -1;
  }
  if (ferror(in)) {
    cl_clog(r.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to read the cluster configuration file after line %d: %s\n",
            r.line, strerror(errno));
    return -1;
  }
  return finish(r);
}

}  // namespace

bool clf_member_timeout_notes = true;

void cf_clfile_reset_notes_for_test(void) {
  clf_member_timeout_notes = true;
  clf_arbitration_warning = true;
}

std::string clf_fmt(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char small[1024];
  int n = vsnprintf(small, sizeof small, fmt, ap);
  va_end(ap);
  if (n < 0) return std::string();
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n), '\0');
  va_start(ap, fmt);
  vsnprintf(big.data(), big.size() + 1, fmt, ap);
  va_end(ap);
  return big;
}

int clf_refuse(clf_read& r, const std::string& text, const char* ztext) {
  cl_clog(r.log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", text.c_str());
  if (ztext != nullptr) cf_cmd_misc_errorf("%s", ztext);
  return -1;
}

int clf_length(clf_read& r, int limit) {
  return cf_verify_length(r.keyword.c_str(), r.value.c_str(), r.line, limit, r.log);
}

bool clf_is_digits(const std::string& value) {
  return !value.empty() && value.find_first_not_of("0123456789") == std::string::npos;
}

bool clf_to_u32(const std::string& value, uint32_t* out) {
  if (!clf_is_digits(value)) return false;
  uint64_t v = 0;
  for (char ch : value) {
    v = v * 10 + static_cast<uint64_t>(ch - '0');
    if (v > UINT32_MAX) return false;
  }
  *out = static_cast<uint32_t>(v);
  return true;
}

void clf_set_seconds(yo* map, const char* key, uint32_t us) {
  yo_set_string(map, key, clf_fmt("%u.%06u000", us / 1000000, us % 1000000).c_str());
}

int clf_read_stream(FILE* in, cl** c, int mode, cl_clogh* log) {
  clf_read r;
  r.mode = mode;
  r.log = log;
  r.old = *c;
  r.c = cf_append<cl>(cls);
  r.c->cluster.cluster_id = htonl(1);  // a new cluster
  r.c->cluster.membership_version = htonl(4);
  r.map = cf_create_cl_yo_map(r.c);
  yo_set_string(r.map, "cluster_id", "1");
  int rc = read_lines(r, in);
  fclose(in);
  if (rc != 0) {
    cf_destroy_cluster(&r.c);
    errno = r.err;
    return -1;
  }
  if (r.old != nullptr) cf_destroy_cluster(&r.old);
  *c = r.c;
  return 0;
}

void cf_default_max_configured_packages(cl* c) {
  if (c == nullptr || c->cluster_config == nullptr || !yo_is_map(c->cluster_config) ||
      yo_map_get(c->cluster_config, "max_configured_packages") != nullptr)
    return;
  yo_set_string(c->cluster_config, "max_configured_packages",
                std::to_string(CF_DEFAULT_MAX_CONFIGURED_PACKAGES).c_str());
  c->cluster.max_configured_packages = htonl(CF_DEFAULT_MAX_CONFIGURED_PACKAGES);
}

int cf_read_cluster_file(const char* path, cl** c, int mode, cl_clogh* log) {
  if (c == nullptr) {
    errno = EINVAL;
    return -1;
  }
  FILE* in = path != nullptr ? fopen(path, "re") : stdin;
  if (in == nullptr) {
    int err = errno;
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to open %s for reading: %s\n", path, strerror(err));
    errno = err;
    return -1;
  }
  errno = EINVAL;
  return clf_read_stream(in, c, mode, log);
}
