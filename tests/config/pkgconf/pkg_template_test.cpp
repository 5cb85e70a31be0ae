// Package templates from module files: a new template, modules added to a
// package file with its values kept, pre-configured values, the module
// upgrade's version choice, and the generator's lines.
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "support/text.h"

namespace {

using hmtest::items;

// Overrides a child attribute of a module it includes.
const char kServiceDefaults[] =
    "module_listing \"\"\"Services restarted without limit.\"\"\"\n"
    "include hm/service\n"
    "service_restart unlimited\n";

const char kPackage[] =
    "package_name pkg1\n"
    "module_name hm/basic\nmodule_version 1\n"
    "module_name hm/failover\nmodule_version 1\n"
    "module_name hm/service\nmodule_version 1\n"
    "node_name n1\nnode_name n2\n"
    "auto_run no\n"
    "service_name s1\nservice_cmd /bin/one\n"
    "service_name s2\nservice_cmd /bin/two\nservice_restart 3\n";

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int no_cluster(cl** out, cl_clogh*) {
  *out = nullptr;
  return 0;
}

struct Template : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  cf_template_request req{};
  std::string out;
  Template() {
    tree.install(hmtest::shipped_modules_dir());
    tree.write("test/svc_defaults.1", kServiceDefaults);
    tree.link("test/svc_defaults", "svc_defaults.1");
    cf_set_template_cluster_for_test(no_cluster);
    out = tree.root() + "/out.conf";
    req.output_file = out.c_str();
  }
  ~Template() override { cf_set_template_cluster_for_test(nullptr); }
  void modules(std::initializer_list<const char*> names) {
    req.module_count = 0;
    for (const char* n : names) req.module_names[req.module_count++] = n;
  }
  std::string input(const std::string& text) {
    return tree.write_abs(tree.root() + "/in.conf", text, 0644);
  }
  std::string run(int level, int* rc) {
    req.comment_level = static_cast<uint32_t>(level);
    unlink(out.c_str());
    *rc = cf_write_package_template(&req, 0, nullptr);
    return hmtest::slurp(out);
  }
};

