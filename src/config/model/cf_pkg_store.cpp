// Storing a new package: the package object, its texts, and one object per
// element of each list (storage groups, nodes, weights, IPv4 and IPv6
// subnets, services, resources with their criteria, access policies),
// linked to the cluster objects they name.  See cf_store.h.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_cluster_log.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_trans_lock.h"
#include "config/model/cf_pkg_store_util.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_yo_text.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo_text.h"

using namespace cf_pkg_store;

cl_com_handle* (*cf_pkg_cluster_handle_func)(cl*, int, cl_clogh*) = cf_private_get_reachable_cluster_handle;

namespace cf_pkg_store {

std::string pkg_name(const pkg* p) { return std::string(p->pkg.pkg_name, strnlen(p->pkg.pkg_name, sizeof p->pkg.pkg_name)); }
std::string pkg_path(const pkg* p) { return "/pkgs/" + pkg_name(p); }

void pkg_error(pkg* p, int type, int subtype, const char* fmt, ...) {
  if (!zoption) return;
  char buf[CF_ERR_TEXT_SIZE];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  cf_add_error_warning(&p->lists[CF_PKG_ERRORS], type, subtype, "%s", buf);
}

int create(const std::string& path, const void* v, size_t n, cl_config_object** keep, cl_config_handle* h, cl_clogh* log,
           int level) {
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), v, static_cast<int>(n), &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, level, CL_MOD_CNF, "Failed to create object %s in configuration database.\n",
            path.c_str());
    return -1;
  }
  if (keep != nullptr) {
    cl_config_destroy_object(*keep);
    *keep = co;
  } else {
    cl_config_destroy_object(co);
  }
  return 0;
}

std::string last_element(const char* path) {
  const char* s = strrchr(path, '/');
  return s != nullptr ? s + 1 : path;
}

cl_config_object* stand_in(const std::string& path) {
  cl_config_object* co = cl_config_allocate_object();
  if (co != nullptr && cl_config_set_name(co, path.c_str()) != 0) {
    cl_config_destroy_object(co);
    co = nullptr;
  }
  return co;
}

std::vector<unsigned char> subnet6_value(const cf_p_subnet6* s) {
  bconfig_p_subnet6 b{};
  memcpy(b.subnet, s->subnet, sizeof b.subnet);
  b.spare_16 = s->spare_16;
  b.access = s->access;
  b.cluster_interconnect = s->cluster_interconnect;
  std::vector<unsigned char> v(sizeof b);
  encode_bconfig_p_subnet6(&b, v.data());
  return v;
}

}  // namespace cf_pkg_store

namespace {

#define CNF CL_MOD_CNF

bool link_exists(int e) { return e == CDB_E_LINK_EXISTS || e == CDB_E_DUPLICATE_OP; }

using cf_store_detail::encoded;

using cf_store_detail::serialized;

const char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
constexpr size_t kMaxCriteria = sizeof kLetters - 1;

struct ListFailure {
  const char* add;
  const char* modify;
  int type, subtype;
};
const ListFailure kVgs{"Failed to add package storage groups to configuration database\n",
                       "Failed to modify package storage groups in configuration database\n", 2, 5};
const ListFailure kNodes{"Failed to add package nodes to configuration database\n",
                         "Failed to modify package nodes in configuration database\n", 1, 26};
const ListFailure kWeights{"Failed to add package weights to configuration database\n",
                           "Failed to modify package weights in configuration database\n", 1, 3};
const ListFailure kSubnets{"Failed to add IPv4 package subnets in configuration\n",
                           "Failed to modify IPv4 package subnets in configuration\n", 2, 7};
const ListFailure kSubnet6s{"Failed to add IPv6 package subnets in configuration\n",
                            "Failed to modify IPv6 package subnets in configuration\n", 2, 7};
const ListFailure kServices{"Failed to add package services to configuration\n",
                            "Failed to modify package services in configuration\n", 2, 9};
const ListFailure kResources{"Failed to add package resources to configuration\n",
                             "Failed to modify package resources in configuration\n", 2, 12};
const ListFailure kAcps{"Failed to add package access policy to configuration\n",
                        "Failed to modify package access policy in configuration\n", 7, 22};

int list_failed(pkg* p, const ListFailure& f, bool modify, cl_clogh* log) {
  const char* t = modify ? f.modify : f.add;
  cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
  pkg_error(p, f.type, f.subtype, "%s", t);
  return -1;
}

// Creates a container below the package and links it to each subnet object.
int subnet_container(const std::string& path, cl_config_object** out, cl_config_handle* h, cl_clogh* log) {
  return create(path, nullptr, 0, out, h, log, 3);
}

// Links the cluster's subnet object (at target) to the package's container
// of the list.  The container is named, not looked up again: the package's
// own handle of it is not kept between elements.  0; -1 when the cluster
// record lacks the subnet's object (logged) or the stand-in cannot be made;
// 1 when the link failed, with *e its errno.
int link_container(pkg* p, cl_config_object* subnet, const std::string& target, const std::string& container, int* e,
                   cl_config_handle* h, cl_clogh* log) {
  if (subnet == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "The %s object of %s is missing in the cluster record.\n", target.c_str(),
            pkg_name(p).c_str());
    return -1;
  }
  cl_config_object* co = stand_in(container);
  if (co == nullptr) return -1;
  int rc = cl_config_link(h, subnet, co, log);
  *e = errno;
  cl_config_destroy_object(co);
  return rc != 0 ? 1 : 0;
}

}  // namespace

