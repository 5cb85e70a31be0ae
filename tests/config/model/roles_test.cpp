// Access roles from the policies (and root without them), the policy
// limit, pruning to one user on one host, and the resource list.  Host
// names resolve through a fixed table: h1 has the aliases alias-good
// (which resolves back to h1's address) and alias-bad (which resolves to
// another host).
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_resolve.h"
#include "config/support/cf_fixture.h"
#include "config/verify/cf_verify.h"
#include "utils/core/cl_list.h"
#include "utils/msg/hm_net.h"
#include "utils/support/log_capture.h"

namespace {

std::string addr(const char* text) {
  in_addr a;
  inet_pton(AF_INET, text, &a);
  return std::string(reinterpret_cast<const char*>(&a), 4);
}

int fake_ipv6_only() { return 0; }
int fake_by_name(const char* name, cf_host* out) {
  if (strcmp(name, "h1") == 0 || strcmp(name, "alias-good") == 0) {
    *out = {"h1", {"alias-good", "alias-bad"}, {addr("10.0.0.1")}};
    return 0;
  }
  if (strcmp(name, "alias-bad") == 0) {
    *out = {"evil", {"alias-bad"}, {addr("10.9.9.9")}};
    return 0;
  }
  if (strcmp(name, "h2") == 0) {
    *out = {"h2", {}, {addr("10.0.0.2")}};
    return 0;
  }
  return -1;
}
int fake_by_addr4(uint32_t, std::string*) { return -1; }
const cf_resolver kFake = {fake_ipv6_only, fake_by_name, fake_by_addr4};

std::string local_host() {
  char buf[64];
  EXPECT_EQ(hm_gethostname(buf, sizeof buf), 0);
  return buf;
}

struct Roles : ::testing::Test {
  cl* c = fx::new_cluster(1, "clu");
  pkg* p = fx::add_pkg(c, 1, "P");
  pkg* q = fx::add_pkg(c, 2, "Q");
  hmtest::LogCapture log;
  Roles() { cf_resolver_set(&kFake); }
  ~Roles() override {
    cf_resolver_set(nullptr);
    fx::free_cluster(c);
  }
  void grant(cl_list* acps, const char* host, const char* user, uint32_t role) {
    cf_acp* a = cf_find<cf_acp>(*acps, [&](cf_acp* e) { return strcmp(e->acp.host, host) == 0; });
    if (a == nullptr) a = fx::add_acp(acps, host);
    fx::add_acp_user(a, user, role, 1);
  }
};

TEST_F(Roles, WithoutPoliciesOnlyLocalRootGoesPastMonitor) {
  c->flags |= CF_CL_NO_ACPS;
  std::string here = local_host();
  struct Row {
    const char* user;
    const char* host;
    uint32_t role;
    int want;
  } rows[] = {
      {"bob", "far", CF_ROLE_MONITOR, 1},             // monitor for everyone
      {"bob", nullptr, CF_ROLE_PACKAGE_ADMIN, 0},
      {"daemon", nullptr, CF_ROLE_FULL_ADMIN, 0},     // uid 1
      {"root", nullptr, CF_ROLE_ROOT, 1},
      {"root", here.c_str(), CF_ROLE_FULL_ADMIN, 1},
      {"root", "far", CF_ROLE_FULL_ADMIN, 0},          // not on another host
      {nullptr, nullptr, CF_ROLE_ROOT, 1},              // this process runs as root
      {nullptr, "far", CF_ROLE_PACKAGE_ADMIN, 0},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.user ? r.user : "(self)") + "@" + (r.host ? r.host : "(here)"));
    log.clear();
    EXPECT_EQ(cf_is_user_authorized(c, r.user, r.host, r.role, nullptr, nullptr), r.want);
    EXPECT_EQ(log.count("Must be super-user to run this command.\n"), r.want ? 0 : 1);
  }
}

