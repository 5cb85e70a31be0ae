// The line-format reader: the frame (lexer faults, skipped and invalid
// keys, too-large names, the visiting order, the map's seconds, the lock
// that decides the quorum method, keys from the text as map keys), node
// objects with their interfaces and shared subnets, package objects with
// their nodes, dependencies, resources, generic resources and modules, the
// values longer than their fields, and the fixed point of writing a
// cluster view, reading it back and writing it again.
#include <arpa/inet.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_yo_view.h"
#include "config/pkgconf/cf_unline.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_fixture.h"
#include "config/support/clfile_fixture.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/cl_var_buf.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"

namespace {

struct Read {
  int rc = 0;
  int err = 0;
  cl* c = nullptr;
  std::string errors;   // External errors of module CNF, in order
  std::string actions;  // Action lines of module CNF
  ~Read() {
    if (c != nullptr) cf_destroy_cluster(&c);
  }
};

void read_lines(Read& r, const std::string& text) {
  hmtest::LogCapture log;
  errno = 0;
  r.rc = cf_lines_to_cl(text.c_str(), nullptr, &r.c, nullptr);
  r.err = errno;
  for (auto& l : log.lines()) {
    if (l.module != CL_MOD_CNF) continue;
    if (l.category == CL_LOG_EXTERNAL_ERROR) r.errors += l.text;
    if (l.category == CL_LOG_ACTION) r.actions += l.text;
  }
}

std::string view(cl* c, int flags) {
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  cf_cl_to_lines(c, flags, &vb);
  const char* s = cl_get_var_buf_str(&vb);
  std::string t = s != nullptr ? s : "";
  cl_free_var_buf(&vb);
  return t;
}

const char* map_text(yo* map, const char* key) {
  yo* v = map != nullptr ? yo_map_get(map, key) : nullptr;
  return v != nullptr && yo_is_string(v) ? yo_string_get(v) : nullptr;
}

// A text read: its result, a part of the errors it logs ("": none at
// all), and what the record holds when it was accepted (a refused text
// leaves no record).
struct Row {
  const char* what;
  std::string text;
  int rc;
  std::string logged;
  std::function<void(cl*)> check;
};

void check_row(const Row& row) {
  SCOPED_TRACE(row.what);
  Read r;
  read_lines(r, row.text);
  EXPECT_EQ(r.rc, row.rc) << r.errors;
  if (row.logged.empty())
    EXPECT_EQ(r.errors, "");
  else
    EXPECT_NE(r.errors.find(row.logged), std::string::npos) << r.errors;
  if (row.rc != 0) {
    EXPECT_EQ(r.c, nullptr);
    return;
  }
  ASSERT_NE(r.c, nullptr);
  if (row.check) row.check(r.c);
}

// ---- the frame -------------------------------------------------------------

TEST(LineReaderFrame, LexerFaultLeavesThePointerAndMakesNoRecord) {
  hmtest::LogCapture log;
  cl* sentinel = reinterpret_cast<cl*>(0x1);
  cl* c = sentinel;
  int before = cls.count;
  EXPECT_EQ(cf_lines_to_cl("name=c1\nno equals sign\n", nullptr, &c, nullptr), -1);
  EXPECT_EQ(c, sentinel);
  EXPECT_EQ(cls.count, before);
}

TEST(LineReaderFrame, ClusterKeysTable) {
  const Row rows[] = {
      {"empty text: the defaults only", "", 0, "",
       [](cl* c) {
         EXPECT_STREQ(map_text(c->cluster_config, "member_timeout"), "14");
         EXPECT_STREQ(map_text(c->cluster_config, "quorum_method"), "majority");
         EXPECT_EQ(c->nodes.count, 0);
       }},
      {"an unknown root key is skipped, no fault", "name=c1\nid=3\nxyz=1\n", 0, "Skipped cluster xyz 1 at line 3\n",
       [](cl* c) { EXPECT_EQ(ntohl(c->cluster.cluster_id), 3u); }},
      {"network_failure_detection yes is invalid", "network_failure_detection=yes\n", -1,
       "Invalid cluster network_failure_detection yes at line 1\n", nullptr},
      {"network_auto_failback yes is ignored without a message", "network_auto_failback=yes\n", 0, "",
       [](cl* c) { EXPECT_EQ(ntohl(c->cluster.flags) & BCONFIG_CL_NET_AUTO_FAILBACK_OFF, 0u); }},
      {"network_auto_failback off sets its flag", "network_auto_failback=off\n", 0, "",
       [](cl* c) { EXPECT_NE(ntohl(c->cluster.flags) & BCONFIG_CL_NET_AUTO_FAILBACK_OFF, 0u); }},
      {"member_timeout keeps its fraction", "member_timeout=14500000\nauto_start_timeout=600000000\n", 0, "",
       [](cl* c) {
         EXPECT_STREQ(map_text(c->cluster_config, "member_timeout"), "14.500000000");
         EXPECT_STREQ(map_text(c->cluster_config, "autostart_timeout"), "600.000000000");
         EXPECT_EQ(ntohl(c->cluster.auto_start_timeout), 600000000u);
       }},
      {"a coordinator defined later resolves",
       "coordinator=n2\nnode:n1|name=n1\nnode:n1|id=1\nnode:n2|name=n2\nnode:n2|id=2\n", 0, "",
       [](cl* c) { EXPECT_EQ(c->coordinator_id, 2u); }},
      {"a status in capitals is found, and replaces the one before", "status=up\nstatus=STARTING\n", 0, "",
       [](cl* c) { EXPECT_EQ(c->flags & 0x17u, 0x10u); }},
      {"a status in no row is invalid and adds nothing", "status=sideways\n", -1,
       "Invalid cluster status sideways at line 1\n", nullptr},
      {"max_reformation_duration sets the protocol and the quiescence timeout", "max_reformation_duration=60\n", 0,
       "",
       [](cl* c) {
         EXPECT_EQ(ntohl(c->cluster.membership_version), 4u);
         EXPECT_EQ(ntohl(c->cluster.quiescence_timeout), 60000000u);
       }},
      {"quorum server then a first lock: lvm decides",
       "node:n1|name=n1\nnode:n1|id=1\nquorum_server:qs1|name=qs1\nquorum_server:qs1|polling_interval=300000000\n"
       "quorum_server:qs1|ip_address:192.0.2.5|name=192.0.2.5\nquorum_server:qs1|ip_address:192.0.2.5|node:n1|"
       "status=up\nfirst_cluster_lock|volume_group=/dev/vglock\nfirst_cluster_lock|node:n1|physical_volume=/dev/"
       "sdb\nfirst_cluster_lock|node:n1|status=up\n",
       0, "",
       [](cl* c) {
         EXPECT_STREQ(map_text(c->cluster_config, "quorum_method"), "lvm");
         EXPECT_STREQ(map_text(c->cluster_config, "quorum_server"), "qs1");
         EXPECT_STREQ(map_text(c->cluster_config, "quorum_polling_interval"), "300.000000000");
         EXPECT_EQ(ntohl(c->cluster.flags) & (BCONFIG_CL_QS_LOCK | BCONFIG_CL_FIRST_LOCK_VG),
                   BCONFIG_CL_QS_LOCK | BCONFIG_CL_FIRST_LOCK_VG);
         EXPECT_STREQ(c->cluster.first_cluster_lock_vg, "/dev/vglock");
         cf_node* n = cf_lookup_node_by_name(c, "n1");
         ASSERT_NE(n, nullptr);
         EXPECT_STREQ(n->node.first_lock_pv, "/dev/sdb");
         EXPECT_EQ(n->first_lock_status, static_cast<uint32_t>(CF_LOCK_STATUS_UP));
         cf_qs* qs = *cf_each<cf_qs>(c->qs).begin();
         auto* q = reinterpret_cast<qsip*>(qs->addrs.first);
         ASSERT_NE(q, nullptr);
         EXPECT_STREQ(q->addr_text, "192.0.2.5");
         yo* m = yo_list_find_by_value(q->nodes, "id", "1");
         ASSERT_NE(m, nullptr);
         EXPECT_STREQ(map_text(m, "status"), "up");
       }},
      {"objects of kinds the reader does not visit are dropped without a message",
       "volume_group:vg1|name=vg1\nvolume_group:vg1|node:n1|activated=true\nhm_internal:x|value=1\n", 0, "",
       [](cl* c) { EXPECT_EQ(c->cl_vgs.count, 0); }},
      {"a second quorum server is invalid",
       "quorum_server:qs1|name=qs1\nquorum_server:qs2|name=qs2\n", -1, "Invalid quorum server name qs2 at line 2\n",
       nullptr},
      {"a quorum-server address whose first line is not its name is skipped",
       "quorum_server:qs1|name=qs1\nquorum_server:qs1|ip_address:192.0.2.5|status=up\n", 0,
       "Skipped quorum server ip status up at line 2\n",
       [](cl* c) { EXPECT_EQ((*cf_each<cf_qs>(c->qs).begin())->addrs.count, 0); }},
      {"a package key with a dot is a map key and the process lives",
       "package:p1|name=p1\npackage:p1|pev_a.b=x y\npackage:p1|pev_/\"*=z\n", 0, "",
       [](cl* c) {
         pkg* p = cf_lookup_package_by_name(c, "p1");
         ASSERT_NE(p, nullptr);
         EXPECT_STREQ(map_text(p->attributes, "pev_a.b"), "x y");
         EXPECT_STREQ(map_text(p->attributes, "pev_/\"*"), "z");
       }},
      {"a view under the cluster's own segment reads to an empty record, with a warning",
       "cluster:c1|name=c1\ncluster:c1|node:n1|name=n1\n", 0, "Warning: every line is under a cluster segment",
       [](cl* c) {
         EXPECT_EQ(c->cluster.cluster_name[0], '\0');
         EXPECT_EQ(c->nodes.count, 0);
       }},
      {"a policy user's role before its name makes the user's own entry",
       "authorized_host:h1|name=h1\nauthorized_host:h1|user:bob|name=bob\nauthorized_host:h1|user:bob|role=monitor\n"
       "authorized_host:h1|user:amy|role=full_admin\nauthorized_host:h1|user:amy|host=h1\n"
       "authorized_host:h1|user:amy|name=amy\n",
       0, "",
       [](cl* c) {
         yo* users = yo_map_get(c->cluster_config, "user_name");
         ASSERT_NE(users, nullptr);
         ASSERT_EQ(yo_list_size(users), 2);
         yo* bob = yo_list_find_by_value(users, "user_name", "bob");
         yo* amy = yo_list_find_by_value(users, "user_name", "amy");
         ASSERT_NE(bob, nullptr);
         ASSERT_NE(amy, nullptr);
         EXPECT_STREQ(map_text(bob, "user_role"), "monitor");
         EXPECT_EQ(map_text(bob, "user_host"), nullptr);
         EXPECT_STREQ(map_text(amy, "user_role"), "full_admin");
         EXPECT_STREQ(map_text(amy, "user_host"), "h1");
       }},
  };
  for (const Row& row : rows) check_row(row);
}

TEST(LineReaderFrame, TooLongClusterNameIsRefusedAndTheRecordDestroyed) {
  int before = cls.count;
  Read r;
  read_lines(r, "name=" + std::string(40, 'c') + "\n");
  EXPECT_EQ(r.rc, -1);
  EXPECT_EQ(r.err, ENOSPC);
  EXPECT_EQ(r.c, nullptr);
  EXPECT_EQ(cls.count, before);
  EXPECT_NE(r.errors.find("cluster " + std::string(40, 'c') + " is too large at line 1\n"), std::string::npos);
}

// ---- nodes -----------------------------------------------------------------

std::string node(const std::string& name, int id, const std::string& more = "") {
  std::string p = "node:" + name + "|";
  return p + "name=" + name + "\n" + p + "id=" + std::to_string(id) + "\n" + more;
}

// An interface with one IPv4 address on 10.1.0.0/16.
std::string iface(const std::string& node_name, const std::string& ifname, int host, const std::string& more = "") {
  std::string i = "node:" + node_name + "|interface:" + ifname + "|";
  std::string a = i + "ip_address:10.1.0." + std::to_string(host) + "|";
  return i + "name=" + ifname + "\n" + i + "id=1\n" + more + a + "name=10.1.0." + std::to_string(host) + "\n" + a +
         "netmask=255.255.0.0\n" + a + "subnet=10.1.0.0\n";
}

std::string subnet(const std::string& node_name, const std::string& net, const std::string& more = "") {
  std::string s = "node:" + node_name + "|subnet:" + net + "|";
  return s + "name=" + net + "\n" + more;
}

TEST(LineReaderNodes, NodeObjectsTable) {
  const Row rows[] = {
      {"status up sets up and running", node("n1", 1, "node:n1|status=up\n"), 0, "",
       [](cl* c) {
         cf_node* n = cf_lookup_node_by_name(c, "n1");
         EXPECT_EQ(n->flags & 0x76u, 0x40u | 0x4u);
         EXPECT_NE(n->flags & CF_NODE_ID_FROM_FILE, 0u);
         EXPECT_STREQ(n->distribution, "NA");
       }},
      {"status down sets down and halted-from-cluster", node("n1", 1, "node:n1|status=down\n"), 0, "",
       [](cl* c) { EXPECT_EQ(cf_lookup_node_by_name(c, "n1")->flags & 0x76u, 0x20u | 0x2u); }},
      {"Ethernet under Linux is 1",
       node("n1", 1, "node:n1|hm_version=A.1\nnode:n1|os_release=Linux 6.1\n") +
           iface("n1", "eth0", 1, "node:n1|interface:eth0|mac_type=Ethernet\n"),
       0, "",
       [](cl* c) {
         cf_net* net = cf_lookup_net_by_if_name(cf_lookup_node_by_name(c, "n1"), "eth0");
         ASSERT_NE(net, nullptr);
         EXPECT_EQ(ntohl(net->net.type), 1u);
       }},
      {"Ethernet with no release is 0", node("n1", 1) + iface("n1", "eth0", 1, "node:n1|interface:eth0|mac_type=Ethernet\n"),
       0, "",
       [](cl* c) { EXPECT_EQ(ntohl(cf_lookup_net_by_if_name(cf_lookup_node_by_name(c, "n1"), "eth0")->net.type), 0u); }},
      {"interface keys: MAC bytes, standby, heartbeat address",
       node("n1", 1) + iface("n1", "eth0", 1,
                             "node:n1|interface:eth0|mac_address=00:1a:ff\nnode:n1|interface:eth0|type=standby\n"
                             "node:n1|interface:eth0|ip_address:10.1.0.1|heartbeat=true\n"),
       0, "",
       [](cl* c) {
         cf_net* net = cf_lookup_net_by_if_name(cf_lookup_node_by_name(c, "n1"), "eth0");
         EXPECT_EQ(ntohl(net->net.mac_addr_length), 3u);
         EXPECT_EQ(net->net.hw_addr[2], 0xffu);
         EXPECT_EQ(ntohl(net->net.ip_flags), BCONFIG_HB_NET | BCONFIG_IP_STANDBY);
         EXPECT_EQ(ntohl(net->net.ip_addr), 0x0a010001u);
         EXPECT_EQ(net->flags & (CF_NET_HAS_IP | CF_NET_HB), static_cast<uint32_t>(CF_NET_HB));
       }},
      {"a subnet no interface of the node carries",
       node("n1", 1) + iface("n1", "eth0", 1) + subnet("n1", "10.9.0.0", "node:n1|subnet:10.9.0.0|ip_monitor=on\n"), -1,
       "Unable to process subnet information\n", nullptr},
      {"a subnet status before its name line is reported, not stored",
       node("n1", 1) + iface("n1", "eth0", 1) + "node:n1|subnet:10.1.0.0|status=up\n" + subnet("n1", "10.1.0.0"), -1,
       "Invalid subnet status up at line", nullptr},
      {"an address that does not parse is invalid",
       node("n1", 1) + "node:n1|interface:eth0|name=eth0\nnode:n1|interface:eth0|ip_address:10.1.0.300|name=10.1.0.300\n",
       -1, "Invalid IP address name 10.1.0.300 at line 4\n", nullptr},
      {"one subnet named by three nodes is one record with three entries; a repeated target is one",
       node("n1", 1) + iface("n1", "eth0", 1) +
           subnet("n1", "10.1.0.0",
                  "node:n1|subnet:10.1.0.0|status=up\nnode:n1|subnet:10.1.0.0|ip_monitor=on\n"
                  "node:n1|subnet:10.1.0.0|polling_target=10.1.0.254\nnode:n1|subnet:10.1.0.0|polling_target=10.1.0.254\n") +
           node("n2", 2) + iface("n2", "eth1", 2) + subnet("n2", "10.1.0.0") + node("n3", 3) + iface("n3", "eth0", 3) +
           subnet("n3", "10.1.0.0"),
       0, "",
       [](cl* c) {
         ASSERT_EQ(c->sub_nets.count, 1);
         cf_sub_net* s = cf_lookup_sub_net(c, 0x0a010000u);
         ASSERT_NE(s, nullptr);
         EXPECT_EQ(s->members.count, 3);
         EXPECT_EQ(s->nodeds.count, 3);
         EXPECT_EQ(s->polling_targets.count, 1);
         EXPECT_NE(s->flags & CF_SUB_NET_IP_MONITOR, 0u);
         EXPECT_EQ(cf_lookup_subnet_node(s, 1)->status, CF_NET_STATUS_UP);
       }},
      {"capacity infinite and a site id map",
       node("n1", 3, "node:n1|siteid=2\nnode:n1|capacity:mem|name=mem\nnode:n1|capacity:mem|limit=infinite\n"), 0, "",
       [](cl* c) {
         cf_weight* cap = *cf_each<cf_weight>(cf_lookup_node_by_name(c, "n1")->capacities).begin();
         EXPECT_STREQ(cap->value, "-1");
         yo* m = yo_list_find_by_value(yo_map_get(c->cluster_config, "nodes"), "name", "n1");
         ASSERT_NE(m, nullptr);
         EXPECT_STREQ(map_text(m, "id"), "3");
         EXPECT_STREQ(map_text(m, "siteid"), "2");
       }},
  };
  for (const Row& row : rows) check_row(row);
}

// ---- packages ----------------------------------------------------------------

const std::string kThreeNodes = node("n1", 1) + node("n2", 2) + node("n3", 3);

std::string pkg_lines(const std::string& name, int id, const std::vector<std::string>& keys) {
  std::string p = "package:" + name + "|";
  std::string s = p + "name=" + name + "\n" + p + "id=" + std::to_string(id) + "\n";
  for (const std::string& k : keys) s += p + k + "\n";
  return s;
}

std::vector<std::string> node_order(cl* c, const char* pkg_name) {
  std::vector<std::string> v;
  pkg* p = cf_lookup_package_by_name(c, pkg_name);
  for (cf_p_node* e : cf_each<cf_p_node>(p->nodes))
    v.push_back(cf_lookup_node(c, ntohl(e->node.node_id))->node.node_name);
  return v;
}

TEST(LineReaderPackages, PackageObjectsTable) {
  const Row rows[] = {
      {"order 1 read last moves first",
       kThreeNodes + pkg_lines("pA", 1, {"node:n2|order=2", "node:n3|order=3", "node:n1|order=1"}), 0, "",
       [](cl* c) { EXPECT_EQ(node_order(c, "pA"), (std::vector<std::string>{"n1", "n2", "n3"})); }},
      {"order 9 of three goes last",
       kThreeNodes + pkg_lines("pA", 1, {"node:n3|order=9", "node:n1|order=1", "node:n2|order=2"}), 0, "",
       [](cl* c) { EXPECT_EQ(node_order(c, "pA"), (std::vector<std::string>{"n1", "n2", "n3"})); }},
      {"pkgB = down makes an exclusionary dependee",
       kThreeNodes +
           pkg_lines("pkgA", 1,
                     {"dependency:d1|name=d1", "dependency:d1|condition=pkgB = down",
                      "dependency:d1|location=same_node"}) +
           pkg_lines("pkgB", 7, {}),
       0, "",
       [](cl* c) {
         cf_p_dep* d = *cf_each<cf_p_dep>(cf_lookup_package_by_name(c, "pkgA")->deps).begin();
         EXPECT_STREQ(d->condition, "pkgB");
         EXPECT_EQ(ntohl(d->dep.flags), BCONFIG_DEP_DOWN | BCONFIG_DEP_SAME_NODE);
         EXPECT_EQ(ntohl(d->dep.pkg_id), 7u);
         yo* e = yo_list_find_by_value(yo_map_get(cf_lookup_package_by_name(c, "pkgA")->attributes, "dependency_name"),
                                       "dependency_name", "d1");
         ASSERT_NE(e, nullptr);
         EXPECT_STREQ(map_text(e, "dependency_condition"), "pkgB = down");
       }},
      {"pkgB=up without spaces is an UP dependency",
       pkg_lines("pkgA", 1, {"dependency:d1|condition=pkgB=up"}) + pkg_lines("pkgB", 2, {}), 0, "",
       [](cl* c) {
         cf_p_dep* d = *cf_each<cf_p_dep>(cf_lookup_package_by_name(c, "pkgA")->deps).begin();
         EXPECT_EQ(ntohl(d->dep.flags) & BCONFIG_DEP_DOWN, 0u);
         EXPECT_EQ(ntohl(d->dep.pkg_id), 2u);
       }},
      {"an exclusionary any_node dependency is refused",
       pkg_lines("pkgA", 1, {"dependency:d1|condition=pkgB = down", "dependency:d1|location=any_node"}) +
           pkg_lines("pkgB", 2, {}),
       -1, "\"any_node\" is not supported for exclusionary dependencies", nullptr},
      {"a missing dependee", pkg_lines("pkgA", 1, {"dependency:d1|name=d1", "dependency:d1|condition=pkgX = up"}), -1,
       "Unable to find package pkgX for dependency d1 in pkgA\n", nullptr},
      {"a condition without a value is invalid", pkg_lines("pkgA", 1, {"dependency:d1|condition=pkgB"}), -1,
       "Invalid package dependency condition pkgB at line 3\n", nullptr},
      {"up_value with and splits into two limits",
       pkg_lines("pA", 1, {"resource:/net/r1|name=/net/r1", "resource:/net/r1|up_value=>  5 and < 10"}), 0, "",
       [](cl* c) {
         cf_p_resource* r = *cf_each<cf_p_resource>(cf_lookup_package_by_name(c, "pA")->resources).begin();
         cf_res_crit* crit = *cf_each<cf_res_crit>(r->crits).begin();
         EXPECT_STREQ(crit->crit.value1, "5");
         EXPECT_STREQ(crit->crit.value2, "10");
         EXPECT_EQ(c->resources.count, 1);
       }},
      {"up_value with or is refused", pkg_lines("pA", 1, {"resource:/net/r1|up_value=> 5 or < 10"}), -1,
       "Invalid up_value (> 5 or < 10) for resource /net/r1\n", nullptr},
      {"two packages on one generic resource: one entry listing both",
       kThreeNodes +
           pkg_lines("pA", 1,
                     {"generic_resource:g1|name=g1", "generic_resource:g1|up_criteria=\"N/A\"",
                      "generic_resource:g1|node:n1|status=up"}) +
           pkg_lines("pB", 2, {"generic_resource:g1|name=g1", "generic_resource:g1|up_criteria="}),
       0, "",
       [](cl* c) {
         ASSERT_NE(c->genres, nullptr);
         ASSERT_EQ(yo_list_size(c->genres), 1);
         yo* g = yo_list_find_by_value(c->genres, "genres_name", "g1");
         ASSERT_NE(g, nullptr);
         EXPECT_STREQ(map_text(g, "genres_type"), "simple");
         yo* pkgs = yo_map_get(g, "pkgs");
         EXPECT_EQ(yo_list_size(pkgs), 2);
         EXPECT_NE(yo_list_find_by_value(pkgs, "pkg_name", "pA"), nullptr);
         EXPECT_NE(yo_list_find_by_value(pkgs, "pkg_name", "pB"), nullptr);
         yo* st = yo_list_find_by_value(yo_map_get(g, "per_node_status"), "node_name", "n1");
         ASSERT_NE(st, nullptr);
         EXPECT_STREQ(map_text(st, "status_value"), "2");
       }},
      {"an extended generic resource ignores node status and keeps current values",
       kThreeNodes + pkg_lines("pA", 1,
                               {"generic_resource:g2|up_criteria=\"> 3\"", "generic_resource:g2|evaluation_type=before",
                                "generic_resource:g2|node:n1|status=up", "generic_resource:g2|node:n1|current_value=4"}),
       0, "",
       [](cl* c) {
         yo* g = yo_list_find_by_value(c->genres, "genres_name", "g2");
         ASSERT_NE(g, nullptr);
         EXPECT_STREQ(map_text(g, "genres_type"), "extended");
         yo* mine = yo_list_find_by_value(yo_map_get(g, "pkgs"), "pkg_name", "pA");
         EXPECT_STREQ(map_text(mine, "up_criteria"), "> 3");
         EXPECT_STREQ(map_text(mine, "eval_type"), "before");
         yo* st = yo_list_find_by_value(yo_map_get(g, "per_node_status"), "node_name", "n1");
         EXPECT_STREQ(map_text(st, "status_value"), "4");
       }},
      {"a package subnet loses its prefix; its other lines give no message",
       pkg_lines("pA", 1,
                 {"subnet:fd00::/64|cluster_interconnect=yes", "subnet:fd00::/64|monitored_subnet_access=full",
                  "subnet:10.1.0.0|name=10.1.0.0", "ip_address:10.1.0.9|name=10.1.0.9"}),
       0, "",
       [](cl* c) {
         pkg* p = cf_lookup_package_by_name(c, "pA");
         ASSERT_EQ(p->subnet6s.count, 1);
         auto* s6 = *cf_each<cf_p_subnet6>(p->subnet6s).begin();
         EXPECT_EQ(s6->subnet[0], 0xfdu);
         EXPECT_EQ(ntohl(s6->cluster_interconnect), 1u);
         EXPECT_EQ(ntohl((*cf_each<cf_p_subnet>(p->subnets).begin())->subnet.subnet), 0x0a010000u);
         EXPECT_EQ(ntohl((*cf_each<cf_p_ip_addr>(p->ip_addrs).begin())->addr), 0x0a010009u);
       }},
      {"package keys: timeouts, priority, owner, maintenance, environment",
       kThreeNodes + pkg_lines("pA", 1,
                               {"run_script_timeout=no_timeout", "successor_halt_timeout=no_timeout",
                                "priority=no_priority", "owner=n2", "state=maintenance", "environment=PATH=/usr/bin",
                                "environment:E|A=1", "type=multi_node"}),
       0, "",
       [](cl* c) {
         pkg* p = cf_lookup_package_by_name(c, "pA");
         EXPECT_EQ(ntohl(p->pkg.run_script_timeout), 0u);
         EXPECT_EQ(ntohl(p->pkg.successor_halt_timeout), 0xFFFFFFFFu);
         EXPECT_EQ(p->current_owner, 2u);
         EXPECT_NE(p->flags & CF_PKG_MAINTENANCE, 0u);
         EXPECT_NE(ntohl(p->pkg.flags) & BCONFIG_PKG_MULTI_NODE, 0u);
         // The package's own lines come before its environment objects.
         EXPECT_STREQ(cl_get_var_buf_str(&p->env), "PATH /usr/bin\nA 1\n");
       }},
      {"owner unowned; an owner naming no node is invalid", pkg_lines("pA", 1, {"owner=unowned", "owner=nx"}), -1,
       "Invalid package owner nx at line 4\n", nullptr},
      {"state sleeping is invalid", pkg_lines("pA", 1, {"state=sleeping"}), -1,
       "Invalid package state sleeping at line 3\n", nullptr},
      {"a service fills its record and its service_name entry",
       kThreeNodes + pkg_lines("pA", 1,
                               {"service:s1|name=s1", "service:s1|failfast=enabled", "service:s1|command=/bin/sleep 9",
                                "service:s1|node:n1|restart_limit=Unlimited"}),
       0, "",
       [](cl* c) {
         pkg* p = cf_lookup_package_by_name(c, "pA");
         cf_p_service* s = *cf_each<cf_p_service>(p->services).begin();
         EXPECT_STREQ(s->service.service_name, "s1");
         EXPECT_EQ(ntohl(s->service.flags), 0x8u);
         EXPECT_EQ((*cf_each<cf_noded>(s->nodeds).begin())->word1, CF_RESTART_UNLIMITED);
         yo* e = yo_list_find_by_value(yo_map_get(p->attributes, "service_name"), "service_name", "s1");
         ASSERT_NE(e, nullptr);
         EXPECT_STREQ(map_text(e, "service_cmd"), "/bin/sleep 9");
       }},
  };
  for (const Row& row : rows) check_row(row);
}

TEST(LineReaderPackages, ModuleObjectsReadTheShippedModules) {
  hmtest::AdfTree tree;
  tree.install(hmtest::shipped_modules_dir());
  Read r;
  read_lines(r, pkg_lines("pA", 1,
                          {"module_name:hm/basic|module_name=hm/basic", "module_name:hm/basic|module_version=1",
                           "auto_run=yes", "script_log_file=/var/log/pA", "xyz=1", "operation_sequence:o|"
                           "operation_sequence=$HMTBIN/a.sh"}));
  ASSERT_EQ(r.rc, 0) << r.errors;
  pkg* p = cf_lookup_package_by_name(r.c, "pA");
  yo* modules = yo_map_get(p->attributes, "module_name");
  ASSERT_TRUE(modules != nullptr && yo_is_list(modules));
  ASSERT_EQ(yo_list_size(modules), 1);
  EXPECT_STREQ(map_text(static_cast<yo*>(cl_list2_element_get_data(cl_list2_first(yo_get_list(modules)))),
                        "module_name"),
               "hm/basic");
  EXPECT_STREQ(map_text(p->attributes, "auto_run"), "yes");
  EXPECT_STREQ(map_text(p->attributes, "script_log_file"), "/var/log/pA");
  EXPECT_STREQ(p->script_log_file, "/var/log/pA");
  yo* ops = yo_map_get(p->attributes, "operation_sequence");
  ASSERT_NE(ops, nullptr);
  EXPECT_EQ(yo_list_size(ops), 1);
  EXPECT_NE(r.errors.find("Skipped package xyz 1 at line 7\n"), std::string::npos) << r.errors;
  EXPECT_NE(r.actions.find("Skipping package pA xyz\n"), std::string::npos) << r.actions;
  EXPECT_EQ(r.errors.find("auto_run"), std::string::npos) << r.errors;
}

// ---- values longer than their fields ------------------------------------------

TEST(LineReaderLimits, OverlongValuesAreRefused) {
  const std::string n1 = node("n1", 1);
  struct Row {
    const char* what;
    std::string text;
    int err;
  } rows[] = {
      {"run script of 1,024", pkg_lines("pA", 1, {"run_script=/" + std::string(1023, 'r')}), ENOSPC},
      {"halt script of 1,024", pkg_lines("pA", 1, {"halt_script=/" + std::string(1023, 'h')}), ENOSPC},
      {"first up-value limit too long", pkg_lines("pA", 1, {"resource:/r|up_value=> " + std::string(140, '9')}),
       ENOSPC},
      {"second up-value limit too long",
       pkg_lines("pA", 1, {"resource:/r|up_value=> 1 and < " + std::string(140, '9')}), ENOSPC},
      {"hardware path of 32", n1 + "node:n1|interface:e0|hardware_path=" + std::string(32, 'p') + "\n", ENOSPC},
      {"33 MAC groups", n1 + "node:n1|interface:e0|mac_address=" +
                            [] {
                              std::string s;
                              for (int i = 0; i < 33; i++) s += (i ? ":" : "") + std::string("0a");
                              return s;
                            }() + "\n",
       ENOSPC},
      {"quorum-server address of 46",
       "quorum_server:q|name=q\nquorum_server:q|ip_address:a|name=" + std::string(46, 'a') + "\n", ENOSPC},
      {"polling target of 46",
       n1 + iface("n1", "eth0", 1) + subnet("n1", "10.1.0.0", "node:n1|subnet:10.1.0.0|polling_target=" +
                                                               std::string(46, '1') + "\n"),
       ENOSPC},
      {"interface name of 12", n1 + "node:n1|interface:" + std::string(12, 'e') + "|id=1\n", EINVAL},
      {"node os release of 40", n1 + "node:n1|os_release=" + std::string(40, 'L') + "\n", ENOSPC},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    int before = cls.count;
    Read r;
    read_lines(r, row.text);
    EXPECT_EQ(r.rc, -1) << r.errors;
    EXPECT_EQ(r.err, row.err) << r.errors;
    EXPECT_EQ(r.c, nullptr);
    EXPECT_EQ(cls.count, before);
    EXPECT_NE(r.errors.find("too large"), std::string::npos) << r.errors;
  }
}

// ---- fixed point ----------------------------------------------------------------

// Keys whose lines may differ between the two views: the reader gives a
// record the default hostname address family of this process, which a
// record read from a cluster file need not have.
const char* const kDroppedKeys[] = {
    "hostname_address_family",
};

// The text without the lines of the dropped keys.
std::string without_dropped(const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size() - 1;
    std::string line = text.substr(at, end + 1 - at);
    std::string name = line.substr(0, line.find('='));
    std::string key = name.substr(name.rfind('|') == std::string::npos ? 0 : name.rfind('|') + 1);
    bool dropped = false;
    for (const char* k : kDroppedKeys) dropped = dropped || key == k;
    if (!dropped) out += line;
    at = end + 1;
  }
  return out;
}

