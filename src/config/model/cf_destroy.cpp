// The destructors of the cluster record's elements (see cf_records.h): the
// one place that knows what each element owns.  The record destructors
// (cf_destroy_cluster, cf_destroy_node, cf_destroy_package) free through
// them only.
//
// Cost: the pointer form looks the element up in its owner's list before
// unlinking it (an element on another list must not be unlinked from this
// one); callers that empty a list destroy from its head, where the lookup
// stops at once.
#include <cstddef>

#include "cdb/cdb_object.h"
#include "config/model/cf_records.h"
#include "config/model/cf_record_parts.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/hm_alloc.h"

#define CNF CL_MOD_CNF

namespace {

void drop(cl_config_object*& o) {
  cl_config_destroy_object(o);
  o = nullptr;
}

void drop(char*& s) {
  hm_free(s);
  s = nullptr;
}

bool on_list(const cl_list& l, const void* e) {
  for (const cl_list_node* n = l.first; n != nullptr; n = n->next)
    if (n == e) return true;
  return false;
}

// The end of every pointer-form destructor.
template <class T>
int finish(cl_list* owner, T** e) {
  if (owner != nullptr && on_list(*owner, *e)) cl_list_remove(owner, *e);
  hm_free(*e);
  *e = nullptr;
  return 0;
}

// Destroys the elements of l from its head with an element-form destructor.
template <class Owner, class T>
void destroy_all(Owner* owner, cl_list& l, int (*fn)(Owner*, T*)) {
  while (l.first != nullptr) fn(owner, reinterpret_cast<T*>(l.first));
}

// The same with a pointer-form destructor.
template <class Owner, class T>
void destroy_all(Owner* owner, cl_list& l, int (*fn)(Owner*, T**)) {
  while (l.first != nullptr) {
    T* e = reinterpret_cast<T*>(l.first);
    fn(owner, &e);
  }
}

// The same, stopping at the first destructor that fails.
template <class Owner, class T>
bool destroy_all_ok(Owner* owner, cl_list& l, int (*fn)(Owner*, T**)) {
  while (l.first != nullptr) {
    T* e = reinterpret_cast<T*>(l.first);
    if (fn(owner, &e) != 0) return false;
  }
  return true;
}

void delete_all(cl_list& l) { cl_list_delete_deep(&l); }

void owner_required(const void* owner) { CL_CASSERT(nullptr, CNF, owner != NULL); }

template <class T>
int destroy_entry(cl_list* owner, T** e) {
  if (e == nullptr || *e == nullptr) return 0;
  return finish(owner, e);
}

}  // namespace

int cf_destroy_ascii_vg(cl* c, cf_ascii_vg** vg) {
  return destroy_entry(c != nullptr ? &c->ascii_vgs : nullptr, vg);
}

int cf_destroy_cl_vg(cl* c, cf_cl_vg** vg) {
  if (vg == nullptr || *vg == nullptr) return 0;
  delete_all((*vg)->nodeds);
  delete_all((*vg)->pvs);
  return finish(c != nullptr ? &c->cl_vgs : nullptr, vg);
}

int cf_destroy_cl_device(cl* c, cf_cl_device** dev) {
  if (dev == nullptr || *dev == nullptr) return 0;
  delete_all((*dev)->nodeds);
  return finish(c != nullptr ? &c->cl_devices : nullptr, dev);
}

int cf_destroy_br_net(cl* c, cf_br_net** br) {
  if (br == nullptr || *br == nullptr) return 0;
  delete_all((*br)->members);
  return finish(c != nullptr ? &c->br_nets : nullptr, br);
}

int cf_destroy_polling_target(cf_sub_net* sub_net, cf_polling_target** polling_target) {
  CL_CASSERT(nullptr, CNF, (polling_target != NULL && *polling_target != NULL));
  CL_CASSERT(nullptr, CNF, sub_net != NULL);
  drop((*polling_target)->object);
  delete_all((*polling_target)->nodeds);
  return finish(&sub_net->polling_targets, polling_target);
}

int cf_destroy_polling_target6(cf_sub_net6* sub_net6, cf_polling_target6** polling_target6) {
  CL_CASSERT(nullptr, CNF, (polling_target6 != NULL && *polling_target6 != NULL));
  CL_CASSERT(nullptr, CNF, sub_net6 != NULL);
  drop((*polling_target6)->object);
  delete_all((*polling_target6)->nodeds);
  return finish(&sub_net6->polling_targets, polling_target6);
}

