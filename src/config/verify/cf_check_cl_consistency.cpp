// The cluster settings a running cluster may change (see cf_verify.h): the
// new record against the configuration cached from the database for the
// same cluster name.  Permitted changes are noted for the administrator,
// refused ones reported, every comparison made before the result.
//
// Times are read from the cluster maps as seconds and compared as 64-bit
// microseconds; a time that is not a number, is negative (or 0 where a
// period is meant) or does not fit 32-bit microseconds is refused with its
// text rather than compared.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_text.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

constexpr int kCfsNodeLimit = 16;

const char* text_of(yo* map, const char* key) {
  yo* v = map != nullptr ? yo_map_get(map, key) : nullptr;
  return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}
std::string text_or_empty(yo* map, const char* key) {
  const char* t = text_of(map, key);
  return t != nullptr ? t : "";
}
bool is_true(yo* map, const char* key) {
  const char* t = text_of(map, key);
  return t != nullptr && strcmp(t, "true") == 0;
}
const char* on_off(yo* map, const char* key) { return is_true(map, key) ? "ON" : "OFF"; }
long long ll(uint64_t v) { return static_cast<long long>(v); }

// The lock checks: External error, level 0, and a command-level record.
void lock_warning(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
  if (zoption) cf_populate_cmd_misc_warning(text.c_str());
}
void lock_error(cl_clogh* log, const std::string& text) {
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
  if (zoption) cf_populate_cmd_misc_error(text.c_str());
}

// One time of both maps.  false (the refusal reported) when either map's
// value is not a usable time.
struct Times {
  uint64_t before = 0, now = 0;
};
bool read_times(yo* cached, yo* fresh, const char* key, const char* setting, bool zero_ok, Times* t, cl_clogh* log,
                cl_list* errors) {
  std::string text;
  bool ok = true;
  for (auto [map, out] : {std::pair<yo*, uint64_t*>{cached, &t->before}, std::pair<yo*, uint64_t*>{fresh, &t->now}}) {
    if (cf_map_seconds_us(map, key, zero_ok, out, &text) != cf_seconds_read::invalid) continue;
    std::string msg = cf_pkg_text("%s value \"%s\" is not a valid number of seconds.\n", setting, text.c_str());
    if (errors != nullptr)
      cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, errors, CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS, msg);
    else
      lock_error(log, msg);
    ok = false;
  }
  return ok;
}

// Whether the timing of a running cluster may change: unless its
// cluster-file-system package runs and does not allow online changes.
bool timing_changes_allowed(cl* c, cl_clogh* log) {
  return cf_is_cfs_pkg_running(c, log) != 1 || cf_is_cfs_online_timeout_change_allowed(c, log) == 1;
}

std::string v4(uint32_t host_order) { return cf_yo_dotted(htonl(host_order)); }

// The subnet notes of step 9 for one family.
template <class Subnet, class Target, class Key, class Lookup, class LookupTarget, class TargetText>
void subnet_notes(cl* fresh, cl* cached, const cl_list& now_list, const cl_list& before_list, const char* added,
                  const char* removed, Key key_text, Lookup lookup, LookupTarget lookup_target, TargetText target_text,
                  cl_clogh* log) {
  auto warn = [&](int type, int subtype, const std::string& text) {
    cf_pkg_finding(log, CL_LOG_EVENT, 0, &fresh->warnings, type, subtype, text);
  };
  if (now_list.count > before_list.count) {
    for (Subnet* s : cf_each<Subnet>(now_list))
      if (lookup(cached, s) == nullptr) warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, cf_pkg_text(added, key_text(s).c_str()));
  } else if (now_list.count < before_list.count) {
    for (Subnet* s : cf_each<Subnet>(before_list))
      if (lookup(fresh, s) == nullptr)
        warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, cf_pkg_text(removed, key_text(s).c_str()));
  }
  for (Subnet* s : cf_each<Subnet>(now_list)) {
    Subnet* b = lookup(cached, s);
    if (b == nullptr) continue;
    const std::string name = key_text(s);
    const bool on = (s->flags & CF_SUB_NET_IP_MONITOR) != 0, was = (b->flags & CF_SUB_NET_IP_MONITOR) != 0;
    if (on && !was)
      warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_IP_MONITOR,
           cf_pkg_text("Setting IP_MONITOR to ON for SUBNET %s while cluster is running.\n", name.c_str()));
    else if (!on && was)
      warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_IP_MONITOR,
           cf_pkg_text("Setting IP_MONITOR to OFF for SUBNET %s while cluster is running.\n", name.c_str()));
    if (s->polling_targets.count > b->polling_targets.count) {
      for (Target* t : cf_each<Target>(s->polling_targets))
        if (lookup_target(b, t) == nullptr)
          warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_POLLING_TARGET,
               cf_pkg_text("Adding POLLING_TARGET %s to SUBNET %s while cluster is running.\n", target_text(t).c_str(),
                           name.c_str()));
    } else if (s->polling_targets.count < b->polling_targets.count) {
      for (Target* t : cf_each<Target>(b->polling_targets))
        if (lookup_target(s, t) == nullptr)
          warn(CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_POLLING_TARGET,
               cf_pkg_text("Removing POLLING_TARGET %s from SUBNET %s while cluster is running.\n",
                           target_text(t).c_str(), name.c_str()));
    }
  }
}

}  // namespace

