// Node lookups through host names, with a fixed table standing in for the
// name service: verification by reverse lookup of a node's addresses, the
// fallback to an unverified node for administrators' names, and no fallback
// for an address that identifies a peer.
#include <arpa/inet.h>
#include <netdb.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_lookup.h"
#include "config/model/cf_resolve.h"
#include "config/support/cf_fixture.h"

namespace {

// Reverse lookups: 10.0.0.1 -> n1.example.com (n1 verifies under that name),
// 10.0.0.2 -> other.example.com (n2 never verifies), 10.9.9.9 -> n2 (a
// stranger whose reverse entry claims to be n2).
std::map<std::string, std::string> reverse = {
    {"10.0.0.1", "n1.example.com"}, {"10.0.0.2", "other.example.com"}, {"10.9.9.9", "n2.example.com"}};
int ipv6_only_answer = 0;

int fake_ipv6_only() { return ipv6_only_answer; }
int fake_by_name(const char* name, cf_host* out) {
  if (strcmp(name, "web") == 0) {  // an alias of n1
    out->name = "www.example.com";
    out->aliases = {"n1.example.com"};
    return 0;
  }
  return -1;
}
int fake_by_addr4(uint32_t addr, std::string* out) {
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, text, sizeof text);
  auto it = reverse.find(text);
  if (it == reverse.end()) return -1;
  *out = it->second;
  return 0;
}
const cf_resolver kFake = {fake_ipv6_only, fake_by_name, fake_by_addr4};

struct HostEntry {
  std::string name;
  std::vector<std::string> aliases;
  std::vector<char*> alias_ptrs;
  hostent h{};
  HostEntry(std::string n, std::vector<std::string> a) : name(std::move(n)), aliases(std::move(a)) {
    for (std::string& s : aliases) alias_ptrs.push_back(s.data());
    alias_ptrs.push_back(nullptr);
    h.h_name = name.data();
    h.h_aliases = alias_ptrs.data();
  }
};

struct Hosts : ::testing::Test {
  cl* c = fx::new_cluster(1, "clu");
  cf_node* n1;
  cf_node* n2;
  Hosts() {
    cf_resolver_set(&kFake);
    ipv6_only_answer = 0;
    n1 = fx::add_node(c, 1, "n1");
    fx::add_net(n1, 1, "eth0", "");          // no address: skipped
    fx::add_net(n1, 2, "eth1", "10.0.0.1");  // reverse gives n1.example.com
    n2 = fx::add_node(c, 2, "n2");
    fx::add_net(n2, 1, "eth0", "10.0.0.2");
  }
  ~Hosts() override {
    cf_resolver_set(nullptr);
    fx::free_cluster(c);
  }
};

TEST_F(Hosts, HostEntryToNode) {
  struct {
    const char* what;
    HostEntry entry;
    cf_node* with_fallback;
    cf_node* verified;
  } rows[] = {
      {"official name verifies", {"n1.example.com", {}}, n1, n1},
      {"no aliases, name matches, does not verify", {"n2.example.com", {}}, n2, nullptr},
      {"second alias names a verified node", {"www.example.com", {"nothing", "n1.example.com"}}, n1, n1},
      {"no name matches", {"x.example.com", {"y"}}, nullptr, nullptr},
      {"last name found is the fallback", {"n1.other", {"n2.example.com"}}, n2, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(cf_lookup_node_by_host(c, &r.entry.h), r.with_fallback);
    EXPECT_EQ(cf_lookup_node_by_host_verified(c, &r.entry.h), r.verified);
  }
  EXPECT_EQ(cf_lookup_node_by_host(c, nullptr), nullptr);
  HostEntry nameless{"", {}};
  nameless.h.h_name = nullptr;
  EXPECT_EQ(cf_lookup_node_by_host(c, &nameless.h), nullptr);
}

TEST_F(Hosts, TextToNode) {
  struct {
    const char* text;
    cf_node* want;
  } rows[] = {
      {"n2", n2},         // a node name first
      {"10.0.0.2", n2},   // an address the node holds
      {"10.0.0.1", n1},
      {"10.9.9.9", nullptr},  // reverse entry claims n2, but n2 does not verify: no fallback
      {"10.7.7.7", nullptr},  // does not resolve
      {"web", n1},            // a host name through its aliases
      {"unknown", nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_EQ(cf_lookup_node_by_addr(c, r.text), r.want);
  }
  ipv6_only_answer = 1;  // an IPv6-only host resolves nothing but node names
  EXPECT_EQ(cf_lookup_node_by_addr(c, "10.0.0.2"), nullptr);
  EXPECT_EQ(cf_lookup_node_by_addr(c, "n1"), n1);
}

TEST_F(Hosts, LocalNodeByNameAndByFlag) {
  EXPECT_EQ(cf_lookup_local_node_by_flag(c), nullptr);
  n2->flags |= CF_NODE_LOCAL;
  EXPECT_EQ(cf_lookup_local_node_by_flag(c), n2);

  // The host name is read once per process: ask in a child with its own
  // UTS namespace.
  pid_t pid = fork();
  if (pid == 0) {
    const char host[] = "n2.example.com";
    if (unshare(CLONE_NEWUTS) != 0 || sethostname(host, strlen(host)) != 0) _exit(2);
    _exit(cf_lookup_local_node(c) == n2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
