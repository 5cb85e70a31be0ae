// Verification of a new cluster configuration before it is applied (see
// cf_verify.h): the cluster checks in their fixed order, the persistent
// reservation mode, then the packages.
//
// The network comparison needs what the nodes report now: a copy of the
// new record's nodes completed by discovery, kept on probe_cache and used
// again by a later verification of the same cluster name while it holds
// exactly the same node names.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <set>
#include <string>
#include <utility>

#include "config/model/cf_cache.h"
#include "config/model/cf_cm1.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_view.h"
#include "config/discovery/cf_cluster_lock.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_network.h"
#include "config/verify/cf_verify_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

namespace {

const char* const kScsiDrivers[] = {"c720", "c8xx", "mpt"};

std::string field(const char* f, size_t size) { return std::string(f, strnlen(f, size)); }

void release(cl_com_handle** clh) {
  if (*clh != nullptr) cl_com_close_cluster(*clh);
  *clh = nullptr;
}

// The errno value a failed delegated check leaves: its positive result,
// else errno.
int failure_of(int rc) { return rc > 0 ? rc : (errno != 0 ? errno : EINVAL); }

std::set<std::string> node_names(cl* c) {
  std::set<std::string> names;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) names.insert(field(n->node.node_name, sizeof n->node.node_name));
  return names;
}

// The probed copy of c's nodes: the cached one when it names exactly c's
// nodes, else a new one built by discovery and cached.  Null after the
// failure is reported.
cl* probed_copy(cl* c, int progress, cl_clogh* log) {
  cl* copy = cf_private_lookup_cache_cl(&probe_cache, c->cluster.cluster_name);
  if (copy != nullptr && node_names(copy) != node_names(c)) {
    cl_list_remove(&probe_cache, &copy->link);
    cf_destroy_cluster(&copy);
  }
  if (copy == nullptr) {
    copy = cf_new_probed_copy(c);
    if (cf_private_find_config(copy, CF_PROBED_COPY_STEPS, progress, 0, log) != 0) {
      const char* text = "ERROR: Unable to gather configuration information\n";
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text);
      if (zoption) cf_populate_cmd_misc_error(text);
      cf_destroy_cluster(&copy);
      return nullptr;
    }
    cl_list_enqueue(&probe_cache, &copy->link);
  }
  c->cached_id = ntohl(copy->cluster.cluster_id);
  copy->cached_id = ntohl(c->cluster.cluster_id);
  return copy;
}

}  // namespace

cl* cf_new_probed_copy(cl* c) {
  cl* copy = static_cast<cl*>(hm_alloc(sizeof(cl)));
  copy->cluster.cluster_id = htonl(uint32_t(time(nullptr)));
  copy->cluster.membership_version = htonl(4);
  memcpy(copy->cluster.cluster_name, c->cluster.cluster_name, sizeof copy->cluster.cluster_name);
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    auto* e = cf_append<cf_node>(copy->nodes);
    e->node.node_id = n->node.node_id;
    memcpy(e->node.node_name, n->node.node_name, sizeof e->node.node_name);
    version_copy(e->os_release, n->os_release);
    version_copy(e->hm_version, n->hm_version);
    // The discovery steps choose each request's layout by the message
    // version the node reported (a node of version 0 counts as too old
    // to ask).
    e->config_message_version = n->config_message_version;
  }
  return copy;
}

int lock_has_scsi_interface(cl* c, cl_clogh* log) {
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    const std::pair<const char*, const char*> pvs[] = {{n->node.first_lock_pv, n->node.first_lock_pv_type},
                                                       {n->node.second_lock_pv, n->node.second_lock_pv_type}};
    for (const auto& [path, type] : pvs) {
      const std::string driver = field(type, sizeof n->node.first_lock_pv_type);
      for (const char* scsi : kScsiDrivers) {
        if (driver != scsi) continue;
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Lock device %s has a SCSI (%s) interface\n",
                field(path, sizeof n->node.first_lock_pv).c_str(), scsi);
        return 1;
      }
    }
  }
  return 0;
}

