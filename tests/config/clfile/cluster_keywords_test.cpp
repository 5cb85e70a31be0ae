// Cluster-wide keywords of the cluster file, one small file per case: what
// is accepted and stored, and each refusal with its logged text and, with
// structured output on, its structured wording.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_storage.h"
#include "config/support/clfile_fixture.h"
#include "support/text.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

using hmtest::ClfileRead;

const std::string kNode = hmtest::clfile_node("node1", 1);

struct Row {
  const char* what;
  std::string text;    // the lines before a valid node block
  const char* logged;  // a text the refusal logs
  const char* ztext;   // its structured wording; nullptr: none recorded
  int err = EINVAL;
};

// A keyword of 40 characters is matched on its first 39.
const std::string k40 = "ROOT_DISK_MONITOR_EXCLUDE_NODES" + std::string(9, 'X');

struct ClusterKeywords : ::testing::Test {
  ClusterKeywords() { hmtest::clfile_reset(); }
  ~ClusterKeywords() override { hmtest::clfile_reset(); }
};

// Every refusal ends the read with -1 and EINVAL, logs its text and, with
// zoption, records exactly its structured wording.
TEST_F(ClusterKeywords, RefusalsInBothWordings) {
  const Row rows[] = {
      {"second CLUSTER_NAME", "CLUSTER_NAME c1\nCLUSTER_NAME c2\n",
       "Too many CLUSTER_NAME entries, line 2\nCLUSTER_NAME already set to c1.\nRemove extra CLUSTER_NAME entries.\n",
       "Too many CLUSTER_NAME entries, line 2\nCLUSTER_NAME already set to c1.\nRemove extra CLUSTER_NAME entries.\n"},
      {"cluster name too long", "CLUSTER_NAME " + std::string(40, 'c') + "\n",
       "Value specified for CLUSTER_NAME at line 1 is too long. Its length should not exceed 39 characters\n",
       "Value specified for CLUSTER_NAME is too long. Its length should not exceed 39 characters\n"},
      {"cluster name with a slash", "CLUSTER_NAME a/b\n",
       "Disallowed value specified for cluster name at line 1. The value contains an illegal character.\n",
       "Disallowed value specified for cluster name. The value contains an illegal character.\nIllegal characters are "
       "' ', '/', '\\', '*'\n"},
      {"MEMBER_TIMEOUT above the largest", "MEMBER_TIMEOUT 300000001\n",
       "Out-of-range MEMBER_TIMEOUT value of 300000001 was found in line 1.\nThe largest supported MEMBER_TIMEOUT value "
       "is 300000000.",
       "Out-of-range MEMBER_TIMEOUT value of 300000001 was found.\nThe largest supported MEMBER_TIMEOUT value is "
       "300000000. For more information \nsee the discussion of this parameter in the Managing Hexmoor manual.\n"},
      {"MEMBER_TIMEOUT beyond 32 bits", "MEMBER_TIMEOUT 4294967296\n", "Out-of-range MEMBER_TIMEOUT value, line 1\n",
       "Out-of-range MEMBER_TIMEOUT value. \n"},
      {"MEMBER_TIMEOUT not digits", "MEMBER_TIMEOUT 14s\n", "Invalid MEMBER_TIMEOUT value, line 1\n", nullptr},
      {"second MEMBER_TIMEOUT", "MEMBER_TIMEOUT 14000000\nMEMBER_TIMEOUT 14000000\n",
       "Too many MEMBER_TIMEOUT entries, line 2\nMEMBER_TIMEOUT already set to 14.000000000.\n",
       "Too many MEMBER_TIMEOUT entries, line 2\nMEMBER_TIMEOUT already set to 14.000000000.\nRemove extra "
       "MEMBER_TIMEOUT entries.\n"},
      {"NETWORK_POLLING_INTERVAL below the least", "\nNETWORK_POLLING_INTERVAL 99999\n",
       "Invalid NETWORK_POLLING_TIMEOUT value of 99999, line 2\nSpecify a value of 100000 or greater.\n",
       "Invalid NETWORK_POLLING_TIMEOUT value of 99999, \nSpecify a value of 100000 or greater.\n"},
      {"NETWORK_POLLING_INTERVAL beyond 32 bits", "NETWORK_POLLING_INTERVAL 99999999999\n",
       "Out-of-range NETWORK_POLLING_TIMEOUT value, line 1\n", "Out-of-range NETWORK_POLLING_TIMEOUT value. \n"},
      {"AUTO_START_TIMEOUT below a minute", "AUTO_START_TIMEOUT 59999999\n",
       "Invalid AUTO_START_TIMEOUT value of 59999999, line 1\nSpecify a value of 60000000 or greater.\n",
       "Invalid AUTO_START_TIMEOUT value of 59999999, \nSpecify a value of 60000000 or greater.\n"},
      {"AUTO_START_TIMEOUT empty", "AUTO_START_TIMEOUT\n", "Invalid AUTO_START_TIMEOUT value, line 1\n",
       "Invalid AUTO_START_TIMEOUT value. \n"},
      {"io extension at 2^31", "CONFIGURED_IO_TIMEOUT_EXTENSION 2147483648\n",
       "Out-of-range CONFIGURED_IO_TIMEOUT_EXTENSION value, line 1\n",
       "Out-of-range CONFIGURED_IO_TIMEOUT_EXTENSION value. \n"},
      {"MAX_CONFIGURED_PACKAGES abc", "MAX_CONFIGURED_PACKAGES abc\n", "Invalid MAX_CONFIGURED_PACKAGES value, line 1\n",
       "Invalid MAX_CONFIGURED_PACKAGES value\n"},
      {"MAX_CONFIGURED_PACKAGES -1", "MAX_CONFIGURED_PACKAGES -1\n", "Invalid MAX_CONFIGURED_PACKAGES value, line 1\n",
       "Invalid MAX_CONFIGURED_PACKAGES value\n"},
      {"MAX_CONFIGURED_PACKAGES beyond 32 bits", "MAX_CONFIGURED_PACKAGES 4294967296\n",
       "Out-of-range MAX_CONFIGURED_PACKAGES value, line 1\n", "Out-of-range MAX_CONFIGURED_PACKAGES value\n"},
      {"MAX_CONFIGURED_PACKAGES empty", "MAX_CONFIGURED_PACKAGES\n", "A valid MAX_CONFIGURED_PACKAGES is required, line 1\n",
       nullptr},
      {"second HOSTNAME_ADDRESS_FAMILY", "HOSTNAME_ADDRESS_FAMILY ipv4\nHOSTNAME_ADDRESS_FAMILY ANY\n",
       "Too many HOSTNAME_ADDRESS_FAMILY entries, line 2\nHOSTNAME_ADDRESS_FAMILY already set to ipv4.\n",
       "Too many HOSTNAME_ADDRESS_FAMILY entries\nHOSTNAME_ADDRESS_FAMILY already set to ipv4.\nRemove extra "
       "HOSTNAME_ADDRESS_FAMILY entries.\n"},
      {"HOSTNAME_ADDRESS_FAMILY inet", "HOSTNAME_ADDRESS_FAMILY inet\n",
       "inet is not a valid value for HOSTNAME_ADDRESS_FAMILYline 1\n",
       "inet is not a valid value for HOSTNAME_ADDRESS_FAMILY \n"},
      {"ROOT_DISK_MONITOR maybe", "ROOT_DISK_MONITOR maybe\n", "maybe is not a correct value for ROOT_DISK_MONITOR on line 1\n",
       "maybe is not a correct value for ROOT_DISK_MONITOR.\n"},
      {"second ROOT_DISK_MONITOR", "ROOT_DISK_MONITOR on\nROOT_DISK_MONITOR off\n",
       "ROOT_DISK_MONITOR already set to ON.Too many ROOT_DISK_MONITOR entries, line 2\n",
       "ROOT_DISK_MONITOR already set to ON.Too many ROOT_DISK_MONITOR entries\nRemove extra ROOT_DISK_MONITOR entries \n"},
      {"interval before the monitor", "ROOT_DISK_MONITOR_INTERVAL 1000000\n",
       "ROOT_DISK_MONITOR value has to be set first before setting ROOT_DISK_MONITOR_INTERVAL\n",
       "ROOT_DISK_MONITOR value has to be set first before setting ROOT_DISK_MONITOR_INTERVAL\n"},
      {"interval 0 with the monitor on", "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_INTERVAL 0\n",
       "Invalid ROOT_DISK_MONITOR_INTERVAL value 0, line 2.\nSpecify a value which is multiple of 1000000 and between "
       "1000000 - 1800000000.\n",
       "Invalid ROOT_DISK_MONITOR_INTERVAL value 0.\nSpecify a value which is multiple of 1000000 and between 1000000 - "
       "1800000000.\n"},
      {"interval not a whole second", "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_INTERVAL 1500000\n",
       "Invalid ROOT_DISK_MONITOR_INTERVAL value 1500000, line 2.",
       "Invalid ROOT_DISK_MONITOR_INTERVAL value 1500000.\nSpecify a value which is multiple of 1000000 and between "
       "1000000 - 1800000000.\n"},
      {"exclude nodes before any node", "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_EXCLUDE_NODES node1\n",
       "Exclude nodes must be listed after defining node(s) in the cluster, line 2.\n",
       "Exclude nodes must be listed after defining node(s) in the cluster.\n"},
      {"exclude a second name that is no node",
       "ROOT_DISK_MONITOR ON\n" + kNode + "ROOT_DISK_MONITOR_EXCLUDE_NODES node1 node9\n",
       "Node node9 is not is not a cluster node, line 5.\n",
       "Node node9 is not is not a cluster node.\nROOT_DISK_MONITOR_EXCLUDE_NODES value has to be host name of cluster "
       "node(s).\n"},
      {"VCENTER_SERVER that does not resolve", "VCENTER_SERVER nosuch\n",
       "Unable to determine an IP address for VCENTER_SERVER nosuch, line 1: ",
       "Invalid vCenter Name/IP: Unable to determine IP address of vCenter nosuch.\n", EHOSTUNREACH},
      {"VCENTER_SERVER of the other family", "HOSTNAME_ADDRESS_FAMILY IPV4\nVCENTER_SERVER v6only\n",
       "Invalid address v6only for VCENTER_SERVER in line 2. The family\nfor address v6only does not match the family "
       "specified by\nHOSTNAME_ADDRESS_FAMILY.\n",
       "Invalid address v6only for VCENTER_SERVER. The family\nfor address v6only does not match the family specified "
       "by\nHOSTNAME_ADDRESS_FAMILY.\nEither change the HOSTNAME_ADDRESS_FAMILY to match VCENTER_SERVER "
       "resolution\nor modify VCENTER_SERVER to resolve to the HOSTNAME_ADDRESS_FAMILY specified.\n",
       EHOSTUNREACH},
      {"VCENTER_SERVER not a host name", "VCENTER_SERVER -vc\n",
       "Invalid hostname or IP address specified for VCENTER_SERVER at line 1.\n",
       "Invalid hostname or IP address specified for VCENTER_SERVER.\n"},
      {"second VCENTER_SERVER", "VCENTER_SERVER vc1\nVCENTER_SERVER vc1\n",
       "Too many VCENTER_SERVER entries, line 2\nRemove extra VCENTER_SERVER entries.\n",
       "Too many VCENTER_SERVER entries. \nRemove extra VCENTER_SERVER entries.\n"},
      {"a volume group named twice", "VOLUME_GROUP vg01\nQVIRT_VOLUME_GROUP vg01\n",
       "Volume group vg01 specified twice, line 2\nRemove extra entries.\n",
       "Volume group vg01 specified twice\nRemove extra entries.\n"},
      {"a device label twice", "DEVICE_LABEL d1\nDEVICE_LABEL d1\n",
       "DEVICE_LABEL d1 specified twice, line 2\nRemove extra entries.\n", nullptr},
      {"an internal keyword twice", "HM_INTERNAL_X 1\nhm_internal_x 2\n",
       "HM_INTERNAL_X HM_INTERNAL_X is specified twice, line 2\nRemove extra entries.\n", nullptr},
      {"HEARTBEAT_INTERVAL", "HEARTBEAT_INTERVAL 1000000\n",
       "Invalid HEARTBEAT_INTERVAL parameter at line 1. This parameter is not supported any more.\n",
       "Invalid HEARTBEAT_INTERVAL parameter. This parameter is not supported any more.\nCreate new cluster "
       "configuration file using hxexport when all nodes in the cluster are at version 11.19 or later.\n"},
      {"NODE_TIMEOUT", "NODE_TIMEOUT 2000000\n",
       "Invalid NODE_TIMEOUT parameter at line 1. This parameter is not supported any more and is replaced by "
       "MEMBER_TIMEOUT.\n",
       nullptr},
      {"SERIAL_DEVICE_FILE", "SERIAL_DEVICE_FILE /dev/ttyS0\n",
       "Found no more supported SERIAL_DEVICE_FILE entry on line 1.\n", nullptr},
      {"OPS_VOLUME_GROUP", "OPS_VOLUME_GROUP vg\n",
       "Unknown keyword (OPS_VOLUME_GROUP) on line 1\nRefer to documentation for valid keywords and identifiers.\n",
       "OPS related keywords are available only if \nDovrak product is installed and enabled. \n"},
      {"DLM_VOLUME_GROUP", "DLM_VOLUME_GROUP vg\n", "Unknown keyword (DLM_VOLUME_GROUP) on line 1\n", nullptr},
      {"a 40-character keyword", k40 + " node1\n", "Unknown keyword (ROOT_DISK_MONITOR_EXCLUDE_NODESXXXXXXXX) on line 1\n",
       nullptr},
  };
  for (const Row& row : rows) {
    for (bool z : {false, true}) {
      SCOPED_TRACE(std::string(row.what) + (z ? " (structured)" : ""));
      hmtest::clfile_reset();
      ClfileRead r;
      hmtest::clfile_read(r, row.text + kNode, CF_READ_ALL, z);
      EXPECT_EQ(r.rc, -1);
      EXPECT_EQ(r.err, row.err);
      EXPECT_EQ(r.c, nullptr);
      EXPECT_TRUE(r.logged(row.logged)) << r.log;
      std::vector<std::string> want;
      if (z && row.ztext != nullptr) want.push_back(hmtest::clfile_plus(row.ztext));
      EXPECT_EQ(hmtest::clfile_cmd_errors(), want);
    }
  }
}

