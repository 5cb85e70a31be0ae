// Membership timing calculator: the values derived from a parameter map, the
// ratio overrides from platform variables, the reformation time and the
// member timeout found from a quiescence timeout.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config/model/cf_cluster.h"
#include "config/model/cf_cm2.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"
#include "utils/support/log_capture.h"
#include "support/scratch_run.h"

namespace {

struct Param {
  const char* key;
  const char* value;
};

struct Row {
  const char* what;
  std::vector<Param> params;
  int members;
  int quorum_disks;
  uint32_t amt = 0, hb = 0, ahb = 0, health = 0, quorum_acq = 0, safety = 0, quiescence = 0;
};

yo* make_map(const Row& r) {
  yo* m = yo_map_create();
  for (const Param& p : r.params) yo_map_set(m, p.key, yo_string_create(p.value));
  yo* members = yo_list_create();
  for (int i = 0; i < r.members; ++i) yo_list_append(members, yo_map_create());
  yo_map_set(m, "members", members);
  if (r.quorum_disks) {
    yo* disks = yo_list_create();
    for (int i = 0; i < r.quorum_disks; ++i) yo_list_append(disks, yo_map_create());
    yo_map_set(m, "quorum_disks", disks);
  }
  return m;
}

// Values with the default ratios (AMT 0.1, heartbeat 0.25, acquisition 2 and 1).
const std::vector<Row> kRows = {
    {"14 s majority 4 members", {{"member_timeout", "14"}, {"quorum_method", "majority"}}, 4, 0,
     1400000, 1000000, 350000, 2400000, 0, 19200000, 19200000},
    {"14 s majority 2 members: no 3 x AMT in the reform time",
     {{"member_timeout", "14"}, {"quorum_method", "majority"}}, 2, 0,
     1400000, 1000000, 350000, 2400000, 0, 15000000, 15000000},
    {"quorum server 2 members: ratio 1", {{"member_timeout", "14"}, {"quorum_method", "server"}}, 2, 0,
     1400000, 1000000, 350000, 2400000, 1400000, 16400000, 16400000},
    {"quorum server 3 members: ratio 2", {{"member_timeout", "14"}, {"Quorum_Method", "SERVER"}}, 3, 0,
     1400000, 1000000, 350000, 2400000, 2800000, 22000000, 22000000},
    {"dual lock volumes drop both extensions",
     {{"member_timeout", "14"}, {"quorum_method", "lvm"}, {"quorum_timeout_extension", "5"},
      {"quorum_arbitration_time", "3"}, {"smart_quorum", "true"}}, 4, 2,
     1400000, 1000000, 350000, 2400000, 13000000, 32200000, 32200000},
    {"single lock volume: 2 x AMT + extension",
     {{"member_timeout", "14"}, {"quorum_method", "lvm"}, {"quorum_timeout_extension", "5"}}, 2, 1,
     1400000, 1000000, 350000, 2400000, 7800000, 22800000, 22800000},
    {"lock LUN 4 members", {{"member_timeout", "14"}, {"quorum_method", "lun"}}, 4, 0,
     1400000, 1000000, 350000, 2400000, 2800000, 22000000, 22000000},
    {"smart quorum TRUE adds the arbitration time",
     {{"member_timeout", "14"}, {"quorum_method", "server"}, {"quorum_timeout_extension", "1"},
      {"quorum_arbitration_time", "2"}, {"smart_quorum", "TRUE"}}, 3, 0,
     1400000, 1000000, 350000, 2400000, 5800000, 25000000, 25000000},
    {"smart quorum other text does not",
     {{"member_timeout", "14"}, {"quorum_method", "server"}, {"quorum_timeout_extension", "1"},
      {"quorum_arbitration_time", "2"}, {"smart_quorum", "yes"}}, 3, 0,
     1400000, 1000000, 350000, 2400000, 3800000, 23000000, 23000000},
    {"cfs without online changes counts 4 members",
     {{"member_timeout", "14"}, {"quorum_method", "majority"}, {"cfs_configured", "True"},
      {"cfs_online_timeout_changes", "false"}}, 2, 0,
     1400000, 1000000, 350000, 2400000, 0, 19200000, 19200000},
    {"cfs with online changes keeps 2 members",
     {{"member_timeout", "14"}, {"quorum_method", "majority"}, {"cfs_configured", "true"},
      {"cfs_online_timeout_changes", "true"}}, 2, 0,
     1400000, 1000000, 350000, 2400000, 0, 15000000, 15000000},
    {"50 s: heartbeat and aggressive heartbeat capped",
     {{"member_timeout", "50"}, {"quorum_method", "majority"}}, 2, 0,
     5000000, 1000000, 1000000, 6000000, 0, 51000000, 51000000},
    {"40 s: aggressive heartbeat exactly at the cap",
     {{"member_timeout", "40"}, {"quorum_method", "majority"}}, 2, 0,
     4000000, 1000000, 1000000, 5000000, 0, 41000000, 41000000},
    {"quiescence extension added last",
     {{"member_timeout", "14"}, {"quorum_method", "majority"}, {"quiescence_timeout_extension", "2.5"}},
     2, 0, 1400000, 1000000, 350000, 2400000, 0, 15000000, 17500000},
    {"seconds round to the nearest microsecond",
     {{"member_timeout", "13.9999996"}, {"quorum_method", "majority"}}, 2, 0,
     1400000, 1000000, 350000, 2400000, 0, 15000000, 15000000},
    {"AMT and heartbeat truncate", {{"member_timeout", "3.000009"}, {"quorum_method", "majority"}}, 2, 0,
     300000, 750002, 75000, 1050002, 0, 3750011, 3750011},
    {"a wrapping member timeout is refused (left 0)",
     {{"member_timeout", "5000"}, {"quorum_method", "majority"}}, 2, 0, 0, 0, 0, 0, 0, 0, 0},
    {"a negative extension is refused",
     {{"member_timeout", "14"}, {"quorum_method", "majority"}, {"quiescence_timeout_extension", "-1"}},
     2, 0, 1400000, 1000000, 350000, 2400000, 0, 15000000, 15000000},
};

TEST(Cm2, ValuesFromTheParameterMap) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.what);
    yo* m = make_map(r);
    cm2_parameters_configure(m, nullptr);
    EXPECT_EQ(cl_cm2_get_amt_value(), r.amt);
    EXPECT_EQ(cm2_get_hb_interval(), r.hb);
    EXPECT_EQ(cm2_get_ahb_interval(), r.ahb);
    EXPECT_EQ(cl_cm2_get_health_timeout(), r.health);
    EXPECT_EQ(cm2_get_safety_time(), r.safety);
    EXPECT_EQ(cl_cm2_get_quiescence_timeout(nullptr, nullptr), r.quiescence);
    EXPECT_EQ(cl_cm2_get_quorum_acquisition(m, nullptr), r.quorum_acq);
    EXPECT_EQ(config, nullptr);  // a call with a map leaves no set
    EXPECT_EQ(cl_cm2_get_quiescence_timeout(m, nullptr), r.quiescence);
    yo_delete(&m);
  }
}