int cf_check_some_more_for_consistency(cl* c, cl_clogh* log) {
  if (c == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF, "Invalid argument specified for new_cl.\n");
    errno = EINVAL;
    return -1;
  }
  const std::string first = field(c->cluster.first_cluster_lock_vg, sizeof c->cluster.first_cluster_lock_vg);
  const std::string second = field(c->cluster.second_cluster_lock_vg, sizeof c->cluster.second_cluster_lock_vg);
  bool failed = false;
  if ((!first.empty() || !second.empty()) && c->nodes.count > CF_LOCK_DISK_MAX_NODES) {
    cl_clog(log, CL_LOG_ACTION, 0, CL_MOD_CNF,
            "Configuring a cluster lock disk with more than %d nodes is not supported. \n", int(CF_LOCK_DISK_MAX_NODES));
    failed = true;
  }
  auto vg_error = [&](const std::string& text, int err) {
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &c->errors, CF_CL_ERR_QUORUM, CF_CL_ERR_SUB_LOCK_VG, text);
    errno = err;
    failed = true;
  };
  if (!second.empty() && lock_has_scsi_interface(c, log)) vg_error("SCSI interfaces are not supported with dual cluster lock", EINVAL);
  const std::pair<const char*, const std::string*> groups[] = {{"First", &first}, {"Second", &second}};
  for (const auto& [which, name] : groups) {
    if (name->empty()) continue;
    cf_cl_vg* vg = cf_lookup_cl_vg_by_name(c, name->c_str());
    if (vg == nullptr) {
      vg_error(cf_pkg_text("%s cluster lock volume group %s cannot be found in the cluster.\n", which, name->c_str()),
               EINVAL);
      continue;
    }
    if (!(vg->flags & (CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED)))
      vg_error(cf_pkg_text("%s cluster lock volume group %s needs to be designated as a cluster aware volume group.\n",
                           which, name->c_str()),
               ENXIO);
    if (vg->cluster_id != 0 && vg->cluster_id != ntohl(c->cluster.cluster_id))
      vg_error(cf_pkg_text("%s cluster lock volume group %s belongs to another cluster.\n", which, name->c_str()), ENXIO);
  }
  return failed ? -1 : 0;
}

int configure_cluster_pr_mode(cl* c) {
  const char* mode = cf_get_pr_mode(c->cluster_config);
  if (mode != nullptr && strcmp(mode, "pr_forced_disabled") == 0) return 0;
  return cf_set_pr_mode(c, "pr_enabled");
}

int verify_cluster(cl* c, cl* existing, int flags, cl_com_handle* clh, cl_clogh* log) {
  (void)existing;
  int node_mode = (flags & CF_VERIFY_VERBOSE) ? 1 : 0;
  const int progress = (flags & ~CF_VERIFY_NO_PROGRESS_BITS) != 0 ? 1 : 0;
  int pending = 0;

  if (cf_check_some_more_for_consistency(c, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF,
            "Failed in check for maximum number of nodesallowed with cluster lock disk.\n");
    release(&clh);
    errno = EINVAL;
    return -1;
  }
  if (c->cluster_config == nullptr) c->cluster_config = yo_map_create();
  yo_set_string(c->cluster_config, "online_quorum_changes", "false");

  if (clh != nullptr && cl_com_cluster_running(clh) == 1) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "Cluster %s is online.\n", c->cluster.cluster_name);
    bool illegal = false;
    if (cf_check_cl_consistency(c, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Illegal modifications to the cluster configuration.\n ");
      illegal = true;
    }
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      if (cf_check_cl_node_consistency(c, n, log) == 0) continue;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Illegal modifications to the configuration of existing node %s.\n",
              n->node.node_name);
      illegal = true;
    }
    if (illegal) {
      release(&clh);
      errno = EINVAL;
      return -1;
    }
  }
  release(&clh);

  bool too_many = false;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (n->nets.count <= CF_MAX_LAN_INTERFACES) continue;
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &n->errors, CF_NODE_ERR_NETWORK, CF_NODE_ERR_SUB_INTERFACE,
                   cf_pkg_text("ERROR: Cannot support more than %d lan interfaces.\n", int(CF_MAX_LAN_INTERFACES)));
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &n->errors, CF_NODE_ERR_NETWORK, CF_NODE_ERR_SUB_INTERFACE,
                   cf_pkg_text("ERROR: Node %s has unsupported lan configuration.\n", n->node.node_name));
    too_many = true;
  }
  if (too_many) {
    errno = EINVAL;
    return -1;
  }
  if (verify_vmfs_changes(c, log) != 0) return -1;

  if (flags & CF_VERIFY_REPORT) node_mode = 0;
  if (cf_verify_nodes(c, node_mode, log) != 0) {
    if (errno != EEXIST) {
      const int e = errno;
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "cf_verify_nodes failed: %s\n", strerror(e));
      errno = e;
      return -1;
    }
    pending = EEXIST;
  }

  cl* probed = probed_copy(c, progress, log);
  if (probed == nullptr) return -1;

  if (progress) cl_clog(log, CL_LOG_ACTION, 2, CL_MOD_CNF, "Checking for inconsistencies\n");
  int stop = 0;
  pending = cf_verify_network_consistency(c, probed, pending, &stop, log);
  if (stop) return EINVAL;

  errno = 0;
  if (verify_vmfs_configuration(c, log) != 0)
    pending = failure_of(-1);
  else if (int rc = cf_verify_esx_details_on_cluster_nodes(c, existing, log); rc != 0)
    pending = failure_of(rc);

  errno = 0;
  if (int rc = cf_private_verify_gms(c, progress, log); rc != 0) pending = failure_of(rc);
  errno = 0;
  if (int rc = cf_private_verify_volume_groups(c, progress, log); rc != 0) pending = failure_of(rc);
  errno = 0;
  if (int rc = cf_private_verify_lock_devices(c, progress, log); rc != 0) pending = failure_of(rc);
  errno = 0;
  if (int rc = cf_verify_cluster_parameters(c, log); rc != 0) pending = failure_of(rc);
  return pending;
}

