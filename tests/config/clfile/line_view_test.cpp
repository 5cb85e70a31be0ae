// The cluster and node views of the line format: golden text of a 2-node
// cluster read from a cluster file under each option flag (with a package
// added: its objects after the nodes), the cluster
// keys and their conditions, node identity, release, interface and subnet
// lines on small hand-built records, the policies a caller other than
// root sees, and the volume-group and group-membership views.
#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "cmdutils/cf_gms.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_storage.h"
#include "config/model/cf_yo_view.h"
#include "config/support/cf_fixture.h"
#include "config/support/clfile_fixture.h"
#include "support/as_nobody.h"
#include "support/text.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/msg/hm_net.h"
#include "utils/linux/hm_sys.h"
#include "utils/core/yo.h"

namespace {

int no_dup_roles(cl*) { return 0; }

std::string lines(void (*write)(cl_var_buf*, void*), void* arg) {
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  write(&vb, arg);
  const char* s = cl_get_var_buf_str(&vb);
  std::string t = s != nullptr ? s : "";
  cl_free_var_buf(&vb);
  return t;
}

std::string view(cl* c, int flags) {
  struct args {
    cl* c;
    int flags;
  } a{c, flags};
  return lines([](cl_var_buf* vb, void* p) {
    auto* x = static_cast<args*>(p);
    cf_cl_to_lines(x->c, x->flags, vb);
  }, &a);
}

std::string node_view(cl* c, cf_node* n, int flags, const char* prefix = nullptr) {
  struct args {
    cl* c;
    cf_node* n;
    int flags;
    const char* prefix;
  } a{c, n, flags, prefix};
  return lines([](cl_var_buf* vb, void* p) {
    auto* x = static_cast<args*>(p);
    cf_node_to_lines(x->c, x->n, x->flags, x->prefix, vb);
  }, &a);
}

using hmtest::under;

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the 2-node cluster read from a file --------------------------------

const std::string kFile =
    "CLUSTER_NAME c1\nQS_HOST qs1\nQS_TIMEOUT_EXTENSION 2010000\nMEMBER_TIMEOUT 14000000\n" +
    hmtest::clfile_node("node1", 1) + hmtest::clfile_node("node2", 2) +
    "USER_NAME alice\nUSER_HOST node1\nUSER_ROLE package_admin\n";

const std::string kClusterHead = "name=c1\nid=1\nstatus=?\nstate=stable\n";
const std::string kClusterConfig =
    "member_timeout=14000000\nio_timeout_extension=0\nconfigured_io_timeout_extension=0\n"
    "auto_start_timeout=0\nnetwork_polling_interval=0\nroot_disk_monitor=off\n"
    "max_reformation_duration=18\nmax_configured_packages=0\n";

std::string brief_node(int n) {
  std::string p = "node:node" + std::to_string(n) + "|";
  return p + "name=node" + std::to_string(n) + "\n" + p + "id=" + std::to_string(n) + "\n" + p + "node_pr_key=1000" +
         std::to_string(n) + "\n";
}

// A node as the file gives it: no release known, one interface whose
// address carries heartbeats, before any network query (no netmask).
// virt: the record's virtualisation line, as a discovery's proposed cluster
// (no packages, nothing else) gets it.
std::string full_node(int n, bool virt = false) {
  std::string p = "node:node" + std::to_string(n) + "|";
  std::string i = p + "interface:eth0|";
  std::string a = i + "ip_address:10.0.0." + std::to_string(n) + "|";
  return brief_node(n) + (virt ? p + "virt_tech=none\n" : "") + p + "hm_version=unknown\n" + i + "name=eth0\n" + i + "id=1\n" + i + "mac_address=\n" + i +
         "ppa=0\n" + i + "bridged_net=1\n" + i + "mac_type=Unknown\n" + a + "name=10.0.0." + std::to_string(n) +
         "\n" + a + "netmask=0.0.0.0\n" + a + "subnet=0.0.0.0\n" + a + "heartbeat=true\n";
}

const std::string kTail =
    "quorum_server:qs1|name=qs1\nquorum_server:qs1|polling_interval=300000000\n"
    "quorum_server:qs1|timeout_extension=2010000\nquorum_server:qs1|ip_address:192.0.2.50|name=192.0.2.50\n"
    "authorized_host:node1|name=node1\nauthorized_host:node1|user:alice|name=alice\n"
    "authorized_host:node1|user:alice|role=package_admin\n";

class ReadCluster : public ::testing::Test {
 protected:
  hmtest::ClfileRead r;
  void SetUp() override {
    hmtest::clfile_reset();
    cf_clfile_set_dup_roles_for_test(no_dup_roles);
    hmtest::clfile_read(r, kFile);
    cf_clfile_set_dup_roles_for_test(nullptr);
    ASSERT_EQ(r.rc, 0) << r.log;
  }
  void TearDown() override { hmtest::clfile_reset(); }
};

TEST_F(ReadCluster, ViewUnderEachFlag) {
  const std::string whole = kClusterHead + kClusterConfig + full_node(1) + full_node(2) + kTail;
  const std::string detail_node1 = brief_node(1) + "node:node1|virt_tech=none\nnode:node1|hm_version=unknown\n";
  const std::string detail_node2 = brief_node(2) + "node:node2|virt_tech=none\nnode:node2|hm_version=unknown\n";
  struct Row {
    const char* what;
    int flags;
    std::string expected;
  } rows[] = {
      {"no flags: cluster keys without a segment, nodes under node:", 0, whole},
      {"prefix: every line under the cluster's segment", CF_LINES_PREFIX, under("cluster:c1|", whole)},
      {"no packages alone: the nodes of a proposed cluster", CF_LINES_NO_PACKAGES,
       kClusterHead + kClusterConfig + full_node(1, true) + full_node(2, true) + kTail},
      {"cluster only: stops after the sites", CF_LINES_CLUSTER_ONLY, kClusterHead + kClusterConfig},
      {"cluster only and brief", CF_LINES_CLUSTER_ONLY | CF_LINES_BRIEF, kClusterHead},
      {"brief: no configuration, locks or policies", CF_LINES_BRIEF, kClusterHead + brief_node(1) + brief_node(2)},
      {"brief with node detail", CF_LINES_BRIEF | CF_LINES_NODE_DETAIL, kClusterHead + detail_node1 + detail_node2},
  };
  for (const Row& row : rows) EXPECT_EQ(view(r.c, row.flags), row.expected) << row.what;
  // The first line of a prefixed view names the cluster.
  EXPECT_EQ(view(r.c, CF_LINES_PREFIX).rfind("cluster:c1|name=c1\n", 0), 0u);
}

// The packages follow the nodes, each under its own segment whatever the
// flags; a view without packages, or of the cluster only, has none.
TEST_F(ReadCluster, PackagesFollowTheNodes) {
  pkg* p = fx::add_pkg(r.c, 1, "pkg1", BCONFIG_PKG_AUTO_RUN);
  fx::add_pkg_node(p, 1, 1);
  fx::add_pkg_node(p, 2, 2);
  const std::string nodes_brief =
      "node:node1|name=node1\nnode:node1|type=Primary\nnode:node1|order=1\n"
      "node:node2|name=node2\nnode:node2|type=Alternate\nnode:node2|order=2\n";
  const std::string package_brief = under("package:pkg1|", "name=pkg1\nstyle=legacy\ntype=failover\n" + nodes_brief);
  const std::string package = package_brief +
      under("package:pkg1|",
            "id=1\ninitial_autorun=enabled\nfailover_policy=configured_node\nfailback_policy=manual\n"
            "failfast=disabled\nrun_script=\nrun_script_timeout=no_timeout\nhalt_script=\n"
            "halt_script_timeout=no_timeout\npriority=no_priority\nsuccessor_halt_timeout=0\n");
  const std::string head = kClusterHead + kClusterConfig + full_node(1) + full_node(2);
  struct Row {
    const char* what;
    int flags;
    std::string expected;
  } rows[] = {
      {"no flags", 0, head + package + kTail},
      {"prefix: the package segment after the cluster's", CF_LINES_PREFIX,
       under("cluster:c1|", head) + under("cluster:c1|", package) + under("cluster:c1|", kTail)},
      {"no packages", CF_LINES_NO_PACKAGES,
       kClusterHead + kClusterConfig + full_node(1, true) + full_node(2, true) + kTail},
      {"cluster only", CF_LINES_CLUSTER_ONLY, kClusterHead + kClusterConfig},
      {"brief: the view ends with the brief packages", CF_LINES_BRIEF,
       kClusterHead + brief_node(1) + brief_node(2) + package_brief},
  };
  for (const Row& row : rows) EXPECT_EQ(view(r.c, row.flags), row.expected) << row.what;

  // The view finds a depended-on package by its id, as the package writer
  // alone does; a dependency on no package has no condition.
  pkg* q = fx::add_pkg(r.c, 2, "pkg2");
  fx::add_dep(q, "d1", 1);
  fx::add_dep(q, "d2", 7);
  std::string v = view(r.c, 0);
  EXPECT_TRUE(has(v, "package:pkg2|dependency:d1|location=?\npackage:pkg2|dependency:d1|condition=pkg1 = up\n"
                     "package:pkg2|dependency:d2|name=d2\n")) << v;
  EXPECT_FALSE(has(v, "dependency:d2|condition")) << v;
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  cf_package_to_lines(r.c, q, nullptr, CF_LINES_PREFIX, nullptr, &vb, nullptr);
  std::string alone = cl_get_var_buf_str(&vb);
  cl_free_var_buf(&vb);
  EXPECT_TRUE(has(v, alone + kTail)) << alone;
}

TEST_F(ReadCluster, LocksQuorumServerCoordinatorAndName) {
  // A lock LUN: no quorum_server object although one is configured.
  r.c->cluster.flags = htonl(BCONFIG_CL_LOCK_LUN);
  std::string lun = view(r.c, 0);
  EXPECT_FALSE(has(lun, "quorum_server:")) << lun;
  EXPECT_TRUE(has(lun, "cluster_lock|node:node1|lun=\n")) << lun;

  // The second lock bit alone: both volume-group blocks, and the server.
  r.c->cluster.flags = htonl(BCONFIG_CL_SECOND_LOCK_VG);
  std::string two = view(r.c, 0);
  EXPECT_TRUE(has(two, "quorum_server:qs1|name=qs1\nquorum_server:qs1|polling_interval=300000000\n")) << two;
  EXPECT_TRUE(has(two, "\nfirst_cluster_lock|volume_group=\nfirst_cluster_lock|node:node1|physical_volume=\n")) << two;
  EXPECT_TRUE(has(two, "\nsecond_cluster_lock|volume_group=\nsecond_cluster_lock|node:node1|physical_volume=\n"))
      << two;

  // One quorum-server address down and one up for node1, both down for
  // node2, as the status view summarises them.
  cf_qs* qs = *cf_each<cf_qs>(r.c->qs).begin();
  auto* a1 = reinterpret_cast<qsip*>(qs->addrs.first);
  auto* a2 = cf_append<qsip>(qs->addrs);
  a2->addr_text = hm_strdup("192.0.2.51");
  for (qsip* q : {a1, a2}) {
    if (q->nodes == nullptr) q->nodes = yo_list_create();
    for (const char* node : {"node1", "node2"}) {
      yo* m = yo_list_create_map(q->nodes);
      yo_set_string(m, "name", node);
      bool up = q == a2 && strcmp(node, "node1") == 0;
      yo_set_string(m, "status", up ? "up" : "down");
      yo_set_string(m, "state", up ? "running" : "down");
    }
  }
  // A running cluster: summary and coordinator lines with status.
  r.c->flags = CF_CL_UP | CF_CL_SUMMARY_OK;
  r.c->coordinator_id = 2;
  r.c->incarnation = 7;
  std::string st = view(r.c, CF_LINES_STATUS);
  EXPECT_EQ(st.rfind(
                "name=c1\nid=1\nstatus=up\nstate=stable\nsummary=ok\ncoordinator=node2\nincarnation=7\n"
                "member_timeout=14000000\n",
                0),
            0u)
      << st;
  const std::string q = "quorum_server:qs1|";
  EXPECT_TRUE(has(st, q + "timeout_extension=2010000\n" + q + "node:node1|status=up\n" + q +
                          "node:node1|state=running\n" + q + "node:node2|status=down\n" + q + "node:node2|state=down\n"))
      << st;
  // A coordinator id naming no node writes no coordinator line.
  r.c->coordinator_id = 9;
  EXPECT_FALSE(has(view(r.c, CF_LINES_STATUS), "coordinator="));

  // An empty cluster name: no name line, the id line still.
  r.c->cluster.cluster_name[0] = '\0';
  EXPECT_EQ(view(r.c, CF_LINES_CLUSTER_ONLY | CF_LINES_BRIEF), "id=1\nstatus=up\nstate=stable\n");
}

// The end of a view: volume groups, virtual-machine volume groups, and the
// internal elements only with CF_LINES_INTERNAL, without the cluster's
// segment.
TEST_F(ReadCluster, VolumeGroupsAndInternalElementsEndTheView) {
  yo* map = r.c->cluster_config;
  yo_set_string(yo_list_create_map(yo_map_create_list(map, "qvirt_volume_groups")), "name", "/dev/vgq");
  yo* internal = yo_list_create_map(yo_map_create_list(map, "hm_internal_elements"));
  yo_set_string(internal, "name", "trace");
  yo_set_string(internal, "value", "3");
  auto* vg = cf_append<cf_cl_vg>(r.c->cl_vgs);
  snprintf(vg->vg_id, sizeof vg->vg_id, "VG9");
  snprintf(vg->name, sizeof vg->name, "/dev/vg09");
  const std::string tail =
      "cluster:c1|authorized_host:node1|user:alice|role=package_admin\n"
      "cluster:c1|volume_group:VG9|id=VG9\ncluster:c1|volume_group:VG9|name=/dev/vg09\n"
      "cluster:c1|qvirt_volume_group:/dev/vgq|name=/dev/vgq\n";
  std::string t = view(r.c, CF_LINES_PREFIX | CF_LINES_INTERNAL);
  ASSERT_GE(t.size(), tail.size());
  EXPECT_EQ(t.substr(t.find("cluster:c1|authorized_host:node1|user:alice|role=")),
            tail + "hm_internal:trace|name=trace\nhm_internal:trace|value=3\n");
  t = view(r.c, CF_LINES_PREFIX);
  EXPECT_EQ(t.substr(t.find("cluster:c1|authorized_host:node1|user:alice|role=")), tail);
  // A brief view ends after the nodes whatever the flags.
  EXPECT_FALSE(has(view(r.c, CF_LINES_BRIEF | CF_LINES_INTERNAL), "hm_internal"));
}

// Cluster keys that follow the configuration map, the protocol and the OS.
TEST_F(ReadCluster, ClusterKeysByMapProtocolAndOs) {
  yo* map = r.c->cluster_config;
  const int brief_off = CF_LINES_CLUSTER_ONLY;
  struct Row {
    const char* family;  // hostname_address_family in the map
    const char* line;    // the line expected, or null for none
  } rows[] = {{"IPV4", "hostname_address_family=ipv4\n"},
              {"IPV6", "hostname_address_family=ipv6\n"},
              {"ANY", "hostname_address_family=any\n"},
              {"BOTH", nullptr}};  // (none in the map: the golden view)
  for (const Row& row : rows) {
    yo_set_string(map, "hostname_address_family", row.family);
    std::string t = view(r.c, brief_off);
    if (row.line != nullptr)
      EXPECT_TRUE(has(t, std::string("root_disk_monitor=off\n") + row.line + "max_reformation_duration=18\n"))
          << row.family << "\n" << t;
    else
      EXPECT_FALSE(has(t, "hostname_address_family")) << row.family << "\n" << t;
  }

  // Seconds of the map rounded to the microsecond.
  yo_set_string(map, "root_disk_monitor", "true");
  yo_set_string(map, "root_disk_monitor_interval", "2.010000000");
  yo_set_string(map, "load_balancing", "true");
  yo_set_string(map, "cluster_pr_mode", "pr_mode");
  std::string t = view(r.c, brief_off);
  EXPECT_TRUE(has(t, "network_polling_interval=0\nload_balancing=on\nroot_disk_monitor=on\n"
                     "root_disk_monitor_interval=2010000\n"))
      << t;
  EXPECT_TRUE(has(t, "max_configured_packages=0\ncluster_pr_mode=pr_mode\n")) << t;

  // Linux nodes: no keys of other operating systems; another OS gets them.
  cf_node* n1 = *cf_each<cf_node>(r.c->nodes).begin();
  snprintf(n1->os_release, sizeof n1->os_release, "Linux");
  EXPECT_FALSE(has(view(r.c, brief_off), "network_failure_detection"));
  snprintf(n1->os_release, sizeof n1->os_release, "B.11.31");
  r.c->cluster.flags = htonl(BCONFIG_CL_NET_AUTO_FAILBACK_OFF);
  yo_set_string(map, "cfs_online_timeout_changes", "TRUE");
  t = view(r.c, brief_off);
  EXPECT_TRUE(has(t, "root_disk_monitor_interval=2010000\nnetwork_failure_detection=inout\n"
                     "network_auto_failback=no\n"))
      << t;
  EXPECT_TRUE(has(t, "\ncfs_online_timeout_changes=true\nmax_configured_packages=0\n")) << t;
  // ... and the MAC type by hardware type, hardware path and nmid.
  EXPECT_TRUE(has(view(r.c, 0), "node:node1|interface:eth0|mac_type=Ethernet\n"
                                "node:node1|interface:eth0|hardware_path=\nnode:node1|interface:eth0|nmid=0\n"));

  // The older protocol: heartbeat interval and node timeout in place of the
  // member timeout, and always ipv4.
  r.c->cluster.membership_version = htonl(3);
  r.c->cluster.heartbeat_interval = htonl(1000000);
  r.c->cluster.node_timeout = htonl(2000000);
  t = view(r.c, brief_off);
  EXPECT_TRUE(has(t, "state=stable\nheartbeat_interval=1000000\nnode_timeout=2000000\nio_timeout_extension=0\n")) << t;
  EXPECT_FALSE(has(t, "member_timeout"));
  EXPECT_TRUE(has(t, "hostname_address_family=ipv4\n")) << t;
}

// Done-when 5: a caller other than root sees only the policies of its own
// host that name it or ANY_USER; the record it passed keeps every policy.
TEST_F(ReadCluster, CallerOtherThanRootSeesOnlyItsPolicies) {
  char host[256];
  ASSERT_EQ(hm_gethostname(host, sizeof host), 0);
  // Policies: nobody and alice on this host, ANY_USER on this host, nobody
  // on another host.
  cf_acp* mine = fx::add_acp(&r.c->acps, host);
  fx::add_acp_user(mine, "nobody", CF_ROLE_MONITOR, 1);
  fx::add_acp_user(mine, "carol", CF_ROLE_FULL_ADMIN, 1);
  fx::add_acp_user(fx::add_acp(&r.c->acps, host), "ANY_USER", CF_ROLE_MONITOR, 2);
  fx::add_acp_user(fx::add_acp(&r.c->acps, "elsewhere"), "nobody", CF_ROLE_MONITOR, 3);
  auto users = [](cl* c) {
    int n = 0;
    for (cf_acp* a : cf_each<cf_acp>(c->acps)) n += static_cast<int>(a->users.count);
    return n;
  };
  ASSERT_EQ(users(r.c), 5);

  std::string got;
  ASSERT_TRUE(hmtest::output_as_nobody(
      [&] { return view(r.c, 0) + "users left=" + std::to_string(users(r.c)) + "\n"; }, &got));
  std::string h = std::string("authorized_host:") + host + "|";
  std::string policies = got.substr(got.find("authorized_host:"));
  EXPECT_EQ(policies, h + "name=" + host + "\n" + h + "user:nobody|name=nobody\n" + h + "user:nobody|role=monitor\n" +
                          h + "name=" + host + "\n" + h + "user:ANY_USER|name=ANY_USER\n" + h +
                          "user:ANY_USER|role=monitor\nusers left=5\n");
  // Root sees every policy and every user, and the record is unchanged.
  std::string all = view(r.c, 0);
  EXPECT_TRUE(has(all, "authorized_host:node1|user:alice|role=package_admin\n"));
  EXPECT_TRUE(has(all, h + "user:carol|role=full_admin\n"));
  EXPECT_TRUE(has(all, "authorized_host:elsewhere|user:nobody|name=nobody\n"));
  EXPECT_EQ(users(r.c), 5);
}

// ---- nodes on hand-built records ------------------------------------------

struct NodeRecord {
  cl* c = fx::new_cluster(5, "c5");
  cf_node* n = fx::add_node(c, 3, "node3");
  NodeRecord() {
    c->cluster_config = yo_map_create();
    c->cluster.membership_version = htonl(4);
  }
  ~NodeRecord() { fx::free_cluster(c); }
  void release() {
    snprintf(n->hm_version, sizeof n->hm_version, "A.12.00.00");
    snprintf(n->hm_patch, sizeof n->hm_patch, "PHSS_1");
    snprintf(n->os_release, sizeof n->os_release, "Linux");
    snprintf(n->distribution, sizeof n->distribution, "Debian");
    snprintf(n->distribution_release, sizeof n->distribution_release, "12");
    snprintf(n->distribution_description, sizeof n->distribution_description, "Debian GNU/Linux 12");
    snprintf(n->arch, sizeof n->arch, "x86_64");
    n->boot_time = 1700000000;
  }
};

TEST(LineNode, IdentityAndReleaseLines) {
  NodeRecord r;
  // Without the prefix flag the node's lines carry no path; the
  // reservation key is cluster 5, node 3.
  EXPECT_EQ(node_view(r.c, r.n, CF_LINES_BRIEF), "name=node3\nid=3\nnode_pr_key=50003\n");
  EXPECT_EQ(node_view(r.c, r.n, CF_LINES_BRIEF | CF_LINES_PREFIX, "cluster:c5|"),
            "cluster:c5|node:node3|name=node3\ncluster:c5|node:node3|id=3\ncluster:c5|node:node3|node_pr_key=50003\n");
  // An empty release: hm_version unknown and no release lines.
  EXPECT_EQ(node_view(r.c, r.n, 0), "name=node3\nid=3\nnode_pr_key=50003\nhm_version=unknown\n");

  // A proposed cluster of a discovery (flags 0x28) with a member entry
  // that names its own virtualisation: two virt_tech lines.
  yo* m = yo_list_create_map(yo_map_create_list(r.c->cluster_config, "members"));
  yo_set_string(m, "name", "node3");
  yo_set_string(m, "node_vmtype", "kvm");
  yo_set_string(m, "node_uuid", "u-3");
  yo_set_int(m, "siteid", 2);
  r.n->flags = CF_NODE_VM;
  snprintf(r.n->virtualization, sizeof r.n->virtualization, "vmware");
  const std::string p = "node:node3|";
  EXPECT_EQ(node_view(r.c, r.n, CF_LINES_PREFIX | CF_LINES_NO_PACKAGES),
            p + "name=node3\n" + p + "id=3\n" + p + "node_pr_key=50003\n" + p + "siteid=2\n" + p +
                "virt_tech=vmware\n" + p + "virt_tech=kvm\n" + p + "uuid=u-3\n" + p + "hm_version=unknown\n");

  // A known release with status; the root disk monitor excludes the node.
  r.release();
  r.n->flags = CF_NODE_UP | CF_NODE_DOVRAK | CF_NODE_SUMMARY_OK;
  r.n->initial_incarnation = 4;
  yo_set_string(r.c->cluster_config, "root_disk_monitor", "true");
  yo_set_string(yo_list_create_map(yo_map_create_list(r.c->cluster_config, "root_disk_monitor_exclude_nodes")),
                "name", "node3");
  EXPECT_EQ(node_view(r.c, r.n, CF_LINES_STATUS | CF_LINES_BRIEF | CF_LINES_NODE_DETAIL),
            "name=node3\nstatus=up\nstate=running\ninitial_incarnation=4\nid=3\nnode_pr_key=50003\nsiteid=2\n"
            "virt_tech=none\nuuid=u-3\nhm_version=A.12.00.00\nhm_patch=PHSS_1\ndovrak_installed=yes\n"
            "os_release=Linux\nos_distribution=Debian\nos_distribution_release=12\n"
            "os_distribution_description=Debian GNU/Linux 12\ncpu_architecture=x86_64\n"
            "boot_timestamp=1700000000\nroot_disk_monitor=false\n");
  // A distribution of "NA" leaves out its three lines, not the architecture.
  snprintf(r.n->distribution, sizeof r.n->distribution, "NA");
  std::string t = node_view(r.c, r.n, CF_LINES_STATUS);
  EXPECT_TRUE(has(t, "os_status=up\nsummary=ok\nid=3\n")) << t;
  EXPECT_TRUE(has(t, "os_release=Linux\ncpu_architecture=x86_64\n")) << t;
}

TEST(LineNode, InterfacesAddressesAndSubnets) {
  NodeRecord r;
  r.release();
  cf_net* eth0 = fx::add_net(r.n, 1, "eth0", "10.1.0.3");
  cf_net* eth1 = fx::add_net(r.n, 2, "eth1", "");
  const unsigned char mac[] = {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
  memcpy(eth0->net.hw_addr, mac, sizeof mac);
  eth0->net.mac_addr_length = htonl(6);
  eth0->net.type = htonl(1);
  eth0->net.ppa = htonl(7);
  eth0->net.route_id = htonl(4);
  eth0->net.ip_flags = htonl(BCONFIG_IP_PRIMARY);
  eth0->status = CF_NET_STATUS_UP;
  eth0->local_switch_peer_if_id = 2;
  eth0->failure_type = 0x2;
  eth1->net.ip_flags = htonl(BCONFIG_IP_STANDBY);
  eth1->status = CF_NET_STATUS_DOWN;
  eth1->local_switch_peer_if_id = 9;  // names no interface
  eth1->disabled = 1;
  cf_ip6* a6 = cf_append<cf_ip6>(eth1->ip6s);
  ASSERT_EQ(hm_inet_pton(AF_INET6, "fe80::3", a6->addr), 1);
  hm_prefix_to_netmask6(64, a6->prefix_mask);
  ASSERT_EQ(hm_inet_pton(AF_INET6, "fe80::", a6->subnet), 1);

  // The cluster's subnets: the IPv4 one monitored with a proposed target
  // left out, the IPv6 one carrying heartbeats; a subnet without an entry
  // for this node is not written.
  auto* s4 = cf_append<cf_sub_net>(r.c->sub_nets);
  s4->subnet = ntohl(eth0->net.subnet);
  s4->flags = CF_SUB_NET_IP_MONITOR;
  for (const char* t : {"10.1.0.254", "10.1.0.1", "10.1.0.253"}) {
    auto* pt = cf_append<cf_polling_target>(s4->polling_targets);
    in_addr a{};
    inet_pton(AF_INET, t, &a);
    pt->addr = ntohl(a.s_addr);
    pt->word = strcmp(t, "10.1.0.1") == 0 ? uint32_t{CF_PT_PROPOSED} : 0u;
  }
  auto* d4 = cf_append<cf_noded>(s4->nodeds);
  d4->node_id = 3;
  d4->status = 2;
  auto* other = cf_append<cf_sub_net>(r.c->sub_nets);
  other->subnet = 0x0a090000;
  cf_append<cf_noded>(other->nodeds)->node_id = 4;
  auto* s6 = cf_append<cf_sub_net6>(r.c->sub_net6s);
  memcpy(s6->subnet, a6->subnet, 16);
  memcpy(s6->prefix_mask, a6->prefix_mask, 16);
  s6->flags = CF_SUB_NET_HB;
  cf_append<cf_noded>(s6->nodeds)->node_id = 3;
  auto* cap = cf_append<cf_weight>(r.n->capacities);
  cap->name = hm_strdup("mem");
  cap->value = hm_strdup("-1");

  std::string t = node_view(r.c, r.n, CF_LINES_STATUS);
  const std::string i0 = "interface:eth0|", a0 = i0 + "ip_address:10.1.0.3|", i1 = "interface:eth1|",
                    a1 = i1 + "ip_address:fe80::3|", sub = "subnet:10.1.0.0|", sub6 = "subnet:fe80::/64|";
  std::string expected = i0 + "name=eth0\n" + i0 + "id=1\n" + i0 + "status=up\n" + i0 + "local_switch_peer=eth1\n" +
                          i0 + "disabled=false\n" + i0 + "failure_type=link+ip\n" + i0 +
                          "mac_address=00:1a:2b:3c:4d:5e\n" + i0 + "ppa=7\n" + i0 + "mac_type=Ethernet\n" + i0 +
                          "type=primary\n" + a0 + "name=10.1.0.3\n" + a0 + "netmask=255.255.255.0\n" + a0 +
                          "subnet=10.1.0.0\n" + a0 + "route_id=4\n" +  //
                          i1 + "name=eth1\n" + i1 + "id=2\n" + i1 + "status=down\n" + i1 + "disabled=true\n" + i1 +
                          "mac_address=\n" + i1 + "ppa=0\n" + i1 + "mac_type=Unknown\n" + i1 + "type=standby\n" + a1 +
                          "name=fe80::3\n" + a1 + "netmask=ffff:ffff:ffff:ffff::\n" + a1 + "subnet=fe80::\n" + a1 +
                          "heartbeat=true\n" +  //
                          sub + "name=10.1.0.0\n" + sub + "route_id=4\n" + sub + "status=up\n" + sub +
                          "ip_monitor=on\n" + sub + "polling_target=10.1.0.254\n" + sub + "polling_target=10.1.0.253\n" +
                          sub6 + "name=fe80::/64\n" + sub6 + "status=unknown\n" + sub6 + "ip_monitor=off\n" +
                          "capacity:mem|name=mem\ncapacity:mem|limit=infinite\ncapacity:mem|used=0.000\n"
                          "capacity:mem|percent_used=0\n";
  ASSERT_NE(t.find("interface:"), std::string::npos) << t;
  EXPECT_EQ(t.substr(t.find("interface:")), expected);

  // Without status: no status, peer, disabled or failure lines; an
  // interface with status 0 gets none even with status on.
  eth0->status = 0;
  std::string s = node_view(r.c, r.n, CF_LINES_STATUS);
  EXPECT_TRUE(has(s, i0 + "id=1\n" + i0 + "disabled=false\n")) << s;
  std::string plain = node_view(r.c, r.n, 0);
  EXPECT_FALSE(has(plain, "status=") || has(plain, "disabled=") || has(plain, "failure_type=")) << plain;
}

TEST(LineNode, MacTypeByOsRelease) {
  struct Row {
    const char* release;
    uint32_t type;
    const char* text;
  } rows[] = {{"Linux", 1, "Ethernet"},     {"Linux 6.1", 6, "Token Ring"}, {"Linux", 774, "FDDI"},
              {"Linux", 33, "Unknown"},     {"B.11.31", 0, "Ethernet"},     {"B.11.31", 4, "Ethernet"},
              {"B.11.31", 2, "Token Ring"}, {"B.11.31", 8, "FDDI"},         {"B.11.31", 33, "InfiniBand"},
              {"B.11.31", 1, "Unknown"},    {"Windows", 1, "Unknown"},      {"", 1, "Unknown"},
              {nullptr, 1, "Unknown"}};
  for (const Row& row : rows) {
    cf_net net{};
    net.net.type = htonl(row.type);
    const char* text = nullptr;
    cf_mac_type_to_string(&net, &text, row.release);
    EXPECT_STREQ(text, row.text) << (row.release ? row.release : "(none)") << " " << row.type;
  }
}

// The cluster view sums every node's capacity loads in one pass over the
// packages; each capacity must read as capacity_to_lines, which walks the
// packages for it alone, writes it.
TEST(LineView, CapacityLoadsOfTheViewMatchThePerCapacityPass) {
  cl* c = fx::new_cluster(1, "c1");
  auto weight = [](cl_list& list, const char* name, const char* value) {
    auto* w = cf_append<cf_weight>(list);
    w->name = hm_strdup(name);
    w->value = hm_strdup(value);
    return w;
  };
  std::vector<cf_node*> nodes;
  for (uint32_t id = 1; id <= 3; id++) {
    std::string name = "node" + std::to_string(id);
    cf_node* n = fx::add_node(c, id, name.c_str());
    weight(n->capacities, "mem", id == 1 ? "10" : id == 2 ? "-1" : "0");
    weight(n->capacities, "cpu", "3.3");
    nodes.push_back(n);
  }
  weight(c->weight_defaults, "cpu", "0.1");
  // Packages in every state that matters, on several nodes each.
  struct P {
    uint32_t config;
    std::vector<std::pair<uint32_t, uint32_t>> entries;  // node id, status word
    const char* mem;  // own weight, or null
  } packages[] = {
      {0, {{1, 0x4}, {2, 0x2}}, "2.5"},
      {0, {{1, 0x10000 | 0x2}, {3, 0x20}}, "5"},           // maintenance, starting
      {0, {{1, 0x2 | 0x80}, {2, 0x8}}, "100"},             // halted, halt_wait
      {BCONFIG_PKG_SYSTEM_MULTI_NODE, {{1, 0x4}, {2, 0x4}, {3, 0x4}}, "7"},
      {BCONFIG_PKG_MULTI_NODE, {{1, 0x4}, {2, 0x800000}, {3, 0x4}}, nullptr},
      {0, {{2, 0x2}, {2, 0x4}}, "9"},                      // only the first entry of a node counts
      {0, {{9, 0x4}, {3, 0x4}}, "0.7"},                    // an entry of no node
  };
  uint32_t id = 1;
  for (const P& x : packages) {
    std::string name = "p" + std::to_string(id);
    pkg* p = fx::add_pkg(c, id++, name.c_str(), x.config);
    uint32_t order = 1;
    for (auto [node, word] : x.entries) fx::add_pkg_node(p, node, order++, word);
    if (x.mem != nullptr) weight(p->weights, "mem", x.mem);
  }
  auto reference = [&]() {
    std::string t;
    for (cf_node* n : nodes) {
      std::string prefix = "node:" + std::string(n->node.node_name) + "|";
      for (cf_weight* cap : cf_each<cf_weight>(n->capacities)) {
        struct args {
          cl* c;
          cf_node* n;
          cf_weight* cap;
          const char* prefix;
        } a{c, n, cap, prefix.c_str()};
        t += lines([](cl_var_buf* vb, void* q) {
          auto* x = static_cast<args*>(q);
          capacity_to_lines(x->c, x->n, x->cap, 0, x->prefix, vb);
        }, &a);
      }
    }
    return t;
  };
  auto capacity_lines = [](const std::string& text) {
    std::string t;
    size_t at = 0;
    while (at < text.size()) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end + 1 - at);
      if (line.find("|capacity:") != std::string::npos) t += line;
      at = end + 1;
    }
    return t;
  };
  std::string ref = reference();
  EXPECT_TRUE(has(ref, "node:node1|capacity:mem|used=7.500\nnode:node1|capacity:mem|percent_used=75\n")) << ref;
  EXPECT_EQ(capacity_lines(view(c, CF_LINES_STATUS)), ref);
  // A changed weight changes both, so the comparison sees a difference.
  cf_weight* w = *cf_each<cf_weight>((*cf_each<pkg>(c->pkgs).begin())->weights).begin();
  hm_free(w->value);
  w->value = hm_strdup("3.5");
  std::string changed = capacity_lines(view(c, 0));
  EXPECT_NE(changed, ref);
  EXPECT_EQ(changed, reference());
  fx::free_cluster(c);
}

