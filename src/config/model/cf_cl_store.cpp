// Storing a whole cluster record: create mode (no cluster in the database
// yet) and rewrite mode (a halted cluster whose containers the caller has
// deleted in a committed transaction).  The steps run in a fixed order and
// stop at the first failure; see cf_store.h.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cdb_errno.h"
#include "config/model/cf_acp.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/model/cf_store_private.h"
#include "config/model/cf_yo_text.h"

namespace {

#define CNF CL_MOD_CNF

// store() reached the policy step (every earlier step succeeded).
constexpr int CF_STORE_ACPS_STEP = 1000;

std::string text(const char* field, size_t n) { return std::string(field, strnlen(field, n)); }
std::string node_name(const cf_node* n) { return text(n->node.node_name, sizeof n->node.node_name); }
std::string cluster_name(const cl* c) { return text(c->cluster.cluster_name, sizeof c->cluster.cluster_name); }
const char* suffix(const cl* c) { return c->log_suffix != nullptr ? c->log_suffix : ""; }

using cf_store_detail::encoded;

bool link_exists(int e) { return e == CDB_E_LINK_EXISTS || e == CDB_E_DUPLICATE_OP; }

struct LinkTexts {
  const char* exists;  // with the container path
  const char* failed;  // with the container path where it has a %s
};

// Creates a container, links "/cluster" to it and drops the local object.
int container(cl* c, const char* path, const LinkTexts& t, cl_config_handle* h, cl_clogh* log) {
  cl_config_object* co = nullptr;
  if (cf_create_object(path, nullptr, 0, &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database.\n", path);
    return -1;
  }
  int rc = cl_config_link(h, co, c->cluster_object, log);
  int e = errno;
  cl_config_destroy_object(co);
  if (rc == 0) return 0;
  if (link_exists(e))
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, t.exists, path);
  else
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, t.failed, path);
  return -1;
}

const LinkTexts kPkgs{"Object %s has been linked from /cluster in CDB already.\n", "Failed to link /clusters to object %s.\n"};
const LinkTexts kQs{"Quorum Server %s have been linked from /cluster in CDB already.\n",
                    "Failed to link object /clusters to object /quorum_servers.\n"};
const LinkTexts kNetworks{"Object %s has  been linked from cluster object in CDB already.\n",
                          "Failed to link object %s from cluster object.\n"};
const LinkTexts kNodes{"Node object %s have been linked from cluster in CDB already.\n",
                       "Failed to link object /clusters to object /nodes.\n"};
const LinkTexts kResources{"Object %s has been linked to /cluster in CDB already.\n",
                           "Failed to link object /clusters to object /resources.\n"};
const LinkTexts kAcps{"Object %s has been linked from /cluster in CDB already.\n", "Failed to link /clusters to object %s.\n"};

std::string dotted(uint32_t host_order) { return cf_yo_dotted(htonl(host_order)); }

std::string text6(const unsigned char a[16]) { return cf_yo_addr6(a); }

int add_weight(const std::string& path, cf_weight* w, cl_config_handle* h, cl_clogh* log) {
  auto v = encoded(w->weight, encode_bconfig_weight);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), v.data(), static_cast<int>(v.size()), &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database(%s).\n", path.c_str(),
            strerror(errno));
    return -1;
  }
  cl_config_destroy_object(w->object);
  w->object = co;
  return 0;
}

const char* or_empty(const char* s) { return s != nullptr ? s : ""; }

}  // namespace

int cf_add_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  std::string path = "/nodes/" + node_name(n);
  auto v = encoded(n->node, encode_bconfig_node);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), v.data(), static_cast<int>(v.size()), &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database(%s).\n", path.c_str(),
            strerror(errno));
    return -1;
  }
  cl_config_destroy_object(n->node_object);
  n->node_object = co;
  return 0;
}

int cf_add_cl_node_capacities(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  for (cf_weight* w : cf_each<cf_weight>(n->capacities)) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_add_cl_node_capacities: creating %s\n", or_empty(w->name));
    if (add_weight("/nodes/" + node_name(n) + "/capacities/" + or_empty(w->name), w, h, log) != 0) return -1;
  }
  return 0;
}

int cf_add_a_node_capacity(cf_node* n, cf_weight* w, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_add_a_node_capacity - Adding capacity %s %s. to node %s \n", or_empty(w->name),
          or_empty(w->value), node_name(n).c_str());
  return add_weight("/nodes/" + node_name(n) + "/capacities/" + or_empty(w->name), w, h, log);
}

int cf_add_a_cl_weight_default(cl*, cf_weight* w, cl_config_handle* h, cl_clogh* log) {
  cl_clog(log, CL_LOG_ACTION, 3, CNF, "cf_add_a_cl_weight_default - Adding weight_default %s %s. \n", or_empty(w->name),
          or_empty(w->value));
  return add_weight(std::string("/cluster/weight_defaults/") + or_empty(w->name), w, h, log);
}

