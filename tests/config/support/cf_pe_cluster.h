// Small cluster records with package states for the placement simulation
// tests: nodes (up or not) with capacities, packages with their
// configuration flags, status flags, priority, node entries, weights and
// dependencies. Status words are set by hand the way the status load sets
// them. The record is freed with the object.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>

#include "config/model/cf_cluster.h"
#include "config/model/cf_pkg.h"

namespace hmtest {

class PeCluster {
  public:
    PeCluster();
    ~PeCluster();
    PeCluster(const PeCluster &) = delete;
    PeCluster &operator=(const PeCluster &) = delete;

    cl *record() { return c_; }
    // A node named "n<id>", up (in the cluster) unless up is false, with
    // capacities (name, value text).
    cf_node *node(uint32_t id, bool up = true,
                  std::initializer_list<std::pair<const char *, const char *>> caps = {});
    // A package: configuration flags (0x80 multi-node, 0x20 failback, 0x10
    // min package node), status flags, priority (0 none).
    pkg *add(uint32_t id, const char *name, uint32_t cfg, uint32_t status, uint32_t priority = 0);
    // An entry for the node, order = position in the list.
    cf_p_node *entry(pkg *p, uint32_t node_id, uint32_t flags);
    cf_p_node *find(pkg *p, uint32_t node_id);
    void weight(pkg *p, const char *name, const char *value);
    void default_weight(const char *name, const char *value);
    // p depends on the package of id (BCONFIG_DEP_* flags).
    void depend(pkg *p, uint32_t on_id, uint32_t flags);

  private:
    cl *c_;
};

// Package status and entry words the tests use.
constexpr uint32_t PKG_DOWN_SW = 0x2 | 0x8000000;        // down, switching enabled
constexpr uint32_t PKG_UP_SW = 0x4 | 0x8000000;          // running, switching enabled
constexpr uint32_t E_DOWN = 0x2 | 0x40;                  // down, enabled on the node
constexpr uint32_t E_UP = 0x4 | 0x40;                    // running, enabled

} // namespace hmtest
