// The operation sequence of a package's module scripts, and the lookups of
// a module's script and of its place in that sequence.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/yo.h"

namespace {

using hmtest::items;

struct Mod {
  const char* name;
  bool script;
  std::vector<const char*> after, before;
};

// A module list of the given modules; a module with a script runs
// "/s/<name>".
cl_list2* modules(const std::vector<Mod>& mods) {
  cl_list2* list = cl_list2_create();
  for (const Mod& d : mods) {
    adf_module* m = cf_create_adf_module();
    m->name = hm_strdup(d.name);
    if (d.script) m->script = hm_strdup((std::string("/s/") + d.name).c_str());
    for (const char* a : d.after) cl_list2_element_create(m->start_after, hm_strdup(a));
    for (const char* b : d.before) cl_list2_element_create(m->start_before, hm_strdup(b));
    cl_list2_element_create(list, m);
  }
  return list;
}

// The module names of a sequence ("/s/" removed).
std::vector<std::string> names(cl_list2* seq) {
  std::vector<std::string> out;
  for (config_value* v : items<config_value>(seq)) {
    EXPECT_STREQ(v->name, "operation_sequence");
    out.push_back(std::string(v->value).substr(3));
  }
  return out;
}

struct SeqCase {
  const char* what;
  std::vector<Mod> mods;
  std::vector<std::string> want;
};

using Sequence = hmtest::AdfFixture;

TEST_F(Sequence, ModulesArePlacedAmongTheFixedOrder) {
  const SeqCase cases[] = {
      {"fixed order whatever the module order",
       {{"hm/service", true, {}, {}}, {"hm/basic", false, {}, {}}, {"hm/package_ip", true, {}, {}},
        {"hm/volume_group", true, {}, {}}},
       {"hm/volume_group", "hm/package_ip", "hm/service"}},
      {"a fixed-order module's own declarations do not move it",
       {{"hm/service", true, {"hm/resource"}, {"hm/volume_group"}}, {"hm/volume_group", true, {}, {}}},
       {"hm/volume_group", "hm/service"}},
      {"start_after hm/package_ip and start_before hm/service: between them",
       {{"hm/service", true, {}, {}}, {"user/app", true, {"hm/package_ip"}, {"hm/service"}},
        {"hm/package_ip", true, {}, {}}, {"hm/external", true, {}, {}}},
       {"hm/package_ip", "user/app", "hm/external", "hm/service"}},
      {"the highest start_after wins",
       {{"hm/service", true, {}, {}}, {"user/app", true, {"hm/service", "hm/volume_group"}, {"hm/resource"}},
        {"hm/resource", true, {}, {}}, {"hm/volume_group", true, {}, {}}},
       {"hm/volume_group", "hm/service", "user/app", "hm/resource"}},
      {"start_after only: last",
       {{"user/app", true, {"hm/volume_group"}, {}}, {"hm/service", true, {}, {}}, {"hm/resource", true, {}, {}}},
       {"hm/service", "hm/resource", "user/app"}},
      {"without start_after: first, the later module before the earlier",
       {{"user/one", true, {}, {"hm/service"}}, {"hm/service", true, {}, {}}, {"user/two", true, {}, {}}},
       {"user/two", "user/one", "hm/service"}},
      {"unknown start_after and start_before names: at the head",
       {{"hm/service", true, {}, {}}, {"user/app", true, {"x/none"}, {"y/none"}}},
       {"user/app", "hm/service"}},
      {"unknown start_after, known start_before: before the lowest",
       {{"hm/service", true, {}, {}}, {"hm/package_ip", true, {}, {}},
        {"user/app", true, {"x/none"}, {"hm/service", "hm/package_ip"}}},
       {"user/app", "hm/package_ip", "hm/service"}},
      {"a module without a script takes no part",
       {{"user/noscript", false, {"hm/service"}, {}}, {"hm/service", true, {}, {}}},
       {"hm/service"}},
  };
  for (const SeqCase& c : cases) {
    SCOPED_TRACE(c.what);
    cl_list2* mods = modules(c.mods);
    int errors = 0;
    cl_list2* seq = build_operation_sequence(mods, &errors, nullptr);
    ASSERT_NE(seq, nullptr);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(names(seq), c.want);
    cl_list2_delete_deep(&seq, cf_adf_delete_value_fn);
    cl_list2_delete_deep(&mods, cf_adf_delete_module_fn);
  }
}

TEST_F(Sequence, ContradictingStartBeforeIsRefusedAndNoScriptsIsNoSequence) {
  cl_list2* mods = modules({{"hm/package_ip", true, {}, {}},
                            {"user/app", true, {"hm/service"}, {"hm/package_ip"}},
                            {"hm/service", true, {}, {}}});
  int errors = 3;
  EXPECT_EQ(build_operation_sequence(mods, &errors, nullptr), nullptr);
  EXPECT_EQ(errors, 4);
  EXPECT_EQ(log.count("Error processing operation sequence for module: user/app. \nThe attribute start_before is "
                      "set incorrectly.\n"),
            1);
  cl_list2_delete_deep(&mods, cf_adf_delete_module_fn);

  mods = modules({{"hm/basic", false, {}, {}}, {"user/app", false, {"hm/service"}, {"hm/package_ip"}}});
  errors = 0;
  EXPECT_EQ(build_operation_sequence(mods, &errors, nullptr), nullptr);
  EXPECT_EQ(errors, 0);
  cl_list2_delete_deep(&mods, cf_adf_delete_module_fn);

  cl_list2* known = get_known_operation_list();
  std::vector<std::string> k;
  for (char* s : items<char>(known)) k.emplace_back(s);
  EXPECT_EQ(k, (std::vector<std::string>{"hm/external_pre", "hm/volume_group", "hm/filesystem", "hm/package_ip",
                                         "hm/external", "hm/service", "hm/resource"}));
  EXPECT_EQ(get_module_index(known, "hm/package_ip"), 3);
  EXPECT_EQ(get_module_index(known, "HM/package_ip"), -1);
  cl_list2_delete_deep(&known, cf_private_delete_string);
}

// ---- the script of a module ----------------------------------------------------

struct ScriptLookup : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  pkg pk{};
  ScriptLookup() {
    tree.install(hmtest::shipped_modules_dir());
    pk.attributes = yo_map_create();
  }
  ~ScriptLookup() override { yo_delete(&pk.attributes); }
  void sequence(const std::vector<const char*>& scripts) {
    for (const char* s : scripts) yo_set_string(pk.attributes, "operation_sequence/-", s);
  }
  void module(const char* name, const char* script) {
    yo_set_string(pk.attributes, "module_name/-/module_name", name);
    yo_set_string(pk.attributes, "module_name//module_version", "1");
    if (script != nullptr) yo_set_string(pk.attributes, "module_name//module_scripts", script);
  }
  std::string lookup(const char* module, int* rc, int capacity = 1023) {
    std::vector<char> buf(static_cast<size_t>(capacity) + 1, '\0');
    *rc = cf_get_script_name_from_module(module, buf.data(), capacity, &pk, nullptr);
    return buf.data();
  }
};

