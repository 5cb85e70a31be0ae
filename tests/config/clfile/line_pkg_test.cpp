// Package lines of the line format: a failover package's whole view as
// golden text under the view flags, the keys whose values turn into
// words, multi-node packages, services and generic resources with their
// per-node lines and a site filter, the module attribute lines of a
// modular package, the policies a caller other than root sees, and the
// safety-latch lines of a site controller.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <sys/socket.h>

#include "config/model/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/model/cf_pkg_modules.h"
#include "config/support/cf_fixture.h"
#include "support/as_nobody.h"
#include "support/text.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

namespace {

// ---- building yo trees ------------------------------------------------------

yo* text(const char* t) { return yo_string_create(t); }
yo* map(std::initializer_list<std::pair<const char*, yo*>> entries) {
  yo* m = yo_map_create();
  for (const auto& [k, v] : entries) yo_map_set(m, k, v);
  return m;
}
yo* list(std::initializer_list<yo*> elements) {
  yo* l = yo_list_create();
  for (yo* e : elements) yo_list_append(l, e);
  return l;
}

std::string pkg_lines(cl* c, pkg* p, int flags, cl_list2* sites = nullptr, const char* prefix = nullptr,
                      const char* release = "Linux 6.1") {
  cl_var_buf vb;
  cl_init_var_buf(&vb, nullptr);
  cf_package_to_lines(c, p, sites, flags, prefix, &vb, release);
  const char* s = cl_get_var_buf_str(&vb);
  std::string t = s != nullptr ? s : "";
  cl_free_var_buf(&vb);
  return t;
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The lines of text that begin with head.
std::string lines_starting(const std::string& text, const std::string& head) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end + 1 - at);
    if (line.rfind(head, 0) == 0) out += line;
    at = end + 1;
  }
  return out;
}

cf_noded* add_entry(cl_list& l, uint32_t node_id, uint16_t status) {
  auto* d = cf_append<cf_noded>(l);
  d->node_id = node_id;
  d->status = status;
  return d;
}

// Two nodes up; a legacy failover package pkgA running on node1 that
// depends on the multi-node package pkgB, with every child object.
class FailoverPackage : public ::testing::Test {
 protected:
  cl* c = nullptr;
  pkg* a = nullptr;
  pkg* b = nullptr;
  void SetUp() override {
    c = fx::new_cluster(1, "c1");
    c->flags = CF_CL_UP;
    for (uint32_t id : {1u, 2u}) fx::add_node(c, id, id == 1 ? "node1" : "node2")->flags = CF_NODE_UP;
    a = fx::add_pkg(c, 1, "pkgA", BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_NODE_FAIL_FAST);
    a->flags = CF_PKG_UP | CF_PKG_SWITCHING | CF_PKG_HA | CF_PKG_SUMMARY_OK;
    a->current_owner = 1;
    cf_p_node* n1 = fx::add_pkg_node(a, 1, 1, CF_P_NODE_SWITCHING | CF_P_NODE_AVAILABLE | 0x4);
    n1->last_run = 1700000000;
    fx::add_pkg_node(a, 2, 2, CF_P_NODE_DOWN | 0x80 | CF_P_NODE_SWITCHING);
    strcpy(a->pkg.run_script, "/etc/hm/pkgA/run");
    strcpy(a->pkg.halt_script, "/etc/hm/pkgA/halt");
    a->pkg.run_script_timeout = htonl(0);
    a->pkg.halt_script_timeout = htonl(30);
    a->pkg.priority = htonl(0);
    a->pkg.successor_halt_timeout = htonl(BCONFIG_PKG_NO_SUCCESSOR_HALT_TIMEOUT);
    cl_init_var_buf(&a->env, "PATH /usr/bin\nGREETING hello there\n");

    auto* w = cf_append<cf_p_weight>(a->weights);
    w->name = hm_strdup("mem");
    w->value = hm_strdup("2.5");

    b = fx::add_pkg(c, 2, "pkgB", BCONFIG_PKG_MULTI_NODE);
    cf_p_dep* d = fx::add_dep(a, "d1", 2);
    d->dep.flags = htonl(BCONFIG_DEP_ANY_NODE);
    add_entry(d->nodeds, 1, 2);  // satisfied

    for (auto [name, kind] : {std::pair{"sg1", 1u}, std::pair{"sg_other", 2u}}) {
      auto* g = cf_append<cf_p_stg_grp>(a->stg_grps);
      strcpy(g->grp.name, name);
      g->grp.kind = htonl(kind);
    }

    auto* cs = cf_append<cf_sub_net>(c->sub_nets);
    cs->subnet = 0x0A000000;  // 10.0.0.0
    add_entry(cs->nodeds, 1, 2);
    add_entry(cs->nodeds, 2, 1);
    add_entry(cs->nodeds, 3, 2);  // a node the package does not have
    auto* ps = cf_append<cf_p_subnet>(a->subnets);
    ps->subnet.subnet = htonl(0x0A000000);
    ps->subnet.access = htonl(1);

    auto* cr = cf_append<cf_resource>(c->resources);
    cr->resource.resource_id = htonl(7);
    strcpy(cr->resource.name, "/vg/lv_free");
    auto* r = cf_append<cf_p_resource>(a->resources);
    r->res.resource_id = htonl(7);
    r->res.polling_interval = htonl(60);
    add_entry(r->nodeds, 1, 2);

    cf_p_service* s = fx::add_service(a, 3, "svc1");
    s->service.flags = htonl(0x8);
    s->service.halt_timeout = htonl(300);
    cf_noded* up = add_entry(s->nodeds, 1, 2);
    up->word1 = CF_RESTART_UNLIMITED;
    up->word3 = 4242;
    add_entry(s->nodeds, 2, 0)->word1 = 3;  // no process: no pid line

    auto* ip = cf_append<cf_p_ip_addr>(a->ip_addrs);
    inet_pton(AF_INET, "10.0.0.100", &ip->addr);
  }
  void TearDown() override { fx::free_cluster(c); }
};