// A cluster record as a running cluster shows it, read from a cluster
// file: statuses, releases, a shared subnet with a polling target, a
// capacity, a weight default, a site and a policy.
void running_cluster(hmtest::ClfileRead& file) {
  hmtest::clfile_reset();
  cf_clfile_set_dup_roles_for_test([](cl*) { return 0; });
  hmtest::clfile_read(file,
                      "CLUSTER_NAME c1\nQS_HOST qs1\nQS_TIMEOUT_EXTENSION 2010000\nMEMBER_TIMEOUT 14500000\n" +
                          hmtest::clfile_node("node1", 1) + hmtest::clfile_node("node2", 2) +
                          "USER_NAME alice\nUSER_HOST node1\nUSER_ROLE package_admin\n");
  cf_clfile_set_dup_roles_for_test(nullptr);
  ASSERT_EQ(file.rc, 0) << file.log;
  // A status view is of a loaded cluster: one with no status at all is
  // written "?", which no status table holds.  The record gets what a
  // running cluster shows: statuses, releases, a shared subnet with a
  // polling target, a capacity, a weight default and a site.
  cl* c = file.c;
  c->flags |= CF_CL_UP | CF_CL_SUMMARY_OK;
  c->coordinator_id = 2;
  c->incarnation = 5;
  yo* site = yo_map_create();
  yo_list_append(yo_map_create_list(c->cluster_config, "sites"), site);
  yo_set_string(site, "name", "east");
  yo_set_string(site, "id", "1");
  auto* wd = cf_append<cf_weight>(c->weight_defaults);
  wd->name = strdup("mem");
  wd->value = strdup("2");
  auto* s = cf_append<cf_sub_net>(c->sub_nets);
  s->subnet = 0x0a000000u;
  s->flags = CF_SUB_NET_IP_MONITOR;
  auto* target = cf_append<cf_polling_target>(s->polling_targets);
  strcpy(target->addr_text, "10.0.0.254");
  target->addr = 0x0a0000feu;
  for (cf_node* n : cf_each<cf_node>(c->nodes)) {
    bool first_node = ntohl(n->node.node_id) == 1;
    n->flags |= first_node ? (CF_NODE_UP | 0x4 | CF_NODE_SUMMARY_OK) : (CF_NODE_DOWN | 0x2 | CF_NODE_HALTED);
    strcpy(n->hm_version, "A.12.00");
    strcpy(n->os_release, "Linux 6.1");
    strcpy(n->arch, "x86_64");
    n->boot_time = 1700000000;
    n->initial_incarnation = 3;
    auto* cap = cf_append<cf_weight>(n->capacities);
    cap->name = strdup("mem");
    cap->value = strdup(first_node ? "100" : "-1");
    cf_net* net = *cf_each<cf_net>(n->nets).begin();
    net->net.netmask = htonl(0xffffff00u);
    net->net.subnet = htonl(0x0a000000u);
    net->net.type = htonl(1);
    net->net.mac_addr_length = htonl(6);
    memcpy(net->net.hw_addr, "\x00\x16\x3e\x01\x02\x03", 6);
    auto* d = cf_append<cf_netd>(s->members);
    d->node_id = ntohl(n->node.node_id);
    d->if_id = ntohl(net->net.if_id);
    auto* e = cf_append<cf_noded>(s->nodeds);
    e->node_id = ntohl(n->node.node_id);
    e->status = first_node ? CF_NET_STATUS_UP : CF_NET_STATUS_DOWN;
  }
}

