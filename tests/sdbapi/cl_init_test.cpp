// Client modes (set once per process, with the role they choose) and the
// delivery of the daemon's requests waiting on a handle's online
// connections, against the cluster daemon's stand-in.
#include <errno.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "sdbapi/cl_init.h"
#include "lcomm/cl_local.h"
#include "lcomm/support/lcomm_test_server.h"
#include "sdbapi/cl_sdb_client.h"
#include "utils/com/cl_com_online.h"
#include "utils/com/cl_com_probed.h"
#include "utils/support/cl_com_table.h"
#include "utils/support/log_capture.h"

namespace {

void ignore_request(lcomm_msg *msg)
{
    cl_local_cl_free(&msg);
}

TEST(ClientMode, SynchronousModeOnceThenEveryModeCallFails)
{
    ASSERT_EQ(0, cl_init_synchronous(CL_INIT_LOCAL_ONLINE_ROOT | CL_LOCAL_FLAG_DELIVER_WHILE_WAITING,
                                     "cl_init_test", nullptr));
    EXPECT_EQ(cl_local_cl_add_client_flags(0), 3);
    // Local online root client with the status-database hooks.
    EXPECT_EQ(cl_com_p_on_local_online_root_target, 1);
    EXPECT_EQ(cl_com_p_online_connect_func, &cl_local_online_connect);
    EXPECT_EQ(cl_com_p_online_sdb_get_func, &cl_sdb_cl_com_get_status);
    // The status-database client holds service 11.
    EXPECT_EQ(-1, cl_local_cl_bind(LCOMM_SERVICE_SDB, ignore_request, CL_LOCAL_BIND_FLAGS, nullptr));
    EXPECT_EQ(errno, EEXIST);

    struct Later {
        bool signaled;
        const char *line;
    } later[] = {
        {true, "Client type already initialized in cl_init_signal_client."},
        {false, "Client type already initialized in cl_init_poll_client."},
    };
    for (const Later &l : later) {
        hmtest::LogCapture logs;
        errno = 0;
        int r = l.signaled ? cl_init_signaled(SIGUSR1, "other", nullptr)
                           : cl_init_synchronous(0, "other", nullptr);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(errno, EALREADY);
        EXPECT_EQ(logs.count(l.line), 1) << l.line;
        // Nothing changed.
        EXPECT_EQ(cl_local_cl_add_client_flags(0), 3);
        EXPECT_EQ(cl_com_p_online_connect_func, &cl_local_online_connect);
    }
}

TEST(ClientModeDeathTest, SignalledModeTakesTheGenericClientRole)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fresh process: the mode of the test above is not set there.
    EXPECT_EXIT(
        {
            int r = cl_init_signaled(SIGUSR2, "cl_init_test", nullptr);
            bool ok = r == 0 && cl_local_cl_add_client_flags(0) == 0 &&
                      cl_com_p_online_connect_func == &cl_com_p_online_connect &&
                      cl_com_p_on_local_online_root_target == 0 &&
                      cl_init_synchronous(2, "again", nullptr) == -1;
            _exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A node whose online connection is a local connection to the stand-in.
class Callbacks : public ::testing::Test {
  protected:
    hmtest::LcommTestServer server;
    pnode *node = nullptr;
    cl_com_handle handle{};
    int fd = -1;
    static std::vector<std::string> delivered;

    static void on_request(lcomm_msg *msg)
    {
        delivered.emplace_back(static_cast<char *>(msg->data), msg->data_length);
        cl_local_cl_free(&msg);
    }
    static void SetUpTestSuite()
    {
        ASSERT_EQ(0, cl_local_cl_bind(501, on_request, CL_LOCAL_BIND_FLAGS, nullptr));
    }
    void SetUp() override
    {
        delivered.clear();
        cl_com_p_pnode_init(nullptr);
        node = cl_com_p_add_pnode("alpha", nullptr, nullptr);
        node->valid_targets = CL_COM_ALL_TARGETS;
        node->refcount = 1;
        handle.magic_number = CL_COM_NODE_MAGIC;
        handle.pnode = node;
    }
    void TearDown() override
    {
        if (fd >= 0)
            cl_local_cl_disconnect(fd, nullptr);
        node->online_conn.open = 0;
        node->online_conn.fd = -1;
        local_pnode = nullptr;
        hmtest::com_clear_table();
    }
    void connect_online()
    {
        ASSERT_EQ(0, cl_local_cl_connect_path(&fd, server.path().c_str(), nullptr));
        node->online_conn.open = 1;
        node->online_conn.fd = fd;
    }
};
std::vector<std::string> Callbacks::delivered;

TEST_F(Callbacks, HandlesWithoutOnlineConnectionFail)
{
    struct Case {
        cl_com_handle *h;
        uint32_t targets;
        int err;
    } cases[] = {
        {nullptr, CL_COM_ALL_TARGETS, ENODEV},              // no local node known
        {&handle, CL_COM_TARGET_BIT(CL_COM_OFFLINE_TARGET), ENOENT},
        {&handle, CL_COM_ALL_TARGETS, ENOTCONN},             // valid but not open
    };
    for (const Case &c : cases) {
        node->valid_targets = c.targets;
        errno = 0;
        EXPECT_EQ(-1, cl_deliver_callbacks(c.h, nullptr));
        EXPECT_EQ(errno, c.err);
        timeval t = {0, 0};
        errno = 0;
        EXPECT_EQ(-1, cl_wait_for_callbacks(c.h, &t, nullptr));
        EXPECT_EQ(errno, c.err);
    }
    cl_com_handle bad{};
    errno = 0;
    EXPECT_EQ(-1, cl_deliver_callbacks(&bad, nullptr));
    EXPECT_EQ(errno, EINVAL);
}

TEST_F(Callbacks, WaitThenDeliverTheDaemonsRequests)
{
    connect_online();
    local_pnode = node;
    timeval short_wait = {0, 200000};
    EXPECT_EQ(0, cl_wait_for_callbacks(nullptr, &short_wait, nullptr));
    // Nothing waiting: delivering does not block.
    EXPECT_EQ(0, cl_deliver_callbacks(&handle, nullptr));
    EXPECT_TRUE(delivered.empty());

    server.send_frame(LCOMM_OP_REQUEST, 501, 7, "first");
    server.send_frame(LCOMM_OP_REQUEST, 501, 8, "second");
    timeval t = {5, 0};
    EXPECT_EQ(1, cl_wait_for_callbacks(nullptr, &t, nullptr));
    ASSERT_EQ(0, cl_deliver_callbacks(nullptr, nullptr)) << strerror(errno);
    EXPECT_EQ(delivered, (std::vector<std::string>{"first", "second"}));
}

} // namespace
