// Freeing a cluster record with everything it owns: elements, their nested
// lists and per-node entries, kept database objects, owned texts and yo
// trees.  The one place that knows every owning member of the records of
// cf_cluster.h, cf_pkg.h and cf_storage.h; keep it in step with them.
#include <cerrno>

#include "cdb/cdb_object.h"
#include "config/cf_cluster.h"
#include "config/cf_cluster_log.h"
#include "config/cf_free.h"
#include "config/cf_list_walk.h"
#include "config/cf_pkg.h"
#include "config/cf_qsip.h"
#include "config/cf_storage.h"
#include "utils/cl_list.h"
#include "utils/hm_alloc.h"
#include "utils/yo.h"

namespace {

void drop(cl_config_object*& o) {
  cl_config_destroy_object(o);
  o = nullptr;
}

void drop(char*& s) {
  hm_free(s);
  s = nullptr;
}

void drop(yo*& y) {
  if (y != nullptr) yo_delete(&y);
  y = nullptr;
}

// Frees every element of l after passing it to each (which frees what the
// element owns).
template <class T, class F>
void free_list(cl_list& l, F each) {
  while (void* e = cl_list_dequeue(&l)) {
    each(static_cast<T*>(e));
    hm_free(e);
  }
}

void free_plain(cl_list& l) { cl_list_delete_deep(&l); }

void free_weights(cl_list& l) {
  free_list<cf_weight>(l, [](cf_weight* w) {
    drop(w->name);
    drop(w->value);
    drop(w->object);
  });
}

void free_acps(cl_list& l) {
  free_list<cf_acp>(l, [](cf_acp* a) {
    drop(a->object);
    free_list<cf_acp_user>(a->users, [](cf_acp_user* u) { drop(u->object); });
  });
}

void free_nets(cl_list& l);

void free_nets_one(cf_net* n) {
    drop(n->lan_object);
    drop(n->lan_peer_object);
    drop(n->ip_object);
    drop(n->ip_peer_object);
    free_nets(n->copies);
    free_plain(n->br_members);
    free_plain(n->sub_netds);
    free_list<cf_ip6>(n->ip6s, [](cf_ip6* a) {
      drop(a->ip6_object);
      drop(a->ip6_peer_object);
      free_plain(a->sub_netds);
    });
}

void free_nets(cl_list& l) { free_list<cf_net>(l, free_nets_one); }

void free_vgs(cl_list& l) {
  free_list<cf_vg>(l, [](cf_vg* v) {
    free_plain(v->pvs);
    free_plain(v->lvs);
  });
}

void free_devices(cl_list& l) {
  free_list<cf_device>(l, [](cf_device* d) { free_plain(d->paths); });
}

}  // namespace

void cf_free_node_parts(cf_node* n) {
  drop(n->node_object);
  drop(n->ip_subnets_object);
  drop(n->ip6_subnets_object);
  free_nets(n->nets);
  free_nets(n->agg_nets);
  free_vgs(n->vgs);
  free_devices(n->devices);
  free_plain(n->spare_list);
  free_weights(n->capacities);
  free_plain(n->errors);
  free_plain(n->warnings);
}

