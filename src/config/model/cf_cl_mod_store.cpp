// Changing the stored configuration of a running cluster: only the
// difference between the record and the previous configuration (the
// cached record of the same name) joins the transaction.  See cf_store.h.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_reloc_check.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_trans_lock.h"
#include "config/model/cf_yo_text.h"

namespace {

#define CNF CL_MOD_CNF

// Error record types and subtypes of this writer.
constexpr int kNetInterfaceSubtype = 2;
constexpr int kNodeNetworkType = 1;

std::string text(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }
std::string node_name(const cf_node* n) { return text(n->node.node_name, sizeof n->node.node_name); }
std::string cluster_name(const cl* c) { return text(c->cluster.cluster_name, sizeof c->cluster.cluster_name); }
const char* suffix(const cl* c) { return c->log_suffix != nullptr ? c->log_suffix : ""; }
std::string name_of(const cl_config_object* co) {
  const char* n = cl_config_get_name(co);
  return n != nullptr ? n : "";
}
std::string last_element(const std::string& p) {
  size_t i = p.rfind('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

using cf_store_detail::encoded;

// The value text of a stored bconfig_weight.
std::string stored_weight_text(const cl_config_object* co) {
  bconfig_weight w{};
  const void* v = cl_config_get_value(co);
  int n = cl_config_get_value_size(co);
  if (v == nullptr || n <= 0) return "";
  decode_bconfig_weight(&w, v, static_cast<size_t>(n));
  return text(w.value, sizeof w.value);
}

struct WeightTexts {
  std::string container;
  const char *lookup_failed, *none_db, *none_all, *update_failed, *delete_failed;
};

// One reconciliation of weights (weight defaults or a node's capacities)
// with the children of their container.
template <class Modifying, class Adding, class Deleting, class Add, class AddFailed>
int reconcile_weights(cl_list& elements, const WeightTexts& t, const std::string& arg, Modifying modifying, Adding adding,
                      Deleting deleting, Add add, AddFailed add_failed, cl_config_handle* h, cl_clogh* log) {
  cl_config_object_set* kids = cl_config_justkids_lookup(h, t.container.c_str(), log);
  if (kids == nullptr) {
    if (errno != ENOENT && errno != CDB_E_NO_KIDS) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, t.lookup_failed, arg.c_str());
      return -1;
    }
    cl_clog(log, CL_LOG_ACTION, 3, CNF, t.none_db, arg.c_str());
    if (elements.first == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, t.none_all, arg.c_str());
      return 0;
    }
  }
  struct Guard {
    cl_config_object_set* s;
    ~Guard() {
      if (s != nullptr) cl_config_destroy_object_set(s);
    }
  } guard{kids};
  for (cf_weight* w : cf_each<cf_weight>(elements)) {
    std::string wn = w->name != nullptr ? w->name : "";
    cl_config_object* match = nullptr;
    for (cl_config_object* k = kids != nullptr ? cl_config_first_object(kids) : nullptr; k != nullptr && match == nullptr;
         k = cl_config_next_object(k))
      if (last_element(name_of(k)) == wn) match = k;
    if (match != nullptr) {
      std::string old = stored_weight_text(match), now = text(w->weight.value, sizeof w->weight.value);
      if (old == now) continue;
      modifying(wn, old, now);
      auto v = encoded(w->weight, encode_bconfig_weight);
      if (cf_update_object(v.data(), static_cast<int>(v.size()), match, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, t.update_failed, wn.c_str(), arg.c_str());
        return -1;
      }
      continue;
    }
    adding(wn);
    if (add(w) != 0) {
      add_failed(wn, strerror(errno));
      return -1;
    }
  }
  while (kids != nullptr) {
    cl_config_object* k = cl_config_first_object(kids);
    if (k == nullptr) break;
    cl_config_remove_object(kids, k);
    std::string kn = last_element(name_of(k));
    if (cf_find<cf_weight>(elements, [&](cf_weight* w) { return w->name != nullptr && kn == w->name; }) != nullptr) {
      cl_config_destroy_object(k);
      continue;
    }
    deleting(kn);
    if (cf_delete_object(k, h, log) != 0) {
      cl_config_destroy_object(k);
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, t.delete_failed, kn.c_str(), arg.c_str());
      return -1;
    }
  }
  return 0;
}

const char* shown(const std::string& v) { return v == "-1" ? "infinite" : v.c_str(); }

}  // namespace

