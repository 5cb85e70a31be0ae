// Quorum-server address entries and their per-node state maps.
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_qsip.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

TEST(Qsip, NodeMapsGoToEveryAddressInOrder) {
  cf_qs qs{};
  cf_add_qsip_nodes(&qs, 1, "n1");  // no addresses: nothing to do
  EXPECT_EQ(qs.addrs.count, 0);
  qsip* a = cf_add_qsip(&qs, "10.0.0.1");
  qsip* b = cf_add_qsip(&qs, "fd00::1");
  EXPECT_EQ(yo_list_size(a->nodes), 0);
  cf_add_qsip_nodes(&qs, 1, "n1");
  cf_add_qsip_nodes(&qs, 2, "n2");
  for (qsip* e : {a, b}) {
    ASSERT_EQ(yo_list_size(e->nodes), 2);
    yo* second = yo_list_find_by_value(e->nodes, "name", "n2");
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(yo_get_int(second, "id"), 2);
    EXPECT_STREQ(yo_get_string(second, "status"), "unknown");
    EXPECT_STREQ(yo_get_string(second, "state"), "unknown");
  }
  EXPECT_STREQ(a->addr_text, "10.0.0.1");
  cf_free_qsips(&qs);
  EXPECT_EQ(qs.addrs.count, 0);
  EXPECT_EQ(qs.addrs.first, nullptr);
  cf_free_qsips(&qs);  // empty: nothing
}

TEST(Qsip, AddressTextLimit) {
  cf_qs qs{};
  std::string longest(45, 'f');  // 45 characters: the longest IPv6 text
  EXPECT_STREQ(cf_add_qsip(&qs, longest.c_str())->addr_text, longest.c_str());
  cf_free_qsips(&qs);
  EXPECT_DEATH(
      {
        hmtest::death_log_to_stderr();
        cf_qs q{};
        cf_add_qsip(&q, std::string(46, 'f').c_str());
      },
      "Assertion failed");
}

}  // namespace