int verify_hm_version_in_cluster(cl_com_handle* clh, const char* release, cl_clogh* log) {
  const char* oldest = clh != nullptr ? cl_com_see_oldest_hm_version(clh) : nullptr;
  if (oldest == nullptr) return 0;
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "oldest hm version in cluster: %s\n", oldest);
  if (version_compare(oldest, release) < 0) {
    cl_clog(log, CL_LOG_EVENT, 0, CNF,
            "Some node in the cluster has a version prior to given release\n Node version %s given version %s\n", oldest,
            release);
    return -1;
  }
  return 0;
}

int cf_add_a_pkg_vg(cl*, pkg* p, cf_p_stg_grp* g, cl_config_handle* h, cl_clogh* log) {
  std::string full(g->grp.name, strnlen(g->grp.name, sizeof g->grp.name));
  std::string vg = last_element(full.c_str());
  std::string path = pkg_path(p) + "/storage_groups/" + vg;
  cl_clog(nullptr, CL_LOG_ACTION, 3, CNF, "cf_add_a_pkg_vg - Adding storage group %s to package %s.\n", vg.c_str(),
          pkg_name(p).c_str());
  cl_clog(nullptr, CL_LOG_ACTION, 3, CNF, "cf_add_a_pkg_vg - Creating object \"%s\" in cdb.\n", path.c_str());
  auto v = encoded(g->grp, encode_bconfig_p_stg_grp);
  return create(path, v.data(), v.size(), &g->object, h, log, 3);
}

int cf_add_a_pkg_node(cl* c, pkg* p, cf_p_node* n, cl_config_handle* h, cl_clogh* log) {
  uint32_t id = ntohl(n->node.node_id);
  cl_clog(nullptr, CL_LOG_ACTION, 3, CNF, "cf_add_a_pkg_node - Adding pnode id %d with order value %d.\n",
          static_cast<int>(id), static_cast<int>(ntohl(n->node.order)));
  cf_node* cn = cf_lookup_node(c, id);
  if (cn == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Invalid node id %u in package's node list.\n", id);
    return -1;
  }
  std::string name(cn->node.node_name, strnlen(cn->node.node_name, sizeof cn->node.node_name));
  std::string path = pkg_path(p) + "/nodes/" + name;
  std::string target = "/nodes/" + name;
  if (cn->node_object == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "The %s object of %s is missing in the cluster record.\n", target.c_str(),
            pkg_name(p).c_str());
    return -1;
  }
  auto v = encoded(n->node, encode_bconfig_p_node);
  if (create(path, v.data(), v.size(), &n->object, h, log, 3) != 0) return -1;
  if (cl_config_link(h, cn->node_object, n->object, log) != 0) {
    if (link_exists(errno))
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Link already established for %s to %s for package %s.\n", path.c_str(),
              target.c_str(), pkg_name(p).c_str());
    else
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link %s to %s for package %s.\n", path.c_str(), target.c_str(),
              pkg_name(p).c_str());
    return -1;
  }
  return 0;
}

