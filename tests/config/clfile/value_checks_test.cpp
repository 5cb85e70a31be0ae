// The checks and helpers the configuration readers share: value length,
// characters and host names, id allocators, package dependencies and their
// conditions, script paths, resource criteria, the verbose option and site
// ids.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_verify_value.h"
#include "config/clfile/cf_clfile.h"
#include "config/support/smnp_tree.h"
#include "config/support/cf_fixture.h"
#include "utils/core/cl_log_modules.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "support/scratch_run.h"

namespace {

std::vector<std::string> records(cl_list2* list) {
  std::vector<std::string> v;
  for (cl_list2_element* e = list ? cl_list2_first(list) : nullptr; e != nullptr; e = cl_list2_next(e))
    v.emplace_back(static_cast<const char*>(e->data));
  return v;
}

struct ValueChecks : ::testing::Test {
  hmtest::LogCapture log;
  ValueChecks() { cf_reset_structured_output_for_test(); }
  ~ValueChecks() override { cf_reset_structured_output_for_test(); }
  // What the configuration library logged (module CNF).
  std::string logged() const {
    std::string s;
    for (auto& l : log.lines())
      if (l.module == CL_MOD_CNF) s += l.text;
    return s;
  }
};

TEST_F(ValueChecks, LengthCharactersAndHostNames) {
  struct {
    const char* what;
    int (*check)(const char*, int);
    const char* value;
    int rc;
    const char* message;  // nullptr: nothing logged
  } rows[] = {
      {"limit 12, 12 characters", [](const char* v, int l) { return cf_verify_length("NETWORK_INTERFACE", v, l, 12, nullptr); },
       "eth0.100.200", -1,
       "Value specified for NETWORK_INTERFACE at line 7 is too long. Its length should not exceed 11 characters\n"},
      {"limit 12, 5 characters", [](const char* v, int l) { return cf_verify_length("NETWORK_INTERFACE", v, l, 12, nullptr); },
       "bond0", 0, nullptr},
      {"empty", [](const char* v, int l) { return cf_verify_length("SUBNET", v, l, 40, nullptr); }, "", -1,
       "No value specified for SUBNET at line 7\n"},
      {"vg01", [](const char* v, int l) { return cf_verify_legal_cdb_chars("VOLUME_GROUP", v, l, nullptr); }, "vg01", 0,
       nullptr},
      {"/dev/vg01", [](const char* v, int l) { return cf_verify_legal_cdb_chars("VOLUME_GROUP", v, l, nullptr); },
       "/dev/vg01", -1, "Disallowed value specified for VOLUME_GROUP at line 7. The value contains an illegal character.\n"},
      {"node1", [](const char* v, int l) { return cf_verify_valid_hostname("NODE_NAME", v, l, nullptr); }, "node1", 0,
       nullptr},
      {"node_1", [](const char* v, int l) { return cf_verify_valid_hostname("NODE_NAME", v, l, nullptr); }, "node_1", 0,
       nullptr},
      {"one letter", [](const char* v, int l) { return cf_verify_valid_hostname("NODE_NAME", v, l, nullptr); }, "n", -1,
       "Disallowed hostname specified for NODE_NAME at line 7."},
      {"leading hyphen", [](const char* v, int l) { return cf_verify_valid_hostname("NODE_NAME", v, l, nullptr); }, "-node",
       -1, "Disallowed hostname"},
      {"backslash inside", [](const char* v, int l) { return cf_verify_valid_hostname("NODE_NAME", v, l, nullptr); },
       "no\\de", -1, "Disallowed hostname"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.what);
    log.clear();
    EXPECT_EQ(r.check(r.value, 7), r.rc);
    if (r.message == nullptr)
      EXPECT_EQ(logged(), "");
    else
      EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
  }
}

// A qualified name fails with both messages, and with structured output
// both become command errors, without the line.
TEST_F(ValueChecks, QualifiedHostNameGivesBothMessages) {
  zoption = 1;
  EXPECT_EQ(cf_verify_valid_hostname("NODE_NAME", "node.example", 3, nullptr), -1);
  EXPECT_EQ(log.count("Disallowed hostname specified for NODE_NAME at line 3. Hostnames may contain only letters"), 1);
  EXPECT_EQ(log.count("Do not use an IP address or a fully qualified hostname.\n"), 1);
  EXPECT_EQ(records(misc_cmd_err_list),
            (std::vector<std::string>{"Disallowed hostname specified for NODE_NAME. Hostnames may contain only letters, "
                                      "numbers, underscores (_), or dashes (-). The first and last characters must be "
                                      "alphanumeric.+",
                                      "Do not use an IP address or a fully qualified hostname.+"}));
}

TEST_F(ValueChecks, CaseConversion) {
  char a[] = "cluster_Name1";
  EXPECT_STREQ(cf_private_convert_to_upper(a), "CLUSTER_NAME1");
  EXPECT_STREQ(cf_private_convert_to_lower(a), "cluster_name1");
}

// Each allocator: the lowest id not below the candidate that the owner's
// list does not carry; no owner, the candidate.
TEST_F(ValueChecks, IdAllocators) {
  cl* c = fx::new_cluster(1, "c");
  cf_node* n = nullptr;
  for (uint32_t id : {1u, 2u, 4u}) n = fx::add_node(c, id, ("n" + std::to_string(id)).c_str());
  pkg* p = fx::add_pkg(c, 1, "p");
  for (uint32_t id : {1u, 2u, 4u}) {
    fx::add_net(n, id, ("eth" + std::to_string(id)).c_str(), "");
    fx::add_service(p, id, ("s" + std::to_string(id)).c_str());
    fx::add_dep(p, ("d" + std::to_string(id)).c_str(), 9)->dep.spare_8 = htonl(id);
  }
  struct {
    const char* what;
    uint32_t (*next)(cl*, cf_node*, pkg*, uint32_t);
  } kinds[] = {
      {"node", [](cl* c, cf_node*, pkg*, uint32_t id) { return cf_private_next_node_id(c, id); }},
      {"net", [](cl*, cf_node* n, pkg*, uint32_t id) { return cf_private_next_net_id(n, id); }},
      {"service", [](cl*, cf_node*, pkg* p, uint32_t id) { return cf_private_next_serv_id(p, id); }},
      {"dependency", [](cl*, cf_node*, pkg* p, uint32_t id) { return cf_private_next_dep_id(p, id); }},
  };
  for (auto& k : kinds) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.next(c, n, p, 1), 3u);
    EXPECT_EQ(k.next(c, n, p, 4), 5u);
    EXPECT_EQ(k.next(c, n, p, 5), 5u);
  }
  EXPECT_EQ(cf_private_next_node_id(nullptr, 2), 2u);
  EXPECT_EQ(cf_private_next_dep_id(nullptr, 4), 4u);
  fx::free_cluster(c);
}