const std::string kHead = "name=pkgA\nstyle=legacy\ntype=failover\n";
const std::string kStatus =
    "status=up\nstate=running\nhighly_available=yes\nsummary=ok\nautorun=enabled\nowner=node1\n";
const std::string kNode1Status =
    "node:node1|name=node1\nnode:node1|status=up\nnode:node1|state=running\nnode:node1|switching=enabled\n"
    "node:node1|last_run_time=1700000000\nnode:node1|last_halt_time=0\nnode:node1|available=yes\n"
    "node:node1|last_halt_failed=no\nnode:node1|type=Primary\nnode:node1|order=1\n";
const std::string kNode2Status =
    "node:node2|name=node2\nnode:node2|status=down\nnode:node2|state=halted\nnode:node2|switching=enabled\n"
    "node:node2|last_run_time=0\nnode:node2|last_halt_time=0\nnode:node2|available=no\n"
    "node:node2|last_halt_failed=no\nnode:node2|type=Alternate\nnode:node2|order=2\n";
const std::string kNodesBrief =
    "node:node1|name=node1\nnode:node1|type=Primary\nnode:node1|order=1\n"
    "node:node2|name=node2\nnode:node2|type=Alternate\nnode:node2|order=2\n";
const std::string kDetail =
    "id=1\ninitial_autorun=enabled\nfailover_policy=configured_node\nfailback_policy=manual\nfailfast=enabled\n"
    "run_script=/etc/hm/pkgA/run\nrun_script_timeout=no_timeout\nhalt_script=/etc/hm/pkgA/halt\n"
    "halt_script_timeout=30\npriority=no_priority\nsuccessor_halt_timeout=no_timeout\n"
    "environment:PATH|name=PATH\nenvironment:PATH|PATH=/usr/bin\n"
    "environment:GREETING|name=GREETING\nenvironment:GREETING|GREETING=hello there\n"
    "weight:mem|name=mem\nweight:mem|value=2.5\n"
    "dependency:d1|name=d1\ndependency:d1|package_id=2\ndependency:d1|location=any_node\n"
    "dependency:d1|condition=pkgB = up\n";
const std::string kSatisfied = "dependency:d1|node:node1|satisfied=yes\n";
const std::string kChildren1 =
    "storage_group:sg1|name=sg1\n"
    "subnet:10.0.0.0|name=10.0.0.0\nsubnet:10.0.0.0|monitored_subnet_access=full\n";
const std::string kSubnetStatus = "subnet:10.0.0.0|node:node1|status=up\nsubnet:10.0.0.0|node:node2|status=down\n";
const std::string kResource =
    "resource:/vg/lv_free|name=/vg/lv_free\nresource:/vg/lv_free|start=automatic\n"
    "resource:/vg/lv_free|polling_interval=60\n";
const std::string kResourceStatus = "resource:/vg/lv_free|node:node1|status=up\n";
const std::string kService =
    "service:svc1|name=svc1\nservice:svc1|id=3\nservice:svc1|failfast=enabled\nservice:svc1|halt_timeout=300\n";
const std::string kServiceStatus =
    "service:svc1|node:node1|status=up\nservice:svc1|node:node1|pid=4242\n"
    "service:svc1|node:node1|restart_limit=Unlimited\nservice:svc1|node:node1|restart_count=0\n"
    "service:svc1|node:node2|status=unknown\nservice:svc1|node:node2|restart_limit=3\n"
    "service:svc1|node:node2|restart_count=0\n";
const std::string kAddress = "ip_address:10.0.0.100|name=10.0.0.100\n";

using hmtest::under;

TEST_F(FailoverPackage, WholeViewUnderEachFlag) {
  const std::string config_view = kHead + kNodesBrief + kDetail + kChildren1 + kResource + kService + kAddress;
  const std::string status_view = kHead + kStatus + kNode1Status + kNode2Status + kDetail + kSatisfied + kChildren1 +
                                  kSubnetStatus + kResource + kResourceStatus + kService + kServiceStatus + kAddress;
  struct Row {
    const char* what;
    int flags;
    const char* prefix;
    std::string expected;
  } rows[] = {
      {"configuration: nodes with type and order, every child object", 0, nullptr, config_view},
      {"status: package and per-node status lines", CF_LINES_STATUS, nullptr, status_view},
      {"brief: nodes with type and order, no id", CF_LINES_BRIEF, nullptr, kHead + kNodesBrief},
      {"brief status: no highly_available, summary or available",
       CF_LINES_BRIEF | CF_LINES_STATUS, nullptr,
       kHead + "status=up\nstate=running\nautorun=enabled\nowner=node1\n" +

           "node:node1|name=node1\nnode:node1|status=up\nnode:node1|state=running\nnode:node1|switching=enabled\n"
           "node:node1|last_run_time=1700000000\nnode:node1|last_halt_time=0\nnode:node1|last_halt_failed=no\n"
           "node:node1|type=Primary\nnode:node1|order=1\n"
           "node:node2|name=node2\nnode:node2|status=down\nnode:node2|state=halted\nnode:node2|switching=enabled\n"
           "node:node2|last_run_time=0\nnode:node2|last_halt_time=0\nnode:node2|last_halt_failed=no\n"
           "node:node2|type=Alternate\nnode:node2|order=2\n"},
      {"prefix: package segment after the given prefix", CF_LINES_PREFIX, "cluster:c1|",
       under("cluster:c1|package:pkgA|", config_view)},
      {"prefix flag without a prefix text", CF_LINES_PREFIX, nullptr, under("package:pkgA|", config_view)},
      {"a prefix text without the flag is not used", 0, "cluster:c1|", config_view},
  };
  for (const Row& row : rows) EXPECT_EQ(pkg_lines(c, a, row.flags, nullptr, row.prefix), row.expected) << row.what;
}