TEST(Cm2DeathTest, GetterWithoutASetIsAProgrammingError) {
  Row r{"", {{"member_timeout", "14"}, {"quorum_method", "majority"}}, 4, 0};
  yo* m = make_map(r);
  cl_cm2_get_quiescence_timeout(m, nullptr);
  yo_delete(&m);
  EXPECT_DEATH(
      {
        hmtest::death_log_to_stderr();
        cl_cm2_get_amt_value();
      },
      "NULL != config");
}

class Cm2Env : public ::testing::Test {
 protected:
  hmtest::ScratchRun scratch{"cf_cm2_test."};
  void write_conf(const char* text) { ASSERT_TRUE(scratch.platform(text)); }
  void TearDown() override {
    cl_cm2_set_amt_ratio(0.1f);
    cl_cm2_set_hb_interval_ratio(0.25f);
    quorum_acquisition_ratio = 2;
    qs_acquisition_ratio_for_2_nodes = 1;
  }
};

TEST_F(Cm2Env, RatioOverridesFromPlatformVariables) {
  struct {
    const char* conf;
    float amt, hb;
    int32_t qa, qa2;
  } rows[] = {
      {"HXCORED_LOCK_ACQUISITION_RATIO=1.5\n", 0.1f, 0.25f, 1, 1},
      {"HXCORED_LOCK_ACQUISITION_RATIO=\n", 0.1f, 0.25f, 2, 1},
      {"HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=0.2\nHXCORED_HEARTBEAT_INTERVAL_RATIO=0.05\n",
       0.2f, 0.05f, 2, 1},
      {"HXCORED_LOCK_ACQUISITION_RATIO=3.9\n", 0.1f, 0.25f, 3, 3},
      {"HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=junk\n", 0.1f, 0.25f, 2, 1},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.conf);
    TearDown();
    write_conf(r.conf);
    initalize_cm2_ratios_from_env(nullptr);
    EXPECT_EQ(amt_ratio, r.amt);
    EXPECT_EQ(hb_interval_ratio, r.hb);
    EXPECT_EQ(quorum_acquisition_ratio, r.qa);
    EXPECT_EQ(qs_acquisition_ratio_for_2_nodes, r.qa2);
  }
  // With the overrides of the third row, 14 s gives AMT 2.8 s and a 0.7 s heartbeat.
  TearDown();
  write_conf("HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO=0.2\nHXCORED_HEARTBEAT_INTERVAL_RATIO=0.05\n");
  initalize_cm2_ratios_from_env(nullptr);
  Row r{"", {{"member_timeout", "14"}, {"quorum_method", "server"}}, 3, 0};
  yo* m = make_map(r);
  cm2_parameters_configure(m, nullptr);
  EXPECT_EQ(cl_cm2_get_amt_value(), 2800000u);
  EXPECT_EQ(cm2_get_hb_interval(), 700000u);
  EXPECT_EQ(cl_cm2_get_quorum_acquisition(m, nullptr), 5600000u);
  yo_delete(&m);
}

