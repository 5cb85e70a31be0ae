// The record caches (which copy loses which node, the "UNUSED"
// pseudo-cluster), the deep copy they keep, the node removal, the LOG_REQ
// built from a cluster log, the name check and the object space release.
#include <arpa/inet.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_cache.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_trans_lock.h"
#include "config/support/cf_store_sample.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/cl_msglist_log.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"

namespace {

cl* cluster_of(const std::string& name, std::vector<std::string> nodes) {
  cl* c = storefx::new_cluster(name, 5);
  uint32_t id = 1;
  for (const std::string& n : nodes) storefx::node(c, n, id++);
  return c;
}

std::vector<std::string> names(const cl* c) {
  std::vector<std::string> out;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) out.push_back(n->node.node_name);
  return out;
}

std::vector<std::string> cached() {
  std::vector<std::string> out;
  for (cl* c : cf_each<cl>(cdb_cache)) out.push_back(c->cluster.cluster_name);
  return out;
}

struct Cache : ::testing::Test {
  hmtest::LogCapture log;
  std::vector<cl*> made;
  cl* make(const std::string& name, std::vector<std::string> nodes) {
    made.push_back(cluster_of(name, nodes));
    return made.back();
  }
  void TearDown() override {
    for (cl* c : made) cf_destroy_cluster(&c);
    cf_clear_cache();
  }
};

TEST_F(Cache, NewerCopiesTakeTheirNodesFromOlderOnes) {
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("B", {"n1", "n2"}), 1, nullptr), 0);
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("A", {"n2"}), 2, nullptr), 0);
  EXPECT_EQ(names(cf_private_lookup_cache_cl(&cdb_cache, "B")), (std::vector<std::string>{"n1"}));
  // Stamped alike: kept.
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("C", {"n3"}), 2, nullptr), 0);
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("D", {"n2", "n3"}), 2, nullptr), 0);
  EXPECT_EQ(names(cf_private_lookup_cache_cl(&cdb_cache, "C")), (std::vector<std::string>{"n3"}));
  // B loses its last node and goes.
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("E", {"n1"}), 3, nullptr), 0);
  EXPECT_EQ(cf_private_lookup_cache_cl(&cdb_cache, "B"), nullptr);
  EXPECT_EQ(log.count("Destroying cache ("), 1);
  // Caching A twice leaves one copy, stamped with the last number.
  cl* a = make("A", {"n9"});
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, a, 4, nullptr), 0);
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, a, 5, nullptr), 0);
  int copies = 0;
  for (const std::string& n : cached()) copies += n == "A";
  EXPECT_EQ(copies, 1);
  cl* copy = cf_private_lookup_cache_cl(&cdb_cache, "A");
  EXPECT_NE(copy, a);
  EXPECT_EQ(reinterpret_cast<cf_node*>(copy->nodes.first)->cache_stamp, 5);
  EXPECT_EQ(a->cached_id, 5u);
}

TEST_F(Cache, DeletedClusterNodesMoveToUnusedOncePerCopy) {
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("X", {"n1", "n2"}), 1, nullptr), 0);
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, make("Y", {"n2", "n3"}), 1, nullptr), 0);
  cl* x = cf_private_lookup_cache_cl(&cdb_cache, "X");
  strcpy(reinterpret_cast<cf_node*>(x->nodes.first)->hm_version, "A.12.00.00");
  ASSERT_EQ(cf_private_cache_unconfigured_cl(&cdb_cache, make("Z", {"n1", "n2", "n3"}), nullptr), 0);
  EXPECT_EQ(cached(), (std::vector<std::string>{"UNUSED"}));
  cl* unused = cf_private_lookup_cache_cl(&cdb_cache, "UNUSED");
  EXPECT_EQ(names(unused), (std::vector<std::string>{"n1", "n2", "n2", "n3"}));
  auto* first = reinterpret_cast<cf_node*>(unused->nodes.first);
  EXPECT_STREQ(first->cluster_name, "UNUSED");
  EXPECT_STREQ(first->hm_version, "A.12.00.00");
  // Deleting again keeps one entry per entry the pseudo-cluster had.
  ASSERT_EQ(cf_private_cache_unconfigured_cl(&cdb_cache, make("Z", {"n1"}), nullptr), 0);
  auto again = names(cf_private_lookup_cache_cl(&cdb_cache, "UNUSED"));
  EXPECT_EQ(again.size(), 4u);
  EXPECT_EQ(std::count(again.begin(), again.end(), "n1"), 1);
}

