// Package configuration files read against the shipped modules (and a few
// modules of the test's own), and the attribute and prefix maps built from
// the value tree.
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include "config/model/cf_cluster.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_acp.h"
#include "config/clfile/cf_clfile.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_store_sample.h"
#include "cmdutils/cf_pkg_state.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo.h"

namespace {

using hmtest::items;

const char kHead[] =
    "package_name pkg1\n"
    "module_name hm/basic\nmodule_version 1\n"
    "module_name hm/failover\nmodule_version 1\n"
    "module_name hm/service\nmodule_version 1\n";

struct PkgFile : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  cl* c = static_cast<cl*>(hm_alloc(sizeof(cl)));
  config_value* root = nullptr;
  int n = 0;

  PkgFile() {
    tree.install(hmtest::shipped_modules_dir());
    rest_api_cl = c;
    rest_api_pkg = nullptr;
  }
  ~PkgFile() override {
    cf_delete_config_value(root);
    rest_api_cl = nullptr;
    rest_api_pkg = nullptr;
    cf_destroy_cluster(&c);
  }
  std::string file(const std::string& text) {
    return tree.write_abs(tree.root() + "/pkg" + std::to_string(n++) + ".conf", text, 0644);
  }
  int parse(const std::string& text, int validate = 1) {
    cf_delete_config_value(root);
    root = nullptr;
    log.clear();
    return cf_parse_package_file(file(text).c_str(), &root, nullptr, nullptr, validate, nullptr);
  }
  // The structured errors of the package record the last parse added.
  std::vector<std::string> pkg_records() const {
    std::vector<std::string> v;
    if (rest_api_pkg == nullptr) return v;
    for (auto* e = reinterpret_cast<err_warn_entry*>(rest_api_pkg->lists[CF_PKG_ERRORS].first); e != nullptr;
         e = reinterpret_cast<err_warn_entry*>(e->link.next))
      v.emplace_back(e->text);
    return v;
  }
};

// The values of the first group named name below v.
std::vector<config_value*> children(config_value* v, const char* name) {
  std::vector<config_value*> out;
  for (cl_list2* g : items<cl_list2>(v->children))
    for (config_value* x : items<config_value>(g))
      if (strcasecmp(x->name, name) == 0) out.push_back(x);
  return out;
}

TEST_F(PkgFile, ServicesHangBelowTheirOwnNameAndTheRootIsPackageName) {
  ASSERT_EQ(parse(std::string(kHead) +
                  "node_name node1\nnode_name node2\nNODE_NAME node3\n"
                  "service_name s1\nservice_cmd /bin/one\n"
                  "SERVICE_NAME s2\nservice_cmd   /bin/two --flag  \n"),
            0)
      << logged();
  ASSERT_NE(root, nullptr);
  EXPECT_STREQ(root->name, "package_name");
  EXPECT_STREQ(root->value, "pkg1");
  EXPECT_STREQ(rest_api_pkg->pkg.pkg_name, "pkg1");
  auto svcs = children(root, "service_name");
  ASSERT_EQ(svcs.size(), 2u);
  EXPECT_STREQ(svcs[1]->value, "s2");
  auto cmd = children(svcs[1], "service_cmd");
  ASSERT_EQ(cmd.size(), 1u);
  EXPECT_STREQ(cmd[0]->value, "/bin/two --flag");
  EXPECT_STREQ(children(svcs[0], "service_cmd")[0]->value, "/bin/one");
  // Defaults of required children filled in, module scripts attached.
  EXPECT_STREQ(children(svcs[0], "service_restart")[0]->value, "none");
  auto mods = children(root, "module_name");
  ASSERT_EQ(mods.size(), 3u);
  auto scripts = children(mods[2], "module_scripts");
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_STREQ(scripts[0]->value, "$HMCONF/scripts/hm/service.sh");
  EXPECT_TRUE(children(mods[0], "module_scripts").empty());  // hm/basic has none

  // The maps of the same tree.
  pkg p2{};
  cf_save_pkg_config(root, &p2);
  cf_save_pkg_prefixes(root, &p2);
  yo* svc = yo_map_get(p2.attributes, "service_name");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(yo_list_size(svc), 2);
  EXPECT_STREQ(yo_get_string(p2.attributes, "service_name/1/service_cmd"), "/bin/two --flag");
  EXPECT_STREQ(yo_get_string(p2.attributes, "service_name/0/service_name"), "s1");
  EXPECT_STREQ(yo_get_string(p2.attributes, "service_name/0/service_restart"), "none");
  yo* nodes = yo_map_get(p2.attributes, "node_name");
  ASSERT_EQ(yo_list_size(nodes), 3);
  EXPECT_STREQ(yo_get_string(p2.attributes, "node_name/2"), "node3");
  EXPECT_STREQ(yo_get_string(p2.attributes, "package_name"), "pkg1");
  EXPECT_STREQ(yo_get_string(p2.attributes, "auto_run"), "yes");
  yo_delete(&p2.attributes);
  yo_delete(&p2.prefixes);
}

