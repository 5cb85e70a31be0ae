// Package configuration files read against the shipped modules (and a few
// modules of the test's own), and the attribute and prefix maps built from
// the value tree.
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/cf_cluster.h"
#include "config/cf_cmd_errors.h"
#include "config/cf_errors.h"
#include "config/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "utils/cl_list.h"
#include "utils/hm_alloc.h"
#include "utils/yo.h"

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

}  // namespace
