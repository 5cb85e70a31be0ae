// Capacities in the line format: the load packages put on a node's
// capacity and the capacity object.
#include <arpa/inet.h>

#include <climits>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "utils/core/hm_alloc.h"

namespace {

cf_weight* add_weight(cl_list& list, const char* name, const char* value) {
  auto* w = cf_append<cf_weight>(list);
  w->name = hm_strdup(name);
  w->value = hm_strdup(value);
  return w;
}

// One node (id 1) with the capacity "mem" of the given limit.
struct Fixture {
  cl* c = cf_append<cl>(cls);
  cf_node* n = cf_append<cf_node>(c->nodes);
  cf_weight* cap;
  explicit Fixture(const char* limit) {
    n->node.node_id = htonl(1);
    cap = add_weight(n->capacities, "mem", limit);
  }
  ~Fixture() { cf_destroy_cluster(&c); }
  // A package on node 1 in the given package-node state; weight null: none
  // of its own.
  pkg* package(uint32_t entry_flags, const char* weight, uint32_t config = 0) {
    auto* p = cf_append<pkg>(c->pkgs);
    p->pkg.flags = htonl(config);
    auto* e = cf_append<cf_p_node>(p->nodes);
    e->node.node_id = htonl(1);
    e->flags = entry_flags;
    if (weight != nullptr) add_weight(p->weights, "mem", weight);
    return p;
  }
  std::string lines() {
    cl_var_buf vb;
    cl_init_var_buf(&vb, nullptr);
    capacity_to_lines(c, n, cap, 0, "node:node1|", &vb);
    std::string s = cl_get_var_buf_str(&vb) != nullptr ? cl_get_var_buf_str(&vb) : "";
    cl_free_var_buf(&vb);
    return s;
  }
};

TEST(LineCapacity, UsedAndPercent) {
  {
    Fixture f("10");
    f.package(0x4, "2.5");
    f.package(0x10000 | 0x2, "5");  // in maintenance: counts
    f.package(0x2 | 0x80, "100");   // halted: does not
    f.package(0x4, "100", BCONFIG_PKG_SYSTEM_MULTI_NODE);  // weight 0
    EXPECT_EQ(f.lines(),
              "node:node1|capacity:mem|name=mem\nnode:node1|capacity:mem|limit=10\n"
              "node:node1|capacity:mem|used=7.500\nnode:node1|capacity:mem|percent_used=75\n");
  }
  {
    // Without its own weight a package takes the cluster's default.
    Fixture f("-1");
    add_weight(f.c->weight_defaults, "mem", "3");
    f.package(0x20, nullptr);
    float used = 0;
    int percent = -5;
    cf_compute_capacity_used(f.c, f.n, f.cap, &used, &percent);
    EXPECT_FLOAT_EQ(used, 3.0f);
    EXPECT_EQ(percent, 0);
    EXPECT_NE(f.lines().find("|limit=infinite\n"), std::string::npos);
  }
  {
    Fixture f("0");
    f.package(0x4, "1");
    float used = 0;
    int percent = 0;
    cf_compute_capacity_used(f.c, f.n, f.cap, &used, &percent);
    EXPECT_EQ(percent, 100);
  }
  // Limits and weights from the configuration that put the quotient beyond
  // an int are held at its limits, never converted past them (the view
  // fuzz target's find: a limit of 1e-40).
  struct Row {
    const char *limit, *weight;
    int percent;
  };
  for (const Row& r : {Row{"1e-40", "1", INT_MAX}, Row{"1e-40", "-1", INT_MIN}, Row{"3", "inf", INT_MAX},
                       Row{"inf", "inf", 0}, Row{"nan", "1", 0}, Row{"4", "3e38", INT_MAX}}) {
    Fixture f(r.limit);
    f.package(0x4, r.weight);
    float used = 0;
    int percent = 7;
    cf_compute_capacity_used(f.c, f.n, f.cap, &used, &percent);
    EXPECT_EQ(percent, r.percent) << r.limit << " " << r.weight;
  }
}

}  // namespace
