// The cluster file writer: files read, written and read back give the same
// record and the same text; the exact comment blocks and placeholder lines;
// failures that must leave an old file alone; a writer other than root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_list_walk.h"
#include "config/support/clfile_fixture.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

using hmtest::ClfileRead;
using hmtest::clfile_node;

int dup_roles_allowed(cl*) { return 0; }

struct Writer : ::testing::Test {
  hmtest::ScratchRun scratch{"clfile_writer."};
  const std::string dir = scratch.dir();
  Writer() {
    hmtest::clfile_reset();
    cf_clfile_reset_notes_for_test();
    cf_clfile_set_dup_roles_for_test(dup_roles_allowed);
  }
  void SetUp() override { ASSERT_TRUE(scratch.ok()); }
  ~Writer() override {
    cf_clfile_set_dup_roles_for_test(nullptr);
    hmtest::clfile_reset();
  }
  std::string path(const char* name) const { return dir + "/" + name; }
};

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The record's release: one that writes policies but adds no default one.
void set_release(cl* c, const char* release = "A.11.18.00") {
  snprintf(c->hm_version, sizeof c->hm_version, "%s", release);
}

// The configuration map as its sorted lines: the file fixes no order of
// keys, nor of a node's addresses (the writer puts IPv4 first).
std::string config_text(cl* c) {
  size_t len = 0;
  char* text = yo_serialize(c->cluster_config, &len);
  std::string s(text != nullptr ? text : "", text != nullptr ? len : 0);
  free(text);
  std::vector<std::string> lines;
  std::stringstream in(s);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// What the file keeps of a record, beside the configuration map.
std::string record_text(cl* c) {
  std::string s = std::string(c->cluster.cluster_name) + " flags " + std::to_string(ntohl(c->cluster.flags)) + "\n";
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    s += std::string(n->node.node_name) + " " + std::to_string(ntohl(n->node.node_id)) + " lock " + n->node.first_lock_pv +
         "\n";
    for (cf_net* e : cf_each<cf_net>(n->nets)) {
      s += std::string(" ") + e->net.if_name + " id " + std::to_string(ntohl(e->net.if_id)) + " ip " +
           std::to_string(e->net.ip_addr) + " ipflags " + std::to_string(ntohl(e->net.ip_flags)) + " flags " +
           std::to_string(e->flags) + " br " + std::to_string(ntohl(e->net.br_net_id)) + "\n";
      for (cf_ip6* a : cf_each<cf_ip6>(e->ip6s)) {
        char t[64];
        s += std::string("  ") + inet_ntop(AF_INET6, a->addr, t, sizeof t) + " " + std::to_string(a->flags) + "\n";
      }
    }
    for (cf_weight* w : cf_each<cf_weight>(n->capacities)) s += std::string(" cap ") + w->name + "=" + w->value + "\n";
  }
  for (cf_weight* w : cf_each<cf_weight>(c->weight_defaults)) s += std::string("wd ") + w->name + "=" + w->value + "\n";
  for (cf_acp* a : cf_each<cf_acp>(c->acps))
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users))
      s += std::string("acp ") + a->acp.host + " " + u->user.user_name + " " + std::to_string(ntohl(u->user.role)) + " " +
           std::to_string(ntohl(u->user.group_id)) + "\n";
  for (cf_sub_net* sn : cf_each<cf_sub_net>(c->sub_nets)) {
    s += "subnet " + std::to_string(sn->subnet) + " " + std::to_string(sn->flags) + "\n";
    for (cf_polling_target* t : cf_each<cf_polling_target>(sn->polling_targets)) s += std::string(" pt ") + t->addr_text + "\n";
  }
  for (cf_sub_net6* sn : cf_each<cf_sub_net6>(c->sub_net6s))
    s += std::string("subnet6 ") + reinterpret_cast<const char*>(sn->area) + " " + std::to_string(sn->flags) + "\n";
  return s + config_text(c);
}

const std::string kHead = "CLUSTER_NAME c1\n";

struct Case {
  const char* what;
  std::string text;
};