struct Refusal {
  const char* what;
  std::string text;
  std::vector<std::string> logged;   // each must appear
  std::string never = "";            // must not appear
};

TEST_F(PkgFile, RefusedFilesNameTheirFault) {
  const std::string v4096(4096, 'a');
  const std::string v4095(4095, 'a');
  const std::vector<Refusal> rows = {
      {"comments only", "# nothing\n\n   # more\n",
       {"A legacy package is being used.", "Legacy packages are not supported with Hexmoor version A.12.00 or later\n"}},
      {"no base module",
       "package_name pkg1\nmodule_name hm/service\nmodule_version 1\nbogus_attr 1\nservice_cmd x\n",
       {"Missing base module hm/basic!\nPlease specify a base module for the package.\n"},
       "Undefined"},
      {"package type against the type module",
       std::string(kHead) + "package_type multi_node\n",
       {"PACKAGE_TYPE multi_node is not compatible with defined module hm/failover.\n"}},
      {"value too long", std::string(kHead) + "script_log_file " + v4096 + "\n",
       {"Value specified for script_log_file is too long. Its length should not exceed 4095 characters.\n"}},
      {"version before any module", "module_version 1\n" + std::string(kHead),
       {":1: Missing module_name for module_version 1!\n"}},
      {"module without version", std::string(kHead) + "module_name hm/pev\n",
       {":8: Missing module_version for module_name hm/pev!\n"}},
      {"line before package_name", "auto_run yes\npackage_name pkg1\nmodule_name hm/basic\nmodule_version 1\n",
       {":1: Unable to find package_name for auto_run entry.\nSpecify package_name entry first.\n"}},
      {"child without parent", std::string(kHead) + "service_cmd /bin/x\n",
       {"Unable to find service_name for service_cmd entry."}},
      {"too many", std::string(kHead) + "auto_run yes\nauto_run no\n",
       {":9: Too many auto_run configured for package_name\nThe maximum allowed is 1.\n"}},
      {"undefined", std::string(kHead) + "no_such_thing 1\n", {":8: Undefined Parameter (no_such_thing) specified.\n"}},
      {"internal attribute from a file", std::string(kHead) + "module_scripts /tmp/x\n",
       {"Undefined Parameter (module_scripts) specified."}},
      {"missing value", std::string(kHead) + "auto_run   \n", {":8: Missing value after attribute auto_run!\n"}},
      {"no package_name", "module_name hm/basic\nmodule_version 1\n",
       {"Missing parameter (package_name) in file "}},
      {"prefix alone", "package_name pkg1\nmodule_name hm/basic\nmodule_version 1\nmodule_name hm/pev\n"
                       "module_version 1\npev_ 1\n",
       {"Invalid prefixed parameter name (pev_). Please specify a name after the prefix.\n"}},
  };
  for (const Refusal& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(parse(r.text), -1);
    EXPECT_EQ(root, nullptr);
    std::string all;
    for (auto& l : log.lines()) all += l.text;
    for (const std::string& s : r.logged) EXPECT_NE(all.find(s), std::string::npos) << all;
    if (!r.never.empty()) {
      EXPECT_EQ(logged().find(r.never), std::string::npos) << logged();
    }
  }
  // A value of exactly the longest length passes the line syntax.
  EXPECT_EQ(parse(std::string(kHead) + "script_log_file " + v4095 + "\n"), 0) << logged();
  // Without the validate flag the package type is not compared.
  EXPECT_EQ(parse(std::string(kHead) + "package_type multi_node\n", 0), 0) << logged();
}