int cf_mod_cl_weight_defaults(cl* c, cl_config_handle* h, cl_clogh* log) {
  WeightTexts t{"/cluster/weight_defaults",
                "Failed to lookup weight_default objects in configuration database. path=%s\n",
                "No weight defaults specified in the configuration database. path=%s\n",
                "No weight defaults specified in the ASCII file or cdb\n",
                "Failed to update weight_default %s in CDB.\n",
                "Failed to delete weight_default %s from configuration\n"};
  return reconcile_weights(
      c->weight_defaults, t, t.container,
      [&](const std::string& n, const std::string& o, const std::string& v) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Modifying the parameters for weight_default %s (%s)from %s to %s\n", n.c_str(),
                n.c_str(), o.c_str(), v.c_str());
      },
      [&](const std::string& n) {
        cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_mod_cl_weight_defaults:Adding the weight_default %s\n", n.c_str());
      },
      [&](const std::string& n) { cl_clog(log, CL_LOG_ACTION, 0, CNF, "Deleting weight_default %s from cluster\n", n.c_str()); },
      [&](cf_weight* w) { return cf_add_a_cl_weight_default(c, w, h, log); },
      [&](const std::string& n, const char* e) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add weight_default %s to configuration due to error:%s\n",
                n.c_str(), e);
        if (zoption)
          cf_add_error_warning(&c->errors, CF_CL_ERR_RESOURCE, CF_CL_ERR_SUB_CAPACITY,
                               "Failed to add weight_default %s to configuration due to error:%s\n", n.c_str(), e);
      },
      h, log);
}

int cf_mod_cl_node_capacities(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  std::string nn = node_name(n);
  WeightTexts t{"/nodes/" + nn + "/capacities",
                "Failed to lookup capacity objects for %s in configuration database.\n",
                "No capacities specified in the configuration database for node %s.\n",
                "No capacities specified in the ASCII file or cdb for node %s.\n",
                "Failed to update capacity %s for node %s in CDB.\n",
                "Failed to delete capacity %s from node %s configuration\n"};
  return reconcile_weights(
      n->capacities, t, nn,
      [&](const std::string& w, const std::string& o, const std::string& v) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Modifying the parameters for capacity %s in node %s from %s to %s\n", w.c_str(),
                nn.c_str(), shown(o), shown(v));
      },
      [&](const std::string& w) {
        cl_clog(log, CL_LOG_ACTION, 2, CNF, "cf_mod_cl_node_capacities:Adding the capacity %s to node %s\n", w.c_str(),
                nn.c_str());
      },
      [&](const std::string& w) {
        cl_clog(log, CL_LOG_ACTION, 0, CNF, "Deleting capacity %s from node %s\n", w.c_str(), nn.c_str());
      },
      [&](cf_weight* w) { return cf_add_a_node_capacity(n, w, h, log); },
      [&](const std::string& w, const char* e) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add capacity %s to node  %s configuration due to error:%s\n",
                w.c_str(), nn.c_str(), e);
        if (zoption)
          cf_add_error_warning(&n->errors, CF_CL_ERR_RESOURCE, CF_CL_ERR_SUB_CAPACITY,
                               "Failed to add capacity %s to node  %s configuration due to error:%s\n", w.c_str(), nn.c_str(),
                               e);
      },
      h, log);
}

int cf_update_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  std::string path = "/nodes/" + node_name(n);
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(path.c_str(), h, &co, log);
  if (rc != 0 || co == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup object %s in CDB\n", path.c_str());
    return -1;
  }
  auto v = encoded(n->node, encode_bconfig_node);
  if (cf_update_object(v.data(), static_cast<int>(v.size()), co, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to upddate object %s in CDB\n", path.c_str());
    cl_config_destroy_object(co);
    return -1;
  }
  cl_config_destroy_object(n->node_object);
  n->node_object = co;
  return 0;
}

int cf_pre_del_cl_node_check(cl* c, cf_node* n, cl_clogh* log) {
  std::string name = cluster_name(c), nn = node_name(n);
  cl* cached = cf_private_lookup_cache_cl(&cdb_cache, name.c_str());
  if (cached == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Unable to find cl in cdb_cache\n");
    return -1;
  }
  if (cf_pre_del_refresh_func == nullptr || cf_pre_del_refresh_func(cached, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to get cluster node information\n");
    return -1;
  }
  cf_node* cn = cf_lookup_node_by_name(cached, nn.c_str());
  if (cn != nullptr && (cn->flags & CF_NODE_CLUSTER_RUNNING) != 0) {
    cl_clog(log, CL_LOG_ACTION, 0, CNF,
            "Can't delete node %s from the cluster since node %s is still an active member of the cluster %s\n", nn.c_str(),
            nn.c_str(), name.c_str());
    return -1;
  }
  uint32_t id = ntohl(n->node.node_id);
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (cf_lookup_p_node(p, id) == nullptr) continue;
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "Can't delete node %s since package %s is configured to run on the node\n", nn.c_str(),
            text(p->pkg.pkg_name, sizeof p->pkg.pkg_name).c_str());
    return -1;
  }
  return 0;
}

