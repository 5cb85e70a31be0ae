// A package's control scripts checked on a node, through the configuration
// daemon's stand-in on the loopback (serving a scratch root): modes,
// owners and directories, refused for modular packages, warned about for
// legacy ones.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "utils/com/support/frame_io.h"
#include "config/model/bconfig_pkg.h"
#include "utils/core/cf_cmd_errors.h"
#include "config/model/cf_file_remote.h"
#include "config/model/cf_pkg.h"
#include "config/pkgconf/cf_pkgconf.h"
#include "config/support/cf_fixture.h"
#include "utils/com/cf_file_msg.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/msg/hm_net.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "support/scratch_run.h"

namespace {

class Scripts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(scratch_.ok());
    chmod(dir_.c_str(), 0755);
    ASSERT_EQ(cl_com_p_init(0, "pkg_scripts_test", nullptr), 0);
    cl_com_p_pnode_init(nullptr);
    if (!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET)) cl_com_p_allow_offline_target(nullptr);
    cache_targets = 0;
    cf_file_reply_timeout_s = CF_FILE_REPLY_TIMEOUT_S;
    server_ = std::make_unique<hmtest::CfgdProcess>(std::vector<std::string>{"--file-root", dir_});
    ASSERT_TRUE(server_->ready());
    cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, static_cast<uint16_t>(server_->port()));
    pnode* p = cl_com_p_add_pnode("node2", nullptr, nullptr);
    p->valid_targets = CL_COM_ALL_TARGETS;
    p->cfg_msg_version = CF_MSG_VERSION;
    p->best_af = PROTO_IPV4;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(p->best_addr, &lo, 4);
    p->refcount = 1;
    handle_.magic_number = CL_COM_NODE_MAGIC;
    handle_.pnode = p;
    cf_reset_structured_output_for_test();
  }
  void TearDown() override {
    hmtest::com_clear_table();
    server_.reset();
    cf_reset_structured_output_for_test();
  }
  // A script below the root, in a directory of its own.
  std::string script(const std::string& name, mode_t mode, uid_t uid = 0, mode_t dir_mode = 0755) {
    std::string d = dir_ + "/" + name;
    mkdir(d.c_str(), 0755);
    chmod(d.c_str(), dir_mode);
    std::string f = d + "/run.sh";
    std::ofstream(f) << "#!/bin/sh\nexit 0\n";
    chmod(f.c_str(), mode);
    if (chown(f.c_str(), uid, 0) != 0) ADD_FAILURE() << "chown";
    return f;
  }
  int check(const std::string& path, int legacy) {
    log_.clear();
    return check_pkg_script(&handle_, "node2", path.c_str(), legacy, nullptr);
  }
  hmtest::LogCapture log_;
  hmtest::ScratchRun scratch_{"pkg_scripts."};
  const std::string dir_ = scratch_.dir();
  std::unique_ptr<hmtest::CfgdProcess> server_;
  cl_com_handle handle_{};
};

TEST_F(Scripts, ModesOwnersAndDirectoriesOnTheNode) {
  struct Row {
    const char* what;
    std::string path;
    int modular;  // result for a modular package
    int legacy;   // and for a legacy one
    const char* message;
  };
  const std::vector<Row> rows = {
      {"root's 0755 script", script("good", 0755), 0, 0, nullptr},
      {"group-writable directory", script("gw", 0755, 0, 0775), -1, 0,
       "Directory must be executable for owner, and not writable by group and others on node node2.\n"},
      {"a user's script", script("user", 0755, 1000), -1, 0, "(uid 1000). File must be owned by root on node node2.\n"},
      {"writable by all", script("open", 0777), -1, -1,
       "(100777). File must be executable for owner, and not writable by group and others on node node2.\n"},
      {"not executable", script("noexec", 0644), -1, -1, "File must be executable for owner"},
      {"missing", dir_ + "/none/run.sh", -1, -1, "Unable to look up script"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(check(r.path, 0), r.modular) << server_->output();
    if (r.message != nullptr) {
      EXPECT_EQ(log_.count(r.message), 1);
    }
    EXPECT_EQ(check(r.path, 1), r.legacy);
    if (r.message != nullptr && r.legacy == 0) {
      EXPECT_EQ(log_.count(std::string("WARNING: ")), 1) << "a legacy package is warned";
    }
  }
}

TEST_F(Scripts, ExternalScriptsOfTheAttributeMap) {
  pkg p{};
  p.pkg.flags = htonl(BCONFIG_PKG_MODULAR);
  p.attributes = yo_map_create();
  yo* list = yo_map_set(p.attributes, "external_script", yo_list_create());
  yo_list_append(list, yo_string_create(script("a", 0755).c_str()));
  EXPECT_EQ(validate_script(nullptr, &p, &handle_, "external_script", nullptr), 0);
  yo_list_append(list, yo_string_create(script("b", 0755, 1000).c_str()));
  EXPECT_NE(validate_script(nullptr, &p, &handle_, "external_script", nullptr), 0);
  EXPECT_EQ(validate_script(nullptr, &p, &handle_, "external_pre_script", nullptr), 0);
  yo_delete(&p.attributes);
}

// A change of a running package checks the new record's external scripts
// on the nodes where the current record runs: the new record, as a
// package file gives it, has no running state of its own.  (The cluster
// handle searches the node by name, which this machine cannot resolve:
// the look-up fails there, yet it shows that node2 was asked; the text for
// the script's mode is checked on harness nodes.)
TEST_F(Scripts, ChangeOfARunningPackageChecksTheNodesWhereItRuns) {
  const uint32_t flags = BCONFIG_PKG_MODULAR | BCONFIG_PKG_MULTI_NODE;
  cl* c = fx::new_cluster(7, "c1");
  fx::add_node(c, 2, "node2");
  pkg* cur = fx::add_pkg(c, 1, "pkg1", flags);
  fx::add_pkg_node(cur, 2, 1, CF_P_NODE_SITE_ACTIVE);
  cur->flags = CF_PKG_UP;
  pkg* fresh = fx::add_pkg(c, 1, "pkg1", flags);
  fx::add_pkg_node(fresh, 2, 1);
  fresh->attributes = yo_map_create();
  yo* list = yo_map_set(fresh->attributes, "external_script", yo_list_create());
  yo_list_append(list, yo_string_create(script("open", 0777).c_str()));
  log_.clear();
  EXPECT_EQ(check_online_attribute_changes(c, cur, fresh, nullptr, nullptr), -1);
  EXPECT_EQ(log_.count("/open/run.sh on node node2"), 1) << "node2 is asked about the new script";
  EXPECT_EQ(log_.count("Unable to apply the configuration change for package pkg1.\n"), 1);
  // Halted, the package is not checked on any node.
  cur->flags = CF_PKG_DOWN;
  log_.clear();
  EXPECT_EQ(check_online_attribute_changes(c, cur, fresh, nullptr, nullptr), 0);
  EXPECT_EQ(log_.count("Incorrect permissions"), 0);
  fx::free_cluster(c);
}

}  // namespace