TEST_F(PkgFile, EveryFaultIsReportedBeforeOneFailureAndPrintedWithZ) {
  zoption = 1;
  testing::internal::CaptureStdout();
  int rc = parse(std::string(kHead) + "auto_run maybe\nno_such_thing 1\nservice_cmd x\nauto_run no\n");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, -1);
  for (const char* s : {":8: Invalid value", ":9: Undefined Parameter (no_such_thing)", ":10: Unable to find service_name",
                        ":11: Too many auto_run"})
    EXPECT_NE(logged().find(s), std::string::npos) << s << "\n" << logged();
  EXPECT_EQ(out.rfind("++++++++++++++++++++++++++\n", 0), 0u) << out;
  EXPECT_NE(out.find("Undefined Parameter (no_such_thing) specified."), std::string::npos) << out;
  // The structured wordings leave the line number out.
  auto recs = pkg_records();
  ASSERT_GE(recs.size(), 3u);
  for (const std::string& r : recs) EXPECT_EQ(r.find(":9:"), std::string::npos) << r;
  EXPECT_STREQ(rest_api_pkg->pkg.pkg_name, "pkg1");
}

// Modules of the test's own: one outside the hm/ family with an
// environment prefix and a dot in its directory's name.
const char kAcme[] =
    "module_listing \"\"\"Acme.\"\"\"\n"
    "module_env_prefix ACME_\n"
    "attribute_name myattr\niterations 1\ntype string\n\n"
    "attribute_name port\niterations 0..n\ntype string\n";

TEST_F(PkgFile, MapsKeepQualifiedNamesAsOneEntryAndShowPrefixes) {
  tree.write("acme.corp/app.1", kAcme);
  ASSERT_EQ(parse("package_name pkg1\nmodule_name hm/basic\nmodule_version 1\nmodule_name hm/pev\n"
                  "module_version 1\nmodule_name acme.corp/app\nmodule_version 1\n"
                  "myattr hello\nacme.corp/app/port 1\nport 2\npev_a x\npev_b y\n"),
            0)
      << logged();
  pkg p2{};
  cf_save_pkg_config(root, &p2);
  cf_save_pkg_prefixes(root, &p2);
  yo* a = yo_map_get(p2.attributes, "\"acme.corp/app/myattr\"");
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(yo_string_get(a), "hello");
  yo* ports = yo_map_get(p2.attributes, "\"acme.corp/app/port\"");
  ASSERT_EQ(yo_list_size(ports), 2);
  EXPECT_STREQ(yo_string_get(yo_map_get(p2.attributes, "pev_a")), "x");
  EXPECT_STREQ(yo_string_get(yo_map_get(p2.attributes, "pev_b")), "y");
  EXPECT_STREQ(yo_string_get(yo_map_get(p2.prefixes, "\"acme.corp/app/myattr\"")), "ACME_");
  EXPECT_EQ(yo_map_get(p2.prefixes, "pev_a"), nullptr);  // hm/pev has no prefix
  EXPECT_NE(yo_map_get(p2.prefixes, "package_name"), nullptr);
  // The value record keeps the quoted name, so later readers see it.
  bool quoted = false;
  for (cl_list2* g : items<cl_list2>(root->children))
    for (config_value* v : items<config_value>(g)) quoted |= strcmp(v->name, "\"acme.corp/app/myattr\"") == 0;
  EXPECT_TRUE(quoted);
  yo_delete(&p2.attributes);
  yo_delete(&p2.prefixes);
}

TEST_F(PkgFile, TemplateCallersGetTheModulesAndAttributes) {
  cl_list2* mods = nullptr;
  cl_list2* attrs = nullptr;
  config_value* r = nullptr;
  ASSERT_EQ(cf_parse_package_file(file(std::string(kHead) + "service_name s1\nservice_cmd /bin/x\n").c_str(), &r,
                                  &mods, &attrs, 1, nullptr),
            0)
      << logged();
  ASSERT_NE(mods, nullptr);
  ASSERT_NE(attrs, nullptr);
  EXPECT_NE(cf_find_module(mods, "hm/service"), nullptr);
  adf_attribute* pn = cf_private_lookup_attr_in_list(attrs, "package_name", 0);
  ASSERT_NE(pn, nullptr);
  EXPECT_EQ(cl_list2_first(pn->values)->data, r);  // the tree stays with the list
  // No module_scripts with the modules handed out.
  EXPECT_EQ(cf_private_lookup_attr_in_list(attrs, "module_scripts", 0), nullptr);
  cl_list2_delete_deep(&mods, cf_adf_delete_module_fn);
}

// ---- Package records from the value tree ------------------------------------