TEST_F(Template, NewTemplateOfTheFailoverModuleTakesTheDefaultModule) {
  modules({"hm/failover"});
  int rc = -1;
  std::string t = run(0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_EQ(log.count("Missing base module hm/basic!\nUsing the default module hm/default.\n"), 1);
  EXPECT_EQ(t.rfind("package_name\t\t\t\n", 0), 0u) << t;
  // Required attributes with their defaults; the module lines of every
  // module read; the operation sequence of the modules with scripts.
  for (const char* line : {"\npackage_type\t\t\tfailover\n", "\nnode_name\t\t\t*\n", "\nauto_run\t\t\tyes\n",
                           "\nfailover_policy\t\t\tconfigured_node\n", "\nmodule_name\t\t\thm/basic\nmodule_version\t\t\t1\n",
                           "\nmodule_name\t\t\thm/default\nmodule_version\t\t\t1\n",
                           "\nmodule_name\t\t\thm/pev\nmodule_version\t\t\t1\n",
                           "\noperation_sequence\t\t\t$HMCONF/scripts/hm/external_pre.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/volume_group.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/filesystem.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/package_ip.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/external.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/service.sh\n"
                           "operation_sequence\t\t\t$HMCONF/scripts/hm/resource.sh\nfailover_policy"})
    EXPECT_TRUE(has(t, line)) << line << "\n" << t;
  // Optional attributes are not written at level 0 ...
  EXPECT_FALSE(has(t, "service_name")) << t;
  EXPECT_FALSE(has(t, "#")) << t;
  // ... and commented out, without their defaults, at level 1.
  t = run(1, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_TRUE(has(t, "\n#service_name\t\t\t\n#service_cmd\t\t\t\n#service_restart\t\t\t\n")) << t;
  EXPECT_TRUE(has(t, "\n#pev_\n")) << t;
  EXPECT_TRUE(has(t, "# Legal values for failover_policy: configured_node, min_package_node, site_preferred, "
                     "site_preferred_manual.\n\nfailover_policy\t\t\tconfigured_node\n"))
      << t;
  EXPECT_EQ(t.rfind("# Package configuration file.\n", 0), 0u) << t;

  // A package name becomes PACKAGE_NAME's default.
  req.package_name = "pkgX";
  t = run(0, &rc);
  EXPECT_EQ(t.rfind("package_name\t\t\tpkgX\n", 0), 0u) << t;
}

TEST_F(Template, ModulesAddedToAPackageFileKeepItsValues) {
  std::string in = input(kPackage);
  req.input_file = in.c_str();
  req.package_name = "pkg2";
  modules({"hm/priority", "test/svc_defaults"});
  int rc = -1;
  std::string t = run(0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_EQ(t.rfind("package_name\t\t\tpkg2\n", 0), 0u) << t;
  EXPECT_TRUE(has(t, "\nnode_name\t\t\tn1\nnode_name\t\t\tn2\n")) << t;
  EXPECT_TRUE(has(t, "\nauto_run\t\t\tno\n")) << t;
  // The new modules' lines and their attributes' defaults.
  EXPECT_TRUE(has(t, "module_name\t\t\thm/service\nmodule_version\t\t\t1\nmodule_name\t\t\thm/priority\n"
                     "module_version\t\t\t1\nmodule_name\t\t\ttest/svc_defaults\nmodule_version\t\t\t1\n"))
      << t;
  EXPECT_TRUE(has(t, "\npriority\t\t\tno_priority\n")) << t;
  // The pre-configured value of a child attribute reaches every service,
  // a single-valued one replacing the package's.
  EXPECT_TRUE(has(t, "service_name\t\t\ts1\nservice_cmd\t\t\t/bin/one\nservice_restart\t\t\tunlimited\n")) << t;
  EXPECT_TRUE(has(t, "service_name\t\t\ts2\nservice_cmd\t\t\t/bin/two\nservice_restart\t\t\tunlimited\n")) << t;
  EXPECT_TRUE(has(t, "\noperation_sequence\t\t\t$HMCONF/scripts/hm/service.sh\n")) << t;

  // A module the package has already: no new module, the values as they
  // were.
  modules({"hm/service"});
  req.package_name = nullptr;
  t = run(0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_TRUE(has(t, "service_name\t\t\ts2\nservice_cmd\t\t\t/bin/two\nservice_restart\t\t\t3\n")) << t;
  EXPECT_EQ(t.find("module_name\t\t\thm/service"), t.rfind("module_name\t\t\thm/service")) << t;
  EXPECT_FALSE(has(t, "priority")) << t;
  EXPECT_EQ(t.rfind("package_name\t\t\tpkg1\n", 0), 0u) << t;
}

TEST_F(Template, RefusedRequestsWriteNothing) {
  int rc = 0;
  modules({"hm/failover", "hm/multi_node"});
  run(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Module hm/failover is not compatible with hm/multi_node!"), 1) << logged();
  EXPECT_EQ(access(out.c_str(), F_OK), -1);

  modules({"hm/nonesuch"});
  run(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("1 number of errors found in specified module files!\nPlease fix the error(s) before "
                      "re-running the command.\n"),
            1);

  modules({"hm/priority"});
  std::string in = input("module_name hm/basic\n");
  req.input_file = in.c_str();
  run(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Errors in input package configuration file " + in + "\n"), 1);
  EXPECT_EQ(access(out.c_str(), F_OK), -1);

  req.input_file = nullptr;
  req.module_count = CF_TEMPLATE_MAX_MODULES + 1;
  EXPECT_EQ(cf_write_package_template(&req, 0, nullptr), -1);
}

// ---- the module upgrade's own choices (the node check runs on harness nodes) ---

TEST_F(Template, UpgradeOfACurrentModuleWritesTheFileAgainAndAMissingModuleFails) {
  std::string in = input(kPackage);
  req.upgrade_file = in.c_str();
  modules({});
  int rc = -1;
  std::string t = run(0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_TRUE(has(t, "\nnode_name\t\t\tn1\nnode_name\t\t\tn2\n")) << t;
  EXPECT_TRUE(has(t, "service_name\t\t\ts2\nservice_cmd\t\t\t/bin/two\nservice_restart\t\t\t3\n")) << t;
  EXPECT_TRUE(has(t, "module_name\t\t\thm/failover\nmodule_version\t\t\t1\n")) << t;
  EXPECT_EQ(log.count("re-read module hm/failover.1\n"), 1);

  req.upgrade_named = 1;
  modules({"hm/priority"});
  run(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Module hm/priority specified on the command line is not part of the package to be upgraded.\n"),
            1);
  modules({"hm/service.7"});
  run(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Could not find the latest version for module hm/service.\n"), 1);
}

// ---- pre-configured values into a value tree ----------------------------------

using hmtest::value;

using hmtest::group;

std::string texts(cl_list2* g) {
  std::string s;
  for (config_value* v : items<config_value>(g)) s += std::string(v->name) + "=" + v->value + ";";
  return s;
}

TEST(PreConfigs, ReplaceKeepAndNewGroups) {
  config_value* root = value("package_name", "p");
  config_value* s1 = value("service_name", "s1");
  config_value* s2 = value("service_name", "s2");
  cl_list2_element_create(s1->children, group({value("service_cmd", "/a")}));
  cl_list2_element_create(s2->children, group({value("service_cmd", "/b")}));
  cl_list2_element_create(root->children, group({value("node_name", "n1")}));
  cl_list2_element_create(root->children, group({s1, s2}));
  cl_list2* G = group({root});

  // A child value reaches both services (replacing).
  cl_list2* W = group({value("SERVICE_CMD", "/c")});
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, W, nullptr, 0), 2);
  cl_list2_delete_deep(&W, cf_adf_delete_value_fn);
  EXPECT_EQ(texts(static_cast<cl_list2*>(cl_list2_first(s2->children)->data)), "SERVICE_CMD=/c;");
  // Kept: an equal text is replaced, another added.
  W = group({value("node_name", "n1"), value("node_name", "n2")});
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, W, nullptr, 1), 1);
  cl_list2_delete_deep(&W, cf_adf_delete_value_fn);
  EXPECT_EQ(texts(static_cast<cl_list2*>(cl_list2_first(root->children)->data)), "node_name=n1;node_name=n2;");
  // A name the tree lacks becomes a new group below the root; a prefix
  // matches names that begin with it.
  W = group({value("pev_a", "1")});
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, W, "pev_", 0), 1);
  cl_list2_delete_deep(&W, cf_adf_delete_value_fn);
  EXPECT_EQ(cl_list2_size(root->children), 3);
  W = group({value("pev_b", "2")});
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, W, "pev_", 1), 1);
  cl_list2_delete_deep(&W, cf_adf_delete_value_fn);
  EXPECT_EQ(texts(static_cast<cl_list2*>(cl_list2_last(root->children)->data)), "pev_a=1;pev_b=2;");
  // The root itself is never freed: only its text is taken.
  W = group({value("PACKAGE_NAME", "q")});
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, W, nullptr, 0), 1);
  cl_list2_delete_deep(&W, cf_adf_delete_value_fn);
  EXPECT_STREQ(root->value, "q");
  EXPECT_EQ(cf_find_and_assign_one_pre_config_list(G, nullptr, nullptr, 0), 0);

  cl_list2_delete(&G);
  cf_delete_config_value(root);
}

}  // namespace
