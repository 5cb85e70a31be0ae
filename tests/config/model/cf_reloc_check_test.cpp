// The relocatable-address check before an interface is removed, with the
// online hooks answered by doubles: a package address inside the
// interface's subnet refuses the removal; one outside it, a subnet word of
// 0, an unreachable daemon or a failed lookup let it go on.
#include <arpa/inet.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>
#include <sys/socket.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_reloc_check.h"
#include "config/support/cf_store_sample.h"
#include "lcomm/sdbapi_msg.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_online.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

namespace {

// What the double daemon holds and how it answers.
struct Daemon {
  bool up = true;
  bool lookup_ok = true;
  std::vector<std::string> addrs;
  uint32_t asked_type = 0;
  int disconnects = 0;
} daemon_state;

int connect_double(const char*, int* fd, int, const struct timeval*, cl_clogh*) {
  if (!daemon_state.up) return -1;
  *fd = 77;
  return 0;
}
int disconnect_double(int fd, cl_clogh*) {
  EXPECT_EQ(fd, 77);
  daemon_state.disconnects++;
  return 0;
}
int lookup_double(int fd, cl_list* requests, cl_list* results, cl_clogh*) {
  EXPECT_EQ(fd, 77);
  auto* r = reinterpret_cast<cl_sdb_lookup_request*>(requests->first);
  daemon_state.asked_type = r != nullptr ? r->type : 0;
  if (!daemon_state.lookup_ok) return -1;
  for (const std::string& a : daemon_state.addrs) {
    auto* e = cf_append<cl_sdb_lookup_result>(*results);
    e->type = daemon_state.asked_type;
    e->name = hm_strdup(a.c_str());
  }
  return 0;
}

struct RelocCheck : hmtest::ComTable {
  hmtest::LogCapture log;
  cl* c = nullptr;
  cf_node* n = nullptr;
  cl_com_online_connect_fn saved_connect = nullptr;
  cl_com_online_disconnect_fn saved_disconnect = nullptr;
  cl_com_online_sdb_lookup_fn saved_lookup = nullptr;

  void SetUp() override {
    hmtest::ComTable::SetUp();
    saved_connect = cl_com_p_online_connect_func;
    saved_disconnect = cl_com_p_online_disconnect_func;
    saved_lookup = cl_com_p_online_sdb_lookup_func;
    cl_com_p_online_connect_func = connect_double;
    cl_com_p_online_disconnect_func = disconnect_double;
    cl_com_p_online_sdb_lookup_func = lookup_double;
    daemon_state = Daemon{};
    c = storefx::new_cluster("east", 1);
    n = storefx::node(c, local(), 1);
  }
  void TearDown() override {
    cl_com_p_online_connect_func = saved_connect;
    cl_com_p_online_disconnect_func = saved_disconnect;
    cl_com_p_online_sdb_lookup_func = saved_lookup;
    cf_destroy_cluster(&c);
    hmtest::ComTable::TearDown();
  }
  cf_net* v4(const std::string& addr) { return storefx::net(c, n, 1, "lan1", addr, false); }
};

TEST_F(RelocCheck, Ipv4AddressInsideTheSubnetRefusesTheRemoval) {
  struct Row {
    std::vector<std::string> addrs;
    bool up, lookup_ok, zero_subnet;
    int want;
  } rows[] = {
      {{"10.1.3.30", "10.1.2.30"}, true, true, false, -1},
      {{"10.1.3.30"}, true, true, false, 0},
      {{"10.1.2.30"}, true, true, true, 0},   // subnet word 0 matches nothing
      {{"10.1.2.30"}, false, true, false, 0}, // daemon down
      {{"10.1.2.30"}, true, false, false, 0}, // lookup fails
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.addrs.back() + (r.up ? " up" : " down") + (r.zero_subnet ? " zero" : ""));
    daemon_state = Daemon{};
    daemon_state.addrs = r.addrs;
    daemon_state.up = r.up;
    daemon_state.lookup_ok = r.lookup_ok;
    cf_net* e = v4("10.1.2.5");
    if (r.zero_subnet) e->net.subnet = 0;
    log.clear();
    EXPECT_EQ(check_reloc_ipv4_in_sdb(n, e, nullptr), r.want);
    EXPECT_EQ(log.count("Subnet cannot be removed, please remove the package IPv4 address(es)\n"), r.want == -1 ? 1 : 0);
    EXPECT_EQ(log.count("Package ipv4 address 10.1.2.30 present on subnet 10.1.2.0\n"), r.want == -1 ? 1 : 0);
    if (r.up) {
      EXPECT_EQ(daemon_state.asked_type, 7u);
      EXPECT_EQ(daemon_state.disconnects, 1);
    } else {
      EXPECT_EQ(log.count("online connect to HXCORED inturn to SDB failed as, HXCORED on " + local() + " is not up\n"), 1);
    }
  }
}

TEST_F(RelocCheck, Ipv6StopsAtTheFirstAllZeroSubnet) {
  cf_net* e = v4("");
  auto add6 = [&](const char* subnet) {
    auto* ip = cf_append<cf_ip6>(e->ip6s);
    memset(ip->prefix_mask, 0xff, 8);
    inet_pton(AF_INET6, subnet, ip->subnet);
  };
  daemon_state.addrs = {"fd00:1::30"};
  add6("fd00:1::");
  EXPECT_EQ(check_reloc_ipv6_in_sdb(n, e, nullptr), -1);
  EXPECT_EQ(daemon_state.asked_type, 14u);
  EXPECT_EQ(log.count("Subnet cannot be removed, please remove the package IPv6 address(es)\n"), 1);

  // An all-zero subnet first: the later matching address is never reached.
  cf_net* f = v4("");
  for (const char* s : {"::", "fd00:1::"}) {
    auto* ip = cf_append<cf_ip6>(f->ip6s);
    memset(ip->prefix_mask, 0xff, 8);
    inet_pton(AF_INET6, s, ip->subnet);
  }
  log.clear();
  EXPECT_EQ(check_reloc_ipv6_in_sdb(n, f, nullptr), 0);
  EXPECT_EQ(log.count("Subnet cannot be removed, please remove the package IPv6 address(es)\n"), 0);
}

TEST_F(RelocCheck, UnsetHooksOrUnknownNodeLetTheRemovalGoOn) {
  daemon_state.addrs = {"10.1.2.30"};
  cf_net* e = v4("10.1.2.5");
  cl_com_p_online_sdb_lookup_func = nullptr;
  EXPECT_EQ(check_reloc_ipv4_in_sdb(n, e, nullptr), 0);
  EXPECT_EQ(log.count("online_connect_func or sdb_lookup_func is NULL\n"), 1);
  cl_com_p_online_sdb_lookup_func = lookup_double;
  // Another node that the node-access layer does not know.
  cf_node* other = storefx::node(c, "elsewhere", 2);
  cf_net* oe = storefx::net(c, other, 1, "lan1", "10.1.2.6", false);
  EXPECT_EQ(check_reloc_ipv4_in_sdb(other, oe, nullptr), 0);
  EXPECT_EQ(log.count("Opening target elsewhere\n"), 1);
  EXPECT_EQ(daemon_state.asked_type, 0u);
}

}  // namespace
