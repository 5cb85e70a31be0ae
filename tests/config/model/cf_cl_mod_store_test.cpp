// Changing the stored configuration of a running cluster on a real offline
// database: an identical record, weight defaults and capacities, node
// deletion and its pre-deletion check, a subnet changed under a kept
// interface, an interface added (peer links set up again) and an
// interface removed over package relocatable addresses.
//
// The previous configuration and the new record are both loaded from the
// stored database, as the readers give them (kept nodes carry
// CF_NODE_ID_FROM_FILE); the first node is named like the local host so
// that the relocatable-address check reaches its online-hook doubles.
#include <arpa/inet.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_cache.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_create_cl.h"
#include "config/verify/cf_verify.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

namespace {

using storefx::put;
using storefx::queued_ops;
using storefx::TransOp;

std::string errors(const hmtest::LogCapture& log) {
  std::string out;
  for (const auto& l : log.lines())
    if (l.category == CL_LOG_INTERNAL_ERROR || l.category == CL_LOG_EXTERNAL_ERROR) out += l.text;
  return out;
}

std::set<std::string> paths_of(const std::vector<TransOp>& ops, uint32_t kind) {
  std::set<std::string> s;
  for (const TransOp& o : ops)
    if (o.kind == kind) s.insert(o.first);
  return s;
}

// Package addresses the double status database holds.
std::vector<std::string> sdb_addrs;
uint32_t refresh_flags = 0;

int connect_double(const char*, int* fd, int, const struct timeval*, cl_clogh*) {
  *fd = 5;
  return 0;
}
int disconnect_double(int, cl_clogh*) { return 0; }
int lookup_double(int, cl_list*, cl_list* results, cl_clogh*) {
  for (const std::string& a : sdb_addrs) cf_append<cl_sdb_lookup_result>(*results)->name = hm_strdup(a.c_str());
  return 0;
}
// Discovery's refresh: every node reports refresh_flags.
int refresh_double(cl* cached, cl_clogh*) {
  for (cf_node* n : cf_each<cf_node>(cached->nodes)) n->flags = (n->flags & ~0x6u) | refresh_flags;
  return 0;
}

struct ClMod : hmtest::ComTable {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = nullptr;
  std::string first;  // the first node's name (the local host)
  cl_com_online_connect_fn saved_connect = nullptr;
  cl_com_online_disconnect_fn saved_disconnect = nullptr;
  cl_com_online_sdb_lookup_fn saved_lookup = nullptr;

  // Two nodes, two interfaces each; weight default memory=10; the first
  // node's capacity memory=-1.
  cl* sample() {
    cl* s = storefx::sample("east", 42, 2, 2);
    cf_node* n1 = reinterpret_cast<cf_node*>(s->nodes.first);
    put(n1->node.node_name, first);
    yo* m = yo_list_find_by_value(yo_map_get(s->cluster_config, "members"), "name", "node1");
    yo_set_string(m, "name", first.c_str());
    auto* w = cf_append<cf_weight>(s->weight_defaults);
    w->name = hm_strdup("memory");
    w->value = hm_strdup("10");
    put(w->weight.value, "10");
    auto* cap = cf_append<cf_weight>(n1->capacities);
    cap->name = hm_strdup("memory");
    cap->value = hm_strdup("-1");
    put(cap->weight.value, "-1");
    return s;
  }

