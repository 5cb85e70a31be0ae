// Target connections against the configuration-daemon test server on the
// loopback: sharing by reference count, added connections, give-back and
// shutdown, the reconnect after a version acknowledgement, the address
// family fall-back, and a failed connect invalidating the node's target.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/select.h>

#include <gtest/gtest.h>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "utils/com/support/frame_io.h"
#include "utils/core/cf_cmd_errors.h"
#include "support/wait.h"
#include "utils/com/cl_com_init.h"
#include "utils/com/cl_com_msg.h"
#include "utils/com/cl_com_multicast.h"
#include "utils/com/cl_com_probed.h"
#include "utils/com/cl_com_target.h"
#include "utils/com/cl_com_token.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/msg/hm_net.h"
#include "support/text.h"
#include "utils/support/cl_com_table.h"

using hmtest::CfgdProcess;

using hmtest::count_of;

namespace {

class TargetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(cf_msg_init(nullptr), 0);
        snprintf(cl_com_p_program_name, sizeof cl_com_p_program_name, "%s", "cl_com_target_test");
        cl_com_p_pnode_init(nullptr);
        if (!TARGET_MASK_IS_SET(valid_target_mask, CL_COM_OFFLINE_TARGET))
            cl_com_p_allow_offline_target(nullptr);
        cache_targets = 0;
    }
    void TearDown() override
    {
        hmtest::com_clear_table(); // closes the nodes' connections too
    }
    // A node reached at 127.0.0.1 (by address, or by that name only), with
    // one handle on it.
    cl_com_handle *node(const char *name, bool by_address, int port)
    {
        cl_com_p_set_target_port_for_test(CL_COM_OFFLINE_TARGET, (uint16_t)port);
        node_ = cl_com_p_add_pnode(name, nullptr, nullptr);
        node_->valid_targets = CL_COM_ALL_TARGETS;
        node_->refcount = 1;
        if (by_address) {
            node_->best_af = PROTO_IPV4;
            uint32_t lo = htonl(INADDR_LOOPBACK);
            memcpy(node_->best_addr, &lo, 4);
        }
        handle_ = cl_com_handle{};
        handle_.magic_number = CL_COM_NODE_MAGIC;
        handle_.pnode = node_;
        return &handle_;
    }
    pnode *node_ = nullptr;
    cl_com_handle handle_{};
    timeval tv_{5, 0};
};

