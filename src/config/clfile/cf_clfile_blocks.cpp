// The comment blocks of the written cluster file: the administrator's
// documentation of each group of keywords, written before that group (see
// cf_clfile.h for the two exported blocks and cf_clfile_private.h for the
// others).  Each block is plain text written in one piece; nothing is read
// from a record.  Write errors show on the stream (ferror), which the
// writer checks once at the end.
#include <cstdio>

#include "config/clfile/cf_clfile_private.h"

namespace {

constexpr int kCapacitiesMax = 4;
constexpr int kWeightDefaultsMax = 4;
constexpr int kPoliciesMax = 200;

void put(FILE* out, const char* text) { fputs(text, out); }

}  // namespace

void clf_block_banner(FILE* out) {
  put(out,
      "# **********************************************************************\n"
      "# ********* HIGH AVAILABILITY CLUSTER CONFIGURATION FILE ***************\n"
      "# ***** For complete details about cluster parameters and how to *******\n"
      "# ***** set them, consult the Hexmoor manual. *********************\n"
      "# **********************************************************************\n");
}

void clf_block_hostname_family(FILE* out) {
  put(out,
      "\n"
      "# The HOSTNAME_ADDRESS_FAMILY parameter specifies the Internet Protocol address\n"
      "# family to which Hexmoor will attempt to resolve cluster node names and\n"
      "# quorum server host names.\n"
      "# If this parameter is set to IPV4, Hexmoor will attempt to resolve the names\n"
      "# to IPv4 addresses only.  This is the default value.\n"
      "# If this parameter is set to IPV6, Hexmoor will attempt to resolve the names\n"
      "# to IPv6 addresses only.  No IPv4 addresses need to be configured on the\n"
      "# system or listed in the /etc/hosts file except for IPv4 loopback address.\n"
      "# If this parameter is set to ANY, Hexmoor will attempt to resolve the names\n"
      "# to both IPv4 and IPv6 addresses.  The /etc/hosts file on each node must\n"
      "# contain entries for all IPv4 and IPv6 addresses used throughout the cluster\n"
      "# including all STATIONARY_IP and HEARTBEAT_IP addresses as well as any\n"
      "# other addresses.\n"
      "\n");
}

