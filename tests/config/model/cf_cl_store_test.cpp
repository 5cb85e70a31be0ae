// Storing a whole cluster on a real offline database: the objects and
// links of create mode, the round trip through the loader (storing the
// loaded record again writes the same bytes), rewrite mode with and
// without "/cluster", the nodes of the previous configuration, and the
// cluster-log summary.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "cdb/cdb_trans.h"
#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_create_cl.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_object_ops.h"
#include "config/model/cf_store.h"
#include "config/support/cdb_file_fixture.h"
#include "config/support/cf_store_sample.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/support/log_capture.h"

namespace {

using storefx::queued_ops;
using storefx::TransOp;

std::vector<std::string> cluster_log_lines(const cl* c) {
  std::vector<std::string> out;
  if (c->log == nullptr || c->log->list == nullptr) return out;
  for (cl_slog_record* r : cf_each<cl_slog_record>(*c->log->list)) out.push_back(r->text);
  return out;
}

// The error lines logged, for failure messages.
std::string errors(const hmtest::LogCapture& log) {
  std::string out;
  for (const auto& l : log.lines())
    if (l.category == CL_LOG_INTERNAL_ERROR || l.category == CL_LOG_EXTERNAL_ERROR) out += l.text;
  return out;
}

// The cluster of the tests: two nodes with two interfaces, resource id 3,
// a weight default, a node capacity and one policy host with two users.
cl* full_sample() {
  cl* c = storefx::sample("east", 42, 2, 2);
  auto* r = cf_append<cf_resource>(c->resources);
  r->resource.resource_id = htonl(3);
  storefx::put(r->resource.name, "/res/one");
  auto* w = cf_append<cf_weight>(c->weight_defaults);
  w->name = hm_strdup("memory");
  w->value = hm_strdup("10");
  storefx::put(w->weight.value, "10");
  auto* cap = cf_append<cf_weight>(reinterpret_cast<cf_node*>(c->nodes.first)->capacities);
  cap->name = hm_strdup("memory");
  cap->value = hm_strdup("100");
  storefx::put(cap->weight.value, "100");
  auto* a = cf_append<cf_acp>(c->acps);
  storefx::put(a->acp.host, "node1");
  for (const char* u : {"alice", "bob"}) {
    auto* e = cf_append<cf_acp_user>(a->users);
    storefx::put(e->user.user_name, u);
    e->user.role = htonl(10);
  }
  return c;
}

struct ClStore : ::testing::Test {
  fx::LocalDb db;
  hmtest::LogCapture log;
  cl_config_handle* h = nullptr;
  cl* c = nullptr;

  void open_empty(const std::string& file) {
    ASSERT_EQ(cl_config_connect_create(nullptr, &h, 0, file.c_str(), nullptr), 0);
    ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  }
  void close() {
    if (h == nullptr) return;
    cl_config_abort_transaction(h, nullptr);
    cl_config_disconnect(&h, nullptr);
  }
  void TearDown() override {
    close();
    if (c != nullptr) cf_destroy_cluster(&c);
    cf_clear_cache();
  }
  // Stores the sample in create mode and commits it to the file.
  void seed() {
    open_empty(db.file);
    cl* s = full_sample();
    ASSERT_EQ(cf_add_cl_in_config(s, h, 1, nullptr), 0);
    ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
    cl_config_disconnect(&h, nullptr);
    cf_destroy_cluster(&s);
  }
};

TEST_F(ClStore, CreateModeWritesTheTableAndLoadsBackByteEqual) {
  open_empty(db.file);
  c = full_sample();
  ASSERT_EQ(cf_add_cl_in_config(c, h, 1, nullptr), 0);
  std::vector<TransOp> first = queued_ops(h);

  std::set<std::string> created, cluster_links;
  for (const TransOp& o : first) {
    if (o.kind == CDB_OP_CREATE) created.insert(o.first);
    if (o.kind == CDB_OP_LINK && o.second == "/cluster") cluster_links.insert(o.first);
    if (o.kind == CDB_OP_LINK) {
      EXPECT_NE(o.first, "/cluster/groups/gms");
      EXPECT_NE(o.second, "/cluster/groups/gms");
    }
  }
  EXPECT_EQ(cluster_links,
            (std::set<std::string>{"/pkgs", "/quorum_servers", "/networks", "/nodes", "/resources", "/acps"}));
  for (const char* p : {"/cluster", "/cluster_config", "/cluster/gms", "/cluster/groups/gms", "/resources/resource3",
                        "/cluster/weight_defaults/memory", "/nodes/node1", "/nodes/node1/capacities/memory",
                        "/nodes/node2/networks/lan/lan1", "/nodes/node2/networks/ip/address/10.1.0.2",
                        "/networks/ip/subnets/10.0.0.0/ips", "/networks/ip/subnets/10.1.0.0/polling_targets/10.1.0.254",
                        "/acps/node1", "/acps/node1/alice", "/acps/node1/bob"})
    EXPECT_EQ(created.count(p), 1u) << p;
  EXPECT_EQ(created.count("/generic_resources"), 0u);  // no list, nothing written
  EXPECT_EQ(created.count("/quorum_servers/anything"), 0u);
  // Values as the record holds them.
  for (const TransOp& o : first) {
    if (o.kind != CDB_OP_CREATE) continue;
    size_t want = o.first == "/cluster"               ? sizeof(bconfig_cluster)
                  : o.first == "/nodes/node1"          ? sizeof(bconfig_node)
                  : o.first == "/resources/resource3"  ? sizeof(bconfig_resource)
                  : o.first == "/cluster/gms"          ? sizeof(bconfig_gms)
                                                       : o.value.size();
    EXPECT_EQ(o.value.size(), want) << o.first;
  }
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_NORMAL, nullptr), 0);
  cl_config_disconnect(&h, nullptr);

  // Round trip: the loaded record, stored again, gives the same objects.
  cl* loaded = cf_create_cl_from_cdb_file(db.file.c_str(), nullptr);
  ASSERT_NE(loaded, nullptr);
  // The stored yo map names addresses by their completed form; the next
  // store completes a map as the file reader builds it.
  cl* fresh = full_sample();
  std::swap(loaded->cluster_config, fresh->cluster_config);
  cf_destroy_cluster(&fresh);
  std::string second_file = db.dir + "/second";
  open_empty(second_file);
  ASSERT_EQ(cf_add_cl_in_config(loaded, h, 1, nullptr), 0) << errors(log);
  std::vector<TransOp> again = queued_ops(h);
  close();
  unlink(second_file.c_str());
  cf_destroy_cluster(&loaded);
  auto values = [](std::vector<TransOp> ops) {
    std::vector<TransOp> v;
    for (TransOp& o : ops)
      if (o.kind == CDB_OP_CREATE && o.first != "/cluster_config") v.push_back(o);
    std::sort(v.begin(), v.end());
    return v;
  };
  auto a = values(first), b = values(again);
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); i++) {
    EXPECT_EQ(a[i].first, b[i].first);
    auto hex = [](const std::vector<unsigned char>& v) {
      std::string t;
      char buf[4];
      for (unsigned char ch : v) {
        snprintf(buf, sizeof buf, "%02x", ch);
        t += buf;
      }
      return t;
    };
    EXPECT_EQ(hex(a[i].value), hex(b[i].value)) << a[i].first;
  }
}

