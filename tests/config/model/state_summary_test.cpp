// Run-time state carried between two records of one cluster (each mask),
// the node and cluster summaries, and the small node queries.
#include <arpa/inet.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pe.h"
#include "config/model/cf_qsip.h"
#include "config/support/cf_fixture.h"
#include "config/support/cf_pe_cluster.h"
#include "config/verify/cf_verify.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

using hmtest::E_DOWN;
using hmtest::E_UP;
using hmtest::PKG_DOWN_SW;
using hmtest::PKG_UP_SW;

// One record of cluster "s": nodes 1 and 2 with interface 1, the subnet
// 10.1.0.0 of both, package 1 on both with a service and an address.
cl* record() {
  cl* c = fx::new_cluster(3, "s");
  for (uint32_t id = 1; id <= 2; id++) {
    cf_node* n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
    fx::add_net(n, 1, "eth0", ("10.1.0." + std::to_string(id)).c_str());
  }
  auto* s = cf_append<cf_sub_net>(c->sub_nets);
  s->subnet = 0x0a010000;
  for (uint32_t id = 1; id <= 2; id++) {
    cf_netd* d = cf_append<cf_netd>(s->members);
    d->node_id = id;
    d->if_id = 1;
    cf_append<cf_noded>(s->nodeds)->node_id = id;
  }
  pkg* p = fx::add_pkg(c, 1, "p1");
  fx::add_pkg_node(p, 1, 1);
  fx::add_pkg_node(p, 2, 2);
  cf_p_service* svc = fx::add_service(p, 1, "svc");
  for (uint32_t id = 1; id <= 2; id++) cf_append<cf_noded>(svc->nodeds)->node_id = id;
  return c;
}

cf_node* node1(cl* c) { return reinterpret_cast<cf_node*>(c->nodes.first); }
pkg* pkg1(cl* c) { return reinterpret_cast<pkg*>(c->pkgs.first); }

TEST(ClusterState, EachMaskCarriesItsBitsOnly) {
  struct Row {
    const char* what;
    std::function<uint32_t&(cl*)> word;
    uint32_t mask;
  } rows[] = {
      {"cluster flags", [](cl* c) -> uint32_t& { return c->flags; }, 0x3f},
      {"node flags (not 0x80)", [](cl* c) -> uint32_t& { return node1(c)->flags; }, 0xf7f},
      {"package flags", [](cl* c) -> uint32_t& { return pkg1(c)->flags; }, 0x0881a7ff},
      {"package second word", [](cl* c) -> uint32_t& { return pkg1(c)->flags2; }, 0x4},
      {"package node flags", [](cl* c) -> uint32_t& { return reinterpret_cast<cf_p_node*>(pkg1(c)->nodes.first)->flags; },
       0x66fff},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    for (uint32_t src_bits : {0xffffffffu, 0u}) {
      cl* src = record();
      cl* dst = record();
      r.word(src) = src_bits;
      r.word(dst) = ~src_bits;
      cf_copy_cluster_state(src, dst, nullptr);
      EXPECT_EQ(r.word(dst), (src_bits & r.mask) | (~src_bits & ~r.mask));
      fx::free_cluster(src);
      fx::free_cluster(dst);
    }
  }
}

TEST(ClusterState, StatusWordsAddressesAndServices) {
  cl* src = record();
  cl* dst = record();
  src->incarnation = 9;
  src->coordinator_id = 2;
  src->formation_time = 77;
  node1(src)->status_word = 6;
  auto* net = reinterpret_cast<cf_net*>(node1(src)->nets.first);
  net->status = CF_NET_STATUS_DOWN;
  net->status_word = 8;
  net->status_copy = 3;
  auto* s = reinterpret_cast<cf_sub_net*>(src->sub_nets.first);
  reinterpret_cast<cf_noded*>(s->nodeds.first)->status = 2;
  reinterpret_cast<cf_netd*>(s->members.first)->if_id = 4;
  pkg* sp = pkg1(src);
  sp->words[0] = 5;
  sp->words[1] = 6;
  auto* a = cf_append<cf_p_ip_addr>(sp->ip_addrs);
  a->addr = htonl(0x0a010064);
  a->status = 2;
  auto* sn = reinterpret_cast<cf_noded*>(reinterpret_cast<cf_p_service*>(sp->services.first)->nodeds.last);
  sn->status = 2;
  sn->word1 = 7;
  sn->word3 = 1234;
  hmtest::LogCapture log;
  cf_copy_cluster_state(src, dst, nullptr);
  EXPECT_EQ(dst->incarnation, 9u);
  EXPECT_EQ(dst->coordinator_id, 2u);
  EXPECT_EQ(dst->formation_time, 77);
  EXPECT_EQ(node1(dst)->status_word, 6u);
  auto* dnet = reinterpret_cast<cf_net*>(node1(dst)->nets.first);
  EXPECT_EQ(dnet->status, CF_NET_STATUS_DOWN);
  EXPECT_EQ(dnet->status_word + dnet->status_copy, 11u);
  auto* ds = reinterpret_cast<cf_sub_net*>(dst->sub_nets.first);
  EXPECT_EQ(reinterpret_cast<cf_noded*>(ds->nodeds.first)->status, 2);
  EXPECT_EQ(reinterpret_cast<cf_netd*>(ds->members.first)->if_id, 4u);
  pkg* dp = pkg1(dst);
  EXPECT_EQ(dp->words[0] * 10 + dp->words[1], 56u);
  cf_p_ip_addr* da = cf_lookup_p_ip_addr(dp, htonl(0x0a010064));
  ASSERT_NE(da, nullptr) << "an address only the source has is added";
  EXPECT_EQ(da->status, 2u);
  auto* dn = reinterpret_cast<cf_noded*>(reinterpret_cast<cf_p_service*>(dp->services.first)->nodeds.last);
  EXPECT_EQ(dn->status, 2);
  EXPECT_EQ(dn->word1 + dn->word3, 1241u);
  EXPECT_EQ(log.count("cf_copy_cluster_state: service: svc, target_noded->status: 0,  source_noded->status: 2\n"), 1);

  // Elements of another id take nothing.
  node1(src)->node.node_id = htonl(9);
  node1(src)->flags = CF_NODE_DOWN;
  node1(dst)->flags = CF_NODE_UP;
  cf_copy_cluster_state(src, dst, nullptr);
  EXPECT_EQ(node1(dst)->flags, CF_NODE_UP);
  fx::free_cluster(src);
  fx::free_cluster(dst);
}

