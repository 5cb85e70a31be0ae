// The module model: names, lookups, the merged attribute list, the tree under
// PACKAGE_NAME, the module value list and the checks over a module list.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "utils/core/cl_list.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::items;

adf_attribute* attr(adf_module* m, const char* name, int max_iterations = -1) {
  adf_attribute* a = cf_create_adf_attribute();
  char buf[CF_TEXT_TOKEN_MAX];
  snprintf(buf, sizeof buf, "%s", name);
  cf_add_module_prefix_to_attribute(m->name, buf);
  a->name = hm_strdup(buf);
  a->module_name = hm_strdup(m->name);
  a->max_iterations = max_iterations;
  cl_list2_element_create(m->attrs, a);
  return a;
}

using hmtest::value;

std::vector<std::string> values_of(adf_attribute* a) {
  std::vector<std::string> out;
  for (config_value* v : items<config_value>(a->values)) out.emplace_back(v->value);
  return out;
}

// A module list the test owns and frees.
struct Modules {
  cl_list2* list = cl_list2_create();
  ~Modules() { cl_list2_delete_deep(&list, cf_adf_delete_module_fn); }
  adf_module* add(const char* name, int version = 1) {
    adf_module* m = cf_create_adf_module();
    m->name = hm_strdup(name);
    m->version = version;
    cl_list2_element_create(list, m);
    return m;
  }
};

std::string logged(const hmtest::LogCapture& log) {
  std::string s;
  for (auto& l : log.lines())
    if (l.module == CL_MOD_CNF) s += l.text;
  return s;
}

TEST(AdfModel, NamesQualifyAndStrip) {
  struct {
    const char* module;
    const char* name;
    const char* qualified;
  } rows[] = {{"hm/basic", "PORT", "PORT"}, {"mymod", "PORT", "mymod/PORT"}, {"mymod", "other/PORT", "other/PORT"}};
  for (auto& r : rows) {
    char buf[CF_TEXT_TOKEN_MAX];
    snprintf(buf, sizeof buf, "%s", r.name);
    cf_add_module_prefix_to_attribute(r.module, buf);
    EXPECT_STREQ(buf, r.qualified) << r.module << " " << r.name;
  }
  struct {
    const char* name;
    const char* part;
  } strips[] = {{"a/b/abc", "abc"}, {"a/abc\"", "abc"}, {"a/\"abc\"", "\"abc\""}, {"plain", "plain"}};
  for (auto& s : strips) {
    char out[CF_TEXT_TOKEN_MAX];
    cf_strip_attr_qualifier(s.name, out);
    EXPECT_STREQ(out, s.part) << s.name;
  }
}

TEST(AdfModel, LookupsByNamePrefixAliasAndUnqualified) {
  Modules ms;
  adf_module* mymod = ms.add("mymod");
  adf_module* other = ms.add("other");
  adf_attribute* pv = attr(mymod, "PV_");
  pv->prefix = 1;
  adf_attribute* port = attr(mymod, "port");
  adf_attribute* oport = attr(other, "port");
  cl_list2_element_create(oport->aliases, hm_strdup("other/listen_port"));

  EXPECT_EQ(cf_private_lookup_attr_in_list(mymod->attrs, "mymod/pv_12", 1), pv);
  EXPECT_EQ(cf_private_lookup_attr_in_list(mymod->attrs, "mymod/pv_12", 0), nullptr);
  EXPECT_EQ(cf_private_lookup_attr_in_list(mymod->attrs, "MYMOD/PORT", 0), port);
  EXPECT_EQ(cf_private_lookup_attr_in_list(other->attrs, "other/LISTEN_PORT", 0), oport);
  // A prefix attribute is found by its own name only with the prefix flag.
  EXPECT_EQ(cf_private_lookup_attr_in_list(mymod->attrs, "mymod/PV_", 0), nullptr);
  cl_list2_element_create(pv->aliases, hm_strdup("mymod/pvalias"));
  EXPECT_EQ(cf_private_lookup_attr_in_list(mymod->attrs, "mymod/pvalias", 0), pv);

  // port in mymod and in other: ambiguous through the including module.
  adf_module* top = ms.add("top");
  cl_list2_element_create(top->includes, mymod);
  cl_list2_element_create(top->includes, other);
  adf_attribute* out = nullptr;
  EXPECT_EQ(cf_find_unqualified_attr_in_module(top, "port", &out, nullptr), 2);
  EXPECT_EQ(cf_find_unqualified_attr_in_module(mymod, "port", &out, nullptr), 1);
  EXPECT_EQ(out, port);
  EXPECT_EQ(cf_find_unqualified_attr_in_module(top, "listen_port", &out, nullptr), 1);
  EXPECT_EQ(out, oport);
  EXPECT_EQ(cf_find_unqualified_attr_in_module(top, "pv_", &out, nullptr), 0);  // prefix attributes never

  // Depth first through includes; a cycle is searched once.
  adf_module* deep = ms.add("deep");
  adf_attribute* hidden = attr(deep, "hidden");
  cl_list2_element_create(mymod->includes, deep);
  cl_list2_element_create(deep->includes, top);  // top -> mymod -> deep -> top
  EXPECT_EQ(cf_find_attr_in_module(top, "deep/hidden", 0, nullptr), hidden);
  EXPECT_EQ(cf_find_attr_in_module(top, "nowhere/x", 0, nullptr), nullptr);

  // The aggregate lookup counts each included module once, not top itself.
  int count = 0;
  out = nullptr;
  cf_find_unqualified_attr_in_aggregate_module(top, "port", &out, &count, nullptr);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(cf_find_module(ms.list, "top"), top);
  EXPECT_EQ(cf_find_module(ms.list, "TOP"), nullptr);
}

