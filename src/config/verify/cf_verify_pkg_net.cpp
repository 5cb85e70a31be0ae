// Package networks and services (see cf_verify.h).
//
// The monitored subnets of a package are checked against the cluster's
// subnets and, for a package that runs in the applied configuration,
// against the live status of each subnet on the nodes where it runs: the
// status entry of the subnet in each such node's status database (type 4
// IPv4 or 13 IPv6, named by the address text) and the node's address
// records of the interface that serves it now.  A down interconnect subnet
// is tolerated on one node of a running package; a subnet that moved to an
// interface of another subnet (a local switch) is tolerated when the
// package allows local LAN failover (an interconnect subnet once without).
//
// Services are checked against those of the applied package (changes a
// running or transitory package cannot take) and against every service of
// the new record (ids unique within the package, names unique in the
// cluster).
//
// Every finding is reported and the walk goes on; only a failure to reach
// the local cluster for the live checks ends a check at once.  The live
// reads go through cf_pkg_live_ops (a test seam).
//
// Cost: the names of the record's services are indexed once per
// verification run (once per call outside a run), so the name search is a
// lookup per service.  The local cluster is reached only for a running
// package that has subnets.
#include <arpa/inet.h>
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/cdb_direct.h"
#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/verify/cf_verify_private.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/core/passthru.h"
#include "utils/core/yo.h"