  void SetUp() override {
    hmtest::ComTable::SetUp();
    first = local();
    saved_connect = cl_com_p_online_connect_func;
    saved_disconnect = cl_com_p_online_disconnect_func;
    saved_lookup = cl_com_p_online_sdb_lookup_func;
    cl_com_p_online_connect_func = connect_double;
    cl_com_p_online_disconnect_func = disconnect_double;
    cl_com_p_online_sdb_lookup_func = lookup_double;
    sdb_addrs.clear();
    refresh_flags = CF_NODE_NO_CLUSTER;
    cl* s = sample();
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    ASSERT_EQ(cf_add_cl_in_config(s, h, 1, nullptr), 0) << errors(log);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&s);
    // The previous configuration: cached as loaded.
    cl* prev = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
    ASSERT_NE(prev, nullptr);
    ASSERT_EQ(cf_private_cache_cl(&cdb_cache, prev, 1, nullptr), 0);
    cf_destroy_cluster(&prev);
    // The new record: loaded again, its yo map as the file reader builds it.
    c = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
    ASSERT_NE(c, nullptr);
    cl* fresh = sample();
    std::swap(c->cluster_config, fresh->cluster_config);
    cf_destroy_cluster(&fresh);
    for (cf_node* n : cf_each<cf_node>(c->nodes)) n->flags |= CF_NODE_ID_FROM_FILE;
    ASSERT_EQ(cl_config_connect_local(&h, db.file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    log.clear();
  }
  void TearDown() override {
    if (h != nullptr) {
      cl_config_abort_transaction(h, nullptr);
      cl_config_disconnect(&h, nullptr);
    }
    if (c != nullptr) cf_destroy_cluster(&c);
    cf_clear_cache();
    cl_com_p_online_connect_func = saved_connect;
    cl_com_p_online_disconnect_func = saved_disconnect;
    cl_com_p_online_sdb_lookup_func = saved_lookup;
    cf_pre_del_refresh_func = nullptr;
    zoption = 0;
    hmtest::ComTable::TearDown();
  }
  // The yo map as the file reader builds it (a change completes the map it
  // is given, so each further change of the same record starts afresh).
  void fresh_yo() {
    cl* fresh = sample();
    std::swap(c->cluster_config, fresh->cluster_config);
    cf_destroy_cluster(&fresh);
  }
  cf_node* node(int i) {
    for (cf_node* n : cf_each<cf_node>(c->nodes))
      if (i-- == 0) return n;
    return nullptr;
  }
};

TEST_F(ClMod, IdenticalRecordUpdatesOnlyClusterAndNodes) {
  ASSERT_EQ(cf_mod_cl_in_config(c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  auto updated = paths_of(ops, CDB_OP_UPDATE);
  for (const std::string& p : {std::string("/cluster"), "/nodes/" + first, std::string("/nodes/node2")})
    EXPECT_EQ(updated.count(p), 1u) << p;
  for (const std::string& p : updated)
    EXPECT_TRUE(p == "/cluster" || p == "/cluster_config" || (p.rfind("/nodes/", 0) == 0 && p.find('/', 7) == std::string::npos))
        << p;
  for (const TransOp& o : ops) EXPECT_EQ(o.kind, static_cast<uint32_t>(CDB_OP_UPDATE)) << o.first;
}

TEST_F(ClMod, NoPreviousConfigurationFailsFirst) {
  // (cf_clear_cache would also release the loaded record.)
  cl* prev = cf_private_lookup_cache_cl(&cdb_cache, "east");
  ASSERT_NE(prev, nullptr);
  cl_list_remove(&cdb_cache, prev);
  cf_destroy_cluster(&prev);
  EXPECT_EQ(cf_mod_cl_in_config(c, h, nullptr), -1);
  EXPECT_EQ(log.count("Failed to get previously configured cluster information\n"), 1);
  EXPECT_TRUE(queued_ops(h).empty());
}

TEST_F(ClMod, WeightTextsDecideUpdates) {
  // Other bytes of the weight default differ, its text does not.
  auto* w = reinterpret_cast<cf_weight*>(c->weight_defaults.first);
  ASSERT_NE(w, nullptr);
  w->weight.value[sizeof w->weight.value - 1] = 0;
  memset(reinterpret_cast<unsigned char*>(&w->weight), 0x7, 4);
  auto* cap = reinterpret_cast<cf_weight*>(node(0)->capacities.first);
  ASSERT_NE(cap, nullptr);
  put(cap->weight.value, "10");
  ASSERT_EQ(cf_mod_cl_in_config(c, h, nullptr), 0) << errors(log);
  auto updated = paths_of(queued_ops(h), CDB_OP_UPDATE);
  EXPECT_EQ(updated.count("/cluster/weight_defaults/memory"), 0u);
  EXPECT_EQ(updated.count("/nodes/" + first + "/capacities/memory"), 1u);
  EXPECT_EQ(log.count("Modifying the parameters for capacity memory in node " + first + " from infinite to 10\n"), 1);
}

TEST_F(ClMod, NodeWithoutFileIdIsDeletedAfterItsCheck) {
  node(1)->flags &= ~CF_NODE_ID_FROM_FILE;
  // Without discovery the check cannot be made.
  EXPECT_EQ(cf_mod_cl_in_config(c, h, nullptr), -1);
  EXPECT_EQ(log.count("Unable to get cluster node information\n"), 1);

  struct Row {
    uint32_t flags;
    bool named_by_package;
    int want;
    const char* line;
  } rows[] = {
      {CF_NODE_NO_CLUSTER, false, 0, nullptr},
      {CF_NODE_CLUSTER_RUNNING, false, -1,
       "Can't delete node node2 from the cluster since node node2 is still an active member of the cluster east\n"},
      {CF_NODE_NO_CLUSTER, true, -1, "Can't delete node node2 since package pk is configured to run on the node\n"},
  };
  cf_pre_del_refresh_func = refresh_double;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.flags);
    cl_config_abort_transaction(h, nullptr);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    log.clear();
    refresh_flags = r.flags;
    fresh_yo();
    pkg* p = nullptr;
    if (r.named_by_package) {
      p = cf_append<pkg>(c->pkgs);
      put(p->pkg.pkg_name, "pk");
      cf_append<cf_p_node>(p->nodes)->node.node_id = htonl(2);
    }
    EXPECT_EQ(cf_mod_cl_in_config(c, h, nullptr), r.want) << errors(log);
    if (r.line != nullptr) {
      EXPECT_EQ(log.count(r.line), 1);
    }
    auto deleted = paths_of(queued_ops(h), CDB_OP_DELETE_ALL);
    EXPECT_EQ(deleted.count("/nodes/node2"), r.want == 0 ? 1u : 0u);
    // Never updated and deleted in one transaction.
    EXPECT_EQ(paths_of(queued_ops(h), CDB_OP_UPDATE).count("/nodes/node2"), 0u);
    if (p != nullptr) {
      cf_destroy_package(c, &p);
    }
  }
}

TEST_F(ClMod, ChangedSubnetUnderKeptInterfaceIsRefused) {
  cf_net* e = reinterpret_cast<cf_net*>(node(0)->nets.last);
  e->net.subnet = htonl(0x0A090000);
  EXPECT_EQ(cf_mod_cl_in_config(c, h, nullptr), -1);
  std::string msg = "The subnet for interface lan1 on existing node " + first +
                    " has been changed from 10.1.0.0 to 10.9.0.0\nChanging the subnet on an interface that is configured in "
                    "Hexmoor is not supported when the cluster is up\nUse ifconfig or ip to reconfigure the old subnet or "
                    "halt the cluster and re-apply the configuration to use the new subnet\n";
  EXPECT_EQ(log.count(msg), 1);
  // Nothing after it: node2 untouched.
  for (const TransOp& o : queued_ops(h)) EXPECT_EQ(o.first.find("node2"), std::string::npos) << o.first;
}

TEST_F(ClMod, RemovedInterfaceIsCheckedForPackageAddresses) {
  struct Row {
    std::string addr;
    int want;
  } rows[] = {{"10.1.0.30", -1}, {"10.7.0.30", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addr);
    cl_config_abort_transaction(h, nullptr);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
    log.clear();
    sdb_addrs = {r.addr};
    fresh_yo();
    cf_net* e = reinterpret_cast<cf_net*>(node(0)->nets.last);
    uint32_t keep_id = e->net.if_id;
    e->net.if_id = htonl(0);  // the record no longer has lan1 (an id-0 interface is passed over)
    EXPECT_EQ(cf_mod_cl_in_config(c, h, nullptr), r.want) << errors(log);
    e->net.if_id = keep_id;
    EXPECT_EQ(log.count("Package relocatable IPv4 address(es) present on node " + first + "\n"), r.want == -1 ? 1 : 0);
    auto ops = queued_ops(h);
    bool lan_deleted = false;
    for (const TransOp& o : ops)
      lan_deleted |= (o.kind == CDB_OP_DELETE || o.kind == CDB_OP_DELETE_ALL) &&
                     o.first.find("/nodes/" + first + "/networks/") == 0;
    EXPECT_EQ(lan_deleted, r.want == 0);
  }
}

TEST_F(ClMod, AddedInterfaceSetsUpPeersAgain) {
  // A third interface on both nodes, on a new subnet.
  cf_sub_net* s = storefx::subnet(c, "10.5.0.0");
  storefx::polling_target(s, "10.5.0.254");
  int j = 1;
  std::vector<cf_net*> added;
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    added.push_back(storefx::net(c, n, 9, "lan9", "10.5.0." + std::to_string(j++), false));
  for (cf_net* e : added)
    for (cf_node* o : cf_each<cf_node>(c->nodes)) {
      if (reinterpret_cast<cf_node*>(o) == nullptr) continue;
      bool own = false;
      for (cf_net* x : cf_each<cf_net>(o->nets)) own |= x == e;
      if (own) continue;
      storefx::peer(e->sub_netds, ntohl(o->node.node_id), 9);
      storefx::peer(e->br_members, ntohl(o->node.node_id), 9);
    }
  ASSERT_EQ(cf_mod_cl_in_config(c, h, nullptr), 0) << errors(log);
  auto ops = queued_ops(h);
  auto created = paths_of(ops, CDB_OP_CREATE);
  EXPECT_EQ(created.count("/networks/ip/subnets/10.5.0.0"), 1u);
  EXPECT_EQ(created.count("/nodes/node2/networks/lan/lan9"), 1u);
  int links = 0;
  for (const TransOp& o : ops) links += o.kind == CDB_OP_LINK;
  EXPECT_GT(links, 0);
  EXPECT_GE(log.count("Link already established for ") + log.count("Link already set up for "), 1);
}

}  // namespace