TEST_F(Cache, CopyOutlivesItsSourceAndNodeRemovalCleansReferences) {
  cl* c = storefx::sample("east", 7, 2, 2);
  cl* copy = nullptr;
  ASSERT_EQ(cf_duplicate_cluster(c, &copy, nullptr), 0);
  cf_destroy_cluster(&c);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->nodes.count, 2);
  EXPECT_NE(yo_get_yo(copy->cluster_config, "members"), nullptr);
  cf_node* n1 = cf_lookup_node_by_name(copy, "node1");
  ASSERT_NE(n1, nullptr);
  EXPECT_EQ(reinterpret_cast<cf_net*>(n1->nets.first)->sub_netds.count, 1);
  ASSERT_EQ(cf_destroy_node(&copy, "node2", nullptr), 0);
  EXPECT_EQ(copy->nodes.count, 1);
  EXPECT_EQ(reinterpret_cast<cf_net*>(n1->nets.first)->sub_netds.count, 0);
  EXPECT_EQ(reinterpret_cast<cf_net*>(n1->nets.first)->br_members.count, 0);
  EXPECT_EQ(yo_list_size(yo_get_yo(copy->cluster_config, "members")), 1);
  errno = 0;
  EXPECT_EQ(cf_destroy_node(&copy, "node2", nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  cf_destroy_cluster(&copy);
}

TEST(ClusterLog, LogRequestCarriesTheLinesAndTheIdLast) {
  ASSERT_EQ(cf_msg_init(nullptr), 0);
  cl* c = storefx::new_cluster("east", 1);
  ASSERT_EQ(cf_private_init_cluster_log(c, nullptr, nullptr), 0);
  ASSERT_NE(c->log_suffix, nullptr);
  EXPECT_EQ(c->log_suffix[0], '(');
  EXPECT_NE(strstr(c->log_suffix, "-0-0-0)"), nullptr);
  cf_cluster_log_add(c, "Added node %s to cluster %s. %s\n", "n1", "east", c->log_suffix);
  cf_cluster_log_add(c, "two\n");
  cf_cluster_log_close(c);
  void* msg = nullptr;
  uint32_t len = cf_build_log_req(c, &msg);
  auto* m = static_cast<unsigned char*>(msg);
  ASSERT_GE(len, 48u);
  EXPECT_EQ(hm_get_be32(m + 4), static_cast<uint32_t>(LOG_REQ));  // header: version, op
  EXPECT_EQ(hm_get_be32(m + 32), 0u);
  EXPECT_EQ(hm_get_be32(m + 40), 0u);
  EXPECT_EQ(hm_get_be32(m + 44), 0u);
  struct Entry {
    uint32_t kind, category, level, module;
    std::string text;
  };
  std::vector<Entry> entries;
  uint32_t at = hm_get_be32(m + 36);
  EXPECT_EQ(at, 48u + static_cast<uint32_t>(cf_local_hdr_length));
  for (int guard = 0; at != 0 && guard < 10; guard++) {
    ASSERT_LE(at + 28, len);
    const unsigned char* e = m + at;
    uint32_t toff = hm_get_be32(e + 20), tlen = hm_get_be32(e + 24);
    EXPECT_EQ(toff, at + 28);
    ASSERT_LE(toff + tlen, len);
    EXPECT_EQ(m[toff + tlen - 1], 0);
    entries.push_back({hm_get_be32(e + 4), hm_get_be32(e + 8), hm_get_be32(e + 12), hm_get_be32(e + 16),
                       std::string(reinterpret_cast<const char*>(m + toff))});
    uint32_t next = hm_get_be32(e);
    if (next != 0) {
      EXPECT_EQ(next, at + 28 + ((tlen + 3) & ~3u));
    }
    at = next;
  }
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].kind, 1u);
  EXPECT_EQ(entries[0].category, static_cast<uint32_t>(CL_LOG_ACTION));
  EXPECT_EQ(entries[0].module, 16u);
  EXPECT_EQ(entries[1].text, "two\n");
  EXPECT_EQ(entries[2].kind, 2u);
  EXPECT_EQ(entries[2].text, c->log_suffix);
  EXPECT_EQ(entries[2].category, static_cast<uint32_t>(CL_LOG_EVENT));
  EXPECT_EQ(entries[2].level, 0u);
  hm_free(msg);
  cf_destroy_cluster(&c);
}

TEST(NameCheck, WarnsOnOddNamesAndRefusesEmptyOnes) {
  hmtest::LogCapture log;
  EXPECT_EQ(cf_private_check_valid_name("web-01", "NODE_NAME", 3, nullptr), 0);
  EXPECT_EQ(log.count("WARNING."), 0);
  EXPECT_EQ(cf_private_check_valid_name("-web", "NODE_NAME", 3, nullptr), 0);
  EXPECT_EQ(log.count("\nWARNING. NODE_NAME -web will cause an error in the next release."), 1);
  EXPECT_EQ(cf_private_check_valid_name("", "NODE_NAME", 3, nullptr), -1);
  EXPECT_EQ(log.count("Missing value for NODE_NAME at line 3.\n"), 1);
  EXPECT_EQ(cf_private_check_valid_name("a/b", "NODE_NAME", 0, nullptr), -1);
  EXPECT_EQ(cf_private_match_regexp("node12", "^node[0-9]+$"), 0);
  EXPECT_NE(cf_private_match_regexp("nodeX", "^node[0-9]+$"), 0);
  EXPECT_EQ(cf_private_match_regexp("x", "("), -1);
}

