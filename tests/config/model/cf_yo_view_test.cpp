// Yo views: defaults of the cluster map and the membership parameter map.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "config/model/cf_cluster.h"
#include "config/model/cf_cm2.h"
#include "config/model/cf_yo_view.h"
#include "config/support/cf_fixture.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"
#include "utils/support/log_capture.h"

namespace {

TEST(YoView, DefaultsFollowTheIpModeAndKeepSetKeys) {
  struct {
    int mode, override_flag;
    const char* family;
  } rows[] = {{IPMODE_IPV4, 0, "IPV4"}, {IPMODE_IPV6, 0, "IPV6"}, {IPMODE_BOTH, 0, "IPV4"},
              {IPMODE_BOTH, 1, "ANY"}};
  int saved_mode = hm_ipmode, saved_flag = user_specified_override_flag;
  for (auto& r : rows) {
    hm_ipmode = r.mode;
    user_specified_override_flag = r.override_flag;
    cl* c = fx::new_cluster(1, "c");
    cf_initialize_default_cluster_yo(c);
    ASSERT_NE(c->cluster_config, nullptr);
    EXPECT_STREQ(yo_get_string(c->cluster_config, "member_timeout"), "14");
    EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_method"), "majority");
    EXPECT_STREQ(yo_get_string(c->cluster_config, "cfs_online_timeout_changes"), "false");
    EXPECT_STREQ(yo_get_string(c->cluster_config, "hostname_address_family"), r.family);
    fx::free_cluster(c);
  }
  cl* c = fx::new_cluster(1, "c");
  c->cluster_config = yo_map_create();
  yo_set_string(c->cluster_config, "member_timeout", "20");
  yo_set_string(c->cluster_config, "quorum_method", "server");
  yo_set_string(c->cluster_config, "hostname_address_family", "IPV6");
  yo_set_string(c->cluster_config, "cfs_online_timeout_changes", "true");
  cf_initialize_default_cluster_yo(c);
  EXPECT_STREQ(yo_get_string(c->cluster_config, "member_timeout"), "20");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_method"), "server");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "hostname_address_family"), "IPV6");
  EXPECT_STREQ(yo_get_string(c->cluster_config, "cfs_online_timeout_changes"), "true");
  fx::free_cluster(c);
  hm_ipmode = saved_mode;
  user_specified_override_flag = saved_flag;
}

TEST(YoView, ParameterMapFromTheRecord) {
  struct {
    const char* what;
    uint32_t flags;
    const char* lock_intf;
    bool cfs_pkg;
    const char* method;
    int disks;
    const char* quorum_ext;  // in both maps afterwards, NULL when absent
    uint32_t quiescence;
  } rows[] = {
      {"majority", 0, "", false, "majority", 0, nullptr, 19200000},
      {"lock LUN over mpt: extension 7", BCONFIG_CL_LOCK_LUN, "mpt", false, "lun", 0, "7", 29000000},
      {"lock LUN over another type", BCONFIG_CL_LOCK_LUN, "sd", false, "lun", 0, nullptr, 22000000},
      {"two lock volumes", BCONFIG_CL_FIRST_LOCK_VG | BCONFIG_CL_SECOND_LOCK_VG, "c8xx", false, "lvm", 2,
       "7", 32200000},
      {"quorum server", BCONFIG_CL_QS_LOCK, "mpt", false, "server", 0, nullptr, 22000000},
      {"cfs package, 3 members counted as 4", 0, "", true, "majority", 0, nullptr, 19200000},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl* c = fx::new_cluster(1, "c");
    c->cluster.flags = htonl(r.flags);
    strcpy(c->cluster.first_cluster_lock_vg, "/dev/vglock");
    strcpy(c->cluster.second_cluster_lock_vg, "/dev/vglock2");
    c->cluster_config = yo_map_create();
    yo_set_string(c->cluster_config, "member_timeout", "14");
    yo_set_string(c->cluster_config, "cfs_online_timeout_changes", "false");
    for (int i = 1; i <= 3; ++i) {
      cf_node* n = fx::add_node(c, i, ("n" + std::to_string(i)).c_str());
      strcpy(n->node.first_lock_pv_type, r.lock_intf);
    }
    if (r.cfs_pkg) fx::add_pkg(c, 1, "HM-CFS-pkg");
    yo* p = cf_cl_to_cm2_params_yo(c, nullptr);
    EXPECT_STREQ(yo_get_string(p, "quorum_method"), r.method);
    EXPECT_EQ(yo_list_size(yo_map_get(p, "members")), 3);
    EXPECT_STREQ(yo_get_string(p, "members/2/name"), "n3");
    yo* disks = yo_map_get(p, "quorum_disks");
    EXPECT_EQ(disks ? yo_list_size(disks) : 0, r.disks);
    if (r.disks) {
      EXPECT_STREQ(yo_get_string(p, "quorum_disks/1/vg_name"), "/dev/vglock2");
    }
    if (r.quorum_ext) {
      EXPECT_STREQ(yo_get_string(p, "quorum_timeout_extension"), r.quorum_ext);
      EXPECT_STREQ(yo_get_string(c->cluster_config, "quorum_timeout_extension"), r.quorum_ext);
    } else {
      EXPECT_EQ(yo_map_get(p, "quorum_timeout_extension"), nullptr);
    }
    if (r.cfs_pkg) {
      EXPECT_STREQ(yo_get_string(p, "cfs_configured"), "true");
    } else {
      EXPECT_EQ(yo_map_get(p, "cfs_configured"), nullptr);
    }
    EXPECT_EQ(cl_cm2_get_quiescence_timeout(p, nullptr), r.quiescence);
    yo_delete(&p);
    fx::free_cluster(c);
  }
}

}  // namespace

