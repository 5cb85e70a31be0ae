// The reserved system multi-node packages of the cluster volume manager and
// the cluster file system (see cf_verify.h): their names are refused for
// other packages, and a reserved package is checked against the cluster's
// address family, heartbeat networks, membership timing and node count,
// and against the software installed on every node (the platform's
// inventory program, which exits 0 when the named software is installed).
//
// Only the address-family rule and a failed run of the inventory end the
// check early; the other findings are collected (EINVAL at the end) and
// the inventory still runs.  Version questions run the volume manager's
// level program on a node (cf_cvm_is_version), so they are asked only
// where a rule needs the answer.
#include <errno.h>
#include <cmath>
#include <netinet/in.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <set>
#include <string>

#include "config/model/cf_cm2.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_rexec.h"
#include "config/discovery/cf_discovery.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/verify/cf_verify_private.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

constexpr int EXT = CL_LOG_EXTERNAL_ERROR;
constexpr uint32_t kInfiniBand = 33, kLinkAggregate = 4;
const char kCvmPkg[] = "VxVM-CVM-pkg";
const char kCfsPkg[] = "HM-CFS-pkg";

void say(cl_clogh* log, const std::string& t) { cl_clog(log, EXT, 0, CL_MOD_CNF, "%s", t.c_str()); }

uint32_t ip_flags(const cf_net* n) { return ntohl(n->net.ip_flags); }
bool heartbeat(const cf_net* n) { return (ip_flags(n) & BCONFIG_HB_NET) != 0; }
bool standby(const cf_net* n) { return (ip_flags(n) & BCONFIG_IP_STANDBY) != 0; }

// Whether the node has a standby interface on the bridged network of net.
bool has_standby_for(cf_node* node, const cf_net* net) {
  if (net == nullptr || net->net.br_net_id == 0) return false;
  return cf_find<cf_net>(node->nets, [&](cf_net* e) { return standby(e) && e->net.br_net_id == net->net.br_net_id; }) !=
         nullptr;
}

// The redundancy rule of the file-system package: two heartbeat subnets,
// or one whose interfaces have a standby on their bridged network.
bool heartbeat_redundant(cl* c, cl_clogh* log) {
  cf_node* first = c->nodes.first != nullptr ? reinterpret_cast<cf_node*>(c->nodes.first) : nullptr;
  int count = 0;
  bool accepted = false;
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    if (!(s->flags & CF_SUB_NET_HB) || accepted) continue;
    if (++count >= 2) {
      accepted = true;
    } else if (first != nullptr && has_standby_for(first, cf_lookup_net_by_subnet(first, s->subnet))) {
      accepted = true;
      count = 2;
    }
  }
  if (!accepted && first != nullptr && c->sub_net6s.count > 0 && cf_cvm_is_version(c, first, "5.1+", log)) {
    for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
      if (!(s->flags & CF_SUB_NET_HB) || accepted) continue;
      if (++count >= 2) {
        accepted = true;
      } else if (has_standby_for(first, cf_lookup_net_by_subnet6(first, s->subnet))) {
        accepted = true;
        count = 2;
      }
    }
  }
  for (cf_routed_sub_net* r : cf_each<cf_routed_sub_net>(c->routed_sub_nets)) {
    if (count > 1 || accepted) break;
    if (!(r->flags & 0x1) || r->conns.count <= 1) continue;
    if (++count >= 2) {
      accepted = true;
      break;
    }
    bool all = true;
    for (cf_sub_net* m : cf_each<cf_sub_net>(r->conns))
      for (cf_netd* d : cf_each<cf_netd>(m->members)) {
        cf_node* n = cf_lookup_node(c, d->node_id);
        if (n == nullptr) continue;
        // An interface the node does not have counts as one without a standby.
        if (!has_standby_for(n, cf_lookup_net(n, d->if_id))) all = false;
      }
    if (all) {
      accepted = true;
      count = 2;
    }
  }
  return accepted;
}

// MEMBER_TIMEOUT of the cluster map in microseconds; false when it is not a
// positive number of seconds that fits 32 bits of microseconds.
bool member_timeout_us(cl* c, uint32_t* us, std::string* shown) {
  uint64_t v = 0;
  if (cf_map_seconds_us(c->cluster_config, "member_timeout", false, &v, shown) != cf_seconds_read::ok) return false;
  *us = uint32_t(v);
  return true;
}

}  // namespace

