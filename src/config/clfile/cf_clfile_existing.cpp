// The cluster file read over the stored configuration (see cf_clfile.h):
// what a name that the existing record knows takes over from it, and the
// hand-over of its packages, resources and generic resources at the end.
//
// The node-access questions about the existing cluster (can a handle be
// built, is that cluster running) are asked once, through one cluster
// handle over the stored nodes, and the answers kept for the read: a file
// with many interfaces and addresses costs one handle, not one per line.
// The existing record itself is only read until every end-of-file rule has
// passed, so a failed read leaves it as it was.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "cdb/cdb_object.h"
#include "config/model/cf_cluster_handle.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/clfile/cf_clfile_private.h"
#include "utils/com/cl_com_handle.h"
#include "utils/core/cl_log.h"
#include "utils/core/yo.h"

namespace {

#define CNF CL_MOD_CNF

clf_running_fn running_for_test = nullptr;

// A copy of a stored object into *to (nothing when there is none); false
// after the failed copy was logged.
bool copy_object(clf_read& r, cl_config_object* from, cl_config_object** to) {
  if (from == nullptr) return true;
  *to = cl_config_duplicate_object(from, r.log);
  if (*to != nullptr) return true;
  std::string text = "Failed to duplicate a stored configuration object.\n";
  clf_refuse(r, text, text);
  return false;
}

}  // namespace

void cf_clfile_set_running_for_test(clf_running_fn fn) { running_for_test = fn; }

int clf_old_cluster_running(clf_read& r) {
  if (r.old_running >= 0) return r.old_running;
  int answer;
  if (running_for_test != nullptr) {
    answer = running_for_test(r.old);
  } else {
    clf_handles_built++;
    cl_com_handle* h = cf_private_get_cluster_handle(r.old, 0, r.log);
    answer = h != nullptr ? (cl_com_cluster_running(h) != 0 ? 1 : 0) : -1;
    if (h != nullptr) cl_com_close_cluster(h);
  }
  if (answer < 0) {
    const char* name = r.old->cluster.cluster_name;
    return clf_refuse(r, clf_fmt("Unable to get cluster handle for cluster %sin cf_read_cluster_file.\n", name),
                      clf_fmt("Unable to get cluster handle for cluster %s.\n", name));
  }
  r.old_running = answer;
  return answer;
}

int clf_old_cluster(clf_read& r) {
  cl* old = r.old;
  if (old == nullptr) return 0;
  uint32_t id = ntohl(old->cluster.cluster_id);
  if (id != 0) {
    r.c->cluster.cluster_id = old->cluster.cluster_id;
    yo_set_ubit32(r.map, "cluster_id", id);
    r.c->flags = (r.c->flags & ~CF_CL_STATE_MASK) | (old->flags & CF_CL_STATE_MASK);
    int running = clf_old_cluster_running(r);
    if (running < 0) return -1;
    if (running) {
      for (cf_br_net* b : cf_each<cf_br_net>(old->br_nets)) {
        auto* copy = cf_append<cf_br_net>(r.c->br_nets);
        copy->br_net_id = b->br_net_id;
        copy->flags = b->flags;
      }
      for (cf_routed_sub_net* s : cf_each<cf_routed_sub_net>(old->routed_sub_nets)) {
        auto* copy = cf_append<cf_routed_sub_net>(r.c->routed_sub_nets);
        copy->route_id = s->route_id;
        copy->flags = s->flags;
      }
    }
  }
  if (!copy_object(r, old->cluster_object, &r.c->cluster_object) || !copy_object(r, old->gms_object, &r.c->gms_object))
    return -1;
  return 0;
}

uint32_t clf_old_site_id(clf_read& r, const char* name) {
  if (r.old == nullptr) return 0;
  yo* site = cf_lookup_site_by_name(r.old, name);
  const char* id = site != nullptr ? yo_get_string(site, "id") : nullptr;
  return id != nullptr ? static_cast<uint32_t>(strtoul(id, nullptr, 10)) : 0;
}

int clf_old_node(clf_read& r, cf_node* n) {
  r.old_node = r.old != nullptr ? cf_lookup_node_by_name(r.old, n->node.node_name) : nullptr;
  cf_node* o = r.old_node;
  if (o == nullptr) return 0;
  n->node.node_id = o->node.node_id;
  // The writers of a running cluster change such a node in place.
  n->flags |= CF_NODE_ID_FROM_FILE;
  if (!copy_object(r, o->node_object, &n->node_object) || !copy_object(r, o->ip_subnets_object, &n->ip_subnets_object) ||
      !copy_object(r, o->ip6_subnets_object, &n->ip6_subnets_object))
    return -1;
  return 0;
}

int clf_old_interface(clf_read& r, cf_net* net, bool* kept_id) {
  *kept_id = false;
  if (r.old == nullptr) return 0;
  int running = clf_old_cluster_running(r);
  if (running < 0) return -1;
  cf_net* o = r.old_node == nullptr ? nullptr : cf_find<cf_net>(r.old_node->nets, [&](cf_net* x) {
    return strncmp(x->net.if_name, net->net.if_name, sizeof x->net.if_name) == 0;
  });
  if (o == nullptr) return 0;
  *kept_id = true;
  net->net.if_id = o->net.if_id;
  if (running) {
    net->net.br_net_id = o->net.br_net_id;
    net->net.route_id = o->net.route_id;
  }
  if (o->ip_object != nullptr) {
    if (running) net->net.netmask = o->net.netmask;
    if (!copy_object(r, o->ip_object, &net->ip_object)) return -1;
  }
  if (!copy_object(r, o->ip_peer_object, &net->ip_peer_object) || !copy_object(r, o->lan_object, &net->lan_object) ||
      !copy_object(r, o->lan_peer_object, &net->lan_peer_object))
    return -1;
  r.old_net = o;
  return 0;
}

int clf_old_ip6(clf_read& r, cf_ip6* e) {
  if (r.old == nullptr) return 0;
  int running = clf_old_cluster_running(r);
  if (running < 0) return -1;
  cf_ip6* o = r.old_net == nullptr ? nullptr : cf_find<cf_ip6>(r.old_net->ip6s, [&](cf_ip6* x) {
    return memcmp(x->addr, e->addr, sizeof x->addr) == 0;
  });
  if (o == nullptr) return 0;
  if (o->ip6_object != nullptr) {
    if (running) memcpy(e->prefix_mask, o->prefix_mask, sizeof e->prefix_mask);
    if (!copy_object(r, o->ip6_object, &e->ip6_object)) return -1;
  }
  return copy_object(r, o->ip6_peer_object, &e->ip6_peer_object) ? 0 : -1;
}

int clf_take_over_old(clf_read& r) {
  cl* old = r.old;
  if (old == nullptr) return 0;
  if (old->genres_object != nullptr && !copy_object(r, old->genres_object, &r.c->genres_object)) return -1;
  if (old->genres != nullptr) r.c->genres = yo_duplicate(old->genres);
  while (void* p = cl_list_dequeue(&old->pkgs)) cl_list_enqueue(&r.c->pkgs, p);
  while (void* res = cl_list_dequeue(&old->resources)) cl_list_enqueue(&r.c->resources, res);
  return 0;
}
