// Flat attribute files read through the shipped script $HMLIB/src_file.sh
// into the attributes and value tree of a package template.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <strings.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"

namespace {

using hmtest::items;

// The template of a new package: the attributes of the modules, merged and
// linked, each holding what its module files pre-configure.
struct Flat : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  cl_list2* modules = cl_list2_create();
  cl_list2* attrs = nullptr;
  config_value* root = nullptr;
  cl_list2* pkg_modules = nullptr;
  Flat() {
    tree.install(hmtest::shipped_modules_dir());
    tree.install_lib();
    for (const char* m : {"hm/basic", "hm/failover", "hm/service", "hm/pev"}) {
      adf_module* out = nullptr;
      int errors = 0;
      EXPECT_EQ(cf_read_adf_file(m, modules, &out, nullptr, &errors, 1, 0, nullptr), 0);
    }
    attrs = cf_build_attr_list_from_modules(modules, 1, nullptr);
    cf_build_attr_tree(attrs);
  }
  ~Flat() override {
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    if (pkg_modules != nullptr) cl_list2_delete_deep(&pkg_modules, cf_adf_delete_module_fn);
  }
  std::string file(const std::string& name, const std::string& text) {
    return tree.write_abs(tree.root() + "/" + name, text, 0644);
  }
  int parse(const std::string& path, const char* module = "hm/service", int input = 0) {
    return cf_parse_flat_file(path.c_str(), module, attrs, root, 1, input, nullptr);
  }
  adf_attribute* attr(const char* name) {
    adf_attribute* a = cf_private_lookup_attr_in_list(attrs, name, 0);
    if (a == nullptr) a = cf_private_lookup_attr_in_list(attrs, name, 1);  // a prefix attribute
    EXPECT_NE(a, nullptr) << name;
    return a;
  }
  std::vector<std::string> values(const char* name) {
    std::vector<std::string> v;
    for (config_value* x : items<config_value>(attr(name)->values)) v.emplace_back(x->value);
    return v;
  }
  // The value of name in the first child group of v that holds one.
  static std::string child(config_value* v, const char* name) {
    for (cl_list2* g : items<cl_list2>(v->children))
      for (config_value* x : items<config_value>(g))
        if (strcasecmp(x->name, name) == 0) return x->value;
    return "";
  }
};

TEST_F(Flat, IndexedServicesSingleValuesAndEmptyAssignments) {
  std::string f = file("svc.flat",
                       "# the services\n"
                       "SERVICE_NAME[0]=web\n"
                       "SERVICE_CMD[0]=\"/bin/web -p 80\"\n"
                       "SERVICE_NAME[1]=db\n"
                       "SERVICE_CMD[1]=/bin/db\n"
                       "SERVICE_RESTART[1]=unlimited\n"
                       "SERVICE_NAME[2]=\n"
                       "AUTO_RUN=yes\n"
                       "AUTO_RUN=no\n");
  ASSERT_EQ(parse(f), 0) << logged();
  auto svcs = items<config_value>(attr("service_name")->values);
  ASSERT_EQ(svcs.size(), 2u);
  EXPECT_STREQ(svcs[0]->value, "web");
  EXPECT_EQ(child(svcs[0], "service_cmd"), "/bin/web -p 80");
  EXPECT_EQ(child(svcs[0], "service_restart"), "none");  // the default of a required child
  EXPECT_STREQ(svcs[1]->value, "db");
  EXPECT_EQ(child(svcs[1], "service_cmd"), "/bin/db");
  EXPECT_EQ(child(svcs[1], "service_restart"), "unlimited");
  EXPECT_EQ(values("auto_run"), std::vector<std::string>{"no"});
}

TEST_F(Flat, TheLineHandlerKeepsTheLaterOfTwoSingleValues) {
  const char text[] = "auto_run=yes\n  # a comment=1\nno assignment here\nAUTO_RUN=no\nNODE_NAME[0]=n1\n"
                      "node_name[1]=n2\nPEV_ZONE=east\n";
  FILE* in = fmemopen(const_cast<char*>(text), sizeof text - 1, "r");
  cl_list2* noted = cl_list2_create();
  int lines = 0;
  EXPECT_EQ(cf_read_flat_file_output(in, "x.flat", "hm/basic", attrs, nullptr, 1, 0, noted, &lines, nullptr), 0)
      << logged();
  fclose(in);
  EXPECT_EQ(lines, 7);
  EXPECT_EQ(values("auto_run"), std::vector<std::string>{"no"});
  // The pre-configured "*" of node_name went at its first value.
  EXPECT_EQ(values("node_name"), (std::vector<std::string>{"n1", "n2"}));
  auto pev = items<config_value>(attr("pev_")->values);
  ASSERT_EQ(pev.size(), 1u);
  EXPECT_STREQ(pev[0]->name, "PEV_ZONE");
  EXPECT_STREQ(pev[0]->value, "east");
  EXPECT_EQ(cl_list2_size(noted), 3);
  cl_list2_delete(&noted);
}