TEST_F(FailoverPackage, KeysByValueAndCondition) {
  struct Row {
    const char* what;
    void (*change)(cl*, pkg*);
    int flags;
    const char* release;
    const char* line;  // expected in the view
    const char* absent;  // not in the view, or null
  } rows[] = {
      {"successor_halt_timeout 0 stays 0", [](cl*, pkg* p) { p->pkg.successor_halt_timeout = 0; }, 0, "Linux",
       "\nsuccessor_halt_timeout=0\n", "no_timeout\npriority"},
      {"a run script timeout", [](cl*, pkg* p) { p->pkg.run_script_timeout = htonl(90); }, 0, "Linux",
       "\nrun_script_timeout=90\n", "run_script_timeout=no_timeout"},
      {"a priority", [](cl*, pkg* p) { p->pkg.priority = htonl(5); }, 0, "Linux", "\npriority=5\n", "no_priority"},
      {"a halt script timeout of 0", [](cl*, pkg* p) { p->pkg.halt_script_timeout = 0; }, 0, "Linux",
       "\nhalt_script_timeout=no_timeout\n", nullptr},
      {"all cluster nodes", [](cl*, pkg* p) { p->pkg.flags |= htonl(BCONFIG_PKG_ALL_NODES); }, 0, "Linux",
       "\nid=1\nall_cluster_nodes=true\ninitial_autorun=enabled\n", nullptr},
      {"site preferred and automatic failback",
       [](cl*, pkg* p) { p->pkg.flags |= htonl(BCONFIG_PKG_SITE_PREFERRED | BCONFIG_PKG_FAILBACK_AUTOMATIC); }, 0,
       "Linux", "\nfailover_policy=site_preferred\nfailback_policy=automatic\n", nullptr},
      {"a script log file", [](cl*, pkg* p) { p->script_log_file = hm_strdup("/var/log/pkgA.log"); }, 0, "Linux",
       "\nsuccessor_halt_timeout=no_timeout\nscript_log_file=/var/log/pkgA.log\nenvironment:", nullptr},
      {"other OS: local LAN failover", [](cl*, pkg*) {}, 0, "HP-UX B.11.31",
       "\nfailback_policy=manual\nlocal_lan_failover_allowed=disabled\nfailfast=enabled\n", nullptr},
      {"Linux: no local LAN failover", [](cl*, pkg*) {}, 0, "Linux 6.1", "\nfailfast=enabled\n",
       "local_lan_failover_allowed"},
      {"online modification failed", [](cl*, pkg* p) { p->online_reconfig_failed = 1; }, CF_LINES_STATUS, "Linux",
       "\nautorun=enabled\nonline_modification_failed=yes\nowner=node1\n", nullptr},
      {"unowned", [](cl*, pkg* p) { p->current_owner = CF_PKG_NO_OWNER; }, CF_LINES_STATUS, "Linux",
       "\nowner=unowned\n", nullptr},
      {"an owner naming no node writes no owner", [](cl*, pkg* p) { p->current_owner = 9; }, CF_LINES_STATUS,
       "Linux", "\nautorun=enabled\nnode:node1|name=node1\n", "owner="},
      {"a dependency on no package has no condition",
       [](cl*, pkg* p) { (*cf_each<cf_p_dep>(p->deps).begin())->dep.pkg_id = htonl(99); }, 0, "Linux",
       "dependency:d1|package_id=99\ndependency:d1|location=any_node\nstorage_group:", "condition"},
      {"a dependency on a package that must be down",
       [](cl*, pkg* p) { (*cf_each<cf_p_dep>(p->deps).begin())->dep.flags |= htonl(BCONFIG_DEP_DOWN); }, 0,
       "Linux", "dependency:d1|condition=pkgB = down\n", nullptr},
      {"partial subnet access and interconnect",
       [](cl*, pkg* p) {
         auto* s = *cf_each<cf_p_subnet>(p->subnets).begin();
         s->subnet.access = htonl(2);
         s->subnet.cluster_interconnect = htonl(1);
       },
       0, "Linux", "subnet:10.0.0.0|monitored_subnet_access=partial\nsubnet:10.0.0.0|cluster_interconnect=yes\n",
       nullptr},
      {"a detached package's subnet status", [](cl*, pkg* p) { p->flags |= CF_PKG_DETACHED; }, CF_LINES_STATUS,
       "Linux", "subnet:10.0.0.0|node:node1|status=detached\nsubnet:10.0.0.0|node:node2|status=detached\n",
       nullptr},
      {"deferred resource start",
       [](cl*, pkg* p) { (*cf_each<cf_p_resource>(p->resources).begin())->res.flags = htonl(0x2); }, 0, "Linux",
       "resource:/vg/lv_free|start=deferred\n", nullptr},
      {"a modular package: no scripts and no environment",
       [](cl*, pkg* p) { p->pkg.flags |= htonl(BCONFIG_PKG_MODULAR); }, 0, "Linux",
       "name=pkgA\nstyle=modular\n", "script=/etc"},
  };
  for (const Row& row : rows) {
    TearDown();
    SetUp();
    row.change(c, a);
    std::string v = pkg_lines(c, a, row.flags, nullptr, nullptr, row.release);
    EXPECT_TRUE(has(v, row.line)) << row.what << "\n" << v;
    if (row.absent != nullptr) {
      EXPECT_FALSE(has(v, row.absent)) << row.what << "\n" << v;
    }
  }
  // The environment of a modular package is not written.
  TearDown();
  SetUp();
  a->pkg.flags |= htonl(BCONFIG_PKG_MODULAR);
  EXPECT_FALSE(has(pkg_lines(c, a, 0), "environment:"));
}