struct Transpose : PkgFile {
  cl* target = storefx::new_cluster("clus", 9);
  Transpose() {
    // The nodes' script checks have a test of their own.
    cf_set_validate_scripts_for_test([](cl*, pkg*, cl_clogh*) { return scripts_answer; });
    // The default script log file names $HMRUN.
    tree.set_var("HMRUN", tree.root() + "/run");
    for (int i = 1; i <= 3; i++)
      storefx::node(target, "node" + std::to_string(i), i)->config_message_version = 30;
  }
  ~Transpose() override {
    cf_set_validate_scripts_for_test(nullptr);
    cf_destroy_cluster(&target);
  }
  static inline int scripts_answer = 0;
  // A stored package of the cluster.
  pkg* stored(const char* name, uint32_t id) {
    pkg* p = cf_append<pkg>(target->pkgs);
    storefx::put(p->pkg.pkg_name, name);
    p->pkg.pkg_id = htonl(id);
    p->flags = CF_PKG_DOWN;
    p->current_owner = CF_PKG_NO_OWNER;
    return p;
  }
  int transpose(const std::string& body, int apply = 0) {
    if (parse(std::string(kHead) + body) != 0) return 100;
    return transpose_pkg_into_cl(target, root, 1, "/etc/pkg1.conf", apply, nullptr);
  }
  std::vector<pkg*> pkgs() {
    std::vector<pkg*> v;
    for (pkg* p : cf_each<pkg>(target->pkgs)) v.push_back(p);
    return v;
  }
};

TEST_F(Transpose, NewPackageGetsAnIdOrderedNodesAndItsValues) {
  stored("other", 5);
  // The weight module adds weight_name.
  std::string head = std::string(kHead) + "module_name hm/weight\nmodule_version 1\n";
  ASSERT_EQ(parse(head + "node_name node2\nnode_name node1\nnode_name node3\n"
                         "script_log_file /var/log/$HM_PACKAGE.log\nrun_script_timeout 5\n"
                         "service_name s1\nservice_cmd /bin/x\nservice_restart unlimited\n"
                         "service_name s2\nservice_cmd /bin/y\nservice_restart 3\nweight_name w\nweight_value 7\n"),
            0)
      << logged();
  ASSERT_EQ(transpose_pkg_into_cl(target, root, 1, "/etc/pkg1.conf", 0, nullptr), 0) << logged();
  auto v = pkgs();
  ASSERT_EQ(v.size(), 2u);
  pkg* p = v[1];
  EXPECT_STREQ(p->pkg.pkg_name, "pkg1");
  EXPECT_EQ(ntohl(p->pkg.pkg_id) & 0x1ff, 6u);
  EXPECT_TRUE(p->flags & CF_PKG_NEW);
  EXPECT_FALSE(p->flags & CF_PKG_MODIFIED);
  EXPECT_TRUE(ntohl(p->pkg.flags) & BCONFIG_PKG_MODULAR);
  EXPECT_TRUE(ntohl(p->pkg.flags) & BCONFIG_PKG_AUTO_RUN);  // the default
  EXPECT_EQ(ntohl(p->pkg.spare_8), 2u);
  std::vector<std::pair<uint32_t, uint32_t>> nodes;
  for (cf_p_node* n : cf_each<cf_p_node>(p->nodes)) nodes.emplace_back(ntohl(n->node.node_id), ntohl(n->node.order));
  EXPECT_EQ(nodes, (std::vector<std::pair<uint32_t, uint32_t>>{{2, 1}, {1, 2}, {3, 3}}));
  EXPECT_STREQ(p->script_log_file, "/var/log/pkg1.log");
  EXPECT_EQ(ntohl(p->pkg.run_script_timeout), 5u);
  EXPECT_EQ(log.count("run_script_timeout value of 5 might be too low"), 1);
  std::vector<std::string> svc;
  for (cf_p_service* s : cf_each<cf_p_service>(p->services))
    svc.push_back(std::string(s->service.service_name) + ":" + std::to_string(ntohl(s->service.service_id)) + ":" +
                  std::to_string(ntohl(s->service.spare_52)));
  EXPECT_EQ(svc, (std::vector<std::string>{"s1:1:4294967295", "s2:2:3"}));
  cf_p_weight* w = cf_lookup_p_weight_by_name(p, "w");
  ASSERT_NE(w, nullptr);
  EXPECT_STREQ(w->weight.value, "7");
  ASSERT_NE(p->attributes, nullptr);
  EXPECT_STREQ(yo_get_string(p->attributes, "script_log_file"), "/var/log/pkg1.log");
}