TEST(ClusterState, APackageTheSourceLacksStopsSwitching) {
  struct Row {
    uint32_t dst_cluster;
    uint32_t pkg_cfg;
    bool switching_kept;
  } rows[] = {
      {CF_CL_UP, 0, false},
      {CF_CL_UP, BCONFIG_PKG_MULTI_NODE, true},
      {CF_CL_DOWN, 0, true},
  };
  for (auto& r : rows) {
    cl* src = record();
    cl* dst = record();
    src->flags = r.dst_cluster;  // the cluster bits travel first
    pkg1(src)->pkg.pkg_id = htonl(5);
    pkg1(dst)->pkg.flags = htonl(r.pkg_cfg);
    pkg1(dst)->flags = CF_PKG_SWITCHING | CF_PKG_UP;
    cf_copy_cluster_state(src, dst, nullptr);
    EXPECT_EQ((pkg1(dst)->flags & CF_PKG_SWITCHING) != 0, r.switching_kept) << r.dst_cluster << " " << r.pkg_cfg;
    EXPECT_TRUE(pkg1(dst)->flags & CF_PKG_UP);
    fx::free_cluster(src);
    fx::free_cluster(dst);
  }
}

TEST(NodeSummary, Table) {
  struct Row {
    const char* what;
    uint32_t cluster_flags;   // in-memory
    uint32_t lock_flags;      // stored
    uint32_t node_flags;
    uint16_t if_status;
    uint32_t lock1, lock2;
    uint32_t want;
  } rows[] = {
      {"up, interfaces up, no lock", CF_CL_UP, 0, CF_NODE_UP, 2, 0, 0, CF_NODE_SUMMARY_OK},
      {"down", CF_CL_UP, 0, CF_NODE_DOWN, 2, 0, 0, CF_NODE_CRITICAL},
      {"an interface down", CF_CL_UP, 0, CF_NODE_UP, 1, 0, 0, CF_NODE_DEGRADED},
      {"an interface unknown", CF_CL_UP, 0, CF_NODE_UP, 0, 0, 0, CF_NODE_DEGRADED},
      {"lock disk up", CF_CL_UP, BCONFIG_CL_FIRST_LOCK_VG, CF_NODE_UP, 2, 1, 0, CF_NODE_SUMMARY_OK},
      {"lock disk down", CF_CL_UP, BCONFIG_CL_FIRST_LOCK_VG, CF_NODE_UP, 2, 2, 0, CF_NODE_DEGRADED},
      {"second lock disk down", CF_CL_UP, BCONFIG_CL_SECOND_LOCK_VG, CF_NODE_UP, 2, 1, 2, CF_NODE_DEGRADED},
      {"lock LUN unknown", CF_CL_UP, BCONFIG_CL_LOCK_LUN, CF_NODE_UP, 2, 0, 0, CF_NODE_DEGRADED},
      {"unreachable in a down cluster", CF_CL_DOWN, 0, CF_NODE_EXPIRED | CF_NODE_DOWN, 1, 0, 0, 0},
      {"unreachable in a running cluster", CF_CL_UP, 0, CF_NODE_EXPIRED | CF_NODE_DOWN, 2, 0, 0, CF_NODE_CRITICAL},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl* c = record();
    c->flags = r.cluster_flags;
    c->cluster.flags = htonl(r.lock_flags);
    cf_node* n = node1(c);
    n->flags = r.node_flags | CF_NODE_SUMMARY_MASK;  // old bits are cleared
    reinterpret_cast<cf_net*>(n->nets.first)->status = r.if_status;
    n->first_lock_status = r.lock1;
    n->second_lock_status = r.lock2;
    cf_private_setup_node_summary_status(c, n, nullptr);
    EXPECT_EQ(n->flags & CF_NODE_SUMMARY_MASK, r.want);
    fx::free_cluster(c);
  }
}

