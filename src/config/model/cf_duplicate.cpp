// Deep copy of a cluster record and removal of one node with every
// reference to it.
//
// The copy is what the caches keep: every value, text, yo tree and
// database object is copied into new memory, so that the source may be
// destroyed while the copy lives.  It is built as a record of cls and
// filled list by list (each element appended before it is filled), so a
// copy that fails half-way is a whole record that cf_destroy_cluster frees;
// then it is taken off cls.  Carried: the configuration map and generic
// resources, the stored cluster and group-membership values, the cache
// partner id and flags, the cluster's objects, the package volume groups,
// quorum servers, weight defaults, nodes, subnets, bridged and routed
// networks, volume groups (of the cluster and of the cluster file, with
// their wanted bits), resources, packages, policies, module versions,
// errors and warnings; and, as before, the cluster's release texts, its
// related id, the database data version, the nodes' trunks (aggregates
// with their members) and disk devices, and the storage groups' objects.
// Not carried (zero in the copy): the cluster devices and services, the
// group-membership groups, the cluster log, the verification counts, the
// run-time state words (cf_copy_cluster_state carries those), the nodes'
// distribution texts, architecture, patch level, boot time, virtualisation
// type, state word, initial incarnation and lock statuses, the polling
// targets' reply lists, the packages' second status word and run-time
// words.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "config/model/cf_cluster.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_records.h"
#include "config/model/cf_record_parts.h"
#include "cdb/cdb_object.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_version.h"
#include "utils/core/yo.h"