namespace {

constexpr int EXT = CL_LOG_EXTERNAL_ERROR;
constexpr int kNetType = 2, kNetSub = 7;      // Resource Parameters / Network
constexpr int kSvcType = 2, kSvcSub = 9;      // Resource Parameters / Service
constexpr int kNodeNet = 1, kNodeSubnet = 2;  // node Network / Subnet
constexpr uint32_t kPartial = 2;  // monitored_subnet_access (1 full)
constexpr uint32_t kEntryIPv4 = 4, kEntryIPv6 = 13;
constexpr int kNoEntry = 6013;
constexpr uint32_t kSubnetDown = 1;

// ---- live reads -------------------------------------------------------------

cf_pkg_live_ops live_ops{};

cl_com_handle* open_cluster(cl_clogh* log) { return cl_com_open_cluster(nullptr, nullptr, log); }
int get_status(cl_com_handle* nh, uint32_t type, const char* name, uint32_t* size, void** value) {
  return (live_ops.get_status != nullptr ? live_ops.get_status : cl_sdb_get_status)(nh, type, name, size, value);
}
int lookup_ip(cl_com_handle* clh, uint32_t node, uint32_t if_id, bconfig_ip* out, cl_clogh* log) {
  return (live_ops.lookup_ip != nullptr ? live_ops.lookup_ip : cdb_lookup_ip)(clh, node, if_id, out, log);
}
int lookup_ip6_list(cl_com_handle* clh, uint32_t node, uint32_t if_id, int* count, bconfig_ip6** out, cl_clogh* log) {
  return (live_ops.lookup_ip6_list != nullptr ? live_ops.lookup_ip6_list : cdb_lookup_ip6_list)(clh, node, if_id,
                                                                                                 count, out, log);
}

// Interface id and status from a status value (received from the node):
// false when it is no container or its global part is too short.
bool entry_fields(void* value, uint32_t size, uint32_t* net_id, uint32_t* status) {
  if (value == nullptr || pt_check_received(value, size) != 0 ||
      pt_get_global_size(value) < CF_SUBNET_ENTRY_STATUS + 4)
    return false;
  const auto* g = static_cast<const uint8_t*>(pt_get_global(value));
  if (g == nullptr) return false;
  *net_id = hm_get_be32(g + CF_SUBNET_ENTRY_NET_ID);
  *status = hm_get_be32(g + CF_SUBNET_ENTRY_STATUS);
  return true;
}

// One node's reading of a subnet's status entry.
enum class reading { none, error, status };
struct entry_reading {
  reading kind = reading::none;
  int error = 0;
  uint32_t net_id = 0, status = 0;
};

entry_reading read_entry(cl_com_handle* clh, const char* node, uint32_t type, const char* name, cl_clogh* log) {
  entry_reading r;
  cl_com_handle* nh = cl_com_open_node(clh, node, nullptr, log);
  if (nh == nullptr) {
    r.kind = reading::error;
    r.error = errno != 0 ? errno : ENOENT;
    return r;
  }
  uint32_t size = 0;
  void* value = nullptr;
  int rc = get_status(nh, type, name, &size, &value);
  if (rc != 0) {
    r.kind = reading::error;
    r.error = rc;
  } else if (entry_fields(value, size, &r.net_id, &r.status)) {
    r.kind = reading::status;
  } else {
    r.kind = reading::error;
    r.error = EPROTO;
  }
  cl_sdb_free_data(&value);
  cl_com_close_node(nh);
  return r;
}

// ---- helpers ------------------------------------------------------------------

std::string v4_text(uint32_t subnet_host) {
  uint32_t n = htonl(subnet_host);
  char buf[HM_ADDR_TEXT_MIN];
  if (hm_inet_ntop(AF_INET, &n, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

std::string v6_text(const unsigned char* subnet) {
  char buf[HM_ADDR_TEXT_MIN];
  if (hm_inet_ntop(AF_INET6, subnet, buf, sizeof buf) == nullptr) return "?";
  return buf;
}

void error(cl_clogh* log, pkg* p, const std::string& text, int type = kNetType, int sub = kNetSub) {
  cf_pkg_finding(log, EXT, 0, cf_pkg_errors(p), type, sub, text);
}

void node_finding(cl_clogh* log, int category, cf_node* n, bool warning, const std::string& text) {
  cf_pkg_finding(log, category, 0, n != nullptr ? (warning ? &n->warnings : &n->errors) : nullptr, kNodeNet,
                 kNodeSubnet, text);
}

const char* state_of(const pkg* old) { return pkg_state_to_string(old->flags); }

bool any_deleted(cl* c) {
  return cf_find<pkg>(c->pkgs, [](pkg* q) { return (q->flags & CF_PKG_DELETED) != 0; }) != nullptr;
}

// The names of a yo value: a string, or the strings of a list.
template <class F>
void each_name(yo* v, F f) {
  if (v == nullptr) return;
  if (yo_is_string(v)) {
    f(yo_string_get(v));
    return;
  }
  if (!yo_is_list(v)) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(v)); e != nullptr; e = cl_list2_next(e)) {
    yo* x = static_cast<yo*>(cl_list2_element_get_data(e));
    if (x != nullptr && yo_is_string(x)) f(yo_string_get(x));
  }
}

// The two families of the live check.
struct live_family {
  bool v6;
  uint32_t entry_type;
  const char* could_not;          // (subnet, package, node)
  const char* interconnect_down;  // (subnet, node, package, count)
};
const live_family kIPv4{false, kEntryIPv4,
                        "Could not get status of IPv4 subnet %s for package %s on node: %s. Please make sure that "
                        "the subnet is added to the cluster.\n",
                        "Interconnect subnet %s on node %s for package %s is down. Number of package instances "
                        "running: %d \n"};
const live_family kIPv6{true, kEntryIPv6,
                        "Could not get status of IPv6 subnet %s for package %s on node: %s. Please make sure that "
                        "the subnet is added to the cluster. \n",
                        "Interconnect Subnet %s on node %s for package %s is down. Number of package instances "
                        "running: %d \n"};

// Whether the interface that serves the subnet on the node (net_id) no
// longer carries an address of it: a local switch.
bool moved(const live_family& f, cl_com_handle* clh, uint32_t node, uint32_t net_id, const std::string& text,
           cl_clogh* log) {
  if (!f.v6) {
    bconfig_ip ip{};
    int lr = lookup_ip(clh, node, net_id, &ip, log);
    return lr == ENOENT || lr == 2 || (lr == 0 && ip.subnet != inet_addr(text.c_str()));
  }
  unsigned char subnet[16];
  if (inet_pton(AF_INET6, text.c_str(), subnet) != 1) return false;
  int count = 0;
  bconfig_ip6* list = nullptr;
  int lr = lookup_ip6_list(clh, node, net_id, &count, &list, log);
  bool gone = lr == ENOENT || lr == 2;
  if (lr == 0) {
    gone = true;
    for (int i = 0; i < count && gone; i++)
      if (memcmp(list[i].subnet, subnet, sizeof subnet) == 0) gone = false;
  }
  hm_free(list);
  return gone;
}

// The subnet (text) of p on the nodes where the applied package old_p
// runs: at most one down (or, without local LAN failover, switched)
// instance of an interconnect subnet is tolerated.  0 or -1.
int live_check(cl_com_handle* clh, cl* new_c, pkg* p, pkg* old_p, const std::string& text, bool interconnect,
               uint32_t access, const live_family& f, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  int rc = 0;
  int tolerated = 0;
  bool accept = true;
  for (cf_p_node* opn : cf_each<cf_p_node>(old_p->nodes)) {
    if (!(opn->flags & CF_PACKAGE_NODE_UP)) continue;  // the package runs there
    uint32_t id = ntohl(opn->node.node_id);
    cf_node* n = cf_lookup_node(new_c, id);
    if (n == nullptr) continue;
    const char* node = n->node.node_name;
    entry_reading r = read_entry(clh, node, f.entry_type, text.c_str(), log);
    if (r.kind == reading::error) {
      if (r.error == kNoEntry && access == kPartial) {
        cl_clog(log, CL_LOG_EVENT, 3, CL_MOD_CNF,
                "Node %s does not have access to subnet %s for package %s. Since monitored_subnet_access is set "
                "to partial, continue anyway...\n",
                node, text.c_str(), name);
      } else {
        error(log, p, cf_pkg_text(f.could_not, text.c_str(), name, node));
        rc = -1;
      }
      continue;
    }
    cl_clog(log, CL_LOG_ACTION, 5, CL_MOD_CNF, "Subnet %s on node %s for package %s is %d \n ", text.c_str(), node,
            name, static_cast<int>(r.status));
    if (r.status == kSubnetDown) {
      if (interconnect && tolerated == 0) {
        tolerated = 1;
        cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, f.interconnect_down, text.c_str(), node, name, tolerated);
      } else {
        accept = false;
      }
      if (!accept) {
        error(log, p, cf_pkg_text("Subnet %s on node %s for package %s is down. It cannot be configured to a "
                                  "running package \n",
                                  text.c_str(), node, name));
        rc = -1;
      }
      continue;
    }
    if (!moved(f, clh, id, r.net_id, text, log)) continue;
    const bool llf = (cf_pkg_cfg(p) & BCONFIG_PKG_LOCAL_LAN_FAILOVER) != 0;
    cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "pkg %s flags 0x%x new flags: 0x%x\n", name, old_p->flags,
            cf_pkg_cfg(p));
    if (f.v6 || llf)
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Local switch occured for %s on %s for %s \n", text.c_str(), node,
              name);
    if (llf) {
      if (f.v6) cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF, "Local switch is enabled for %s\n", name);
      continue;
    }
    if (interconnect && tolerated == 0) {
      tolerated++;
      cl_clog(log, CL_LOG_ACTION, 3, CL_MOD_CNF,
              "Package %s is not configured to local lan failover. \n There was a local switch for interconnect "
              "subnet %s on node %s. \nNumber of package instances running: %d \n",
              name, text.c_str(), node, tolerated);
    } else {
      accept = false;
    }
    if (!accept) {
      error(log, p, cf_pkg_text("Package %s is not configured to local lan failover. \n There was a local switch "
                                "for subnet %s on node %s\n",
                                name, text.c_str(), node));
      rc = -1;
    }
  }
  return rc;
}