// Done-when 6: the corpus.
TEST_F(Writer, ReadWriteReadGivesTheSameRecordAndText) {
  const Case cases[] = {
      {"two nodes, quorum server with an extension",
       kHead + "QS_HOST qs1\nQS_ADDR qs2\nQS_POLLING_INTERVAL 120000000\nQS_TIMEOUT_EXTENSION 2010000\n" +
           clfile_node("node1", 1) + clfile_node("node2", 2) + "MEMBER_TIMEOUT 14000000\nMAX_CONFIGURED_PACKAGES 300\n"},
      {"lock LUN",
       kHead + clfile_node("node1", 1) + "  CLUSTER_LOCK_LUN /dev/sdb1\n" + clfile_node("node2", 2) +
           "  CLUSTER_LOCK_LUN /dev/sdc1\nAUTO_START_TIMEOUT 900000000\nNETWORK_POLLING_INTERVAL 4000000\n"
           "CONFIGURED_IO_TIMEOUT_EXTENSION 5000000\n"},
      {"three sites with smart quorum",
       kHead + "SITE_NAME s1\nSITE_NAME s2\nSITE_NAME s3\nQS_HOST qs1\nQS_SMART_QUORUM ON\nQS_ARBITRATION_WAIT 5000000\n"
               "NODE_NAME node1\n  SITE s1\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.1\n"
               "NODE_NAME node2\n  SITE s2\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.2\n"
               "NODE_NAME node3\n  SITE s3\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 10.0.0.3\n"},
      {"IPv6 heartbeat, stationary and standby interfaces, monitored subnets",
       kHead + "QS_HOST qs1\n" +
           "NODE_NAME node1\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 2001:db8::1\n    STATIONARY_IP 10.1.0.1\n"
           "  NETWORK_INTERFACE eth1\n  NETWORK_INTERFACE eth2\n    STATIONARY_IP fec0::1\n"
           "NODE_NAME node2\n  NETWORK_INTERFACE eth0\n    HEARTBEAT_IP 2001:db8::2\n    STATIONARY_IP 10.1.0.2\n"
           "  NETWORK_INTERFACE eth1\n"
           "SUBNET 10.1.0.0\n  IP_MONITOR ON\n  POLLING_TARGET 10.1.0.254\n  POLLING_TARGET 10.1.0.253\n"
           "SUBNET 10.2.0.0\n  IP_MONITOR OFF\nSUBNET 2001:db8::\n  IP_MONITOR ON\n  POLLING_TARGET 2001:db8::fe\n"},
      {"capacities with load balancing",
       kHead + "QS_HOST qs1\nLOAD_BALANCING ON\nWEIGHT_NAME cpu\nWEIGHT_DEFAULT 0.5\n" + clfile_node("node1", 1) +
           "CAPACITY_NAME cpu\nCAPACITY_VALUE INFINITE\n" + clfile_node("node2", 2) +
           "CAPACITY_NAME cpu\nCAPACITY_VALUE infinite\n"},
      {"capacities, package_limit and a default weight",
       kHead + "QS_HOST qs1\nLOAD_BALANCING OFF\n" + clfile_node("node1", 1) + "CAPACITY_NAME package_limit\n"
               "CAPACITY_VALUE 4\n" + clfile_node("node2", 2) + "CAPACITY_NAME package_limit\nCAPACITY_VALUE 0.125\n"},
      {"policies",
       kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2) +
           "USER_NAME alice bob\nUSER_HOST node1\nUSER_ROLE monitor\n"
           "USER_NAME carol\nUSER_HOST node1\nUSER_ROLE full_admin\n"
           "USER_NAME ANY_USER\nUSER_HOST CLUSTER_MEMBER_NODE\nUSER_ROLE package_admin\n"
           // The longest host a policy keeps.
           "USER_NAME dave\nUSER_HOST " + std::string(63, 'h') + "\nUSER_ROLE monitor\n"},
      {"root disk monitor",
       kHead + "QS_HOST qs1\nHOSTNAME_ADDRESS_FAMILY IPV4\n" + clfile_node("node1", 1) + clfile_node("node2", 2) +
           clfile_node("node3", 3) +
           "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_INTERVAL 45000000\nROOT_DISK_MONITOR_EXCLUDE_NODES node2 node3\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ClfileRead first;
    hmtest::clfile_read(first, k.text);
    ASSERT_EQ(first.rc, 0) << first.log;
    set_release(first.c);
    std::string one = path("one"), two = path("two");
    ASSERT_EQ(cf_write_cluster_file(one.c_str(), first.c, 0, nullptr), 0);
    std::string text = slurp(one);
    ClfileRead again;
    hmtest::clfile_read(again, text);
    ASSERT_EQ(again.rc, 0) << again.log << text;
    set_release(again.c);
    EXPECT_EQ(record_text(again.c), record_text(first.c));
    ASSERT_EQ(cf_write_cluster_file(two.c_str(), again.c, 0, nullptr), 0);
    EXPECT_EQ(slurp(two), text);
  }
}

