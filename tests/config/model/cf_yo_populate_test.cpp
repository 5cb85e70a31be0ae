// Completing the cluster yo map from the record, refusing a map that
// disagrees with it, the pathgroup members and the bridged-network list.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_load.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_yo_view.h"
#include "config/support/cf_fixture.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

yo* named(yo* map, const char* list, const char* name) {
  yo* l = yo_map_get(map, list);
  return l ? yo_list_find_by_value(l, "name", name) : nullptr;
}

yo* list_map(yo* list, const std::vector<std::pair<const char*, const char*>>& kv) {
  yo* m = yo_list_create_map(list);
  for (auto& [k, v] : kv) yo_set_string(m, k, v);
  return m;
}

cf_ip6* add_ip6(cf_net* net, const char* addr, int prefix, uint32_t flags) {
  auto* a = cf_append<cf_ip6>(net->ip6s);
  inet_pton(AF_INET6, addr, a->addr);
  memset(a->prefix_mask, 0xff, static_cast<size_t>(prefix / 8));
  a->flags = flags;
  return a;
}

// A lock-volume-group cluster of one node as the file reader leaves it:
// record and map agree, the map's members know only names.
struct Sample {
  cl* c;
  cf_node* n1;
  cf_net* eth0;
  // io_extension: whether the file named CONFIGURED_IO_TIMEOUT_EXTENSION
  // (2.5 s); left out, the record holds 0 and the map no key.
  explicit Sample(bool io_extension = true) {
    c = fx::new_cluster(7, "clu");
    c->cluster.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG);
    snprintf(c->cluster.first_cluster_lock_vg, 40, "vglock");
    if (io_extension) c->cluster.configured_io_timeout_extension = htonl(2500000);
    c->cluster.max_configured_packages = htonl(300);
    n1 = fx::add_node(c, 1, "n1");
    snprintf(n1->node.first_lock_pv, 40, "/dev/sdb");
    snprintf(n1->node.first_lock_pv_type, 40, "mpt");
    auto* dev = cf_append<cf_device>(n1->devices);
    snprintf(dev->name, sizeof dev->name, "/dev/disk0");
    snprintf(cf_append<cf_device_path>(dev->paths)->path, CF_STORAGE_ID_LEN, "/dev/sdb");
    memset(dev->disk_id, 'w', sizeof dev->disk_id);  // fills its field: no terminator
    eth0 = fx::add_net(n1, 1, "eth0", "10.0.0.1", "255.255.255.0");
    eth0->flags |= CF_NET_HB;
    eth0->net.route_id = htonl(3);
    eth0->net.br_net_id = htonl(5);
    eth0->net.mac_addr_length = htonl(6);
    memcpy(eth0->net.hw_addr, "\x02\x00\x00\x00\x00\x01", 6);
    add_ip6(eth0, "fd00::1", 64, CF_NET_HB);
    fx::add_net(n1, 2, "eth1", "");
    yo* cfg = cf_create_cl_yo_map(c);
    yo_set_string(cfg, "cluster_name", "clu");
    yo_set_string(cfg, "cluster_id", "7");
    yo_set_string(cfg, "quorum_method", "lvm");
    if (io_extension) yo_set_string(cfg, "configured_io_timeout_extension", "2.5");
    yo_set_string(cfg, "max_configured_packages", "300");
    yo* m = list_map(yo_map_create_list(cfg, "members"), {{"name", "n1"}});
    yo* lans = yo_map_create_list(m, "lans");
    list_map(lans, {{"name", "eth0"}});
    list_map(lans, {{"name", "eth1"}});
    yo* ips = yo_map_create_list(m, "ip_addresses");
    list_map(ips, {{"name", "10.0.0.1"}, {"ip_port", "5300"}});
    list_map(ips, {{"name", "fd00::1"}, {"ip_port", "5300"}});
    list_map(yo_map_create_list(m, "quorum_disk_paths"), {{"name", "/dev/sdb"}});
  }
  ~Sample() { fx::free_cluster(c); }
  yo* member() { return named(c->cluster_config, "members", "n1"); }
};

