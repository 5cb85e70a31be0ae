// The cluster yo map built from the binary values of a database: cluster
// settings, members with interfaces and addresses, the quorum server, lock
// disks, sites of the stored map, and a corrupt address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cdb/cl_config.h"
#include "config/model/bconfig_cluster.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_yo_view.h"
#include "config/support/cdb_sample_db.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

template <class T>
std::vector<unsigned char> enc(const T& rec, void (*e)(const T*, void*)) {
  std::vector<unsigned char> b(sizeof(T));
  e(&rec, b.data());
  return b;
}

yo* named(yo* map, const char* list, const char* name) {
  yo* l = yo_map_get(map, list);
  return l ? yo_list_find_by_value(l, "name", name) : nullptr;
}

std::vector<std::string> strings(yo* list) {
  std::vector<std::string> out;
  if (!list) return out;
  for (cl_list2_element* e = cl_list2_first(yo_get_list(list)); e; e = cl_list2_next(e))
    out.push_back(yo_string_get(static_cast<yo*>(e->data)));
  return out;
}

void replace(std::vector<fx::DbObject>& objs, const std::string& path, std::vector<unsigned char> v) {
  for (auto& o : objs)
    if (o.path == path) o.value = v;
}

class FromValues : public ::testing::Test {
 protected:
  fx::LocalDb db;
  cl_config_handle* h = nullptr;
  yo* map = nullptr;
  void TearDown() override {
    if (h) cl_config_disconnect(&h, nullptr);
    if (map) yo_delete(&map);
  }
  yo* build(const std::vector<fx::DbObject>& objs) {
    if (map) yo_delete(&map);
    db.write(objs, fx::sample_links());
    EXPECT_EQ(cl_config_connect_local(&h, nullptr, nullptr), 0);
    map = cf_bconfig_to_cluster_yo(h, 19200000, nullptr);
    cl_config_disconnect(&h, nullptr);
    return map;
  }
};

TEST_F(FromValues, SampleCluster) {
  ASSERT_NE(build(fx::sample_objects()), nullptr);
  EXPECT_STREQ(yo_get_string(map, "cluster_name"), "clu");
  EXPECT_STREQ(yo_get_string(map, "cluster_id"), "7");
  EXPECT_STREQ(yo_get_string(map, "quorum_method"), "majority");
  EXPECT_STREQ(yo_get_string(map, "network_inbound_failure_detection"), "false");
  EXPECT_STREQ(yo_get_string(map, "hostname_address_family"), "IPV4");
  // The member timeout gives back the wanted quiescence.
  ASSERT_NE(yo_get_string(map, "member_timeout"), nullptr);
  EXPECT_NEAR(static_cast<double>(cl_cm2_get_quiescence_timeout(map, nullptr)), 19200000.0, 19200.0);
  EXPECT_EQ(yo_map_get(map, "quorum_server"), nullptr);
  EXPECT_EQ(yo_map_get(map, "quorum_ip_addresses"), nullptr);
  ASSERT_EQ(yo_list_size(yo_map_get(map, "members")), 2);
  yo* n1 = named(map, "members", "n1");
  ASSERT_NE(n1, nullptr);
  EXPECT_STREQ(yo_get_string(n1, "id"), "1");
  EXPECT_EQ(yo_map_get(n1, "quorum_disk_paths"), nullptr);
  yo* eth0 = named(n1, "lans", "eth0");
  ASSERT_NE(eth0, nullptr);
  EXPECT_STREQ(yo_get_string(eth0, "bridged_net"), "5");
  EXPECT_STREQ(yo_get_string(eth0, "mac_address"), "020000000001");
  yo* a = named(n1, "ip_addresses", "10.0.0.1/24");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(yo_get_string(a, "ip_port"), "5300");
  EXPECT_STREQ(yo_get_string(a, "lan"), "eth0");
  EXPECT_STREQ(yo_get_string(a, "route"), "9");
  yo* a6 = named(n1, "ip_addresses", "fd00::2/0");
  ASSERT_NE(a6, nullptr);
  EXPECT_STREQ(yo_get_string(a6, "lan"), "eth1");
  EXPECT_EQ(yo_get_string(a6, "ip_port"), nullptr);
  EXPECT_EQ(yo_get_string(a6, "route"), nullptr);
}