int verify_system_multinode(cl* c, pkg* p, int wait_flags, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  const pm_smnp_config* row = pm_smnp_lookup(name);
  const bool smnp = cf_pkg_smnp(p);
  if (!smnp && row != nullptr) {
    say(log, cf_pkg_text("Package name %s is reserved for system multi-node packages.\n", name));
    errno = EINVAL;
    return -1;
  }
  if (smnp && row == nullptr) {
    say(log, cf_pkg_text("WARNING: Invalid system multi-node package name: %s\n", name));
    return 0;
  }
  if (!smnp) return 0;
  const char* product = row->description;
  char host[40];
  cf_node* local = hm_gethostname(host, sizeof host) == 0 ? cf_lookup_node_by_name(c, host) : nullptr;
  if (local == nullptr) {
    say(log, cf_pkg_text("Unable to check package %s: the local node is not a node of the cluster configuration.\n",
                         name));
    errno = EINVAL;
    return -1;
  }
  bool deferred = false;

  // Address family: an absent value is this release's default, IPv4.
  const char* family =
      c->cluster_config != nullptr ? yo_get_string(c->cluster_config, "hostname_address_family") : nullptr;
  if (family != nullptr && strcasecmp(family, "IPV4") != 0 && !cf_cl_cvm_is_version(c, "5.1+", log)) {
    if (cf_cvm_is_version(c, local, "5.1+", log))
      say(log, cf_pkg_text("NOTE: Cannot configure %s, since\nall nodes do not support %s in IPv6/MIXED mode.\n", name,
                           name));
    else
      say(log, cf_pkg_text("HOSTNAME_ADDRESS_FAMILY is set to %s.\n%s packages are supported only with "
                           "HOSTNAME_ADDRESS_FAMILY=IPV4\n",
                           family, name));
    errno = EINVAL;
    return -1;
  }

  if (strcmp(name, kCvmPkg) == 0) {
    int hb = 0;
    for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets))
      if (s->flags & CF_SUB_NET_HB) hb++;
    for (cf_routed_sub_net* r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
      if ((r->flags & 0x1) && r->conns.count > 1) hb++;
    if (hb > 1) {
      say(log, cf_pkg_text("%s is not supported with more than one heartbeat subnet.\n", product));
      deferred = true;
    }
  }

  if (strcmp(name, kCfsPkg) == 0) {
    if (c->nodes.count > 1) {
      uint32_t us = 0;
      std::string shown;
      if (!member_timeout_us(c, &us, &shown)) {
        say(log, cf_pkg_text("MEMBER_TIMEOUT (%s) is not a positive number of seconds. In order to meet the minimum "
                             "\nsupported cluster reformation time for CFS, MEMBER_TIMEOUT needs \nto be at least %u. "
                             "Configure a higher MEMBER_TIMEOUT. \n",
                             shown.c_str(), uint32_t(CF_SMNP_MEMBER_TIMEOUT_MIN_US)));
        deferred = true;
      } else if (us < CF_SMNP_MEMBER_TIMEOUT_MIN_US) {
        say(log, cf_pkg_text("MEMBER_TIMEOUT (%u) is too low. In order to meet the minimum \nsupported cluster "
                             "reformation time for CFS, MEMBER_TIMEOUT needs \nto be at least %u. Configure a higher "
                             "MEMBER_TIMEOUT. \n",
                             us, uint32_t(CF_SMNP_MEMBER_TIMEOUT_MIN_US)));
        deferred = true;
      }
    }
    if (!heartbeat_redundant(c, log)) {
      say(log, cf_pkg_text("%s is not supported without\nat least one of the following: multiple heartbeat subnets or "
                           "a single\nheartbeat subnet with a standby.\n",
                           product));
      deferred = true;
    }
    bool odd_kind = false;
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      for (cf_net* net : cf_each<cf_net>(n->nets)) {
        if (!heartbeat(net)) continue;
        uint32_t type = ntohl(net->net.type);
        if (type == kInfiniBand) {
          say(log, cf_pkg_text("Heartbeat interface %s on node %s is InfiniBand.\n", net->net.if_name,
                               n->node.node_name));
          odd_kind = true;
        } else if (type == kLinkAggregate &&
                   strstr(std::string(net->net.hw_path, strnlen(net->net.hw_path, sizeof net->net.hw_path)).c_str(),
                          "LinkAgg") != nullptr &&
                   !cf_cvm_is_version(c, n, "5.0.1+", log)) {
          say(log, cf_pkg_text("Heartbeat interface %s on node %s is Tethra.\n", net->net.if_name, n->node.node_name));
          odd_kind = true;
        }
      }
    if (odd_kind) {
      say(log, cf_pkg_text("%s is not supported with Infiniband or Tethra heartbeat network interfaces.\n", product));
      deferred = true;
    }
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Counting LANs on node %s:\n", n->node.node_name);
      int count = 0;
      std::set<std::string> counted;
      for (cf_net* net : cf_each<cf_net>(n->nets)) {
        if (!heartbeat(net)) continue;
        count++;
        cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "%s is a HEARTBEAT LAN: Now count=%d\n", net->net.if_name, count);
        if (net->net.br_net_id == 0) continue;
        for (cf_net* sb : cf_each<cf_net>(n->nets)) {
          if (!standby(sb) || sb->net.br_net_id != net->net.br_net_id) continue;
          std::string sb_name(sb->net.if_name, strnlen(sb->net.if_name, sizeof sb->net.if_name));
          if (!counted.insert(sb_name).second) continue;
          count++;
          cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "%s is STANDBY for %s: Now count=%d\n", sb_name.c_str(),
                  net->net.if_name, count);
        }
      }
      if (count > int(CF_SMNP_HB_INTERFACES_MAX)) {
        say(log, cf_pkg_text("Node %s has total %d Heartbeat and Standby interfaces.\nA maximum of %d interfaces "
                             "(heartbeat and standby combined) is supported with %s.\n",
                             n->node.node_name, count, int(CF_SMNP_HB_INTERFACES_MAX), product));
        deferred = true;
      }
    }
    bool hb6 = false;
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      for (cf_net* net : cf_each<cf_net>(n->nets))
        for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s))
          if (ntohl(a->addr_flags) & BCONFIG_HB_NET) hb6 = true;
    if (hb6 && !cf_cl_cvm_is_version(c, "5.1+", log)) {
      if (cf_cvm_is_version(c, local, "5.1+", log))
        say(log, cf_pkg_text("NOTE: Cannot configure %s, since\nall nodes do not support %s in IPv6/MIXED mode.\n",
                             name, name));
      else
        say(log, cf_pkg_text("%s is not supported when IPv6 Heartbeat is configured.\n", product));
      deferred = true;
    }
    int reformation = cf_compute_cm_reformation_time(c, log);
    if (reformation <= 8) {
      say(log, cf_pkg_text("Current cluster cluster reformation time of %d seconds) is less than the minimum value of "
                           "9 seconds for configuration with CFS. Configure bigger MEMBER_TIMEOUT.\n",
                           reformation));
      deferred = true;
    }
    if (c->nodes.count > int(CF_SMNP_NODES_MAX)) {
      say(log, cf_pkg_text("Cluster with more than %d nodes is not supported with %s.\n", int(CF_SMNP_NODES_MAX),
                           product));
      deferred = true;
    }
  }

  // The software inventory on every node.
  char* argv[] = {const_cast<char*>(CF_SMNP_INVENTORY), const_cast<char*>(row->product), nullptr};
  cmd_output* out = nullptr;
  int count = 0;
  if (cf_rexec_cmd(c, nullptr, 0, CF_SMNP_INVENTORY, argv, nullptr, CF_REXEC_WAIT, &out, &count,
                   wait_flags == 1 ? CF_MULTICAST_DOTS : 0, nullptr, CF_SMNP_INVENTORY_WAIT_S, log) != 0) {
    int e = errno;
    say(log, cf_pkg_text("Errors encountered while checking %s requirements through %s : %s.\n", name,
                         CF_SMNP_INVENTORY, strerror(e)));
    if (e == ETIMEDOUT)
      say(log, cf_pkg_text("The command %s was unable to finish in %d seconds.\n", CF_SMNP_INVENTORY,
                           int(CF_SMNP_INVENTORY_WAIT_S)));
    errno = e;
    return -1;
  }
  int rc = 0;
  int last_errno = 0;
  for (int i = 0; i < count; i++) {
    if (out[i].status == 0) continue;
    cf_node* n = cf_lookup_node(c, uint32_t(out[i].node_id));
    const char* node = n != nullptr ? n->node.node_name : "?";
    const char* os = n != nullptr ? n->os_release : "";
    if (os[0] != '\0' && strncmp(os, "Windows", 7) != 0 && strncmp(os, "Linux", 5) != 0) {
      say(log, cf_pkg_text("%s %s found on node %s is not supported.\n", product, row->product, node));
      last_errno = out[i].status;
    } else {
      say(log, cf_pkg_text("%s not supported on OS %s on node, %s.\n", product, os, node));
      last_errno = EOPNOTSUPP;
    }
    rc = -1;
  }
  cf_free_cmd_output(&out, count);
  if (deferred) {
    errno = EINVAL;
    return -1;
  }
  if (rc != 0) errno = last_errno;
  return rc;
}