int cf_add_a_pkg_weight(cl*, pkg* p, cf_p_weight* w, cl_config_handle* h, cl_clogh* log) {
  const char* name = w->name != nullptr ? w->name : "";
  cl_clog(nullptr, CL_LOG_ACTION, 3, CNF, "cf_add_a_pkg_weight - Adding pweight %s %s.\n", name,
          w->value != nullptr ? w->value : "");
  auto v = encoded(w->weight, encode_bconfig_weight);
  return create(pkg_path(p) + "/weights/" + name, v.data(), v.size(), &w->object, h, log, 0);
}

int cf_add_a_pkg_subnet(cl* c, pkg* p, cf_p_subnet* s, cl_config_handle* h, cl_clogh* log) {
  std::string dotted = cf_yo_dotted(s->subnet.subnet);
  std::string container = pkg_path(p) + "/subnets";
  std::string path = container + "/" + dotted;
  cl_com_handle* clh = cf_pkg_cluster_handle_func(c, 0, log);
  if (clh == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Unable to create a cluster handle\n");
    return -1;
  }
  auto v = encoded(s->subnet, encode_bconfig_p_subnet);
  size_t size = verify_hm_version_in_cluster(clh, "A.11.18.00", log) != 0 ? sizeof(uint32_t) : v.size();
  int rc = create(path, v.data(), size, &s->object, h, log, 3);
  cl_com_close_cluster(clh);
  if (rc != 0) return -1;
  cf_sub_net* cs = cf_lookup_sub_net(c, ntohl(s->subnet.subnet));
  if (cs == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Can't find IPv4 subnet %s in the cluster.\n", dotted.c_str());
    return -1;
  }
  std::string target = "/networks/ip/subnets/" + dotted;
  int e = 0;
  rc = link_container(p, cs->subnet_object, target, container, &e, h, log);
  if (rc <= 0) return rc;  // linked (0), or failed before the link (-1)
  if (link_exists(e))
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Link already established from %s to %s.\n", container.c_str(),
            target.c_str());
  else
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link %s to %s for.\n", container.c_str(), target.c_str());
  return -1;
}

int cf_add_a_pkg_subnet6(cl* c, pkg* p, cf_p_subnet6* s, cl_config_handle* h, cl_clogh* log) {
  std::string text = cf_yo_addr6(s->subnet);
  std::string container = pkg_path(p) + "/subnet6s";
  std::string path = container + "/" + text;
  auto v = subnet6_value(s);
  if (create(path, v.data(), v.size(), &s->object, h, log, 3) != 0) return -1;
  cf_sub_net6* cs = cf_lookup_sub_net6(c, s->subnet);
  if (cs == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Can't find IPv6 subnet %s in the cluster.\n", text.c_str());
    return -1;
  }
  std::string target = "/networks/ip6/subnets/" + text;
  int e = 0;
  int rc = link_container(p, cs->subnet6_object, target, container, &e, h, log);
  if (rc < 0) return -1;
  if (rc > 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link %s to %s for.(%s)\n", container.c_str(), target.c_str(),
            strerror(e));
    return -1;
  }
  cl_config_object* copy = cl_config_duplicate_object(cs->subnet6_object, log);
  if (copy == nullptr) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Fail to duplicate object %s.(%s)\n", target.c_str(), strerror(errno));
    return 0;
  }
  cl_config_destroy_object(s->object);
  s->object = copy;
  if (s->cluster_interconnect != 0)
    cl_clog(log, CL_LOG_EVENT, 0, CNF,
            "Warning: An IPv6 subnet %s is specified as cluster_interconnect_subnet \nfor %s package. Ensure that Oracle "
            "RAC supports IPv6 subnet.\n",
            text.c_str(), pkg_name(p).c_str());
  return 0;
}

int cf_add_a_pkg_service(pkg* p, cf_p_service* s, cl_config_handle* h, cl_clogh* log) {
  std::string name(s->service.service_name, strnlen(s->service.service_name, sizeof s->service.service_name));
  auto v = encoded(s->service, encode_bconfig_p_service);
  return create(pkg_path(p) + "/services/" + name, v.data(), v.size(), &s->object, h, log, 3);
}

int cf_add_a_pkg_res_criteria(cf_res_crit* rc, const char* path, cl_config_handle* h, cl_clogh* log) {
  std::string p = std::string(path) + "/criteria/" + static_cast<char>(rc->crit.spare_0[0]);
  auto v = encoded(rc->crit, encode_bconfig_res_crit);
  return create(p, v.data(), v.size(), &rc->object, h, log, 3);
}