TEST_F(TargetTest, SharedPrimaryAddedConnectionAndShutdown)
{
    CfgdProcess server({});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());

    int a = -1, b = -1, c = -1;
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), 0)
        << strerror(errno);
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &b, &tv_, nullptr), 0);
    EXPECT_EQ(a, b);
    EXPECT_EQ(node_->offline_conn.refs, 2);
    EXPECT_EQ(cl_com_target_is_ready(h, CL_COM_OFFLINE_TARGET), 1);

    // An added connection is its own socket with its own exchange.
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, CL_COM_NEW_CONNECTION, &c, &tv_,
                                 nullptr),
              0);
    EXPECT_NE(c, a);
    fd_set set;
    FD_ZERO(&set);
    int highest = -1;
    ASSERT_EQ(cl_com_load_fd_set(h, CL_COM_OFFLINE_TARGET, &set, &highest, nullptr), 0);
    EXPECT_TRUE(FD_ISSET(a, &set));
    EXPECT_TRUE(FD_ISSET(c, &set));
    EXPECT_EQ(highest, std::max(a, c));
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "validate ok") == 2;
    })) << server.output();

    // Bad give-backs touch nothing.
    errno = 0;
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, a, 3, nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(node_->offline_conn.refs, 2);

    // The added one closes when its count reaches 0; the primary stays.
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, c, CL_COM_RELEASE_KEEP, nullptr), 0);
    auto *added = reinterpret_cast<cl_com_added_conn *>(node_->offline_conn.added.first);
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->open, 0);
    EXPECT_EQ(node_->offline_conn.open, 1);

    // Two give-backs while the handle holds the node keep it open at 0.
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, a, CL_COM_RELEASE_KEEP, nullptr), 0);
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, b, CL_COM_RELEASE_KEEP, nullptr), 0);
    EXPECT_EQ(node_->offline_conn.open, 1);
    EXPECT_EQ(node_->offline_conn.refs, 0);

    // Reopen replaces it by a fresh, validated connection.
    int r = -1;
    ASSERT_EQ(cl_com_reopen_target(h, CL_COM_OFFLINE_TARGET, &r, &tv_, nullptr), 0);
    EXPECT_EQ(node_->offline_conn.fd, r);
    EXPECT_EQ(node_->offline_conn.added.count, 0);
    EXPECT_TRUE(hmtest::wait_until(std::chrono::seconds(3), [&] {
        return count_of(server.output(), "validate ok") == 3;
    })) << server.output();
    // Referenced now: another reopen is refused.
    errno = 0;
    EXPECT_EQ(cl_com_reopen_target(h, CL_COM_OFFLINE_TARGET, &r, &tv_, nullptr), -1);
    EXPECT_EQ(errno, EBUSY);

    EXPECT_EQ(cl_com_shutdown_target(h, CL_COM_OFFLINE_TARGET, nullptr), 0);
    EXPECT_EQ(node_->offline_conn.open, 0);
    EXPECT_EQ(cl_com_target_is_ready(h, CL_COM_OFFLINE_TARGET), 0);
    EXPECT_EQ(cl_com_target_available(h, CL_COM_OFFLINE_TARGET), 1);
    // Already shut down: 0, and the lock is free for the next call.
    EXPECT_EQ(cl_com_shutdown_target(h, CL_COM_OFFLINE_TARGET, nullptr), 0);
    errno = 0;
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, a, CL_COM_RELEASE_KEEP, nullptr), -1);
    EXPECT_EQ(errno, EEXIST);
}

TEST_F(TargetTest, LastGiveBackClosesWhenNoHandleHoldsTheNode)
{
    CfgdProcess server({});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    node_->refcount = 0;
    int a = -1;
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), 0);
    EXPECT_EQ(cl_com_close_target(h, CL_COM_OFFLINE_TARGET, a, CL_COM_RELEASE_KEEP, nullptr), 0);
    EXPECT_EQ(node_->offline_conn.open, 0);
    EXPECT_EQ(node_->offline_conn.fd, -1);
}

TEST_F(TargetTest, VersionAcknowledgedDaemonIsReconnectedWithoutExchange)
{
    CfgdProcess server({"--token-version-ack"});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    int a = -1;
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(node_->offline_conn.open, 1);
    EXPECT_TRUE(TARGET_MASK_IS_SET(node_->valid_targets, CL_COM_OFFLINE_TARGET));
    // One token request only: the second connection skipped the exchange.
    EXPECT_EQ(count_of(server.output(), "req op=63 "), 1u) << server.output();
}

TEST_F(TargetTest, NameOnlyNodeFallsBackToTheOtherFamily)
{
    CfgdProcess server({"--ipv4-only"});
    ASSERT_TRUE(server.ready());
    hm_ipmode = IPMODE_BOTH;
    if (hm_get_preferred_af() != PROTO_IPV6)
        hm_switch_preferred_af();
    ASSERT_EQ(hm_get_preferred_af(), PROTO_IPV6);
    // Known by name only; the daemon listens on IPv4 alone.
    cl_com_handle *h = node("localhost", false, server.port());
    int a = -1;
    ASSERT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), 0)
        << strerror(errno);
    EXPECT_EQ(hm_get_preferred_af(), PROTO_IPV4);
}

