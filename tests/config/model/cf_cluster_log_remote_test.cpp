// The cluster log and the host check sent to the configuration-daemon
// stand-in on the loopback: every line arrives in order with its kind (the
// log id last, kind 2) and a refusing daemon gives EIO; a silent daemon
// ends the host check with the file-reply time-out (the verdicts come from
// the real daemon: e2e/cfgd_esx_test).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "config/model/cf_cluster_log.h"
#include "config/model/cf_file_remote.h"
#include "config/support/cf_store_sample.h"
#include "support/text.h"
#include "support/wait.h"
#include "utils/support/cl_com_table.h"
#include "utils/com/cl_com_handle.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/msg/hm_net.h"
#include "utils/core/yo.h"

using hmtest::CfgdProcess;
using hmtest::count_of;

namespace {

class RemoteLog : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(cl_com_p_init(0, "cf_cluster_log_remote_test", nullptr), 0);
    cl_com_p_pnode_init(nullptr);
    if (!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET)) cl_com_p_allow_offline_target(nullptr);
    cache_targets = 0;
  }
  void TearDown() override {
    for (pnode* p : nodes_) cl_com_p_pnode_close_conn(p, CL_COM_OFFLINE_TARGET, nullptr);
    hmtest::com_clear_table();
    cf_file_reply_timeout_s = CF_FILE_REPLY_TIMEOUT_S;
    if (c_ != nullptr) cf_destroy_cluster(&c_);
  }
  std::unique_ptr<CfgdProcess> start(std::vector<std::string> args = {}) {
    auto s = std::make_unique<CfgdProcess>(args);
    cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, static_cast<uint16_t>(s->port()));
    return s;
  }
  cl_com_handle* node_handle(const char* name) {
    pnode* p = cl_com_p_add_pnode(name, nullptr, nullptr);
    p->valid_targets = CL_COM_ALL_TARGETS;
    p->cfg_msg_version = CF_MSG_VERSION;
    p->best_af = PROTO_IPV4;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(p->best_addr, &lo, 4);
    p->refcount = 1;
    nodes_.push_back(p);
    handles_.emplace_back();
    cl_com_handle& h = handles_.back();
    h.magic_number = CL_COM_NODE_MAGIC;
    h.pnode = p;
    return &h;
  }
  std::vector<pnode*> nodes_;
  std::list<cl_com_handle> handles_;
  cl* c_ = nullptr;
};

TEST_F(RemoteLog, LinesArriveInOrderWithTheIdLast) {
  auto server = start();
  ASSERT_TRUE(server->ready());
  c_ = storefx::new_cluster("east", 1);
  ASSERT_EQ(cf_private_init_cluster_log(c_, nullptr, nullptr), 0);
  cf_cluster_log_add(c_, "Added node n1 to cluster east. %s\n", c_->log_suffix);
  cf_cluster_log_add(c_, "Added node n2 to cluster east. %s\n", c_->log_suffix);
  cl_com_handle* h = node_handle("alpha");
  ASSERT_EQ(cf_private_cluster_log(h, c_, 1, nullptr), 0) << strerror(errno) << server->output();
  std::string id = c_->log_suffix;
  std::string expect = "log kind=1 category=262144 level=0 module=16 text=Added node n1 to cluster east. " + id +
                       "\nlog kind=1 category=262144 level=0 module=16 text=Added node n2 to cluster east. " + id +
                       "\nlog kind=2 category=327680 level=0 module=16 text=" + id + "\n";
  ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(10), [&] {
    return server->output().find(expect) != std::string::npos;
  })) << server->output();
}

TEST_F(RemoteLog, RefusingDaemonGivesEio) {
  auto server = start({"--op-error", "15:5"});
  ASSERT_TRUE(server->ready());
  c_ = storefx::new_cluster("east", 1);
  ASSERT_EQ(cf_private_init_cluster_log(c_, nullptr, nullptr), 0);
  errno = 0;
  EXPECT_EQ(cf_private_cluster_log(node_handle("alpha"), c_, 1, nullptr), -1);
  EXPECT_EQ(errno, EIO);
}

TEST_F(RemoteLog, SilentDaemonEndsTheHostCheckWithTheTimeOut) {
  auto server = start({"--ignore-op", "82"});
  ASSERT_TRUE(server->ready());
  cf_file_reply_timeout_s = 1;
  yo* details = yo_map_create();
  yo_set_string(details, "host", "esx1");
  int got = -1;
  errno = 0;
  EXPECT_EQ(cf_verify_esx_details_on_node(node_handle("alpha"), details, &got, nullptr), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_EQ(got, -1);
  yo_delete(&details);
}

}  // namespace
