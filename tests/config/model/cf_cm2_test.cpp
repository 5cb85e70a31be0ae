// Membership timing calculator: the values derived from a parameter map, the
// ratio overrides from platform variables, the reformation time and the
// member timeout found from a quiescence timeout.
#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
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

// The room the survivors of a lost member have between finding the safety
// sequence stopped and their own deadline (the reform time), the lead a
// software safety timer may take of it (a third), and the refusal of the
// combinations that leave the reset or the re-formation too little.
TEST_F(Cm2Env, RoomForASoftwareReset) {
  struct {
    const char* what;
    float amt, hb;
    const char* member_timeout;
    const char* method;
    int members;
    uint32_t room, lead_limit;
    const char* refusal;  // nullptr: accepted; else the end of the line
  } rows[] = {
      {"the product's ratios at 14 s", 0.1f, 0.25f, "14", "majority", 3, 4200000, 1400000, nullptr},
      {"the product's ratios at 1 s", 0.1f, 0.25f, "1", "majority", 3, 300000, 100000, nullptr},
      {"the shortest ratios at 3 s: 270 ms, a lead of at most 90 ms", 0.03f, 0.05f, "3", "majority", 3, 270000,
       90000, nullptr},
      {"an aggressive ratio of 0.01 at 3 s: a lead of exactly 30 ms", 0.01f, 0.05f, "3", "majority", 3, 90000, 30000,
       nullptr},
      {"0.009 at 3 s: a lead below 30 ms", 0.009f, 0.05f, "3", "majority", 3, 80997, 26999,
       "the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0100.\n"},
      {"0.005 at 14 s", 0.005f, 0.05f, "14", "majority", 4, 210000, 70000, nullptr},
      {"0.002 at 14 s", 0.002f, 0.05f, "14", "majority", 4, 84000, 28000,
       "the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0022.\n"},
      {"two members and a quorum server: the acquisition alone", 0.02f, 0.05f, "3", "server", 2, 60000, 20000,
       "the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that works is 0.0300.\n"},
      {"two members by majority: no survivor forms alone, nothing to refuse", 0.005f, 0.05f, "3", "majority", 2, 0, 0,
       nullptr},
      {"a heartbeat ratio whose four aggressive intervals outlast the re-formation's share", 0.1f, 0.6f, "1",
       "majority", 3, 300000, 100000, "the largest HXCORED_HEARTBEAT_INTERVAL_RATIO that works is 0.5000.\n"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    cl_cm2_set_amt_ratio(r.amt);
    cl_cm2_set_hb_interval_ratio(r.hb);
    Row row{"", {{"member_timeout", r.member_timeout}, {"quorum_method", r.method}}, r.members, 0};
    yo* m = make_map(row);
    cm2_parameters_configure(m, nullptr);
    EXPECT_EQ(cm2_get_reform_room(), r.room);
    EXPECT_EQ(cm2_get_reset_lead_limit(), r.lead_limit);
    char line[512] = "unchanged";
    const int rc = cm2_check_reset_room(line, sizeof line);
    if (!r.refusal) {
      EXPECT_EQ(rc, 0);
      EXPECT_STREQ(line, "unchanged");
    } else {
      EXPECT_EQ(rc, -1);
      const std::string text = line, tail = r.refusal;
      EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
      EXPECT_TRUE(text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0)
          << text;
      // The ratios as set, and the member timeout.
      char named[160];
      snprintf(named, sizeof named,
               "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO %g and HXCORED_HEARTBEAT_INTERVAL_RATIO %g with a member "
               "timeout of %s s ",
               double(r.amt), double(r.hb), r.member_timeout);
      EXPECT_EQ(text.rfind(named, 0), 0u) << text;
    }
    // The ratios are left as they were.
    EXPECT_EQ(amt_ratio, r.amt);
    EXPECT_EQ(hb_interval_ratio, r.hb);
    cm2_parameters_unconfigure();
    yo_delete(&m);
  }
  // One line in full.
  cl_cm2_set_amt_ratio(0.009f);
  cl_cm2_set_hb_interval_ratio(0.05f);
  Row row{"", {{"member_timeout", "3"}, {"quorum_method", "majority"}}, 3, 0};
  yo* m = make_map(row);
  cm2_parameters_configure(m, nullptr);
  char line[512];
  ASSERT_EQ(cm2_check_reset_room(line, sizeof line), -1);
  EXPECT_STREQ(line,
               "HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO 0.009 and HXCORED_HEARTBEAT_INTERVAL_RATIO 0.05 with a member "
               "timeout of 3 s leave the survivors of a lost member 81.0 ms before their own safety deadline, too "
               "little for the software reset (a third of it, at least 30 ms) and their re-formation (the rest, at "
               "least 4 aggressive heartbeat intervals); the smallest HXCORED_AGGRESSIVE_MEMBER_TIMEOUT_RATIO that "
               "works is 0.0100.\n");
  // A short buffer is cut, not overrun.
  char shortline[16];
  memset(shortline, 'x', sizeof shortline);
  ASSERT_EQ(cm2_check_reset_room(shortline, sizeof shortline), -1);
  EXPECT_EQ(std::string(shortline), "HXCORED_AGGRESS");
  cm2_parameters_unconfigure();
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