TEST(PopulateYo, MembersAreCompletedFromTheRecord) {
  Sample s;
  hmtest::LogCapture cap;
  ASSERT_EQ(cf_populate_cluster_yo(s.c, nullptr), 0);
  EXPECT_EQ(cap.count("Found first lvm lock /dev/sdb, with vg vglock\n"), 1);
  yo* m = s.member();
  EXPECT_STREQ(yo_get_string(m, "id"), "1");
  yo* eth0 = named(m, "lans", "eth0");
  ASSERT_NE(eth0, nullptr);
  EXPECT_STREQ(yo_get_string(eth0, "id"), "1");
  EXPECT_STREQ(yo_get_string(eth0, "bridged_net"), "5");
  EXPECT_STREQ(yo_get_string(eth0, "standby"), "true");
  EXPECT_STREQ(yo_get_string(eth0, "mac_address"), "020000000001");
  EXPECT_EQ(yo_get_string(named(m, "lans", "eth1"), "bridged_net"), nullptr);
  yo* a = named(m, "ip_addresses", "10.0.0.1/24");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(yo_get_string(a, "route"), "3");
  EXPECT_NE(named(m, "ip_addresses", "fd00::1/64"), nullptr);
  yo* disk = named(m, "quorum_disk_paths", "/dev/sdb");
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(std::string(yo_get_string(disk, "wwid")), std::string(128, 'w'));
  EXPECT_STREQ(yo_get_string(disk, "vg_name"), "vglock");
  EXPECT_STREQ(yo_get_string(disk, "order"), "1");
  // The "mpt" lock interface lengthens the quorum time-out.
  EXPECT_STREQ(yo_get_string(s.c->cluster_config, "quorum_timeout_extension"), "7");
}

// The internal errors a check logs: what a user sees when the map and the
// record disagree.
std::vector<std::string> internal_errors(const hmtest::LogCapture& cap) {
  std::vector<std::string> out;
  for (const hmtest::LoggedLine& l : cap.lines())
    if (l.category == CL_LOG_INTERNAL_ERROR) out.push_back(l.text);
  return out;
}

// What program text looks like in a message: a member access, a comparison
// or logical operator, a call or cast (a name right before an opening
// parenthesis), a null pointer, a name of the code's own (lower-case words
// joined by underscores) or a constant's _YS suffix.
const std::regex kCodeText(R"(->|==|!=|&&|\|\||\bNULL\b|\b[A-Za-z_][A-Za-z0-9_]*\(|\b[a-z]+_[a-z0-9_]+\b|_YS\b)");

TEST(PopulateYo, TheCodeTextDetectorKnowsCode) {
  for (const char* code : {"ntohl(cl->cluster.max_configured_packages) == value", "ip_yo != NULL",
                           "NULL != yo_get_string(ip_yo, IP_ADDRESS_PORT_YS)", "0 != net->net.netmask",
                           "(NULL != pkg)"})
    EXPECT_TRUE(std::regex_search(code, kCodeText)) << code;
  EXPECT_FALSE(std::regex_search(
      std::string("Cluster configuration check failed: MAX_CONFIGURED_PACKAGES is 299 in the configuration (10.0.0.1, "
                  "fd00::1, /dev/sdb, n1) but 300 in the cluster.\n"),
      kCodeText));
}

TEST(PopulateYo, TheIoExtensionLeftOutIsZero) {
  {
    Sample s(false);
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_populate_cluster_yo(s.c, nullptr), 0);
    EXPECT_TRUE(internal_errors(cap).empty());
  }
  // No key, but the record holds an extension: they disagree.
  Sample s(false);
  s.c->cluster.configured_io_timeout_extension = htonl(2500000);
  hmtest::LogCapture cap;
  EXPECT_EQ(cf_populate_cluster_yo(s.c, nullptr), -1);
  EXPECT_EQ(internal_errors(cap),
            (std::vector<std::string>{"Cluster configuration check failed: the configuration has no "
                                      "CONFIGURED_IO_TIMEOUT_EXTENSION; the cluster's is 2500000 microseconds.\n"}));
}

