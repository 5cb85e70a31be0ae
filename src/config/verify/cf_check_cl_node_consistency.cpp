// The node settings a running cluster may change (see cf_verify.h): one node
// of a new configuration against the same node of the applied configuration
// (the copy cached in cdb_cache).  Every refused change is reported before
// the call returns; lock-device changes and added interfaces are only
// noted.
//
// Structured records of the refusals go to the new configuration's node:
// that is the record the verifying command prints.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_yo_text.h"
#include "config/discovery/cf_discovery.h"
#include "config/discovery/cf_net_probe.h"
#include "config/verify/cf_verify_private.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/yo.h"

namespace {

// The record flags of an interface or IPv6 address that the comparison
// looks at: stationary address, heartbeat address, looped-link mark.
constexpr uint32_t kAddrFlags = CF_NET_HAS_IP | CF_NET_HB | CF_NET_LOOPED_LINK;

std::string name_of(const cf_net* n) { return std::string(n->net.if_name, strnlen(n->net.if_name, sizeof n->net.if_name)); }
const char* kind_of(uint32_t flags) { return (flags & CF_NET_HB) != 0 ? "HEARTBEAT_IP" : "STATIONARY_IP"; }
bool standby(const cf_net* n) { return (ntohl(n->net.ip_flags) & BCONFIG_IP_STANDBY) != 0; }

// One check's state: the failure mark and the heartbeats counted as
// removed.
struct Check {
  cl_clogh* log;
  cf_node* record_node;  // where the structured records go
  bool failed = false;
  int removed = 0;

  void note(int level, const std::string& text) const { cl_clog(log, CL_LOG_ACTION, level, CL_MOD_CNF, "%s", text.c_str()); }
  void refuse(const std::string& text) {
    note(0, text);
    failed = true;
  }
  // External error with a structured node error (Network, Interface).
  void node_error(const std::string& text) {
    cf_pkg_finding(log, CL_LOG_EXTERNAL_ERROR, 0, &record_node->errors, CF_NODE_ERR_NETWORK,
                   CF_NODE_ERR_SUB_INTERFACE, text);
    failed = true;
  }
  // External error with a command-level error.
  void command_error(const std::string& text) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_CNF, "%s", text.c_str());
    if (zoption) cf_populate_cmd_misc_error(text.c_str());
    failed = true;
  }
};

// Steps 4 and 5: a change of one cluster-lock device; true when it changed.
bool lock_change(Check& ck, const char* setting, const char* node, const char* before, const char* now) {
  if (strcmp(before, now) == 0) return false;
  if (*before == '\0')
    ck.note(0, cf_pkg_text("Adding %s %s to node %s while cluster is running.\n", setting, now, node));
  else if (*now == '\0')
    ck.note(0, cf_pkg_text("Deleting %s %s from node %s while cluster is running.\n", setting, before, node));
  else
    ck.note(0, cf_pkg_text("Modifying %s value for node %s from %s to %s while cluster is running.\n", setting, node,
                           before, now));
  return true;
}

std::string lock_name(const char (&field)[40]) { return std::string(field, strnlen(field, sizeof field)); }

// Step 8d / 8e: the change of one address's kind (heartbeat or stationary).
void kind_change(Check& ck, bool cfs, const char* node, const std::string& if_name, const std::string& old_addr,
                 uint32_t old_flags, uint32_t new_flags, bool v6) {
  if ((new_flags & CF_NET_LOOPED_LINK) != 0) {
    std::string text =
        cf_pkg_text("Network interface %s has failed on node %s.\nThere may be a link failure.\n", if_name.c_str(), node);
    if (v6)
      ck.refuse(text);
    else
      ck.node_error(text);
  }
  if (cfs) {
    ck.node_error(cf_pkg_text(
        "%s address %s for NETWORK_INTERFACE %s on node %s cannot be changed to %s while cluster is running in CFS "
        "environment.\n",
        kind_of(old_flags), old_addr.c_str(), if_name.c_str(), node, kind_of(new_flags)));
    return;
  }
  if ((old_flags & CF_NET_HB) != 0 && (new_flags & CF_NET_HAS_IP) != 0) {
    ck.note(0, cf_pkg_text("IP address %s for node %s is being modified from a HEARTBEAT_IP address to a STATIONARY_IP "
                           "address while cluster is running.\n",
                           old_addr.c_str(), node));
    ck.removed++;
  } else if ((old_flags & CF_NET_HAS_IP) != 0 && (new_flags & CF_NET_HB) != 0) {
    ck.note(0, cf_pkg_text("IP address %s for node %s is being modified from a STATIONARY_IP address to a HEARTBEAT_IP "
                           "address while cluster is running.\n",
                           old_addr.c_str(), node));
  }
}