void cf_free_pkg_parts(pkg* p) {
  drop(p->pkg_object);
  free_list<cf_p_node>(p->nodes, [](cf_p_node* e) { drop(e->object); });
  free_list<cf_p_subnet>(p->subnets, [](cf_p_subnet* e) { drop(e->object); });
  free_list<cf_p_subnet6>(p->subnet6s, [](cf_p_subnet6* e) {
    drop(e->object);
    free_plain(e->spare_list);
  });
  free_plain(p->ip_addrs);
  free_plain(p->ip6_addrs);
  free_list<cf_p_resource>(p->resources, [](cf_p_resource* r) {
    drop(r->object);
    drop(r->name);
    free_plain(r->nodeds);
    free_list<cf_res_crit>(r->crits, [](cf_res_crit* rc) {
      drop(rc->object);
      free_plain(rc->nodeds);
    });
  });
  free_list<cf_p_service>(p->services, [](cf_p_service* s) {
    drop(s->object);
    free_plain(s->nodeds);
  });
  free_list<cf_p_stg_grp>(p->stg_grps, [](cf_p_stg_grp* g) {
    drop(g->object);
    free_plain(g->lvs);
  });
  free_list<cf_p_dep>(p->deps, [](cf_p_dep* d) {
    drop(d->name);
    drop(d->text);
    drop(d->condition);
    drop(d->object);
    free_plain(d->nodeds);
  });
  free_plain(p->spare_list);
  free_weights(p->weights);
  free_acps(p->acps);
  cl_free_var_buf(&p->env);
  drop(p->attributes);
  drop(p->prefixes);
  drop(p->script_log_file);
  free_plain(p->lists[0]);
  free_plain(p->lists[1]);
}

void cf_free_sub_net_parts(cf_sub_net* s) {
  drop(s->subnet_object);
  drop(s->ips_object);
  free_plain(s->members);
  free_plain(s->nodeds);
  free_list<cf_polling_target>(s->polling_targets, [](cf_polling_target* t) {
    drop(t->object);
    free_plain(t->nodeds);
  });
}

void cf_free_sub_net6_parts(cf_sub_net6* s) {
  drop(s->subnet6_object);
  drop(s->ip6s_object);
  free_plain(s->members);
  free_plain(s->nodeds);
  free_list<cf_polling_target6>(s->polling_targets, [](cf_polling_target6* t) {
    drop(t->object);
    free_plain(t->nodeds);
  });
}

void cf_free_net_parts(cf_net* n) { free_nets_one(n); }

int cf_destroy_cluster(cl** cp) {
  if (cp == nullptr || *cp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  cl* c = *cp;
  for (cl* e : cf_each<cl>(cls)) {
    if (e == c) {
      cl_list_remove(&cls, c);
      break;
    }
  }
  drop(c->cluster_object);
  drop(c->cluster_config);
  drop(c->cluster_config_object);
  free_list<cf_node>(c->nodes, cf_free_node_parts);
  free_list<pkg>(c->pkgs, cf_free_pkg_parts);
  free_weights(c->weight_defaults);
  free_list<cf_cl_vg>(c->cl_vgs, [](cf_cl_vg* v) {
    free_plain(v->pvs);
    free_plain(v->nodeds);
  });
  free_list<cf_cl_device>(c->cl_devices, [](cf_cl_device* d) { free_plain(d->nodeds); });
  free_list<cf_br_net>(c->br_nets, [](cf_br_net* b) { free_plain(b->members); });
  free_list<cf_sub_net>(c->sub_nets, cf_free_sub_net_parts);
  free_list<cf_sub_net6>(c->sub_net6s, cf_free_sub_net6_parts);
  free_list<cf_resource>(c->resources, [](cf_resource* r) { drop(r->object); });
  free_plain(c->services);
  free_list<cf_routed_sub_net>(c->routed_sub_nets, [](cf_routed_sub_net* r) {
    free_list<cf_sub_net>(r->conns, cf_free_sub_net_parts);
  });
  cf_private_destroy_cluster_log(c);
  drop(c->gms_object);
  free_list<cf_gms_group>(c->gms_groups, [](cf_gms_group* g) { free_plain(g->primaries); });
  free_list<cf_qs>(c->qs, [](cf_qs* q) { cf_free_qsips(q); });
  free_acps(c->acps);
  free_list<cf_module_version>(c->module_versions, [](cf_module_version* m) {
    drop(m->name);
    drop(m->version);
  });
  drop(c->genres);
  drop(c->genres_object);
  free_plain(c->vm_vgs);
  free_plain(c->ascii_vgs);
  free_plain(c->errors);
  free_plain(c->warnings);
  hm_free(c);
  *cp = nullptr;
  return 0;
}