void clf_block_cluster_lock(FILE* out, bool post_cm2, bool lock_disk) {
  put(out,
      "\n"
      "# Cluster Lock Parameters\n"
      "# The cluster lock is used as a tie-breaker for situations\n"
      "# in which a running cluster fails, and then two equal-sized\n"
      "# sub-clusters are both trying to form a new cluster.  The\n"
      "# cluster lock may be configured using only one of the\n"
      "# following alternatives on a cluster:\n");
  if (lock_disk) put(out, "#          the LVM lock disk\n");
  put(out,
      "#          the lock LUN\n"
      "#          the quorom server\n"
      "#\n"
      "#\n"
      "# Consider the following when configuring a cluster.\n"
      "# For a two-node cluster, you must use a cluster lock.  For\n"
      "# a cluster of three or four nodes, a cluster lock is strongly\n"
      "# recommended.  For a cluster of more than four nodes, a\n"
      "# cluster lock is recommended.  If you decide to configure\n"
      "# a lock for a cluster of more than four nodes, it must be\n"
      "# a quorum server.\n"
      "\n");
  if (lock_disk)
    put(out,
        "# Lock Disk Parameters.  Use the FIRST_CLUSTER_LOCK_VG and\n"
        "# FIRST_CLUSTER_LOCK_PV parameters to define a lock disk.\n"
        "# The FIRST_CLUSTER_LOCK_VG is the LVM volume group that\n"
        "# holds the cluster lock.  This volume group should not be\n"
        "# used by any other cluster as a cluster lock device.\n"
        "\n");
  put(out,
      "# LUN lock disk parameters. Use the  CLUSTER_LOCK_LUN parameter\n"
      "# to define the device on a per node basis.  The device may only\n"
      "# be used for this purpose and by only a single cluster.\n"
      "#\n"
      "# Example for a smart array disk:\n"
      "# CLUSTER_LOCK_LUN /dev/cciss/c0d0p1\n"
      "# Example for a non smart array disk:\n"
      "# CLUSTER_LOCK_LUN /dev/sda1\n"
      "# The lock LUN device must not be an iSCSI disk.\n"
      "\n"
      "# Quorum Server Parameters. Use the QS_HOST, QS_ADDR, QS_POLLING_INTERVAL,\n"
      "# and QS_TIMEOUT_EXTENSION parameters to define a quorum server.\n"
      "# The QS_HOST is the host name or IP address of the system\n"
      "# that is running the quorum server process.  The QS_ADDR\n"
      "# (optional) is an alternate host name or IP address of that\n"
      "# system, used if the subnet of QS_HOST fails.  QS_HOST must be\n"
      "# given first and only once; QS_HOST and QS_ADDR must not resolve\n"
      "# to the same IP address.  All subnets to the quorum server must\n"
      "# be up when hxdeploy and hxdiscover configure the cluster.\n"
      "# The QS_POLLING_INTERVAL (microseconds) is the interval at\n"
      "# which Hexmoor polls the quorum server.\n"
      "#\n"
      "# The smart quorum server grants its vote, when the cluster splits,\n"
      "# to the subgroup that runs the critical workload.  Enable it with\n"
      "# QS_SMART_QUORUM ON; the legal values are OFF (the default) and ON.\n"
      "# With smart quorum QS_ARBITRATION_WAIT is mandatory, with a minimum\n"
      "# value of 3000000 microseconds.\n"
      "\n");
  if (post_cm2)
    put(out,
        "# The optional QS_TIMEOUT_EXTENSION (in microseconds) is used to increase\n"
        "# the time interval after which the current connection (or attempt to\n"
        "# connect) to the quorum server is declared as failed.  The default\n"
        "# quorum server timeout is derived mainly from MEMBER_TIMEOUT: it is\n"
        "# 0.2 times MEMBER_TIMEOUT for clusters of up to 4 nodes, rising with\n"
        "# the number of nodes to 0.5 times MEMBER_TIMEOUT for 16 nodes.\n"
        "# An extension is needed on busy networks, when polling the quorum\n"
        "# server times out, when the quorum server serves many clusters, or\n"
        "# with small MEMBER_TIMEOUT values.\n"
        "#\n");
  else
    put(out,
        "# You can use the optional QS_TIMEOUT_EXTENSION to\n"
        "# increase the time after which the quorum server is marked\n"
        "# DOWN.  The default quorum server timeout is computed from\n"
        "# NODE_TIMEOUT and HEARTBEAT_INTERVAL.\n"
        "#\n");
  put(out,
      "# The value of QS_TIMEOUT_EXTENSION will directly effect the amount of\n"
      "# time it takes for cluster reformation in the event of a node failure.\n"
      "# For example, if QS_TIMEOUT_EXTENSION is set to 10 seconds, the cluster\n"
      "# reformation will take 10 seconds longer than if it was set to 0.\n"
      "# The recommended value is 0 (the default); the maximum is\n"
      "# 300000000 (5 minutes).\n"
      "#\n"
      "# QS_ARBITRATION_WAIT is the time the quorum server waits for a request\n"
      "# from the ACTIVE site (the site running the critical workload) after it\n"
      "# received one from the NON-ACTIVE site.  It is used, and mandatory,\n"
      "# only with smart quorum.  It lengthens cluster reformation likewise:\n"
      "# set to 5 seconds, the reformation takes 5 seconds longer.  The\n"
      "# recommended value is 3000000 (the default); the maximum is\n"
      "# 300000000.\n"
      "#\n"
      "# For example, to configure a quorum server running on node\n"
      "# \"qs_host\" with 120 seconds for the QS_POLLING_INTERVAL and to\n"
      "# add 2 seconds to the system assigned value for the quorum server\n"
      "# timeout, enter\n"
      "#\n"
      "# QS_HOST qs_host\n"
      "# QS_ADDR qs_addr\n"
      "# QS_POLLING_INTERVAL 120000000\n"
      "# QS_TIMEOUT_EXTENSION 2000000\n"
      "#\n"
      "# To turn on smart quorum, set QS_SMART_QUORUM to ON and give\n"
      "# QS_ARBITRATION_WAIT a value:\n"
      "#\n"
      "# QS_SMART_QUORUM         OFF\n"
      "# QS_ARBITRATION_WAIT     3000000\n"
      "\n");
}

