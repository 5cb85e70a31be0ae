// The operation sequence of a modular package: the order in which its module
// scripts run.  The product's storage, network, service and resource modules
// keep a fixed order; each other module with a script is placed among them
// by its start_after and start_before names, in module-list order.
#include <string.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/pkgconf/cf_pkgconf_private.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"

namespace {

const char kFixedOrder[] =
    "hm/external_pre hm/volume_group hm/filesystem hm/package_ip hm/external hm/service hm/resource";

// The element at position index of the list (0-based), or NULL.
cl_list2_element* element_at(cl_list2* list, int index) {
  cl_list2_element* e = cl_list2_first(list);
  for (int i = 0; e != nullptr && i < index; i++) e = cl_list2_next(e);
  return e;
}

// Inserts a copy of name before position index (index 0 or an empty list:
// at the head; index beyond the end: at the end).
void insert_before(cl_list2* order, int index, const char* name) {
  cl_list2_element* e = cl_list2_element_create(nullptr, hm_strdup(name));
  cl_list2_element* at = index > 0 ? element_at(order, index - 1) : nullptr;
  cl_list2_insert(order, at, e);
}

// The position of the name of names standing highest (or lowest, below
// limit) in the order; the earlier name wins on equal positions.  -1 when
// no name is in the order.
int highest_position(cl_list2* order, cl_list2* names) {
  int best = -1;
  for (cl_list2_element* e = cl_list2_first(names); e != nullptr; e = cl_list2_next(e)) {
    int at = get_module_index(order, static_cast<const char*>(e->data));
    if (at > best) best = at;
  }
  return best;
}

int lowest_position(cl_list2* order, cl_list2* names, int limit) {
  int best = limit;
  for (cl_list2_element* e = cl_list2_first(names); e != nullptr; e = cl_list2_next(e)) {
    int at = get_module_index(order, static_cast<const char*>(e->data));
    if (at >= 0 && at < best) best = at;
  }
  return best < limit ? best : -1;
}

// Puts m's name into the order.  false when its start_before names stand
// before the place its start_after names give it.
bool place(cl_list2* order, adf_module* m) {
  if (cl_list2_size(m->start_after) == 0) {
    insert_before(order, 0, m->name);
    return true;
  }
  if (cl_list2_size(m->start_before) == 0) {
    cl_list2_element_create(order, hm_strdup(m->name));
    return true;
  }
  int after = highest_position(order, m->start_after);
  if (after >= 0) {
    insert_before(order, after + 1, m->name);
    int mine = after + 1;
    for (cl_list2_element* e = cl_list2_first(m->start_before); e != nullptr; e = cl_list2_next(e)) {
      int at = get_module_index(order, static_cast<const char*>(e->data));
      if (at >= 0 && at < mine) return false;
    }
    return true;
  }
  int before = lowest_position(order, m->start_before, 99);
  insert_before(order, before >= 0 ? before : 0, m->name);
  return true;
}

}  // namespace

cl_list2* get_known_operation_list(void) {
  cl_list2* names = cl_list2_create();
  char word[CF_TEXT_TOKEN_MAX];
  int pos = 0;
  while (cf_get_token(kFixedOrder, word, &pos, sizeof word) > 0) cl_list2_element_create(names, hm_strdup(word));
  return names;
}

int get_module_index(cl_list2* names, const char* name) {
  int i = 0;
  for (cl_list2_element* e = cl_list2_first(names); e != nullptr; e = cl_list2_next(e), i++)
    if (strcmp(static_cast<const char*>(e->data), name) == 0) return i;
  return -1;
}

cl_list2* build_operation_sequence(cl_list2* modules, int* errors, cl_clogh* log) {
  CL_CASSERT(log, CL_MOD_CNF, modules != NULL);
  cl_list2* scripted = cl_list2_create();
  for (cl_list2_element* e = cl_list2_first(modules); e != nullptr; e = cl_list2_next(e)) {
    auto* m = static_cast<adf_module*>(e->data);
    if (m->script != nullptr && m->name != nullptr) cl_list2_element_create(scripted, m);
  }
  if (cl_list2_size(scripted) == 0) {
    cl_list2_delete(&scripted);
    return nullptr;
  }
  cl_list2* order = get_known_operation_list();
  bool refused = false;
  for (cl_list2_element* e = cl_list2_first(scripted); e != nullptr && !refused; e = cl_list2_next(e)) {
    auto* m = static_cast<adf_module*>(e->data);
    if (get_module_index(order, m->name) >= 0) continue;
    if (!place(order, m)) {
      cf_adf_log(log,
                 "Error processing operation sequence for module: %s. \nThe attribute start_before is set "
                 "incorrectly.\n",
                 m->name);
      if (errors != nullptr) (*errors)++;
      refused = true;
    }
  }
  cl_list2* sequence = nullptr;
  if (!refused) {
    sequence = cl_list2_create();
    for (cl_list2_element* o = cl_list2_first(order); o != nullptr; o = cl_list2_next(o)) {
      const char* name = static_cast<const char*>(o->data);
      for (cl_list2_element* e = cl_list2_first(scripted); e != nullptr; e = cl_list2_next(e)) {
        auto* m = static_cast<adf_module*>(e->data);
        if (strcmp(m->name, name) != 0) continue;
        config_value* v = cf_create_config_value();
        v->name = hm_strdup("operation_sequence");
        v->value = hm_strdup(m->script);
        cl_list2_element_create(sequence, v);
        break;
      }
    }
  }
  cl_list2_delete_deep(&order, cf_private_delete_string);
  cl_list2_delete(&scripted);
  return sequence;
}
