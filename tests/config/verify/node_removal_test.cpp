// Removing nodes from a cluster record (every reference to the node goes,
// and with the last reference the element), and the element destructors'
// calling rules.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "config/support/cf_rich_record.h"
#include "config/verify/cf_verify.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

// Whether any per-node entry anywhere in the record still names node id.
bool named_anywhere(cl* c, uint32_t id) {
  auto in_netds = [&](const cl_list& l) {
    return cf_find<cf_netd>(l, [&](cf_netd* d) { return d->node_id == id; }) != nullptr;
  };
  auto in_nodeds = [&](const cl_list& l) {
    return cf_find<cf_noded>(l, [&](cf_noded* d) { return d->node_id == id; }) != nullptr;
  };
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    for (cf_net* net : cf_each<cf_net>(n->nets)) {
      if (in_netds(net->br_members) || in_netds(net->sub_netds)) return true;
      for (cf_ip6* a : cf_each<cf_ip6>(net->ip6s))
        if (in_netds(a->sub_netds)) return true;
    }
  for (cf_sub_net* s : cf_each<cf_sub_net>(c->sub_nets))
    if (in_netds(s->members) || in_nodeds(s->nodeds)) return true;
  for (cf_sub_net6* s : cf_each<cf_sub_net6>(c->sub_net6s))
    if (in_netds(s->members) || in_nodeds(s->nodeds)) return true;
  for (cf_br_net* b : cf_each<cf_br_net>(c->br_nets))
    if (in_netds(b->members)) return true;
  for (cf_routed_sub_net* r : cf_each<cf_routed_sub_net>(c->routed_sub_nets))
    for (cf_sub_net* s : cf_each<cf_sub_net>(r->conns))
      if (in_netds(s->members)) return true;
  for (cf_cl_vg* v : cf_each<cf_cl_vg>(c->cl_vgs))
    if (in_nodeds(v->nodeds)) return true;
  for (cf_cl_device* d : cf_each<cf_cl_device>(c->cl_devices))
    if (in_nodeds(d->nodeds)) return true;
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    if (cf_lookup_p_node(p, id) != nullptr) return true;
    for (cf_p_service* s : cf_each<cf_p_service>(p->services))
      if (in_nodeds(s->nodeds)) return true;
    for (cf_p_dep* d : cf_each<cf_p_dep>(p->deps))
      if (in_nodeds(d->nodeds)) return true;
  }
  for (cf_qs* q : cf_each<cf_qs>(c->qs))
    for (qsip* a : cf_each<qsip>(q->addrs))
      if (yo_list_find_by_unsigned_value(a->nodes, "id", id) != nullptr) return true;
  return yo_list_find_by_unsigned_value(yo_get_yo(c->cluster_config, "members"), "id", id) != nullptr;
}

int qs_maps(cl* c) { return yo_list_size(reinterpret_cast<qsip*>(reinterpret_cast<cf_qs*>(c->qs.first)->addrs.first)->nodes); }

TEST(NodeRemoval, EveryReferenceGoesAndEmptiedElementsWithIt) {
  struct Row {
    std::vector<std::string> removed;
    std::function<void(cl*)> check;
  } rows[] = {
      {{"node3"},
       [](cl* c) {
         // The only node of 10.3.0.0: the subnet goes with its target; one
         // of three of 10.1.0.0: kept.
         EXPECT_EQ(cf_lookup_sub_net(c, 0x0a030000), nullptr);
         cf_sub_net* kept = cf_lookup_sub_net(c, 0x0a010000);
         ASSERT_NE(kept, nullptr);
         EXPECT_EQ(kept->members.count, 2);
         EXPECT_EQ(kept->polling_targets.count, 2);
         EXPECT_EQ(cf_lookup_package_by_name(c, "pb"), nullptr) << "its last node";
         EXPECT_NE(cf_lookup_package_by_name(c, "pa"), nullptr);
         EXPECT_EQ(reinterpret_cast<cf_routed_sub_net*>(c->routed_sub_nets.first)->conns.count, 1);
         EXPECT_EQ(c->br_nets.count, 1);
         EXPECT_EQ(c->cl_vgs.count, 1);
         EXPECT_EQ(qs_maps(c), 2);
       }},
      {{"node2"},
       [](cl* c) {
         pkg* pa = cf_lookup_package_by_name(c, "pa");
         ASSERT_NE(pa, nullptr);
         EXPECT_EQ(pa->nodes.count, 1);
         EXPECT_EQ(reinterpret_cast<cf_p_service*>(pa->services.first)->nodeds.count, 1);
         EXPECT_EQ(reinterpret_cast<cf_p_dep*>(pa->deps.first)->nodeds.count, 1);
         EXPECT_EQ(reinterpret_cast<cf_cl_vg*>(c->cl_vgs.first)->nodeds.count, 1);
         EXPECT_EQ(c->sub_nets.count, 2);
       }},
      {{"node1", "node2"},
       [](cl* c) {
         EXPECT_EQ(cf_lookup_package_by_name(c, "pa"), nullptr);
         EXPECT_EQ(c->cl_vgs.count, 0) << "its last node";
         EXPECT_EQ(c->cl_devices.count, 0);
         EXPECT_EQ(reinterpret_cast<cf_routed_sub_net*>(c->routed_sub_nets.first)->conns.count, 1);
         EXPECT_EQ(c->br_nets.count, 1);
         EXPECT_EQ(qs_maps(c), 1);
       }},
      {{"node1", "node2", "node3"},
       [](cl* c) {
         EXPECT_EQ(c->nodes.count, 0);
         EXPECT_EQ(c->sub_nets.count + c->sub_net6s.count + c->br_nets.count + c->routed_sub_nets.count, 0);
         EXPECT_EQ(c->pkgs.count, 0);
         EXPECT_EQ(qs_maps(c), 0);
       }},
  };
  for (auto& r : rows) {
    std::string trace;
    for (auto& n : r.removed) trace += n + " ";
    SCOPED_TRACE(trace);
    cl* c = fx::rich_cluster();
    int nodes = c->nodes.count;
    for (auto& name : r.removed) {
      uint32_t id = ntohl(cf_lookup_node_by_name(c, name.c_str())->node.node_id);
      ASSERT_EQ(cf_destroy_node(&c, name.c_str(), nullptr), 0);
      EXPECT_EQ(cf_lookup_node_by_name(c, name.c_str()), nullptr);
      EXPECT_FALSE(named_anywhere(c, id));
    }
    EXPECT_EQ(c->nodes.count, nodes - static_cast<int>(r.removed.size()));
    r.check(c);
    EXPECT_EQ(cf_destroy_cluster(&c), 0);
  }
}