TEST_F(Transpose, StoredPackageKeepsItsIdentity) {
  pkg* old = stored("pkg1", 0x20b);
  cf_p_service* s = cf_append<cf_p_service>(old->services);
  storefx::put(s->service.service_name, "s2");
  s->service.service_id = htonl(1);
  ASSERT_EQ(transpose("service_name s1\nservice_cmd /bin/x\nservice_name s2\nservice_cmd /bin/y\n", 1), 0) << logged();
  EXPECT_EQ(log.count("Package pkg1 already exists. It will be modified."), 1);
  auto v = pkgs();
  ASSERT_EQ(v.size(), 1u);
  pkg* p = v[0];
  EXPECT_EQ(ntohl(p->pkg.pkg_id), 0x20bu);
  EXPECT_TRUE(p->flags & CF_PKG_MODIFIED);
  std::vector<std::string> svc;
  for (cf_p_service* x : cf_each<cf_p_service>(p->services))
    svc.push_back(std::string(x->service.service_name) + ":" + std::to_string(ntohl(x->service.service_id)));
  // s2 keeps its id; s1 gets the first one the stored record does not use.
  EXPECT_EQ(svc, (std::vector<std::string>{"s1:2", "s2:1"}));
  // A second file naming the package in the same command.
  EXPECT_EQ(transpose(""), -1);
  EXPECT_EQ(logged().find("Package pkg1 has been specified more than once.\n") != std::string::npos, true) << logged();
  EXPECT_EQ(pkgs().size(), 1u);
  EXPECT_EQ(pkgs()[0], p);
}

TEST_F(Transpose, RefusalsLeaveTheStoredRecordInPlace) {
  pkg* before = stored("first", 3);
  pkg* old = stored("pkg1", 4);
  pkg* after = stored("last", 5);
  struct Row {
    const char* what;
    std::string body;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"timeout too long", "run_script_timeout 4295\n", "run_script_timeout value cannot be greater than 4294 seconds."},
      {"all nodes and a node", "node_name *\nnode_name node1\n", "Do not specify both node_name entries"},
      {"unknown node", "node_name node9\n", "node_name (node9) is not part of the cluster."},
      {"node twice", "node_name node1\nnode_name node1\n", "node_name node1 specified twice"},
      {"service name with a separator", "service_name a|b\nservice_cmd /bin/x\n", "it may not contain '|' or '='"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(transpose(r.body), -1);
    EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
    EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
    EXPECT_EQ(old->flags, static_cast<uint32_t>(CF_PKG_DOWN));
  }
  // The first refused value of a list ends it: the next is not looked at.
  EXPECT_EQ(transpose("node_name node9\nnode_name node8\n"), -1);
  EXPECT_NE(logged().find("node_name (node9) is not part of the cluster."), std::string::npos) << logged();
  EXPECT_EQ(logged().find("node_name (node8)"), std::string::npos) << logged();
  // Scripts refused on a node.
  scripts_answer = -1;
  EXPECT_EQ(transpose("node_name node1\n"), -1);
  EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
  scripts_answer = 0;
  // Duplicate volume groups in two forms.
  EXPECT_EQ(parse(std::string(kHead) + "module_name hm/volume_group\nmodule_version 1\nvg vg01\nvg /dev/vg01\n"), 0)
      << logged();
  EXPECT_EQ(transpose_pkg_into_cl(target, root, 1, "/etc/pkg1.conf", 0, nullptr), -1);
  EXPECT_EQ(log.count("ERROR: Duplicate vg : /dev/vg01 found in package configuration file."), 1);
  EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
  // A disk group that would read as an option of the disk-group tool.
  tree.write("hm/vxvm.1", "module_listing \"\"\"Disk groups.\"\"\"\nattribute_name vxvm_dg\niterations 0..n\n"
                                 "type string\n");
  EXPECT_EQ(parse(std::string(kHead) + "module_name hm/vxvm\nmodule_version 1\nvxvm_dg dg01\nvxvm_dg -v\n"), 0)
      << logged();
  EXPECT_EQ(transpose_pkg_into_cl(target, root, 1, "/etc/pkg1.conf", 0, nullptr), -1);
  EXPECT_EQ(log.count("ERROR: Disk group -v of package pkg1 cannot begin with '-'.\n"), 1) << logged();
  EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
  // A package that is halting: 2 and nothing changed.
  old->flags = static_cast<uint32_t>(CF_PACKAGE_HALTING) | CF_PKG_UP;
  EXPECT_EQ(transpose("run_script_timeout 4295\n"), 2);
  EXPECT_EQ(log.count("Failed to perform the operation since the package pkg1 is in halting state."), 1);
  EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
  // A legacy package that runs may not turn modular.
  old->flags = CF_PKG_UP;
  EXPECT_EQ(transpose("node_name node1\n"), -1);
  EXPECT_EQ(log.count("Unable to change Legacy Package to Modular while online."), 1);
  EXPECT_EQ(pkgs(), (std::vector<pkg*>{before, old, after}));
  // Once it is down, a valid file replaces the record where it stood.
  old->flags = CF_PKG_DOWN;
  ASSERT_EQ(transpose("node_name *\n"), 0) << logged();
  auto v = pkgs();
  ASSERT_EQ(v.size(), 3u);
  EXPECT_EQ(v[0], before);
  EXPECT_STREQ(v[1]->pkg.pkg_name, "last");
  EXPECT_TRUE(ntohl(v[2]->pkg.flags) & BCONFIG_PKG_ALL_NODES);
  EXPECT_EQ(v[2]->nodes.count, 0);
}

