// A small cluster record for the package wrappers' tests, status flags set
// by hand the way the status load sets them: node 1 is the local host
// (up), node 2 "n2" (up), node 3 "n3" (reachable, its daemon down), node 4
// "n4" (unreachable). Packages are added with their type, flags and node
// entries; dependencies with their condition.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

namespace hmtest {

class PkgCluster {
  public:
    PkgCluster();
    ~PkgCluster();
    PkgCluster(const PkgCluster &) = delete;
    PkgCluster &operator=(const PkgCluster &) = delete;

    cl *record() { return c_; }
    static std::string local();
    cf_node *node(uint32_t id);

    enum Type : uint32_t { FAILOVER = 0, MULTI = 0x80, SYSTEM_MULTI = 0x100 };
    // A package configured on nodes (id, entry flags); its own flags.
    pkg *add(uint32_t id, const char *name, Type type, uint32_t flags,
             std::initializer_list<std::pair<uint32_t, uint32_t>> nodes);
    // p depends on the package of id; down: an exclusion.
    void depend(pkg *p, uint32_t on_id, bool down = false);
    cf_p_node *entry(pkg *p, uint32_t node_id);

  private:
    cl *c_;
};

} // namespace hmtest