int cf_add_all_pkg_res_crit(cf_p_resource* r, const char* path, cl_config_handle* h, cl_clogh* log) {
  size_t i = 0;
  for (cf_res_crit* rc : cf_each<cf_res_crit>(r->crits)) {
    if (i >= kMaxCriteria) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add criteria %c to package resource %s\n", '?', path);
      return -1;
    }
    rc->crit.spare_0[0] = static_cast<unsigned char>(kLetters[i++]);
    if (cf_add_a_pkg_res_criteria(rc, path, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add criteria %c to package resource %s\n", rc->crit.spare_0[0],
              path);
      return -1;
    }
  }
  return 0;
}

int cf_add_a_pkg_resource(cl* c, pkg* p, cf_p_resource* r, cl_config_handle* h, cl_clogh* log) {
  uint32_t id = ntohl(r->res.resource_id);
  cf_resource* cr = cf_lookup_resource(c, id);
  if (cr == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 0, CNF, "Failed to lookup resource with id %d in CLS\n", static_cast<int>(id));
    return -1;
  }
  if (cr->object == nullptr && cf_add_a_cl_resource(c, cr, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add resource %s to configuration\n",
            std::string(cr->resource.name, strnlen(cr->resource.name, sizeof cr->resource.name)).c_str());
    return -1;
  }
  std::string path = pkg_path(p) + "/resources/resource" + std::to_string(ntohl(cr->resource.resource_id));
  std::string target = "/resources/resource" + std::to_string(ntohl(cr->resource.resource_id));
  auto v = encoded(r->res, encode_bconfig_p_resource);
  if (create(path, v.data(), v.size(), &r->object, h, log, 3) != 0) return -1;
  if (cl_config_link(h, cr->object, r->object, log) != 0) {
    if (link_exists(errno))
      cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF,
              "Link from pkg resource %s to cluster resource %salready established for package %s.\n", path.c_str(),
              target.c_str(), pkg_name(p).c_str());
    else
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link package resource %s to cluster resource %s.\n", path.c_str(),
              target.c_str());
    return -1;
  }
  if (cf_add_all_pkg_res_crit(r, path.c_str(), h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add criterials for package resource %s to CDB\n", path.c_str());
    return -1;
  }
  return 0;
}

int cf_set_pkg_texts(pkg* p, cl_config_handle* h, cl_clogh* log) {
  std::string path = pkg_path(p);
  const char* env = cl_get_var_buf_str(&p->env);
  if (env != nullptr && env[0] == '\0') env = nullptr;
  if (cf_set_object((path + "/environment").c_str(), env, env != nullptr ? static_cast<int>(strlen(env) + 1) : 0, h, log) !=
      0)
    return -1;
  const char* slf = p->script_log_file;
  if (cf_set_object((path + "/script_log_file").c_str(), slf, slf != nullptr ? static_cast<int>(strlen(slf) + 1) : 0, h,
                    log) != 0)
    return -1;
  if ((ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR) != 0 && p->attributes != nullptr) {
    for (auto [leaf, y] : {std::pair<const char*, yo*>{"/config", p->attributes}, {"/prefixes", p->prefixes}}) {
      std::string t = y != nullptr ? serialized(y) : std::string();
      if (cf_set_object((path + leaf).c_str(), t.empty() ? nullptr : t.data(), static_cast<int>(t.size()), h, log) != 0)
        return -1;
    }
  }
  return 0;
}