TEST_F(ValueChecks, DependencyConditions) {
  cl* c = fx::new_cluster(1, "c");
  pkg* p = fx::add_pkg(c, 1, "pkgA");
  cf_p_dep* d = fx::add_dep(p, "dep1", 2);
  struct {
    std::string text;
    int rc;
    const char* condition;  // after a success
    bool down;
    const char* message;    // after a refusal
  } rows[] = {
      {"pkgB = down", 0, "pkgB = DOWN", true, nullptr},
      {"pkgB=up", 0, "pkgB = UP", false, nullptr},
      {"pkgB   up extra", 0, "pkgB = UP", false, nullptr},
      {"pkgB == DOWN", 0, "pkgB = DOWN", true, nullptr},
      {"pkgB = running", -1, nullptr, false,
       "Dependencies can only require packages to be \"up\" or \"down\". running is not valid, line 4\n"},
      {"pkgB", -1, nullptr, false, "pkgB is an invalid DEPENDENCY_CONDITION, line 4 pkgB \n"},
      {"pkgB = ", -1, nullptr, false, "is an invalid DEPENDENCY_CONDITION, line 4 pkgB \n"},
      {std::string(1024, 'p') + " = up", -1, nullptr, false, "DEPENDENCY_CONDITION is too long, line 4\n"},
      {"pkgB = " + std::string(1024, 'u'), -1, nullptr, false, "DEPENDENCY_CONDITION is too long, line 4\n"},
      {std::string(1023, 'p') + " = up", 0, nullptr, false, nullptr},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text.substr(0, 40));
    log.clear();
    EXPECT_EQ(cf_set_dependency_condition(c, p, d, r.text.c_str(), 4, nullptr), r.rc);
    if (r.rc != 0) {
      EXPECT_NE(logged().find(r.message), std::string::npos) << logged();
      continue;
    }
    if (r.condition == nullptr) continue;
    EXPECT_STREQ(d->condition, r.condition);
    EXPECT_STREQ(d->text, "pkgB");
    EXPECT_EQ((ntohl(d->dep.flags) & BCONFIG_DEP_DOWN) != 0, r.down);
    EXPECT_NE(logged().find(std::string("set_dependency_condition:value=") + r.text + ", pred=pkgB " + r.condition),
              std::string::npos);
  }
  fx::free_cluster(c);
}

