// The package configuration file writer: the modular form read back into
// the same attribute map, its comment blocks and placeholders, the legacy
// form from the record's fields, and output files that are replaced only
// when everything was written.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "config/model/cf_acp.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_fixture.h"
#include "support/as_nobody.h"
#include "utils/core/cl_list.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"
#include "support/text.h"

namespace {

// A module outside the hm/ family: its attribute's name is qualified.
const char kAppModule[] =
    "module_listing \"\"\"A test application.\"\"\"\n"
    "attribute_name app_port\n"
    "iterations 1\n"
    "type string\n"
    "headline \"\"\"Port of the application.\"\"\"\n";

// Comment-block material: a plain legal-value list and a legal-value
// headline holding '%'.
const char kBlocksModule[] =
    "module_listing \"\"\"Blocks.\"\"\"\n"
    "attribute_name failover_policy\n"
    "iterations 1\n"
    "type string\n"
    "legal_value a\n"
    "legal_value b\n"
    "headline \"\"\"How the next node is chosen.\"\"\"\n"
    "description \"\"\"Described at level 2 only.\"\"\"\n"
    "attribute_name load\n"
    "iterations 1\n"
    "type string\n"
    "legal_value_headline \"\"\"A share: 0% to 100%s.\"\"\"\n"
    "headline \"\"\"Load.\"\"\"\n"
    "attribute_name pattern\n"
    "iterations 0..n\n"
    "type string\n"
    "legal_value //^x[0-9]+$//\n"
    "legal_value ((value > 1))\n"
    "headline \"\"\"Patterns.\"\"\"\n";

const char kRoundTrip[] =
    "package_name pkg1\n"
    "module_name hm/basic\nmodule_version 1\n"
    "module_name hm/failover\nmodule_version 1\n"
    "module_name hm/service\nmodule_version 1\n"
    "module_name hm/dependency\nmodule_version 1\n"
    "module_name hm/pev\nmodule_version 1\n"
    "module_name test/app\nmodule_version 1\n"
    "pev_zone east\n"
    "node_name node1\nnode_name node2\n"
    "service_name s1\nservice_cmd /bin/one --x\nservice_restart unlimited\n"
    "service_name s2\nservice_cmd /bin/two\n"
    "dependency_name d1\ndependency_condition pkg2 = up\ndependency_location any_node\n"
    "PEV_TIER gold\n"
    "app_port 8080\n";

std::string serialized(yo* y) {
  size_t len = 0;
  char* t = yo_serialize(y, &len);
  std::string s(t, len);
  hm_free(t);
  return s;
}

int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
  return n;
}

// Writes through a memory stream.
template <class F>
std::string captured(F write, int* rc) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  *rc = write(f);
  fclose(f);
  std::string s(buf, len);
  free(buf);
  return s;
}

struct Writer : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  int n = 0;
  Writer() {
    tree.install(hmtest::shipped_modules_dir());
    tree.write("test/app.1", kAppModule);
    tree.write("hm/blocks.1", kBlocksModule);
  }
  std::string file(const std::string& text) {
    return tree.write_abs(tree.root() + "/pkg" + std::to_string(n++) + ".conf", text, 0644);
  }
  // The attribute map of a package file, as the package reader builds it.
  yo* map_of(const std::string& path) {
    config_value* root = nullptr;
    EXPECT_EQ(cf_parse_package_file(path.c_str(), &root, nullptr, nullptr, 1, nullptr), 0) << logged();
    if (root == nullptr) return nullptr;
    pkg p{};
    cf_save_pkg_config(root, &p);
    cf_delete_config_value(root);
    return p.attributes;
  }
  std::string write_modular(yo* attributes, int level, int* rc) {
    pkg p{};
    p.pkg.flags = htonl(BCONFIG_PKG_MODULAR);
    p.attributes = attributes;
    std::string out = captured([&](FILE* f) { return cf_write_upcc_package_file2(f, level, &p, nullptr); }, rc);
    return out;
  }
};