void log_online_lvm_add(yo* disk, void* log) {
  const char* order = text_of(disk, "order");
  lock_warning(static_cast<cl_clogh*>(log),
               cf_pkg_text("Adding %s Cluster Lock VG %s while cluster is running.\n",
                           order != nullptr && strcmp(order, "1") == 0 ? "First" : "Second",
                           text_or_empty(disk, "vg_name").c_str()));
}

int check_cfs_node_limits(cl* fresh, cl* cached, cl_clogh* log) {
  if (cf_is_cfs_pkg_running(fresh, log) != 1) return 0;
  if (fresh->nodes.count <= kCfsNodeLimit && cached->nodes.count <= kCfsNodeLimit) return 0;
  const pm_smnp_config* row = pm_smnp_lookup("HM-CFS-pkg");
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF,
          "Adding nodes to create a cluster of more than %d nodes or\nadding or removing nodes from a cluster with more "
          "than %d nodes\nis not supported with %s.",
          kCfsNodeLimit, kCfsNodeLimit, row != nullptr ? row->description : "HM-CFS-pkg");
  return 1;
}

int verify_qs_changes(yo* cached, yo* fresh, int allowed, int* changed, cl_clogh* log) {
  const char* name = text_of(fresh, "cluster_name");
  const char* host_before = text_of(cached, "quorum_server");
  const char* host_now = text_of(fresh, "quorum_server");
  if (name == nullptr || host_before == nullptr || host_now == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF, "The quorum server of the %s configuration is not named.\n",
            host_now == nullptr ? "new" : "current");
    return 1;
  }
  int result = 0;
  auto warn = [&](const std::string& text) {
    lock_warning(log, text);
    *changed = 1;
  };
  if (strcmp(host_before, host_now) != 0)
    warn(cf_pkg_text("Modifying Quorum Server host from %s to %s while cluster %s is running.\n", host_before, host_now,
                     name));

  auto addrs = [](yo* map) {
    std::vector<std::string> v;
    yo* list = map != nullptr ? yo_map_get(map, "quorum_ip_addresses") : nullptr;
    if (list == nullptr || !yo_is_list(list)) return v;
    for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e)) {
      yo* s = static_cast<yo*>(e->data);
      v.emplace_back(yo_is_string(s) && yo_string_get(s) != nullptr ? yo_string_get(s) : "");
    }
    return v;
  };
  const std::vector<std::string> before = addrs(cached), now = addrs(fresh);
  if (!before.empty() && !now.empty()) {
    const std::string &p0 = before.front(), &a0 = before.back(), &p1 = now.front(), &a1 = now.back();
    auto primary = [&] {
      if (p0 != p1)
        warn(cf_pkg_text("Modifying Quorum Server IP address from %s to %s while cluster %s is running.\n", p0.c_str(),
                         p1.c_str(), name));
    };
    if (before.size() == 1 && now.size() == 1) {
      primary();
    } else if (before.size() > 1 && now.size() > 1) {
      if (p0 == p1 && a0 != a1)
        warn(cf_pkg_text("Modifying Alternate Quorum Server IP address from %s to %s while cluster %s is running.\n",
                         a0.c_str(), a1.c_str(), name));
      else if (p0 != p1 && a0 == a1)
        primary();
      else if (p0 != p1 && a0 != a1)
        warn(cf_pkg_text("Modifying Quorum Server IP addresses from [%s, %s] to [%s, %s] respectively while cluster %s "
                         "is running.\n",
                         p0.c_str(), a0.c_str(), p1.c_str(), a1.c_str(), name));
    } else if (before.size() > 1) {
      primary();
      warn(cf_pkg_text("Removing Alternate Quorum Server IP address %s while cluster %s is running.\n", a0.c_str(), name));
    } else {
      primary();
      warn(cf_pkg_text("Adding Alternate Quorum Server IP address %s while cluster %s is running.\n", a1.c_str(), name));
    }
  }

  Times t;
  if (!read_times(cached, fresh, "quorum_timeout_extension", "QS_TIMEOUT_EXTENSION", true, &t, log, nullptr)) {
    result = 1;
  } else if (t.before != t.now) {
    if (allowed) {
      warn(cf_pkg_text("Modifying Quorum Server Timeout Extension from %lld to %lld while cluster %s is running.\n",
                       ll(t.before), ll(t.now), name));
    } else {
      lock_error(log, cf_pkg_text("Unable to modify Quorum Server Timeout Extension from %lld to %lld while cluster %s is "
                                  "running & HM-CFS-PKG is up.\n",
                                  ll(t.before), ll(t.now), name));
      result = 1;
    }
  }
  if (is_true(fresh, "smart_quorum")) {
    if (!read_times(cached, fresh, "quorum_arbitration_time", "QS_ARBITRATION_WAIT", true, &t, log, nullptr))
      result = 1;
    else if (t.before != t.now)
      warn(cf_pkg_text("Modifying Quorum Server Arbitration Wait Timeout from %lld to %lld while cluster %s is running.\n",
                       ll(t.before), ll(t.now), name));
  }
  const char* sq_before = text_of(cached, "smart_quorum");
  const char* sq_now = text_of(fresh, "smart_quorum");
  if (sq_before != nullptr && sq_now != nullptr) {
    if (strcmp(sq_before, sq_now) != 0)
      warn(cf_pkg_text("QS_SMART_QUORUM is being set from %s to %s.\n", on_off(cached, "smart_quorum"),
                       on_off(fresh, "smart_quorum")));
  } else if (sq_before == nullptr && sq_now != nullptr && strcmp(sq_now, "true") == 0) {
    warn("QS_SMART_QUORUM is being enabled.\n");
  } else if (sq_now == nullptr && sq_before != nullptr && strcmp(sq_before, "true") == 0) {
    warn("QS_SMART_QUORUM is being disabled.\n");
  }
  if (!read_times(cached, fresh, "quorum_polling_interval", "QS_POLLING_INTERVAL", false, &t, log, nullptr))
    result = 1;
  else if (t.before != t.now)
    warn(cf_pkg_text("Modifying Quorum Server Polling Interval from %lld to %lld while cluster %s is running.\n",
                     ll(t.before), ll(t.now), name));
  return result;
}

