// The light cluster view; see bc_cluster.h.
//
// One connection for the whole read.  Order: the cluster value, the nodes
// with their interfaces, the resources, the packages with their
// sub-objects, then, when no package has IPv4 (or IPv6) subnet children,
// the package subnets read through their links to the cluster subnets.
#include "config/model/bc_cluster.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "cdb/cl_config.h"
#include "config/model/cdb_direct.h"
#include "config/model/cdb_direct_util.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load_util.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

using namespace cdbd;

namespace {

#define BLOG(cat, lvl, ...) cl_clog(log, (cat), (lvl), CL_MOD_CNF, __VA_ARGS__)

struct bc_free {
  void operator()(bc_cluster* bc) const { cdb_free_bc_cluster(&bc); }
};
using bc_ptr = std::unique_ptr<bc_cluster, bc_free>;

bool none_found(int rc) { return rc == ENOENT || rc == CDB_E_NO_KIDS || rc == CDB_E_NO_LINK; }

// The objects of path; nothing found is an empty set and no failure.
int read_set(cl_config_handle* h, const std::string& path, uint32_t flags, objset& s,
             cl_clogh* log) {
  int rc = lookup(h, path, flags, s, log);
  if (none_found(rc)) return 0;
  if (rc != 0) log_lookup_failure(path, rc, log);
  return rc;
}

// Decodes a value that must hold at least `need` bytes; a shorter one is
// reported as corrupt.
template <class T>
bool take(const cl_config_object* o, T* rec, size_t (*dec)(T*, const void*, size_t), size_t need,
          cl_clogh* log) {
  cf_value v = cf_object_value(o);
  if (v.size < need) {
    BLOG(CL_LOG_EXTERNAL_ERROR, 0, "Corrupt configuration object %s (%d bytes): %s.\n",
         name_of(o).c_str(), static_cast<int>(v.size), "shorter than its record");
    return false;
  }
  dec(rec, v.bytes, v.size);
  return true;
}

template <class E, class T>
int append_all(cl_config_handle* h, const std::string& path, cl_list& list, T E::*member,
               size_t (*dec)(T*, const void*, size_t), size_t need, cl_clogh* log) {
  objset s;
  if (int rc = read_set(h, path, 0, s, log)) return rc;
  for (cl_config_object* o : each(s)) {
    T rec{};
    if (!take(o, &rec, dec, need, log)) return -1;
    cf_append<E>(list)->*member = rec;
  }
  return 0;
}

int load_node(cl_config_handle* h, cl_config_object* o, bc_cluster* bc, cl_clogh* log) {
  bconfig_node value{};
  if (!take(o, &value, decode_bconfig_node, sizeof value, log)) return -1;
  auto* n = cf_append<bc_node>(bc->nodes);
  n->node = value;
  std::string path = name_of(o);
  objset lans, addrs;
  if (int rc = read_set(h, path + "/networks/lan/*", 0, lans, log)) return rc;
  if (int rc = read_set(h, path + "/networks/ip/address/*", 0, addrs, log)) return rc;
  std::vector<bconfig_ip> ips;
  for (cl_config_object* a : each(addrs)) {
    bconfig_ip ip{};
    cf_value v = cf_object_value(a);
    decode_bconfig_ip(&ip, v.bytes, v.size);
    ips.push_back(ip);
  }
  for (cl_config_object* l : each(lans)) {
    bconfig_lan lan{};
    cf_value v = cf_object_value(l);
    decode_bconfig_lan(&lan, v.bytes, v.size);
    auto* net = cf_append<bc_net>(n->nets);
    cf_net_copy_lan(&net->net, &lan);
    for (const bconfig_ip& ip : ips) {
      if (ip.if_id != lan.if_id) continue;
      // The route id stays out of the light view.
      net->net.light_word = ip.spare_0;
      net->net.ip_addr = ip.ip_addr;
      net->net.netmask = ip.netmask;
      net->net.subnet = ip.subnet;
      net->net.ip_flags = ip.flags;
      break;
    }
  }
  return 0;
}

// Package nodes: value with order i goes i-th; orders outside 1..count and
// second values of a taken order are dropped.
int load_pkg_nodes(cl_config_handle* h, const std::string& base, bc_pkg* p, cl_clogh* log) {
  objset s;
  if (int rc = read_set(h, base + "/nodes/*", 0, s, log)) return rc;
  std::vector<bconfig_p_node> tmp;
  for (cl_config_object* o : each(s)) {
    bconfig_p_node pn{};
    if (!take(o, &pn, decode_bconfig_p_node, sizeof pn, log)) return -1;
    tmp.push_back(pn);
  }
  for (uint32_t i = 1; i <= tmp.size(); i++) {
    for (const bconfig_p_node& pn : tmp) {
      if (ntohl(pn.order) != i) continue;
      cf_append<bc_p_node>(p->nodes)->node = pn;
      break;
    }
  }
  return 0;
}

int load_pkg_resources(cl_config_handle* h, const std::string& base, bc_pkg* p, cl_clogh* log) {
  objset s;
  if (int rc = read_set(h, base + "/resources/*", 0, s, log)) return rc;
  for (cl_config_object* o : each(s)) {
    bconfig_p_resource r{};
    if (!take(o, &r, decode_bconfig_p_resource, sizeof r, log)) return -1;
    auto* e = cf_append<bc_p_resource>(p->resources);
    e->resource = r;
    std::string crit = base + "/resources/resource" + std::to_string(ntohl(r.resource_id)) + "/criteria/*";
    if (int rc = append_all(h, crit, e->criteria, &bc_res_crit::crit, decode_bconfig_res_crit,
                            sizeof(bconfig_res_crit), log))
      return rc;
  }
  return 0;
}

int load_pkg(cl_config_handle* h, cl_config_object* o, bc_cluster* bc, cl_clogh* log) {
  bconfig_pkg value{};
  if (!take(o, &value, decode_bconfig_pkg, sizeof value, log)) return -1;
  if (!plain_name(value.pkg_name)) {
    BLOG(CL_LOG_EXTERNAL_ERROR, 0, "Corrupt configuration object %s (%d bytes): %s.\n",
         name_of(o).c_str(), cl_config_get_value_size(o), "package name unusable in a path");
    return -1;
  }
  auto* p = cf_append<bc_pkg>(bc->pkgs);
  p->pkg = value;
  std::string base = std::string("/pkgs/") + value.pkg_name;
  objset slf;
  if (int rc = read_set(h, base + "/script_log_file", 0, slf, log)) return rc;
  if (slf.first()) p->script_log_file = hm_strdup(cf_object_text(slf.first()).c_str());
  if (int rc = load_pkg_nodes(h, base, p, log)) return rc;
  // Child subnets may be shorter than their record: up to 16 / 28 bytes.
  if (int rc = append_all(h, base + "/subnets/*", p->subnets, &bc_p_subnet::subnet,
                          decode_bconfig_p_subnet, 0, log))
    return rc;
  if (int rc = append_all(h, base + "/subnet6s/*", p->subnet6s, &bc_p_subnet6::subnet6,
                          decode_bconfig_p_subnet6, 0, log))
    return rc;
  if (int rc = append_all(h, base + "/storage_groups/*", p->stg_grps, &bc_p_stg_grp::group,
                          decode_bconfig_p_stg_grp, sizeof(bconfig_p_stg_grp), log))
    return rc;
  if (int rc = append_all(h, base + "/dependencies/*", p->deps, &bc_p_dep::dep,
                          decode_stored_p_dep, BCONFIG_P_DEP_MIN_SIZE, log))
    return rc;
  if (int rc = append_all(h, base + "/services/*", p->services, &bc_p_service::service,
                          decode_bconfig_p_service, sizeof(bconfig_p_service), log))
    return rc;
  return load_pkg_resources(h, base, p, log);
}

// Package subnets through the links of /pkgs/<name>/subnets (or subnet6s).
int load_linked_subnets(cl_config_handle* h, bc_cluster* bc, bool v6, cl_clogh* log) {
  for (bc_pkg* p : cf_each<bc_pkg>(bc->pkgs)) {
    const char* name = p->pkg.pkg_name;
    std::string path = std::string("/pkgs/") + name + (v6 ? "/subnet6s" : "/subnets");
    objset s;
    int rc = lookup(h, path, CDB_DIRECT_OUT_LINKS, s, log);
    if (rc != 0 && !none_found(rc)) {
      if (!v6) {
        BLOG(CL_LOG_EXTERNAL_ERROR, 0,
             "Failed to lookup IPv4 package subnet objects for package %s in configuration.\n", name);
        BLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to load IPv4 package subnets from CDB.\n");
        BLOG(CL_LOG_EXTERNAL_ERROR, 0, "Failed to load IPV4 package subnets from CDB. \n");
      } else {
        BLOG(CL_LOG_INTERNAL_ERROR, 0,
             "Failed to lookup IPv6 package subnet objects for package %s in configuration.\n", name);
        BLOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to load IPv6 package subnets from CDB.\n");
        BLOG(CL_LOG_INTERNAL_ERROR, 0, "Failed to add IPV6 package subnets from CDB. \n");
      }
      return -1;
    }
    if (rc != 0) {
      BLOG(CL_LOG_ACTION, 3, "No IPv%c package subnet defined for package %s in CDB.\n",
           v6 ? '6' : '4', name);
      continue;
    }
    for (cl_config_object* o : each(s)) {
      cf_value v = cf_object_value(o);
      if (v6) {
        bconfig_sub_net6 sn{};
        decode_bconfig_sub_net6(&sn, v.bytes, v.size);
        auto* e = cf_append<bc_p_subnet6>(p->subnet6s);
        memcpy(e->subnet6.subnet, sn.subnet, sizeof sn.subnet);
        memcpy(e->prefix_mask, sn.prefix_mask, sizeof sn.prefix_mask);
        e->from_link = 1;
      } else {
        bconfig_sub_net sn{};
        decode_bconfig_sub_net(&sn, v.bytes, v.size);
        auto* e = cf_append<bc_p_subnet>(p->subnets);
        e->subnet.subnet = sn.subnet;
        e->netmask = sn.netmask;
        e->flags = sn.flags;
        e->from_link = 1;
      }
    }
  }
  return 0;
}

int load(cl_config_handle* h, bc_cluster* bc, cl_clogh* log) {
  objset s;
  int rc = lookup(h, "/cluster", 0, s, log);
  if (rc != 0) {
    log_lookup_failure("/cluster", rc, log);
    return rc;
  }
  if (!take(s.first(), &bc->cluster, decode_bconfig_cluster, sizeof bc->cluster, log)) return -1;

  objset nodes;
  if ((rc = read_set(h, "/nodes/*", 0, nodes, log))) return rc;
  for (cl_config_object* o : each(nodes))
    if ((rc = load_node(h, o, bc, log))) return rc;

  if ((rc = append_all(h, "/resources/*", bc->resources, &bc_resource::resource,
                       decode_bconfig_resource, sizeof(bconfig_resource), log)))
    return rc;

  objset pkgs;
  if ((rc = read_set(h, "/pkgs/*", 0, pkgs, log))) return rc;
  for (cl_config_object* o : each(pkgs))
    if ((rc = load_pkg(h, o, bc, log))) return rc;

  if (bc->pkgs.count == 0) return 0;
  bool v4_children = false, v6_children = false;
  for (bc_pkg* p : cf_each<bc_pkg>(bc->pkgs)) {
    v4_children |= p->subnets.count > 0;
    v6_children |= p->subnet6s.count > 0;
  }
  if (!v4_children && (rc = load_linked_subnets(h, bc, false, log))) return rc;
  if (!v6_children && (rc = load_linked_subnets(h, bc, true, log))) return rc;
  return 0;
}

}  // namespace

