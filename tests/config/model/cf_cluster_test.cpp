// Small queries of the cluster record and the interface-record merge of the
// lan and address values.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/model/cf_cluster.h"

namespace {

TEST(ClusterRecord, StatusTextAndQuorumKind) {
  struct {
    uint32_t flags;
    const char* text;
  } rows[] = {{CF_CL_UP | CF_CL_DOWN, "up"},        {CF_CL_STARTING | CF_CL_DOWN, "starting"},
              {CF_CL_REFORMING, "starting"},         {CF_CL_DOWN | CF_CL_UNKNOWN, "down"},
              {CF_CL_FROM_CDB, "unknown"},           {CF_CL_UNKNOWN, "unknown"},
              {0, "?"}};
  cl c{};
  for (auto& r : rows) {
    c.flags = r.flags;
    EXPECT_STREQ(cf_cluster_status_text(&c), r.text) << r.flags;
  }
  for (uint32_t lock : {0u, 0x2u, 0x4u, 0x20u, 0x40u}) {
    c.cluster.flags = htonl(lock | BCONFIG_CL_FAILOVER_2NODE);
    EXPECT_EQ(cf_cluster_is_majority_quorum(&c), lock == 0 ? 1 : 0) << lock;
  }
}

TEST(ClusterRecord, InterfaceRecordFromLanAndAddress) {
  bconfig_lan lan{};
  lan.if_id = htonl(3);
  lan.type = htonl(1);
  lan.mac_addr_length = htonl(6);
  memcpy(lan.hw_addr, "\x02\x00\x00\x00\x00\x09", 6);
  memset(lan.long_hw_addr, 0x77, sizeof lan.long_hw_addr);
  strcpy(lan.if_name, "eth3");
  lan.br_net_id = htonl(2);
  bconfig_net net{};
  cf_net_copy_lan(&net, &lan);
  EXPECT_EQ(ntohl(net.if_id), 3u);
  EXPECT_EQ(ntohl(net.br_net_id), 2u);
  EXPECT_STREQ(net.if_name, "eth3");
  EXPECT_EQ(memcmp(net.hw_addr, "\x02\x00\x00\x00\x00\x09\x00", 7), 0);

  // Type 33 takes its address from the long field; a length beyond the
  // field stops at the field.
  lan.type = htonl(BCONFIG_LAN_TYPE_LONG_HW_ADDR);
  lan.mac_addr_length = htonl(200);
  cf_net_copy_lan(&net, &lan);
  EXPECT_EQ(std::vector<unsigned char>(net.hw_addr, net.hw_addr + 32), std::vector<unsigned char>(32, 0x77));
  // Other types read at most the 12-byte short field.
  lan.type = htonl(1);
  memset(lan.hw_addr, 0x11, sizeof lan.hw_addr);
  cf_net_copy_lan(&net, &lan);
  EXPECT_EQ(net.hw_addr[11], 0x11);
  EXPECT_EQ(net.hw_addr[12], 0);

  bconfig_ip ip{};
  inet_pton(AF_INET, "10.0.0.4", &ip.ip_addr);
  ip.flags = htonl(BCONFIG_HB_NET);
  ip.route_id = htonl(9);
  net.ip_flags = htonl(BCONFIG_IP_PRIMARY);
  cf_net_copy_ip(&net, &ip);
  EXPECT_EQ(net.ip_addr, ip.ip_addr);
  EXPECT_EQ(ntohl(net.route_id), 9u);
  EXPECT_EQ(ntohl(net.ip_flags), BCONFIG_HB_NET | BCONFIG_IP_PRIMARY) << "address flags are ORed in";
}

}  // namespace
