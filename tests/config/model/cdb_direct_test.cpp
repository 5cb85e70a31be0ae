// Direct lookups over this node's database file: nodes, paths, interfaces,
// addresses, subnets, heartbeat interfaces, packages and their lists,
// resources, and the failures (no database, names that would be patterns,
// lists that changed).
#include "config/model/cdb_direct.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "config/support/cdb_sample_db.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t ip4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string dotted(uint32_t addr) {
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &addr, buf, sizeof buf);
  return buf;
}

class Direct : public ::testing::Test {
 protected:
  fx::LocalDb db;
  hmtest::LogCapture cap;
  void SetUp() override { db.write(fx::sample_objects(), fx::sample_links()); }
};

TEST_F(Direct, NodesByIdNameAndPath) {
  bconfig_node n;
  EXPECT_EQ(cdb_lookup_node(nullptr, 2, &n, nullptr), 0);
  EXPECT_STREQ(n.node_name, "n2");
  EXPECT_EQ(cdb_lookup_node(nullptr, 3, &n, nullptr), ENOENT);
  EXPECT_STREQ(n.node_name, "");  // cleared
  EXPECT_EQ(cdb_lookup_node_by_name(nullptr, "n1", &n, nullptr), 0);
  EXPECT_EQ(ntohl(n.node_id), 1u);
  EXPECT_EQ(cdb_lookup_node_by_name(nullptr, "n9", &n, nullptr), ENOENT);

  struct {
    const char* path;
    int rc;
    const char* name;
  } rows[] = {
      {"/nodes/n2/networks/lan/eth0", 0, "n2"},
      {"/nodes/n1", 0, "n1"},
      {"/nodes/n7/networks", ENOENT, ""},
      {"/nodes/n*/networks", EINVAL, ""},  // would match any node
      {"/pkgs/p1", EINVAL, ""},
      {"/nodes/", EINVAL, ""},
  };
  for (auto& r : rows) {
    EXPECT_EQ(cdb_lookup_node_by_path(nullptr, r.path, &n, nullptr), r.rc) << r.path;
    EXPECT_STREQ(n.node_name, r.name) << r.path;
  }
}

TEST_F(Direct, NodePaths) {
  using fn = int (*)(cl_com_handle*, uint32_t, char*, size_t, cl_clogh*);
  struct {
    fn f;
    const char* want;
  } rows[] = {
      {cdb_lookup_node_path, "/nodes/n2"},
      {cdb_lookup_lan_path, "/nodes/n2/networks/lan"},
      {cdb_lookup_ip_address_path, "/nodes/n2/networks/ip/address"},
      {cdb_lookup_ip6_address_path, "/nodes/n2/networks/ip6/address"},
      {cdb_lookup_ip_subnets_path, "/nodes/n2/networks/ip/subnets"},
      {cdb_lookup_ip6_subnets_path, "/nodes/n2/networks/ip6/subnets"},
  };
  for (auto& r : rows) {
    char buf[64];
    EXPECT_EQ(r.f(nullptr, 2, buf, sizeof buf, nullptr), 0);
    EXPECT_STREQ(buf, r.want);
    EXPECT_EQ(r.f(nullptr, 5, buf, sizeof buf, nullptr), ENOENT);
    EXPECT_STREQ(buf, "");
  }
  char small[10];
  EXPECT_EQ(cdb_lookup_ip_subnets_path(nullptr, 1, small, sizeof small, nullptr), 0);
  EXPECT_STREQ(small, "/nodes/n1");  // cut to the size
}