int cf_add_cl_weight_defaults(cl* c, cl_config_handle* h, cl_clogh* log) {
  for (cf_weight* w : cf_each<cf_weight>(c->weight_defaults))
    if (cf_add_a_cl_weight_default(c, w, h, log) != 0) return -1;
  return 0;
}

int cf_add_a_cl_resource(cl*, cf_resource* r, cl_config_handle* h, cl_clogh* log) {
  std::string path = "/resources/resource" + std::to_string(ntohl(r->resource.resource_id));
  auto v = encoded(r->resource, encode_bconfig_resource);
  cl_config_object* co = nullptr;
  if (cf_create_object(path.c_str(), v.data(), static_cast<int>(v.size()), &co, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database.\n", path.c_str());
    return -1;
  }
  cl_config_destroy_object(r->object);
  r->object = co;
  return 0;
}

int cf_delete_a_cl_node(cf_node* n, cl_config_handle* h, cl_clogh* log) {
  std::string path = "/nodes/" + node_name(n);
  if (cf_config_delete_all(h, path.c_str(), log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to delete object %s from configuration database\n", path.c_str());
    return -1;
  }
  if (errno == ENOENT)
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Object %s does not exist in configuration database\n", path.c_str());
  else
    cl_clog(log, CL_LOG_ACTION, 5, CNF, "Deleted object %s from configuration database\n", path.c_str());
  return 0;
}

int add_acps_in_config(cl* c, cl* previous, cl_config_handle* h, cl_clogh* log) {
  std::string name = cluster_name(c);
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) {
    std::string host = text(a->acp.host, sizeof a->acp.host);
    bool had = previous != nullptr && cf_lookup_cl_acp_by_name(previous, host.c_str()) != nullptr;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, had ? "Modifying acp %s in cluster %s.\n" : "Adding acp %s to cluster %s.\n",
            host.c_str(), name.c_str());
    if (cf_add_a_acp(c, a, CDB_CLUSTER_OBJECT_NAME, name.c_str(), h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add cluster acp for user host %s into CDB(%s).\n", host.c_str(),
              strerror(errno));
      return -1;
    }
  }
  if (previous == nullptr) return 0;
  for (cf_acp* a : cf_each<cf_acp>(previous->acps)) {
    std::string host = text(a->acp.host, sizeof a->acp.host);
    if (cf_lookup_cl_acp_by_name(c, host.c_str()) != nullptr) continue;
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Deleting acps for user host %s from cluster %s.\n", host.c_str(), name.c_str());
    if (cf_delete_a_acp(("/acps/" + host).c_str(), h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete acps for user host %s from configuration CDB file\n",
              host.c_str());
      return -1;
    }
    cf_cluster_log_add(c, "Deleted all access policies for user host %s from cluster %s. %s\n", host.c_str(), name.c_str(),
                       suffix(c));
  }
  return 0;
}

int cf_store_detail::rewrite_cluster_object(cl* c, cl_config_handle* h, cl_clogh* log) {
  cl_config_object* co = nullptr;
  int rc = cf_config_lookup("/cluster", h, &co, log);
  if (rc == 0 && co == nullptr) rc = ENOENT;
  if (rc != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to lookup %s in configuration database(%s)\n", "/cluster",
            strerror(rc == ENOENT ? ENOENT : errno));
    return rc;
  }
  auto cv = encoded(c->cluster, encode_bconfig_cluster);
  return update_and_keep("/cluster", cv.data(), cv.size(), co, &c->cluster_object, ".\n", h, log);
}

int cf_store_detail::update_and_keep(const char* path, const void* v, size_t n, cl_config_object* co,
                                     cl_config_object** keep, const char* end, cl_config_handle* h, cl_clogh* log) {
  if (cf_update_object(v, static_cast<int>(n), co, h, log) != 0) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CNF, "Failed to update object %s in configuration database(%s)%s", path,
            strerror(errno), end);
    cl_config_destroy_object(co);
    return -1;
  }
  cl_config_destroy_object(*keep);
  *keep = co;
  return 0;
}