TEST_F(Roles, PoliciesDecide) {
  grant(&p->acps, "h1", "alice", CF_ROLE_FULL_ADMIN);
  grant(&q->acps, "h1", "erin", CF_ROLE_PACKAGE_ADMIN);
  grant(&c->acps, "h1", "bob", CF_ROLE_MONITOR);
  grant(&c->acps, "alias-bad", "carol", CF_ROLE_FULL_ADMIN);
  grant(&c->acps, "alias-good", "dave", CF_ROLE_FULL_ADMIN);
  std::string here = local_host();
  struct Row {
    const char* user;
    const char* host;
    uint32_t role;
    pkg* package;
    int want;
    const char* line;
  } rows[] = {
      {"alice", "h1", CF_ROLE_PACKAGE_ADMIN, p, 1, "alice on h1 has package_admin privilege for P\n"},
      {"alice", "h1", CF_ROLE_FULL_ADMIN, q, 0, "alice on h1 does not have full_admin privilege\n"},
      {"erin", "h1", CF_ROLE_MONITOR, nullptr, 1, "erin on h1 has package monitor privilege\n"},
      {"bob", "h1", CF_ROLE_MONITOR, nullptr, 1, "bob on h1 has cluster monitor privilege\n"},
      {"bob", "h1", CF_ROLE_FULL_ADMIN, p, 0, "bob on h1 does not have full_admin privilege\n"},
      {"bob", "h2", CF_ROLE_MONITOR, nullptr, 0, "bob on h2 does not have monitor privilege\n"},
      {"dave", "h1", CF_ROLE_FULL_ADMIN, nullptr, 1, "dave on h1 has full_admin privilege\n"},
      {"carol", "h1", CF_ROLE_MONITOR, nullptr, 0, "carol on alias-good does not have monitor privilege\n"},
      {"root", "h2", CF_ROLE_MONITOR, nullptr, 0, "root on h2 does not have monitor privilege\n"},
      {"root", here.c_str(), CF_ROLE_ROOT, nullptr, 1, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(std::string(r.user) + "@" + r.host + " role " + std::to_string(r.role));
    log.clear();
    EXPECT_EQ(cf_is_user_authorized(c, r.user, r.host, r.role, r.package, nullptr), r.want);
    if (r.line != nullptr) {
      EXPECT_EQ(log.count(r.line), 1);
    }
  }
  // The process's own user on this host (root) needs no policy.
  EXPECT_EQ(cf_is_user_authorized(c, nullptr, nullptr, CF_ROLE_ROOT, p, nullptr), 1);
}

TEST_F(Roles, PolicyLimit) {
  zoption = 1;
  struct Row {
    int users;
    int rc;
    const char* line;
    int warnings, errors;
  } rows[] = {
      {199, 0, "1 access control policies can be added to this cluster.\n", 0, 0},
      {200, 0, "No additional access control policies can be added to this cluster.\n", 1, 0},
      {201, -1,
       "The total number of access control policies(201) exceeds the maximum\nallowed access control policies in a "
       "cluster(200).\n",
       0, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.users);
    cl* k = fx::new_cluster(2, "k");
    pkg* kp = fx::add_pkg(k, 1, "kp");
    cf_acp* ca = fx::add_acp(&k->acps, "h1");
    cf_acp* pa = fx::add_acp(&kp->acps, "h2");
    for (int i = 0; i < r.users; i++)
      fx::add_acp_user(i % 3 == 0 ? pa : ca, ("u" + std::to_string(i)).c_str(), CF_ROLE_MONITOR, 1);
    log.clear();
    errno = 0;
    EXPECT_EQ(cf_verify_max_acps(k, nullptr), r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(log.count(r.line), 1);
    EXPECT_EQ(cl_list2_size(misc_cmd_warn_list), r.warnings);
    EXPECT_EQ(cl_list2_size(misc_cmd_err_list), r.errors);
    cf_clear_cmd_misc_lists();
    fx::free_cluster(k);
  }
  zoption = 0;
}

TEST_F(Roles, PruningKeepsOneUserOnOneHost) {
  grant(&c->acps, "h1", "alice", CF_ROLE_FULL_ADMIN);
  grant(&c->acps, "h1", "any_user", CF_ROLE_MONITOR);
  grant(&c->acps, "h1", "bob", CF_ROLE_FULL_ADMIN);
  grant(&c->acps, "h2", "alice", CF_ROLE_FULL_ADMIN);
  grant(&c->acps, "ANY_HEXMOOR_NODE", "bob", CF_ROLE_MONITOR);
  grant(&c->acps, "alias-good", "alice", CF_ROLE_MONITOR);
  grant(&c->acps, "alias-bad", "alice", CF_ROLE_MONITOR);
  fx::add_acp(&c->acps, "h1-empty");
  grant(&p->acps, "h1", "bob", CF_ROLE_PACKAGE_ADMIN);
  grant(&p->acps, "h1", "alice", CF_ROLE_PACKAGE_ADMIN);
  EXPECT_EQ(cf_prune_acp_data(c, nullptr, "alice", "h1"), 0);
  std::string kept;
  for (cf_acp* a : cf_each<cf_acp>(c->acps)) {
    kept += std::string(a->acp.host) + ":";
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users)) kept += std::string(u->user.user_name) + ",";
    kept += " ";
  }
  EXPECT_EQ(kept, "h1:alice,any_user, alias-good:alice, ");
  EXPECT_EQ(p->acps.count, 1) << "the package's policies are its own";
  EXPECT_EQ(reinterpret_cast<cf_acp*>(p->acps.first)->users.count, 2);
  EXPECT_EQ(cf_prune_acp_data(c, p, "alice", "h1"), 0);
  EXPECT_EQ(reinterpret_cast<cf_acp*>(p->acps.first)->users.count, 1);
}

TEST_F(Roles, OneResourcePerName) {
  cf_resource* r = nullptr;
  ASSERT_EQ(cf_check_and_add_resource(c, &r, "/cpu"), 0);
  EXPECT_EQ(ntohl(r->resource.resource_id), 1u) << "the first of an empty list";
  cf_resource* five = nullptr;
  cf_check_and_add_resource(c, &five, "/mem");
  five->resource.resource_id = htonl(5);
  cf_resource* again = nullptr;
  ASSERT_EQ(cf_check_and_add_resource(c, &again, "/cpu"), 0);
  EXPECT_EQ(again, r);
  EXPECT_EQ(c->resources.count, 2);
  cf_resource* six = nullptr;
  ASSERT_EQ(cf_check_and_add_resource(c, &six, std::string(2000, 'r').c_str()), 0);
  EXPECT_EQ(ntohl(six->resource.resource_id), 6u);
  EXPECT_EQ(strlen(six->resource.name), sizeof six->resource.name - 1) << "cut to the field";
  EXPECT_EQ(cf_destroy_resource(c, &five), 0);
  EXPECT_EQ(five, nullptr);
  EXPECT_EQ(c->resources.count, 2);
  EXPECT_EQ(cf_destroy_resource(nullptr, &five), 0);
}

}  // namespace