// Step 8: one interface of the new node against the applied one.
void compare_interface(Check& ck, bool cfs, cf_node* applied, const char* node, cf_net* i) {
  cf_net* j = cf_lookup_net(applied, ntohl(i->net.if_id));
  if (j == nullptr) {
    ck.note(3, cf_pkg_text("c_net for net_id %d on node %s does not exist in CDB.\n", int(ntohl(i->net.if_id)), node));
    cf_net* hb = nullptr;
    if (cfs && (i->flags & CF_NET_HB) != 0) {
      ck.command_error(cf_pkg_text("NETWORK_INTERFACE %s cannot be added as heartbeat to node %s while cluster is running "
                                   "in CFS environment.\n",
                                   name_of(i).c_str(), node));
    } else if (cfs && standby(i) && (hb = cf_get_hb_bridged_net(applied, i)) != nullptr) {
      ck.command_error(cf_pkg_text("NETWORK_INTERFACE %s cannot be added as standby to heartbeat network interface %s in "
                                   "node %s while cluster is running in CFS environment.\n",
                                   name_of(i).c_str(), name_of(hb).c_str(), node));
    } else {
      ck.note(0, cf_pkg_text("NETWORK_INTERFACE %s is being added to node %s while cluster is running.\n",
                             name_of(i).c_str(), node));
    }
    return;
  }
  const std::string jname = name_of(j);
  if (jname != name_of(i))
    ck.refuse(cf_pkg_text("NETWORK_INTERFACE value cannot be modified from %s to %s for node %s while cluster is running.\n",
                          jname.c_str(), name_of(i).c_str(), node));
  if (i->net.ip_addr != j->net.ip_addr) {
    if (j->flags & CF_NET_HB)
      ck.refuse(cf_pkg_text("HEARTBEAT_IP address for NETWORK_INTERFACE %s cannot be modified from %s to %s for node %s "
                            "while cluster is running.\n",
                            jname.c_str(), cf_yo_dotted(j->net.ip_addr).c_str(), cf_yo_dotted(i->net.ip_addr).c_str(), node));
    else if (j->flags & CF_NET_HAS_IP)
      ck.refuse(cf_pkg_text("STATIONARY_IP address for NETWORK_INTERFACE %s cannot be modified from %s to %s for node %s "
                            "while cluster is running.\n",
                            jname.c_str(), cf_yo_dotted(j->net.ip_addr).c_str(), cf_yo_dotted(i->net.ip_addr).c_str(), node));
    else
      ck.refuse(cf_pkg_text("%s address for NETWORK_INTERFACE %s cannot be set to %s for node %s while cluster is running.\n",
                            kind_of(i->flags), jname.c_str(), cf_yo_dotted(i->net.ip_addr).c_str(), node));
  }
  if ((i->flags & kAddrFlags) != (j->flags & kAddrFlags))
    kind_change(ck, cfs, node, jname, cf_yo_dotted(j->net.ip_addr), j->flags, i->flags, false);
  if (i->ip6s.count != j->ip6s.count) {
    ck.refuse(cf_pkg_text("Number of IPv6 addresses for NETWORK_INTERFACE %s on node %s cannot be modified from %d to %d "
                          "while cluster is running.\n",
                          jname.c_str(), node, int(j->ip6s.count), int(i->ip6s.count)));
    return;
  }
  for (cf_ip6* x : cf_each<cf_ip6>(i->ip6s)) {
    cf_ip6* y = cf_lookup_ip6(j, x->addr);
    if (y == nullptr || (x->flags & kAddrFlags) == (y->flags & kAddrFlags)) continue;
    kind_change(ck, cfs, node, jname, cf_yo_addr6(y->addr), y->flags, x->flags, true);
  }
}

