// Loading a whole cluster record from a database file written through the
// cl_config_ client: the record with its derived views, a too-long
// interface name, missing, empty and unreadable files, corrupt trees (each
// fails with the load message and leaves no record), detached packages and
// the rule for package subnets stored as links.
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_cdb_builder.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

const char kLoadFailed[] = "Failed to load data from configuration database.\n";
const char kMask6[] = "ffff:ffff:ffff:ffff::";

struct CreateCl : ::testing::Test {
  hmtest::ScratchRun scratch{"cf_create_cl."};
  const std::string dir = scratch.dir(), file = scratch.path("hxclconfig");
  hmtest::LogCapture log;
  cl* c = nullptr;

  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
  void TearDown() override {
    if (c != nullptr) cf_destroy_cluster(&c);
  }

  // Two nodes, each with lan0 (heartbeat address, IPv6 address) and lan1
  // (no address); a subnet with two polling targets; package pkgA on n2
  // (order 2), n1 (order 1) and n3 (order 3, a node entry the cluster does
  // not list), whose subnets are stored only as links.
  static void base(cdbfx::Builder& b) {
    b.cluster(42, "east");
    b.subnet("192.168.10.0", "255.255.255.0");
    b.polling_target("192.168.10.0", "192.168.10.254");
    b.polling_target("192.168.10.0", "192.168.10.253");
    b.subnet6("fd00::", kMask6);
    for (uint32_t i = 1; i <= 2; i++) {
      std::string n = "n" + std::to_string(i);
      b.node(n, i);
      b.lan(n, "lan0", 1, 1);
      b.lan(n, "lan1", 2, 1);
      b.ip(n, 1, "192.168.10." + std::to_string(i), "255.255.255.0", BCONFIG_HB_NET);
      b.ip6(n, 1, "fd00::" + std::to_string(i), kMask6, 0);
    }
    b.text("/cluster/security", "A.01.00");
    b.pkg("pkgA", 1);
    b.pkg_node("pkgA", "n2", 2, 2);
    b.pkg_node("pkgA", "n1", 1, 1);
    b.pkg_node("pkgA", "n3", 3, 3);
    b.pkg_service("pkgA", "svc", 5);
    b.pkg_subnet_link("pkgA", "192.168.10.0");
    b.pkg_subnet6_link("pkgA", "fd00::");
  }

  void write(const std::function<void(cdbfx::Builder&)>& extra = nullptr) {
    cdbfx::Builder b(file);
    base(b);
    if (extra) extra(b);
    ASSERT_EQ(b.commit(), 0) << "builder failures " << b.failures();
  }

  cl* load() {
    if (c != nullptr) cf_destroy_cluster(&c);
    c = cf_create_cl_from_cdb_file(file.c_str(), nullptr);
    return c;
  }
};

std::vector<std::pair<uint32_t, uint32_t>> netds(const cl_list& l) {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (cf_netd* d : cf_each<cf_netd>(l)) out.emplace_back(d->node_id, d->if_id);
  return out;
}

using Members = std::vector<std::pair<uint32_t, uint32_t>>;