cl* record(uint32_t version, bool with_map, uint32_t quiescence_us) {
  cl* c = static_cast<cl*>(calloc(1, sizeof(cl)));
  c->cluster.membership_version = htonl(version);
  c->cluster.quiescence_timeout = htonl(quiescence_us);
  if (with_map) {
    c->cluster_config = yo_map_create();
    yo_set_string(c->cluster_config, "member_timeout", "14");
  }
  return c;
}

void free_record(cl* c) {
  if (c->cluster_config) yo_delete(&c->cluster_config);
  free(c);
}

TEST(Cm2, ReformationTimeRoundsToSeconds) {
  // Version 3 keeps the stored quiescence timeout.
  struct {
    uint32_t q;
    uint32_t seconds;
  } rows[] = {{19499999, 19}, {19500000, 20}, {0, 0xFFFFFFFFu}};
  for (auto& r : rows) {
    cl* c = record(3, true, r.q);
    EXPECT_EQ(cf_compute_max_reformation_duration(c, nullptr), r.seconds) << r.q;
    free_record(c);
  }
  // Version 4 with a map: 14 s, majority, no nodes: 15 s.
  cl* c = record(4, true, 0);
  EXPECT_EQ(cf_compute_cm_reformation_time(c, nullptr), 15);
  EXPECT_EQ(cf_compute_max_reformation_duration(c, nullptr), 15u);
  free_record(c);
}

TEST(Cm2, MemberTimeoutFromQuiescence) {
  Row r{"", {{"member_timeout", "14"}, {"quorum_method", "majority"}}, 4, 0};
  yo* m = make_map(r);
  ASSERT_EQ(set_cm2_params_from_quiescence(m, 19200000, nullptr), 0);
  double mt = yo_get_double(m, "member_timeout");
  EXPECT_NEAR(mt, 14.0, 0.02);
  uint32_t q = cl_cm2_get_quiescence_timeout(m, nullptr);
  EXPECT_NEAR((double)q, 19200000.0, 19200.0);
  // Large extensions with a small quiescence: no bracket, error, map unchanged.
  yo_map_set(m, "quiescence_timeout_extension", yo_string_create("100"));
  yo_set_string(m, "member_timeout", "7");
  errno = 0;
  EXPECT_EQ(set_cm2_params_from_quiescence(m, 5000000, nullptr), -1);
  EXPECT_EQ(errno, ERANGE);
  EXPECT_STREQ(yo_get_string(m, "member_timeout"), "7");
  yo_delete(&m);
}

}  // namespace