TEST_F(FailoverPackage, MultiNodePackageHasNoOwnerPoliciesOrNodeOrder) {
  b->flags = CF_PKG_UP;
  fx::add_pkg_node(b, 1, 1, 0x4)->online_mod_failed = 1;
  fx::add_pkg_node(b, 2, 2, 0x4);
  std::string v = pkg_lines(c, b, CF_LINES_STATUS);
  EXPECT_EQ(v.rfind("name=pkgB\nstyle=legacy\ntype=multi_node\nstatus=up\n", 0), 0u) << v;
  for (const char* absent : {"owner=", "failover_policy=", "failback_policy=", "|type=", "|order="})
    EXPECT_FALSE(has(v, absent)) << absent << "\n" << v;
  EXPECT_TRUE(has(v, "node:node1|switching=disabled\nnode:node1|online_modification_failed=yes\n")) << v;
  EXPECT_FALSE(has(v, "node:node2|online_modification_failed")) << v;
  // A system multi-node package has no node state lines.
  b->pkg.flags = htonl(BCONFIG_PKG_SYSTEM_MULTI_NODE);
  v = pkg_lines(c, b, CF_LINES_STATUS);
  EXPECT_TRUE(has(v, "type=system_multi_node\n")) << v;
  EXPECT_FALSE(has(v, "|state=")) << v;
}

// Policies sit between the services and the addresses; a caller other
// than root sees only its own, and the record keeps them all.
TEST_F(FailoverPackage, PoliciesOfACallerOtherThanRoot) {
  char host[256];
  ASSERT_EQ(hm_gethostname(host, sizeof host), 0);
  cf_acp* here = fx::add_acp(&a->acps, host);
  fx::add_acp_user(here, "nobody", CF_ROLE_MONITOR, 1);
  fx::add_acp_user(here, "carol", CF_ROLE_PACKAGE_ADMIN, 1);
  fx::add_acp_user(fx::add_acp(&a->acps, "elsewhere"), "nobody", CF_ROLE_MONITOR, 2);
  auto users = [](pkg* p) {
    int n = 0;
    for (cf_acp* x : cf_each<cf_acp>(p->acps)) n += static_cast<int>(x->users.count);
    return n;
  };
  const std::string h = std::string("authorized_host:") + host + "|";
  std::string all = pkg_lines(c, a, 0);
  EXPECT_TRUE(has(all, std::string("service:svc1|halt_timeout=300\n") + h + "name=" + host + "\n" + h +
                           "user:nobody|name=nobody\n" + h + "user:nobody|role=monitor\n" + h +
                           "user:carol|name=carol\n" + h + "user:carol|role=package_admin\n" +
                           "authorized_host:elsewhere|name=elsewhere\n"))
      << all;

  std::string got;
  ASSERT_TRUE(hmtest::output_as_nobody(
      [&] {
        return lines_starting(pkg_lines(c, a, 0), "authorized_host:") + "users left=" + std::to_string(users(a)) +
               "\n";
      },
      &got));
  EXPECT_EQ(got, h + "name=" + host + "\n" + h + "user:nobody|name=nobody\n" + h + "user:nobody|role=monitor\n" +
                     "users left=3\n");
  EXPECT_EQ(users(a), 3);
}

// ---- sites -----------------------------------------------------------------

// Sites east (node1) and west (node2) in the configuration map.
void two_sites(cl* c) {
  c->cluster_config = map({
      {"sites", list({map({{"name", text("east")}, {"id", text("1")}}),
                      map({{"name", text("west")}, {"id", text("2")}})})},
      {"members", list({map({{"name", text("node1")}, {"siteid", text("1")}}),
                        map({{"name", text("node2")}, {"siteid", text("2")}})})},
  });
}

struct site_list {
  cl_list2* l = cl_list2_create();
  explicit site_list(std::initializer_list<const char*> names) {
    for (const char* n : names) cl_list2_element_create(l, const_cast<char*>(n));
  }
  ~site_list() { cl_list2_delete(&l); }
};

