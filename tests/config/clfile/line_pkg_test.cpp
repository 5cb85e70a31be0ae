// Package lines of the line format: a failover package's whole view as
// golden text under the view flags, the keys whose values turn into
// words, multi-node packages, services and generic resources with their
// per-node lines and a site filter, the module attribute lines of a
// modular package, and the safety-latch lines of a site controller.
#include <arpa/inet.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "config/cf_list_walk.h"
#include "config/clfile/cf_clfile.h"
#include "config/pkgconf/cf_pkg_modules.h"
#include "config/support/cf_fixture.h"
#include "utils/cl_list.h"
#include "utils/hm_alloc.h"
#include "utils/yo.h"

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

template <class T>
T* append(cl_list& l) {
  return cf_append<T>(l);
}

cf_noded* add_entry(cl_list& l, uint32_t node_id, uint16_t status) {
  auto* d = append<cf_noded>(l);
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

    auto* w = append<cf_p_weight>(a->weights);
    w->name = hm_strdup("mem");
    w->value = hm_strdup("2.5");

    b = fx::add_pkg(c, 2, "pkgB", BCONFIG_PKG_MULTI_NODE);
    cf_p_dep* d = fx::add_dep(a, "d1", 2);
    d->dep.flags = htonl(BCONFIG_DEP_ANY_NODE);
    add_entry(d->nodeds, 1, 2);  // satisfied

    for (auto [name, kind] : {std::pair{"sg1", 1u}, std::pair{"sg_other", 2u}}) {
      auto* g = append<cf_p_stg_grp>(a->stg_grps);
      strcpy(g->grp.name, name);
      g->grp.kind = htonl(kind);
    }

    auto* cs = append<cf_sub_net>(c->sub_nets);
    cs->subnet = 0x0A000000;  // 10.0.0.0
    add_entry(cs->nodeds, 1, 2);
    add_entry(cs->nodeds, 2, 1);
    add_entry(cs->nodeds, 3, 2);  // a node the package does not have
    auto* ps = append<cf_p_subnet>(a->subnets);
    ps->subnet.subnet = htonl(0x0A000000);
    ps->subnet.access = htonl(1);

    auto* cr = append<cf_resource>(c->resources);
    cr->resource.resource_id = htonl(7);
    strcpy(cr->resource.name, "/vg/lv_free");
    auto* r = append<cf_p_resource>(a->resources);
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

    auto* ip = append<cf_p_ip_addr>(a->ip_addrs);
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

// Every line of text with prefix in front.
std::string under(const std::string& prefix, const std::string& text) {
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    out += prefix + text.substr(at, end + 1 - at);
    at = end + 1;
  }
  return out;
}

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

}  // namespace