// ---- volume groups and group membership ---------------------------------

TEST(LineView, VolumeGroupAndGroupMembershipViews) {
  cl* c = fx::new_cluster(1, "c1");
  cf_node* n1 = fx::add_node(c, 1, "node1");
  cf_node* n2 = fx::add_node(c, 2, "node2");
  auto* vg = cf_append<cf_cl_vg>(c->cl_vgs);
  snprintf(vg->vg_id, sizeof vg->vg_id, "VGID1");
  snprintf(vg->name, sizeof vg->name, "/dev/vg01");
  vg->cluster_id = 1;
  for (auto [n, flags, dev, lvflags] : {std::tuple{n1, CF_VG_ACTIVATED | CF_VG_EXCLUSIVE | CF_VG_SHARED, "/dev/sdb",
                                                   CF_LV_MOUNTED},
                                        std::tuple{n2, 0u, "/dev/sdc", CF_LV_FS}}) {
    cf_append<cf_noded>(vg->nodeds)->node_id = ntohl(n->node.node_id);
    auto* v = cf_append<cf_vg>(n->vgs);
    snprintf(v->vg_id, sizeof v->vg_id, "VGID1");
    v->flags = flags;
    auto* pv = cf_append<cf_pv>(v->pvs);
    snprintf(pv->pv_id, sizeof pv->pv_id, "PV1");
    snprintf(pv->name, sizeof pv->name, "%s", dev);
    auto* lv = cf_append<cf_lv>(v->lvs);
    snprintf(lv->name, sizeof lv->name, "lvol1");
    lv->flags = lvflags;
    snprintf(lv->mount_dir, sizeof lv->mount_dir, "/data");
  }
  cf_append<cf_noded>(vg->nodeds)->node_id = 7;  // names no node: passed over
  struct args {
    cl* c;
    cf_cl_vg* vg;
  } a{c, vg};
  std::string t = lines([](cl_var_buf* vb, void* p) {
    auto* x = static_cast<args*>(p);
    volume_group_to_lines(x->c, x->vg, "cluster:c1|", vb);
  }, &a);
  const std::string v = "cluster:c1|volume_group:VGID1|";
  EXPECT_EQ(t, v + "id=VGID1\n" + v + "name=/dev/vg01\n" + v + "cluster_id=1\n" + v + "node:node1|name=node1\n" + v +
                   "node:node1|activated=true\n" + v + "node:node1|activation_mode=shared\n" + v +
                   "node:node2|name=node2\n" + v + "node:node2|activated=false\n" + v + "physical_volume:PV1|id=PV1\n" +
                   v + "physical_volume:PV1|node:node1|name=/dev/sdb\n" + v +
                   "physical_volume:PV1|node:node2|name=/dev/sdc\n" + v + "logical_volume:lvol1|name=lvol1\n" + v +
                   "logical_volume:lvol1|has_filesystem=true\n" + v +
                   "logical_volume:lvol1|node:node1|mount_directory=/data\n");

  // Two groups; a member on a node id the record does not hold is shown on
  // node "unknown".
  auto group = [&](const char* name) {
    auto* g = cf_append<cf_gms_group>(c->gms_groups);
    snprintf(reinterpret_cast<char*>(g->value) + CF_GMS_GROUP_NAME_OFFSET,
             CF_GMS_GROUP_VALUE_SIZE - CF_GMS_GROUP_NAME_OFFSET, "%s", name);
    return g;
  };
  auto member = [](cf_gms_group* g, uint32_t id, uint32_t pid, uint32_t node) {
    auto* p = cf_append<cf_gms_primary>(g->primaries);
    hm_put_be32(p->value + 12, id);
    hm_put_be32(p->value + 16, pid);
    hm_put_be32(p->value + 20, node);
  };
  cf_gms_group* g1 = group("cvm");
  member(g1, 0, 4242, 2);
  member(g1, 1, 77, 9);
  group("empty");
  std::string g = lines([](cl_var_buf* vb, void* p) { cf_cl_gms_groups_to_lines(static_cast<cl*>(p), 0, vb); }, c);
  EXPECT_EQ(g, "group:cvm|name=cvm\ngroup:cvm|member:0|name=0\ngroup:cvm|member:0|pid=4242\n"
               "group:cvm|member:0|node:node2|name=node2\ngroup:cvm|member:1|name=1\ngroup:cvm|member:1|pid=77\n"
               "group:cvm|member:1|node:unknown|name=unknown\ngroup:empty|name=empty\n");
  fx::free_cluster(c);
}

}  // namespace