void clf_block_vcenter(FILE* out) {
  put(out,
      "\n"
      "# VCENTER_SERVER is an optional parameter. This must be configured when VMware\n"
      "# VMFS disks are used in packages.  It is the alias or IP address of the\n"
      "# vCenter server that manages the VMware guest nodes of the cluster.\n"
      "# Alternatively ESX_HOST can be configured for each node, but only one of\n"
      "# VCENTER_SERVER and ESX_HOST can be used in a cluster.\n"
      "# VCENTER_SERVER\n");
}

void clf_block_nodes(FILE* out) {
  put(out,
      "\n"
      "# Definition of nodes in the cluster.\n"
      "# Repeat node definitions as necessary for additional nodes.\n"
      "# NODE_NAME is the specified nodename in the cluster.\n"
      "# It must match the hostname and both cannot contain full domain name.\n"
      "#\n"
      "# SITE is an optional parameter, given after NODE_NAME, at most one per\n"
      "# node.  It names one of the SITE_NAME entries defined before.\n"
      "# For example:\n"
      "# NODE_NAME     TEST1\n"
      "# SITE      TEST_SITE1\n"
      "#\n"
      "# ESX_HOST is an optional parameter, given after NODE_NAME, at most one per\n"
      "# node: the alias or IP address of the ESX host on which a VMware guest node\n"
      "# runs.  Give it for all guest nodes, or configure one VCENTER_SERVER instead.\n"
      "# For example:\n"
      "# NODE_NAME     XYZ\n"
      "# ESX_HOST      ESX_XYZ\n"
      "#\n"
      "# Each NETWORK_INTERFACE, if configured with IPv4 address,\n"
      "# must have ONLY one IPv4 address entry with it which could\n"
      "# be either HEARTBEAT_IP or STATIONARY_IP.\n"
      "# Each NETWORK_INTERFACE, if configured with IPv6 address(es)\n"
      "# can have multiple IPv6 address entries(up to a maximum of 2,\n"
      "# only one IPv6 address entry belonging to site-local scope\n"
      "# and only one belonging to global scope) which must be all\n"
      "# STATIONARY_IP. They cannot be HEARTBEAT_IP.\n"
      "\n");
}

void clf_block_ipv6_note(FILE* out) {
  put(out,
      "# Note: This configuration contains IPv6 addresses. \n"
      "# To obtain an IPv4-only cluster configuration, comment out \n"
      "# the IPv6 addresses if there are IPv4 STATIONARY_IPs \n"
      "# or HEARTBEAT_IPs configured on the same interface. Otherwise\n"
      "# delete the NETWORK_INTERFACE definition containing IPv6\n"
      "# addresses.\n"
      "\n");
}

void clf_block_ipv4_note(FILE* out) {
  put(out,
      "# Note: This configuration contains IPv4 STATIONARY_IP or HEARTBEAT_IP\n"
      "# addresses.  To obtain an IPv6-only cluster configuration, comment out\n"
      "# the IPv4 STATIONARY_IP and HEARTBEAT_IP lines and any NETWORK_INTERFACE\n"
      "# left without addresses, and meet the heartbeat requirements stated in\n"
      "# chapter 4 of the Managing Hexmoor manual.\n"
      "\n");
}