yo* map_of(const ClfileRead& r) { return r.c->cluster_config; }

TEST_F(ClusterKeywords, AcceptedValuesAndWhereTheyGo) {
  ClfileRead r;
  hmtest::clfile_read(r,
                      "   # a comment after blanks\n"
                      "#\n"
                      "cluster_name MyClu extra words ignored\n"
                      "MEMBER_TIMEOUT 300000000\n"
                      "AUTO_START_TIMEOUT 600500000\n"
                      "NETWORK_POLLING_INTERVAL 100000\n"
                      "CONFIGURED_IO_TIMEOUT_EXTENSION 2147483647\n"
                      "MAX_CONFIGURED_PACKAGES 150\n"
                      "ROOT_DISK_MONITOR OFF\n"
                      "ROOT_DISK_MONITOR_INTERVAL 0\n"
                      "VCENTER_SERVER vc1\n"
                      "VOLUME_GROUP vg01\n"
                      "QVIRT_VOLUME_GROUP vg02\n"
                      "DEVICE_LABEL disk1\n"
                      "hm_internal_Tuning Value1\n"
                      "FORCED_PR_DISABLE\n"
                      "FORCED_PR_DISABLE yes\n"
                      "NODE_NAME node1 # a trailing comment is two extra words\n"
                      "  NETWORK_INTERFACE eth0\n"
                      "    HEARTBEAT_IP 10.0.0.1\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  yo* m = map_of(r);
  EXPECT_STREQ(r.c->cluster.cluster_name, "MyClu");
  EXPECT_STREQ(yo_get_string(m, "cluster_name"), "MyClu");
  EXPECT_STREQ(yo_get_string(m, "cluster_id"), "1");
  EXPECT_EQ(ntohl(r.c->cluster.cluster_id), 1u);
  EXPECT_EQ(ntohl(r.c->cluster.membership_version), 4u);
  EXPECT_STREQ(yo_get_string(m, "member_timeout"), "300.000000000");
  EXPECT_EQ(ntohl(r.c->cluster.auto_start_timeout), 600500000u);
  EXPECT_STREQ(yo_get_string(m, "autostart_timeout"), "600");
  EXPECT_EQ(ntohl(r.c->cluster.network_polling_interval), 100000u);
  EXPECT_STREQ(yo_get_string(m, "network_polling_interval"), "0.100000000");
  EXPECT_EQ(ntohl(r.c->cluster.configured_io_timeout_extension), 2147483647u);
  EXPECT_EQ(ntohl(r.c->cluster.io_timeout_extension), 2147483647u);
  EXPECT_STREQ(yo_get_string(m, "quiescence_timeout_extension"), "2147.483647000");
  EXPECT_STREQ(yo_get_string(m, "max_configured_packages"), "150");
  EXPECT_EQ(ntohl(r.c->cluster.max_configured_packages), 150u);
  cf_default_max_configured_packages(r.c);  // a limit given stays
  EXPECT_STREQ(yo_get_string(m, "max_configured_packages"), "150");
  EXPECT_EQ(ntohl(r.c->cluster.max_configured_packages), 150u);
  EXPECT_TRUE(r.logged("MAX_CONFIGURED_PACKAGES configured to 150.\n"));
  EXPECT_STREQ(yo_get_string(m, "root_disk_monitor"), "false");
  EXPECT_EQ(yo_map_get(m, "root_disk_monitor_interval"), nullptr) << "ignored while the monitor is off";
  EXPECT_STREQ(yo_get_string(m, "vcenter_name"), "vc1");
  ASSERT_EQ(r.c->ascii_vgs.count, 2);
  cf_ascii_vg* vg2 = reinterpret_cast<cf_ascii_vg*>(r.c->ascii_vgs.last);
  EXPECT_STREQ(vg2->name, "vg02");
  EXPECT_EQ(vg2->flags, uint32_t{CF_VG_QVIRT_VOLUME_GROUP});
  EXPECT_EQ(r.c->cl_vgs.count, 2);
  EXPECT_STREQ(yo_get_string(m, "qvirt_volume_groups/0/name"), "vg02");
  ASSERT_EQ(r.c->cl_devices.count, 1);
  auto* dev = reinterpret_cast<cf_cl_device*>(r.c->cl_devices.first);
  EXPECT_STREQ(dev->label, "disk1");
  EXPECT_EQ(dev->flags, uint32_t{CF_CL_DEVICE_FROM_FILE});
  EXPECT_STREQ(yo_get_string(m, "hm_internal_elements/0/name"), "HM_INTERNAL_TUNING");
  EXPECT_STREQ(yo_get_string(m, "hm_internal_elements/0/value"), "Value1");
  EXPECT_STREQ(yo_get_string(m, "cluster_pr_mode"), "pr_forced_disabled");
  EXPECT_EQ(hmtest::count_of(r.log, "WARNING: Disabling persistent reservations."), 2u);
  // Defaults at end of file.
  EXPECT_STREQ(yo_get_string(m, "quorum_polling_interval"), "300.000000000");
  ASSERT_EQ(r.c->nodes.count, 1);
}

TEST_F(ClusterKeywords, DefaultsWhenTheFileIsSilent) {
  ClfileRead r;
  hmtest::clfile_read(r, "ROOT_DISK_MONITOR on\n" + kNode + "ROOT_DISK_MONITOR_EXCLUDE_NODES node1\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  yo* m = map_of(r);
  EXPECT_STREQ(yo_get_string(m, "autostart_timeout"), "600");
  EXPECT_EQ(r.c->cluster.auto_start_timeout, 0u);
  EXPECT_STREQ(yo_get_string(m, "root_disk_monitor"), "true");
  EXPECT_STREQ(yo_get_string(m, "root_disk_monitor_interval"), "30.000000000");
  EXPECT_STREQ(yo_get_string(m, "root_disk_monitor_exclude_nodes/0"), "node1");
  EXPECT_EQ(yo_map_get(m, "max_configured_packages"), nullptr);
  EXPECT_EQ(r.c->cluster.max_configured_packages, 0u);
  EXPECT_TRUE(r.logged("Defaulting MAX_CONFIGURED_PACKAGES to 300.\n"));
  EXPECT_EQ(yo_map_get(m, "member_timeout"), nullptr);
  // The configuration built from the record gets the limit announced, as
  // the line would have given it.
  cf_default_max_configured_packages(r.c);
  EXPECT_STREQ(yo_get_string(m, "max_configured_packages"), "300");
  EXPECT_EQ(ntohl(r.c->cluster.max_configured_packages), 300u);
}

// GMS_LOCATION names its first extra word (with "..." for more) before the
// refusal every GMS_ keyword gets.
TEST_F(ClusterKeywords, GmsLocationReportsItsExtraWords) {
  struct {
    const char* line;
    const char* ignored;
  } cases[] = {
      {"GMS_LOCATION /gms x y\n", "Ignored \"x...\" after \"GMS_LOCATION /gms\", line 1\n"},
      {"GMS_LOCATION /gms x\n", "Ignored \"x\" after \"GMS_LOCATION /gms\", line 1\n"},
      {"GMS_LOCATION /gms\n", nullptr},
      {"GMS_ENABLED YES extra\n", nullptr},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.line);
    ClfileRead r;
    hmtest::clfile_read(r, std::string(k.line) + kNode);
    EXPECT_EQ(r.rc, -1);
    size_t gms = r.log.find("GMS related keywords are available only if \nDovrak product is installed and enabled. \n");
    size_t unknown = r.log.find("Unknown keyword (GMS_");
    ASSERT_NE(gms, std::string::npos);
    EXPECT_LT(gms, unknown);
    if (k.ignored != nullptr)
      EXPECT_LT(r.log.find(k.ignored), gms) << r.log;
    else
      EXPECT_FALSE(r.logged("Ignored"));
  }
}

// The notes share one switch, turned off by the first accepted
// MEMBER_TIMEOUT of the process.
TEST_F(ClusterKeywords, MemberTimeoutNotesOncePerProcess) {
  cf_clfile_reset_notes_for_test();
  const std::string fast = "Note : a MEMBER_TIMEOUT value of 5000000 was found in line 1. This value \n";
  ClfileRead first;
  hmtest::clfile_read(first, "MEMBER_TIMEOUT 5000000\n" + kNode);
  ASSERT_EQ(first.rc, 0);
  EXPECT_EQ(hmtest::count_of(first.out, fast), 1u);
  ClfileRead again;
  hmtest::clfile_read(again, "MEMBER_TIMEOUT 5000000\n" + kNode);
  EXPECT_EQ(again.out, "");

  cf_clfile_reset_notes_for_test();
  ClfileRead middle;  // no note, but the switch goes off
  hmtest::clfile_read(middle, "MEMBER_TIMEOUT 14000000\n" + kNode);
  ClfileRead slow;
  hmtest::clfile_read(slow, "MEMBER_TIMEOUT 30000000\n" + kNode);
  EXPECT_EQ(middle.out + slow.out, "");

  cf_clfile_reset_notes_for_test();
  ClfileRead refused;  // a refused line leaves the switch on
  hmtest::clfile_read(refused, "MEMBER_TIMEOUT 300000001\n" + kNode);
  ClfileRead slow2;
  hmtest::clfile_read(slow2, "MEMBER_TIMEOUT 30000000\n" + kNode);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(slow2.out.find("Note : a MEMBER_TIMEOUT value of 30000000 was found in line 1. For a \nsignificant portion"),
            std::string::npos)
      << slow2.out;
}

// In access-policy-skipping mode the policy lines are dropped before
// anything else.
TEST_F(ClusterKeywords, PolicyLinesSkippedInMode1) {
  const std::string text = "USER_NAME alice bob\nUSER_HOST nowhere-x\nUSER_ROLE root\n" + kNode;
  ClfileRead skipped;
  hmtest::clfile_read(skipped, text, CF_READ_SKIP_ACPS);
  EXPECT_EQ(skipped.rc, 0) << skipped.log;
  ClfileRead read;
  hmtest::clfile_read(read, text, CF_READ_ALL);
  EXPECT_EQ(read.rc, -1);
}

// The input is closed when the read ends, standard input too; a file that
// does not open is reported with its error.
TEST_F(ClusterKeywords, StandardInputAndMissingFiles) {
  char path[] = "/tmp/clfile_stdin.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, kNode.data(), kNode.size()), static_cast<ssize_t>(kNode.size()));
  lseek(fd, 0, SEEK_SET);
  int saved = dup(0);
  ASSERT_EQ(dup2(fd, 0), 0);
  close(fd);
  cl* c = nullptr;
  EXPECT_EQ(cf_read_cluster_file(nullptr, &c, CF_READ_ALL, nullptr), 0);
  EXPECT_EQ(fcntl(0, F_GETFD), -1) << "standard input is closed";
  dup2(saved, 0);
  close(saved);
  stdin = fdopen(0, "r");
  unlink(path);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->nodes.count, 1);
  cf_destroy_cluster(&c);

  hmtest::LogCapture log;
  EXPECT_EQ(cf_read_cluster_file("/nonexistent/cluster.ascii", &c, CF_READ_ALL, nullptr), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(log.count("Unable to open /nonexistent/cluster.ascii for reading: No such file or directory\n"), 1);
}

}  // namespace