TEST(ClusterSummary, Table) {
  struct Row {
    const char* what;
    bool cluster_down;
    uint32_t pkg_status;
    uint16_t if_status;
    uint32_t want;
  } rows[] = {
      {"all well", false, PKG_UP_SW, 2, CF_CL_SUMMARY_OK},
      {"cluster down", true, PKG_UP_SW, 2, CF_CL_CRITICAL},
      {"a failed package", false, PKG_DOWN_SW, 2, CF_CL_CRITICAL},
      {"a degraded node", false, PKG_UP_SW, 1, CF_CL_DEGRADED},
      {"a halted package", false, PKG_DOWN_SW | CF_PKG_HALTED, 2, CF_CL_DEGRADED},
      {"a package of unknown status", false, CF_PKG_UNKNOWN, 2, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    hmtest::PeCluster pc;
    cl* c = pc.record();
    for (uint32_t id = 1; id <= 2; id++) {
      cf_net* e = fx::add_net(pc.node(id), 1, "eth0", ("10.1.0." + std::to_string(id)).c_str());
      e->status = id == 2 ? r.if_status : uint16_t{CF_NET_STATUS_UP};
    }
    pkg* p = pc.add(1, "p", 0, r.pkg_status);
    pc.entry(p, 1, (r.pkg_status & CF_PKG_UP) ? E_UP : E_DOWN);
    pc.entry(p, 2, E_DOWN);
    if (!(r.pkg_status & CF_PKG_UP)) p->current_owner = CF_PKG_NO_OWNER;
    if (r.cluster_down) c->flags = (c->flags & ~CF_CL_UP) | CF_CL_DOWN;
    c->flags |= CF_CL_SUMMARY_MASK;
    cf_private_setup_cluster_summary_status(c, nullptr);
    EXPECT_EQ(c->flags & CF_CL_SUMMARY_MASK, r.want);
  }
}

TEST(NodeQueries, LimitBridgedHeartbeatQuorumServerAndRelease) {
  EXPECT_EQ(cf_df_get_maxnodes(), 64);
  cl* c = record();
  cf_node* n = node1(c);
  cf_net* data = reinterpret_cast<cf_net*>(n->nets.first);
  data->net.br_net_id = htonl(3);
  cf_net* hb_other = fx::add_net(n, 2, "eth1", "10.2.0.1");
  hb_other->net.br_net_id = htonl(4);
  hb_other->net.ip_flags = htonl(BCONFIG_HB_NET);
  EXPECT_EQ(cf_get_hb_bridged_net(n, data), nullptr) << "a heartbeat interface on another bridged net";
  cf_net* hb = fx::add_net(n, 3, "eth2", "10.3.0.1");
  hb->net.br_net_id = htonl(3);
  hb->net.ip_flags = htonl(BCONFIG_HB_NET | BCONFIG_IP_STANDBY);
  EXPECT_EQ(cf_get_hb_bridged_net(n, data), hb);

  auto* q = cf_append<cf_qs>(c->qs);
  cf_add_qsip(q, "10.1.0.9");
  cf_add_qsip(q, "10.2.0.9");
  cf_add_qsip_nodes(q, 1, "n1");
  EXPECT_EQ(qs_node_summary_ok(q, "n1"), 0) << "no address sees it up";
  yo* second = yo_list_find_by_value(reinterpret_cast<qsip*>(q->addrs.last)->nodes, "name", "n1");
  yo_set_string(second, "status", "up");
  EXPECT_EQ(qs_node_summary_ok(q, "n1"), 1);
  EXPECT_EQ(qs_node_summary_ok(q, "n2"), 0) << "no entry for the node";

  EXPECT_EQ(cf_get_os_release(c), nullptr);
  snprintf(reinterpret_cast<cf_node*>(c->nodes.last)->os_release, 40, "6.1.0");
  EXPECT_STREQ(cf_get_os_release(c), "6.1.0");
  EXPECT_EQ(pr_validate_packages(c), 0);

  pkg* p = pkg1(c);
  p->flags = CF_PKG_DOWN;
  EXPECT_EQ(cf_has_pkg_failed(p), 1);
  p->flags |= CF_PKG_HALTED;
  EXPECT_EQ(cf_has_pkg_failed(p), 0);
  fx::free_cluster(c);
}

}  // namespace