std::string write_text(cl* c, const std::string& at, int local_probe = 0) {
  EXPECT_EQ(cf_write_cluster_file(at.c_str(), c, local_probe, nullptr), 0);
  return slurp(at);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Values that must come out exactly: rounded times, the quorum server,
// placeholders, infinite capacities.
TEST_F(Writer, ValuesAndPlaceholders) {
  {
    ClfileRead r;
    hmtest::clfile_read(r, kHead + "QS_HOST qs1\nQS_ADDR qs2\nQS_TIMEOUT_EXTENSION 2010000\nLOAD_BALANCING ON\n" +
                               clfile_node("node1", 1) + "CAPACITY_NAME mem\nCAPACITY_VALUE infinite\n" +
                               clfile_node("node2", 2) + "CAPACITY_NAME mem\nCAPACITY_VALUE infinite\n"
                               "ROOT_DISK_MONITOR ON\nROOT_DISK_MONITOR_INTERVAL 45000000\n");
    ASSERT_EQ(r.rc, 0) << r.log;
    std::string t = write_text(r.c, path("f"));
    for (const char* part : {"QS_HOST\t\t\tqs1\nQS_ADDR\t\t\t192.0.2.51\nQS_POLLING_INTERVAL\t300000000\n"
                             "QS_TIMEOUT_EXTENSION\t2010000\n",
                             "  CAPACITY_NAME \tmem\n  CAPACITY_VALUE \tinfinite\n",
                             "ROOT_DISK_MONITOR\t\tON\nROOT_DISK_MONITOR_INTERVAL\t45000000\n"
                             "#ROOT_DISK_MONITOR_EXCLUDE_NODES\n",
                             "\nNODE_NAME\t\tnode1\n", "  NETWORK_INTERFACE\teth0\n    HEARTBEAT_IP\t10.0.0.1\n",
                             "#  CLUSTER_LOCK_LUN\t\n", "LOAD_BALANCING\t\tON\n", "CLUSTER_NAME\t\tc1\n\n\n\n"})
      EXPECT_TRUE(has(t, part)) << part;
    // No release text: no policy section at all.
    EXPECT_FALSE(has(t, "USER_NAME"));
  }
  {
    // Two nodes without any lock: the quorum-server placeholder, which the
    // reader refuses until it is filled in.
    ClfileRead r;
    hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2));
    ASSERT_EQ(r.rc, 0) << r.log;
    r.c->cluster.flags = 0;
    std::string t = write_text(r.c, path("f"));
    EXPECT_TRUE(has(t, "\n# Warning: Neither a quorum server nor a lock lun was specified.\n"
                       "# A Quorum Server or a lock lun is required for clusters of only two nodes.\nQS_HOST\t\t\n"));
    EXPECT_FALSE(has(t, "QS_POLLING_INTERVAL\t"));
  }
  {
    // A node without capacities gets the commented placeholders; an
    // interface whose address is neither heartbeat nor stationary (its
    // subnet known and unmarked) is left out.
    ClfileRead r;
    hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + "  NETWORK_INTERFACE eth1\n"
                               "    STATIONARY_IP 10.9.0.1\n" + clfile_node("node2", 2));
    ASSERT_EQ(r.rc, 0) << r.log;
    auto* sub = static_cast<cf_sub_net*>(cl_list_add(&r.c->sub_nets, sizeof(cf_sub_net)));
    sub->subnet = 0x0a090000;
    cf_node* n1 = *cf_each<cf_node>(r.c->nodes).begin();
    cf_net* eth1 = reinterpret_cast<cf_net*>(n1->nets.first->next);
    eth1->net.subnet = htonl(0x0a090000);
    std::string t = write_text(r.c, path("f"));
    EXPECT_FALSE(has(t, "NETWORK_INTERFACE\teth1")) << t;
    EXPECT_TRUE(has(t, "#  CAPACITY_NAME\n#  CAPACITY_VALUE\n"));
    sub->flags = CF_SUB_NET_STATIONARY;
    t = write_text(r.c, path("f"));
    EXPECT_TRUE(has(t, "  NETWORK_INTERFACE\teth1\n    STATIONARY_IP\t10.9.0.1\n")) << t;
  }
}