int heartbeats_of(const cf_net* j) {
  int n = (j->flags & CF_NET_HB) != 0 ? 1 : 0;
  for (cf_ip6* a : cf_each<cf_ip6>(j->ip6s))
    if (a->flags & CF_NET_HB) n++;
  return n;
}

}  // namespace

int cf_check_cl_node_consistency(cl* r, cf_node* n, cl_clogh* log) {
  if (r == nullptr || n == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF,
            r == nullptr ? "Invalid argument specified for new_cl.\n" : "Invalid argument specified for new_node.\n");
    errno = EINVAL;
    return -1;
  }
  const char* node = n->node.node_name;
  cl* a = cf_private_lookup_cache_cl(&cdb_cache, r->cluster.cluster_name);
  if (a == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF,
            "No need to validate consistency of node parameters since cluster %s does not exist in cdb yet.\n",
            r->cluster.cluster_name);
    return 0;
  }
  cf_node* m = cf_lookup_node(a, ntohl(n->node.node_id));
  if (m == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 4, CL_MOD_CNF,
            "No need to validate consistency of node parameters since node %s does not exist in cdb yet.\n", node);
    return 0;
  }
  Check ck{log, n};
  if ((n->flags & CF_NODE_CLUSTER_RUNNING) && cf_lookup_node_siteid(a, node) != cf_lookup_node_siteid(r, node))
    ck.refuse(cf_pkg_text("The site definition for node %s cannot be changed while the node is running.\n", node));

  const char* first = (ntohl(r->cluster.flags) & BCONFIG_CL_LOCK_LUN) != 0 ? "CLUSTER_LOCK_LUN" : "FIRST_CLUSTER_LOCK_PV";
  bool lock = lock_change(ck, first, node, lock_name(m->node.first_lock_pv).c_str(), lock_name(n->node.first_lock_pv).c_str());
  if (lock_change(ck, "SECOND_CLUSTER_LOCK_PV", node, lock_name(m->node.second_lock_pv).c_str(),
                  lock_name(n->node.second_lock_pv).c_str()))
    lock = true;
  if (lock) {
    if (r->cluster_config == nullptr) r->cluster_config = yo_map_create();
    yo_set_string(r->cluster_config, "online_quorum_changes", "true");
  }

  const bool cfs = cf_is_cfs_pkg_running(r, log) == 1;
  for (cf_net* i : cf_each<cf_net>(n->nets)) compare_interface(ck, cfs, m, node, i);

  int heartbeats = 0;
  for (cf_net* j : cf_each<cf_net>(m->nets)) {
    heartbeats += heartbeats_of(j);
    if (cf_lookup_net(n, ntohl(j->net.if_id)) != nullptr) continue;
    ck.note(3, cf_pkg_text("c_net for net_id %d on node %s does not exist in CDB.\n", int(ntohl(j->net.if_id)), node));
    const std::string jname = name_of(j);
    if (cf_is_package_subnet(r, n, j, log) == 1)
      ck.node_error(cf_pkg_text("NETWORK_INTERFACE %s cannot be deleted from node %s when its subnet is being used in a "
                                "package.\n",
                                jname.c_str(), node));
    cf_net* hb = nullptr;
    if (cfs && (j->flags & CF_NET_HB) != 0)
      ck.node_error(cf_pkg_text("Heartbeat NETWORK_INTERFACE %s cannot be deleted from node %s while cluster is running in "
                                "CFS environment.\n",
                                jname.c_str(), node));
    else if (cfs && standby(j) && (hb = cf_get_hb_bridged_net(m, j)) != nullptr)
      ck.node_error(cf_pkg_text("Standby NETWORK_INTERFACE %s for heartbeat network interface %s in node %s cannot be "
                                "deleted while the cluster is running in CFS environment.\n",
                                jname.c_str(), name_of(hb).c_str(), node));
    if (!ck.failed) {
      ck.note(0, cf_pkg_text("NETWORK_INTERFACE %s is being deleted from node %s while cluster is running.\n", jname.c_str(),
                             node));
      ck.removed += heartbeats_of(j);
    }
  }
  if (heartbeats > 0 && ck.removed >= heartbeats)
    ck.refuse("There must be at least one heartbeat subnet that is not being changed in cluster configuration while "
              "cluster is running.\n");
  if (!ck.failed) return 0;
  errno = EINVAL;
  return -1;
}