TEST_F(ScriptLookup, IndexInTheOperationSequence) {
  sequence({"/s/a.sh", "/s/b.sh", "/s/c.sh"});
  EXPECT_EQ(cf_lookup_in_operation_sequence(pk.attributes, "/s/b.sh", nullptr), 1);
  EXPECT_EQ(cf_lookup_in_operation_sequence(pk.attributes, "/s/a.sh", nullptr), 0);
  EXPECT_EQ(cf_lookup_in_operation_sequence(pk.attributes, "/s/B.sh", nullptr), -1);
  EXPECT_EQ(cf_lookup_in_operation_sequence(nullptr, "/s/a.sh", nullptr), -1);
}

TEST_F(ScriptLookup, ScriptFromTheRecordedModuleScripts) {
  sequence({"/s/vg.sh", "/s/svc.sh"});
  module("hm/basic", nullptr);
  module("hm/volume_group", "/s/vg.sh");
  module("hm/service", "/s/svc.sh");
  module("hm/external", "/s/ext.sh");
  int rc = 0;
  EXPECT_EQ(lookup("hm/service", &rc), "/s/svc.sh");
  EXPECT_EQ(rc, 0);

  EXPECT_EQ(lookup("hm/package_ip", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Error: hm/package_ip is not a configured module. Check your package's configuration.\n"), 1);

  EXPECT_EQ(lookup("hm/basic", &rc), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Error: hm/basic does not have a module script.\n"), 1);

  // Found, but not in the sequence.
  lookup("hm/external", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Error: Module script /s/ext.sh is not configured in the operation_sequence array. Check your "
                      "configuration.\n"),
            1);

  // A script longer than the capacity leaves the buffer empty.
  EXPECT_EQ(lookup("hm/service", &rc, 8), "");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(lookup("hm/service", &rc, 9), "/s/svc.sh");
  EXPECT_EQ(rc, 0);
}

TEST_F(ScriptLookup, ScriptFromTheModuleFileWhenNoneIsRecorded) {
  sequence({"$HMCONF/scripts/hm/volume_group.sh", "$HMCONF/scripts/hm/service.sh"});
  module("hm/basic", nullptr);
  module("hm/service", nullptr);
  int rc = 0;
  EXPECT_EQ(lookup("hm/service", &rc), "$HMCONF/scripts/hm/service.sh");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(log.count("lookup script in module file\n"), 1);
  EXPECT_EQ(log.count("script_name len = 0 module_script_name = len = 29\n"), 1);
  // hm/basic has no script; a module file that cannot be read gives -1 too.
  lookup("hm/basic", &rc);
  EXPECT_EQ(rc, -1);
  lookup("hm/nonesuch", &rc);
  EXPECT_EQ(rc, -1);
  // In the module file, but not in the sequence.
  lookup("hm/package_ip", &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(log.count("Error: Module script $HMCONF/scripts/hm/package_ip.sh is not configured in the "
                      "operation_sequence array. Check your configuration.\n"),
            1);
}

}  // namespace