namespace {

// Bits of a volume group's flags that a copy keeps: the cluster's groups
// lose the discovery mark 0x10, a node's group keeps its present state
// (0x1-0x4), a group of the cluster file its wanted bits.
constexpr uint32_t CL_VG_COPY_MASK = 0x6f;
constexpr uint32_t VG_COPY_MASK = 0x7;
constexpr uint32_t ASCII_VG_COPY_MASK = CF_VG_WANT_EXCLUSIVE | CF_VG_WANT_SHARED;

void copy_pvs(cl_list& dst, const cl_list& src) {
  for (cf_pv* s : cf_each<cf_pv>(src)) {
    auto* p = cf_append<cf_pv>(dst);
    memcpy(p->pv_id, s->pv_id, sizeof p->pv_id);
    memcpy(p->name, s->name, sizeof p->name);
    memcpy(p->attr, s->attr, sizeof p->attr);
    memcpy(p->intf_type, s->intf_type, sizeof p->intf_type);
  }
}

bool copy_nets(cl_list& dst, const cl_list& src, cl_clogh* log) {
  for (cf_net* s : cf_each<cf_net>(src)) {
    auto* n = cf_append<cf_net>(dst);
    n->net = s->net;
    n->word1 = s->word1;
    n->word2 = s->word2;
    n->flags = s->flags;
    n->status_word = s->status_word;
    n->status = s->status;
    n->disabled = s->disabled;
    n->failure_type = s->failure_type;
    n->status_copy = s->status_copy;
    n->local_switch_peer_if_id = s->local_switch_peer_if_id;
    if (!cf_copy_obj(&n->ip_object, s->ip_object, "Failed to duplicate network ip object.\n", log) ||
        !cf_copy_obj(&n->ip_peer_object, s->ip_peer_object, "Failed to duplicate network ip peer object.\n", log) ||
        !cf_copy_obj(&n->lan_object, s->lan_object, "Failed to duplicate network lan object.\n", log) ||
        !cf_copy_obj(&n->lan_peer_object, s->lan_peer_object, "Failed to duplicate network lan peer object.\n", log))
      return false;
    cf_copy_netds(n->br_members, s->br_members);
    cf_copy_netds(n->sub_netds, s->sub_netds);
    if (!copy_nets(n->copies, s->copies, log)) return false;
    for (cf_ip6* sa : cf_each<cf_ip6>(s->ip6s)) {
      auto* a = cf_append<cf_ip6>(n->ip6s);
      a->word0 = sa->word0;
      memcpy(a->addr, sa->addr, sizeof a->addr);
      memcpy(a->prefix_mask, sa->prefix_mask, sizeof a->prefix_mask);
      memcpy(a->subnet, sa->subnet, sizeof a->subnet);
      a->addr_flags = sa->addr_flags;
      a->word1 = sa->word1;
      a->word2 = sa->word2;
      a->flags = sa->flags;
      a->spare = sa->spare;
      if (!cf_copy_obj(&a->ip6_object, sa->ip6_object, "Failed to duplicate ip6 object.\n", log) ||
          !cf_copy_obj(&a->ip6_peer_object, sa->ip6_peer_object, "Failed to duplicate ip6 peer object.\n", log))
        return false;
      cf_copy_netds(a->sub_netds, sa->sub_netds);
    }
  }
  return true;
}

bool copy_node(cl_list& dst, const cf_node* s, cl_clogh* log) {
  auto* n = cf_append<cf_node>(dst);
  n->node = s->node;
  n->config_message_version = s->config_message_version;
  memcpy(n->os_release, s->os_release, sizeof n->os_release);
  if (version_is_valid(s->hm_version, sizeof s->hm_version)) version_copy(n->hm_version, s->hm_version);
  n->flags = s->flags;
  n->cluster_id = s->cluster_id;
  n->cluster_config_version = s->cluster_config_version;
  memcpy(n->cluster_name, s->cluster_name, sizeof n->cluster_name);
  n->cache_stamp = s->cache_stamp;
  if (!cf_copy_obj(&n->node_object, s->node_object, "Failed to duplicate cluster node object.\n", log) ||
      !cf_copy_obj(&n->ip_subnets_object, s->ip_subnets_object, "Failed to duplicate cluster node subnet object.\n",
                   log) ||
      !cf_copy_obj(&n->ip6_subnets_object, s->ip6_subnets_object,
                   "Failed to duplicate cluster node subnet6 object.\n", log) ||
      !copy_nets(n->nets, s->nets, log) || !copy_nets(n->agg_nets, s->agg_nets, log))
    return false;
  for (cf_node_service* ss : cf_each<cf_node_service>(s->services)) {
    auto* sv = cf_append<cf_node_service>(n->services);
    sv->id = ss->id;
    memcpy(sv->name, ss->name, sizeof sv->name);
    sv->value = ss->value;
  }
  for (cf_vg* sv : cf_each<cf_vg>(s->vgs)) {
    auto* v = cf_append<cf_vg>(n->vgs);
    memcpy(v->vg_id, sv->vg_id, sizeof v->vg_id);
    memcpy(v->name, sv->name, sizeof v->name);
    v->flags = sv->flags & VG_COPY_MASK;
    v->cluster_id = sv->cluster_id;
    v->number = sv->number;
    v->lock_capable = sv->lock_capable;
    copy_pvs(v->pvs, sv->pvs);
    for (cf_lv* lv : cf_each<cf_lv>(sv->lvs)) {
      auto* l = cf_append<cf_lv>(v->lvs);
      memcpy(l->name, lv->name, sizeof l->name);
      l->number = lv->number;
      l->flags = lv->flags;
      memcpy(l->mount_dir, lv->mount_dir, sizeof l->mount_dir);
    }
  }
  for (cf_device* sd : cf_each<cf_device>(s->devices)) {
    auto* d = cf_append<cf_device>(n->devices);
    memcpy(d->disk_id, sd->disk_id, sizeof d->disk_id);
    memcpy(d->ssn, sd->ssn, sizeof d->ssn);
    memcpy(d->name, sd->name, sizeof d->name);
    d->flags = sd->flags;
    d->reserved = sd->reserved;
    memcpy(d->disk_name, sd->disk_name, sizeof d->disk_name);
    memcpy(d->intf_type, sd->intf_type, sizeof d->intf_type);
    for (cf_device_path* sp : cf_each<cf_device_path>(sd->paths)) {
      auto* p = cf_append<cf_device_path>(d->paths);
      cl_list_node link = p->link;
      *p = *sp;
      p->link = link;
    }
  }
  if (!cf_copy_weights(n->capacities, s->capacities, "Failed to duplicate capacity_object.\n", log)) return false;
  cf_copy_err_list(n->errors, s->errors);
  cf_copy_err_list(n->warnings, s->warnings);
  return true;
}

// An IPv4 subnet of the cluster.  A routed subnet's entries share the
// layout and carry their address, mask and interfaces only.
bool copy_sub_net(cl_list& dst, const cf_sub_net* s, bool routed, cl_clogh* log) {
  auto* n = cf_append<cf_sub_net>(dst);
  memcpy(n->area, s->area, sizeof n->area);
  n->subnet = s->subnet;
  n->netmask = s->netmask;
  cf_copy_netds(n->members, s->members);
  if (routed) return true;
  n->word = s->word;
  n->flags = s->flags;
  if (!cf_copy_obj(&n->subnet_object, s->subnet_object, "Failed to duplicate subnet object.\n", log) ||
      !cf_copy_obj(&n->ips_object, s->ips_object, "Failed to duplicate subnet object.\n", log))
    return false;
  cf_copy_nodeds(n->nodeds, s->nodeds);
  for (cf_polling_target* st : cf_each<cf_polling_target>(s->polling_targets)) {
    auto* t = cf_append<cf_polling_target>(n->polling_targets);
    memcpy(t->addr_text, st->addr_text, sizeof t->addr_text);
    t->addr = st->addr;
    t->word = st->word;
    if (!cf_copy_obj(&t->object, st->object, "Failed to duplicate polling target object.\n", log)) return false;
  }
  return true;
}

bool copy_sub_net6(cl_list& dst, const cf_sub_net6* s, cl_clogh* log) {
  auto* n = cf_append<cf_sub_net6>(dst);
  memcpy(n->area, s->area, sizeof n->area);
  memcpy(n->subnet, s->subnet, sizeof n->subnet);
  memcpy(n->prefix_mask, s->prefix_mask, sizeof n->prefix_mask);
  n->word = s->word;
  n->flags = s->flags;
  if (!cf_copy_obj(&n->subnet6_object, s->subnet6_object, "Failed to duplicate subnet6 object.\n", log) ||
      !cf_copy_obj(&n->ip6s_object, s->ip6s_object, "Failed to duplicate subnet6 object.\n", log))
    return false;
  cf_copy_netds(n->members, s->members);
  cf_copy_nodeds(n->nodeds, s->nodeds);
  for (cf_polling_target6* st : cf_each<cf_polling_target6>(s->polling_targets)) {
    auto* t = cf_append<cf_polling_target6>(n->polling_targets);
    memcpy(t->addr_text, st->addr_text, sizeof t->addr_text);
    memcpy(t->addr, st->addr, sizeof t->addr);
    t->word = st->word;
    if (!cf_copy_obj(&t->object, st->object, "Failed to duplicate polling target object.\n", log)) return false;
  }
  return true;
}

void copy_storage(cl* d, const cl* s) {
  for (cf_cl_vg* sv : cf_each<cf_cl_vg>(s->cl_vgs)) {
    auto* v = cf_append<cf_cl_vg>(d->cl_vgs);
    memcpy(v->vg_id, sv->vg_id, sizeof v->vg_id);
    memcpy(v->name, sv->name, sizeof v->name);
    v->flags = sv->flags & CL_VG_COPY_MASK;
    v->cluster_id = sv->cluster_id;
    v->on_all_nodes = sv->on_all_nodes;
    cf_copy_nodeds(v->nodeds, sv->nodeds);
    copy_pvs(v->pvs, sv->pvs);
  }
  for (cf_ascii_vg* sv : cf_each<cf_ascii_vg>(s->ascii_vgs)) {
    auto* v = cf_append<cf_ascii_vg>(d->ascii_vgs);
    memcpy(v->name, sv->name, sizeof v->name);
    v->flags = sv->flags & ASCII_VG_COPY_MASK;
  }
}

bool copy_cluster(cl* d, cl* s, cl_clogh* log) {
  if (s->cluster_config != nullptr) d->cluster_config = yo_duplicate(s->cluster_config);
  if (s->genres != nullptr) d->genres = yo_duplicate(s->genres);
  d->cluster = s->cluster;
  d->gms = s->gms;
  d->cached_id = s->cached_id;
  d->flags = s->flags;
  d->related_cluster_id = s->related_cluster_id;
  memcpy(d->hm_version, s->hm_version, sizeof d->hm_version);
  memcpy(d->os_release, s->os_release, sizeof d->os_release);
  d->config_data_version = s->config_data_version;
  d->applied_config_version = s->applied_config_version;
  if (!cf_copy_obj(&d->cluster_config_object, s->cluster_config_object,
                   "Failed to duplicate cluster config object.\n", log) ||
      !cf_copy_obj(&d->cluster_object, s->cluster_object, "Failed to duplicate cluster object.\n", log) ||
      !cf_copy_obj(&d->genres_object, s->genres_object, "Failed to duplicate genres object.\n", log) ||
      !cf_copy_obj(&d->gms_object, s->gms_object, "Failed to duplicate GMS object.\n", log))
    return false;
  for (cf_pkg_vg* sv : cf_each<cf_pkg_vg>(s->vm_vgs)) {
    auto* v = cf_append<cf_pkg_vg>(d->vm_vgs);
    v->node_id = sv->node_id;
    for (cf_pkg_vg_name* nm : cf_each<cf_pkg_vg_name>(sv->names))
      memcpy(cf_append<cf_pkg_vg_name>(v->names)->name, nm->name, sizeof nm->name);
  }
  for (cf_qs* sq : cf_each<cf_qs>(s->qs)) {
    auto* q = cf_append<cf_qs>(d->qs);
    for (qsip* sa : cf_each<qsip>(sq->addrs)) {
      qsip* a = cf_add_qsip(q, sa->addr_text != nullptr ? sa->addr_text : "");
      if (a->nodes != nullptr) yo_delete(&a->nodes);
      a->nodes = sa->nodes != nullptr ? yo_duplicate(sa->nodes) : nullptr;
    }
  }
  if (!cf_copy_weights(d->weight_defaults, s->weight_defaults, "Failed to duplicate weight default object.\n", log))
    return false;
  for (cf_node* n : cf_each<cf_node>(s->nodes))
    if (!copy_node(d->nodes, n, log)) return false;
  for (cf_sub_net* sn : cf_each<cf_sub_net>(s->sub_nets))
    if (!copy_sub_net(d->sub_nets, sn, false, log)) return false;
  for (cf_sub_net6* sn : cf_each<cf_sub_net6>(s->sub_net6s))
    if (!copy_sub_net6(d->sub_net6s, sn, log)) return false;
  for (cf_br_net* sb : cf_each<cf_br_net>(s->br_nets)) {
    auto* b = cf_append<cf_br_net>(d->br_nets);
    b->br_net_id = sb->br_net_id;
    memcpy(b->area, sb->area, sizeof b->area);
    b->flags = sb->flags;
    cf_copy_netds(b->members, sb->members);
  }
  for (cf_routed_sub_net* sr : cf_each<cf_routed_sub_net>(s->routed_sub_nets)) {
    auto* r = cf_append<cf_routed_sub_net>(d->routed_sub_nets);
    r->route_id = sr->route_id;
    r->flags = sr->flags;
    r->word = sr->word;
    for (cf_sub_net* conn : cf_each<cf_sub_net>(sr->conns)) copy_sub_net(r->conns, conn, true, log);
  }
  copy_storage(d, s);
  for (cf_resource* sr : cf_each<cf_resource>(s->resources)) {
    auto* r = cf_append<cf_resource>(d->resources);
    r->resource = sr->resource;
    if (!cf_copy_obj(&r->object, sr->object, "Failed to duplicate resource object.\n", log)) return false;
  }
  for (pkg* sp : cf_each<pkg>(s->pkgs)) {
    pkg* p = nullptr;
    if (cf_duplicate_package(d, sp, &p) != 0) return false;
    cl_list_enqueue(&d->pkgs, p);
  }
  for (cf_acp* sa : cf_each<cf_acp>(s->acps)) {
    cf_acp* a = nullptr;
    if (cf_duplicate_cl_acp(d, sa, &a) != 0) return false;
    cl_list_enqueue(&d->acps, a);
  }
  for (cf_module_version* sm : cf_each<cf_module_version>(s->module_versions)) {
    auto* m = cf_append<cf_module_version>(d->module_versions);
    m->name = sm->name != nullptr ? hm_strdup(sm->name) : nullptr;
    m->version = sm->version != nullptr ? hm_strdup(sm->version) : nullptr;
  }
  cf_copy_err_list(d->errors, s->errors);
  cf_copy_err_list(d->warnings, s->warnings);
  return true;
}

}  // namespace