int verify_lvm_lock_changes(yo* cached, yo* fresh, int allowed, int* changed, cl_clogh* log) {
  auto disks = [](yo* map) {
    yo* d = map != nullptr ? yo_map_get(map, "quorum_disks") : nullptr;
    return d != nullptr && yo_is_list(d) ? d : nullptr;
  };
  auto vg = [&](yo* map, uint32_t order) {
    yo* d = disks(map);
    yo* e = d != nullptr ? yo_list_find_by_unsigned_value(d, "order", order) : nullptr;
    return text_or_empty(e, "vg_name");
  };
  auto count = [&](yo* map) { return disks(map) != nullptr ? yo_list_size(disks(map)) : 0; };
  auto warn = [&](const std::string& text) {
    lock_warning(log, text);
    *changed = 1;
  };
  int result = 0;
  if (vg(cached, 1) != vg(fresh, 1))
    warn(cf_pkg_text("Modifying First Cluster Lock VG from %s to %s while cluster is running.\n", vg(cached, 1).c_str(),
                     vg(fresh, 1).c_str()));
  const int before = count(cached), now = count(fresh);
  if (before > 1 && now > 1 && vg(cached, 2) != vg(fresh, 2))
    warn(cf_pkg_text("Modifying Second Cluster Lock VG from %s to %s while cluster is running.\n", vg(cached, 2).c_str(),
                     vg(fresh, 2).c_str()));
  if (before != now) {
    if (!allowed) {
      lock_error(log, cf_pkg_text("Unable to modify %d cluster lock(s) to %d cluster lock(s) while cluster is running & "
                                  "HM-CFS-PKG is up.\n",
                                  before, now));
      result = 1;
    }
    if (before == 1 && now > 1)
      warn(cf_pkg_text("Adding Second Cluster Lock VG %s while cluster is running\n", vg(fresh, 2).c_str()));
    else if (before > 1 && now == 1)
      warn(cf_pkg_text("Removing Second Cluster Lock VG %s while cluster is running\n", vg(cached, 2).c_str()));
  }
  return result;
}