TEST_F(FromValues, QuorumServerLockDisksAndSites) {
  std::vector<fx::DbObject> objs = fx::sample_objects();
  bconfig_qs qs{};
  snprintf(qs.server, sizeof qs.server, "qs.example");
  inet_pton(AF_INET, "10.5.0.1", &qs.addr);
  qs.polling_interval = htonl(300000000);
  qs.timeout_extension = htonl(2000000);
  objs.push_back({"/quorum_servers", {}});
  objs.push_back({"/quorum_servers/qs1", enc(qs, encode_bconfig_qs)});
  ASSERT_NE(build(objs), nullptr);
  EXPECT_STREQ(yo_get_string(map, "quorum_server"), "qs.example");
  EXPECT_DOUBLE_EQ(yo_get_double(map, "quorum_polling_interval"), 300.0);
  EXPECT_DOUBLE_EQ(yo_get_double(map, "quorum_timeout_extension"), 2.0);
  yo* ips = yo_map_get(map, "quorum_ip_addresses");
  EXPECT_EQ(strings(ips), (std::vector<std::string>{"10.5.0.1"}));

  // With address children the value's own address is not listed.
  objs.push_back({"/quorum_servers/qs1/addresses", {}});
  objs.push_back({"/quorum_servers/qs1/addresses/10.5.0.2", {}});
  objs.push_back({"/quorum_servers/qs1/addresses/10.5.0.3", {}});
  // Two lock volume groups; each node names its lock disks.
  bconfig_cluster c{};
  c.cluster_id = htonl(7);
  snprintf(c.cluster_name, sizeof c.cluster_name, "clu");
  c.flags = htonl(BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG);
  snprintf(c.first_cluster_lock_vg, 40, "vg1");
  snprintf(c.second_cluster_lock_vg, 40, "vg2");
  replace(objs, "/cluster", enc(c, encode_bconfig_cluster));
  bconfig_node n{};
  n.node_id = htonl(1);
  snprintf(n.node_name, 40, "n1");
  snprintf(n.first_lock_pv, 40, "/dev/sdb");
  snprintf(n.second_lock_pv, 40, "/dev/sdc");
  replace(objs, "/nodes/n1", enc(n, encode_bconfig_node));
  // Sites from the stored map.
  yo* stored = yo_map_create();
  yo_set_string(stored, "sites", "kept");
  yo* nodes = yo_map_create_list(stored, "nodes");
  yo* e = yo_list_create_map(nodes);
  yo_set_string(e, "id", "2");
  yo_set_string(e, "siteid", "3");
  size_t len = 0;
  char* text = yo_serialize(stored, &len);
  yo_delete(&stored);
  objs.push_back({"/cluster_config", fx::text_value(text)});
  hm_free(text);

  ASSERT_NE(build(objs), nullptr);
  ips = yo_map_get(map, "quorum_ip_addresses");
  EXPECT_EQ(strings(ips), (std::vector<std::string>{"10.5.0.2", "10.5.0.3"}));
  EXPECT_STREQ(yo_get_string(map, "quorum_method"), "lvm");
  yo* m1 = named(map, "members", "n1");
  yo* d1 = named(m1, "quorum_disk_paths", "/dev/sdb");
  yo* d2 = named(m1, "quorum_disk_paths", "/dev/sdc");
  ASSERT_NE(d1, nullptr);
  ASSERT_NE(d2, nullptr);
  EXPECT_STREQ(yo_get_string(d1, "vg_name"), "vg1");
  EXPECT_STREQ(yo_get_string(d2, "order"), "2");
  EXPECT_STREQ(yo_get_string(map, "sites"), "kept");
  EXPECT_STREQ(yo_get_string(named(map, "members", "n2"), "siteid"), "3");
  EXPECT_EQ(yo_get_string(m1, "siteid"), nullptr);
}

TEST_F(FromValues, CorruptValuesGiveNoMap) {
  hmtest::LogCapture cap;
  std::vector<fx::DbObject> objs = fx::sample_objects();
  bconfig_ip ip{};
  ip.if_id = htonl(9);  // no such interface on n2
  objs.push_back({"/nodes/n2/networks/ip/address/10.9.0.2", enc(ip, encode_bconfig_ip)});
  EXPECT_EQ(build(objs), nullptr);
  EXPECT_EQ(cap.count("address on an interface the node does not have"), 1);
  objs = fx::sample_objects();
  replace(objs, "/nodes/n2", {0, 0, 0, 2});
  EXPECT_EQ(build(objs), nullptr);
  EXPECT_EQ(cap.count("Corrupt configuration object /nodes/n2 (4 bytes)"), 1);
  objs = fx::sample_objects();
  replace(objs, "/cluster", {0, 0, 0, 7});
  EXPECT_EQ(build(objs), nullptr);
}

}  // namespace