int cf_duplicate_cluster(cl* src, cl** out, cl_clogh* log) {
  if (src == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  cl* d = cf_append<cl>(cls);
  if (!copy_cluster(d, src, log)) {
    int saved = errno;
    cf_destroy_cluster(&d);
    errno = saved;
    return -1;
  }
  cl_list_remove(&cls, d);
  *out = d;
  return 0;
}

namespace {

// Deletes from l every cf_netd (or cf_noded) of the node.
template <class T>
void drop_node_entries(cl_list& l, uint32_t node_id) {
  for (cl_list_node* e = l.first; e != nullptr;) {
    cl_list_node* next = e->next;
    if (reinterpret_cast<T*>(e)->node_id == node_id) cl_list_delete(&l, e);
    e = next;
  }
}

// Walks l; for each element that gone(element) leaves to go, destroy(&e)
// must free it (and take it off l).  false when a destroy fails.
template <class T, class Gone, class Destroy>
bool destroy_if(cl_list& l, Gone gone, Destroy destroy) {
  for (cl_list_node* e = l.first; e != nullptr;) {
    cl_list_node* next = e->next;
    T* t = reinterpret_cast<T*>(e);
    if (gone(t) && destroy(&t) != 0) return false;
    e = next;
  }
  return true;
}

int fail_einval() {
  errno = EINVAL;
  return -1;
}

}  // namespace

int cf_destroy_node(cl** cp, const char* name, cl_clogh*) {
  cl* c = cp != nullptr ? *cp : nullptr;
  cf_node* n = c != nullptr && name != nullptr ? cf_lookup_node_by_name(c, name) : nullptr;
  if (n == nullptr) return fail_einval();
  uint32_t id = ntohl(n->node.node_id);
  // 1. The member entry of the configuration map.
  if (c->cluster_config != nullptr) {
    yo* members = yo_get_yo(c->cluster_config, ntohl(c->cluster.membership_version) >= 4 ? "members" : "nodes");
    yo* e = members != nullptr && yo_is_list(members) ? yo_list_find_by_value(members, "name", name) : nullptr;
    if (e != nullptr) yo_delete(&e);
  }
  // 2-5. Volume groups, devices, bridged nets and routed subnets: entries
  // of the node go, and with the last entry the element.
  bool ok = destroy_if<cf_cl_vg>(
                c->cl_vgs,
                [&](cf_cl_vg* v) {
                  drop_node_entries<cf_noded>(v->nodeds, id);
                  return v->nodeds.count == 0;
                },
                [&](cf_cl_vg** v) { return cf_destroy_cl_vg(c, v); }) &&
            destroy_if<cf_cl_device>(
                c->cl_devices,
                [&](cf_cl_device* d) {
                  drop_node_entries<cf_noded>(d->nodeds, id);
                  return d->nodeds.count == 0;
                },
                [&](cf_cl_device** d) { return cf_destroy_cl_device(c, d); }) &&
            destroy_if<cf_br_net>(
                c->br_nets,
                [&](cf_br_net* b) {
                  drop_node_entries<cf_netd>(b->members, id);
                  return b->members.count == 0;
                },
                [&](cf_br_net** b) { return cf_destroy_br_net(c, b); }) &&
            destroy_if<cf_routed_sub_net>(
                c->routed_sub_nets,
                [&](cf_routed_sub_net* r) {
                  destroy_if<cf_sub_net>(
                      r->conns,
                      [&](cf_sub_net* s) {
                        drop_node_entries<cf_netd>(s->members, id);
                        return s->members.count == 0;
                      },
                      [&](cf_sub_net** s) {
                        cl_list_remove(&r->conns, *s);
                        return cf_destroy_sub_net(nullptr, s);
                      });
                  return r->conns.count == 0;
                },
                [&](cf_routed_sub_net** r) { return cf_destroy_routed_sub_net(c, r); });
  if (!ok) return fail_einval();
  // 6-7. Subnets: a subnet left without interfaces goes with its objects
  // and polling targets (it has no node entries left either).
  destroy_if<cf_sub_net>(
      c->sub_nets,
      [&](cf_sub_net* s) {
        drop_node_entries<cf_netd>(s->members, id);
        drop_node_entries<cf_noded>(s->nodeds, id);
        return s->members.count == 0;
      },
      [&](cf_sub_net** s) { return cf_destroy_sub_net(c, s); });
  destroy_if<cf_sub_net6>(
      c->sub_net6s,
      [&](cf_sub_net6* s) {
        drop_node_entries<cf_netd>(s->members, id);
        drop_node_entries<cf_noded>(s->nodeds, id);
        return s->members.count == 0;
      },
      [&](cf_sub_net6** s) { return cf_destroy_sub_net6(c, s); });
  // 8. Packages: the node's entries go; a package left without nodes goes.
  destroy_if<pkg>(
      c->pkgs,
      [&](pkg* p) {
        destroy_if<cf_p_node>(
            p->nodes, [&](cf_p_node* pn) { return ntohl(pn->node.node_id) == id; },
            [&](cf_p_node** pn) { return cf_destroy_p_node(p, *pn); });
        for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) drop_node_entries<cf_noded>(d->nodeds, id);
        for (cf_p_service* s : cf_each<cf_p_service>(p->services)) drop_node_entries<cf_noded>(s->nodeds, id);
        return p->nodes.count == 0;
      },
      [&](pkg** p) { return cf_destroy_package(c, p); });
  // 9. Quorum servers' per-node maps.
  for (cf_qs* q : cf_each<cf_qs>(c->qs)) {
    for (qsip* a : cf_each<qsip>(q->addrs)) {
      if (a->nodes == nullptr || !yo_is_list(a->nodes)) continue;
      yo* e = yo_list_find_by_unsigned_value(a->nodes, "id", id);
      if (e != nullptr) yo_delete(&e);
    }
  }
  // 10. The peer entries of every other node's interfaces.
  for (cf_node* o : cf_each<cf_node>(c->nodes)) {
    if (o == n) continue;
    for (cf_net* net : cf_each<cf_net>(o->nets)) {
      drop_node_entries<cf_netd>(net->br_members, id);
      drop_node_entries<cf_netd>(net->sub_netds, id);
      for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) drop_node_entries<cf_netd>(a->sub_netds, id);
    }
  }
  // 11. The node's own parts, then the node.
  if (cf_release_node_parts(n) != 0) return fail_einval();
  cl_list_delete(&c->nodes, n);
  return 0;
}