TEST_F(FailoverPackage, SiteListRestrictsNodeAndServiceLines) {
  two_sites(c);
  site_list west{"west"}, none{}, both{"east", "west"};
  std::string all = pkg_lines(c, a, CF_LINES_STATUS);
  EXPECT_EQ(pkg_lines(c, a, CF_LINES_STATUS, none.l), all) << "a list without a site is no filter";
  EXPECT_EQ(pkg_lines(c, a, CF_LINES_STATUS, both.l), all);
  std::string v = pkg_lines(c, a, CF_LINES_STATUS, west.l);
  EXPECT_FALSE(has(v, "\nnode:node1|")) << v;
  EXPECT_TRUE(has(v, "\nowner=node1\nnode:node2|name=node2\n")) << v;
  EXPECT_TRUE(has(v, "service:svc1|node:node2|status=unknown\n")) << v;
  // The site list leaves the subnet's and resource's per-node lines alone.
  EXPECT_TRUE(has(v, "subnet:10.0.0.0|node:node1|status=up\n")) << v;
  EXPECT_TRUE(has(v, "resource:/vg/lv_free|node:node1|status=up\n")) << v;
}

// ---- services and module attributes of a modular package -------------------

class ModularPackage : public ::testing::Test {
 protected:
  cl* c = nullptr;
  pkg* p = nullptr;
  void SetUp() override {
    c = fx::new_cluster(1, "c1");
    fx::add_node(c, 1, "node1")->flags = CF_NODE_UP;
    p = fx::add_pkg(c, 5, "pkgM", BCONFIG_PKG_MODULAR);
  }
  void TearDown() override { fx::free_cluster(c); }
  // The module attribute lines of the map: the view after the lines of
  // the package without one.
  std::string module_lines(yo* attributes) {
    std::string bare = pkg_lines(c, p, 0);
    p->attributes = attributes;
    std::string v = pkg_lines(c, p, 0);
    EXPECT_EQ(v.rfind(bare, 0), 0u) << v;
    return v.substr(bare.size());
  }
};

TEST_F(ModularPackage, ModuleAttributeLines) {
  auto fs = [](const char* name, const char* server) {
    yo* m = map({{"fs_name", text(name)}});
    if (server != nullptr) yo_map_set(m, "fs_server", text(server));
    for (const char* k : {"fs_directory", "fs_type", "fs_mount_opt", "fs_umount_opt", "fs_fsck_opt"})
      yo_map_set(m, k, text((std::string(k + 3) + "_v").c_str()));
    return m;
  };
  auto fs_object = [&](const std::string& id, const std::string& name, const std::string& server) {
    std::string seg = "filesystem:" + id + "|";
    return seg + "filesystem=" + id + "\n" + seg + "fs_name=" + name + "\n" + seg + "fs_server=" + server + "\n" +
           under(seg, "fs_directory=directory_v\nfs_type=type_v\nfs_mount_opt=mount_opt_v\n"
                      "fs_umount_opt=umount_opt_v\nfs_fsck_opt=fsck_opt_v\n");
  };
  struct Row {
    const char* what;
    yo* attributes;
    std::string expected;
  } rows[] = {
      {"a single value is a plain line", map({{"vgchange_cmd", text("vgchange -a e")}}),
       "vgchange_cmd=vgchange -a e\n"},
      {"a multi-valued attribute is one object per value", map({{"vg", list({text("vg01"), text("vg02")})}}),
       "vg:vg01|vg=vg01\nvg:vg02|vg=vg02\n"},
      {"a group instance is named by its first text",
       map({{"grp", list({map({{"a", text("1")}, {"b", text("2")}}), map({{"a", text("3")}, {"b", text("4")}})})}}),
       "a:1|a=1\na:1|b=2\na:3|a=3\na:3|b=4\n"},
      {"a list inside an instance is written under the instance",
       map({{"ip_subnet", list({map({{"ip_subnet", text("10.1.0.0")}, {"ip_address", list({text("10.1.0.5"),
                                                                                        text("10.1.0.6")})}})})}}),
       "ip_subnet:10.1.0.0|ip_subnet=10.1.0.0\nip_subnet:10.1.0.0|ip_address=10.1.0.5\n"
       "ip_subnet:10.1.0.0|ip_address=10.1.0.6\n"},
      {"quoted names keep their case, others are lower case",
       map({{"\"MY_Attr\"", text("x")}, {"MY_ATTR", text("y")}, {"\"PEV_list\"", list({text("v")})}}),
       "MY_Attr=x\nmy_attr=y\nPEV_list:v|PEV_list=v\n"},
      {"names the package writes itself are skipped at every level, in any case",
       map({{"SERVICE_NAME", text("s")},
            {"Priority", text("7")},
            {"package_name", text("pkgM")},
            {"service_name", list({map({{"service_name", text("svc")}, {"service_cmd", text("run")}})})},
            {"generic_resource_name", list({map({{"generic_resource_name", text("g")}})})},
            {"keep", text("1")}}),
       "keep=1\n"},
      {"file systems regrouped with and without a server",
       map({{"vg", list({text("vg01")})},
            {"fs_name", list({fs("/dev/vg01/lvol1", "srv"), fs("/dev/vg01/lvol2", nullptr),
                              fs("/dev/vg01/lvol3", "\"\"")})},
            {"after", text("z")}}),
       "vg:vg01|vg=vg01\nafter=z\n" + fs_object("[srv]/dev/vg01/lvol1", "/dev/vg01/lvol1", "srv") +
           fs_object("/dev/vg01/lvol2", "/dev/vg01/lvol2", "\"\"") +
           fs_object("/dev/vg01/lvol3", "/dev/vg01/lvol3", "\"\"")},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(module_lines(row.attributes), row.expected) << row.what;
    yo_delete(&p->attributes);
  }
}