// Every way the map and the record can disagree is refused with one
// internal error that says in words what disagrees (naming the keyword,
// node, interface, address or disk), and no piece of program text.
TEST(PopulateYo, AMapThatDisagreesIsRefusedInWords) {
  auto complete = [](Sample& s) { return cf_populate_cluster_yo(s.c, nullptr); };
  auto pathgroup = [](Sample& s) { return cf_populate_pathgroup_yo_from_cl(s.c, nullptr); };
  struct {
    const char* what;
    std::function<void(Sample&)> spoil;
    std::function<int(Sample&)> check;
    const char* words;
  } rows[] = {
      {"no map", [](Sample& s) { yo_delete(&s.c->cluster_config); }, complete,
       "the cluster has no configuration to check."},
      {"no name", [](Sample& s) { yo_map_set(s.c->cluster_config, "cluster_name", yo_list_create()); }, complete,
       "the configuration has no CLUSTER_NAME."},
      {"quorum method", [](Sample& s) { yo_set_string(s.c->cluster_config, "quorum_method", "majority"); },
       complete,
       "the cluster uses a lock volume group, but the configuration's quorum method is no cluster lock (node "
       "majority)."},
      {"no quorum method", [](Sample& s) { yo_map_set(s.c->cluster_config, "quorum_method", yo_list_create()); },
       complete, "the cluster uses a lock volume group, but the configuration's quorum method is none."},
      {"unknown quorum method", [](Sample& s) { yo_set_string(s.c->cluster_config, "quorum_method", "disk"); },
       complete, "the cluster uses a lock volume group, but the configuration's quorum method is \"disk\"."},
      {"cluster id", [](Sample& s) { yo_set_string(s.c->cluster_config, "cluster_id", "8"); }, complete,
       "the configuration's cluster id 8 differs from the cluster's, 7."},
      {"no cluster id", [](Sample& s) { yo_map_set(s.c->cluster_config, "cluster_id", yo_list_create()); },
       complete, "the configuration has no cluster id; the cluster's is 7."},
      {"io extension",
       [](Sample& s) { yo_set_string(s.c->cluster_config, "configured_io_timeout_extension", "2.4"); }, complete,
       "CONFIGURED_IO_TIMEOUT_EXTENSION is 2.4 seconds in the configuration but 2500000 microseconds in the "
       "cluster."},
      {"huge io extension",
       [](Sample& s) { yo_set_string(s.c->cluster_config, "configured_io_timeout_extension", "1e300"); }, complete,
       "CONFIGURED_IO_TIMEOUT_EXTENSION is 1e300 seconds in the configuration but 2500000 microseconds in the "
       "cluster."},
      {"io extension not text",
       [](Sample& s) { yo_map_set(s.c->cluster_config, "configured_io_timeout_extension", yo_list_create()); },
       complete,
       "CONFIGURED_IO_TIMEOUT_EXTENSION is not a number of seconds in the configuration; the cluster's is 2500000 "
       "microseconds."},
      {"max packages", [](Sample& s) { yo_set_string(s.c->cluster_config, "max_configured_packages", "299"); },
       complete, "MAX_CONFIGURED_PACKAGES is 299 in the configuration but 300 in the cluster."},
      // A file without the keyword, read and not given its default (no
      // text under the key, as when there is no key).
      {"no max packages",
       [](Sample& s) {
         yo_map_set(s.c->cluster_config, "max_configured_packages", yo_list_create());
         s.c->cluster.max_configured_packages = 0;
       },
       complete, "the configuration has no MAX_CONFIGURED_PACKAGES; the cluster's limit is 0."},
      {"members not a list", [](Sample& s) { yo_map_set(s.c->cluster_config, "members", yo_string_create("x")); },
       complete, "the configuration has no entry for node n1."},
      {"lan missing", [](Sample& s) { snprintf(s.eth0->net.if_name, 12, "eth9"); }, complete,
       "the configuration has no entry for interface eth9 of node n1."},
      {"address missing", [](Sample& s) { inet_pton(AF_INET, "10.0.0.9", &s.eth0->net.ip_addr); }, complete,
       "the configuration has no entry for address 10.0.0.9 of node n1."},
      {"heartbeat without port",
       [](Sample& s) { yo_map_set(named(s.member(), "ip_addresses", "10.0.0.1"), "ip_port", yo_list_create()); },
       complete,
       "address 10.0.0.1 of node n1 is a heartbeat address, but the configuration gives it no heartbeat port."},
      {"port without heartbeat", [](Sample& s) { s.eth0->flags &= ~CF_NET_HB; }, complete,
       "address 10.0.0.1 of node n1 is not a heartbeat address, but the configuration gives it a heartbeat port."},
      {"IPv6 port without heartbeat",
       [](Sample& s) { reinterpret_cast<cf_ip6*>(s.eth0->ip6s.first)->flags &= ~CF_NET_HB; }, complete,
       "address fd00::1 of node n1 is not a heartbeat address, but the configuration gives it a heartbeat port."},
      {"lock disk missing", [](Sample& s) { snprintf(s.n1->node.first_lock_pv, 40, "/dev/sdz"); }, complete,
       "the configuration has no entry for the cluster lock disk /dev/sdz of node n1."},
      {"device missing",
       [](Sample& s) {
         // The device is known under another path only.
         auto* d = reinterpret_cast<cf_device*>(s.n1->devices.first);
         snprintf(reinterpret_cast<cf_device_path*>(d->paths.first)->path, CF_STORAGE_ID_LEN, "/dev/sdq");
       },
       complete, "node n1 has no disk /dev/sdb, which is its cluster lock disk."},
      {"pathgroup subnet without address", [](Sample& s) { s.eth0->net.ip_addr = 0; }, pathgroup,
       "interface eth0 of node n1 has a subnet but no IPv4 address."},
      {"pathgroup subnet without netmask", [](Sample& s) { s.eth0->net.netmask = 0; }, pathgroup,
       "interface eth0 of node n1 has a subnet but no netmask."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    Sample s;
    r.spoil(s);
    hmtest::LogCapture cap;
    EXPECT_EQ(r.check(s), -1);
    const std::vector<std::string> said = internal_errors(cap);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0], std::string("Cluster configuration check failed: ") + r.words + "\n");
    EXPECT_FALSE(std::regex_search(said[0], kCodeText)) << said[0];
  }
}

