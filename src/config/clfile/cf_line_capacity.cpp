// Node capacities in the line format: the load the packages on a node put
// on a capacity, and the capacity object (see cf_clfile.h).
#include <arpa/inet.h>
#include <strings.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/clfile/cf_line_private.h"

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

namespace {

// The percentage of a capacity's limit that used takes: 100 for a limit
// of 0 (also a text that does not read as a number), 0 for "-1".  The
// texts come from the configuration: a quotient beyond an int (a tiny or
// a huge value, an infinity) is held at the nearest int limit, and one
// that is no number reads as 0.
int percent_of(const cf_weight* cap, float used) {
  float limit = value_of(cap->value);
  if (limit == 0.0f) return 100;
  if (cap->value != nullptr && strcasecmp(cap->value, "-1") == 0) return 0;
  double percent = (static_cast<double>(used) * 100.0) / static_cast<double>(limit);
  if (std::isnan(percent)) return 0;
  if (percent >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (percent <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(percent);
}

}  // namespace

void cf_compute_capacity_used(cl* c, cf_node* n, cf_weight* cap, float* used, int* percent) {
  float sum = 0.0f;
  uint32_t node_id = ntohl(n->node.node_id);
  const char* name = cap->name != nullptr ? cap->name : "";
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    cf_p_node* e = cf_find<cf_p_node>(p->nodes, [&](cf_p_node* x) { return ntohl(x->node.node_id) == node_id; });
    if (e != nullptr && (e->flags & kCountingBits)) sum += get_pkg_weight(c, p, name);
  }
  *used = sum;
  *percent = percent_of(cap, sum);
}

void cfl::capacity_loads::compute(cl* c) {
  used.clear();
  std::unordered_map<uint32_t, cf_node*> by_id;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) by_id.emplace(ntohl(n->node.node_id), n);
  std::vector<uint32_t> seen;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    seen.clear();
    for (cf_p_node* e : cf_each<cf_p_node>(p->nodes)) {
      // Only a package's first entry for a node counts, as in
      // cf_compute_capacity_used.
      uint32_t id = ntohl(e->node.node_id);
      if (std::find(seen.begin(), seen.end(), id) != seen.end()) continue;
      seen.push_back(id);
      if (!(e->flags & kCountingBits)) continue;
      auto n = by_id.find(id);
      if (n == by_id.end()) continue;
      for (cf_weight* cap : cf_each<cf_weight>(n->second->capacities))
        used[cap] += get_pkg_weight(c, p, cap->name != nullptr ? cap->name : "");
    }
  }
}

void cfl::capacity_with_load_to_lines(const cf_weight* cap, float used, const char* prefix, cl_var_buf* out) {
  const char* name = cap->name != nullptr ? cap->name : "";
  const char* value = cap->value != nullptr ? cap->value : "";
  std::string path = std::string(prefix != nullptr ? prefix : "") + "capacity:" + name + "|";
  cl_append_to_var_buf(out, "%sname=%s\n", path.c_str(), name);
  cl_append_to_var_buf(out, "%slimit=%s\n", path.c_str(), strcasecmp(value, "-1") == 0 ? "infinite" : value);
  cl_append_to_var_buf(out, "%sused=%.3f\n", path.c_str(), static_cast<double>(used));
  cl_append_to_var_buf(out, "%spercent_used=%d\n", path.c_str(), percent_of(cap, used));
}

void capacity_to_lines(cl* c, cf_node* n, cf_weight* cap, int, const char* prefix, cl_var_buf* out) {
  float used = 0.0f;
  int percent = 0;
  cf_compute_capacity_used(c, n, cap, &used, &percent);
  cfl::capacity_with_load_to_lines(cap, used, prefix, out);
}