// The local cluster for the live checks of a running package's subnets
// (needed: the package runs and has subnets of the family).  0, *clh null
// when not needed; -1 with errno EINVAL when the cluster cannot be reached
// (reported).
int open_live(bool needed, cl_com_handle** clh, cl_clogh* log) {
  *clh = nullptr;
  if (!needed) return 0;
  *clh = open_cluster(log);
  if (*clh != nullptr) return 0;
  std::string text = cf_pkg_text("Unable to connect to the local cluster: %s \n", strerror(errno));
  cl_clog(log, EXT, 0, CL_MOD_CNF, "%s", text.c_str());
  if (zoption) cf_populate_cmd_misc_error(text.c_str());
  errno = EINVAL;
  return -1;
}

// A node (id) of p that has no interface on the subnet (text): with full
// access an error on the node (-1); with partial access a warning on it
// when warn holds (0).
int no_access(cl* new_c, pkg* p, uint32_t id, const std::string& text, uint32_t access, bool warn, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  cf_node* n = cf_lookup_node(new_c, id);
  if (access != kPartial) {
    if (n != nullptr)
      node_finding(log, EXT, n, false,
                   cf_pkg_text("Error: Node %s does not have access to subnet %s for package %s\n", n->node.node_name,
                               text.c_str(), name));
    return -1;
  }
  if (n != nullptr && warn)
    node_finding(log, CL_LOG_EVENT, n, true,
                 cf_pkg_text("Warning: Node %s does not have access to subnet %s for package %s. Since "
                             "monitored_subnet_access is set to partial, continue anyway...\n",
                             n->node.node_name, text.c_str(), name));
  return 0;
}

}  // namespace