TEST(PopulateYo, PathgroupMembersFromTheRecord) {
  cl* c = fx::new_cluster(7, "clu");
  cf_node* n1 = fx::add_node(c, 1, "n1");
  cf_net* eth0 = fx::add_net(n1, 1, "eth0", "10.0.0.1", "255.255.255.0");
  eth0->net.route_id = htonl(3);
  cf_net* eth1 = fx::add_net(n1, 2, "eth1", "");
  cf_ip6* six = add_ip6(eth1, "fd00::1", 64, 0);
  cf_node* n2 = fx::add_node(c, 2, "n2");
  fx::add_net(n2, 1, "eth0", "10.0.0.2", "255.255.255.0");
  cf_create_cl_yo_map(c);
  yo_set_string(c->cluster_config, "members", "old");
  ASSERT_EQ(cf_populate_pathgroup_yo_from_cl(c, nullptr), 0);
  yo* cfg = c->cluster_config;
  EXPECT_STREQ(yo_get_string(cfg, "safety_time"), "off");
  EXPECT_STREQ(yo_get_string(cfg, "member_timeout"), "360");
  ASSERT_EQ(yo_list_size(yo_map_get(cfg, "members")), 2);
  yo* m = named(cfg, "members", "n1");
  EXPECT_STREQ(yo_get_string(m, "id"), "1");
  EXPECT_EQ(yo_list_size(yo_map_get(m, "lans")), 2);
  yo* a = named(m, "ip_addresses", "10.0.0.1/24");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(yo_get_string(a, "lan"), "eth0");
  EXPECT_STREQ(yo_get_string(a, "route"), "3");
  yo* a6 = named(m, "ip_addresses", "fd00::1/64");
  ASSERT_NE(a6, nullptr);
  EXPECT_STREQ(yo_get_string(a6, "lan"), "eth1");
  EXPECT_TRUE(eth0->flags & CF_NET_HB);
  EXPECT_FALSE(eth1->flags & CF_NET_HB);  // no IPv4 address
  EXPECT_TRUE(six->flags & CF_NET_HB);

  fx::free_cluster(c);
}