TEST(LineReaderFixedPoint, ClusterAndNodesWrittenReadAndWrittenAgain) {
  hmtest::ClfileRead file;
  running_cluster(file);
  ASSERT_FALSE(HasFatalFailure());
  std::string first = view(file.c, CF_LINES_STATUS);
  Read r;
  read_lines(r, first);
  ASSERT_EQ(r.rc, 0) << r.errors << "\n" << first;
  // Each part made above is in the view, so the comparison covers it.
  for (const char* part : {"coordinator=node2\n", "site:east|id=1\n", "weight_default:mem|value=2\n",
                           "node:node1|capacity:mem|", "subnet:10.0.0.0|polling_target=10.0.0.254\n",
                           "node:node2|status=down\n", "node:node1|os_release=Linux 6.1\n",
                           "mac_address=00:16:3e:01:02:03\n", "authorized_host:node1|user:alice|role=package_admin\n"})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  std::string second = view(r.c, CF_LINES_STATUS);
  EXPECT_EQ(without_dropped(second), without_dropped(first));
  hmtest::clfile_reset();
}

// Three packages join the view: a failover package with a service, a
// weight, a monitored subnet, a dependency and a policy; the multi-node
// package it depends on; a failover package with a generic resource.
TEST(LineReaderFixedPoint, PackagesWrittenReadAndWrittenAgain) {
  hmtest::ClfileRead file;
  running_cluster(file);
  ASSERT_FALSE(HasFatalFailure());
  cl* c = file.c;
  pkg* a = fx::add_pkg(c, 1, "pkgA", BCONFIG_PKG_AUTO_RUN);
  a->flags = CF_PKG_UP | CF_PKG_SWITCHING | CF_PKG_SUMMARY_OK;
  a->current_owner = 1;
  fx::add_pkg_node(a, 1, 1, CF_P_NODE_SWITCHING | CF_P_NODE_AVAILABLE | 0x4);
  fx::add_pkg_node(a, 2, 2, CF_P_NODE_DOWN | CF_P_NODE_SWITCHING);
  strcpy(a->pkg.run_script, "/etc/hm/pkgA/run");
  strcpy(a->pkg.halt_script, "/etc/hm/pkgA/halt");
  a->pkg.run_script_timeout = htonl(0);
  a->pkg.halt_script_timeout = htonl(30);
  a->pkg.priority = htonl(10);
  auto* w = cf_append<cf_p_weight>(a->weights);
  w->name = hm_strdup("mem");
  w->value = hm_strdup("2.5");
  auto* ps = cf_append<cf_p_subnet>(a->subnets);
  ps->subnet.subnet = htonl(0x0A000000);
  cf_p_service* svc = fx::add_service(a, 3, "svc1");
  svc->service.halt_timeout = htonl(300);
  fx::add_acp_user(fx::add_acp(&a->acps, "node1"), "bob", CF_ROLE_PACKAGE_ADMIN, 0);
  pkg* b = fx::add_pkg(c, 2, "pkgB", BCONFIG_PKG_MULTI_NODE);
  b->flags = CF_PKG_UP | CF_PKG_SUMMARY_OK;
  fx::add_pkg_node(b, 1, 1, CF_P_NODE_SWITCHING | 0x4);
  fx::add_pkg_node(b, 2, 2, CF_P_NODE_DOWN | CF_P_NODE_SWITCHING);
  fx::add_dep(a, "needs_b", 2)->dep.flags = htonl(BCONFIG_DEP_ANY_NODE);
  pkg* g = fx::add_pkg(c, 3, "pkgC");
  g->flags = CF_PKG_SUMMARY_OK;
  fx::add_pkg_node(g, 2, 1, CF_P_NODE_DOWN | CF_P_NODE_SWITCHING);
  fx::add_pkg_node(g, 1, 2, CF_P_NODE_DOWN | CF_P_NODE_SWITCHING);
  // pkgC's simple generic resource, up on node 1.
  c->genres = yo_list_create();
  yo* res = yo_map_create();
  yo_list_append(c->genres, res);
  yo_set_string(res, "genres_name", "sfm_disk");
  yo_set_string(res, "genres_type", "simple");
  yo* user = yo_map_create();
  yo_list_append(yo_map_create_list(res, "pkgs"), user);
  yo_set_string(user, "pkg_name", "pkgC");
  yo_set_string(user, "eval_type", "during_package_start");
  yo* up = yo_map_create();
  yo_list_append(yo_map_create_list(res, "per_node_status"), up);
  yo_set_string(up, "node_name", "node1");
  yo_set_string(up, "status_value", "2");
  std::string first = view(c, CF_LINES_STATUS);
  for (const char* part : {"package:pkgA|", "package:pkgB|", "package:pkgC|generic_resource:sfm_disk|", "package:pkgA|dependency:needs_b|",
                           "package:pkgA|service:svc1|", "package:pkgA|weight:mem|"})
    EXPECT_NE(first.find(part), std::string::npos) << part << "\n" << first;
  Read r;
  read_lines(r, first);
  ASSERT_EQ(r.rc, 0) << r.errors << "\n" << first;
  std::string second = view(r.c, CF_LINES_STATUS);
  EXPECT_EQ(without_dropped(second), without_dropped(first));
  hmtest::clfile_reset();
}

}  // namespace