void clf_block_capacity(FILE* out) {
  put(out,
      "#\n"
      "# Node capacity parameters. Use the CAPACITY_NAME and CAPACITY_VALUE\n"
      "# parameters to define a capacity for a node.  Node capacities correspond\n"
      "# to package weights; the weights of the packages on a node are compared\n"
      "# with its capacities.  A CAPACITY_NAME starts and ends with an\n"
      "# alphanumeric character and otherwise contains only alphanumerics, '.',\n"
      "# '-' and '_'; it has at most 39 characters and is not repeated on a node.\n"
      "# CAPACITY_VALUE is a floating point value between 0 and 1000000.\n"
      "# Capacity definition is optional; when given, CAPACITY_NAME comes first\n"
      "# and needs a CAPACITY_VALUE after it, repeated for each capacity.\n"
      "# A capacity that a node does not define is infinite on that node: if\n"
      "# pkgA, pkgB and pkgC each have a weight of 1000000 for \"memory\" and\n"
      "# node1 defines no \"memory\" capacity, all three may run on node1.\n"
      "# hxdeploy fails when a node defines a capacity and a package has\n"
      "# min_package_node as its failover policy or automatic as its failback\n"
      "# policy.\n");
  fprintf(out, "# You can define a maximum of %d capacities.\n", kCapacitiesMax);
  put(out,
      "#\n"
      "# The reserved capacity package_limit limits the number of packages that\n"
      "# can run on a node.  When it is defined no other capacity can be, and\n"
      "# every package gets the default weight 1 for it.  For example\n"
      "#  CAPACITY_NAME package_limit\n"
      "#  CAPACITY_VALUE 4\n"
      "# lets at most four packages run on that node.\n"
      "# For all other capacities the default weight of a package is zero.\n"
      "# \n");
}

void clf_block_member_timeout(FILE* out) {
  put(out,
      "\n\n"
      "# Cluster Timing Parameters (microseconds).\n"
      "\n"
      "# The MEMBER_TIMEOUT parameter defaults to 14000000 (14 seconds).\n"
      "# A node whose heartbeat is not received within this time is declared\n"
      "# dead, and the cluster reforms without it.  Values of 10 to 25 seconds\n"
      "# suit most installations; values as low as 3 seconds are possible.\n"
      "# With a single heartbeat network that has standby interfaces the value\n"
      "# cannot be below 14 seconds for Ethernet, or 22 seconds for InfiniBand\n"
      "# (Quillux only).  A system hang or load spike longer than the timeout\n"
      "# causes node failures.  The maximum recommended value is 60000000\n"
      "# (60 seconds).\n"
      "\n");
}

void clf_block_node_timeout(FILE* out) {
  put(out,
      "\n\n"
      "# Cluster Timing Parameters (microseconds).\n"
      "\n"
      "# The NODE_TIMEOUT parameter defaults to 2000000 (2 seconds).\n "
      "# This default setting yields the fastest cluster reformations.\n"
      "# However, the use of the default value increases the potential\n"
      "# for spurious reformations due to momentary system hangs or\n"
      "# load spikes.  For a significant portion of installations, a\n"
      "# setting of 5000000 to 8000000 (5 to 8 seconds) is more appropriate.\n"
      "# The maximum recommended value for NODE_TIMEOUT is 30000000\n"
      "# (30 seconds).\n"
      "\n");
}

void clf_block_failover(FILE* out) {
  put(out,
      "\n\n"
      "# The FAILOVER_OPTIMIZATION parameter enables Failover Optimization,\n"
      "# which shortens the failover time (not the time an application takes\n"
      "# to shut down or restart).  It requires: the Swiftel product installed\n"
      "# on all nodes; a cluster of one or two nodes; a quorum server as the\n"
      "# tie-breaker; more than one heartbeat subnet.  The cluster must be\n"
      "# halted to change it.  TWO_NODE enables it; NONE is the default.\n"
      "# FAILOVER_OPTIMIZATION   <NONE/TWO_NODE>\n"
      "\n");
}