TEST(ObjectSpace, ReleasesEveryObjectOnceThenRefuses) {
  cl* c = storefx::sample("east", 1, 1, 1);
  auto obj = [](const char* p) {
    cl_config_object* o = cl_config_allocate_object();
    cl_config_set_name(o, p);
    return o;
  };
  errno = 0;
  EXPECT_EQ(cf_free_object_space_in_cl(c, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  c->cluster_object = obj("/cluster");
  c->gms_object = obj("/cluster/gms");
  cf_node* n = reinterpret_cast<cf_node*>(c->nodes.first);
  n->node_object = obj("/nodes/node1");
  cf_net* net = reinterpret_cast<cf_net*>(n->nets.first);
  net->lan_object = obj("/l");
  net->ip_peer_object = obj("/p");
  auto* s = reinterpret_cast<cf_sub_net*>(c->sub_nets.first);
  s->subnet_object = obj("/s");
  reinterpret_cast<cf_polling_target*>(s->polling_targets.first)->object = obj("/t");
  auto* a = cf_append<cf_acp>(c->acps);
  a->object = obj("/acps/x");
  cf_append<cf_acp_user>(a->users)->object = obj("/acps/x/u");
  ASSERT_EQ(cf_free_object_space_in_cl(c, nullptr), 0);
  EXPECT_EQ(c->cluster_object, nullptr);
  EXPECT_EQ(c->gms_object, nullptr);
  EXPECT_EQ(n->node_object, nullptr);
  EXPECT_EQ(net->lan_object, nullptr);
  EXPECT_EQ(net->ip_peer_object, nullptr);
  EXPECT_EQ(s->subnet_object, nullptr);
  EXPECT_EQ(reinterpret_cast<cf_polling_target*>(s->polling_targets.first)->object, nullptr);
  EXPECT_EQ(a->object, nullptr);
  EXPECT_EQ(reinterpret_cast<cf_acp_user*>(a->users.first)->object, nullptr);
  errno = 0;
  EXPECT_EQ(cf_free_object_space_in_cl(c, nullptr), -1);
  EXPECT_EQ(errno, EINVAL);
  cf_destroy_cluster(&c);
}

}  // namespace

namespace {

TEST(CarryOver, SubnetObjectsComeFromThePreviousConfiguration) {
  hmtest::LogCapture log;
  cl* c = storefx::sample("east", 1, 1, 1);
  storefx::subnet(c, "10.9.0.0");  // not in the previous configuration
  EXPECT_EQ(cf_update_subnet_ip_obj_ptr(c, nullptr, nullptr), -1);
  EXPECT_EQ(log.count("Failed to get previously configured cluster information.\n"), 1);

  cl* prev = storefx::sample("east", 1, 1, 1);
  auto* ps = reinterpret_cast<cf_sub_net*>(prev->sub_nets.first);
  auto obj = [](const char* p) {
    cl_config_object* o = cl_config_allocate_object();
    cl_config_set_name(o, p);
    return o;
  };
  ps->subnet_object = obj("/networks/ip/subnets/10.0.0.0");
  ps->ips_object = obj("/networks/ip/subnets/10.0.0.0/ips");
  reinterpret_cast<cf_polling_target*>(ps->polling_targets.first)->object =
      obj("/networks/ip/subnets/10.0.0.0/polling_targets/10.0.0.254");
  ASSERT_EQ(cf_private_cache_cl(&cdb_cache, prev, 1, nullptr), 0);
  cf_destroy_cluster(&prev);
  log.clear();
  ASSERT_EQ(cf_update_subnet_ip_obj_ptr(c, nullptr, nullptr), 0);
  auto* s = reinterpret_cast<cf_sub_net*>(c->sub_nets.first);
  ASSERT_NE(s->subnet_object, nullptr);
  EXPECT_STREQ(cl_config_get_name(s->subnet_object), "/networks/ip/subnets/10.0.0.0");
  ASSERT_NE(s->ips_object, nullptr);
  EXPECT_NE(reinterpret_cast<cf_polling_target*>(s->polling_targets.first)->object, nullptr);
  auto* fresh = reinterpret_cast<cf_sub_net*>(s->link.next);
  EXPECT_EQ(fresh->subnet_object, nullptr);
  EXPECT_EQ(fresh->ips_object, nullptr);
  EXPECT_EQ(log.count("Subnet 10.9.0.0 does not exist in cdb_cache.\n"), 1);
  int errors = 0;
  for (const auto& l : log.lines()) errors += l.module == CL_MOD_CNF && l.category == CL_LOG_INTERNAL_ERROR;
  EXPECT_EQ(errors, 0);
  cf_destroy_cluster(&c);
  cf_clear_cache();
}

TEST(Reachable, NamesTheUnreachableNodesEachWithABlank) {
  cl* c = cluster_of("east", {"n1", "n2", "n3"});
  char* text = nullptr;
  ASSERT_EQ(cf_check_reachable(c, &text), 0);
  EXPECT_EQ(text, nullptr);
  for (cf_node* n : cf_each<cf_node>(c->nodes))
    if (strcmp(n->node.node_name, "n2") != 0) n->flags |= CF_NODE_EXPIRED;
  ASSERT_EQ(cf_check_reachable(c, &text), 0);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "n1 n3 ");
  hm_free(text);
  cf_destroy_cluster(&c);
}

}  // namespace