TEST_F(Direct, InterfacesAndAddresses) {
  bconfig_lan lan;
  EXPECT_EQ(cdb_lookup_lan(nullptr, 1, 2, &lan, nullptr), 0);
  EXPECT_STREQ(lan.if_name, "eth1");
  EXPECT_EQ(cdb_lookup_lan(nullptr, 1, 9, &lan, nullptr), ENOENT);

  bconfig_ip ip;
  EXPECT_EQ(cdb_lookup_ip(nullptr, 2, 2, &ip, nullptr), 0);
  EXPECT_EQ(dotted(ip.ip_addr), "10.1.0.2");
  EXPECT_EQ(cdb_lookup_ip(nullptr, 1, 2, &ip, nullptr), ENOENT);  // the standby has none
  EXPECT_EQ(ip.ip_addr, 0u);
  EXPECT_EQ(cdb_lookup_ip_by_subnet(nullptr, 2, ip4("10.0.0.0"), &ip, nullptr), 0);
  EXPECT_EQ(dotted(ip.ip_addr), "10.0.0.2");
  EXPECT_EQ(cdb_lookup_ip_by_subnet(nullptr, 2, ip4("10.9.0.0"), &ip, nullptr), ENOENT);

  EXPECT_EQ(cdb_lookup_ip_by_lan_path(nullptr, "/nodes/n1/networks/lan/eth0", &ip, nullptr), 0);
  EXPECT_EQ(dotted(ip.ip_addr), "10.0.0.1");
  EXPECT_EQ(ntohl(ip.route_id), 9u);
  EXPECT_EQ(cdb_lookup_ip_by_lan_path(nullptr, "/nodes/n1/networks/lan/eth1", &ip, nullptr), ENOENT);
  EXPECT_EQ(cdb_lookup_ip_by_lan_path(nullptr, "/nodes/n1/networks/lan/*", &ip, nullptr), EINVAL);

  int count = -1;
  bconfig_ip6* list = nullptr;
  EXPECT_EQ(cdb_lookup_ip6_list(nullptr, 1, 2, &count, &list, nullptr), 0);
  ASSERT_EQ(count, 1);
  char text[INET6_ADDRSTRLEN];
  EXPECT_STREQ(inet_ntop(AF_INET6, list[0].addr, text, sizeof text), "fd00::2");
  hm_free(list);
  EXPECT_EQ(cdb_lookup_ip6_list(nullptr, 2, 1, &count, &list, nullptr), ENOENT);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(list, nullptr);
  EXPECT_EQ(cap.count("No IPv6 interface has been configured for node 2.\n"), 1);
}

TEST_F(Direct, SubnetsOnNodes) {
  EXPECT_EQ(cdb_lookup_is_subnet_on_node(nullptr, 1, ip4("10.0.0.0"), nullptr), 0);
  EXPECT_EQ(cap.count("Found a match for subnet 10.0.0.0.\n"), 1);
  EXPECT_EQ(cdb_lookup_is_subnet_on_node(nullptr, 1, ip4("10.1.0.0"), nullptr), ENOENT);
  EXPECT_EQ(cdb_lookup_is_subnet_on_node(nullptr, 2, ip4("10.0.0.0"), nullptr), ENOENT);
  EXPECT_EQ(cap.count("No subnets has been configured for node 2.\n"), 1);
  unsigned char s6[16] = {};
  inet_pton(AF_INET6, "fd00::", s6);
  EXPECT_EQ(cdb_lookup_is_subnet6_on_node(nullptr, 1, s6, nullptr), 0);
  s6[1] = 1;
  EXPECT_EQ(cdb_lookup_is_subnet6_on_node(nullptr, 1, s6, nullptr), ENOENT);
}

TEST_F(Direct, HeartbeatInterfaces) {
  struct {
    uint32_t node_id;  // host order
    int rc, local_switch;
    uint32_t type;
    int several;
  } rows[] = {
      {1, 0, 1, 1, 0},  // heartbeat on eth0, eth1 its standby on the same bridged net
      {2, 0, 0, 9, 1},  // two heartbeat interfaces, no standby
      {0, EINVAL, 0, 9, 0},
      {4, ENOENT, 0, 9, 0},
  };
  for (auto& r : rows) {
    int ls = -1, several = -1;
    uint32_t type = 0;
    EXPECT_EQ(cdb_find_hb_interfaces(nullptr, htonl(r.node_id), &ls, &type, &several, nullptr), r.rc)
        << r.node_id;
    EXPECT_EQ(ls, r.local_switch) << r.node_id;
    EXPECT_EQ(type, r.type) << r.node_id;
    EXPECT_EQ(several, r.several) << r.node_id;
  }
}

