// Deep copy of a cluster record and removal of one node with every
// reference to it.  The copy is what the caches keep: every value, text,
// yo tree and database object is copied into new memory, so that the
// source may be destroyed while the copy lives.  Not carried: the cluster
// devices, the cluster services, the group-membership groups, the verify
// counts, the run-time state words, the volume-group lists read from the
// cluster file, and of each node the distribution texts, the architecture,
// the patch level, the boot time, the virtualisation type and the state
// word.
#include <arpa/inet.h>

#include <cerrno>
#include <cstring>

#include "config/cf_cluster.h"
#include "config/cf_errors.h"
#include "config/cf_free.h"
#include "config/cf_list_walk.h"
#include "config/cf_lookup.h"
#include "config/cf_pkg.h"
#include "config/cf_qsip.h"
#include "config/cf_storage.h"
#include "cdb/cdb_object.h"
#include "utils/cl_log.h"
#include "utils/hm_alloc.h"
#include "utils/yo.h"

namespace {

// Object copies that failed during the current cf_duplicate_cluster; the
// copy goes on (the object stays none) so that the record stays whole and
// can be destroyed.
int dup_failures = 0;

// A copy of the element's bytes after its links, appended to dst; the
// caller then replaces what the element owns.
template <class T>
T* copy_elem(cl_list& dst, const T* src) {
  T* e = cf_append<T>(dst);
  memcpy(reinterpret_cast<char*>(e) + sizeof(cl_list_node),
         reinterpret_cast<const char*>(src) + sizeof(cl_list_node), sizeof(T) - sizeof(cl_list_node));
  return e;
}

template <class T, class F>
void copy_list(cl_list& dst, const cl_list& src, F fix) {
  cl_list_init(&dst);
  for (T* s : cf_each<T>(src)) fix(copy_elem<T>(dst, s), s);
}

template <class T>
void copy_plain(cl_list& dst, const cl_list& src) {
  copy_list<T>(dst, src, [](T*, T*) {});
}

void dup_object(cl_config_object*& o, const char* what, cl_clogh* log) {
  if (o == nullptr) return;
  o = cl_config_duplicate_object(o, log);
  if (o == nullptr) {
    cl_clog(log, CL_LOG_INTERNAL_ERROR, 3, CL_MOD_CNF, "%s", what);
    dup_failures++;
  }
}

void dup_text(char*& s) {
  if (s != nullptr) s = hm_strdup(s);
}

void dup_yo(yo*& y) {
  if (y != nullptr) y = yo_duplicate(y);
}

void copy_weights(cl_list& dst, const cl_list& src, cl_clogh* log) {
  copy_list<cf_weight>(dst, src, [&](cf_weight* w, cf_weight*) {
    dup_text(w->name);
    dup_text(w->value);
    dup_object(w->object, "Failed to duplicate capacity_object.\n", log);
  });
}

void copy_acps(cl_list& dst, const cl_list& src, cl_clogh* log) {
  copy_list<cf_acp>(dst, src, [&](cf_acp* a, cf_acp* s) {
    dup_object(a->object, "Failed to duplicate acp object.\n", log);
    copy_list<cf_acp_user>(a->users, s->users, [&](cf_acp_user* u, cf_acp_user*) {
      dup_object(u->object, "Failed to duplicate acp user object.\n", log);
    });
  });
}

void copy_nets(cl_list& dst, const cl_list& src, cl_clogh* log) {
  copy_list<cf_net>(dst, src, [&](cf_net* n, cf_net* s) {
    dup_object(n->ip_object, "Failed to duplicate network ip object.\n", log);
    dup_object(n->ip_peer_object, "Failed to duplicate network ip peer object.\n", log);
    dup_object(n->lan_object, "Failed to duplicate network lan object.\n", log);
    dup_object(n->lan_peer_object, "Failed to duplicate network lan peer object.\n", log);
    copy_nets(n->copies, s->copies, log);
    copy_plain<cf_netd>(n->br_members, s->br_members);
    copy_plain<cf_netd>(n->sub_netds, s->sub_netds);
    copy_list<cf_ip6>(n->ip6s, s->ip6s, [&](cf_ip6* a, cf_ip6* sa) {
      dup_object(a->ip6_object, "Failed to duplicate ip6 object.\n", log);
      dup_object(a->ip6_peer_object, "Failed to duplicate ip6 peer object.\n", log);
      copy_plain<cf_netd>(a->sub_netds, sa->sub_netds);
    });
  });
}

void copy_node(cf_node* n, cf_node* s, cl_clogh* log) {
  dup_object(n->node_object, "Failed to duplicate cluster node object.\n", log);
  dup_object(n->ip_subnets_object, "Failed to duplicate cluster node subnet object.\n", log);
  dup_object(n->ip6_subnets_object, "Failed to duplicate cluster node subnet6 object.\n", log);
  copy_nets(n->nets, s->nets, log);
  copy_nets(n->agg_nets, s->agg_nets, log);
  copy_list<cf_vg>(n->vgs, s->vgs, [](cf_vg* v, cf_vg* sv) {
    copy_plain<cf_pv>(v->pvs, sv->pvs);
    copy_plain<cf_lv>(v->lvs, sv->lvs);
  });
  copy_list<cf_device>(n->devices, s->devices,
                       [](cf_device* d, cf_device* sd) { copy_plain<cf_device_path>(d->paths, sd->paths); });
  cl_list_init(&n->spare_list);
  copy_weights(n->capacities, s->capacities, log);
  copy_plain<err_warn_entry>(n->errors, s->errors);
  copy_plain<err_warn_entry>(n->warnings, s->warnings);
  n->status_word = 0;
  n->hm_patch[0] = '\0';
  n->distribution[0] = '\0';
  n->distribution_release[0] = '\0';
  n->distribution_description[0] = '\0';
  n->arch[0] = '\0';
  n->boot_time = 0;
  n->virtualization[0] = '\0';
}

void copy_pkg(pkg* p, pkg* s, cl_clogh* log) {
  dup_object(p->pkg_object, "Failed to duplicate package object.\n", log);
  copy_list<cf_p_node>(p->nodes, s->nodes, [&](cf_p_node* e, cf_p_node*) {
    dup_object(e->object, "Failed to duplicate package node object.\n", log);
  });
  copy_list<cf_p_subnet>(p->subnets, s->subnets, [&](cf_p_subnet* e, cf_p_subnet*) {
    dup_object(e->object, "Failed to duplicate package subnet object.\n", log);
  });
  copy_list<cf_p_subnet6>(p->subnet6s, s->subnet6s, [&](cf_p_subnet6* e, cf_p_subnet6*) {
    dup_object(e->object, "Failed to duplicate package subnet6 object.\n", log);
    cl_list_init(&e->spare_list);
  });
  copy_plain<cf_p_ip_addr>(p->ip_addrs, s->ip_addrs);
  copy_plain<cf_p_ip6_addr>(p->ip6_addrs, s->ip6_addrs);
  copy_list<cf_p_resource>(p->resources, s->resources, [&](cf_p_resource* r, cf_p_resource* sr) {
    dup_object(r->object, "Failed to duplicate package resource object.\n", log);
    dup_text(r->name);
    copy_plain<cf_noded>(r->nodeds, sr->nodeds);
    copy_list<cf_res_crit>(r->crits, sr->crits, [&](cf_res_crit* rc, cf_res_crit* src) {
      dup_object(rc->object, "Failed to duplicate resource criterion object.\n", log);
      copy_plain<cf_noded>(rc->nodeds, src->nodeds);
    });
  });
  copy_list<cf_p_service>(p->services, s->services, [&](cf_p_service* e, cf_p_service* se) {
    dup_object(e->object, "Failed to duplicate package service object.\n", log);
    copy_plain<cf_noded>(e->nodeds, se->nodeds);
  });
  copy_list<cf_p_stg_grp>(p->stg_grps, s->stg_grps, [&](cf_p_stg_grp* g, cf_p_stg_grp* sg) {
    dup_object(g->object, "Failed to duplicate storage group object.\n", log);
    copy_plain<cf_p_lv>(g->lvs, sg->lvs);
  });
  copy_list<cf_p_dep>(p->deps, s->deps, [&](cf_p_dep* d, cf_p_dep* sd) {
    dup_text(d->name);
    dup_text(d->text);
    dup_text(d->condition);
    dup_object(d->object, "Failed to duplicate dependency object.\n", log);
    copy_plain<cf_noded>(d->nodeds, sd->nodeds);
  });
  cl_list_init(&p->spare_list);
  copy_weights(p->weights, s->weights, log);
  copy_acps(p->acps, s->acps, log);
  memset(&p->env, 0, sizeof p->env);
  if (cl_get_var_buf_str(&s->env) != nullptr) cl_init_var_buf(&p->env, cl_get_var_buf_str(&s->env));
  dup_yo(p->attributes);
  dup_yo(p->prefixes);
  dup_text(p->script_log_file);
  cl_list_init(&p->lists[0]);
  cl_list_init(&p->lists[1]);
}

// Clears every owning member of a fresh copy of c, so that a copy that
// fails half-way can be destroyed safely.
void clear_owned(cl* d) {
  d->cluster_object = nullptr;
  d->cluster_config = nullptr;
  d->cluster_config_object = nullptr;
  cl_list* lists[] = {&d->nodes,     &d->pkgs,       &d->weight_defaults, &d->cl_vgs,   &d->cl_devices,
                      &d->br_nets,   &d->sub_nets,   &d->sub_net6s,       &d->resources, &d->services,
                      &d->routed_sub_nets, &d->gms_groups, &d->qs,        &d->acps,      &d->module_versions,
                      &d->vm_vgs,    &d->ascii_vgs,  &d->errors,          &d->warnings};
  for (cl_list* l : lists) cl_list_init(l);
  d->log = nullptr;
  d->metrics_log = nullptr;
  d->log_suffix = nullptr;
  d->gms_object = nullptr;
  d->genres = nullptr;
  d->genres_object = nullptr;
}

}  // namespace