void clf_block_io_timeout(FILE* out) {
  put(out,
      "\n"
      "# You can use the optional CONFIGURED_IO_TIMEOUT_EXTENSION parameter \n"
      "# to increase the amount of time (in microseconds) that the cluster\n"
      "# waits for pending I/O of a failed node to cease.  It is required for\n"
      "# an extended-distance cluster that mirrors across data centers over\n"
      "# links between iFCP switches, and for clusters whose packages use NFS\n"
      "# mounts.  The default is 0; the range is 0 to (2^31)-1 [2147483647].\n"
      "\n");
}

void clf_block_ip_monitor(FILE* out) {
  put(out,
      "\n"
      "# IP Monitor Configuration Parameters.\n"
      "# The following set of three parameters can be repeated as necessary.\n"
      "# SUBNET is the subnet to be configured whether or not\n"
      "# it is monitored at IP layer.\n"
      "# IP_MONITOR is set to ON if the subnet is to be monitored at IP layer.\n"
      "# IP_MONITOR is set to OFF if the subnet is not to be monitored at IP layer.\n"
      "# POLLING_TARGET is the IP address to which polling messages are sent\n"
      "# from each network interface in the subnet; a subnet may have several.\n"
      "# Without polling targets the interfaces of the subnet poll each other.\n"
      "# By default only subnets whose gateway accepts ICMP Echo Requests are\n"
      "# monitored, with the gateway as their polling target.\n"
      "\n");
}

void clf_block_load_balancing(FILE* out) {
  put(out,
      "\n"
      "# Load Balancing feature places a package during failover, on such nodes of the\n"
      "# cluster that the load, as given by the package weights, stays balanced.\n"
      "# With load balancing only one capacity may be defined, and every node must\n"
      "# define it, either all with finite values or all as infinite.\n"
      "# Legal values for LOAD_BALANCING : OFF, ON.\n");
}

void clf_block_root_disk(FILE* out) {
  put(out,
      "\n"
      "# Root Disk Monitoring allows to monitor root disks of cluster nodes.\n"
      "# Legal values for ROOT_DISK_MONITOR : OFF, ON.\n"
      "# Default value is OFF.\n"
      "\n"
      "# ROOT_DISK_MONITOR_INTERVAL is the interval, in microseconds, at which\n"
      "# root disks are checked: between 1000000 (1 second) and 1800000000\n"
      "# (30 minutes); the default is 30000000 (30 seconds).\n"
      "\n"
      "# ROOT_DISK_MONITOR_EXCLUDE_NODES is an optional list of nodes, separated\n"
      "# by blanks, whose root disks are not monitored.  Nodes whose release\n"
      "# cannot monitor root disks are excluded automatically.\n"
      "# ROOT_DISK_MONITOR_EXCLUDE_NODES NODE1 NODE2 ...\n");
}

void clf_block_weight_default(FILE* out) {
  put(out,
      "# Optional package default weight parameters. Use WEIGHT_NAME and\n"
      "# WEIGHT_DEFAULT parameters to define a default value for this weight\n"
      "# for all packages except system multi-node packages.  A package weight\n"
      "# corresponds to the node capacity of the same name, with the same naming\n"
      "# rules; a weight means nothing on a node that does not define that\n"
      "# capacity (\"memory\" on node1 above, for instance).\n"
      "# WEIGHT_DEFAULT is a floating point value between 0 and 1000000.\n"
      "# Both are optional; the default weight is zero.  WEIGHT_DEFAULT follows\n"
      "# WEIGHT_NAME, repeated for each weight.  The default weight of\n"
      "# package_limit is always one and cannot be changed here; a package file\n"
      "# can override it.  A package overrides any default with weight_value in\n"
      "# its package configuration file.  hxdeploy fails when a weight default\n"
      "# has no capacity of the same name on any node.\n");
  fprintf(out, "# You can define a maximum of %d weight defaults\n", kWeightDefaultsMax);
  put(out,
      "# For example:\n"
      "#  WEIGHT_NAME processor\n"
      "#  WEIGHT_DEFAULT 0.1\n"
      "# WEIGHT_NAME\n"
      "# WEIGHT_DEFAULT\n");
}