TEST_F(Direct, PackagesAndScriptLogFile) {
  bconfig_pkg p;
  EXPECT_EQ(cdb_lookup_package_by_id(nullptr, htonl(12), &p, nullptr), 0);
  EXPECT_STREQ(p.pkg_name, "p2");
  EXPECT_EQ(cdb_lookup_package_by_id(nullptr, 12, &p, nullptr), ENOENT);  // id as stored
  EXPECT_EQ(cdb_lookup_package_by_name(nullptr, "p3", &p, nullptr), 0);
  EXPECT_EQ(ntohl(p.pkg_id), 13u);
  EXPECT_EQ(cdb_lookup_package_by_name(nullptr, "zz", &p, nullptr), ENOENT);
  EXPECT_EQ(cap.count("Package zz has not been configured in CDB.\n"), 1);
  for (const char* bad : {"p*", "", "p1/nodes", "p[12]"})
    EXPECT_EQ(cdb_lookup_package_by_name(nullptr, bad, &p, nullptr), EINVAL) << bad;

  char* slf = reinterpret_cast<char*>(1);
  EXPECT_EQ(cdb_lookup_package_script_log_file_by_name(nullptr, "p1", &slf, nullptr), 0);
  ASSERT_NE(slf, nullptr);
  EXPECT_STREQ(slf, "/var/log/p1");
  hm_free(slf);
  EXPECT_EQ(cdb_lookup_package_script_log_file_by_name(nullptr, "p2", &slf, nullptr), 0);
  EXPECT_EQ(slf, nullptr);
  EXPECT_EQ(cdb_lookup_package_script_log_file_by_name(nullptr, "zz", &slf, nullptr), ENOENT);
}

TEST_F(Direct, NameLists) {
  char pkgs[3][CDB_PKG_NAME_SIZE];
  int count = 0;
  EXPECT_EQ(cdb_get_package_list(nullptr, &count, pkgs, nullptr), EINVAL);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(cdb_get_package_list(nullptr, &count, pkgs, nullptr), 0);
  EXPECT_STREQ(pkgs[0], "p1");
  EXPECT_STREQ(pkgs[1], "p2");
  EXPECT_STREQ(pkgs[2], "p3");

  char services[2][CDB_SERVICE_NAME_SIZE];
  EXPECT_EQ(cdb_get_service_list(nullptr, "p1", 2, services, nullptr), 0);
  EXPECT_STREQ(services[0], "s1");
  EXPECT_STREQ(services[1], "s2");
  EXPECT_EQ(cdb_get_service_list(nullptr, "p1", 1, services, nullptr), CDB_E_LIST_CHANGED);
  EXPECT_EQ(cap.count("while attempting to get package service information"), 1);
  EXPECT_EQ(cdb_get_service_list(nullptr, "p2", 4, services, nullptr), 0);  // none

  char subnets[1][CDB_SUBNET_TEXT_SIZE];
  EXPECT_EQ(cdb_get_package_subnet_list(nullptr, "p1", 1, subnets, nullptr), 0);
  EXPECT_STREQ(subnets[0], "10.0.0.0");
  EXPECT_EQ(cdb_get_package_subnet_list(nullptr, "p1", 2, subnets, nullptr), CDB_E_LIST_CHANGED);
  EXPECT_EQ(cap.count("while attempting to get package subnet information"), 1);

  char subnets6[1][CDB_SUBNET6_TEXT_SIZE];
  int prefix[1] = {-1};
  EXPECT_EQ(cdb_get_package_subnet6_list(nullptr, "p1", 1, subnets6, prefix, nullptr), 0);
  EXPECT_STREQ(subnets6[0], "fd00::");
  EXPECT_EQ(prefix[0], 64);

  static char resources[1][CDB_RESOURCE_NAME_SIZE];
  EXPECT_EQ(cdb_get_resource_list(nullptr, "p1", 1, resources, nullptr), 0);
  EXPECT_STREQ(resources[0], "/r/one");
  EXPECT_EQ(cdb_get_resource_list(nullptr, "p1", 0, resources, nullptr), CDB_E_LIST_CHANGED);
  EXPECT_EQ(cdb_get_resource_list(nullptr, "p*", 1, resources, nullptr), EINVAL);

  bconfig_resource r;
  EXPECT_EQ(cdb_lookup_resource(nullptr, 2, &r, 0, nullptr), 0);
  EXPECT_STREQ(r.name, "/r/two");
  EXPECT_EQ(cdb_lookup_resource(nullptr, 5, &r, 0, nullptr), ENOENT);
  EXPECT_EQ(cdb_lookup_resource_by_name(nullptr, "/r/one", &r, 0, nullptr), 0);
  EXPECT_EQ(ntohl(r.resource_id), 1u);

  int kids = -1, links = -1;
  EXPECT_EQ(cdb_num_kids(nullptr, "/pkgs/p1/services", &kids, nullptr), 0);
  EXPECT_EQ(kids, 2);
  EXPECT_EQ(cdb_num_links(nullptr, "/pkgs/p1/subnets", &links, nullptr), 0);
  EXPECT_EQ(links, 1);
  kids = links = -1;
  EXPECT_EQ(cdb_num_kids(nullptr, "/pkgs/p2", &kids, nullptr), 0);
  EXPECT_EQ(kids, -1);  // nothing found leaves the count alone
  EXPECT_EQ(cdb_num_links(nullptr, "/pkgs/p2", &links, nullptr), 0);
  EXPECT_EQ(links, -1);
}