// Generic resources of packages, merged into the cluster's one list.
struct Genres : Transpose {
  int with(const char* pkg_name, const std::string& body) {
    std::string text = "package_name " + std::string(pkg_name) +
                       "\nmodule_name hm/basic\nmodule_version 1\nmodule_name hm/generic_resource\nmodule_version 1\n" +
                       body;
    if (parse(text) != 0) return 100;
    // Each file as a command of its own: what earlier ones added is stored.
    for (pkg* p : cf_each<pkg>(target->pkgs)) p->flags &= ~(CF_PKG_NEW | CF_PKG_MODIFIED);
    return transpose_pkg_into_cl(target, root, 1, "/etc/p.conf", 0, nullptr);
  }
  // "name:type:pkg=criteria,pkg=criteria ..." of the cluster's list.
  std::string list() {
    if (target->genres == nullptr) return "none";
    std::string out;
    for (int i = 0; i < yo_list_size(target->genres); i++) {
      std::string at = std::to_string(i);
      out += std::string(yo_get_string(target->genres, (at + "/genres_name").c_str())) + ":" +
             yo_get_string(target->genres, (at + "/genres_type").c_str()) + ":";
      yo* pkgs = yo_get_yo(target->genres, (at + "/pkgs").c_str());
      for (int j = 0; j < yo_list_size(pkgs); j++) {
        std::string e = std::to_string(j);
        const char* crit = yo_get_string(pkgs, (e + "/up_criteria").c_str());
        out += std::string(yo_get_string(pkgs, (e + "/pkg_name").c_str())) + "=" + (crit ? crit : "-") + ",";
      }
      out += " ";
    }
    return out;
  }
};

TEST_F(Genres, CriteriaAreJudgedAndOneKindHoldsPerResource) {
  struct Row {
    const char* criteria;
    const char* message;
  };
  const Row refused[] = {
      {">= 1", "does not satisfy the\nlower limit value as generic resource status can never become down."},
      {"< 1", "does not satisfy the\nlower limit value as generic resource status can never become up."},
      {"> 0", "Generic resource up criteria '> 0' is out of the supported range"},
      {"<= 2147483647", "does not satisfy the upper\nlimit value as generic resource status can never become down."},
  };
  for (const Row& r : refused) {
    SCOPED_TRACE(r.criteria);
    EXPECT_EQ(with("pkg1", std::string("generic_resource_name r1\ngeneric_resource_up_criteria ") + r.criteria + "\n"),
              -1);
    EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
    EXPECT_EQ(list(), "none");
  }
  ASSERT_EQ(with("pkg1", "generic_resource_name r1\ngeneric_resource_up_criteria == 5\ngeneric_resource_name r2\n"), 0)
      << logged();
  EXPECT_EQ(list(), "r1:extended:pkg1=== 5, r2:simple:pkg1=-, ");
  // Another package may share r2 as it is, but not use r1 as a simple one.
  ASSERT_EQ(with("pkg2", "generic_resource_name r2\n"), 0) << logged();
  EXPECT_EQ(with("pkg3", "generic_resource_name r1\n"), -1);
  EXPECT_NE(logged().find("The generic resource r1 is extended for the other packages that use it."),
            std::string::npos)
      << logged();
  EXPECT_EQ(list(), "r1:extended:pkg1=== 5, r2:simple:pkg1=-,pkg2=-, ");
  EXPECT_EQ(pkgs().size(), 2u);
  // A refusal later in the file leaves the list as it was.
  EXPECT_EQ(with("pkg2", "generic_resource_name r9\nrun_script_timeout 4295\n"), -1);
  EXPECT_NE(logged().find("cannot be greater than 4294"), std::string::npos) << logged();
  EXPECT_EQ(list(), "r1:extended:pkg1=== 5, r2:simple:pkg1=-,pkg2=-, ");
  // pkg1 drops r1 (its only user) and keeps r2 shared.
  ASSERT_EQ(with("pkg1", "generic_resource_name r2\n"), 0) << logged();
  EXPECT_EQ(list(), "r2:simple:pkg1=-,pkg2=-, ");
  // Files without resources take the packages out; the emptied list goes.
  ASSERT_EQ(with("pkg1", ""), 0) << logged();
  EXPECT_EQ(list(), "r2:simple:pkg2=-, ");
  ASSERT_EQ(with("pkg2", ""), 0) << logged();
  EXPECT_EQ(list(), "none");
  // The same name twice, and a node that does not know resources.
  EXPECT_EQ(with("pkg1", "generic_resource_name r1\ngeneric_resource_name r1\n"), -1);
  EXPECT_NE(logged().find("The generic resource name r1 is specified more than once."), std::string::npos);
  reinterpret_cast<cf_node*>(target->nodes.last)->config_message_version = 28;
  EXPECT_EQ(with("pkg1", "generic_resource_name r1\n"), -1);
  EXPECT_NE(logged().find("all nodes do not support the generic resources feature."), std::string::npos);
}