// New dependencies: validity 1, ids past the counter and clear of the
// stored package's, a stored id kept; a name twice refused, unless it is the
// installed volume-manager package.
TEST_F(ValueChecks, AddingDependencies) {
  cl* c = fx::new_cluster(1, "c");
  pkg* old = fx::add_pkg(c, 1, "pkgA");
  fx::add_dep(old, "kept", 7)->dep.spare_8 = htonl(6);
  fx::add_dep(old, "other", 7)->dep.spare_8 = htonl(1);
  cl* c2 = fx::new_cluster(1, "c");
  pkg* p = fx::add_pkg(c2, 1, "pkgA");
  uint32_t counter = 1;
  cf_p_dep* a = cf_check_n_add_pkg_dependency(c2, p, "fresh", 3, old, &counter, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(ntohl(a->dep.spare_4), 1u);
  EXPECT_EQ(ntohl(a->dep.spare_8), 2u) << "1 is the stored package's";
  EXPECT_EQ(counter, 3u);
  cf_p_dep* k = cf_check_n_add_pkg_dependency(c2, p, "kept", 4, old, &counter, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(ntohl(k->dep.spare_8), 6u);
  EXPECT_EQ(counter, 3u);
  EXPECT_STREQ(k->name, "kept");

  EXPECT_EQ(cf_check_n_add_pkg_dependency(c2, p, "", 5, old, &counter, nullptr), nullptr);
  EXPECT_EQ(log.count("A valid DEPENDENCY_NAME is required, line 5\n"), 1);
  EXPECT_EQ(cf_check_n_add_pkg_dependency(c2, p, "a*b", 5, old, &counter, nullptr), nullptr);
  EXPECT_EQ(cf_check_n_add_pkg_dependency(c2, p, "fresh", 6, old, &counter, nullptr), nullptr);
  EXPECT_EQ(log.count("DEPENDENCY fresh specified twice, line 6\nDependencies can only be specified once."), 1);

  {
    hmtest::SmnpTree tree(false, true, "3.5");
    cf_p_dep* cvm = cf_check_n_add_pkg_dependency(c2, p, "VxVM-CVM-pkg", 7, nullptr, &counter, nullptr);
    ASSERT_NE(cvm, nullptr);
    EXPECT_EQ(cf_check_n_add_pkg_dependency(c2, p, "VxVM-CVM-pkg", 8, nullptr, &counter, nullptr), cvm);
  }
  EXPECT_EQ(p->deps.count, 3);
  fx::free_cluster(c2);
  fx::free_cluster(c);
}

// Script locations: normalised, then somewhere below a directory named
// hxcluster; a path with '$' judged where its variables lead.
TEST_F(ValueChecks, ScriptPaths) {
  hmtest::ScratchRun scratch("clfile_vars.");
  ASSERT_TRUE(scratch.platform("HMCONF=/etc/hxcluster\nHMOPT=/opt\n"));
  struct {
    const char* path;
    int kind;  // 0 accepted
  } rows[] = {
      {"/etc/hxcluster/pkg1/control.sh", 0},
      {"$HMCONF/pkg1/control.sh", 0},
      {"/etc/./hxcluster/a/../b.sh", 0},
      {"/hxcluster/x", 0},
      {"etc/hxcluster/rel.sh", 0},
      {"/opt/app/run.sh", 3},
      {"/etc/hxcluster", 3},
      {"/etc/hxcluster/", 3},
      {"/tmp/x$y.sh", 3},
      {"$HMOPT/app/run.sh", 3},
      {"$HMCONF/../run.sh", 3},
      {"/../x", 1},
      {"/", 2},
      {".", 2},
      {"", 2},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.path);
    log.clear();
    int rc = cf_private_check_script_path("run_script", r.path, nullptr, nullptr, nullptr);
    EXPECT_EQ(rc, r.kind == 0 ? 0 : -1);
    std::string want;
    if (r.kind == 3)
      want = std::string("Invalid run_script location (3):\"") + r.path +
             "\"\n\t\"hxcluster\" must be a component of the pathname\n";
    else if (r.kind != 0)
      want = "Invalid run_script location (" + std::to_string(r.kind) + "):\n\t\t \"" + r.path + "\"\n";
    EXPECT_EQ(logged(), want);
  }
  platform_vars_set_file_for_test(nullptr);

  EXPECT_EQ(cf_private_check_script_path("halt_script", std::string(4096, 'a').c_str(), nullptr, nullptr, nullptr), -1);
  EXPECT_EQ(log.count("halt_script path is too long\n"), 1);
}

// A detached package keeps its unchanged path with a warning; a changed
// path, or a package that is not detached, gets the error.
TEST_F(ValueChecks, DetachedPackageOnlyWarns) {
  cl* c = fx::new_cluster(1, "c");
  pkg* p = fx::add_pkg(c, 1, "p");
  p->flags |= CF_PKG_DETACHED;
  zoption = 1;
  EXPECT_EQ(cf_private_check_script_path("run_script", "/opt/run.sh", "/opt/run.sh", p, nullptr), 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].category, CL_LOG_EVENT);
  EXPECT_EQ(records(misc_cmd_warn_list),
            std::vector<std::string>{"Invalid run_script location: \"/opt/run.sh\"+\t\"hxcluster\" must be a component "
                                     "of the pathname+"});
  EXPECT_EQ(cf_private_check_script_path("run_script", "/opt/new.sh", "/opt/run.sh", p, nullptr), -1);
  p->flags &= ~uint32_t{CF_PKG_DETACHED};
  EXPECT_EQ(cf_private_check_script_path("run_script", "/opt/run.sh", "/opt/run.sh", p, nullptr), -1);
  EXPECT_EQ(records(misc_cmd_err_list).size(), 2u);
  EXPECT_EQ(log.lines().back().category, CL_LOG_EXTERNAL_ERROR);
  fx::free_cluster(c);
}

