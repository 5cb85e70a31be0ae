// Configuration lock of one node against the configuration-daemon stand-in
// on the loopback: the request's bytes, the lock file by release, nesting
// (one request per outermost lock and unlock), the daemon's refusals and
// soft errors, the lost-lock unlock and the handle clean-up. The cluster
// walk and contention between processes run on harness nodes
// (tests/e2e/cf_lock_test.cpp).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "utils/com/cf_lock.h"
#include "support/wait.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"
#include "support/text.h"
#include "support/scratch_run.h"

using hmtest::CfgdProcess;

using hmtest::count_of;

namespace {

TEST(LockRequest, BytesOfALockRequest)
{
    // Sender names as cf_msg_init leaves them for host "alpha", user "root".
    strcpy(cf_local_hostname, "alpha");
    cf_local_hostname_length = 6;
    strcpy(cf_local_username, "root");
    cf_local_username_length = 5;
    cf_local_hdr_length = 8 + 8;
    cf_full_hostname_avail = 0;
    void *msg = nullptr;
    uint32_t len = cf_build_lock_req(CONF_LOCK_REQ, CF_LOCK_FILE, &msg);
    const uint8_t expect[] = {
        0, 0, 0, 33, 0, 0, 0, 13, 0, 0, 0, 48, 0, 0, 0, 6, // version, op, host at 48, 6
        0, 0, 0, 56, 0, 0, 0, 5, 0, 0, 0, 5, 0, 0, 0, 33,  // user at 56, 5, min 5, 33
        0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 64, 0, 0, 0, 19,  // 0, byte 1, path at 64, 19
        'a', 'l', 'p', 'h', 'a', 0, 0, 0, 'r', 'o', 'o', 't', 0, 0, 0, 0,
        '$', 'H', 'M', 'C', 'O', 'N', 'F', '/', 'c', 'o', 'n', 'f', 'i', 'g', '.', 'l', 'c', 'k', 0};
    ASSERT_EQ(len, sizeof expect);
    EXPECT_EQ(memcmp(msg, expect, len), 0);
    hm_free(msg);

    len = cf_build_lock_req(CONF_UNLOCK_REQ, CF_LOCK_FILE_OLD, &msg);
    const uint8_t *b = static_cast<const uint8_t *>(msg);
    EXPECT_EQ(len, 64u + sizeof(CF_LOCK_FILE_OLD));
    EXPECT_EQ(b[7], 14);
    EXPECT_EQ(b[47], sizeof(CF_LOCK_FILE_OLD));
    EXPECT_STREQ(reinterpret_cast<const char *>(b + 64), CF_LOCK_FILE_OLD);
    hm_free(msg);
}

TEST(LockRequest, LockFileFollowsTheNodesRelease)
{
    struct {
        const char *release;
        const char *file;
    } rows[] = {
        {nullptr, CF_LOCK_FILE_OLD},   {"", CF_LOCK_FILE_OLD},       {"A.10.09", CF_LOCK_FILE_OLD},
        {"A.11.12", CF_LOCK_FILE_OLD}, {"A.11.13", CF_LOCK_FILE},    {"A.11.16.00", CF_LOCK_FILE},
        {"A.12.20.00", CF_LOCK_FILE},
    };
    for (auto &r : rows)
        EXPECT_STREQ(cf_lock_file_for_release(r.release), r.file)
            << (r.release ? r.release : "(null)");
}

TEST(LockRequest, NullClusterHandle)
{
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cf_lock_cluster(nullptr, 0, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cap.count("NULL cluster handle."), 1);
    EXPECT_EQ(cf_any_nodes_locked(nullptr, nullptr), 0);
    EXPECT_EQ(cf_any_nodes_not_locked(nullptr, nullptr), 1);
}

class NodeLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cf_msg_init(nullptr), 0);
        snprintf(cl_com_p_program_name, sizeof cl_com_p_program_name, "%s", "cf_lock_test");
        cl_com_p_pnode_init(nullptr);
        if (!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET))
            cl_com_p_allow_offline_target(nullptr);
        cache_targets = 0;
        ASSERT_TRUE(scratch_.ok());
        cf_lock_set_timeouts_for_test(5000, 5000);
    }
    void TearDown() override
    {
        hmtest::com_clear_table(); // closes the nodes' connections too
        cf_lock_set_timeouts_for_test(0, 0);
    }
    std::vector<std::string> server_args(std::vector<std::string> extra = {})
    {
        extra.push_back("--lock-file");
        extra.push_back(dir_ + "/config.lck");
        return extra;
    }
    // A local node of this release reached at 127.0.0.1, one handle on it.
    cl_com_handle *node(int port, const char *release = HM_TEST_RELEASE)
    {
        cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, (uint16_t)port);
        node_ = cl_com_p_add_pnode("alpha", nullptr, nullptr);
        node_->valid_targets = CL_COM_ALL_TARGETS;
        node_->refcount = 1;
        node_->flags |= LOCAL_NODE;
        node_->best_af = PROTO_IPV4;
        uint32_t lo = htonl(INADDR_LOOPBACK);
        memcpy(node_->best_addr, &lo, 4);
        handle_ = cl_com_handle{};
        handle_.magic_number = CL_COM_NODE_MAGIC;
        handle_.pnode = node_;
        cl_com_p_copy_text(handle_.release_version, release, sizeof handle_.release_version);
        return &handle_;
    }
    static constexpr const char *HM_TEST_RELEASE = "A.12.20.00";
    hmtest::ScratchRun scratch_{"cf_lock_test_"};
    const std::string dir_ = scratch_.dir();
    pnode *node_ = nullptr;
    cl_com_handle handle_{};
};

