// Cluster records for the package verification tests: nodes (flagged
// unreachable, so that no control script is looked for on a node unless a
// test clears the flag), packages with node lists, dependencies, weights,
// capacities, services and subnets, and one call that runs a verification
// with the log captured.  Records are freed with the world.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"
#include "utils/support/log_capture.h"

namespace pvtest {

class World {
 public:
  // A record "c1" with nodes 1..nodes named n1, n2, ... (max packages 300).
  explicit World(int nodes = 3);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  cl* c = nullptr;    // the new record
  cl* old = nullptr;  // the applied record, once made

  // A copy of c as the applied record (its packages as they are now).
  cl* make_old();
  // A package of c (or of the record given) on the nodes (ids), in order.
  pkg* add(uint32_t id, const char* name, uint32_t cfg = 0, std::initializer_list<uint32_t> nodes = {1, 2},
           cl* in = nullptr);
  // A dependency of p on the package with id, flags BCONFIG_DEP_*.
  cf_p_dep* dep(pkg* p, const char* name, uint32_t on_id, uint32_t flags);
  cf_p_weight* weight(pkg* p, const char* name, const char* value);
  cf_weight* capacity(uint32_t node_id, const char* name, const char* value);
  cf_weight* weight_default(const char* name, const char* value);
  cf_p_service* service(pkg* p, uint32_t id, const char* name, uint32_t halt_timeout = 0);
  // An IPv4 cluster subnet ("10.1.0.0") reached by the nodes given.
  cf_sub_net* subnet(const char* text, std::initializer_list<uint32_t> nodes);
  // A package subnet (access 1 full, 2 partial).
  cf_p_subnet* pkg_subnet(pkg* p, const char* text, uint32_t access = 1, bool interconnect = false);
  cf_node* node(uint32_t id);
  // p made modular with the attribute map of the yo text (the lines after
  // "--- v1"), in place of any it had.
  yo* attrs(pkg* p, const std::string& text);
  // Sites "A" (id 1) and "B" (id 2) with the members' site ids.
  void sites(std::initializer_list<std::pair<uint32_t, int>> node_sites);

  struct Run {
    int rc = 0;
    int err = 0;
    hmtest::LogCapture* log = nullptr;
    int count(const std::string& needle) const { return log->count(needle); }
  };
  // cf_verify_all_packages(c, old, mode, flags | no simulation) with the
  // log captured in log (cleared first).
  Run verify_all(int flags = 0, const std::vector<std::string>& names = {}, int mode = 1);

  hmtest::LogCapture log;
};

// The texts of a record list (err_warn_entry).
std::vector<std::string> texts(const cl_list& list);

}  // namespace pvtest