TEST(PopulateYo, BridgedNetworks) {
  cl* c = fx::new_cluster(7, "clu");
  EXPECT_EQ(cf_generate_br_network_yo(c), nullptr);
  cf_node* n1 = fx::add_node(c, 1, "n1");
  cf_net* eth0 = fx::add_net(n1, 1, "eth0", "10.0.0.1", "255.255.255.0");
  add_ip6(eth0, "fec0::1", 64, 0)->word1 = 4;
  add_ip6(eth0, "fe80::1", 64, 0);
  add_ip6(eth0, "2001:db8::1", 48, 0)->word1 = 5;
  fx::add_net(n1, 2, "eth1", "");
  cf_node* n2 = fx::add_node(c, 2, "n2");
  fx::add_net(n2, 1, "eth0", "10.0.0.2", "255.255.255.0");
  auto* br = cf_append<cf_br_net>(c->br_nets);
  br->br_net_id = 5;
  for (auto [node, intf] : {std::pair{1u, 1u}, {1u, 2u}, {2u, 1u}, {9u, 1u}, {2u, 7u}}) {
    auto* d = cf_append<cf_netd>(br->members);
    d->node_id = node;
    d->if_id = intf;
  }
  yo* list = cf_generate_br_network_yo(c);
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(yo_list_size(list), 1);
  yo* b = yo_list_find_by_value(list, "connected_lan", "5");
  ASSERT_NE(b, nullptr);
  yo* nodes = yo_map_get(b, "node_list");
  ASSERT_EQ(yo_list_size(nodes), 2);  // node 9 does not exist
  yo* m1 = yo_list_find_by_value(nodes, "node_name", "n1");
  yo* intfs = yo_map_get(m1, "intf_list");
  ASSERT_EQ(yo_list_size(intfs), 2);
  yo* i0 = yo_list_find_by_value(intfs, "intf_name", "eth0");
  EXPECT_STREQ(yo_get_string(i0, "ip_addr"), "10.0.0.1");
  EXPECT_STREQ(yo_get_string(i0, "netmask"), "255.255.255.0");
  EXPECT_STREQ(yo_get_string(i0, "ip6_site_addr"), "fec0::1");
  EXPECT_STREQ(yo_get_string(i0, "ip6_site_prefixlen"), "64");
  EXPECT_STREQ(yo_get_string(i0, "ip6_site_if_index"), "4");
  EXPECT_STREQ(yo_get_string(i0, "ip6_link_addr"), "fe80::1");
  EXPECT_STREQ(yo_get_string(i0, "ip6_global_addr"), "2001:db8::1");
  EXPECT_STREQ(yo_get_string(i0, "ip6_global_prefixlen"), "48");
  yo* i1 = yo_list_find_by_value(intfs, "intf_name", "eth1");
  EXPECT_EQ(yo_get_string(i1, "ip_addr"), nullptr);
  yo* m2 = yo_list_find_by_value(nodes, "node_name", "n2");
  EXPECT_EQ(yo_list_size(yo_map_get(m2, "intf_list")), 1);  // interface 7 does not exist
  yo_delete(&list);
  fx::free_cluster(c);
}

}  // namespace