TEST(AdfModel, MergePutsBasicFirstAndAssignsPreconfiguredValues) {
  for (int assign : {1, 0}) {
    SCOPED_TRACE(assign);
    Modules ms;
    adf_module* app = ms.add("app");
    adf_module* basic = ms.add("hm/basic");
    ms.add("hm/basic_extra");  // only hm/basic exactly moves to the head
    adf_attribute* single = attr(app, "single", 1);
    cl_list2_element_create(single->values, value("app/single", "old"));
    adf_attribute* many = attr(app, "many", 0);
    cl_list2_element_create(many->values, value("app/many", "first"));
    attr(basic, "package_name", 1);
    cl_list2_element_create(basic->pre_configs, value("app/single", "new"));
    cl_list2_element_create(app->pre_configs, value("app/many", "second"));
    cl_list2_element_create(app->pre_configs, value("gone/x", "freed"));

    cl_list2* all = cf_build_attr_list_from_modules(ms.list, assign, nullptr);
    EXPECT_EQ(static_cast<adf_module*>(cl_list2_first(ms.list)->data), basic);
    EXPECT_EQ(all, basic->attrs);
    std::vector<std::string> names;
    for (adf_attribute* a : items<adf_attribute>(all)) names.emplace_back(a->name);
    EXPECT_EQ(names, (std::vector<std::string>{"package_name", "app/single", "app/many"}));
    EXPECT_EQ(cl_list2_size(app->attrs), 0);
    EXPECT_EQ(cl_list2_size(basic->pre_configs), 0);
    if (assign) {
      EXPECT_EQ(values_of(single), (std::vector<std::string>{"new"}));
      EXPECT_EQ(values_of(many), (std::vector<std::string>{"first", "second"}));
    } else {
      EXPECT_EQ(values_of(single), (std::vector<std::string>{"old"}));
      EXPECT_EQ(values_of(many), (std::vector<std::string>{"first"}));
    }
  }
}

TEST(AdfModel, TreeUnderPackageName) {
  Modules ms;
  adf_module* basic = ms.add("hm/basic");
  adf_attribute* root = attr(basic, "PACKAGE_NAME");
  adf_attribute* plain = attr(basic, "node_name");
  adf_attribute* cluster = attr(basic, "cluster_thing");
  cluster->parent = cluster;
  adf_attribute* svc = attr(basic, "service_name");
  adf_attribute* cmd = attr(basic, "service_cmd");
  cmd->parent = svc;
  cf_build_attr_tree(basic->attrs);
  cf_build_attr_tree(basic->attrs);  // a second run adds nothing
  EXPECT_EQ(plain->parent, root);
  EXPECT_EQ(svc->parent, root);
  EXPECT_EQ(cluster->parent, cluster);
  EXPECT_EQ(cmd->parent, svc);
  EXPECT_EQ(items<adf_attribute>(root->children), (std::vector<adf_attribute*>{plain, svc}));
}

