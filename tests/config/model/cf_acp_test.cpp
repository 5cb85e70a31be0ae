// Access-control policy matching: host matching, the policy granting a
// user on a host, and the keyword rule.  Host names resolve through a fixed
// table.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_resolve.h"
#include "config/support/cf_fixture.h"

namespace {

// alpha.example.com (10.0.0.1) has the aliases "alpha-admin", which
// resolves back to it, and "alpha-old", which resolves to another address;
// nothing else resolves.
int fake_ipv6_only() { return 0; }
int fake_by_name(const char* name, cf_host* out) {
  if (strcmp(name, "alpha-old") == 0) {
    *out = {"beta.example.com", {"alpha-old"}, {std::string("\x0a\x00\x00\x02", 4)}};
    return 0;
  }
  if (strcmp(name, "alpha.example.com") != 0 && strcmp(name, "alpha") != 0 && strcmp(name, "alpha-admin") != 0)
    return -1;
  out->name = "alpha.example.com";
  out->aliases = {"alpha-admin", "alpha-old"};
  out->addrs = {std::string("\x0a\x00\x00\x01", 4)};
  return 0;
}
int fake_by_addr4(uint32_t, std::string*) { return -1; }
const cf_resolver kFake = {fake_ipv6_only, fake_by_name, fake_by_addr4};

struct Policies : ::testing::Test {
  cl* c = fx::new_cluster(1, "clu");
  Policies() {
    cf_resolver_set(&kFake);
    fx::add_node(c, 1, "node1");
    fx::add_node(c, 2, "node2");
  }
  ~Policies() override {
    cf_resolver_set(nullptr);
    fx::free_cluster(c);
  }
};

TEST_F(Policies, HostMatchTable) {
  cf_acp* any = fx::add_acp(&c->acps, "ANY_HEXMOOR_NODE");
  cf_acp* member = fx::add_acp(&c->acps, "CLUSTER_MEMBER_NODE");
  cf_acp* named = fx::add_acp(&c->acps, "Node1");
  cf_acp* alias = fx::add_acp(&c->acps, "alpha-admin");
  cf_acp* old_alias = fx::add_acp(&c->acps, "alpha-old");
  cf_acp* any_lower = fx::add_acp(&c->acps, "any_hexmoor_node");
  struct {
    cf_acp* policy;
    const char* host;
    int member;
    int want;  // 0 match, 1 no match
  } rows[] = {
      {any, "whatever", 0, 0},
      {any, "CLUSTER_MEMBER_NODE", 0, 0},  // the keyword matches the keywords too
      {any, "ANY_HEXMOOR_NODE", 0, 0},
      {any_lower, "whatever", 0, 0},       // keywords in any case (one rule)
      {member, "node1", 1, 0},
      {member, "outsider", 0, 1},
      {named, "node1", 0, 0},              // host names ignore case
      {named, "node2", 0, 1},
      {alias, "alpha.example.com", 0, 0},  // through an alias that resolves back
      {old_alias, "alpha.example.com", 0, 1},  // an alias of another address counts for nothing
      {alias, "CLUSTER_MEMBER_NODE", 0, 1},
      {named, "unresolvable", 0, 1},
      {nullptr, "node1", 1, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.policy ? r.policy->acp.host : "(none)") + " vs " + r.host);
    EXPECT_EQ(cf_validate_acp_host_name(r.policy, r.host, r.member), r.want);
  }
}

TEST_F(Policies, PolicyForUserOnHost) {
  cf_acp* members = fx::add_acp(&c->acps, "CLUSTER_MEMBER_NODE");
  fx::add_acp_user(members, "ops", CF_ROLE_FULL_ADMIN, 1);
  cf_acp* n2 = fx::add_acp(&c->acps, "node2");
  fx::add_acp_user(n2, "ANY_USER", CF_ROLE_MONITOR, 2);
  cf_acp* everywhere = fx::add_acp(&c->acps, "ANY_HEXMOOR_NODE");
  fx::add_acp_user(everywhere, "audit", CF_ROLE_MONITOR, 3);
  cf_acp* lower = fx::add_acp(&c->acps, "alpha");
  fx::add_acp_user(lower, "any_user", CF_ROLE_MONITOR, 4);

  struct {
    const char* user;
    const char* host;
    cf_acp* want;
  } rows[] = {
      {"ops", "node1", members},                // member flag from the node list
      {"ops", "node1.example.com", members},    // domain cut before the node lookup
      {"ops", "outsider", nullptr},
      {"eve", "node2", n2},                     // ANY_USER
      {"eve", "node1", nullptr},
      {"audit", "anything", everywhere},
      {"audit", "ANY_HEXMOOR_NODE", everywhere},
      {"eve", "alpha", lower},                  // "any_user" is a keyword here
      // Asking for the keyword host: a policy on a cluster node's name is
      // found only for a user listed by name, not through ANY_USER.
      {"eve", "CLUSTER_MEMBER_NODE", nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.user) + "@" + r.host);
    EXPECT_EQ(cf_lookup_acp_by_user_and_host_name(c, nullptr, r.user, r.host), r.want);
  }
  fx::add_acp_user(n2, "eve", CF_ROLE_PACKAGE_ADMIN, 5);
  EXPECT_EQ(cf_lookup_acp_by_user_and_host_name(c, nullptr, "eve", "CLUSTER_MEMBER_NODE"), n2);

  // A package's own policies are searched instead of the cluster's.
  pkg* p = fx::add_pkg(c, 1, "p");
  EXPECT_EQ(cf_lookup_acp_by_user_and_host_name(c, p, "ops", "node1"), nullptr);
  cf_acp* pa = fx::add_acp(&p->acps, "node1");
  fx::add_acp_user(pa, "ops", CF_ROLE_PACKAGE_ADMIN, 1);
  EXPECT_EQ(cf_lookup_acp_by_user_and_host_name(c, p, "ops", "node1"), pa);
  for (cf_acp* a : cf_each<cf_acp>(p->acps)) cl_list_delete_deep(&a->users);
  cl_list_delete_deep(&p->acps);
}

}  // namespace