TEST_F(Writer, LevelZeroReadsBackIntoTheSameMapAndWritesTheSameText) {
  yo* m1 = map_of(file(kRoundTrip));
  ASSERT_NE(m1, nullptr);
  ASSERT_NE(yo_get_yo(m1, "module_name/2/module_scripts"), nullptr);
  int rc = -1;
  std::string t1 = write_modular(m1, 0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_EQ(t1.find("module_scripts"), std::string::npos) << t1;
  EXPECT_EQ(count(t1, "pev_zone\t\t\teast\n"), 1) << t1;
  EXPECT_EQ(count(t1, "PEV_TIER\t\t\tgold\n"), 1) << t1;
  EXPECT_EQ(count(t1, "test/app/app_port\t\t\t8080\n"), 1) << t1;
  // One line per stored value, nothing else; a service's children follow it.
  EXPECT_EQ(t1.find("\n\n"), std::string::npos);
  EXPECT_EQ(t1.rfind("package_name\t\t\tpkg1\nmodule_name\t\t\thm/basic\nmodule_version\t\t\t1\n", 0), 0u) << t1;
  EXPECT_NE(t1.find("service_name\t\t\ts1\nservice_cmd\t\t\t/bin/one --x\nservice_restart\t\t\tunlimited\n"
                    "service_fail_fast_enabled\t\t\tno\nservice_halt_timeout\t\t\t300\n"
                    "service_name\t\t\ts2\nservice_cmd\t\t\t/bin/two\nservice_restart\t\t\tnone\n"),
            std::string::npos)
      << t1;
  EXPECT_NE(t1.find("dependency_name\t\t\td1\ndependency_condition\t\t\tpkg2 = up\ndependency_location\t\t\tany_node\n"),
            std::string::npos)
      << t1;

  yo* m2 = map_of(file(t1));
  ASSERT_NE(m2, nullptr);
  EXPECT_EQ(serialized(m2), serialized(m1));
  std::string t2 = write_modular(m2, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(t2, t1);
  yo_delete(&m2);

  // A value stored under the plain name of the qualified attribute is found
  // by the second search and written under the qualified name.
  yo* q = yo_map_get(m1, "\"test/app/app_port\"");
  ASSERT_NE(q, nullptr);
  yo_delete(&q);
  yo_map_set(m1, "app_port", yo_string_create("9090"));
  std::string t3 = write_modular(m1, 0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(count(t3, "test/app/app_port\t\t\t9090\n"), 1) << t3;
  EXPECT_EQ(t3.find("\napp_port"), std::string::npos) << t3;
  yo_delete(&m1);
}

// The map of a package of hm/basic, hm/blocks and hm/pev with a name only.
yo* bare_map() {
  yo* m = yo_map_create();
  yo_set_string(m, "package_name", "pkg1");
  for (const char* mod : {"hm/basic", "hm/blocks", "hm/pev"}) {
    yo_set_string(m, "module_name/-/module_name", mod);
    yo_set_string(m, "module_name//module_version", "1");
  }
  return m;
}

TEST_F(Writer, CommentBlocksAndPlaceholdersByLevel) {
  yo* m = bare_map();
  int rc = -1;
  std::string t1 = write_modular(m, 1, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_NE(t1.find("\n# How the next node is chosen.\n# Legal values for failover_policy: a, b.\n\n"
                    "#failover_policy\t\t\t\n"),
            std::string::npos)
      << t1;
  EXPECT_EQ(t1.find("Described at level 2 only."), std::string::npos);
  EXPECT_NE(t1.find("# Legal values for load:\n#   A share: 0% to 100%s.\n"), std::string::npos) << t1;
  EXPECT_NE(t1.find("# Legal values for pattern: /^x[0-9]+$/, (value > 1).\n"), std::string::npos) << t1;
  // A prefix attribute: its own legal-value form and a placeholder without tabs.
  EXPECT_NE(t1.find("# Legal values for pev_<name>: <Any String>\n\n#pev_\n"), std::string::npos) << t1;
  // An attribute with children: the children's blocks follow its own, and
  // each has a placeholder line; the package's module lines are written.
  EXPECT_NE(t1.find("# A module this package is built from.\n# Legal values for module_name: <Any String>\n"
                    "# Version of the module named above.\n# Legal values for module_version: (value >= 0).\n\n"
                    "module_name\t\t\thm/basic\nmodule_version\t\t\t1\n"),
            std::string::npos)
      << t1;
  // The module header leads the first attribute's block.
  EXPECT_EQ(t1.rfind("\n# Package configuration file.\n", 0), 0u) << t1;

  std::string t2 = write_modular(m, 2, &rc);
  EXPECT_NE(t2.find("# How the next node is chosen.\n# Described at level 2 only.\n"
                    "# Legal values for failover_policy: a, b.\n"),
            std::string::npos)
      << t2;

  // Another positive level: the blank lines and placeholders, no comments.
  std::string t3 = write_modular(m, 3, &rc);
  EXPECT_EQ(t3.find("# "), std::string::npos) << t3;
  EXPECT_NE(t3.find("\n\n\n#failover_policy\t\t\t\n"), std::string::npos) << t3;
  yo_delete(&m);
}

// ---- the legacy form ------------------------------------------------------------

struct Legacy : Writer {
  cl* c = fx::new_cluster(7, "c1");
  pkg* a = nullptr;
  Legacy() {
    c->cluster.membership_version = htonl(4);
    fx::add_node(c, 1, "node1");
    fx::add_node(c, 2, "node2");
    fx::add_pkg(c, 9, "pkgB", BCONFIG_PKG_MULTI_NODE);
    a = fx::add_pkg(c, 5, "pkgA", BCONFIG_PKG_AUTO_RUN | BCONFIG_PKG_FAILBACK_AUTOMATIC);
    snprintf(a->pkg.run_script, sizeof a->pkg.run_script, "/etc/hx/pkgA/pkgA.cntl");
    snprintf(a->pkg.halt_script, sizeof a->pkg.halt_script, "/etc/hx/pkgA/pkgA.cntl");
    a->pkg.halt_script_timeout = htonl(60);
    fx::add_pkg_node(a, 2, 1);
    fx::add_pkg_node(a, 1, 2);
    cf_p_service* s = fx::add_service(a, 1, "svc1");
    s->service.flags = htonl(8);
    s->service.halt_timeout = htonl(300);
    fx::add_dep(a, "dep1", 9)->dep.flags = htonl(BCONFIG_DEP_SAME_NODE);
    auto* sub = static_cast<cf_p_subnet*>(cl_list_add(&a->subnets, sizeof(cf_p_subnet)));
    hm_inet_pton(AF_INET, "10.1.2.0", &sub->subnet.subnet);
    sub->subnet.access = htonl(2);
    cl_append_to_var_buf(&a->env, "%s", "PATH /bin\nVOLUME_GROUP vg01");
  }
  ~Legacy() override { fx::free_cluster(c); }
  std::string legacy(int level, int* rc) {
    return captured([&](FILE* f) { return cf_write_nonupcc_package_file(f, level, c, a, nullptr); }, rc);
  }
};

TEST_F(Legacy, RecordFieldsInTheOrderOfHmAll) {
  int rc = -1;
  std::string t = legacy(0, &rc);
  ASSERT_EQ(rc, 0) << logged();
  EXPECT_EQ(t,
            "\npackage_name\t\t\tpkgA\n"
            "\npackage_type\t\t\tFAILOVER\n"
            "node_name\t\t\tnode2\nnode_name\t\t\tnode1\n"
            "\nauto_run\t\t\tYES\n"
            "\nnode_fail_fast_enabled\t\t\tNO\n"
            "\nrun_script_timeout\t\t\tNO_TIMEOUT\n"
            "\nhalt_script_timeout\t\t\t60\n"
            "\nrun_script\t\t\t/etc/hx/pkgA/pkgA.cntl\n"
            "\nhalt_script\t\t\t/etc/hx/pkgA/pkgA.cntl\n"
            "\nFAILOVER_POLICY\t\t\tCONFIGURED_NODE\n"
            "\nFAILBACK_POLICY\t\t\tAUTOMATIC\n"
            "\nlocal_lan_failover_allowed\t\t\tNO\n"
            "\npriority\t\t\tNO_PRIORITY\n"
            "DEPENDENCY_NAME\t\t\tpkgB\nDEPENDENCY_CONDITION\t\t\tpkgB = UP\nDEPENDENCY_LOCATION\t\t\tSAME_NODE\n"
            "MONITORED_SUBNET\t\t\t10.1.2.0\nMONITORED_SUBNET_ACCESS\t\t\tPARTIAL\n"
            "service_name\t\t\tsvc1\nSERVICE_FAIL_FAST_ENABLED\t\t\tYES\nSERVICE_HALT_TIMEOUT\t\t\t300\n"
            "PATH /bin\nVOLUME_GROUP vg01\n");

  // All nodes: one "*"; a priority, a time-out and a stored condition.
  a->pkg.flags = htonl(ntohl(a->pkg.flags) | BCONFIG_PKG_ALL_NODES | BCONFIG_PKG_MIN_PACKAGE_NODE);
  a->pkg.priority = htonl(20);
  a->pkg.run_script_timeout = htonl(600);
  reinterpret_cast<cf_p_dep*>(a->deps.first)->condition = hm_strdup("pkgB = down");
  t = legacy(0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(t.find("\npackage_type\t\t\tFAILOVER\nnode_name\t\t\t*\n\nauto_run"), std::string::npos) << t;
  EXPECT_NE(t.find("\npriority\t\t\t20\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nrun_script_timeout\t\t\t600\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\nFAILOVER_POLICY\t\t\tMIN_PACKAGE_NODE\n"), std::string::npos) << t;
  EXPECT_NE(t.find("DEPENDENCY_CONDITION\t\t\tpkgB = down\n"), std::string::npos) << t;

  // A multi-node package: its type, no failover or failback lines.
  a->pkg.flags = htonl(BCONFIG_PKG_MULTI_NODE);
  t = legacy(0, &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_NE(t.find("\npackage_type\t\t\tMULTI_NODE\n"), std::string::npos) << t;
  EXPECT_EQ(t.find("FAILOVER_POLICY"), std::string::npos) << t;
  EXPECT_EQ(t.find("FAILBACK_POLICY"), std::string::npos) << t;
}

TEST_F(Legacy, PlaceholdersAtLevelOneAndInvalidContentsEndTheText) {
  while (a->deps.first != nullptr) {
    auto* d = reinterpret_cast<cf_p_dep*>(a->deps.first);
    cl_list_remove(&a->deps, &d->link);
    hm_free(d->name);
    hm_free(d);
  }
  int rc = -1;
  std::string t = legacy(1, &rc);
  ASSERT_EQ(rc, 0);
  EXPECT_NE(t.find("\n#dependency_name\t\t\t\n#DEPENDENCY_CONDITION\t\t\t\n#DEPENDENCY_LOCATION\t\t\tSAME_NODE\n"),
            std::string::npos)
      << t;
  EXPECT_NE(t.find("\n#weight_name\t\t\t\n#WEIGHT_VALUE\t\t\t\n"), std::string::npos) << t;
  EXPECT_NE(t.find("\n#script_log_file\t\t\t\n"), std::string::npos) << t;
  EXPECT_NE(t.find("#user_name\t\t\t\n#USER_HOST\t\t\t\n#USER_ROLE\t\t\tPACKAGE_ADMIN\n"), std::string::npos) << t;
  EXPECT_NE(t.find("# Name of the package, unique in the cluster.\n"), std::string::npos) << t;

  reinterpret_cast<cf_p_subnet*>(a->subnets.first)->subnet.access = htonl(7);
  t = legacy(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(t.substr(t.size() - 46), "Error: Invalid MONITORED_SUBNET_ACCESS value.\n") << t;

  reinterpret_cast<cf_p_subnet*>(a->subnets.first)->subnet.access = htonl(1);
  fx::add_acp_user(fx::add_acp(&a->acps, "node1"), "carol", CF_ROLE_MONITOR, 1);
  t = legacy(0, &rc);
  EXPECT_EQ(rc, -1);
  EXPECT_NE(t.find("MONITORED_SUBNET_ACCESS\t\t\tFULL\n"), std::string::npos);
  EXPECT_EQ(t.substr(t.size() - 35), "Error: Invalid role specification.\n") << t;
}

TEST_F(Legacy, PoliciesOfACallerOtherThanRootComeFromAPrivateCopy) {
  char host[256];
  ASSERT_EQ(hm_gethostname(host, sizeof host), 0);
  cf_acp* here = fx::add_acp(&a->acps, host);
  fx::add_acp_user(here, "nobody", CF_ROLE_PACKAGE_ADMIN, 1);
  fx::add_acp_user(here, "carol", CF_ROLE_PACKAGE_ADMIN, 1);
  fx::add_acp_user(here, "dave", CF_ROLE_PACKAGE_ADMIN, 2);
  fx::add_acp_user(fx::add_acp(&a->acps, "elsewhere"), "nobody", CF_ROLE_PACKAGE_ADMIN, 1);
  int rc = -1;
  std::string root = legacy(0, &rc);
  ASSERT_EQ(rc, 0);
  std::string h = std::string(host);
  EXPECT_NE(root.find("user_name\t\t\tnobody\t\t\tcarol\t\t\t\nUSER_HOST\t\t\t" + h +
                      "\nUSER_ROLE\t\t\tpackage_admin\nuser_name\t\t\tdave\t\t\t\nUSER_HOST\t\t\t" + h +
                      "\nUSER_ROLE\t\t\tpackage_admin\n"),
            std::string::npos)
      << root;
  EXPECT_NE(root.find("USER_HOST\t\t\telsewhere\n"), std::string::npos);

  std::string got;
  ASSERT_TRUE(hmtest::output_as_nobody(
      [&] {
        int r = -1;
        std::string t = legacy(0, &r);
        size_t at = t.find("user_name");
        return std::to_string(r) + "\n" + (at != std::string::npos ? t.substr(at, t.find("PATH /bin") - at) : "");
      },
      &got));
  EXPECT_EQ(got, "0\nuser_name\t\t\tnobody\t\t\t\nUSER_HOST\t\t\t" + h + "\nUSER_ROLE\t\t\tpackage_admin\n");
  int users = 0;
  for (cf_acp* x : cf_each<cf_acp>(a->acps)) users += static_cast<int>(x->users.count);
  EXPECT_EQ(users, 4);
}

// ---- output files ----------------------------------------------------------------

TEST_F(Legacy, AFailedWriteLeavesTheOldFile) {
  std::string out = tree.root() + "/out.conf";
  EXPECT_EQ(cf_write_package_file(out.c_str(), 0, c, a, nullptr), 0) << logged();
  std::string good = hmtest::slurp(out);
  int rc = -1;
  EXPECT_EQ(good, legacy(0, &rc));
  EXPECT_EQ(cf_write_package_file("/dev/full", 0, c, a, nullptr), -1);
  EXPECT_EQ(log.count("Unable to write /dev/full: No space left on device\n"), 1);

  // Invalid contents: -1, the old file as it was, nothing left beside it.
  reinterpret_cast<cf_p_subnet*>(a->subnets.first)->subnet.access = htonl(7);
  EXPECT_EQ(cf_write_package_file(out.c_str(), 0, c, a, nullptr), -1);
  EXPECT_EQ(hmtest::slurp(out), good);

  // A modular package whose module file has become unreadable.
  reinterpret_cast<cf_p_subnet*>(a->subnets.first)->subnet.access = htonl(1);
  pkg m{};
  m.pkg.flags = htonl(BCONFIG_PKG_MODULAR);
  m.attributes = map_of(file(kRoundTrip));
  ASSERT_NE(m.attributes, nullptr);
  ASSERT_EQ(chmod((tree.modules() + "test/app.1").c_str(), 0644), 0);
  log.clear();
  EXPECT_EQ(cf_write_package_file(out.c_str(), 0, c, &m, nullptr), -1);
  EXPECT_EQ(log.count("1 number of error(s) found in module files used for the package!"), 1) << logged();
  EXPECT_EQ(hmtest::slurp(out), good);
  EXPECT_EQ(cf_write_package_file((tree.root() + "/no/such/dir/x.conf").c_str(), 0, c, a, nullptr), -1);
  EXPECT_EQ(log.count("Unable to open " + tree.root() + "/no/such/dir/x.conf: No such file or directory\n"), 1);
  yo_delete(&m.attributes);
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(tree.root()))
    if (e.path().filename().string().rfind("out.conf", 0) == 0) files++;
  EXPECT_EQ(files, 1);
}

TEST(VerifyAndStripQuotes, QuotedNamesLoseTheirQuotes) {
  struct {
    const char* in;
    int rc;
    const char* out;
  } cases[] = {
      {"\"a/b\"", 1, "a/b"}, {"\"a/b\"tail", 1, "a/b"}, {"\"open", 1, "open"}, {"plain\"", 0, "plain\""}, {"", 0, ""},
  };
  for (auto& c : cases) {
    std::string s = c.in;
    EXPECT_EQ(cf_verify_and_strip_quotes(s.data()), c.rc) << c.in;
    EXPECT_STREQ(s.c_str(), c.out) << c.in;
  }
}

}  // namespace