TEST(AdfModel, ValueCopiesAndModuleValueList) {
  config_value* v = value("app/svc", "s1");
  v->line = 7;
  v->env_prefix = hm_strdup("APP");
  v->parent = 1;
  for (const char* group : {"g1", "g2"}) {
    cl_list2* g = cl_list2_create();
    cl_list2_element_create(g, value("app/svc_cmd", group));
    cl_list2_element_create(g, value("app/svc_restart", "1"));
    cl_list2_element_create(v->children, g);
  }
  config_value* c = dup_config_value(v);
  cf_delete_config_value(v);  // the copy must not share anything
  EXPECT_STREQ(c->value, "s1");
  EXPECT_EQ(c->line, 7u);
  EXPECT_EQ(c->env_prefix, nullptr);
  EXPECT_EQ(c->parent, 0);
  auto groups = items<cl_list2>(c->children);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_STREQ(items<config_value>(groups[0])[0]->value, "g1");
  EXPECT_STREQ(items<config_value>(groups[1])[0]->value, "g2");
  EXPECT_STREQ(items<config_value>(groups[1])[1]->name, "app/svc_restart");
  cf_delete_config_value(c);

  Modules ms;
  ms.add("hm/basic", 2)->script = hm_strdup("$HMCONF/scripts/hm/basic.sh");
  ms.add("app", 3);
  for (int scripts : {0, 1}) {
    cl_list2* list = cf_build_module_value_list(ms.list, scripts, nullptr);
    std::vector<std::string> flat;
    for (config_value* m : items<config_value>(list)) {
      flat.push_back(std::string(m->name) + "=" + m->value);
      for (cl_list2* g : items<cl_list2>(m->children))
        for (config_value* x : items<config_value>(g)) flat.push_back(std::string(" ") + x->name + "=" + x->value);
    }
    std::vector<std::string> want = {"module_name=hm/basic", " module_version=2"};
    if (scripts) want.push_back(" module_scripts=$HMCONF/scripts/hm/basic.sh");
    want.insert(want.end(), {"module_name=app", " module_version=3"});
    EXPECT_EQ(flat, want);
    cl_list2_delete_deep(&list, cf_adf_delete_value_fn);
  }
}

TEST(AdfModel, ChecksOverAModuleList) {
  hmtest::LogCapture log;
  Modules ms;
  adf_module* basic = ms.add("hm/basic", 0);
  attr(basic, "Port");
  attr(basic, "PORT");
  attr(basic, "other");
  EXPECT_EQ(cf_check_attr_list_for_duplicates(basic->attrs, nullptr), 1);
  EXPECT_EQ(log.count("Duplicate attribute names Port defined!"), 1);
  attr(basic, "port");
  log.clear();
  EXPECT_EQ(cf_check_attr_list_for_duplicates(basic->attrs, nullptr), 1);
  EXPECT_EQ(log.count("Duplicate attribute names"), 3);  // one per pair
  log.clear();

  adf_module* pr = ms.add("hm/persistent_res", 0);
  cl_list2_element_create(pr->incompatible, hm_strdup("hm/pr_cntl"));
  cl_list2_element_create(pr->incompatible, hm_strdup("hm/absent"));
  ms.add("hm/pr_cntl", 1);
  EXPECT_EQ(cf_check_incompatible_module(ms.list, nullptr), 1);
  EXPECT_EQ(logged(log),
            "Module hm/persistent_res is now obsolete. Please use hm/pr_cntl instead.\n"
            "Module hm/persistent_res is not compatible with hm/pr_cntl!\nThey can not be used in the same package.\n");
  log.clear();

  EXPECT_EQ(cf_check_module_versions_consistent(ms.list, nullptr), 1);
  EXPECT_EQ(logged(log), "Module hm/pr_cntl.1 version is not consistent with Basic Module's version 0!\n");
  basic->version = 1;
  EXPECT_EQ(cf_check_module_versions_consistent(ms.list, nullptr), 0);
}

TEST(AdfModel, TextsFromModulesAreNeverFormats) {
  hmtest::LogCapture log;
  Modules ms;
  adf_module* m = ms.add("hm/basic");
  m->listing = hm_strdup("%s%n%s");
  attr(m, "%n%n");
  attr(m, "%N%N");
  dump_all_modules(ms.list, nullptr);
  dump_all_attributes(m->attrs, nullptr);
  cf_check_attr_list_for_duplicates(m->attrs, nullptr);
  EXPECT_EQ(log.count("LISTING = %s%n%s \n"), 1);
  EXPECT_EQ(log.count("NAME =%n%n\n"), 1);
  EXPECT_EQ(log.count("Duplicate attribute names %n%n defined!"), 1);
}

}  // namespace