namespace {

TEST(YoView, ListMembersAndRepeatedFields) {
  yo* map = yo_map_create();
  yo* list = nullptr;
  hmtest::LogCapture log;
  yo* a = cf_add_yo_list_member(map, &list, "members", "name", "alpha", "NODE_NAME", 3, nullptr);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(yo_map_get(map, "members"), list);
  EXPECT_NE(cf_add_yo_list_member(map, &list, "members", "name", "beta", "NODE_NAME", 4, nullptr), nullptr);
  EXPECT_EQ(cf_add_yo_list_member(map, &list, "members", "name", "alpha", "NODE_NAME", 9, nullptr), nullptr);
  EXPECT_EQ(log.count("NODE_NAME alpha is specified twice, line 9\nRemove extra entries.\n"), 1);
  EXPECT_EQ(yo_list_size(list), 2);

  EXPECT_EQ(cf_verify_new_field(map, "cluster_name", "CLUSTER_NAME", 1, nullptr), nullptr);
  yo_set_string(map, "cluster_name", "c1");
  EXPECT_STREQ(cf_verify_new_field(map, "cluster_name", "CLUSTER_NAME", 7, nullptr), "c1");
  EXPECT_EQ(log.count("Too many CLUSTER_NAME entries, line 7\nCLUSTER_NAME already set to c1.\n"
                      "Remove extra CLUSTER_NAME entries.\n"),
            1);
  yo_delete(&map);
}

TEST(YoView, PoliciesAndPrMode) {
  cl* c = fx::new_cluster(1, "c");
  EXPECT_EQ(cf_convert_c_acp_to_yo(c, nullptr), nullptr);
  cf_acp* a = fx::add_acp(&c->acps, "nodeA");
  fx::add_acp_user(a, "alice", 30, 1);
  fx::add_acp_user(a, "bob", 10, 2);
  yo* list = cf_convert_c_acp_to_yo(c, nullptr);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(yo_get_yo(c->cluster_config, "access_control_policies"), list);
  EXPECT_STREQ(yo_get_string(list, "0/host_name"), "nodeA");
  EXPECT_STREQ(yo_get_string(list, "0/users/0/name"), "alice");
  EXPECT_STREQ(yo_get_string(list, "0/users/0/role"), "full_admin");
  EXPECT_STREQ(yo_get_string(list, "0/users/1/role"), "monitor");
  EXPECT_EQ(yo_get_ubit32(list, "0/users/1/group_id"), 2u);
  EXPECT_EQ(cf_get_pr_mode(c->cluster_config), nullptr);
  EXPECT_EQ(cf_set_pr_mode(c, "pr_none"), 0);
  EXPECT_STREQ(cf_get_pr_mode(c->cluster_config), "pr_none");
  fx::free_cluster(c);
}

}  // namespace