// Maps read from package files and the cluster's configuration may hold
// shapes the writers do not expect: they write nothing for them and go on.
TEST_F(ModularPackage, UnexpectedShapesWriteNothing) {
  c->cluster_config = map({{"sites", text("east")}});
  c->genres = map({{"genres_name", text("g")}});
  p->attributes = map({
      {"a_map", map({{"x", text("1")}})},
      {"fs_name", text("/dev/vg01/lvol1")},
      {"module_name", list({map({{"module_name", text("hm/sc")}})})},
      {"sc_site", list({text("east"), map({{"sc_site", text("west")}})})},
      {"generic_resource_name", map({{"generic_resource_name", text("l")}})},
      {"service_name", text("svc1")},
      {"last", text("z")},
  });
  fx::add_service(p, 1, "svc1");
  std::string v = pkg_lines(c, p, CF_LINES_STATUS);
  EXPECT_TRUE(has(v, "service:svc1|halt_timeout=0\nfs_name=/dev/vg01/lvol1\nmodule_name:hm/sc|module_name=hm/sc\n"
                     "sc_site:east|sc_site=east\n"
                     "sc_site:west|sc_site=west\nlast=z\n")) << v;
  EXPECT_FALSE(has(v, "a_map")) << v;
  EXPECT_FALSE(has(v, "site_safety_latch")) << v;
  EXPECT_FALSE(has(v, "generic_resource:")) << v;
}

TEST_F(ModularPackage, FileSystemsAreRegroupedOnACopy) {
  p->attributes = map({{"fs_name", list({map({{"fs_name", text("/dev/vg01/lvol1")}})})}});
  std::string v = pkg_lines(c, p, 0);
  EXPECT_TRUE(has(v, "filesystem:/dev/vg01/lvol1|fs_server=\"\"\n")) << v;
  // The package's own map is unchanged: fs_name is still there, and no
  // filesystem entry was added.
  ASSERT_NE(yo_map_get(p->attributes, "fs_name"), nullptr);
  EXPECT_EQ(yo_map_get(p->attributes, "filesystem"), nullptr);
  EXPECT_EQ(pkg_lines(c, p, 0), v);
}

TEST_F(ModularPackage, ServiceCommandsFromTheAttributeMap) {
  fx::add_service(p, 1, "svc1");
  fx::add_service(p, 2, "svc2");
  fx::add_service(p, 3, "svc3");
  p->attributes = map({{"service_name", list({
      map({{"service_name", text("svc2")}, {"service_cmd", text("/bin/two")}, {"service_restart", text("none")}}),
      map({{"service_name", text("svc1")}, {"service_cmd", text("/bin/one --flag")}, {"service_restart", text("3")},
           {"service_halt_on_maintenance", text("yes")}}),
  })}});
  std::string v = pkg_lines(c, p, 0);
  EXPECT_TRUE(has(v, "service:svc1|halt_timeout=0\nservice:svc1|command=/bin/one --flag\nservice:svc1|restart=3\n"
                     "service:svc1|halt_on_maintenance=yes\nservice:svc2|name=svc2\n")) << v;
  EXPECT_TRUE(has(v, "service:svc2|command=/bin/two\nservice:svc2|restart=none\nservice:svc3|name=svc3\n")) << v;
  EXPECT_FALSE(has(v, "service:svc2|halt_on_maintenance")) << v;
  EXPECT_FALSE(has(v, "service:svc3|command")) << v;
  // A legacy package takes nothing from a map.
  p->pkg.flags = 0;
  EXPECT_FALSE(has(pkg_lines(c, p, 0), "|command=")) << v;
}

// ---- generic resources -----------------------------------------------------