TEST_F(ClStore, RewriteWithoutClusterFailsBeforeWriting) {
  open_empty(db.file);
  c = full_sample();
  EXPECT_EQ(cf_add_cl_in_config(c, h, 0, nullptr), 2);
  EXPECT_TRUE(queued_ops(h).empty());
  EXPECT_EQ(log.count("Failed to lookup /cluster in configuration database("), 1);
}

TEST_F(ClStore, RewriteDeletesNodesOnlyThePreviousConfigurationHas) {
  seed();
  cl* prev = full_sample();
  storefx::node(prev, "old", 9);
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, prev, 1, nullptr), 0);
  cf_destroy_cluster(&prev);

  // The caller's deletion of the containers, committed in memory.
  ASSERT_EQ(cl_config_connect_local(&h, db.file.c_str(), nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  for (const char* p : {"/cluster/gms", "/cluster/groups", "/quorum_servers", "/cluster/weight_defaults", "/pkgs",
                        "/networks", "/resources", "/nodes", "/acps"})
    ASSERT_EQ(cf_config_delete_all(h, p, nullptr), 0) << p;
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
  ASSERT_EQ(cl_config_begin_transaction(h, nullptr), 0);
  log.clear();

  c = full_sample();
  ASSERT_EQ(cf_private_init_cluster_log(c, h, nullptr), 0);
  ASSERT_EQ(cf_add_cl_in_config(c, h, 0, nullptr), 0);
  EXPECT_EQ(log.count("Modifying the cluster configuration for cluster east\n"), 1);
  EXPECT_EQ(log.count("Modifying node node1 in cluster east\n"), 1);
  EXPECT_EQ(log.count("Deleting node old from cluster east\n"), 1);
  EXPECT_EQ(log.count("Object /nodes/old does not exist in configuration database\n"), 1);
  auto lines = cluster_log_lines(c);
  std::string deleted = std::string("Deleted node old from cluster east. ") + c->log_suffix + "\n";
  EXPECT_EQ(std::count(lines.begin(), lines.end(), deleted), 1);
  for (const std::string& l : lines) EXPECT_EQ(l.find("Created the cluster configuration"), std::string::npos);
  // "/cluster" was updated, not created.
  bool updated = false;
  for (const TransOp& o : queued_ops(h)) {
    EXPECT_FALSE(o.kind == CDB_OP_CREATE && o.first == "/cluster");
    updated |= o.kind == CDB_OP_UPDATE && o.first == "/cluster";
  }
  EXPECT_TRUE(updated);
  ASSERT_EQ(cl_config_commit_transaction(h, CL_CONFIG_COMMIT_MEMORY, nullptr), 0);
}

TEST_F(ClStore, CreatedSummaryOnlyWithoutPreviousEvenWhenPoliciesFail) {
  for (bool with_previous : {false, true}) {
    SCOPED_TRACE(with_previous);
    std::string file = db.dir + (with_previous ? "/b" : "/a");
    open_empty(file);
    c = full_sample();
    // A second user of the same name: the policy step fails.
    auto* a = reinterpret_cast<cf_acp*>(c->acps.first);
    auto* dup = cf_append<cf_acp_user>(a->users);
    storefx::put(dup->user.user_name, "alice");
    if (with_previous) {
      cl* prev = full_sample();
      ASSERT_EQ(cf_private_cache_cl(&cdb_cache, prev, 1, nullptr), 0);
      cf_destroy_cluster(&prev);
    }
    ASSERT_EQ(cf_private_init_cluster_log(c, h, nullptr), 0);
    EXPECT_EQ(cf_add_cl_in_config(c, h, 1, nullptr), -1);
    EXPECT_GE(log.count("Failed to add acp users to configuration.\n"), 1);
    auto lines = cluster_log_lines(c);
    std::string created = std::string("Created the cluster configuration for cluster east. ") + c->log_suffix + "\n";
    EXPECT_EQ(std::count(lines.begin(), lines.end(), created), with_previous ? 0 : 1);
    close();
    unlink(file.c_str());
    cf_destroy_cluster(&c);
    cf_clear_cache();
    log.clear();
  }
}

}  // namespace