TEST_F(TargetTest, FailedConnectInvalidatesTheNodesTarget)
{
    hmtest::RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    cl_com_handle *h = node("alpha", true, refusing.port());
    int a = -1;
    errno = 0;
    EXPECT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), -1);
    EXPECT_EQ(errno, ECONNREFUSED);
    EXPECT_FALSE(TARGET_MASK_IS_SET(node_->valid_targets, CL_COM_OFFLINE_TARGET));
    errno = 0;
    EXPECT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, &tv_, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(cl_com_target_available(h, CL_COM_OFFLINE_TARGET), 0);
    fd_set set;
    FD_ZERO(&set);
    int highest = -1;
    errno = 0;
    EXPECT_EQ(cl_com_load_fd_set(h, CL_COM_OFFLINE_TARGET, &set, &highest, nullptr), -1);
    EXPECT_EQ(errno, ENOENT);
}

TEST_F(TargetTest, SilentDaemonWithoutTimeOutFailsTheExchange)
{
    // It accepts the connection and never answers: the exchange's own
    // bound (1 s here) ends the open, and the node's target is invalid.
    CfgdProcess server({"--silent"});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    cl_com_p_set_exchange_wait_for_test(1);
    int a = -1;
    errno = 0;
    EXPECT_EQ(cl_com_open_target(h, CL_COM_OFFLINE_TARGET, 0, &a, nullptr, nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    cl_com_p_set_exchange_wait_for_test(0);
    EXPECT_EQ(node_->offline_conn.open, 0);
    EXPECT_FALSE(TARGET_MASK_IS_SET(node_->valid_targets, CL_COM_OFFLINE_TARGET));
}

TEST_F(TargetTest, TargetNameFitsOnlyWithItsTerminator)
{
    cl_com_handle *h = node("alpha", true, 1);
    char buf[6];
    EXPECT_EQ(cl_com_get_target_name(h, CL_COM_OFFLINE_TARGET, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "alpha");
    errno = 0;
    EXPECT_EQ(cl_com_get_target_name(h, CL_COM_OFFLINE_TARGET, buf, 5), -1);
    EXPECT_EQ(errno, ENOSPC);
    EXPECT_STREQ(cl_com_see_target_name(h, CL_COM_OFFLINE_TARGET), "alpha");
    errno = 0;
    EXPECT_EQ(cl_com_get_target_name(h, 3, buf, sizeof buf), -1);
    EXPECT_EQ(errno, EINVAL);
}

// Requests to every node, over the one node of a node handle.
struct Replies {
    std::vector<int> errors; // one per call of the reply function
    int more = 0;            // replies still to ask for again
};

int on_reply(void *ctx, cl_com_handle *nh, int error, void *msg, uint32_t len, cl_clogh *log)
{
    auto *r = static_cast<Replies *>(ctx);
    r->errors.push_back(error);
    if (error != 0 || msg == nullptr || len == 0)
        return -1;
    if (r->more > 0) {
        --r->more;
        int fd = nh->pnode->offline_conn.fd;
        void *req = nullptr;
        uint32_t rlen = 0;
        cl_com_token_build_req("tester", "root", 7, "target_test", &req, &rlen);
        int sent = cl_msg_tcp_send(fd, req, rlen, log);
        hm_free(req);
        return sent == 0 ? CF_MULTICAST_MORE : -1;
    }
    return 0;
}

class MulticastTest : public TargetTest {
protected:
    int run(cl_com_handle *h, Replies *r, int flags, int timeout_s)
    {
        void *req = nullptr;
        uint32_t len = 0;
        cl_com_token_build_req("tester", "root", 7, "target_test", &req, &len);
        int rc = cf_private_multicast(h, CL_COM_OFFLINE_TARGET, req, len, r, on_reply, flags,
                                      timeout_s, nullptr);
        hm_free(req);
        return rc;
    }
};

TEST_F(MulticastTest, AnsweringNodeAndFurtherRequest)
{
    CfgdProcess server({});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    Replies r;
    r.more = 1;
    EXPECT_EQ(run(h, &r, 0, 0), 0);
    EXPECT_EQ(r.errors, (std::vector<int>{0, 0}));
    // Given back for reuse, not closed.
    EXPECT_EQ(node_->offline_conn.open, 1);
    EXPECT_EQ(node_->offline_conn.refs, 0);
}

TEST_F(MulticastTest, RefusingNodeFailsWithoutReply)
{
    hmtest::RefusingPort refusing;
    ASSERT_GT(refusing.port(), 0);
    cl_com_handle *h = node("alpha", true, refusing.port());
    Replies r;
    zoption = 1; // structured output: the failure is also a command error
    EXPECT_EQ(run(h, &r, 0, 0), -1);
    zoption = 0;
    EXPECT_TRUE(r.errors.empty());
    ASSERT_NE(misc_cmd_err_list, nullptr);
    cl_list2_element *e = cl_list2_first(misc_cmd_err_list);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(static_cast<char *>(cl_list2_element_get_data(e)),
                 "Cannot connect to configuration daemon (hxcfgd) on node alpha+");
    cf_clear_cmd_misc_lists();
}

TEST_F(MulticastTest, SlowNodeTimesOutInDots)
{
    // The connection and its exchange are quick; the request's reply comes
    // after the wait has given up.
    CfgdProcess server({"--delay-ms", "3000", "--delay-op", "15"});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    Replies r;
    uint32_t len = CF_MSG_HDR_LEN;
    void *req = hm_alloc(len + cf_local_hdr_length);
    cf_build_msg_hdr(req, LOG_REQ, &len);
    testing::internal::CaptureStdout();
    int rc = cf_private_multicast(h, CL_COM_OFFLINE_TARGET, req, len, &r, on_reply,
                                  CF_MULTICAST_DOTS, 2, nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    hm_free(req);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out, "..");
    EXPECT_EQ(r.errors, (std::vector<int>{ETIMEDOUT}));
    EXPECT_EQ(node_->offline_conn.open, 0);
}

TEST_F(MulticastTest, SilentExchangeEndsAtTheTimeOut)
{
    // The daemon takes the connection but never acknowledges the token
    // request: the open is bounded by the request's time-out too.
    CfgdProcess server({"--ignore-op", "63"});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    Replies r;
    EXPECT_EQ(run(h, &r, 0, 1), -1);
    EXPECT_TRUE(r.errors.empty());
    EXPECT_EQ(node_->offline_conn.open, 0);
}

TEST_F(MulticastTest, ReplyStoppingHalfWayIsAReceiveFailure)
{
    // The reply to op 13 stops in the middle of its frame and the daemon
    // stays silent: the read of that frame ends with the time-out.
    CfgdProcess server({"--partial-op", "13"});
    ASSERT_TRUE(server.ready());
    cl_com_handle *h = node("alpha", true, server.port());
    std::vector<uint8_t> req(CF_MSG_HDR_LEN + (size_t)cf_local_hdr_length, 0);
    uint32_t off = CF_MSG_HDR_LEN;
    cf_build_msg_hdr(req.data(), 13, &off);
    Replies r;
    EXPECT_EQ(cf_private_multicast(h, CL_COM_OFFLINE_TARGET, req.data(), off, &r, on_reply, 0, 2,
                                   nullptr),
              -1);
    EXPECT_EQ(r.errors, (std::vector<int>{ETIMEDOUT}));
    EXPECT_EQ(node_->offline_conn.open, 0);
}

TEST_F(MulticastTest, HandleOfNeitherKindIsRefused)
{
    cl_com_handle bad{};
    Replies r;
    errno = 0;
    EXPECT_EQ(run(&bad, &r, 0, 1), -1);
    EXPECT_EQ(errno, EINVAL);
}

TEST(TargetDeathTest, RefusingAnAllowedTargetStops)
{
    EXPECT_DEATH(
        {
            cl_com_p_allow_online_target(nullptr);
            cl_com_p_disallow_online_target(nullptr);
        },
        "");
}

} // namespace