void clf_block_access_policy(FILE* out) {
  put(out,
      "# Access Control Policy Parameters.\n"
      "#\n"
      "# Three entries set the access control policy for the cluster:\n"
      "# First line must be USER_NAME, second USER_HOST, and third USER_ROLE.\n"
      "# USER_NAME is ANY_USER, or at most 8 login names from the /etc/passwd\n"
      "# file of the user host, without the characters blank, '/', '\\' and '*'.\n"
      "# USER_HOST is where the user issues Hexmoor commands (for the\n"
      "# management console, its server): ANY_HEXMOOR_NODE,\n"
      "# CLUSTER_MEMBER_NODE, or a node's official host name (not an IP address\n"
      "# or a fully qualified name).\n"
      "# USER_ROLE is MONITOR (read only), PACKAGE_ADMIN (MONITOR plus the\n"
      "# administration of packages) or FULL_ADMIN (both, plus the\n"
      "# administration of the cluster).\n"
      "# Policies give no right to configure: that needs root on a cluster node.\n"
      "# Root's access cannot be limited by a policy.\n"
      "# MONITOR and FULL_ADMIN are set only in this file and apply to the whole\n"
      "# cluster.  PACKAGE_ADMIN set here applies to all packages; set in a\n"
      "# package configuration file it applies to that package.\n"
      "# From release A.11.19.00 a new configuration carries a MONITOR policy\n"
      "# by default so that management products can discover the cluster;\n"
      "# removing it is an allowed online change.\n"
      "# Conflicting or redundant policies make applying the configuration fail.\n");
  fprintf(out, "# The maximum number of access\n# policies that can be configured in the cluster is %d.\n",
          kPoliciesMax);
  put(out,
      "#\n"
      "# Example: to let the user appuser on node nodeq administer the cluster\n"
      "# and all its packages, enter:\n"
      "# USER_NAME  appuser\n"
      "# USER_HOST  nodeq\n"
      "# USER_ROLE  FULL_ADMIN\n"
      "\n");
}

void clf_block_volume_groups(FILE* out) {
  put(out,
      "\n"
      "# List of cluster aware LVM Volume Groups. These volume groups will\n"
      "# be used by package applications via the vgchange -a e command.\n"
      "# Neither CVM or VxVM Disk Groups should be used here.\n"
      "# For example: \n"
      "# VOLUME_GROUP\t\t/dev/vgdatabase\n"
      "# VOLUME_GROUP\t\t/dev/vg02\n"
      "\n");
}

void clf_block_qvirt_volume_groups(FILE* out) {
  put(out,
      "\n"
      "# List of cluster aware LVM Volume Groups used by Qvirt Guest packages.\n"
      "# These volume groups will be used by package applications via the vgchange -a s commmand.\n"
      "# Neither CVM or VxVM Disk Groups should be used here.\n"
      "# For example: \n"
      "# QVIRT_VOLUME_GROUP\t\t/dev/vgdatabase\n"
      "# QVIRT_VOLUME_GROUP\t\t/dev/vg02\n"
      "\n");
}

void print_network_failure_header(FILE* out) {
  put(out,
      "\n"
      "# Network Monitor Configuration Parameters.\n"
      "# The NETWORK_FAILURE_DETECTION parameter determines how LAN card failures are detected.\n"
      "# If set to INONLY_OR_INOUT, a LAN card will be considered down when its inbound\n"
      "# message count stops increasing or when both inbound and outbound\n"
      "# message counts stop increasing.\n"
      "# If set to INOUT, both the inbound and outbound message counts must\n"
      "# stop increasing before the card is considered down.\n"
      "\n");
}

void print_network_auto_failback(FILE* out) {
  put(out,
      "\n"
      "# NETWORK_AUTO_FAILBACK\n"
      "# When set to YES a recovery of the primary LAN interface will cause failback\n"
      "# from the standby LAN interface to the primary.\n"
      "# When set to NO a recovery of the primary LAN interface will do nothing and\n"
      "# the standby LAN interface will continue to be used until hxnetset -e lanX\n"
      "# is issued for the primary LAN interface.\n"
      "\n");
}