int cdb_load_bc_cluster(cl_com_handle* com, bc_cluster** out, cl_clogh* log) {
  *out = nullptr;
  conn c;
  if (c.open(com, log) != 0) {
    BLOG(CL_LOG_ACTION, 3, "Failed to connect to configuration database.\n");
    return -1;
  }
  bc_ptr bc(static_cast<bc_cluster*>(hm_alloc(sizeof(bc_cluster))));
  memset(bc.get(), 0, sizeof(bc_cluster));
  int rc = c.close(load(c.h, bc.get(), log));
  if (rc != 0) return rc;
  *out = bc.release();
  return 0;
}

void cdb_free_bc_cluster(bc_cluster** bcp) {
  if (!bcp || !*bcp) return;
  bc_cluster* bc = *bcp;
  for (bc_node* n : cf_each<bc_node>(bc->nodes)) cl_list_delete_deep(&n->nets);
  cl_list_delete_deep(&bc->nodes);
  cl_list_delete_deep(&bc->resources);
  for (bc_pkg* p : cf_each<bc_pkg>(bc->pkgs)) {
    hm_free(p->script_log_file);
    for (bc_p_resource* r : cf_each<bc_p_resource>(p->resources)) cl_list_delete_deep(&r->criteria);
    for (cl_list* l : {&p->nodes, &p->subnets, &p->subnet6s, &p->services, &p->resources,
                       &p->stg_grps, &p->deps, &p->spare_list})
      cl_list_delete_deep(l);
  }
  cl_list_delete_deep(&bc->pkgs);
  hm_free(bc);
  *bcp = nullptr;
}