int verify_quorum_changes(yo* cached, yo* fresh, int allowed, cl_clogh* log) {
  const char* name = text_of(fresh, "cluster_name");
  const char* before = text_of(cached, "quorum_method");
  const char* now = text_of(fresh, "quorum_method");
  if (name == nullptr || before == nullptr || now == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_CNF,
            "The cluster name or the lock method of the %s configuration is missing.\n",
            name == nullptr || now == nullptr ? "new" : "current");
    return 1;
  }
  int changed = 0;
  int result = 0;
  if (strcmp(before, now) != 0) {
    if (allowed) {
      lock_warning(log, cf_pkg_text("Modifying the cluster locking mechanism from %s to %s while cluster %s is running.\n",
                                    before, now, name));
      changed = 1;
      if (strcmp(now, "lvm") == 0) {
        yo* d = yo_map_get(fresh, "quorum_disks");
        if (d != nullptr && yo_is_list(d)) yo_list_each(d, log_online_lvm_add, log);
      } else if (strcmp(now, "server") == 0) {
        lock_warning(log, cf_pkg_text("Adding Quorum Server Host %s while %s cluster is running.\n",
                                      text_or_empty(fresh, "quorum_server").c_str(), name));
        yo* a = yo_map_get(fresh, "quorum_ip_addresses");
        if (a != nullptr && yo_is_list(a) && yo_list_size(a) > 1) {
          yo* last = static_cast<yo*>(cl_list2_last(yo_get_list(a))->data);
          lock_warning(log, cf_pkg_text("Adding Alternate Quorum Server IP address %s while cluster %s is running.\n",
                                        yo_is_string(last) && yo_string_get(last) ? yo_string_get(last) : "", name));
        }
      }
    } else {
      lock_error(log, cf_pkg_text("Unable to modifying the cluster locking mechanism from %s to %s while cluster %s is "
                                  "running & HM-CFS-pkg is up.\n",
                                  before, now, name));
      result = 1;
    }
  } else if (strcmp(now, "server") == 0) {
    result = verify_qs_changes(cached, fresh, allowed, &changed, log);
  } else if (strcmp(now, "lvm") == 0) {
    result = verify_lvm_lock_changes(cached, fresh, allowed, &changed, log);
  }
  if (changed) yo_set_string(fresh, "online_quorum_changes", "true");
  return result;
}