TEST_F(CreateCl, TwoNodeClusterWithItsDerivedViews) {
  write();
  int before = cls.count;
  ASSERT_NE(load(), nullptr);
  EXPECT_EQ(cls.count, before + 1) << "the record is appended to cls";
  EXPECT_EQ(log.count(kLoadFailed), 0);
  EXPECT_STREQ(c->cluster.cluster_name, "east");
  EXPECT_EQ(c->flags, CF_CL_FROM_CDB);
  ASSERT_EQ(c->nodes.count, 2);
  ASSERT_EQ(c->module_versions.count, 1);
  EXPECT_STREQ(reinterpret_cast<cf_module_version*>(c->module_versions.first)->name, "security");

  for (uint32_t id = 1; id <= 2; id++) {
    cf_node* n = cf_lookup_node(c, id);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->flags, CF_NODE_FROM_CDB);
    ASSERT_EQ(n->nets.count, 2);
    cf_net* hb = cf_lookup_net_by_if_name(n, "lan0");
    cf_net* standby = cf_lookup_net_by_if_name(n, "lan1");
    ASSERT_NE(hb, nullptr);
    ASSERT_NE(standby, nullptr);
    EXPECT_EQ(hb->flags, CF_NET_LAN_LOADED | CF_NET_HB);
    EXPECT_EQ(ntohl(hb->net.ip_flags), BCONFIG_HB_NET | BCONFIG_IP_PRIMARY);
    EXPECT_EQ(standby->flags, CF_NET_LAN_LOADED);
    EXPECT_EQ(ntohl(standby->net.ip_flags), BCONFIG_IP_STANDBY) << "no address: the standby";
    EXPECT_EQ(hb->net.mac_addr_length, htonl(6));
    // Complete member lists: every member lists every member, itself too.
    EXPECT_EQ(netds(hb->sub_netds), (Members{{1, 1}, {2, 1}}));
    EXPECT_TRUE(netds(standby->sub_netds).empty());
    EXPECT_EQ(netds(standby->br_members), (Members{{1, 1}, {1, 2}, {2, 1}, {2, 2}}));
    ASSERT_EQ(hb->ip6s.count, 1);
    auto* a6 = reinterpret_cast<cf_ip6*>(hb->ip6s.first);
    EXPECT_EQ(a6->flags, CF_NET_HAS_IP);
    EXPECT_EQ(netds(a6->sub_netds), (Members{{1, 1}, {2, 1}}));
  }

  ASSERT_EQ(c->sub_nets.count, 1);
  cf_sub_net* s = cf_lookup_sub_net(c, 0xC0A80A00);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->netmask, 0xFFFFFF00u);
  EXPECT_EQ(s->flags, CF_SUB_NET_HB) << "stored flags 0, heartbeats without a route";
  EXPECT_EQ(netds(s->members), (Members{{1, 1}, {2, 1}}));
  EXPECT_EQ(s->nodeds.count, 2);
  ASSERT_EQ(s->polling_targets.count, 2);
  auto* t = reinterpret_cast<cf_polling_target*>(s->polling_targets.first);
  EXPECT_STREQ(t->addr_text, "192.168.10.254");
  EXPECT_EQ(t->addr, 0xC0A80AFEu);
  ASSERT_EQ(c->br_nets.count, 1);
  EXPECT_EQ(reinterpret_cast<cf_br_net*>(c->br_nets.first)->members.count, 4);

  pkg* p = cf_lookup_package_by_name(c, "pkgA");
  ASSERT_NE(p, nullptr);
  std::vector<uint32_t> order;
  for (cf_p_node* pn : cf_each<cf_p_node>(p->nodes)) order.push_back(ntohl(pn->node.node_id));
  EXPECT_EQ(order, (std::vector<uint32_t>{1, 2, 3}));
  ASSERT_EQ(p->subnets.count, 1) << "the subnet comes from the link";
  auto* ps = reinterpret_cast<cf_p_subnet*>(p->subnets.first);
  EXPECT_EQ(ntohl(ps->subnet.subnet), 0xC0A80A00u);
  EXPECT_EQ(ps->netmask, 0xFFFFFF00u);
  ASSERT_NE(ps->object, nullptr);
  EXPECT_STREQ(cl_config_get_name(ps->object), "/networks/ip/subnets/192.168.10.0");
  ASSERT_EQ(p->subnet6s.count, 1);
  auto* ps6 = reinterpret_cast<cf_p_subnet6*>(p->subnet6s.first);
  EXPECT_EQ(ps6->prefix_mask[7], 0xFF);
  EXPECT_EQ(ps6->prefix_mask[8], 0x00);
  // Per-node entries for the cluster nodes the package runs on.
  auto* svc = reinterpret_cast<cf_p_service*>(p->services.first);
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(svc->nodeds.count, 2);
  EXPECT_EQ(reinterpret_cast<cf_noded*>(svc->nodeds.first)->word1, CF_RESTART_UNKNOWN);
}