TEST_F(ValueChecks, ResourceUpCriteria) {
  struct {
    const char* text;
    int rc;
    std::vector<const char*> parts;  // op, limit, conj, op2, upper (null: untouched)
    const char* message;
  } rows[] = {
      {">= 10", 0, {">=", "10", nullptr, nullptr, nullptr}, nullptr},
      {"  = \"up and running\"  ", 0, {"=", "up and running", nullptr, nullptr, nullptr}, nullptr},
      {"> 5 and < \"9 9\"", 0, {">", "5", "and", "<", "9 9"}, nullptr},
      {"", -1, {}, "Missing operator"},
      {"   ", -1, {}, "Missing operator"},
      {">", -1, {}, "Missing limit"},
      {"> ", -1, {}, "Error with limit"},
      {"= \"\"", -1, {}, "Error with limit"},
      {"= \"open", -1, {}, "Missing '\"'"},
      {"> 5 and", -1, {}, "incomplete criteria"},
      {"> 5 and ", -1, {}, "Missing operator"},
      {"> 5 and <", -1, {}, "Missing upper limit"},
      {"> 5 and < \"", -1, {}, "Missing '\"'"},
      {"> 5 and < 9 more", -1, {}, "Too many items"},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.text);
    log.clear();
    std::string text = r.text;
    char* out[5] = {};
    EXPECT_EQ(cf_private_parse_resource_up_value(text.data(), &out[0], &out[1], &out[2], &out[3], &out[4], 12, nullptr),
              r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(logged(), std::string("Invalid RESOURCE_UP_VALUE, line 12; ") + r.message + "\n");
      continue;
    }
    for (int i = 0; i < 5; i++) {
      if (r.parts[i] == nullptr)
        EXPECT_EQ(out[i], nullptr) << i;
      else
        EXPECT_STREQ(out[i], r.parts[i]) << i;
    }
  }
}

TEST_F(ValueChecks, VerboseOption) {
  struct {
    std::vector<const char*> argv;
    int want;
  } rows[] = {
      {{"-v", "-C", "file"}, 1}, {{"-v", "2"}, 0},   {{"-v2"}, 0},       {{"-vx"}, 1},
      {{"-C", "f", "-v"}, 1},    {{"-C", "f"}, 0},   {{"-v", "a-b"}, 1}, {{}, 0},
  };
  for (auto& r : rows) {
    std::vector<char*> argv;
    for (const char* a : r.argv) argv.push_back(const_cast<char*>(a));
    EXPECT_EQ(cf_check_verbose(static_cast<int>(argv.size()), argv.data()), r.want) << argv.size();
  }
}

TEST_F(ValueChecks, NextSiteId) {
  cl* c = fx::new_cluster(1, "c");
  EXPECT_EQ(cf_private_next_site_id(nullptr, 3), 3u);
  EXPECT_EQ(cf_private_next_site_id(c, 1), 1u) << "no map";
  c->cluster_config = yo_map_create();
  EXPECT_EQ(cf_private_next_site_id(c, 1), 1u) << "no sites";
  for (int id : {1, 2, 4}) {
    yo* s = yo_map_create();
    yo_set_int(s, "id", id);
    yo_set_string(s, "name", ("s" + std::to_string(id)).c_str());
    yo_set_yo(c->cluster_config, "sites/-", s);
  }
  EXPECT_EQ(cf_private_next_site_id(c, 1), 3u);
  EXPECT_EQ(cf_private_next_site_id(c, 4), 5u);
  fx::free_cluster(c);
}

}  // namespace
