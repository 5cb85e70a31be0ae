// Module definition files on a real directory tree (the tests run as root
// to give files the owners they need): resolution and checks, entering
// modules in a list, and the three readers.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::items;

std::vector<std::string> attr_names(adf_module* m) {
  std::vector<std::string> v;
  for (adf_attribute* a : items<adf_attribute>(m->attrs)) v.emplace_back(a->name);
  return v;
}

const char kBasic[] =
    "module_listing \"\"\"The basic module\"\"\"\n"
    "attribute_name package_name\n"
    "iterations 1\n"
    "type string\n"
    "length 39\n";

struct AdfFile : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  cl_list2* modules = cl_list2_create();
  ~AdfFile() override { cl_list2_delete_deep(&modules, cf_adf_delete_module_fn); }
  // Reads full with the store flag: the result, the module and the count.
  int read(const char* full, adf_module** m = nullptr, int* errors_out = nullptr, int store = 1) {
    int errors = 0;
    adf_module* got = nullptr;
    int rc = cf_read_adf_file(full, modules, &got, nullptr, &errors, store, 0, nullptr);
    if (m) *m = got;
    if (errors_out) *errors_out = errors;
    return rc;
  }
};

TEST_F(AdfFile, ResolutionChecksModeOwnerDirectoryAndLinks) {
  const std::string mods = tree.modules();
  struct Row {
    const char* what;
    const char* rel;  // written as hm/<rel>
    mode_t mode;
    uid_t uid;
    mode_t dir_mode;
    const char* message;  // nullptr: passes
  } rows[] = {
      {"0644", "a.1", 0644, 0, 0755, "Incorrect permissions for %M/hm/a.1 (81a4). File must be readable by owner"},
      {"0555", "b.1", 0555, 0, 0755, "Incorrect permissions for %M/hm/b.1 (816d)"},
      {"owner 1000", "c.1", 0444, 1000, 0755, "Incorrect owner for %M/hm/c.1 (uid 1000). File must be owned by root or bin."},
      {"group-writable directory", "d.1", 0444, 0, 0775, "Incorrect permissions for %M/hm (41fd)"},
      {"0444 owned by bin", "e.1", 0444, 2, 0755, nullptr},
      {"0400", "f.1", 0400, 0, 0755, nullptr},
      {"empty", "g.1", 0444, 0, 0755, "Empty file: %M/hm/g.1."},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    tree.write(std::string("hm/") + r.rel, strcmp(r.rel, "g.1") == 0 ? "" : kBasic, r.mode, r.uid);
    chmod((mods + "hm").c_str(), r.dir_mode);
    log.clear();
    char path[CF_TEXT_TOKEN_MAX] = "";
    int rc = cf_validate_module_file((std::string("hm/") + r.rel).c_str(), path, nullptr, nullptr);
    chmod((mods + "hm").c_str(), 0755);
    if (r.message == nullptr) {
      EXPECT_EQ(rc, 0) << logged();
      EXPECT_EQ(path, mods + "hm/" + r.rel);
      continue;
    }
    EXPECT_EQ(rc, -1);
    std::string want = r.message;
    want.replace(want.find("%M"), 2, mods.substr(0, mods.size() - 1));
    EXPECT_NE(logged().find(want), std::string::npos) << logged();
  }

  // Links: the unversioned name, and links to files elsewhere.
  tree.write("hm/basic.2", kBasic);
  tree.link("hm/basic", "basic.2");
  char* name = nullptr;
  int version = 0;
  char path[CF_TEXT_TOKEN_MAX];
  ASSERT_EQ(cf_module_to_file("hm/basic", path, &name, &version, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "hm/basic");
  EXPECT_EQ(version, 2);
  hm_free(name);

  std::string elsewhere = tree.root() + "/opt/x";
  tree.write_abs(elsewhere + "/other.2", kBasic);
  tree.write_abs(elsewhere + "/basic.2", kBasic);
  chmod((tree.root() + "/opt").c_str(), 0755);
  tree.link("hm/basic", elsewhere + "/other.2");
  log.clear();
  EXPECT_EQ(cf_module_to_file("hm/basic", path, &name, &version, nullptr, nullptr), -1);
  EXPECT_EQ(log.count("File name in module symlink hm/basic does not match that in the real file name " + elsewhere +
                      "/other.2."),
            1);
  tree.link("hm/basic", elsewhere + "/basic.2");
  ASSERT_EQ(cf_module_to_file("hm/basic", path, &name, &version, nullptr, nullptr), 0);
  EXPECT_STREQ(name, "hm/basic");
  EXPECT_EQ(version, 2);
  EXPECT_EQ(path, elsewhere + "/basic.2");
  hm_free(name);

  // No suffix, nothing there.
  tree.write("hm/nosuffix", kBasic);
  log.clear();
  EXPECT_EQ(cf_validate_module_file("hm/nosuffix", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(log.count("Missing Version Suffix: " + mods + "hm/nosuffix."), 1);
  EXPECT_EQ(cf_validate_module_file("hm/absent", nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(log.count("does not exist or read/search permission not set for a component of the path"), 1);
  EXPECT_EQ(get_version("/x/hm/basic.12"), 12);
  EXPECT_EQ(get_version("basic"), 0);
}

TEST_F(AdfFile, ParserReportsEveryFaultAndKeepsGoing) {
  tree.write("hm/basic.1", kBasic);
  tree.write("mymod.1",
             "module_listing \"\"\"My module\"\"\"\n"
             "# a comment\n"
             "\n"
             "attribute_name broken\n"   // no iterations: the first fault
             "type string\n"
             "attribute_name port\n"
             "iterations 1\n"
             "type integer\n"
             "legal_value ((value >= 1) && (value <= 65535))\n"
             "default_value 80\n"
             "bogus_override 1\n"        // the second fault
             "attribute_name after\n"
             "iterations 0\n"
             "type string\n");
  adf_module* m = nullptr;
  int errors = 0;
  zoption = 1;
  EXPECT_EQ(read("mymod.1", &m, &errors), 2);
  EXPECT_EQ(errors, 2);
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(attr_names(m), (std::vector<std::string>{"mymod/port", "mymod/after"}));
  std::string f = tree.modules() + "mymod.1";
  EXPECT_EQ(logged(), f + ":6: Missing iteration definition for attribute name mymod/broken!\n" + f +
                          ":11: Unrecognized keyword or attribute_name: bogus_override specified.\n");
  // The structured record of the unrecognized name has the path but no line.
  EXPECT_EQ(zrecords(), (std::vector<std::string>{f + ": Unrecognized keyword or attribute_name: bogus_override specified.+"}));
  auto* port = items<adf_attribute>(m->attrs)[0];
  EXPECT_EQ(port->type, ADF_TYPE_INTEGER);
  EXPECT_EQ(port->min_iterations, 1);
  EXPECT_STREQ(port->default_value, "80");
  ASSERT_EQ(cl_list2_size(port->legal_values), 1);
  EXPECT_EQ(items<adf_legal_value>(port->legal_values)[0]->style, Mathexp);
}

TEST_F(AdfFile, AttributeKeywordForms) {
  struct Row {
    const char* lines;  // after "attribute_name a1\n"
    int errors;
    const char* message;  // a text the log holds, or nullptr
    int min, max;
  } rows[] = {
      {"iterations 1..n\ntype string\n", 0, nullptr, 1, 0},
      {"iterations 2..5\ntype string\n", 0, nullptr, 2, 5},
      {"iterations 0x3\ntype string\n", 0, nullptr, 3, 3},
      {"iterations 1-5\niterations 1\ntype string\n", 1, "Parsing error, missing or invalid value after keyword iterations!", 1, 1},
      {"iterations 1..N\niterations 1\ntype string\n", 1, "missing or invalid value after keyword iterations", 1, 1},
      {"iterations many\niterations 1\ntype string\n", 1, "missing or invalid value after keyword iterations", 1, 1},
      {"iterations 1\niterations 2\ntype string\n", 1, "Duplicate iterations entry for attribute m/a1.", 1, 1},
      {"iterations 1\ntype text\ntype string\n", 1, "missing or invalid value after keyword type", 1, 1},
      {"iterations 1\ntype integer\nlegal_value yes\n", 1, "missing or invalid value after keyword legal_value", 1, 1},
      {"iterations 1\ntype integer\nlegal_value ((value>5))\n", 1, "Invalid syntax for LEGAL_VALUE_STR value>5!", 1, 1},
      {"iterations 1\ntype string\nparent PACKAGE_NAME\n", 0, nullptr, 1, 1},
      {"iterations 1\ntype string\nparent nowhere\n", 1, "missing or invalid value after keyword parent", 1, 1},
      {"iterations 1\ntype string\nheadline \"\"\"\nnever closed\n", 1, ":7: Parsing error, missing or invalid value after keyword headline!", 1, 1},
      {"iterations 1\ntype string\ndefault_value \n", 1, "missing or invalid value after keyword default_value", 1, 1},
      {"iterations 1\ntype string\nlength 3\ndefault_value toolong\n", 1, "is too long.", 1, 1},
      {"iterations 1\ntype string\ninclude hm/absent.1\n", 1,
       ":5: Could not find include file: hm/absent.1.\n Or file hm/absent.1 has the wrong permission.", 1, 1},
      {"iterations 1\ntype string\nmodule_script /a.sh\nmodule_script /b.sh\n", 1,
       ":6: Parsing error, missing or invalid value after keyword module_script!", 1, 1},
      {"iterations 1\ntype string\nstart_after hm/x\nstart_after hm/x\n", 1, ":6: Duplicate start_after entry for module m.", 1, 1},
      {"iterations 1\ntype string\nalias other\nattribute_name m/other\n", 1,
       ":6: Parsing error, duplicate attribute name m/other defined!", 1, 1},
  };
  int n = 0;
  for (auto& r : rows) {
    SCOPED_TRACE(r.lines);
    std::string full = "m." + std::to_string(++n);
    tree.write(full, std::string("module_listing \"\"\"m\"\"\"\nattribute_name a1\n") + r.lines);
    log.clear();
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    modules = cl_list2_create();
    adf_module* m = nullptr;
    int errors = 0;
    read(full.c_str(), &m, &errors);
    EXPECT_EQ(errors, r.errors) << logged();
    if (r.message != nullptr) {
      EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
    }
    if (r.errors == 0) {
      ASSERT_EQ(cl_list2_size(m->attrs), 1);
      auto* a = items<adf_attribute>(m->attrs)[0];
      EXPECT_EQ(a->min_iterations, r.min);
      EXPECT_EQ(a->max_iterations, r.max);
    }
  }
}

TEST_F(AdfFile, IncludesOverridesAndTheTreePosition) {
  tree.write("hm/basic.1", kBasic);
  tree.write("hm/x.1",
             "module_listing \"\"\"x\"\"\"\n"
             "include hm/basic.1\n"
             "include hm/x.1\n"  // itself: read once
             "attribute_name PORT\n"
             "iterations 1\n"
             "type integer\n"
             "default_value 80\n"
             "attribute_name MANY\n"
             "iterations 0\n"
             "type string\n");
  tree.write("app.1",
             "module_header \"\"\"\nHeader of app\n\"\"\"\n"
             "module_listing \"\"\"app\"\"\"\n"
             "include hm/x.1\n"
             "include cyc.1\n"
             "attribute_name first\n"
             "iterations 1\n"
             "type string\n"
             "headline \"\"\"Own headline\"\"\"\n"
             "PORT 8080\n"
             "MANY one\n"
             "many two\n");
  tree.write("cyc.1", "module_listing \"\"\"c\"\"\"\ninclude app.1\n");
  adf_module* app = nullptr;
  int errors = 0;
  EXPECT_EQ(read("app.1", &app, &errors), 0) << logged();
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(cl_list2_size(modules), 4);
  adf_module* x = cf_find_module(modules, "hm/x");
  ASSERT_NE(x, nullptr);
  EXPECT_EQ(static_cast<adf_module*>(cl_list2_first(modules)->data)->name, std::string("hm/basic"));
  adf_module* cyc = cf_find_module(modules, "cyc");
  ASSERT_NE(cyc, nullptr);
  EXPECT_EQ(items<adf_module>(cyc->includes), (std::vector<adf_module*>{app}));
  EXPECT_EQ(cf_find_attr_in_module(app, "nowhere", 1, nullptr), nullptr);  // the cycle ends

  // The override replaced the default and is pre-configured; the
  // attribute without a maximum took both values.
  adf_attribute* port = cf_find_attr_in_module(app, "PORT", 0, nullptr);
  ASSERT_NE(port, nullptr);
  EXPECT_STREQ(port->default_value, "8080");
  ASSERT_EQ(cl_list2_size(app->pre_configs), 1);
  EXPECT_STREQ(items<config_value>(app->pre_configs)[0]->value, "8080");
  adf_attribute* many = cf_find_attr_in_module(app, "MANY", 0, nullptr);
  std::vector<std::string> got;
  for (config_value* v : items<config_value>(many->values)) got.emplace_back(v->value);
  EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));

  // The header moved into the first attribute's headline.
  EXPECT_EQ(app->header, nullptr);
  EXPECT_STREQ(items<adf_attribute>(app->attrs)[0]->headline, "# Header of app\n# \n# Own headline\n");

  // Without the store flag overrides are only checked.
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  modules = cl_list2_create();
  EXPECT_EQ(read("app.1", &app, &errors, 0), 0);
  EXPECT_EQ(cl_list2_size(app->pre_configs), 0);
  EXPECT_STREQ(cf_find_attr_in_module(app, "PORT", 0, nullptr)->default_value, "80");
}

TEST_F(AdfFile, VersionsReplaceInPlaceAndListingAndNamesReaders) {
  tree.write("hm/basic.1", kBasic);
  tree.write("hm/basic.2", std::string(kBasic) + "attribute_name module_two\niterations 1\ntype string\n");
  tree.write("hm/basic_ext.1", "module_listing \"\"\"ext\"\"\"\n");
  tree.write("zz.1", "module_listing \"\"\"zz\"\"\"\n");
  adf_module* m1 = nullptr;
  adf_module* m2 = nullptr;
  read("zz.1");
  EXPECT_EQ(read("hm/basic.1", &m1), 0);
  EXPECT_EQ(read("hm/basic.2", &m2), 0);
  EXPECT_EQ(m1, m2);  // the same record, refilled
  EXPECT_EQ(m2->version, 2);
  EXPECT_EQ(attr_names(m2), (std::vector<std::string>{"package_name", "module_two"}));
  EXPECT_EQ(read("hm/basic.1", &m1), 0);  // older: not read
  EXPECT_EQ(m1, m2);
  EXPECT_EQ(m1->version, 2);
  read("hm/basic_ext.1");  // eight characters compared: also at the head
  auto names = items<adf_module>(modules);
  ASSERT_EQ(names.size(), 3u);
  EXPECT_STREQ(names[0]->name, "hm/basic_ext");
  EXPECT_STREQ(names[1]->name, "hm/basic");
  EXPECT_STREQ(names[2]->name, "zz");

  // A file without module_listing, at the last line number.
  tree.write("nolist.1", "attribute_name ab\niterations 1\ntype string\n");
  log.clear();
  int errors = 0;
  EXPECT_EQ(read("nolist.1", nullptr, &errors), 1);
  EXPECT_EQ(logged(), tree.modules() + "nolist.1:3: Missing module listing for module nolist!\n");

  // Listing only: 0 without reading for the same name and version.
  cl_list2* brief = cl_list2_create();
  adf_module* b = nullptr;
  errors = 0;
  EXPECT_EQ(cf_read_brief_adf_file("hm/basic.1", brief, &b, &errors, nullptr), 0);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(b->listing, "The basic module\n");
  EXPECT_EQ(cl_list2_size(b->attrs), 0);
  adf_module* again = nullptr;
  EXPECT_EQ(cf_read_brief_adf_file("hm/basic.1", brief, &again, &errors, nullptr), 0);
  EXPECT_EQ(again, b);
  EXPECT_EQ(cf_read_brief_adf_file("hm/basic.2", brief, &again, &errors, nullptr), 0);
  EXPECT_NE(again, b);  // another version is listed beside it
  EXPECT_EQ(cl_list2_size(brief), 2);
  cl_list2_delete_deep(&brief, cf_adf_delete_module_fn);

  // Names only: include and attribute_name lines, names as written.
  tree.write("names.1", "module_listing \"\"\"n\"\"\"\ninclude zz.1\nattribute_name Raw\ntype nonsense\n");
  cl_list2* list = cl_list2_create();
  errors = 0;
  EXPECT_EQ(cf_read_adf_file_to_build_attr_list("names.1", list, &errors, nullptr), 0);
  adf_module* n = cf_find_module(list, "names");
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(attr_names(n), (std::vector<std::string>{"Raw"}));
  EXPECT_NE(cf_find_module(list, "zz"), nullptr);
  cl_list2_delete_deep(&list, cf_adf_delete_module_fn);
}

TEST_F(AdfFile, ModuleTextsAreArgumentsNeverFormats) {
  tree.write("fmt.1",
             "module_listing \"\"\"%s%n%s\"\"\"\n"
             "attribute_name ab\n"
             "iterations 1\n"
             "type string\n"
             "headline \"\"\"%s%n\"\"\"\n"
             "legal_value yes\n"
             "default_value %n%s%n\n"
             "%s%n%x 1\n");
  adf_module* m = nullptr;
  int errors = 0;
  read("fmt.1", &m, &errors);
  EXPECT_EQ(errors, 2);
  EXPECT_EQ(log.count("Invalid value for attribute fmt/ab."), 1);
  EXPECT_EQ(log.count("Unrecognized keyword or attribute_name: %s%n%x specified."), 1);
  EXPECT_STREQ(m->listing, "%s%n%s\n");
}

}  // namespace

namespace {

// Every module the system ships reads without a fault once installed, and
// each gives a consistent merged attribute list.
TEST_F(AdfFile, ShippedModulesReadCleanly) {
  tree.install(hmtest::shipped_modules_dir());
  std::vector<std::string> names;
  for (const char* n : {"basic", "failover", "multi_node", "system_multi_node", "default", "all", "pr_cntl", "service",
                        "package_ip", "monitor_subnet", "dependency", "weight", "priority", "acp", "generic_resource",
                        "volume_group", "filesystem", "external_pre", "external", "pev", "vmfs", "sc"})
    names.push_back(std::string("hm/") + n);
  for (const std::string& full : names) {
    SCOPED_TRACE(full);
    char path[CF_TEXT_TOKEN_MAX];
    ASSERT_EQ(cf_validate_module_file(full.c_str(), path, nullptr, nullptr), 0) << logged();
    EXPECT_EQ(std::string(path).find(tree.modules() + full + "."), 0u) << path;  // the unversioned link
    cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
    modules = cl_list2_create();
    log.clear();
    adf_module* m = nullptr;
    int errors = 0;
    EXPECT_EQ(read(full.c_str(), &m, &errors), 0) << logged();
    EXPECT_EQ(errors, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_NE(m->listing, nullptr);
    EXPECT_EQ(cf_check_incompatible_module(modules, nullptr), 0) << logged();
    EXPECT_EQ(cf_check_module_versions_consistent(modules, nullptr), 0);
    cl_list2* all = cf_build_attr_list_from_modules(modules, 1, nullptr);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(cf_check_attr_list_for_duplicates(all, nullptr), 0) << logged();
    cf_build_attr_tree(all);
  }
  // The usual set: hm/basic first, every attribute under package_name or
  // a parent of its own, and the failover module's override in place.
  cl_list2_delete_deep(&modules, cf_adf_delete_module_fn);
  modules = cl_list2_create();
  int errors = 0;
  ASSERT_EQ(read("hm/default", nullptr, &errors), 0);
  cl_list2* all = cf_build_attr_list_from_modules(modules, 1, nullptr);
  cf_build_attr_tree(all);
  adf_attribute* root = cf_private_lookup_attr_in_list(all, "package_name", 0);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(items<adf_attribute>(all)[0], root);
  for (adf_attribute* a : items<adf_attribute>(all)) {
    if (a != root) {
      EXPECT_NE(a->parent, nullptr) << a->name;
    }
  }
  adf_attribute* type = cf_private_lookup_attr_in_list(all, "package_type", 0);
  ASSERT_EQ(cl_list2_size(type->values), 1);
  EXPECT_STREQ(items<config_value>(type->values)[0]->value, "failover");
  adf_attribute* pev = cf_private_lookup_attr_in_list(all, "pev_my_setting", 1);
  ASSERT_NE(pev, nullptr);
  EXPECT_EQ(pev->prefix, 1);
}

}  // namespace