TEST(LinePackage, GenericResources) {
  cl* c = fx::new_cluster(1, "c1");
  for (uint32_t id : {1u, 2u, 3u}) fx::add_node(c, id, ("node" + std::to_string(id)).c_str())->flags = CF_NODE_UP;
  pkg* p = fx::add_pkg(c, 1, "pkgG");
  fx::add_pkg_node(p, 1, 1, 0x4);
  fx::add_pkg_node(p, 2, 2, 0x2);
  fx::add_pkg_node(p, 3, 3, 0x2 | CF_P_NODE_DETACHED);
  auto status_of = [](const char* node, const char* value) {
    return map({{"node_name", text(node)}, {"status_value", text(value)}});
  };
  c->genres = list({
      map({{"genres_name", text("other")}, {"genres_type", text("simple")},
           {"pkgs", list({map({{"pkg_name", text("pkgX")}, {"eval_type", text("during_package_start")}})})}}),
      map({{"genres_name", text("sfm_disk")}, {"genres_type", text("simple")},
           {"pkgs", list({map({{"pkg_name", text("pkgG")}, {"eval_type", text("during_package_start")}})})},
           {"per_node_status", list({status_of("node1", "2"), status_of("node2", "1")})}}),
      map({{"genres_name", text("cpu_load")}, {"genres_type", text("extended")},
           {"pkgs", list({map({{"pkg_name", text("pkgX")}}),
                          map({{"pkg_name", text("pkgG")}, {"eval_type", text("before_package_start")},
                               {"up_criteria", text("> 5")}})})},
           {"per_node_status", list({status_of("node1", "10"), status_of("node2", "3")})}}),
      map({{"genres_name", text("no_values")}, {"genres_type", text("extended")},
           {"pkgs", list({map({{"pkg_name", text("pkgG")}, {"eval_type", text("during_package_start")},
                               {"up_criteria", text("<= 100")}})})}}),
  });
  const std::string expected =
      "generic_resource:sfm_disk|name=sfm_disk\ngeneric_resource:sfm_disk|evaluation_type=during_package_start\n"
      "generic_resource:sfm_disk|up_criteria=\"N/A\"\n"
      "generic_resource:sfm_disk|node:node1|status=up\ngeneric_resource:sfm_disk|node:node2|status=down\n"
      "generic_resource:sfm_disk|node:node3|status=detached\n"
      "generic_resource:cpu_load|name=cpu_load\ngeneric_resource:cpu_load|evaluation_type=before_package_start\n"
      "generic_resource:cpu_load|up_criteria=\"> 5\"\n"
      "generic_resource:cpu_load|node:node1|status=up\ngeneric_resource:cpu_load|node:node1|current_value=10\n"
      "generic_resource:cpu_load|node:node2|status=down\ngeneric_resource:cpu_load|node:node2|current_value=3\n"
      "generic_resource:cpu_load|node:node3|status=detached\ngeneric_resource:cpu_load|node:node3|current_value=0\n"
      "generic_resource:no_values|name=no_values\n"
      "generic_resource:no_values|evaluation_type=during_package_start\n"
      "generic_resource:no_values|up_criteria=\"<= 100\"\n"
      "generic_resource:no_values|node:node1|status=unknown\ngeneric_resource:no_values|node:node1|current_value=0\n"
      "generic_resource:no_values|node:node2|status=unknown\ngeneric_resource:no_values|node:node2|current_value=0\n"
      "generic_resource:no_values|node:node3|status=detached\n"
      "generic_resource:no_values|node:node3|current_value=0\n";
  EXPECT_EQ(lines_starting(pkg_lines(c, p, CF_LINES_STATUS), "generic_resource:"), expected);
  // Without status only the three keys of each resource.
  EXPECT_EQ(lines_starting(pkg_lines(c, p, 0), "generic_resource:"),
            lines_starting(expected, "generic_resource:sfm_disk|name") +
                lines_starting(expected, "generic_resource:sfm_disk|evaluation_type") +
                lines_starting(expected, "generic_resource:sfm_disk|up_criteria") +
                lines_starting(expected, "generic_resource:cpu_load|name") +
                lines_starting(expected, "generic_resource:cpu_load|evaluation_type") +
                lines_starting(expected, "generic_resource:cpu_load|up_criteria") +
                lines_starting(expected, "generic_resource:no_values|name") +
                lines_starting(expected, "generic_resource:no_values|evaluation_type") +
                lines_starting(expected, "generic_resource:no_values|up_criteria"));
  // A site list restricts the per-node lines.
  two_sites(c);
  site_list east{"east"};
  std::string v = lines_starting(pkg_lines(c, p, CF_LINES_STATUS, east.l), "generic_resource:cpu_load|node:");
  EXPECT_EQ(v, "generic_resource:cpu_load|node:node1|status=up\ngeneric_resource:cpu_load|node:node1|current_value=10\n");
  fx::free_cluster(c);
}

// ---- modules: operation sequence and site-controller safety latches --------

TEST(LinePackage, PartialStartedModuleNamesTheScriptsModule) {
  cl* c = fx::new_cluster(1, "c1");
  fx::add_node(c, 1, "node1")->flags = CF_NODE_UP;
  pkg* p = fx::add_pkg(c, 1, "pkgM", BCONFIG_PKG_MODULAR);
  p->flags = CF_PKG_UP | CF_PKG_MAINTENANCE;
  cf_p_node* e = fx::add_pkg_node(p, 1, 1, 0x4);
  e->partial_start_module = 2;  // the second script
  p->attributes = map({
      {"operation_sequence", list({text("$HMCONF/scripts/hm/volume_group.sh"),
                                   text("$HMCONF/scripts/hm/filesystem.sh"), text("$HMCONF/scripts/hm/service.sh")})},
      {"module_name", list({map({{"module_name", text("hm/vg")},
                                 {"module_scripts", text("$HMCONF/scripts/hm/volume_group.sh")}}),
                            map({{"module_name", text("hm/fs")},
                                 {"module_scripts", list({text("$HMCONF/scripts/hm/filesystem.sh")})}})})},
  });
  EXPECT_STREQ(cf_find_module_name_by_index(p->attributes, 0, 0), "hm/vg");
  EXPECT_STREQ(cf_find_module_name_by_index(p->attributes, 1, 0), "hm/fs");
  EXPECT_EQ(cf_find_module_name_by_index(p->attributes, 2, 0), nullptr) << "no module owns the script";
  EXPECT_EQ(cf_find_module_name_by_index(p->attributes, 3, 0), nullptr) << "beyond the sequence";
  EXPECT_EQ(cf_find_module_name_by_index(p->attributes, -1, 0), nullptr);
  EXPECT_EQ(cf_find_module_name_by_index(nullptr, 0, 0), nullptr);

  const std::string line = "node:node1|partial_started_module=hm/fs\n";
  EXPECT_TRUE(has(pkg_lines(c, p, CF_LINES_STATUS | CF_LINES_INTERNAL), line));
  EXPECT_FALSE(has(pkg_lines(c, p, CF_LINES_STATUS), line)) << "internal lines only";
  p->flags = CF_PKG_UP;
  EXPECT_FALSE(has(pkg_lines(c, p, CF_LINES_STATUS | CF_LINES_INTERNAL), "partial_started_module"))
      << "not in maintenance";
  p->flags = CF_PKG_UP | CF_PKG_MAINTENANCE;
  e->partial_start_module = 3;  // a script no module owns
  EXPECT_FALSE(has(pkg_lines(c, p, CF_LINES_STATUS | CF_LINES_INTERNAL), "partial_started_module"));
  fx::free_cluster(c);
}

