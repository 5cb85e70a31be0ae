// The comment blocks of the written cluster file: the blocks given word for
// word compared whole, the prose blocks by their first line, the facts
// they must state and the comment form of every line.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/clfile/cf_clfile_private.h"

namespace {

// What fn writes.
template <class Fn>
std::string text_of(Fn fn) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* out = open_memstream(&buf, &len);
  fn(out);
  fclose(out);
  std::string s(buf, len);
  free(buf);
  return s;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> v;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

TEST(Blocks, ExactBlocks) {
  EXPECT_EQ(text_of(clf_block_banner),
            "# **********************************************************************\n"
            "# ********* HIGH AVAILABILITY CLUSTER CONFIGURATION FILE ***************\n"
            "# ***** For complete details about cluster parameters and how to *******\n"
            "# ***** set them, consult the Hexmoor manual. *********************\n"
            "# **********************************************************************\n");
  EXPECT_EQ(text_of(clf_block_ipv6_note),
            "# Note: This configuration contains IPv6 addresses. \n# To obtain an IPv4-only cluster configuration, "
            "comment out \n# the IPv6 addresses if there are IPv4 STATIONARY_IPs \n# or HEARTBEAT_IPs configured on "
            "the same interface. Otherwise\n# delete the NETWORK_INTERFACE definition containing IPv6\n# addresses.\n\n");
  EXPECT_EQ(text_of(clf_block_volume_groups),
            "\n# List of cluster aware LVM Volume Groups. These volume groups will\n# be used by package applications "
            "via the vgchange -a e command.\n# Neither CVM or VxVM Disk Groups should be used here.\n# For example: \n"
            "# VOLUME_GROUP\t\t/dev/vgdatabase\n# VOLUME_GROUP\t\t/dev/vg02\n\n");
  EXPECT_EQ(text_of(clf_block_qvirt_volume_groups),
            "\n# List of cluster aware LVM Volume Groups used by Qvirt Guest packages.\n# These volume groups will be "
            "used by package applications via the vgchange -a s commmand.\n# Neither CVM or VxVM Disk Groups should "
            "be used here.\n# For example: \n# QVIRT_VOLUME_GROUP\t\t/dev/vgdatabase\n# QVIRT_VOLUME_GROUP\t\t/dev/vg02\n\n");
  EXPECT_EQ(text_of(print_network_failure_header),
            "\n# Network Monitor Configuration Parameters.\n# The NETWORK_FAILURE_DETECTION parameter determines how LAN "
            "card failures are detected.\n# If set to INONLY_OR_INOUT, a LAN card will be considered down when its "
            "inbound\n# message count stops increasing or when both inbound and outbound\n# message counts stop "
            "increasing.\n# If set to INOUT, both the inbound and outbound message counts must\n# stop increasing "
            "before the card is considered down.\n\n");
  EXPECT_EQ(text_of(print_network_auto_failback),
            "\n# NETWORK_AUTO_FAILBACK\n# When set to YES a recovery of the primary LAN interface will cause "
            "failback\n# from the standby LAN interface to the primary.\n# When set to NO a recovery of the primary LAN "
            "interface will do nothing and\n# the standby LAN interface will continue to be used until hxnetset -e "
            "lanX\n# is issued for the primary LAN interface.\n\n");
}

struct Prose {
  const char* what;
  std::string text;
  std::vector<std::string> holds;  // texts the block must contain, in order
};

TEST(Blocks, ProseBlocksStateTheirFacts) {
  auto lock = [](bool post, bool disk) { return text_of([&](FILE* o) { clf_block_cluster_lock(o, post, disk); }); };
  const Prose rows[] = {
      {"host-name resolution", text_of(clf_block_hostname_family),
       {"\n# The HOSTNAME_ADDRESS_FAMILY parameter specifies the Internet Protocol address\n", "IPV4", "IPV6",
        "loopback", "ANY", "/etc/hosts"}},
      {"lock, current protocol, with lock disks", lock(true, true),
       {"\n# Cluster Lock Parameters\n# The cluster lock is used as a tie-breaker for situations\n",
        "#          the LVM lock disk\n#          the lock LUN\n#          the quorom server\n#\n#\n",
        "# Lock Disk Parameters.  Use the FIRST_CLUSTER_LOCK_VG and\n",
        "# LUN lock disk parameters. Use the  CLUSTER_LOCK_LUN parameter\n", "# CLUSTER_LOCK_LUN /dev/cciss/c0d0p1\n",
        "# CLUSTER_LOCK_LUN /dev/sda1\n", "iSCSI",
        "# Quorum Server Parameters. Use the QS_HOST, QS_ADDR, QS_POLLING_INTERVAL,\n", "3000000",
        "# The optional QS_TIMEOUT_EXTENSION (in microseconds) is used to increase\n", "0.2", "0.5", "#\n",
        "# The value of QS_TIMEOUT_EXTENSION will directly effect the amount of\n", "300000000", "ACTIVE",
        "# QS_HOST qs_host\n# QS_ADDR qs_addr\n# QS_POLLING_INTERVAL 120000000\n# QS_TIMEOUT_EXTENSION 2000000\n",
        "# QS_SMART_QUORUM         OFF\n# QS_ARBITRATION_WAIT     3000000\n\n"}},
      {"lock, old protocol", lock(false, false),
       {"# You can use the optional QS_TIMEOUT_EXTENSION to\n", "NODE_TIMEOUT and HEARTBEAT_INTERVAL"}},
      {"vCenter", text_of(clf_block_vcenter),
       {"\n# VCENTER_SERVER is an optional parameter. This must be configured when VMware\n", "ESX_HOST",
        "# VCENTER_SERVER\n"}},
      {"nodes", text_of(clf_block_nodes),
       {"\n# Definition of nodes in the cluster.\n# Repeat node definitions as necessary for additional nodes.\n",
        "# NODE_NAME     TEST1\n# SITE      TEST_SITE1\n", "# NODE_NAME     XYZ\n# ESX_HOST      ESX_XYZ\n",
        "site-local", "global"}},
      {"IPv4 note", text_of(clf_block_ipv4_note),
       {"# Note: This configuration contains IPv4 STATIONARY_IP or HEARTBEAT_IP\n", "chapter 4"}},
      {"capacities", text_of(clf_block_capacity),
       {"#\n# Node capacity parameters. Use the CAPACITY_NAME and CAPACITY_VALUE\n", "1000000", "min_package_node",
        "# You can define a maximum of 4 capacities.\n", "#  CAPACITY_NAME package_limit\n#  CAPACITY_VALUE 4\n",
        "# \n"}},
      {"member timeout", text_of(clf_block_member_timeout),
       {"\n\n# Cluster Timing Parameters (microseconds).\n\n# The MEMBER_TIMEOUT parameter defaults to 14000000 (14 "
        "seconds).\n",
        "22 seconds", "60000000"}},
      {"node timeout", text_of(clf_block_node_timeout),
       {"# The NODE_TIMEOUT parameter defaults to 2000000 (2 seconds).\n #", "5000000 to 8000000", "30000000"}},
      {"failover", text_of(clf_block_failover),
       {"\n\n# The FAILOVER_OPTIMIZATION parameter enables Failover Optimization,\n", "TWO_NODE",
        "# FAILOVER_OPTIMIZATION   <NONE/TWO_NODE>\n\n"}},
      {"I/O timeout", text_of(clf_block_io_timeout),
       {"\n# You can use the optional CONFIGURED_IO_TIMEOUT_EXTENSION parameter \n", "NFS", "[2147483647]"}},
      {"IP monitor", text_of(clf_block_ip_monitor),
       {"\n# IP Monitor Configuration Parameters.\n# The following set of three parameters can be repeated as "
        "necessary.\n",
        "POLLING_TARGET", "ICMP Echo"}},
      {"load balancing", text_of(clf_block_load_balancing),
       {"\n# Load Balancing feature places a package during failover, on such nodes of the\n",
        "# Legal values for LOAD_BALANCING : OFF, ON.\n"}},
      {"root disk", text_of(clf_block_root_disk),
       {"\n# Root Disk Monitoring allows to monitor root disks of cluster nodes.\n# Legal values for ROOT_DISK_MONITOR : "
        "OFF, ON.\n# Default value is OFF.\n",
        "1800000000", "30000000", "# ROOT_DISK_MONITOR_EXCLUDE_NODES NODE1 NODE2 ...\n"}},
      {"weight defaults", text_of(clf_block_weight_default),
       {"# Optional package default weight parameters. Use WEIGHT_NAME and\n", "weight_value",
        "# You can define a maximum of 4 weight defaults\n", "#  WEIGHT_NAME processor\n#  WEIGHT_DEFAULT 0.1\n",
        "# WEIGHT_NAME\n# WEIGHT_DEFAULT\n"}},
      {"access policies", text_of(clf_block_access_policy),
       {"# Access Control Policy Parameters.\n", "ANY_HEXMOOR_NODE", "A.11.19.00",
        "# policies that can be configured in the cluster is 200.\n",
        "# USER_NAME  appuser\n# USER_HOST  nodeq\n# USER_ROLE  FULL_ADMIN\n\n"}},
  };
  for (const Prose& row : rows) {
    SCOPED_TRACE(row.what);
    size_t at = 0;
    for (const std::string& h : row.holds) {
      size_t found = row.text.find(h, at);
      EXPECT_NE(found, std::string::npos) << "missing, or out of order: " << h;
      if (found != std::string::npos) at = found + h.size();
    }
    // A comment file: every line a comment or empty (the line after the
    // NODE_TIMEOUT default begins with its blank).
    for (const std::string& l : lines_of(row.text))
      EXPECT_TRUE(l.empty() || l[0] == '#' || l.rfind(" #", 0) == 0) << l;
  }
  // The lock-disk lines only in the form that has them.
  std::string linux_form = lock(true, false);
  EXPECT_EQ(linux_form.find("LVM lock disk"), std::string::npos);
  EXPECT_EQ(linux_form.find("Lock Disk Parameters"), std::string::npos);
  EXPECT_EQ(lock(false, true).find("The optional QS_TIMEOUT_EXTENSION (in microseconds)"), std::string::npos);
}

}  // namespace
