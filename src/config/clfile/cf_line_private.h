// Inside the line writers: the helpers the writer files share.  Not for
// use outside clfile/.
//
// A line is "<path><key>=<value>\n"; a path is built as a std::string, so
// it grows with the names and nothing is cut.  Values are written as
// stored; a missing text is written empty.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

#include "config/clfile/cf_clfile.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_var_buf.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace cfl {

inline std::string start(const char* prefix) { return prefix != nullptr ? prefix : ""; }

inline const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// A fixed-size name field of a record, which need not end in a NUL.
inline std::string field(const char* text, size_t size) { return std::string(text, strnlen(text, size)); }

inline void put(cl_var_buf* out, const std::string& path, const char* key, const char* value) {
  cl_append_to_var_buf(out, "%s%s=%s\n", path.c_str(), key, text_or_empty(value));
}

inline void put(cl_var_buf* out, const std::string& path, const char* key, const std::string& value) {
  put(out, path, key, value.c_str());
}

inline std::string decimal(long long v) { return std::to_string(v); }

// Address texts: an IPv4 address in network order, an IPv6 address.
inline std::string ip4_text(uint32_t network_order) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{network_order};
  return inet_ntop(AF_INET, &a, text, sizeof text) != nullptr ? text : "";
}
inline std::string ip6_text(const unsigned char* addr) {
  char text[INET6_ADDRSTRLEN] = {};
  return hm_inet_ntop(AF_INET6, addr, text, sizeof text) != nullptr ? text : "";
}

// Other OS: a release text that begins neither with "Windows" nor "Linux";
// no text (no node carries one) is none of them.
inline bool other_os(const char* release) {
  return release != nullptr && release[0] != '\0' && strncmp(release, "Windows", 7) != 0 &&
         strncmp(release, "Linux", 5) != 0;
}

// Each element of a yo list (nothing for none).
template <class Fn>
void each_element(yo* list, Fn fn) {
  if (list == nullptr) return;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e != nullptr; e = cl_list2_next(e))
    fn(static_cast<yo*>(cl_list2_element_get_data(e)));
}

// A value of the cluster's configuration map, or null without the map.
inline yo* config_value(cl* c, const char* key) {
  return c->cluster_config != nullptr ? yo_map_get(c->cluster_config, key) : nullptr;
}
inline const char* config_text(cl* c, const char* key) {
  return c->cluster_config != nullptr ? yo_get_string(c->cluster_config, key) : nullptr;
}

// Seconds of the configuration map (nine decimals) as whole microseconds,
// rounded to the nearest: truncation would turn 2.010000000 into 2009999.
// 0 for a missing, negative or unreadable value.
unsigned long long map_micros(cl* c, const char* key);

// The load on every capacity of every node, summed in one pass over the
// packages, for a view that writes all nodes: per capacity the same sum in
// the same order as cf_compute_capacity_used, whose pass over the packages
// per capacity would visit every package once for each capacity of each
// node (a package record is about 10 KB, so that is a walk through memory
// per capacity).
struct capacity_loads {
  std::unordered_map<const cf_weight*, float> used;
  void compute(cl* c);
};
// The capacity object with its load already known.
void capacity_with_load_to_lines(const cf_weight* cap, float used, const char* prefix, cl_var_buf* out);
// cf_node_to_lines, taking the capacity loads from loads when given.
void node_to_lines(cl* c, cf_node* n, int flags, const char* prefix, const capacity_loads* loads, cl_var_buf* out);

// The packages by id, built once for a view of every package: a
// dependency names its package by id, and a lookup over the package list
// per dependency would make the view quadratic in the packages.  The first
// package of an id wins, as with cf_lookup_package.
struct package_ids {
  std::unordered_map<uint32_t, pkg*> by_id;
  void compute(cl* c);
};
// cf_package_to_lines, finding depended-on packages in ids when given.
void package_to_lines(cl* c, pkg* p, cl_list2* site_names, int flags, const char* prefix, cl_var_buf* out,
                      const char* os_release, const package_ids* ids);

}  // namespace cfl

// A new cluster record (on cls) holding copies of c's policies pruned to
// this process's user and host, for a caller that is not root; the caller
// destroys it with cf_destroy_cluster.  Null when a copy failed or the user
// or host name is unknown: the caller then writes no policy rather than
// another user's.
cl* cf_private_pruned_acps(cl* c);

// The module attribute lines of a modular package (its attribute map),
// under prefix, the package's path: every attribute except those the
// package writer gives under its own keys, file systems regrouped into one
// filesystem:<[server]name>| object each.  Nothing without a map.
void pkg_config_to_lines(cl* c, pkg* p, const char* prefix, cl_var_buf* out);