void cf_set_pkg_live_ops(const cf_pkg_live_ops* ops) { live_ops = ops != nullptr ? *ops : cf_pkg_live_ops{}; }

int verify_v4subnets(cl* new_c, cl*, pkg* p, pkg* old_p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  // A node without access to a partial-access IPv4 subnet is warned of only
  // for a new or changed package while no package is being deleted.
  const bool warn = !any_deleted(new_c) && cf_pkg_added_or_changed(p);
  const bool live = old_p != nullptr && (old_p->flags & CF_PKG_UP);
  cl_com_handle* clh = nullptr;
  if (open_live(live && p->subnets.count > 0, &clh, log) != 0) return -1;
  int rc = 0;
  for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets)) {
    const uint32_t subnet = ntohl(s->subnet.subnet);
    const std::string text = v4_text(subnet);
    const bool interconnect = s->subnet.cluster_interconnect != 0;
    const uint32_t access = ntohl(s->subnet.access);
    cf_p_subnet* os = old_p != nullptr ? cf_lookup_p_subnet(old_p, subnet) : nullptr;
    if (old_p != nullptr && os == nullptr) {
      if (cf_pkg_transitory(old_p)) {
        error(log, p, cf_pkg_text("ERROR: Adding subnet %s to package %s is not allowed while the package is in "
                                  "transitory state: %s\n",
                                  text.c_str(), name, state_of(old_p)));
        rc = -1;
      }
      if (!cf_pkg_is_down(old_p) && interconnect) {
        error(log, p, cf_pkg_text("ERROR: Adding interconnect subnet %s to package %s is not allowed while the "
                                  "package is not in down state\n",
                                  text.c_str(), name));
        rc = -1;
      }
    }
    if (os != nullptr && (os->subnet.cluster_interconnect != 0) != interconnect && !cf_pkg_is_down(old_p)) {
      error(log, p, cf_pkg_text("Modifying interconnect subnet %s of the package %s is not allowed while the "
                                "package is not in down state\n",
                                text.c_str(), name));
      rc = -1;
    }
    cf_sub_net* cs = cf_lookup_sub_net(new_c, subnet);
    if (cs == nullptr) {
      error(log, p, cf_pkg_text("Invalid subnet %s in package %s\n", text.c_str(), name));
      rc = -1;
      continue;
    }
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      uint32_t id = ntohl(pn->node.node_id);
      if (cf_lookup_sub_netd_by_node(cs, id) == nullptr && no_access(new_c, p, id, text, access, warn, log) != 0) rc = -1;
    }
    if (access == kPartial && cf_verify_subnet_configured_on_node(p, cs, log) != 0) {
      error(log, p, cf_pkg_text("Error: None of the nodes have access to subnet %s for package %s.\n", text.c_str(),
                                name));
      rc = -1;
    }
    if (live && live_check(clh, new_c, p, old_p, text, interconnect, access, kIPv4, log) != 0) rc = -1;
  }
  if (clh != nullptr) cl_com_close_cluster(clh);
  if (old_p != nullptr) {
    for (cf_p_subnet* os : cf_each<cf_p_subnet>(old_p->subnets)) {
      uint32_t subnet = ntohl(os->subnet.subnet);
      if (cf_lookup_p_subnet(p, subnet) != nullptr) continue;
      std::string text = v4_text(subnet);
      if (cf_pkg_transitory(old_p)) {
        error(log, p, cf_pkg_text("ERROR: Deleting subnet %s from package %s is not allowed while the package is in "
                                  "transitory state: %s\n",
                                  text.c_str(), name, state_of(old_p)));
        rc = -1;
      }
      if (!cf_pkg_is_down(old_p) && os->subnet.cluster_interconnect != 0) {
        error(log, p, cf_pkg_text("ERROR: Deleting interconnect subnet %s from package %s is not allowed when the "
                                  "package is not in down state\n",
                                  text.c_str(), name));
        rc = -1;
      }
    }
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_v6subnets(cl* new_c, cl*, pkg* p, pkg* old_p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  const bool live = old_p != nullptr && (old_p->flags & CF_PKG_UP);
  cl_com_handle* clh = nullptr;
  if (open_live(live && p->subnet6s.count > 0, &clh, log) != 0) return -1;
  int rc = 0;
  for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s)) {
    const std::string text = v6_text(s->subnet);
    const bool interconnect = s->cluster_interconnect != 0;
    const uint32_t access = ntohl(s->access);
    if (old_p != nullptr && cf_lookup_p_subnet6(old_p, s->subnet) == nullptr && cf_pkg_transitory(old_p)) {
      error(log, p, cf_pkg_text("ERROR: Adding subnet %s to package %s is not allowed while the package is in "
                                "transitory state: %s\n",
                                text.c_str(), name, state_of(old_p)));
      rc = -1;
    }
    cf_sub_net6* cs = cf_lookup_sub_net6(new_c, s->subnet);
    if (cs == nullptr) {
      error(log, p, cf_pkg_text("Invalid subnet %s in package %s\n", text.c_str(), name));
      rc = -1;
      continue;
    }
    for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) {
      uint32_t id = ntohl(pn->node.node_id);
      if (cf_lookup_sub_net6_d_by_node(cs, id) == nullptr && no_access(new_c, p, id, text, access, true, log) != 0) rc = -1;
    }
    if (access == kPartial && cf_verify_subnet6_configured_on_node(p, cs, log) != 0) {
      error(log, p, cf_pkg_text("Error: None of the nodes have access to subnet6 %s for package %s.\n", text.c_str(),
                                name));
      rc = -1;
    }
    if (live && live_check(clh, new_c, p, old_p, text, interconnect, access, kIPv6, log) != 0) rc = -1;
  }
  if (clh != nullptr) cl_com_close_cluster(clh);
  if (rc == 0 && cf_verify_pkg_node_has_subnet(new_c, p, log) != 0) rc = -1;
  if (old_p != nullptr) {
    for (cf_p_subnet6* os : cf_each<cf_p_subnet6>(old_p->subnet6s)) {
      if (cf_lookup_p_subnet6(p, os->subnet) != nullptr || !cf_pkg_transitory(old_p)) continue;
      error(log, p, cf_pkg_text("ERROR: Deleting IPv6 subnet %s from package %s is not allowed while the package is "
                                "in transitory state: %s\n",
                                v6_text(os->subnet).c_str(), name, state_of(old_p)));
      rc = -1;
    }
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

namespace {

std::string_view service_name(const cf_p_service* s) {
  return std::string_view(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
}

// The services of a record by name, in record order.
struct service_index {
  cl* c = nullptr;
  std::unordered_map<std::string_view, std::vector<std::pair<pkg*, cf_p_service*>>> by_name;
  explicit service_index(cl* record) : c(record) {
    for (pkg* q : cf_each<pkg>(c->pkgs))
      for (cf_p_service* s : cf_each<cf_p_service>(q->services)) by_name[service_name(s)].emplace_back(q, s);
  }
};

// The index of the verification run in progress (its services do not
// change while it runs), or none.
thread_local service_index* run_index = nullptr;

}  // namespace

void cf_pkg_service_index_begin(cl* c) {
  delete run_index;
  run_index = new service_index(c);
}

void cf_pkg_service_index_end() {
  delete run_index;
  run_index = nullptr;
}

int verify_services(cl* new_c, cl* old_c, pkg* p, pkg* old_p, cl_clogh* log) {
  const char* name = p->pkg.pkg_name;
  const bool old_modular = old_p != nullptr && (cf_pkg_cfg(old_p) & BCONFIG_PKG_MODULAR);
  int rc = 0;
  std::unique_ptr<service_index> own;
  if (run_index == nullptr || run_index->c != new_c) own = std::make_unique<service_index>(new_c);
  const service_index& index = own != nullptr ? *own : *run_index;
  std::vector<cf_p_service*> mine;
  for (cf_p_service* s : cf_each<cf_p_service>(p->services)) mine.push_back(s);
  for (size_t i = 0; i < mine.size(); i++) {
    cf_p_service* s = mine[i];
    std::string sname(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
    if (cf_private_check_valid_name(sname.c_str(), "service name", 0, log) != 0) {
      rc = -1;
      continue;
    }
    const uint32_t new_limit = ntohl(s->service.spare_52);
    cf_p_service* os = old_p != nullptr ? cf_lookup_p_service(old_p, s->service.service_id) : nullptr;
    if (os != nullptr) {
      if (os->service.flags != s->service.flags && cf_pkg_transitory(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Changing package %s service %s Failfast option is not allowed while the package is "
                          "in transitory state: %s\n",
                          name, sname.c_str(), state_of(old_p)),
              kSvcType, kSvcSub);
        rc = -1;
      }
      if (old_modular && new_limit != CF_RESTART_UNLIMITED && new_limit != CF_RESTART_UNKNOWN) {
        for (cf_noded* nd : cf_each<cf_noded>(os->nodeds)) {
          cf_node* n = old_c != nullptr ? cf_lookup_node(old_c, nd->node_id) : nullptr;
          if (n == nullptr || new_limit >= nd->word2) continue;
          error(log, p,
                cf_pkg_text("ERROR: Changing service restart limit for service %s in package %s from (%d) to value "
                            "less than current service restart count value (%d) on %s is not allowed \nUse hxpkgset "
                            "-R -s %s %s to reset the restart count value \n",
                            sname.c_str(), name, static_cast<int>(ntohl(os->service.spare_52)),
                            static_cast<int>(nd->word2), n->node.node_name, sname.c_str(), name),
                kSvcType, kSvcSub);
          rc = -1;
        }
      }
      if (os->service.halt_timeout != s->service.halt_timeout && cf_pkg_transitory(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Changing package %s service %s service timeout value is not allowed while the "
                          "package is in transitory state: %s\n",
                          name, sname.c_str(), state_of(old_p)),
              kSvcType, kSvcSub);
        rc = -1;
      }
    } else if (old_p != nullptr) {
      if (old_modular && cf_pkg_transitory(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Adding service %s to package %s is not allowed while the package is in transitory "
                          "state: %s\n",
                          sname.c_str(), name, state_of(old_p)),
              kSvcType, kSvcSub);
        rc = -1;
      } else if (!old_modular && !cf_pkg_is_down(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Adding service %s to legacy style package %s is not allowed while the package is "
                          "not down\n",
                          sname.c_str(), name),
              kSvcType, kSvcSub);
        rc = -1;
      }
    }
    for (cf_p_service* s2 : mine)
      if (s2 != s && s2->service.service_id == s->service.service_id) {
        error(log, p, cf_pkg_text("Two services with same ID: %d\n", static_cast<int>(ntohl(s->service.service_id))),
              kSvcType, kSvcSub);
        rc = -1;
      }
    auto same = index.by_name.find(service_name(s));
    if (same != index.by_name.end())
      for (const auto& [holder, s2] : same->second) {
        if (s2 == s) continue;
        cf_pkg_finding(log, EXT, 0, cf_pkg_errors(holder), kSvcType, kSvcSub,
                       cf_pkg_text("Two services with same name: %s\n", sname.c_str()));
        rc = -1;
      }
  }
  if (old_p != nullptr) {
    for (cf_p_service* os : cf_each<cf_p_service>(old_p->services)) {
      if (cf_lookup_p_service(p, os->service.service_id) != nullptr) continue;
      std::string sname(os->service.service_name, strnlen(os->service.service_name, sizeof os->service.service_name));
      if (old_modular && cf_pkg_transitory(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Deleting service %s from package %s is not allowed while the package is in "
                          "transitory state: %s\n",
                          sname.c_str(), name, state_of(old_p)),
              kSvcType, kSvcSub);
        rc = -1;
      } else if (!old_modular && !cf_pkg_is_down(old_p)) {
        error(log, p,
              cf_pkg_text("ERROR: Deleting service %s from legacy style package %s is not allowed when the package "
                          "is not down\n",
                          sname.c_str(), name),
              kSvcType, kSvcSub);
        rc = -1;
      }
    }
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}