TEST_F(NodeLockTest, NestedLocksSendOneRequestEachWay)
{
    CfgdProcess server(server_args());
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node(server.port());
    hmtest::LogCapture cap;

    EXPECT_EQ(cf_is_node_locked(h, nullptr), 0);
    ASSERT_EQ(cf_lock_node(h, nullptr), 0) << strerror(errno);
    ASSERT_EQ(cf_lock_node(h, nullptr), 0);
    EXPECT_EQ(cap.count("Increasing lock count to 2."), 1);
    EXPECT_EQ(cf_is_node_locked(h, nullptr), 1);
    // The lock's connection stays open, unreferenced, with the node.
    EXPECT_EQ(node_->offline_conn.open, 1);
    EXPECT_EQ(node_->offline_conn.refs, 0);

    EXPECT_EQ(cf_unlock_node(h, nullptr), 0);
    EXPECT_EQ(cf_is_node_locked(h, nullptr), 1);
    EXPECT_EQ(cf_unlock_node(h, nullptr), 0);
    EXPECT_EQ(cf_is_node_locked(h, nullptr), 0);
    EXPECT_EQ(cap.count("Successfully released cluster configuration lock on node alpha."), 1);
    // Not locked any more: nothing to send.
    EXPECT_EQ(cf_unlock_node(h, nullptr), 0);
    EXPECT_EQ(cap.count("Node alpha is not locked."), 3); // two tests and this unlock

    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "unlock holder=") == 1;
    })) << server.output();
    std::string out = server.output();
    EXPECT_EQ(count_of(out, "req op=13 "), 1u) << out;
    EXPECT_EQ(count_of(out, "req op=14 "), 1u) << out;
    EXPECT_EQ(count_of(out, "lock granted holder=127.0.0.1:"), 1u) << out;
    EXPECT_EQ(count_of(out, "lock path=$HMCONF/config.lck"), 2u) << out;
}