TEST(LinePackage, SafetyLatchStatusAndLines) {
  cl* c = fx::new_cluster(1, "c1");
  for (uint32_t id : {1u, 2u, 3u}) fx::add_node(c, id, ("node" + std::to_string(id)).c_str())->flags = CF_NODE_UP;
  two_sites(c);
  yo_list_append(yo_map_get(c->cluster_config, "members"),
                 map({{"name", text("node3")}, {"siteid", text("1")}}));
  pkg* p = fx::add_pkg(c, 1, "sc_pkg", BCONFIG_PKG_MODULAR);
  cf_p_node* n1 = fx::add_pkg_node(p, 1, 1);
  cf_p_node* n3 = fx::add_pkg_node(p, 3, 2);
  fx::add_pkg_node(p, 2, 3);
  auto reports = [&](std::initializer_list<std::pair<const char*, const char*>> values) {
    yo_delete(&c->genres);
    yo* per_node = list({});
    for (auto [node, v] : values)
      yo_list_append(per_node, map({{"node_name", text(node)}, {"status_value", text(v)}}));
    c->genres = list({map({{"genres_name", text("latch1")}, {"per_node_status", per_node}})});
  };
  yo* latch = map({{"generic_resource_name", text("latch1")}});
  struct Row {
    const char* what;
    std::initializer_list<std::pair<const char*, const char*>> values;
    uint32_t n1_flags, n3_flags;
    const char* expected;
  } rows[] = {
      {"no node reports a value", {}, 0, 0, "unknown"},
      {"one reports 5, another 4", {{"node1", "5"}, {"node3", "4"}}, 0, 0, "active"},
      {"intermediate", {{"node1", "5"}, {"node3", "1"}}, 0, 0, "intermediate"},
      {"every node below 4", {{"node1", "0"}, {"node3", "3"}}, 0, 0, "passive"},
      {"a node up without a value", {{"node1", "2"}}, 0, 0, "unknown"},
      {"the node without a value is down", {{"node1", "2"}}, 0, CF_P_NODE_DOWN, "passive"},
      {"a node of the other site does not count", {{"node1", "1"}, {"node3", "1"}, {"node2", "4"}}, 0, 0,
       "passive"},
      {"an entry of unknown status is passed over", {{"node1", "1"}, {"node3", "4"}}, 0, CF_P_NODE_UNKNOWN,
       "passive"},
  };
  for (const Row& row : rows) {
    reports(row.values);
    n1->flags = row.n1_flags;
    n3->flags = row.n3_flags;
    cf_latch_site ctx{c, p, "east", 0, nullptr};
    ASSERT_EQ(cf_match_site(yo_list_find_by_value(yo_map_get(c->cluster_config, "sites"), "name", "east"), &ctx),
              0);
    ASSERT_EQ(ctx.site_id, 1);
    const char* status = nullptr;
    cf_view_latch_status(latch, &ctx, &status);
    EXPECT_STREQ(status, row.expected) << row.what;
    EXPECT_STREQ(ctx.genres_name, "latch1");
  }
  cf_latch_site other{c, p, "east", 0, nullptr};
  EXPECT_NE(cf_match_site(yo_list_find_by_value(yo_map_get(c->cluster_config, "sites"), "name", "west"), &other), 0);
  EXPECT_EQ(other.site_id, 0);

  // The lines: only with the site-controller module, per site and latch.
  reports({{"node1", "4"}, {"node2", "1"}});
  n1->flags = n3->flags = 0;
  p->attributes = map({
      {"module_name", list({map({{"module_name", text("hm/sc")}})})},
      {"sc_site", list({map({{"sc_site", text("east")}}), map({{"sc_site", text("west")}})})},
      {"generic_resource_name", list({map({{"generic_resource_name", text("latch1")}})})},
  });
  // The sites are module attributes too, written before the latches.
  const std::string lines =
      "sc_site:east|sc_site=east\nsc_site:west|sc_site=west\n"
      "sc_site:east|site_safety_latch_name=latch1\nsc_site:east|site_safety_latch_status=active\n"
      "sc_site:west|site_safety_latch_name=latch1\nsc_site:west|site_safety_latch_status=passive\n";
  std::string v = pkg_lines(c, p, 0);
  EXPECT_EQ(lines_starting(v, "sc_site:"), lines) << v;
  EXPECT_EQ(v.substr(v.size() - lines.size()), lines) << "the latch lines end the package";
  EXPECT_EQ(cf_check_if_pkg_has_sc_module(p, nullptr), 1);
  yo* modules = yo_map_get(p->attributes, "module_name");
  yo_delete(&modules);
  EXPECT_EQ(cf_check_if_pkg_has_sc_module(p, nullptr), 0);
  EXPECT_FALSE(has(pkg_lines(c, p, 0), "site_safety_latch")) << "no module, no latch lines";
  yo_delete(&latch);
  fx::free_cluster(c);
}

}  // namespace
