// Completing the children of a parent value and the lookups over its value
// groups.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_errors.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"

namespace {

using hmtest::items;

using hmtest::value;

// A module whose attributes the test builds: a parent with children.
struct Tree {
  adf_module* m = cf_create_adf_module();
  ~Tree() { cf_delete_adf_module(m); }
  adf_attribute* add(const char* name, adf_attribute* parent, int min = -1, const char* def = nullptr) {
    adf_attribute* a = cf_create_adf_attribute();
    a->name = hm_strdup(name);
    a->parent = parent;
    a->min_iterations = min;
    a->max_iterations = 1;
    a->default_value = def ? hm_strdup(def) : nullptr;
    if (parent) cl_list2_element_create(parent->children, a);
    cl_list2_element_create(m->attrs, a);
    return a;
  }
  static void give(adf_attribute* a, const char* text) { cl_list2_element_create(a->values, value(a->name, text)); }
};

// The groups below a value as "name=value" texts, one string per group.
std::vector<std::string> groups_of(config_value* v) {
  std::vector<std::string> out;
  for (cl_list2* g : items<cl_list2>(v->children)) {
    std::string s;
    for (config_value* x : items<config_value>(g)) s += std::string(s.empty() ? "" : " ") + x->name + "=" + x->value;
    out.push_back(s);
  }
  return out;
}

struct Subtree : hmtest::AdfFixture {};

TEST_F(Subtree, RequiredChildrenTakeDefaultsOrAreReported) {
  zoption = 1;
  Tree t;
  adf_attribute* svc = t.add("service_name", nullptr);
  adf_attribute* cmd = t.add("service_cmd", svc, 1);                // required, no default
  adf_attribute* restart = t.add("service_restart", svc, 1, "none");  // required, default
  adf_attribute* optional = t.add("service_fail_fast", svc, 0);     // not required
  (void)optional;
  int errors = 0;

  // First entry: only the command given.
  Tree::give(svc, "s1");
  Tree::give(cmd, "/bin/true");
  cf_attr_save_subtree_values(svc, &errors, "/etc/pkg.conf", 12, nullptr);
  // Second entry: nothing given.
  Tree::give(svc, "s2");
  cf_attr_save_subtree_values(svc, &errors, "/etc/pkg.conf", 20, nullptr);

  auto vals = items<config_value>(svc->values);
  ASSERT_EQ(vals.size(), 2u);
  EXPECT_EQ(groups_of(vals[0]), (std::vector<std::string>{"service_cmd=/bin/true", "service_restart=none"}));
  EXPECT_EQ(groups_of(vals[1]), (std::vector<std::string>{"service_restart=none"}));
  EXPECT_EQ(cl_list2_size(cmd->values), 0);
  EXPECT_EQ(cl_list2_size(restart->values), 0);

  EXPECT_EQ(errors, 1);
  EXPECT_EQ(rest_api_flag, 1);
  EXPECT_EQ(log.count("/etc/pkg.conf:20: Missing service_cmd for service_name s2.\n"
                      "service_cmd is required for each service_name entry.\n"),
            1);
  auto* e = reinterpret_cast<err_warn_entry*>(p.lists[CF_PKG_ERRORS].first);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->type, 1);
  EXPECT_EQ(e->subtype, 1);
  EXPECT_EQ(zrecords(), (std::vector<std::string>{"/etc/pkg.conf: Missing service_cmd for service_name s2.+"
                                                  "service_cmd is required for each service_name entry.+"}));

  // A value whose children are complete is left alone.
  Tree::give(cmd, "/bin/false");
  cf_attr_save_subtree_values(svc, &errors, "/etc/pkg.conf", 21, nullptr);
  EXPECT_EQ(groups_of(vals[1]), (std::vector<std::string>{"service_restart=none"}));
  EXPECT_EQ(errors, 1);
}

TEST_F(Subtree, PoliciesDroppedForOtherPackageTypesAndNestedChildren) {
  for (const char* type : {"multi_node", "FAILOVER"}) {
    SCOPED_TRACE(type);
    Tree t;
    adf_attribute* root = t.add("package_name", nullptr);
    adf_attribute* ptype = t.add("package_type", root);
    adf_attribute* fo = t.add("failover_policy", root);
    adf_attribute* fb = t.add("failback_policy", root);
    adf_attribute* sub = t.add("ip_subnet", root);
    adf_attribute* subnode = t.add("ip_subnet_node", sub, 1, "n1");
    (void)subnode;
    Tree::give(root, "pkg1");
    Tree::give(ptype, type);
    Tree::give(fo, "configured_node");
    Tree::give(fb, "manual");
    Tree::give(sub, "10.0.0.0");
    int errors = 0;
    cf_attr_save_subtree_values(root, &errors, "p.conf", 1, nullptr);
    config_value* pv = items<config_value>(root->values)[0];
    std::vector<std::string> want{std::string("package_type=") + type};
    if (strcmp(type, "FAILOVER") == 0) want.insert(want.end(), {"failover_policy=configured_node", "failback_policy=manual"});
    want.push_back("ip_subnet=10.0.0.0");
    EXPECT_EQ(groups_of(pv), want);
    EXPECT_EQ(cl_list2_size(fo->values), 0);
    // The subnet's own required child was completed below the subnet value.
    cl_list2_element* subv = find_config_value(pv->children, "IP_SUBNET", nullptr);
    ASSERT_NE(subv, nullptr);
    EXPECT_EQ(groups_of(static_cast<config_value*>(subv->data)), (std::vector<std::string>{"ip_subnet_node=n1"}));
    EXPECT_EQ(errors, 0);
  }
}

TEST_F(Subtree, LookupsOverValueGroups) {
  cl_list2* groups = cl_list2_create();
  cl_list2* g1 = cl_list2_create();
  cl_list2_element_create(g1, value("other", "x"));
  cl_list2* g2 = cl_list2_create();
  cl_list2_element_create(g2, value("ip_subnet_node", "n1"));
  cl_list2_element_create(g2, value("IP_SUBNET_NODE", "n2"));
  cl_list2* g3 = cl_list2_create();
  cl_list2_element_create(g3, value("ip_subnet_node", "n3"));
  for (cl_list2* g : {g1, g2, g3}) cl_list2_element_create(groups, g);

  cl_list2_element* e = find_config_value(groups, "Ip_Subnet_Node", nullptr);
  ASSERT_NE(e, nullptr);
  EXPECT_STREQ(static_cast<config_value*>(e->data)->value, "n1");
  cl_list2* all = find_config_values_list(groups, "ip_subnet_node", nullptr);
  std::vector<std::string> got;
  for (config_value* v : items<config_value>(all)) got.emplace_back(v->value);
  EXPECT_EQ(got, (std::vector<std::string>{"n1", "n2"}));  // the first group holding one only
  cl_list2_delete(&all);
  EXPECT_EQ(find_config_value(groups, "absent", nullptr), nullptr);
  EXPECT_EQ(find_config_values_list(groups, "absent", nullptr), nullptr);

  // The groups hang below a value, which frees them.
  config_value* holder = value("ip_subnet", "10.0.0.0");
  cl_list2_delete(&holder->children);
  holder->children = groups;
  cf_delete_config_value(holder);
}

}  // namespace