int cf_destroy_sub_net(cl* c, cf_sub_net** s) {
  if (s == nullptr || *s == nullptr) return 0;
  cf_sub_net* e = *s;
  drop(e->ips_object);
  drop(e->subnet_object);
  delete_all(e->members);
  delete_all(e->nodeds);
  destroy_all(e, e->polling_targets, cf_destroy_polling_target);
  return finish(c != nullptr ? &c->sub_nets : nullptr, s);
}

int cf_destroy_sub_net6(cl* c, cf_sub_net6** s) {
  if (s == nullptr || *s == nullptr) return 0;
  cf_sub_net6* e = *s;
  drop(e->ip6s_object);
  drop(e->subnet6_object);
  delete_all(e->members);
  delete_all(e->nodeds);
  destroy_all(e, e->polling_targets, cf_destroy_polling_target6);
  return finish(c != nullptr ? &c->sub_net6s : nullptr, s);
}

int cf_destroy_routed_sub_net(cl* c, cf_routed_sub_net** r) {
  if (r == nullptr || *r == nullptr) return 0;
  // Its subnet entries have the subnet layout; each goes as a subnet that
  // is on no cluster list.
  while (void* e = cl_list_dequeue(&(*r)->conns)) {
    auto* conn = static_cast<cf_sub_net*>(e);
    cf_destroy_sub_net(nullptr, &conn);
  }
  return finish(c != nullptr ? &c->routed_sub_nets : nullptr, r);
}

int cf_destroy_cl_service(cl* c, cf_cl_service** s) {
  if (s == nullptr || *s == nullptr) return 0;
  delete_all((*s)->nodeds);
  return finish(c != nullptr ? &c->services : nullptr, s);
}

int cf_destroy_vg(cf_node* n, cf_vg** vg) {
  if (vg == nullptr || *vg == nullptr) return 0;
  delete_all((*vg)->pvs);
  delete_all((*vg)->lvs);
  return finish(n != nullptr ? &n->vgs : nullptr, vg);
}

int cf_destroy_device(cf_node* n, cf_device** dev) {
  if (dev == nullptr || *dev == nullptr) return 0;
  delete_all((*dev)->paths);
  return finish(n != nullptr ? &n->devices : nullptr, dev);
}

int cf_destroy_common_net_objects(cf_net* net) {
  delete_all(net->br_members);
  delete_all(net->sub_netds);
  while (net->ip6s.first != nullptr) {
    auto* a = reinterpret_cast<cf_ip6*>(net->ip6s.first);
    delete_all(a->sub_netds);
    drop(a->ip6_object);
    drop(a->ip6_peer_object);
    cl_list_delete(&net->ip6s, a);
  }
  // Members of an aggregate are interfaces on no node list.
  while (void* e = cl_list_dequeue(&net->copies)) {
    auto* member = static_cast<cf_net*>(e);
    cf_destroy_net(nullptr, &member);
  }
  drop(net->ip_object);
  drop(net->ip_peer_object);
  drop(net->lan_object);
  drop(net->lan_peer_object);
  return 0;
}

int cf_destroy_net(cf_node* n, cf_net** net) {
  if (net == nullptr || *net == nullptr) return 0;
  cf_destroy_common_net_objects(*net);
  return finish(n != nullptr ? &n->nets : nullptr, net);
}

int cf_destroy_tethra_net(cf_node* n, cf_net** net) {
  if (net == nullptr || *net == nullptr) return 0;
  cf_destroy_common_net_objects(*net);
  return finish(n != nullptr ? &n->agg_nets : nullptr, net);
}

int cf_destroy_p_node(pkg* p, cf_p_node* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  drop(e->object);
  cl_list_delete(&p->nodes, e);
  return 0;
}

int cf_destroy_p_subnet(pkg* p, cf_p_subnet* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  drop(e->object);
  cl_list_delete(&p->subnets, e);
  return 0;
}

int cf_destroy_p_subnet6(pkg* p, cf_p_subnet6* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  drop(e->object);
  delete_all(e->spare_list);
  cl_list_delete(&p->subnet6s, e);
  return 0;
}

int cf_destroy_p_service(pkg* p, cf_p_service* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  drop(e->object);
  delete_all(e->nodeds);
  cl_list_delete(&p->services, e);
  return 0;
}