// The exact blocks, and the default policy of a node in no cluster.
TEST_F(Writer, ExactBlocksAndTheDefaultPolicy) {
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2) +
                             "USER_NAME alice\nUSER_HOST node1\nUSER_ROLE package_admin\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  set_release(r.c, "A.12.20.00");
  std::string t = write_text(r.c, path("f"));
  const std::string banner =
      "# **********************************************************************\n"
      "# ********* HIGH AVAILABILITY CLUSTER CONFIGURATION FILE ***************\n"
      "# ***** For complete details about cluster parameters and how to *******\n"
      "# ***** set them, consult the Hexmoor manual. *********************\n"
      "# **********************************************************************\n"
      "\n# Enter a name for this cluster.  This name will be used to identify the\n"
      "# cluster when viewing or manipulating it.\n\nCLUSTER_NAME\t\tc1\n\n\n\n"
      "# Definition of cluster sites.\n#\n"
      "# SITE_NAME entries define a site to which a NODE_NAME may be subsequently\n"
      "# assigned using the SITE attribute.\n\n# SITE_NAME\t\t\n\n";
  EXPECT_EQ(t.substr(0, banner.size()), banner);
  EXPECT_TRUE(has(t, "\n\n# Configuration/Reconfiguration Timing Parameters (microseconds).\n\n"
                     "# AUTO_START_TIMEOUT\t600000000\n# NETWORK_POLLING_INTERVAL\t2000000\n"));
  EXPECT_TRUE(has(t, "# Package Configuration Parameters.\n"
                     "# Enter the maximum number of packages which will be configured in the cluster.\n"
                     "# You can not add packages beyond this limit.\n# This parameter is required.\n"
                     "# MAX_CONFIGURED_PACKAGES\t\t300\n\n"));
  // The configured set, then the default one (single tabs).
  EXPECT_TRUE(has(t, "USER_NAME\t\talice \nUSER_HOST\t\tnode1\nUSER_ROLE\t\tpackage_admin\n\n"
                     "USER_NAME\tANY_USER\nUSER_HOST\tANY_HEXMOOR_NODE\nUSER_ROLE\tMONITOR\n\n"))
      << t;
  // A Linux-like cluster: no lock-disk paragraph, no volume groups.
  EXPECT_FALSE(has(t, "# Lock Disk Parameters."));
  EXPECT_FALSE(has(t, "VOLUME_GROUP"));
  EXPECT_TRUE(has(t, "#          the lock LUN\n#          the quorom server\n"));
}

// Interface commentary by bridged net, in both probe forms.
TEST_F(Writer, InterfaceNotesByBridgedNet) {
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + "  NETWORK_INTERFACE eth1\n" +
                             clfile_node("node2", 2));
  ASSERT_EQ(r.rc, 0) << r.log;
  std::string t = write_text(r.c, path("f"));
  EXPECT_TRUE(has(t, "# Primary Network Interfaces on Bridged Net 1: eth0.\n"
                     "#   Warning: There are no standby network interfaces on bridged net 1.\n"
                     "# There are no primary network interfaces on bridged net 2.\n"))
      << t;
  t = write_text(r.c, path("f"), 1);
  EXPECT_TRUE(has(t, "# Warning: There are no standby network interfaces for eth0.\n"
                     "# There are no primary network interfaces for eth1.\n"))
      << t;
}

// A bridged network is written when it holds a configured interface,
// whoever marked it: the reader, the database loader or discovery's
// selection (its user bit) all set the one bit the writer reads; a
// network discovery found only on new interfaces is not written.
TEST_F(Writer, BridgedNetworksMarkedByTheLoaderOrDiscoveryAreWritten) {
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2));
  ASSERT_EQ(r.rc, 0) << r.log;
  const std::string eth0 = "  NETWORK_INTERFACE\teth0\n    HEARTBEAT_IP\t10.0.0.1\n";
  for (uint32_t mark : {uint32_t(CF_BR_NET_LOADED), uint32_t(CF_BR_NET_USER_SPECIFIED), uint32_t(0x1)}) {
    for (cf_br_net* b : cf_each<cf_br_net>(r.c->br_nets)) b->flags = mark;
    EXPECT_TRUE(has(write_text(r.c, path("f")), eth0)) << mark;
  }
  for (cf_br_net* b : cf_each<cf_br_net>(r.c->br_nets)) b->flags = 0x2;  // every member new
  EXPECT_FALSE(has(write_text(r.c, path("f")), eth0));
}