TEST_F(CreateCl, InterfaceNameOfTwelveCharactersFailsTheWholeLoad) {
  const struct {
    const char* name;
    bool loads;
  } rows[] = {{"abcdefghijk", true}, {"abcdefghijkl", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    write([&](cdbfx::Builder& b) {
      bconfig_lan v{};
      v.if_id = htonl(3);
      memcpy(v.if_name, r.name, strlen(r.name));  // 12 characters fill the field
      b.put(std::string("/nodes/n1/networks/lan/") + r.name, v, encode_bconfig_lan);
    });
    log.clear();
    if (c != nullptr) cf_destroy_cluster(&c);
    int before = cls.count;
    EXPECT_EQ(load() != nullptr, r.loads);
    std::string text = std::string("NETWORK_INTERFACE name ") + r.name +
                       " is too long, its length should not exceed 11 characters.\n";
    EXPECT_EQ(log.count(text), r.loads ? 0 : 1);
    EXPECT_EQ(log.count(kLoadFailed), r.loads ? 0 : 1);
    EXPECT_EQ(cls.count, before + (r.loads ? 1 : 0));
  }
}

TEST_F(CreateCl, MissingEmptyAndUnreadableFilesGiveNoRecord) {
  const char* kNoFile = "CDB file is either empty, or non-existing.\n";
  int before = cls.count;
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(log.count(kNoFile), 1);

  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(log.count(kNoFile), 2);

  f = fopen(file.c_str(), "w");
  fputs("not a database image, but long enough to have a header", f);
  fclose(f);
  EXPECT_EQ(load(), nullptr);
  EXPECT_EQ(log.count("CDB file is invalid."), 1);
  EXPECT_EQ(cls.count, before);
  EXPECT_EQ(log.count(kLoadFailed), 0);

  // The default file of this node, $HMCONF/hxclconfig, with the file flag
  // and without a handle.
  write();
  ASSERT_TRUE(scratch.platform("HMCONF=" + dir + "\n"));
  c = cf_create_cl_from_cdb(nullptr, CF_CDB_FROM_FILE, nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nodes.count, 2);
  cf_destroy_cluster(&c);
  // A cluster handle whose daemon cannot be reached reads the same file.
  ASSERT_EQ(cl_com_p_init(0, "cf_create_cl_test", nullptr), 0);
  cl_com_handle* clh = cl_com_create_cluster("east", 42, 0, nullptr);
  ASSERT_NE(clh, nullptr);
  c = cf_create_cl_from_cdb(clh, 0, nullptr);
  cl_com_close_cluster(clh);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nodes.count, 2);
  EXPECT_EQ(log.count("Unable to connect to configuration database.\n"), 0);
}

TEST_F(CreateCl, EmptyDatabaseGivesAnEmptyRecord) {
  cdbfx::Builder b(file);
  b.text("/applied_configuration_version", "1");  // not part of the record
  ASSERT_EQ(b.commit(), 0);
  ASSERT_NE(load(), nullptr);
  EXPECT_EQ(c->nodes.count, 0);
  EXPECT_EQ(c->pkgs.count, 0);
  EXPECT_EQ(c->flags, 0u);
}