int cf_destroy_p_resource(pkg* p, cf_p_resource* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  drop(e->object);
  while (e->crits.first != nullptr) {
    auto* rc = reinterpret_cast<cf_res_crit*>(e->crits.first);
    drop(rc->object);
    delete_all(rc->nodeds);
    cl_list_delete(&e->crits, rc);
  }
  delete_all(e->nodeds);
  drop(e->name);
  cl_list_delete(&p->resources, e);
  return 0;
}

int cf_destroy_p_stg_grp(pkg* p, cf_p_stg_grp* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  delete_all(e->lvs);
  drop(e->object);
  cl_list_delete(&p->stg_grps, e);
  return 0;
}

int cf_destroy_p_dep(pkg* p, cf_p_dep* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  delete_all(e->nodeds);
  drop(e->object);
  drop(e->name);
  drop(e->text);
  drop(e->condition);
  cl_list_delete(&p->deps, e);
  return 0;
}

int cf_destroy_weight(cl_list& owner, cf_weight* e) {
  drop(e->object);
  drop(e->name);
  drop(e->value);
  cl_list_delete(&owner, e);
  return 0;
}

int cf_destroy_p_weight(pkg* p, cf_p_weight* e) {
  if (e == nullptr) return 0;
  owner_required(p);
  return cf_destroy_weight(p->weights, e);
}

int cf_destroy_capacity(cf_node* n, cf_weight* e) {
  if (e == nullptr) return 0;
  owner_required(n);
  return cf_destroy_weight(n->capacities, e);
}

int cf_destroy_acp_user(cf_acp* a, cf_acp_user* e) {
  if (e == nullptr) return 0;
  owner_required(a);
  drop(e->object);
  cl_list_delete(&a->users, e);
  return 0;
}

namespace {

int destroy_acp(cl_list& owner, cf_acp** a) {
  if (a == nullptr || *a == nullptr) return 0;
  cf_acp* e = *a;
  destroy_all(e, e->users, cf_destroy_acp_user);
  drop(e->object);
  cl_list_delete(&owner, e);
  return 0;
}

}  // namespace

int cf_destroy_cl_acp(cl* c, cf_acp** a) {
  owner_required(c);
  return destroy_acp(c->acps, a);
}

int cf_destroy_pkg_acp(pkg* p, cf_acp** a) {
  owner_required(p);
  return destroy_acp(p->acps, a);
}

int cf_destroy_cl_error(cl* c, err_warn_entry** e) {
  return destroy_entry(c != nullptr ? &c->errors : nullptr, e);
}

int cf_destroy_cl_warning(cl* c, err_warn_entry** e) {
  return destroy_entry(c != nullptr ? &c->warnings : nullptr, e);
}

int cf_destroy_node_error(cf_node* n, err_warn_entry** e) {
  return destroy_entry(n != nullptr ? &n->errors : nullptr, e);
}

int cf_destroy_node_warning(cf_node* n, err_warn_entry** e) {
  return destroy_entry(n != nullptr ? &n->warnings : nullptr, e);
}

int cf_destroy_pkg_error(pkg* p, err_warn_entry** e) {
  return destroy_entry(p != nullptr ? &p->lists[CF_PKG_ERRORS] : nullptr, e);
}

int cf_destroy_pkg_warning(pkg* p, err_warn_entry** e) {
  return destroy_entry(p != nullptr ? &p->lists[CF_PKG_WARNINGS] : nullptr, e);
}

int cf_release_node_parts(cf_node* n) {
  while (n->capacities.first != nullptr)
    if (cf_destroy_capacity(n, reinterpret_cast<cf_weight*>(n->capacities.first)) != 0) return -1;
  if (!destroy_all_ok(n, n->nets, cf_destroy_net) || !destroy_all_ok(n, n->agg_nets, cf_destroy_tethra_net) ||
      !destroy_all_ok(n, n->vgs, cf_destroy_vg) || !destroy_all_ok(n, n->devices, cf_destroy_device) ||
      !destroy_all_ok(n, n->errors, cf_destroy_node_error) || !destroy_all_ok(n, n->warnings, cf_destroy_node_warning))
    return -1;
  delete_all(n->services);
  drop(n->node_object);
  drop(n->ip_subnets_object);
  drop(n->ip6_subnets_object);
  return 0;
}