int mod_acps_in_config(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log) {
  std::string name = cluster_name(c);
  std::set<cf_acp*> both;
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) {
    std::string host = text(a->acp.host, sizeof a->acp.host);
    if (cf_lookup_cl_acp_by_name(previous, host.c_str()) != nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Modifying access policy for user host %s to cluster %s.\n", host.c_str(),
              name.c_str());
      both.insert(a);
      if (cf_mod_acp_users(c, a, CDB_CLUSTER_OBJECT_NAME, name.c_str(), h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update access policy for user host %s to cluster %s.\n",
                host.c_str(), name.c_str());
        return -1;
      }
    } else {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding access policy for user host %s to cluster %s.\n", host.c_str(), name.c_str());
      if (cf_add_a_acp(c, a, CDB_CLUSTER_OBJECT_NAME, name.c_str(), h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add access policy for user host %s to cluster %s.\n",
                host.c_str(), name.c_str());
        return -1;
      }
    }
  }
  for (cf_acp* pa : cf_each<cf_acp>(previous->acps)) {
    std::string host = text(pa->acp.host, sizeof pa->acp.host);
    cf_acp* a = cf_lookup_cl_acp_by_name(c, host.c_str());
    if (a == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting access policy for user host %s from cluster %s.\n", host.c_str(),
              name.c_str());
      if (cf_delete_a_acp(("/acps/" + host).c_str(), h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete access policy for user host %s from configuration CDB file\n",
                host.c_str());
        return -1;
      }
      cf_cluster_log_add(c, "Deleted all access policies for host %s from cluster %s. %s\n", host.c_str(), name.c_str(),
                         suffix(c));
      continue;
    }
    if (both.count(a) != 0 && cf_delete_acp_users(c, a, CDB_CLUSTER_OBJECT_NAME, name.c_str(), h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to delete access policy users for user host %s from cluster %s\n",
              host.c_str(), name.c_str());
      if (zoption)
        cf_add_error_warning(&c->errors, CF_CL_ERR_SECURITY, CF_CL_ERR_SUB_ACP,
                             "Failed to delete access policy users for user host %s from cluster %s\n", host.c_str(),
                             name.c_str());
      return -1;
    }
  }
  return 0;
}

