// Node capacities in the line format: the load the packages on a node put
// on a capacity, and the capacity object (see cf_clfile.h).
#include <arpa/inet.h>
#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "config/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"

namespace {

// Package-node bits that make a package count on a node: up, halt_wait,
// starting, 0x800000, and maintenance.
constexpr uint32_t kCountingBits = 0x80002C | 0x10000;

float value_of(const char* text) { return text != nullptr ? strtof(text, nullptr) : 0.0f; }

cf_weight* weight_named(const cl_list& list, const char* name) {
  return cf_find<cf_weight>(list, [&](cf_weight* w) { return w->name != nullptr && strcmp(w->name, name) == 0; });
}

}  // namespace

float get_pkg_weight(cl* c, pkg* p, const char* capacity) {
  if (ntohl(p->pkg.flags) & BCONFIG_PKG_SYSTEM_MULTI_NODE) return 0.0f;
  if (cf_weight* w = weight_named(p->weights, capacity)) return value_of(w->value);
  if (cf_weight* d = weight_named(c->weight_defaults, capacity)) return value_of(d->value);
  return 0.0f;
}

void cf_compute_capacity_used(cl* c, cf_node* n, cf_weight* cap, float* used, int* percent) {
  float sum = 0.0f;
  uint32_t node_id = ntohl(n->node.node_id);
  const char* name = cap->name != nullptr ? cap->name : "";
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    cf_p_node* e = cf_find<cf_p_node>(p->nodes, [&](cf_p_node* x) { return ntohl(x->node.node_id) == node_id; });
    if (e != nullptr && (e->flags & kCountingBits)) sum += get_pkg_weight(c, p, name);
  }
  *used = sum;
  float limit = value_of(cap->value);
  if (limit == 0.0f)
    *percent = 100;  // also a text that does not read as a number
  else if (cap->value != nullptr && strcasecmp(cap->value, "-1") == 0)
    *percent = 0;
  else
    *percent = static_cast<int>((sum * 100.0f) / limit);
}

void capacity_to_lines(cl* c, cf_node* n, cf_weight* cap, int, const char* prefix, cl_var_buf* out) {
  const char* name = cap->name != nullptr ? cap->name : "";
  const char* value = cap->value != nullptr ? cap->value : "";
  std::string path = std::string(prefix != nullptr ? prefix : "") + "capacity:" + name + "|";
  float used = 0.0f;
  int percent = 0;
  cf_compute_capacity_used(c, n, cap, &used, &percent);
  cl_append_to_var_buf(out, "%sname=%s\n", path.c_str(), name);
  cl_append_to_var_buf(out, "%slimit=%s\n", path.c_str(), strcasecmp(value, "-1") == 0 ? "infinite" : value);
  cl_append_to_var_buf(out, "%sused=%.3f\n", path.c_str(), static_cast<double>(used));
  cl_append_to_var_buf(out, "%spercent_used=%d\n", path.c_str(), percent);
}