TEST_F(Flat, FaultsOfTheFileAndOfTheScript) {
  // A variable no module of the template defines: every line is read, then -1.
  std::string f = file("bad.flat", "SERVICE_NAME[0]=web\nNOT_AN_ATTRIBUTE=1\nSERVICE_CMD[0]=/bin/web\n");
  EXPECT_EQ(parse(f), -1);
  EXPECT_EQ(log.count(f + ": Parameter (NOT_AN_ATTRIBUTE) is not part of the module hm/service.\nPlease make sure "
                          "file " + f + " is specified with the correct module!\n"),
            1)
      << logged();
  EXPECT_EQ(values("service_name"), std::vector<std::string>{"web"});

  // A child before its parent.
  f = file("orphan.flat", "SERVICE_CMD=/bin/x\n");
  EXPECT_EQ(parse(f), -1);
  EXPECT_EQ(log.count("Unable to find service_name for service_cmd entry.\nSpecify service_name entry first.\n"), 1)
      << logged();

  // A flat file that does not exist makes the script fail.
  std::string missing = tree.root() + "/none.flat";
  EXPECT_EQ(parse(missing), -1);
  EXPECT_EQ(log.count("Pre-processing for " + missing + " failed. Please make sure the flat file exists.\n"), 1);

  // A file of comments only: a warning, and nothing changes.
  f = file("empty.flat", "# nothing here\n\n");
  EXPECT_EQ(parse(f), 0);
  EXPECT_EQ(log.count("WARNING: file " + f + " does not contain any attributes in module hm/service.\n"), 1);

  // No script installed.
  tree.set_var("HMLIB", tree.root() + "/nolib");
  EXPECT_EQ(parse(f), -1);
  EXPECT_EQ(log.count(f + ": Can't open run script on file"), 1);
}

TEST_F(Flat, AFileNameIsOneArgumentWhateverItHolds) {
  std::string f = file("a b;touch m", "SERVICE_NAME[0]=odd\nSERVICE_CMD[0]=/bin/odd\n");
  ASSERT_EQ(chdir(tree.root().c_str()), 0);
  EXPECT_EQ(parse(f), 0) << logged();
  EXPECT_EQ(values("service_name"), std::vector<std::string>{"odd"});
  EXPECT_NE(access((tree.root() + "/m").c_str(), F_OK), 0);
  EXPECT_NE(access("m", F_OK), 0);
  ASSERT_EQ(chdir("/"), 0);
}

TEST_F(Flat, IntoTheValueTreeOfAnInputPackage) {
  std::string pkgfile = file("in.conf",
                             "package_name p1\nmodule_name hm/basic\nmodule_version 1\n"
                             "module_name hm/failover\nmodule_version 1\nnode_name n1\nnode_name n2\n");
  cl_list2* pattrs = nullptr;
  ASSERT_EQ(cf_parse_package_file(pkgfile.c_str(), &root, &pkg_modules, &pattrs, 0, nullptr), 0) << logged();
  attrs = pattrs;
  // Index 0 names an existing value: the list is replaced; no index adds.
  std::string f = file("nodes.flat", "NODE_NAME[0]=x1\n");
  ASSERT_EQ(parse(f, "hm/basic", 1), 0) << logged();
  cl_list2* nodes = find_value_list_with_attr_name(attr("node_name"), root, nullptr);
  ASSERT_NE(nodes, nullptr);
  std::vector<std::string> got;
  for (config_value* v : items<config_value>(nodes)) got.emplace_back(v->value);
  EXPECT_EQ(got, std::vector<std::string>{"x1"});
  f = file("more.flat", "NODE_NAME=x2\n");
  ASSERT_EQ(parse(f, "hm/basic", 1), 0) << logged();
  got.clear();
  for (config_value* v : items<config_value>(find_value_list_with_attr_name(attr("node_name"), root, nullptr)))
    got.emplace_back(v->value);
  EXPECT_EQ(got, (std::vector<std::string>{"x1", "x2"}));
}

}  // namespace