namespace {

int store(cl* c, cl* previous, cl_config_handle* h, int create, cl_clogh* log) {
  std::string name = cluster_name(c);
  int rc;
  if (create) {
    auto cv = encoded(c->cluster, encode_bconfig_cluster);
    cl_config_object* co = nullptr;
    if (cf_create_object("/cluster", cv.data(), static_cast<int>(cv.size()), &co, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to create object %s in configuration database.\n", "/cluster");
      return -1;
    }
    cl_config_destroy_object(c->cluster_object);
    c->cluster_object = co;
    if ((rc = add_yaml_config(c, h, log)) != 0) return rc;
  } else {
    if ((rc = cf_store_detail::rewrite_cluster_object(c, h, log)) != 0) return rc;
    if ((rc = mod_yaml_config(c, h, log)) != 0) return rc;
  }
  if ((rc = cf_handle_yaml_genres(c, h, log)) != 0) return rc;

  auto gms = encoded(c->gms, encode_bconfig_gms);
  cl_config_object* go = nullptr;
  if (cf_create_object("/cluster/gms", gms.data(), static_cast<int>(gms.size()), &go, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to create object %s in configuration database\n", "/cluster/gms");
    return -1;
  }
  cl_config_destroy_object(c->gms_object);
  c->gms_object = go;
  if (cf_create_object("/cluster/groups/gms", nullptr, 0, nullptr, h, log) != 0) {
    cl_clog(log, CL_LOG_EXTERNAL_ERROR, 0, CNF, "Failed to create object %s in configuration database\n", "/cluster/groups/gms");
    return -1;
  }
  if (container(c, "/pkgs", kPkgs, h, log) != 0 || container(c, "/quorum_servers", kQs, h, log) != 0 ||
      container(c, "/networks", kNetworks, h, log) != 0)
    return -1;
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets)) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Add new subnet %s to cdb.\n", dotted(s->subnet).c_str());
    if (cf_add_a_cl_sub_net(s, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add new subnet %s to cdb.\n", dotted(s->subnet).c_str());
      return -1;
    }
  }
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s)) {
    cl_clog(log, CL_LOG_ACTION, 3, CNF, "Add new IPv6 subnet %s to cdb.\n", text6(s->subnet).c_str());
    if (cf_add_a_cl_sub_net6(s, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add new IPv6 subnet %s to cdb.\n", text6(s->subnet).c_str());
      return -1;
    }
  }
  if (container(c, "/nodes", kNodes, h, log) != 0) return -1;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    std::string nn = node_name(n);
    bool had = previous != nullptr && cf_lookup_node_by_name(previous, nn.c_str()) != nullptr;
    cl_clog(log, CL_LOG_ACTION, 0, CNF, had ? "Modifying node %s in cluster %s\n" : "Adding node %s to cluster %s\n",
            nn.c_str(), name.c_str());
    if (cf_add_a_cl_node(n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add cluster node %s into CDB(%s).\n", nn.c_str(), strerror(errno));
      return -1;
    }
    if (cf_add_cl_node_capacities(n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to add capacity info for node %s into CDB.\n", nn.c_str());
      return -1;
    }
    if (cf_add_cl_node_nets(c, n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Unable to add network info for node %s into CDB.\n", nn.c_str());
      return -1;
    }
    if (had)
      cf_cluster_log_add(c, "Modified node %s in cluster %s. %s\n", nn.c_str(), name.c_str(), suffix(c));
    else
      cf_cluster_log_add(c, "Added node %s to cluster %s. %s\n", nn.c_str(), name.c_str(), suffix(c));
  }
  if (previous != nullptr) {
    for (cf_node* n : cf_each<cf_node>(previous->nodes)) {
      std::string nn = node_name(n);
      if (cf_lookup_node_by_name(c, nn.c_str()) != nullptr) continue;
      cl_clog(log, CL_LOG_ACTION, 0, CNF, "Deleting node %s from cluster %s\n", nn.c_str(), name.c_str());
      if (cf_delete_a_cl_node(n, h, log) != 0) {
        cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to delete node %s from configuration CDB file\n", nn.c_str());
        return -1;
      }
      cf_cluster_log_add(c, "Deleted node %s from cluster %s. %s\n", nn.c_str(), name.c_str(), suffix(c));
    }
  }
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    if (cf_node_network_peers_setup(c, n, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to link peers for link/ip level for node %s.\n", node_name(n).c_str());
      return -1;
    }
  }
  if (container(c, "/resources", kResources, h, log) != 0) return -1;
  for (cf_resource* r : cf_each<cf_resource>(c->resources)) {
    if (cf_add_a_cl_resource(c, r, h, log) != 0) {
      cl_clog(log, CL_LOG_EXTERNAL_ERROR, 3, CNF, "Failed to add resource %s to CDB\n",
              text(r->resource.name, sizeof r->resource.name).c_str());
      return -1;
    }
  }
  if (container(c, "/acps", kAcps, h, log) != 0) return -1;
  if (cf_add_cl_weight_defaults(c, h, log) != 0) return -1;
  return CF_STORE_ACPS_STEP;
}

}  // namespace

int cf_add_cl_in_config(cl* c, cl_config_handle* h, int create, cl_clogh* log) {
  std::string name = cluster_name(c);
  cl* previous = cf_private_lookup_cache_cl(&cdb_cache, name.c_str());
  cl_clog(log, CL_LOG_ACTION, 1, CNF,
          previous != nullptr ? "Modifying the cluster configuration for cluster %s\n"
                              : "Creating the cluster configuration for cluster %s\n",
          name.c_str());
  int rc = store(c, previous, h, create, log);
  if (rc != CF_STORE_ACPS_STEP) return rc;
  rc = add_acps_in_config(c, previous, h, log);
  if (previous == nullptr)
    cf_cluster_log_add(c, "Created the cluster configuration for cluster %s. %s\n", name.c_str(), suffix(c));
  return rc;
}
