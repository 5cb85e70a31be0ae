// The package file reader end to end in one process: the shipped modules,
// the transposition, and the validation run over recording node
// operations (the nodes' script checks stubbed, as they have their own
// test).
#include <arpa/inet.h>

#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include "cmdutils/cf_pkg_state.h"
#include "config/model/bconfig_pkg.h"
#include "config/model/cf_cluster.h"
#include "config/model/cf_list_walk.h"
#include "config/model/cf_lookup.h"
#include "config/model/cf_pkg.h"
#include "config/model/cf_rexec.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/adf_fixture.h"
#include "config/support/adf_tree.h"
#include "config/support/cf_store_sample.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"

namespace {

struct Call {
  std::vector<std::string> names, argv, envp;
};

struct Seen {
  std::vector<std::pair<std::string, std::string>> writes;  // node, path
  std::string text;
  std::vector<Call> execs;
  int failing_node_id = 0;  // its script exits 1 with two error lines
};
Seen* seen = nullptr;

int rec_write(cl*, const char* node, const char* path, const char* text, size_t len, cl_clogh*) {
  seen->writes.emplace_back(node, path);
  seen->text.assign(text, len);
  return 0;
}

int rec_exec(cl*, const char* const* names, int count, char* const argv[], char* const envp[], int,
             cmd_output** out, int* out_count, cl_clogh*) {
  Call c;
  for (int i = 0; i < count; i++) c.names.push_back(names[i]);
  for (int i = 0; argv[i] != nullptr; i++) c.argv.push_back(argv[i]);
  for (int i = 0; envp != nullptr && envp[i] != nullptr; i++) c.envp.push_back(envp[i]);
  seen->execs.push_back(c);
  *out = static_cast<cmd_output*>(hm_alloc(sizeof(cmd_output) * size_t(count)));
  for (int i = 0; i < count; i++) {
    (*out)[i].node_id = i + 1;
    if ((*out)[i].node_id == seen->failing_node_id && c.argv[0] == "/bin/sh") {
      (*out)[i].status = 1;
      (*out)[i].output = hm_strdup("ERROR: one\nERROR: two\nERROR: Failed to validate /x/hm/service.sh\n");
      (*out)[i].output_length = int(strlen((*out)[i].output));
    }
  }
  *out_count = count;
  return 0;
}

struct PkgRead : hmtest::AdfFixture {
  hmtest::AdfTree tree;
  cl* c = storefx::new_cluster("clus", 9);
  // Where the parse records its structured package errors: the commands'
  // global record, not the one being read into.
  cl* records = static_cast<cl*>(hm_alloc(sizeof(cl)));
  Seen s;
  int n = 0;
  PkgRead() {
    tree.install(hmtest::shipped_modules_dir());
    rest_api_cl = records;
    cf_set_validate_scripts_for_test([](cl*, pkg*, cl_clogh*) { return 0; });
    static const cf_mcs_node_ops ops = {rec_write, rec_exec, nullptr};
    cf_set_mcs_node_ops_for_test(&ops);
    seen = &s;
    tree.set_var("HMRUN", tree.root() + "/run");
    for (int i = 1; i <= 3; i++) storefx::node(c, "node" + std::to_string(i), uint32_t(i))->config_message_version = 30;
  }
  ~PkgRead() override {
    cf_set_validate_scripts_for_test(nullptr);
    cf_set_mcs_node_ops_for_test(nullptr);
    seen = nullptr;
    rest_api_cl = nullptr;
    rest_api_pkg = nullptr;
    cf_destroy_cluster(&c);
    cf_destroy_cluster(&records);
  }
  int read(const std::string& body, int apply = 0, int verbose = 0) {
    std::string path = tree.write_abs(tree.root() + "/pkg" + std::to_string(n++) + ".conf",
                                      "package_name pkg1\nmodule_name hm/basic\nmodule_version 1\n"
                                      "module_name hm/failover\nmodule_version 1\n"
                                      "module_name hm/service\nmodule_version 1\n" +
                                          body,
                                      0644);
    return cf_read_package_file(path.c_str(), c, apply, verbose, nullptr);
  }
};

TEST_F(PkgRead, ValidPackageIsValidatedOnItsNodesAndTheFileRemoved) {
  ASSERT_EQ(read("node_name node3\nnode_name node2\nservice_name s1\nservice_cmd $APP/bin/x\n", 0, 1), 0)
      << [&] { std::string t; for (auto& l : log.lines()) t += l.text; return t; }();
  ASSERT_NE(cf_lookup_package_by_name(c, "pkg1"), nullptr);
  ASSERT_EQ(s.writes.size(), 2u);
  EXPECT_EQ(s.writes[0].first, "node3");
  EXPECT_EQ(s.writes[1].first, "node2");
  const std::string file = s.writes[0].second;
  EXPECT_NE(s.text.find("SERVICE_CMD[0]=\"$APP/bin/x\"\n"), std::string::npos) << s.text;
  ASSERT_EQ(s.execs.size(), 2u);
  EXPECT_EQ(s.execs[0].names, (std::vector<std::string>{"node3", "node2"}));
  EXPECT_EQ(s.execs[0].argv[2], "validate");
  EXPECT_EQ(s.execs[0].argv[3], file);
  EXPECT_EQ(s.execs[0].envp, (std::vector<std::string>{"HM_COMMAND=hxverify", "HM_P_LEAST_NODE=node2"}));
  EXPECT_EQ(s.execs[1].argv, (std::vector<std::string>{"/bin/rm", file}));
  EXPECT_EQ(s.execs[1].names, (std::vector<std::string>{"node3", "node2"}));
  EXPECT_EQ(log.count("Validation for package pkg1 succeeded via "), 1);
}

TEST_F(PkgRead, ApplyingSaysSoAndAFailingNodeFailsTheRead) {
  s.failing_node_id = 2;
  zoption = 1;
  EXPECT_EQ(read("node_name node1\nnode_name node2\n", 1), -1);
  zoption = 0;
  ASSERT_EQ(s.execs.size(), 2u);
  EXPECT_EQ(s.execs[0].envp[0], "HM_COMMAND=hxdeploy");
  EXPECT_EQ(s.execs[0].envp[1], "HM_P_LEAST_NODE=node1");
  EXPECT_EQ(s.execs[1].argv[0], "/bin/rm") << "the file goes also after a failed run";
  pkg* p = cf_lookup_package_by_name(c, "pkg1");
  ASSERT_NE(p, nullptr);
  int errors = 0;
  for (err_warn_entry* e : cf_each<err_warn_entry>(p->lists[CF_PKG_ERRORS])) {
    errors++;
    EXPECT_EQ(std::string(e->text).rfind("node2:ERROR: ", 0), 0u) << e->text;
  }
  EXPECT_EQ(errors, 2);
}

TEST_F(PkgRead, UnreadableOrHaltingPackagesRunNothing) {
  EXPECT_EQ(read("no_such_attribute 1\n"), -1);
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.execs.empty());
  pkg* old = cf_append<pkg>(c->pkgs);
  storefx::put(old->pkg.pkg_name, "pkg1");
  old->pkg.pkg_id = htonl(4);
  old->current_owner = CF_PKG_NO_OWNER;
  old->flags = static_cast<uint32_t>(CF_PACKAGE_HALTING) | CF_PKG_UP;
  EXPECT_EQ(read("node_name node1\n"), 2);
  EXPECT_EQ(cf_lookup_package_by_name(c, "pkg1"), old);
  EXPECT_TRUE(s.writes.empty());
  EXPECT_TRUE(s.execs.empty());
}

}  // namespace