TEST(NodeRemoval, UnknownNameChangesNothing) {
  cl* c = fx::rich_cluster();
  std::string before = fx::dump(c);
  for (const char* name : {"node4", "", "NODE1"}) {
    errno = 0;
    EXPECT_EQ(cf_destroy_node(&c, name, nullptr), -1) << name;
    EXPECT_EQ(errno, EINVAL);
  }
  errno = 0;
  EXPECT_EQ(cf_destroy_node(&c, nullptr, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(fx::dump(c), before);
  cf_destroy_cluster(&c);
}

TEST(Destructors, PointerFormUnlinksOnlyFromItsOwner) {
  cl* c = fx::rich_cluster();
  // An element on no list: freed, the owner's list untouched.
  auto* loose = static_cast<cf_br_net*>(hm_alloc(sizeof(cf_br_net)));
  cl_list_add(&loose->members, sizeof(cf_netd));
  EXPECT_EQ(cf_destroy_br_net(c, &loose), 0);
  EXPECT_EQ(loose, nullptr);
  EXPECT_EQ(c->br_nets.count, 1);
  auto* free_standing = static_cast<cf_cl_vg*>(hm_alloc(sizeof(cf_cl_vg)));
  EXPECT_EQ(cf_destroy_cl_vg(nullptr, &free_standing), 0);
  EXPECT_EQ(free_standing, nullptr);
  // Null addresses and elements do nothing.
  EXPECT_EQ(cf_destroy_sub_net(c, nullptr), 0);
  cf_sub_net* none = nullptr;
  EXPECT_EQ(cf_destroy_sub_net(c, &none), 0);
  EXPECT_EQ(cf_destroy_p_node(nullptr, nullptr), 0);
  // A linked subnet: its polling targets go first, each off the subnet.
  auto* s = reinterpret_cast<cf_sub_net*>(c->sub_nets.first);
  EXPECT_EQ(cf_destroy_sub_net(c, &s), 0);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(c->sub_nets.count, 1);
  // A policy copy is linked before it is destroyed.
  cf_acp* a = nullptr;
  ASSERT_EQ(cf_duplicate_cl_acp(c, reinterpret_cast<cf_acp*>(c->acps.first), &a), 0);
  cl_list_enqueue(&c->acps, a);
  EXPECT_EQ(cf_destroy_cl_acp(c, &a), 0);
  EXPECT_EQ(c->acps.count, 2);
  cf_destroy_cluster(&c);
}

TEST(Destructors, PollingTargetsNeedTheirSubnet) {
  EXPECT_DEATH(
      {
        hmtest::death_log_to_stderr();
        cf_polling_target* t = nullptr;
        cf_sub_net s{};
        cf_destroy_polling_target(&s, &t);
      },
      "polling_target != NULL && \\*polling_target != NULL");
  EXPECT_DEATH(
      {
        hmtest::death_log_to_stderr();
        auto* t = static_cast<cf_polling_target*>(hm_alloc(sizeof(cf_polling_target)));
        cf_destroy_polling_target(nullptr, &t);
      },
      "sub_net != NULL");
  EXPECT_DEATH(
      {
        hmtest::death_log_to_stderr();
        auto* t = static_cast<cf_polling_target6*>(hm_alloc(sizeof(cf_polling_target6)));
        cf_destroy_polling_target6(nullptr, &t);
      },
      "sub_net6 != NULL");
}

}  // namespace