int cf_verify_cluster(cl* c, cl* existing, int flags, int mode, cl_com_handle* clh, const char* const* names,
                      int count, cl_clogh* log) {
  const bool report = (flags & CF_VERIFY_REPORT) != 0;
  const bool verbose = report && (flags & CF_VERIFY_VERBOSE) != 0;
  if (!report) c->flags |= CF_CL_VERIFIED_OUTSIDE_REPORT;
  int pending = 0;

  if (flags & (CF_VERIFY_PACKAGES_ONLY | CF_VERIFY_PACKAGES_ONLY2)) {
    release(&clh);
  } else {
    if (verbose) cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Begin cluster parameter checks\n");
    if (cf_set_quiescence_timeout_ext(c, flags, log) != 0)
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CL_MOD_CNF, "Unable to adjust quiescence timeout extension.\n");
    const int rc = verify_cluster(c, existing, flags, clh, log);
    const int err = errno;
    const bool failed = rc == -1;
    if (failed && !report) {
      errno = err;
      return -1;
    }
    if (!failed) pending = rc;
    configure_cluster_pr_mode(c);
    if (report) {
      const char* pr = cf_get_pr_mode(c->cluster_config);
      if (pr != nullptr && strncmp(pr, "pr_enabled", 10) != 0) {
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF,
                "\nWARNING: Cluster Persistent Reservation mode is disabled.\nThe FORCED_PR_DISABLE parameter should not "
                "be used unless\nunder the direct instruction of Quillon.\nUse of FORCED_PR_DISABLE without instruction "
                "is unsupported.\n");
        c->verify_counts[CF_WARNING_COUNT]++;
      }
      if (verbose)
        cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%-70.70s[%s]\n\n", "Cluster parameter checks completed",
                failed ? "FAILED" : "OK");
      if (failed) {
        errno = err;
        return -1;
      }
    }
  }

  if (flags & CF_VERIFY_CLUSTER_ONLY) {
    if (pending == 0) return 0;
    errno = pending;
    return -1;
  }

  const bool packages = c->pkgs.count > 0;
  if (verbose && packages) cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "Begin package parameter checks\n");
  errno = 0;
  bool pkg_failed = false;
  if (cf_verify_all_packages(c, existing, mode, flags, names, count, log) != 0) {
    pending = errno != 0 ? errno : EINVAL;
    pkg_failed = true;
  }
  if (verbose && packages)
    cl_clog(log, CL_LOG_EVENT, 0, CL_MOD_CNF, "%-70.70s[%s]\n\n", "Package parameter checks completed",
            pkg_failed ? "FAILED" : "OK");
  if (pending == 0) return 0;
  errno = pending;
  return -1;
}