namespace {

// Step 9c/9d for a node that both configurations have.  *relink is set when
// an interface was added.
int mod_node_nets(cl* c, cl* previous, cf_node* n, cf_node* pn, bool* relink, cl_config_handle* h, cl_clogh* log) {
  std::string nn = node_name(n);
  for (cf_net* e : cf_each<cf_net>(n->nets)) {
    uint32_t id = ntohl(e->net.if_id);
    cf_net* pe = cf_lookup_net(pn, id);
    std::string ifn = text(e->net.if_name, sizeof e->net.if_name);
    if (pe != nullptr) {
      if (ntohl(pe->net.subnet) != ntohl(e->net.subnet)) {
        std::string change = cf_yo_dotted(pe->net.subnet) + " to " + cf_yo_dotted(e->net.subnet);
        const char* fmt =
            "The subnet for interface %s on existing node %s has been changed from %s\nChanging the subnet on an interface "
            "that is configured in Hexmoor is not supported when the cluster is up\nUse ifconfig or ip to reconfigure the "
            "old subnet or halt the cluster and re-apply the configuration to use the new subnet\n";
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, fmt, ifn.c_str(), nn.c_str(), change.c_str());
        if (zoption)
          cf_add_error_warning(&n->errors, kNodeNetworkType, kNetInterfaceSubtype, fmt, ifn.c_str(), nn.c_str(),
                               change.c_str());
        return -1;
      }
      uint32_t len = std::min<uint32_t>(ntohl(e->net.mac_addr_length), sizeof e->net.hw_addr);
      bool hw = memcmp(pe->net.hw_addr, e->net.hw_addr, len) != 0;
      bool flags = pe->flags != e->flags || pe->net.route_id != e->net.route_id;
      auto failed = [&]() {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update %s on node %s to the CDB.\n", ifn.c_str(), nn.c_str());
        return -1;
      };
      if (hw || flags) {
        auto lan = cf_lan_value(e);
        if (pe->lan_object == nullptr || cf_update_object(lan.data(), static_cast<int>(lan.size()), pe->lan_object, h, log) != 0)
          return failed();
        if (flags) {
          auto ip = cf_ip_value(e);
          if (pe->ip_object == nullptr || cf_update_object(ip.data(), static_cast<int>(ip.size()), pe->ip_object, h, log) != 0)
            return failed();
        }
      }
      for (cf_ip6* a : cf_each<cf_ip6>(e->ip6s)) {
        cf_ip6* pa = cf_lookup_ip6(pe, a->addr);
        if (pa == nullptr || pa->addr_flags == a->addr_flags) continue;
        auto b = cf_ip6_value(e, a);
        if (pa->ip6_object == nullptr || cf_update_object(b.data(), static_cast<int>(b.size()), pa->ip6_object, h, log) != 0)
          return failed();
      }
      continue;
    }
    if (id == 0) continue;
    *relink = true;
    if (cf_mod_a_cl_node_net(c, n, e, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to create objects of a subnet node %s\n", nn.c_str());
      if (zoption)
        cf_add_error_warning(&n->errors, kNodeNetworkType, kNetInterfaceSubtype, "Failed to create objects of a subnet node %s\n",
                             nn.c_str());
      return -1;
    }
  }
  for (cf_net* pe : cf_each<cf_net>(pn->nets)) {
    if (cf_lookup_net(n, ntohl(pe->net.if_id)) != nullptr) continue;
    bool refused = false;
    if (pe->net.subnet != 0 && check_reloc_ipv4_in_sdb(pn, pe, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Package relocatable IPv4 address(es) present on node %s\n", nn.c_str());
      refused = true;
    }
    if (pe->ip6s.first != nullptr && check_reloc_ipv6_in_sdb(pn, pe, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Package relocatable IPv6 address(es) present on node %s\n", nn.c_str());
      refused = true;
    }
    if (refused) return -1;
    if (cf_del_a_cl_node_net(previous, pn, pe, h, log) != 0) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to delete objects of an IP subnet node %s\n", nn.c_str());
      return -1;
    }
  }
  return 0;
}

bool kept(cl* c, const std::string& name) {
  cf_node* n = cf_lookup_node_by_name(c, name.c_str());
  return n != nullptr && (n->flags & CF_NODE_ID_FROM_FILE) != 0;
}

}  // namespace

int cf_mod_cl_in_config(cl* c, cl_config_handle* h, cl_clogh* log) {
  std::string name = cluster_name(c);
  cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Modifying the cluster configuration for cluster %s\n", name.c_str());
  cl* previous = cf_private_lookup_cache_cl(&cdb_cache, name.c_str());
  if (previous == nullptr) {
    const char* t = "Failed to get previously configured cluster information\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
    if (zoption) cf_add_error_warning(&c->errors, CF_CL_ERR_MISC, CF_CL_ERR_SUB_MISC, "%s", t);
    return -1;
  }
  int rc = cf_store_detail::rewrite_cluster_object(c, h, log);
  if (rc != 0) return rc;
  if ((rc = mod_yaml_config(c, h, log)) != 0) return rc;
  if ((rc = cf_handle_yaml_genres(c, h, log)) != 0) return rc;
  if (cf_mod_cl_weight_defaults(c, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to modify/add package weight default info into CDB.\n");
    return -1;
  }
  for (int six = 0; six < 2; six++) {
    if ((six ? cf_update_subnet6_ip6_obj_ptr(c, h, log) : cf_update_subnet_ip_obj_ptr(c, h, log)) != 0) {
      const char* t = six ? "Failed to get previously configured cluster's IPv6 subnet information\n"
                          : "Failed to get previously configured cluster's IPv4 subnet information\n";
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
      if (zoption) cf_add_error_warning(&c->errors, CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, "%s", t);
      return -1;
    }
  }
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    std::string dotted = cf_yo_dotted(htonl(s->subnet));
    cf_sub_net* ps = cf_lookup_sub_net(previous, s->subnet);
    if (ps == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding new IPv4 subnet %s in cdb.\n", dotted.c_str());
      if (cf_add_a_cl_sub_net(s, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add new IPv4 subnet %s to cdb.\n", dotted.c_str());
        return -1;
      }
      continue;
    }
    if (ps->flags != s->flags) {
      if (s->subnet_object == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to lookup %s in configuration database(%s)\n",
                ("/networks/ip/subnets/" + dotted).c_str(), strerror(ENOENT));
        return -1;
      }
      std::string path = name_of(s->subnet_object);
      cl_config_object* so = nullptr;
      int lr = cf_config_lookup(path.c_str(), h, &so, log);
      if (lr != 0 || so == nullptr) {
        cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to lookup %s in configuration database(%s)\n", path.c_str(),
                strerror(lr == 0 || lr == ENOENT ? ENOENT : errno));
        return -1;
      }
      auto b = cf_sub_net_value(s);
      if (cf_update_object(b.data(), static_cast<int>(b.size()), so, h, log) != 0) {
        cl_config_destroy_object(so);
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to update subnet flags for %s in the configuration database.\n",
                dotted.c_str());
        return -1;
      }
      cl_config_destroy_object(s->subnet_object);
      s->subnet_object = so;
    }
    for (cf_polling_target* t : cf_each<cf_polling_target>(s->polling_targets))
      if (cf_lookup_polling_target(ps, t->addr) == nullptr && cf_add_a_cl_polling_target(s, t, h, log) != 0) return -1;
  }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    std::string addr = cf_yo_addr6(s->subnet);
    cf_sub_net6* ps = cf_lookup_sub_net6(previous, s->subnet);
    if (ps == nullptr) {
      cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding new IPv6 subnet %s in cdb.\n", addr.c_str());
      if (cf_add_a_cl_sub_net6(s, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add new IPv6 subnet %s to cdb.\n", addr.c_str());
        return -1;
      }
      continue;
    }
    if (ps->flags != s->flags) {
      auto b = cf_sub_net6_value(s);
      if (s->subnet6_object == nullptr || cf_update_object(b.data(), static_cast<int>(b.size()), s->subnet6_object, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CL_MOD_UNK, "Failed to update subnet flags for %s in the configuration database.\n",
                addr.c_str());
        return -1;
      }
    }
    for (cf_polling_target6* t : cf_each<cf_polling_target6>(s->polling_targets))
      if (cf_lookup_polling_target6(ps, t->addr) == nullptr && cf_add_a_cl_polling_target6(s, t, h, log) != 0) return -1;
  }
  bool relink = false;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    std::string nn = node_name(n);
    cf_node* pn = cf_lookup_node_by_name(previous, nn.c_str());
    // A stored node without its file id is deleted below; updating it
    // first would put an update and a delete of one path in the
    // transaction, which the database refuses.
    if (pn != nullptr && !kept(c, nn)) continue;
    if (pn != nullptr) {
      if (cf_update_a_cl_node(n, h, log) != 0)
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to update node %s to cluster %s.\n", nn.c_str(), name.c_str());
      if (cf_mod_cl_node_capacities(n, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to modify/add capacites info for cluster node into CDB.\n");
        return -1;
      }
      if (mod_node_nets(c, previous, n, pn, &relink, h, log) != 0) return -1;
      continue;
    }
    relink = true;
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "Adding node %s to cluster %s\n", nn.c_str(), name.c_str());
    if (cf_add_a_cl_node(n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add node %s to cluster %s.\n", nn.c_str(), name.c_str());
      return -1;
    }
    if (cf_add_cl_node_capacities(n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add capacites info for cluster node into CDB.\n");
      return -1;
    }
    if (cf_add_cl_node_nets(c, n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add network info for cluster node into CDB.\n");
      return -1;
    }
    cf_cluster_log_add(c, "Added node %s to cluster %s. %s\n", nn.c_str(), name.c_str(), suffix(c));
  }
  if (relink) {
    for (cf_node* n : cf_each<cf_node>(c->nodes)) {
      if (cf_lookup_node_by_name(previous, node_name(n).c_str()) != nullptr && !kept(c, node_name(n))) continue;
      if (cf_node_network_peers_setup(c, n, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to modify peer links for dlpi/ip level for existing node %s.\n",
                node_name(n).c_str());
        return -1;
      }
    }
  }
  std::string pname = cluster_name(previous);
  for (cf_node* pn : cf_each<cf_node>(previous->nodes)) {
    std::string nn = node_name(pn);
    if (kept(c, nn)) continue;
    cl_clog(log, CL_LOG_ACTION, 0, CNF, "Deleting node %s from cluster %s\n", nn.c_str(), name.c_str());
    if (cf_pre_del_cl_node_check(c, pn, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF,
              "Pre-deletion checking on the cluster node %s failed due to some dependencies on the node. ", nn.c_str());
      return -1;
    }
    bool ok = pn->node_object != nullptr && cl_config_delete_all(h, pn->node_object, log) == 0;
    if (!ok) {
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to delete node %s from cluster %s\n", nn.c_str(), pname.c_str());
      return -1;
    }
    cf_cluster_log_add(c, "Deleted node %s from cluster %s. %s\n", nn.c_str(), name.c_str(), suffix(c));
  }
  if (cf_mod_network_objects(c, previous, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to modify cdb network objects for cluster %s\n", name.c_str());
    return -1;
  }
  return mod_acps_in_config(c, previous, h, log);
}