int cf_check_cl_consistency(cl* fresh, cl_clogh* log) {
  if (fresh == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF, "Invalid argument specified for new_cl.\n");
    errno = EINVAL;
    return -1;
  }
  if (fresh->cluster_config == nullptr || ntohl(fresh->cluster.membership_version) < 4) {
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &fresh->errors, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC,
                   "Unable to proceed with cluster modification. Current cluster contains certain nodes not running "
                   "Hexmoor verion A.11.19. Either upgrade all cluster nodes to Hexmoor A.11.19 or haltthe cluster before "
                   "proceeding with cluster modification.\n");
    errno = EINVAL;
    return -1;
  }
  yo* now = fresh->cluster_config;
  const std::string name = text_of(now, "cluster_name") != nullptr ? text_of(now, "cluster_name")
                                                                   : std::string(fresh->cluster.cluster_name);
  cl* cached = cf_private_lookup_cache_cl(&cdb_cache, fresh->cluster.cluster_name);
  if (cached == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF,
            "No need to validate consistency of cluster parameters since cluster %s does not exist in cdb yet.\n",
            name.c_str());
    return 0;
  }
  yo* before = cached->cluster_config;
  bool failed = false;
  cl_list* errors = &fresh->errors;
  auto note = [&](const std::string& text) { cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF, "%s", text.c_str()); };
  auto refuse = [&](int type, int subtype, const std::string& text) {
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, errors, type, subtype, text);
    failed = true;
  };

  Times t;
  if (!read_times(before, now, "autostart_timeout", "AUTO_START_TIMEOUT", true, &t, log, errors))
    failed = true;
  else if (t.before != t.now)
    note(cf_pkg_text("Modifying AUTO_START_TIMEOUT value from %lld to %lld while cluster %s is running.\n", ll(t.before),
                     ll(t.now), name.c_str()));
  if (!read_times(before, now, "network_polling_interval", "NETWORK_POLLING_INTERVAL", false, &t, log, errors))
    failed = true;
  else if (t.before != t.now)
    note(cf_pkg_text("Modifying NETWORK_POLLING_INTERVAL value from %lld to %lld while cluster %s is running.\n",
                     ll(t.before), ll(t.now), name.c_str()));

  // Asked once, when first needed: while the file-system package runs the
  // answer runs a command on every node.
  int allowed = -1;
  auto timing_allowed = [&] {
    if (allowed < 0) allowed = timing_changes_allowed(fresh, log) ? 1 : 0;
    return allowed == 1;
  };
  if (!read_times(before, now, "member_timeout", "MEMBER_TIMEOUT", false, &t, log, errors)) {
    failed = true;
  } else if (t.before != t.now) {
    if (timing_allowed())
      note(cf_pkg_text("Modifying MEMBER_TIMEOUT value from %lld to %lld while cluster %s is running. \n", ll(t.before),
                       ll(t.now), name.c_str()));
    else
      refuse(CF_CL_ERR_TIMEOUT, CF_CL_ERR_SUB_PARAMETERS,
             cf_pkg_text("Unable to change MEMBER_TIMEOUT value from %lld to %lld while cluster %s is running & HM-CFS-pkg "
                         "is up.\n",
                         ll(t.before), ll(t.now), name.c_str()));
  }
  if (!read_times(before, now, "quiescence_timeout_extension", "quiescence_timeout_extension", true, &t, log, errors)) {
    failed = true;
  } else if (t.before != t.now && !timing_allowed()) {
    refuse(CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC,
           cf_pkg_text("Unable to make the requested configuration change to cluster %s while the package HM-CFS-pkg is up, "
                       "because this would change the reformation duration currently set for the cluster. Check if you "
                       "are adding or removing VM nodes or modifying the CONFIGURED_IO_TIMEOUT_EXTENSION parameter.\n",
                       name.c_str()));
  }
  if (fresh->nodes.count != cached->nodes.count && check_cfs_node_limits(fresh, cached, log) == 1) failed = true;
  if (verify_quorum_changes(before, now, timing_allowed() ? 1 : 0, log) == 1) failed = true;

  auto warn = [&](int type, int subtype, const std::string& text) {
    cf_pkg_finding(log, CL_LOG_EVENT, 0, &fresh->warnings, type, subtype, text);
  };
  const bool off_before = (ntohl(cached->cluster.flags) & BCONFIG_CL_NET_AUTO_FAILBACK_OFF) != 0;
  const bool off_now = (ntohl(fresh->cluster.flags) & BCONFIG_CL_NET_AUTO_FAILBACK_OFF) != 0;
  if (off_before && !off_now)
    warn(CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, "NETWORK_AUTO_FAILBACK is being set to YES while cluster is running.\n");
  else if (!off_before && off_now)
    warn(CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, "NETWORK_AUTO_FAILBACK is being set to NO while cluster is running.\n");
  const char* lb_before = text_of(before, "load_balancing");
  const char* lb_now = text_of(now, "load_balancing");
  if (lb_before != nullptr && lb_now != nullptr && strcmp(lb_before, lb_now) != 0)
    warn(CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC,
         cf_pkg_text("LOAD_BALANCING is being set from %s to %s \n", on_off(before, "load_balancing"),
                     on_off(now, "load_balancing")));

  subnet_notes<cf_sub_net, cf_polling_target>(
      fresh, cached, fresh->sub_nets, cached->sub_nets, "SUBNET %s is being added while cluster is running.\n",
      "SUBNET %s is being removed while cluster is running.\n", [](cf_sub_net* s) { return v4(s->subnet); },
      [](cl* c, cf_sub_net* s) { return cf_lookup_sub_net(c, s->subnet); },
      [](cf_sub_net* s, cf_polling_target* p) { return cf_lookup_polling_target(s, p->addr); },
      [](cf_polling_target* p) { return v4(p->addr); }, log);
  subnet_notes<cf_sub_net6, cf_polling_target6>(
      fresh, cached, fresh->sub_net6s, cached->sub_net6s, "SUBNET %s being added while cluster is running.\n",
      "SUBNET %s being removed while cluster is running.\n", [](cf_sub_net6* s) { return cf_yo_addr6(s->subnet); },
      [](cl* c, cf_sub_net6* s) { return cf_lookup_sub_net6(c, s->subnet); },
      [](cf_sub_net6* s, cf_polling_target6* p) { return cf_lookup_polling_target6(s, p->addr); },
      [](cf_polling_target6* p) { return cf_yo_addr6(p->addr); }, log);

  if (!failed) return 0;
  errno = EINVAL;
  return -1;
}