// Each row damages the base database one way; every load fails with the
// load message, leaves no record, and the process goes on.
TEST_F(CreateCl, CorruptDatabasesFailCleanly) {
  struct row {
    const char* what;
    std::function<void(cdbfx::Builder&)> damage;
    const char* detail;  // a line that names the fault
  };
  unsigned char zeros[64] = {};
  const row rows[] = {
      {"short node value", [](cdbfx::Builder& b) { b.node("n3", 3, 100); }, "node value too short"},
      {"short interface value",
       [&](cdbfx::Builder& b) { b.put("/nodes/n1/networks/lan/lan9", zeros, 40); },
       "interface value too short"},
      {"child before its parent: interface of an unknown node",
       [](cdbfx::Builder& b) { b.lan("n9", "lan0", 1, 1); }, "node value too short"},
      {"child before its parent: package entry of an unknown package",
       [&](cdbfx::Builder& b) { b.put("/pkgs/ghost/nodes/n1", zeros, 12); },
       "child of a package that was not loaded"},
      {"child before its parent: polling target of an unknown subnet",
       [](cdbfx::Builder& b) { b.polling_target("10.9.9.0", "10.9.9.1"); },
       "subnet value too short"},
      {"bad IPv6 address flags",
       [](cdbfx::Builder& b) { b.ip6("n1", 2, "fd00::99", kMask6, BCONFIG_IP_PRIMARY); },
       "IPv6 address flags neither 0 nor heartbeat"},
      {"system multi-node package detached",
       [](cdbfx::Builder& b) {
         b.pkg("sys", 9, BCONFIG_PKG_SYSTEM_MULTI_NODE);
         b.pkg_node("sys", "n1", 1, 1);
         b.detached("n1", {"sys"});
       },
       "system multi-node package detached"},
      {"malformed yo text", [](cdbfx::Builder& b) { b.text("/cluster_config", "\x01not yo: ["); },
       "does not parse"},
      {"dependency on a missing package", [](cdbfx::Builder& b) { b.pkg_dependency("pkgA", "d", 77); },
       "names package id 77, which is not configured"},
      {"interface on a subnet that was not loaded",
       [](cdbfx::Builder& b) { b.ip("n1", 2, "172.16.0.1", "255.255.0.0", 0); },
       "interface on a subnet that was not loaded"},
      {"address object without a value",
       [](cdbfx::Builder& b) { b.put("/nodes/n1/networks/ip/address/10.7.7.7/peers", nullptr, 0); },
       "IPv4 address value too short"},
      {"package subnet linked to an object that is no subnet",
       [&](cdbfx::Builder& b) {
         b.put("/rehearsal", zeros, 4);
         b.link("/rehearsal", "/pkgs/pkgA/subnets");
       },
       "linked subnet value too short"},
  };
  zoption = 1;  // a command with structured error output gets the failure too
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    write(r.damage);
    log.clear();
    cf_clear_cmd_misc_lists();
    int before = cls.count;
    EXPECT_EQ(load(), nullptr);
    EXPECT_EQ(log.count(kLoadFailed), 1);
    EXPECT_GE(log.count(r.detail), 1);
    EXPECT_EQ(cls.count, before);
    ASSERT_NE(misc_cmd_err_list, nullptr);
    ASSERT_EQ(misc_cmd_err_list->size, 1);
    EXPECT_STREQ(static_cast<char*>(misc_cmd_err_list->first->data),
                 "Failed to load data from configuration database.+");
  }
  zoption = 0;
  cf_clear_cmd_misc_lists();
  write();
  EXPECT_NE(load(), nullptr) << "the undamaged database still loads";
}

TEST_F(CreateCl, DetachedPackagesAreMarkedAndOwned) {
  write([](cdbfx::Builder& b) {
    b.pkg("multi", 2, BCONFIG_PKG_MULTI_NODE);
    b.pkg_node("multi", "n1", 1, 1);
    b.pkg_node("multi", "n2", 2, 2);
    b.detached("n2", {"pkgA", "multi"});
    b.text("/detachednodes/n1", "\x01not yo: [");
  });
  ASSERT_NE(load(), nullptr);
  EXPECT_EQ(log.count("No detached packages found for node n1 \n"), 1);
  pkg* failover = cf_lookup_package_by_name(c, "pkgA");
  pkg* multi = cf_lookup_package_by_name(c, "multi");
  ASSERT_NE(failover, nullptr);
  ASSERT_NE(multi, nullptr);
  EXPECT_TRUE(failover->flags & CF_PKG_DETACHED);
  EXPECT_EQ(failover->current_owner, 2u) << "a failover package is owned by the node";
  EXPECT_EQ(multi->current_owner, 0u) << "a multi-node package by no single node";
  EXPECT_TRUE(cf_lookup_p_node(failover, 2)->flags & CF_P_NODE_DETACHED);
  EXPECT_FALSE(cf_lookup_p_node(failover, 1)->flags & CF_P_NODE_DETACHED);
}