// A record loaded from the stored configuration has its bridged nets
// marked by the loader only: its interfaces are written all the same, and
// the file reads back.
TEST_F(Writer, LoadedBridgedNetsKeepTheirInterfaces) {
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2));
  ASSERT_EQ(r.rc, 0) << r.log;
  for (cf_br_net* b : cf_each<cf_br_net>(r.c->br_nets)) b->flags = CF_BR_NET_LOADED;
  const std::string t = write_text(r.c, path("f"));
  EXPECT_EQ(hmtest::count_of(t, "\n  NETWORK_INTERFACE\teth0\n"), 2u) << t;
  ClfileRead back;
  hmtest::clfile_read(back, t);
  EXPECT_EQ(back.rc, 0) << back.log;
}

// Failures: the invalid policy ends the file (-1, an old file stays), a
// device that cannot take the text, a directory that does not exist.
TEST_F(Writer, FailuresLeaveAnOldFile) {
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node("node1", 1) + clfile_node("node2", 2) +
                             "USER_NAME alice\nUSER_HOST node1\nUSER_ROLE monitor\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  set_release(r.c);
  std::string old = path("old");
  {
    std::ofstream(old) << "kept\n";
  }
  EXPECT_EQ(cf_write_cluster_file("/dev/full", r.c, 0, nullptr), -1);
  EXPECT_EQ(cf_write_cluster_file(path("no/such/dir").c_str(), r.c, 0, nullptr), -1);
  cf_acp* a = *cf_each<cf_acp>(r.c->acps).begin();
  cf_acp_user* u = *cf_each<cf_acp_user>(a->users).begin();
  u->user.role = htonl(99);
  EXPECT_EQ(cf_write_cluster_file(old.c_str(), r.c, 0, nullptr), -1);
  EXPECT_EQ(slurp(old), "kept\n");
  // Standard output goes on to the end and still says -1.
  testing::internal::CaptureStdout();
  int rc = cf_write_cluster_file(nullptr, r.c, 0, nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(has(out, "USER_HOST\t\tnode1\nError: Invalid role specif" "ication.\n"));
  EXPECT_EQ(fcntl(STDOUT_FILENO, F_GETFD), 0) << "standard output stays open";
  // Nothing was left beside the old file.
  EXPECT_EQ(system(("test $(ls " + dir + " | wc -l) -eq 1").c_str()), 0);
}

// A writer that is not root writes only its own host's policies that name
// it or ANY_USER, and the record it was given keeps all of them.
TEST_F(Writer, NonRootWriterSeesOnlyItsPolicies) {
  passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  char host[256];
  ASSERT_EQ(hm_gethostname(host, sizeof host), 0);
  std::string h = host;
  ClfileRead r;
  hmtest::clfile_read(r, kHead + "QS_HOST qs1\n" + clfile_node(h, 1) + clfile_node("node2", 2) +
                             "USER_NAME nobody\nUSER_HOST " + h + "\nUSER_ROLE monitor\n"
                             "USER_NAME alice\nUSER_HOST " + h + "\nUSER_ROLE full_admin\n"
                             "USER_NAME nobody\nUSER_HOST node2\nUSER_ROLE monitor\n");
  ASSERT_EQ(r.rc, 0) << r.log;
  set_release(r.c);
  ASSERT_EQ(chmod(dir.c_str(), 0777), 0);
  std::string out = path("mine");
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(3);
    hm_load_pw_funcs();  // as a program does at start-up
    _exit(cf_write_cluster_file(out.c_str(), r.c, 0, nullptr) == 0 ? 0 : 4);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::string t = slurp(out);
  EXPECT_TRUE(has(t, "USER_NAME\t\tnobody \nUSER_HOST\t\t" + h + "\nUSER_ROLE\t\tmonitor\n")) << t;
  EXPECT_FALSE(has(t, "alice"));
  EXPECT_FALSE(has(t, "USER_HOST\t\tnode2"));
  int users = 0;
  for (cf_acp* a : cf_each<cf_acp>(r.c->acps)) users += static_cast<int>(a->users.count);
  EXPECT_EQ(users, 3);
}

}  // namespace