// Monitored subnets and relocatable addresses.
struct Net : Transpose {
  std::vector<cf_node*> nodes;
  Net() {
    storefx::subnet(target, "10.1.1.0");
    storefx::subnet(target, "10.2.2.0");
    auto* s6 = cf_append<cf_sub_net6>(target->sub_net6s);
    inet_pton(AF_INET6, "2001:db8::", s6->subnet);
    for (cf_node* n : cf_each<cf_node>(target->nodes)) nodes.push_back(n);
    storefx::net(target, nodes[0], 1, "eth0", "10.1.1.5", false);
    storefx::net(target, nodes[1], 1, "eth0", "10.1.1.6", false);
  }
  int net(const std::string& body) {
    return transpose("module_name hm/monitor_subnet\nmodule_version 1\nmodule_name hm/package_ip\nmodule_version 1\n" +
                     body);
  }
};

TEST_F(Net, SubnetsAreCheckedStoredAndShownCanonically) {
  ASSERT_EQ(net("monitored_subnet 2001:DB8:0::/64\nmonitored_subnet 10.1.1.0\nmonitored_subnet_access PARTIAL\n"), 0)
      << logged();
  pkg* p = pkgs().back();
  EXPECT_STREQ(yo_get_string(p->attributes, "monitored_subnet/0/monitored_subnet"), "2001:db8::/64");
  ASSERT_EQ(p->subnets.count, 1);
  auto* s4 = reinterpret_cast<cf_p_subnet*>(p->subnets.first);
  EXPECT_EQ(s4->subnet.subnet, inet_addr("10.1.1.0"));
  EXPECT_EQ(ntohl(s4->subnet.access), 2u);
  EXPECT_EQ(ntohl(s4->subnet.spare_8), 2u);
  ASSERT_EQ(p->subnet6s.count, 1);
  EXPECT_EQ(ntohl(reinterpret_cast<cf_p_subnet6*>(p->subnet6s.first)->access), 1u);  // the default, full

  struct Row {
    const char* what;
    std::string body;
    std::vector<std::string> messages;
  };
  const std::vector<Row> rows = {
      {"twice", "monitored_subnet 10.1.1.0\nmonitored_subnet 10.1.1.0\n",
       {"monitored_subnet 10.1.1.0 specified twice.\nRemove or modify the subnet value.\n"}},
      {"not in the cluster", "monitored_subnet 10.9.9.0\n", {"monitored_subnet 10.9.9.0 not part of the cluster."}},
      {"IPv6 not in the cluster", "monitored_subnet 2001:DB8:1::/64\n",
       {"subnet 2001:db8:1::/64 not part of the cluster."}},
      {"two bad addresses", "ip_subnet 10.1.1.0\nip_address 10.1.1.300\nip_address 10.1.1.301\n",
       {"Invalid ip_address specified 10.1.1.300.\n", "Invalid ip_address specified 10.1.1.301.\n"}},
      {"interconnect", "cluster_interconnect_subnet 10.1.1.0\n",
       {"CLUSTER_INTERCONNECT_SUBNET on line 12 can be specified only for \nMULTI_NODE packages in Dovrak "
        "configurations\n"}},
      {"node without the subnet", "monitored_subnet 10.1.1.0\nip_subnet 10.1.1.0\nip_subnet_node node3\n",
       {"Subnet 10.1.1.0 is not configured on node node3.\n"}},
      {"node twice", "monitored_subnet 10.1.1.0\nip_subnet 10.1.1.0\nip_subnet_node node1\nip_subnet_node node1\n",
       {"ip_subnet_node node1 specified twice."}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (pkg* x : pkgs()) x->flags &= ~(CF_PKG_NEW | CF_PKG_MODIFIED);
    EXPECT_EQ(net(r.body), -1);
    for (const std::string& m : r.messages) EXPECT_EQ(log.count(m), 1) << logged();
  }
  // An ip_subnet the package does not monitor is only warned about.
  for (pkg* x : pkgs()) x->flags &= ~(CF_PKG_NEW | CF_PKG_MODIFIED);
  ASSERT_EQ(net("ip_subnet 10.2.2.0\nip_address 10.2.2.9\nip_subnet_node node3\n"), 0) << logged();
  EXPECT_EQ(log.count("WARNING: Subnet 10.2.2.0 is not a monitored_subnet for package pkg1."), 1);
  // A node that does not know subnet access.
  for (pkg* x : pkgs()) x->flags &= ~(CF_PKG_NEW | CF_PKG_MODIFIED);
  nodes[2]->config_message_version = 20;
  EXPECT_EQ(net("monitored_subnet 10.1.1.0\n"), -1);
  EXPECT_EQ(log.count("Cannot set attribute monitored_subnet_access, since all nodes do not support cross-subnet"), 1);
}

// Access-control policies of packages.
struct Acp : Transpose {
  Acp() { cf_clfile_set_dup_roles_for_test([](cl*) { return 0; }); }
  ~Acp() override { cf_clfile_set_dup_roles_for_test(nullptr); }
  int acp(const std::string& body) {
    for (pkg* x : pkgs()) x->flags &= ~(CF_PKG_NEW | CF_PKG_MODIFIED);
    return transpose("module_name hm/acp\nmodule_version 1\n" + body);
  }
};

TEST_F(Acp, SetsBecomeUserRecordsAndDuplicatesAreRefused) {
  ASSERT_EQ(acp("user_name a b\nuser_host node1\nuser_role package_admin\n"
                "user_name c\nuser_host node1\nuser_role package_admin\n"
                "user_name d\nuser_host node2\nuser_role package_admin\n"),
            0)
      << logged();
  pkg* p = pkgs().back();
  std::vector<std::string> got;
  for (cf_acp* a : cf_each<cf_acp>(p->acps))
    for (cf_acp_user* u : cf_each<cf_acp_user>(a->users))
      got.push_back(std::string(a->acp.host) + "/" + u->user.user_name + "/" + std::to_string(ntohl(u->user.group_id)));
  // Two sets of one host share its entry; each set has its own group.
  EXPECT_EQ(got, (std::vector<std::string>{"node1/a/1", "node1/b/1", "node1/c/2", "node2/d/3"}));

  // The cluster grants every user on node3.
  cf_acp* any = cf_append<cf_acp>(target->acps);
  storefx::put(any->acp.host, "node3");
  cf_acp_user* u = cf_append<cf_acp_user>(any->users);
  storefx::put(u->user.user_name, "ANY_USER");
  u->user.role = htonl(20);
  struct Row {
    const char* what;
    std::string body;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"nine names", "user_name a b c d e f g h i\nuser_host node1\nuser_role package_admin\n",
       "user_name list exceeds the maximum of 8 names."},
      {"granted to any user", "user_name user1\nuser_host node3\nuser_role package_admin\n",
       "Duplicate access control policy for user user1.\nEither remove policy for user user1 from node3,\nor remove "
       "policy for ANY_USER from node3.\n"},
      {"root on a member", "user_name root\nuser_host CLUSTER_MEMBER_NODE\nuser_role package_admin\n",
       "Remove access policy for USER_NAME root.\nThis user already has root access"},
      {"two hosts", "user_name a\nuser_host node1 node2\nuser_role package_admin\n",
       "user_host has more than one values."},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(acp(r.body), -1);
    EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
    EXPECT_EQ(pkgs().back(), p);
  }
  // A role packages may not grant is refused when the file is read.
  EXPECT_EQ(acp("user_name a\nuser_host node1\nuser_role full_admin\n"), 100);
  // Root on a host outside the cluster is not refused for that.
  EXPECT_EQ(acp("user_name root\nuser_host otherhost\nuser_role package_admin\n"), 0) << logged();
}

}  // namespace