// Every lookup opens its own connection: without a database file each one
// fails with the connection's error and leaves no connection behind, so the
// next lookup on a restored file works.
TEST_F(Direct, NoDatabaseFile) {
  db.remove();
  bconfig_node n;
  bconfig_pkg p;
  int count = 0;
  char pkgs[1][CDB_PKG_NAME_SIZE];
  EXPECT_EQ(cdb_lookup_node(nullptr, 1, &n, nullptr), ENOENT);
  EXPECT_EQ(cdb_lookup_package_by_name(nullptr, "p1", &p, nullptr), ENOENT);
  EXPECT_EQ(cdb_get_package_list(nullptr, &count, pkgs, nullptr), ENOENT);
  EXPECT_EQ(cap.count("Failed to connect to configuration database.\n"), 3);
  db.write(fx::sample_objects(), fx::sample_links());
  EXPECT_EQ(cdb_lookup_node(nullptr, 1, &n, nullptr), 0);
}

// Stored values shorter than their records are read as far as they go.
TEST_F(Direct, ShortValuesAreNotOverread) {
  db.write({{"/cluster", {1, 2, 3}},
            {"/nodes", {}},
            {"/nodes/a", {0, 0, 0}},              // no full id word
            {"/nodes/b", {0, 0, 0, 4, 0, 0, 0, 0, 'b'}},  // id 4, name cut short
            {"/pkgs", {}},
            {"/pkgs/x", {0, 0}}});
  bconfig_node n;
  EXPECT_EQ(cdb_lookup_node(nullptr, 0, &n, nullptr), 0);  // "a" reads as id 0
  EXPECT_EQ(cdb_lookup_node(nullptr, 4, &n, nullptr), 0);
  EXPECT_STREQ(n.node_name, "b");
  bconfig_pkg p;
  EXPECT_EQ(cdb_lookup_package_by_id(nullptr, 0, &p, nullptr), ENOENT);  // two bytes: no id
  char pkgs[1][CDB_PKG_NAME_SIZE];
  int count = 1;
  EXPECT_EQ(cdb_get_package_list(nullptr, &count, pkgs, nullptr), 0);
  EXPECT_STREQ(pkgs[0], "");
}

}  // namespace