int cf_duplicate_cluster(cl* src, cl** out, cl_clogh* log) {
  if (src == nullptr || out == nullptr) {
    errno = EINVAL;
    return -1;
  }
  auto* d = static_cast<cl*>(hm_alloc(sizeof(cl)));
  memcpy(d, src, sizeof(cl));
  d->link = {};
  clear_owned(d);
  dup_failures = 0;
  {
    d->cluster_object = src->cluster_object;
    dup_object(d->cluster_object, "Failed to duplicate cluster object.\n", log);
    d->cluster_config_object = src->cluster_config_object;
    dup_object(d->cluster_config_object, "Failed to duplicate cluster_config object.\n", log);
    d->gms_object = src->gms_object;
    dup_object(d->gms_object, "Failed to duplicate gms object.\n", log);
    d->genres_object = src->genres_object;
    dup_object(d->genres_object, "Failed to duplicate generic_resources object.\n", log);
    d->cluster_config = src->cluster_config != nullptr ? yo_duplicate(src->cluster_config) : nullptr;
    d->genres = src->genres != nullptr ? yo_duplicate(src->genres) : nullptr;
    copy_list<cf_node>(d->nodes, src->nodes, [&](cf_node* n, cf_node* s) { copy_node(n, s, log); });
    copy_list<pkg>(d->pkgs, src->pkgs, [&](pkg* p, pkg* s) { copy_pkg(p, s, log); });
    copy_weights(d->weight_defaults, src->weight_defaults, log);
    copy_list<cf_cl_vg>(d->cl_vgs, src->cl_vgs, [](cf_cl_vg* v, cf_cl_vg* s) {
      copy_plain<cf_pv>(v->pvs, s->pvs);
      copy_plain<cf_noded>(v->nodeds, s->nodeds);
    });
    copy_list<cf_br_net>(d->br_nets, src->br_nets,
                         [](cf_br_net* b, cf_br_net* s) { copy_plain<cf_netd>(b->members, s->members); });
    auto copy_sub_nets = [&](cl_list& dst, const cl_list& from) {
      copy_list<cf_sub_net>(dst, from, [&](cf_sub_net* n, cf_sub_net* s) {
        dup_object(n->subnet_object, "Failed to duplicate subnet object.\n", log);
        dup_object(n->ips_object, "Failed to duplicate ips object.\n", log);
        copy_plain<cf_netd>(n->members, s->members);
        copy_plain<cf_noded>(n->nodeds, s->nodeds);
        copy_list<cf_polling_target>(n->polling_targets, s->polling_targets,
                                     [&](cf_polling_target* t, cf_polling_target* st) {
                                       dup_object(t->object, "Failed to duplicate polling target object.\n", log);
                                       copy_plain<cf_noded>(t->nodeds, st->nodeds);
                                     });
      });
    };
    copy_sub_nets(d->sub_nets, src->sub_nets);
    copy_list<cf_sub_net6>(d->sub_net6s, src->sub_net6s, [&](cf_sub_net6* n, cf_sub_net6* s) {
      dup_object(n->subnet6_object, "Failed to duplicate subnet6 object.\n", log);
      dup_object(n->ip6s_object, "Failed to duplicate ip6s object.\n", log);
      copy_plain<cf_netd>(n->members, s->members);
      copy_plain<cf_noded>(n->nodeds, s->nodeds);
      copy_list<cf_polling_target6>(n->polling_targets, s->polling_targets,
                                    [&](cf_polling_target6* t, cf_polling_target6* st) {
                                      dup_object(t->object, "Failed to duplicate polling target object.\n", log);
                                      copy_plain<cf_noded>(t->nodeds, st->nodeds);
                                    });
    });
    copy_list<cf_resource>(d->resources, src->resources, [&](cf_resource* r, cf_resource*) {
      dup_object(r->object, "Failed to duplicate resource object.\n", log);
    });
    copy_list<cf_routed_sub_net>(d->routed_sub_nets, src->routed_sub_nets,
                                 [&](cf_routed_sub_net* r, cf_routed_sub_net* s) { copy_sub_nets(r->conns, s->conns); });
    copy_list<cf_qs>(d->qs, src->qs, [](cf_qs* q, cf_qs* s) {
      copy_list<qsip>(q->addrs, s->addrs, [](qsip* a, qsip*) {
        dup_text(a->addr_text);
        dup_yo(a->nodes);
      });
    });
    copy_acps(d->acps, src->acps, log);
    copy_list<cf_module_version>(d->module_versions, src->module_versions, [](cf_module_version* m, cf_module_version*) {
      dup_text(m->name);
      dup_text(m->version);
    });
    copy_plain<err_warn_entry>(d->errors, src->errors);
    copy_plain<err_warn_entry>(d->warnings, src->warnings);
  }
  if (dup_failures != 0) {
    cf_destroy_cluster(&d);
    return -1;
  }
  memset(d->verify_counts, 0, sizeof d->verify_counts);
  d->coordinator_id = 0;
  d->incarnation = 0;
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

// Removes the element of list whose "name" is name, if any.
void drop_yo_member(yo* list, const char* name) {
  if (list == nullptr || !yo_is_list(list)) return;
  yo* e = yo_list_find_by_value(list, "name", name);
  if (e != nullptr) yo_delete(&e);
}

// Walks l, removing (after free_parts) every element for which gone holds.
template <class T, class Gone, class Free>
void drop_if(cl_list& l, Gone gone, Free free_parts) {
  for (cl_list_node* e = l.first; e != nullptr;) {
    cl_list_node* next = e->next;
    T* t = reinterpret_cast<T*>(e);
    if (gone(t)) {
      free_parts(t);
      cl_list_delete(&l, e);
    }
    e = next;
  }
}

}  // namespace