// Links are read only when no package has subnet child objects.
TEST_F(CreateCl, ChildSubnetsOfAnyPackageTurnLinksOff) {
  write([](cdbfx::Builder& b) {
    b.pkg("pkgB", 2);
    bconfig_p_subnet v{};
    v.subnet = cdbfx::v4("192.168.10.0");
    b.put("/pkgs/pkgB/subnets/192.168.10.0", v, encode_bconfig_p_subnet);
  });
  ASSERT_NE(load(), nullptr);
  EXPECT_EQ(cf_lookup_package_by_name(c, "pkgA")->subnets.count, 0);
  EXPECT_EQ(cf_lookup_package_by_name(c, "pkgA")->subnet6s.count, 0);
  EXPECT_EQ(cf_lookup_package_by_name(c, "pkgB")->subnets.count, 1);
}

// The databases the fuzz seeds and the benchmark use load whole.
TEST_F(CreateCl, GeneratedDatabasesLoad) {
  ASSERT_EQ(cdbfx::generate_cluster(file, 5, 6), 0);
  ASSERT_NE(load(), nullptr);
  EXPECT_EQ(c->nodes.count, 5);
  ASSERT_EQ(c->pkgs.count, 6);
  for (pkg* p : cf_each<pkg>(c->pkgs)) {
    EXPECT_EQ(p->nodes.count, 4);
    EXPECT_EQ(p->subnets.count, 1);
    EXPECT_EQ(p->subnet6s.count, 1);
  }
  cf_sub_net* s = cf_lookup_sub_net(c, 0x0A010000);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->members.count, 5);
  EXPECT_EQ(reinterpret_cast<cf_net*>(cf_lookup_node(c, 3)->nets.first)->sub_netds.count, 5);

  ASSERT_EQ(cdbfx::write_rare_objects(file), 0);
  ASSERT_NE(load(), nullptr);
  EXPECT_NE(c->gms_object, nullptr);
  ASSERT_EQ(c->gms_groups.count, 1);
  EXPECT_EQ(reinterpret_cast<cf_gms_group*>(c->gms_groups.first)->primaries.count, 1);
  EXPECT_EQ(c->weight_defaults.count, 1);
  cf_net* e = cf_lookup_net(cf_lookup_node(c, 1), 1);
  ASSERT_NE(e, nullptr);
  cf_br_net* br0 = cf_lookup_br_net(c, 0);
  ASSERT_NE(br0, nullptr) << "bridged network id 0 is a bridged network too";
  EXPECT_EQ(br0->members.count, 1);
  EXPECT_EQ(e->br_members.count, 1);
  EXPECT_NE(e->lan_peer_object, nullptr);
  EXPECT_NE(e->ip_peer_object, nullptr);
  ASSERT_EQ(e->ip6s.count, 1);
  EXPECT_NE(reinterpret_cast<cf_ip6*>(e->ip6s.first)->ip6_peer_object, nullptr);
  // A routed heartbeat address: the routed subnet carries the heartbeat,
  // and as its only connection the subnet does too.
  cf_routed_sub_net* r = cf_lookup_routed_sub_net(c, 9);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags, 0x1u);
  EXPECT_EQ(r->conns.count, 1);
  EXPECT_TRUE(cf_lookup_sub_net(c, 0x0A020000)->flags & CF_SUB_NET_HB);
  EXPECT_TRUE(cf_lookup_sub_net6(c, cdbfx::v6("fd01::").data())->flags & CF_SUB_NET_HB);
  ASSERT_EQ(c->qs.count, 1);
  auto* q = reinterpret_cast<qsip*>(reinterpret_cast<cf_qs*>(c->qs.first)->addrs.first);
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(yo_list_size(q->nodes), 1) << "a node state map per node";
  EXPECT_EQ(cf_lookup_package_by_name(c, "m")->current_owner, 0u);
  EXPECT_EQ(cf_lookup_package_by_name(c, "p")->current_owner, 1u);
}

}  // namespace
