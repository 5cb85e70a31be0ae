// Freeing a cluster record with everything it owns.  Every element goes
// through its destructor (cf_records.h), the nodes through
// the node removal's own last step and the packages through
// cf_destroy_package, so each element kind has one way to be freed; what is
// left here are the members of the record itself and the few lists that
// have no element destructor.
#include <cerrno>

#include "cdb/cdb_object.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_qsip.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_trans_lock.h"
#include "config/model/cf_records.h"
#include "config/model/cf_record_parts.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

void drop(cl_config_object*& o) {
  cl_config_destroy_object(o);
  o = nullptr;
}

void drop(yo*& y) {
  if (y != nullptr) yo_delete(&y);
  y = nullptr;
}

// Destroys every element of l from its head with a pointer-form destructor;
// false when one fails.
template <class T, class Owner>
bool destroy_all(Owner* owner, cl_list& l, int (*fn)(Owner*, T**)) {
  while (l.first != nullptr) {
    T* e = reinterpret_cast<T*>(l.first);
    if (fn(owner, &e) != 0) return false;
  }
  return true;
}

}  // namespace

int cf_destroy_cluster(cl** cp) {
  if (cp == nullptr || *cp == nullptr) {
    errno = EINVAL;
    return -1;
  }
  cl* c = *cp;
  if (c->cluster_object != nullptr) cf_free_object_space_in_cl(c, nullptr);
  drop(c->cluster_object);
  drop(c->cluster_config_object);
  drop(c->genres_object);
  drop(c->gms_object);
  drop(c->cluster_config);
  drop(c->genres);
  // Each node goes with its own parts; removing its references from the
  // rest of the record one node at a time (cf_destroy_node) would cost
  // nodes x references, and the rest goes below anyway.
  while (c->nodes.first != nullptr) {
    auto* n = reinterpret_cast<cf_node*>(c->nodes.first);
    if (cf_release_node_parts(n) != 0) return -1;
    cl_list_delete(&c->nodes, n);
  }
  while (void* e = cl_list_dequeue(&c->qs)) {
    cf_free_qsips(static_cast<cf_qs*>(e));
    hm_free(e);
  }
  while (c->weight_defaults.first != nullptr)
    cf_destroy_weight(c->weight_defaults, reinterpret_cast<cf_weight*>(c->weight_defaults.first));
  while (void* e = cl_list_dequeue(&c->module_versions)) {
    auto* m = static_cast<cf_module_version*>(e);
    hm_free(m->name);
    hm_free(m->version);
    hm_free(m);
  }
  bool ok = destroy_all(c, c->cl_vgs, cf_destroy_cl_vg) && destroy_all(c, c->ascii_vgs, cf_destroy_ascii_vg) &&
            destroy_all(c, c->cl_devices, cf_destroy_cl_device) && destroy_all(c, c->br_nets, cf_destroy_br_net) &&
            destroy_all(c, c->sub_nets, cf_destroy_sub_net) && destroy_all(c, c->sub_net6s, cf_destroy_sub_net6) &&
            destroy_all(c, c->routed_sub_nets, cf_destroy_routed_sub_net) &&
            destroy_all(c, c->services, cf_destroy_cl_service) && destroy_all(c, c->resources, cf_destroy_resource) &&
            destroy_all(c, c->pkgs, cf_destroy_package) && destroy_all(c, c->acps, cf_destroy_cl_acp) &&
            destroy_all(c, c->errors, cf_destroy_cl_error) && destroy_all(c, c->warnings, cf_destroy_cl_warning);
  if (!ok) return -1;
  while (void* e = cl_list_dequeue(&c->gms_groups)) {
    cl_list_delete_deep(&static_cast<cf_gms_group*>(e)->primaries);
    hm_free(e);
  }
  while (void* e = cl_list_dequeue(&c->vm_vgs)) {
    cl_list_delete_deep(&static_cast<cf_pkg_vg*>(e)->names);
    hm_free(e);
  }
  cf_private_destroy_cluster_log(c);
  if (cf_find<cl>(cls, [&](cl* e) { return e == c; }) != nullptr) cl_list_remove(&cls, c);
  hm_free(c);
  *cp = nullptr;
  return 0;
}