int cf_destroy_node(cl** cp, const char* name, cl_clogh*) {
  cl* c = cp != nullptr ? *cp : nullptr;
  cf_node* n = c != nullptr && name != nullptr ? cf_lookup_node_by_name(c, name) : nullptr;
  if (n == nullptr) {
    errno = EINVAL;
    return -1;
  }
  uint32_t id = ntohl(n->node.node_id);
  if (c->cluster_config != nullptr)
    drop_yo_member(yo_get_yo(c->cluster_config, ntohl(c->cluster.membership_version) >= 4 ? "members" : "nodes"),
                   name);
  drop_if<cf_cl_vg>(c->cl_vgs, [&](cf_cl_vg* v) {
    drop_node_entries<cf_noded>(v->nodeds, id);
    return v->nodeds.count == 0;
  }, [](cf_cl_vg* v) {
    cl_list_delete_deep(&v->pvs);
    cl_list_delete_deep(&v->nodeds);
  });
  drop_if<cf_cl_device>(c->cl_devices, [&](cf_cl_device* d) {
    drop_node_entries<cf_noded>(d->nodeds, id);
    return d->nodeds.count == 0;
  }, [](cf_cl_device* d) { cl_list_delete_deep(&d->nodeds); });
  drop_if<cf_br_net>(c->br_nets, [&](cf_br_net* b) {
    drop_node_entries<cf_netd>(b->members, id);
    return b->members.count == 0;
  }, [](cf_br_net* b) { cl_list_delete_deep(&b->members); });
  drop_if<cf_routed_sub_net>(c->routed_sub_nets, [&](cf_routed_sub_net* r) {
    drop_if<cf_sub_net>(r->conns, [&](cf_sub_net* s) {
      drop_node_entries<cf_netd>(s->members, id);
      return s->members.count == 0;
    }, cf_free_sub_net_parts);
    return r->conns.count == 0;
  }, [](cf_routed_sub_net*) {});
  drop_if<cf_sub_net>(c->sub_nets, [&](cf_sub_net* s) {
    drop_node_entries<cf_netd>(s->members, id);
    drop_node_entries<cf_noded>(s->nodeds, id);
    return s->members.count == 0;
  }, cf_free_sub_net_parts);
  drop_if<cf_sub_net6>(c->sub_net6s, [&](cf_sub_net6* s) {
    drop_node_entries<cf_netd>(s->members, id);
    drop_node_entries<cf_noded>(s->nodeds, id);
    return s->members.count == 0;
  }, cf_free_sub_net6_parts);
  drop_if<pkg>(c->pkgs, [&](pkg* p) {
    drop_if<cf_p_node>(p->nodes, [&](cf_p_node* pn) { return ntohl(pn->node.node_id) == id; },
                       [](cf_p_node* pn) { cl_config_destroy_object(pn->object); });
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps)) drop_node_entries<cf_noded>(d->nodeds, id);
    for (cf_p_service* s : cf_each<cf_p_service>(p->services)) drop_node_entries<cf_noded>(s->nodeds, id);
    return p->nodes.count == 0;
  }, cf_free_pkg_parts);
  for (cf_qs* q : cf_each<cf_qs>(c->qs)) {
    for (qsip* a : cf_each<qsip>(q->addrs)) {
      if (a->nodes == nullptr || !yo_is_list(a->nodes)) continue;
      yo* e = yo_list_find_by_unsigned_value(a->nodes, "id", id);
      if (e != nullptr) yo_delete(&e);
    }
  }
  for (cf_node* o : cf_each<cf_node>(c->nodes)) {
    if (o == n) continue;
    for (cf_net* net : cf_each<cf_net>(o->nets)) {
      drop_node_entries<cf_netd>(net->br_members, id);
      drop_node_entries<cf_netd>(net->sub_netds, id);
      for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s)) drop_node_entries<cf_netd>(a->sub_netds, id);
    }
  }
  cf_free_node_parts(n);
  cl_list_delete(&c->nodes, n);
  return 0;
}