TEST_F(NodeLockTest, DaemonAnswersDecideTheResult)
{
    struct Row {
        std::vector<std::string> args;
        int result;
        int err;
        const char *log;
    } rows[] = {
        {{"--op-error", "13:11"}, CF_LOCK_REFUSED, EAGAIN, "due to other process holding the lock"},
        {{"--op-error", "13:13"}, CF_LOCK_REFUSED, EACCES, "due to other process holding the lock"},
        {{"--op-error", "13:5"}, CF_LOCK_REFUSED, EIO, "due to Input/output error"},
        // A success carrying a note is not a lock.
        {{"--op-error", "13:126"}, CF_LOCK_REFUSED, 126, nullptr},
        {{"--ignore-op", "13"}, CF_LOCK_NO_REPLY, ETIMEDOUT, "Unable to receive lock reply"},
        {{"--version-ack", "40"}, CF_LOCK_REFUSED, EPROTO, "due to Protocol error"},
    };
    cf_lock_set_timeouts_for_test(2000, 300);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.args[0] + " " + row.args[1]);
        CfgdProcess server(server_args(row.args));
        ASSERT_TRUE(server.ready());
        cl_com_handle *h = node(server.port());
        hmtest::LogCapture cap;
        errno = 0;
        EXPECT_EQ(cf_lock_node(h, nullptr), row.result);
        if (row.err != 0) {
            EXPECT_EQ(errno, row.err);
        }
        if (row.log != nullptr) {
            EXPECT_EQ(cap.count(row.log), 1);
        }
        EXPECT_EQ(cf_is_node_locked(h, nullptr), 0);
        cl_com_p_pnode_close_conn(node_, CL_COM_OFFLINE_TARGET, nullptr);
        node_ = nullptr;
    }
}

TEST_F(NodeLockTest, UnlockOfALostLockForgetsItAndSaysSo)
{
    CfgdProcess server(server_args({"--op-error", "14:6"}));
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node(server.port());
    ASSERT_EQ(cf_lock_node(h, nullptr), 0) << strerror(errno);
    hmtest::LogCapture cap;
    errno = 0;
    EXPECT_EQ(cf_unlock_node(h, nullptr), -1);
    EXPECT_EQ(errno, ENXIO);
    EXPECT_EQ(cap.count("Unexpected loss of lock detected"), 1);
    EXPECT_EQ(cf_is_node_locked(h, nullptr), 0);
}

TEST_F(NodeLockTest, CleanUpReleasesEveryLevelOnTheLockConnection)
{
    CfgdProcess server(server_args());
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node(server.port(), "A.11.12");
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(cf_lock_node(h, nullptr), 0) << strerror(errno);
    int fd = node_->offline_conn.fd;
    // As the handle release runs it: com_lock held, no connection opened.
    EXPECT_EQ(cf_lock_node_destructor(h, nullptr), 0);
    EXPECT_EQ(cl_com_lookup_attachment(h, CF_LOCK_NODE_ATTACHMENT, nullptr), nullptr);
    EXPECT_EQ(node_->offline_conn.fd, fd);
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "unlock holder=") == 1;
    })) << server.output();
    EXPECT_EQ(count_of(server.output(), "req op=14 "), 1u);
    EXPECT_EQ(count_of(server.output(), "lock path=/var/adm/hxcluster/config.lck"), 2u);

    // Once the connection is gone the daemon has released the lock with it.
    ASSERT_EQ(cf_lock_node(h, nullptr), 0);
    cl_com_p_pnode_close_conn(node_, CL_COM_OFFLINE_TARGET, nullptr);
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "lock released holder=") == 1;
    })) << server.output();
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_lock_node_destructor(h, nullptr), 0);
    EXPECT_EQ(cap.count("went with its closed connection"), 1);
    EXPECT_EQ(count_of(server.output(), "req op=14 "), 1u);
}

} // namespace

namespace {

// A pnode of the cluster handle as a search would leave it: reachable at
// 127.0.0.1 or (reachable false) without a configuration daemon.
cl_com_handle *add_node(cl_com_handle *clh, const char *name, bool reachable,
                        const char *release = "A.12.20.00")
{
    pnode *p = cl_com_p_add_pnode(name, "c1", nullptr);
    p->valid_targets = reachable ? CL_COM_ALL_TARGETS : 0;
    p->best_af = PROTO_IPV4;
    uint32_t lo = htonl(INADDR_LOOPBACK);
    memcpy(p->best_addr, &lo, 4);
    cl_com_p_copy_text(p->release_version, release, sizeof p->release_version);
    return cl_com_add_node(clh, name, nullptr);
}

} // namespace