int cf_add_pkg_in_config(cl* c, pkg* p, cl_config_handle* h, int command, cl_clogh* log) {
  std::string name = pkg_name(p);
  std::string path = pkg_path(p);
  std::string cname(c->cluster.cluster_name, strnlen(c->cluster.cluster_name, sizeof c->cluster.cluster_name));
  cl* cached = cf_private_lookup_cache_cl(&cdb_cache, cname.c_str());
  bool modify = cached != nullptr && cf_lookup_package_by_name(cached, name.c_str()) != nullptr;
  bool marked = (p->flags & CF_PKG_MODIFIED) != 0;
  if (modify) {
    if (marked)
      cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Modifying the package configuration for package %s.\n", name.c_str());
  } else if (cached != nullptr && (command & 2) != 0) {
    cl_clog(log, CL_LOG_ACTION, 1, CL_MOD_UNK, "Adding the package configuration for package %s.\n", name.c_str());
  }

  auto v = encoded(p->pkg, encode_bconfig_pkg);
  if (create(path, v.data(), v.size(), &p->pkg_object, h, log, 3) != 0) return -1;
  if (cf_set_pkg_texts(p, h, log) != 0) return -1;
  for (cf_p_stg_grp* g : cf_each<cf_p_stg_grp>(p->stg_grps))
    if (cf_add_a_pkg_vg(c, p, g, h, log) != 0) return list_failed(p, kVgs, modify, log);
  for (cf_p_node* n : cf_each<cf_p_node>(p->nodes))
    if (cf_add_a_pkg_node(c, p, n, h, log) != 0) return list_failed(p, kNodes, modify, log);
  for (cf_p_weight* w : cf_each<cf_p_weight>(p->weights))
    if (cf_add_a_pkg_weight(c, p, w, h, log) != 0) return list_failed(p, kWeights, modify, log);
  if (p->subnets.first != nullptr) {
    if (subnet_container(path + "/subnets", nullptr, h, log) != 0) return -1;
    for (cf_p_subnet* s : cf_each<cf_p_subnet>(p->subnets))
      if (cf_add_a_pkg_subnet(c, p, s, h, log) != 0) return list_failed(p, kSubnets, modify, log);
  }
  if (p->subnet6s.first != nullptr) {
    if (subnet_container(path + "/subnet6s", nullptr, h, log) != 0) return -1;
    for (cf_p_subnet6* s : cf_each<cf_p_subnet6>(p->subnet6s))
      if (cf_add_a_pkg_subnet6(c, p, s, h, log) != 0) return list_failed(p, kSubnet6s, modify, log);
  }
  for (cf_p_service* s : cf_each<cf_p_service>(p->services))
    if (cf_add_a_pkg_service(p, s, h, log) != 0) return list_failed(p, kServices, modify, log);
  for (cf_p_resource* r : cf_each<cf_p_resource>(p->resources))
    if (cf_add_a_pkg_resource(c, p, r, h, log) != 0) return list_failed(p, kResources, modify, log);
  for (cf_acp* a : cf_each<cf_acp>(p->acps))
    if (cf_add_a_acp(c, a, CDB_PKGS_OBJECT_NAME, name.c_str(), h, log) != 0) return list_failed(p, kAcps, modify, log);
  const char* suffix = c->log_suffix != nullptr ? c->log_suffix : "";
  if (!modify)
    cf_cluster_log_add(c, "Added package configuration for package %s %s\n", name.c_str(), suffix);
  else if (marked)
    cf_cluster_log_add(c, "Modified package configuration for package %s %s\n", name.c_str(), suffix);
  return 0;
}

int cf_store_pkg_in_config(cl* c, cl*, pkg* p, cl_config_handle* h, int command, cl_clogh* log) {
  std::string name = pkg_name(p);
  if (cf_update_subnet_ip_obj_ptr(c, h, log) != 0) {
    const char* t = "Failed to get previously configured cluster's IPv4 subnet information\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
    if (zoption) cf_add_error_warning(&c->errors, CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, "%s", t);
    return -1;
  }
  if (cf_update_subnet6_ip6_obj_ptr(c, h, log) != 0) {
    const char* t = "Failed to get previously configured cluster's IPv6 subnet information\n";
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "%s", t);
    if (zoption) cf_add_error_warning(&c->errors, CF_CL_ERR_NETWORK, CF_CL_ERR_SUB_SUBNET, "%s", t);
    return -1;
  }
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup(pkg_path(p).c_str(), h, &co, log);
  if (rc == 0 && co != nullptr) {
    cl_config_destroy_object(p->pkg_object);
    p->pkg_object = co;
    if (cf_mod_pkg_in_config(p, c, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to modify package %s\n", name.c_str());
      pkg_error(p, 9, 26, "Failed to modify package %s\n", name.c_str());
      return -1;
    }
    return 0;
  }
  if (rc == ENOENT || (rc == 0 && co == nullptr)) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Adding a new package %s to the cluster.\n", name.c_str());
    if (cf_add_pkg_in_config(c, p, h, command, log) != 0) {
      int e = errno;
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to add package %s to configuration database: %s\n", name.c_str(),
              strerror(e));
      pkg_error(p, 9, 26, "Failed to add package %s to configuration database: %s\n", name.c_str(), strerror(e));
      return -1;
    }
    return 0;
  }
  cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup package %s in configuration database\n", name.c_str());
  return -1;
}