int verify_ip_subnet_nodes(cl* c, pkg* p, cl_clogh* log) {
  if (!(cf_pkg_cfg(p) & BCONFIG_PKG_MODULAR) || p->attributes == nullptr) return 0;
  yo* subnets = yo_map_get(p->attributes, "ip_subnet");
  if (subnets == nullptr || !yo_is_list(subnets)) return 0;
  int rc = 0;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(subnets)); e != nullptr; e = cl_list2_next(e)) {
    yo* entry = static_cast<yo*>(cl_list2_element_get_data(e));
    if (entry == nullptr || !yo_is_map(entry)) continue;
    each_name(yo_map_get(entry, "ip_subnet_node"), [&](const char* node) {
      cf_node* n = cf_lookup_node_by_name(c, node);
      if (n == nullptr) {
        cl_clog(log, EXT, 0, CL_MOD_CNF, "Error: Node %s is not part of the cluster.\n", node);
        rc = -1;
      } else if (cf_lookup_p_node(p, ntohl(n->node.node_id)) == nullptr) {
        cl_clog(log, EXT, 0, CL_MOD_CNF,
                "Error: Node %s should not be defined as a ip_subnet_node as it is not a package node.\n", node);
        rc = -1;
      }
    });
  }
  if (rc != 0) errno = EINVAL;
  return rc;
}