TEST_F(NodeLockTest, ClusterRefreshLocksJoiningNodesAsTheFlagsAllow)
{
    CfgdProcess server(server_args());
    ASSERT_TRUE(server.ready());
    ASSERT_EQ(cl_com_p_init(0, "cf_lock_test", nullptr), 0);
    cl_com_p_pnode_init(nullptr);
    cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, (uint16_t)server.port());
    cl_com_handle *clh = cl_com_create_cluster("c1", 1, 0, nullptr);
    ASSERT_NE(clh, nullptr);
    cl_com_handle *alpha = add_node(clh, "alpha", true);
    ASSERT_NE(alpha, nullptr);
    ASSERT_EQ(cf_lock_cluster(clh, CF_LOCK_SKIP_UNREACHABLE, nullptr), 0) << strerror(errno);
    EXPECT_EQ(cf_any_nodes_locked(clh, nullptr), 1);
    EXPECT_EQ(cf_any_nodes_not_locked(clh, nullptr), 0);

    hmtest::LogCapture cap;
    // Joining nodes: unreachable is let through by the stored flag 2.
    cl_com_handle *beta = add_node(clh, "beta", false);
    ASSERT_NE(beta, nullptr);
    EXPECT_EQ(cf_lock_cluster_ownership_change(clh, beta, CL_COM_NODE_JOINS, nullptr), 0);
    EXPECT_EQ(cap.count("Refreshed locked cluster handle with new node beta unprotected."), 1);
    EXPECT_EQ(cf_any_nodes_not_locked(clh, nullptr), 1);
    cl_com_handle *old = add_node(clh, "gamma", true, "A.10.08");
    ASSERT_NE(old, nullptr);
    EXPECT_EQ(cf_lock_cluster_ownership_change(clh, old, CL_COM_NODE_JOINS, nullptr), 0);
    EXPECT_EQ(cap.count("Node gamma was not locked. It is on a pre-10.09 release of Hexmoor."), 1);

    // With only flag 4 stored, an unreachable newcomer fails the refresh.
    auto *d = static_cast<cf_lock_cluster_data *>(
        cl_com_lookup_attachment(clh, CF_LOCK_CLUSTER_ATTACHMENT, nullptr));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->locked, 1);
    EXPECT_EQ(d->unlocked, 2);
    d->flags = CF_LOCK_SKIP_HELD;
    EXPECT_EQ(cf_lock_cluster_ownership_change(clh, beta, CL_COM_NODE_JOINS, nullptr), -1);
    EXPECT_EQ(cap.count("Unable to refresh locked cluster handle because new node beta is "
                        "unreachable."),
              1);

    // A leaving node gives its lock back and leaves the counts.
    EXPECT_EQ(cf_lock_cluster_ownership_change(clh, alpha, CL_COM_NODE_LEAVES, nullptr), 0);
    EXPECT_EQ(cf_is_node_locked(alpha, nullptr), 0);
    EXPECT_EQ(cf_any_nodes_locked(clh, nullptr), 0);
    ASSERT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "unlock holder=") == 1;
    })) << server.output();

    // Destroying a locked cluster handle releases its nodes' locks.
    ASSERT_EQ(cf_lock_cluster(clh, CF_LOCK_SKIP_UNREACHABLE, nullptr), 0) << strerror(errno);
    EXPECT_EQ(cf_is_node_locked(alpha, nullptr), 1);
    for (cl_com_handle *h : {alpha, beta, old})
        cl_com_close_node(h);
    EXPECT_EQ(cl_com_close_cluster(clh), 0);
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "lock released holder=") +
                   count_of(server.output(), "unlock holder=") ==
               2;
    })) << server.output();
    cl_com_p_undo_init();
}
