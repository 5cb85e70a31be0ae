// The lock-disk client's state table over a channel whose other end is the
// test: what each request sends and returns in each state, replies that
// complete or chain requests, mutex-clear requests held until idle, and
// replies that arrive after the client stopped.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon/dl_client.h"
#include "support/events_once.h"
#include "utd/cl_utd2.h"
#include "utils/core/cl_event.h"
#include "utils/core/yo_text.h"
#include "utils/support/log_capture.h"

namespace {

void free_yo(void *p)
{
    yo *y = static_cast<yo *>(p);
    yo_delete(&y);
}

class DiskLock : public ::testing::Test {
  protected:
    static void SetUpTestSuite()
    {
        hmtest::events_init_once();
    }
    void SetUp() override
    {
        int sv[2];
        ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        ours = sv[0];
        daemon = sv[1];
        notify = cl_create_event_queue("quorum", nullptr, CL_EVENT_QUEUE_HI_PRIORITY);
        dl_client_init();
        dl_client_start_on_channel(notify, ours, nullptr);
        EXPECT_EQ(std::vector<std::string>({"init"}), sent());
    }
    void TearDown() override
    {
        dl_client_shutdown(nullptr);
        cl_delete_event_queue(notify);
        close(ours);
        close(daemon);
    }
    // The ops the client sent since the last call.
    std::vector<std::string> sent()
    {
        std::vector<std::string> ops;
        pollfd p{daemon, POLLIN, 0};
        while (poll(&p, 1, 0) == 1) {
            yo *m = cl_utd2_receive(daemon, nullptr);
            if (m == nullptr)
                break;
            ops.push_back(yo_get_string(m, "op"));
            yo_delete(&m);
        }
        return ops;
    }
    // The daemon's reply, as the channel delivers it.
    void reply(const char *op, const char *result = nullptr)
    {
        yo *m = yo_map_create();
        yo_set_string(m, "op", op);
        if (result != nullptr)
            yo_set_string(m, "result", result);
        dl_event_handler(cl_create_event(CL_UTD_MSG_EVENT, m, free_yo));
    }
    std::vector<std::string> results()
    {
        std::vector<std::string> r;
        while (cl_event *e = cl_first_event(notify)) {
            cl_remove_event(notify, e);
            if (cl_get_event_type(e) == CL_DISKLOCK_RESULT_EVENT)
                r.push_back(static_cast<const char *>(cl_get_event(e)));
            else
                r.push_back("status " +
                            std::to_string(static_cast<dl_status *>(cl_get_event(e))->accessibility));
            cl_delete_event(e);
        }
        return r;
    }
    int ours = -1, daemon = -1;
    cl_event_queue *notify = nullptr;
};

TEST_F(DiskLock, GetInFlightIsNotRepeatedAndItsResultIsReported)
{
    EXPECT_EQ(0, dl_client_get(nullptr));
    EXPECT_EQ(2, dl_client_get(nullptr));
    EXPECT_EQ(std::vector<std::string>({"get"}), sent());
    reply("get", "granted");
    EXPECT_EQ(DL_CLIENT_IDLE, dl_client_get_state());
    EXPECT_EQ(std::vector<std::string>({"granted"}), results());
}

TEST_F(DiskLock, ClearDuringGetFollowsAGrantAndNothingElse)
{
    for (const char *result : {"granted", "denied"}) {
        SCOPED_TRACE(result);
        ASSERT_EQ(0, dl_client_get(nullptr));
        dl_client_clear(nullptr);
        EXPECT_EQ(DL_CLIENT_GETTING_THEN_CLEAR, dl_client_get_state());
        EXPECT_EQ(std::vector<std::string>({"get"}), sent());
        reply("get", result);
        EXPECT_TRUE(results().empty()); // the caller asked to clear: no result
        if (std::string(result) == "granted") {
            EXPECT_EQ(std::vector<std::string>({"clear"}), sent());
            EXPECT_EQ(DL_CLIENT_CLEARING, dl_client_get_state());
            reply("clear");
        } else {
            EXPECT_TRUE(sent().empty());
        }
        EXPECT_EQ(DL_CLIENT_IDLE, dl_client_get_state());
    }
}

TEST_F(DiskLock, GetDuringClearIsRefusedButClearsAgain)
{
    dl_client_clear(nullptr);
    EXPECT_EQ(std::vector<std::string>({"clear"}), sent());
    EXPECT_EQ(1, dl_client_get(nullptr));
    EXPECT_EQ(std::vector<std::string>({"clear"}), sent());
    EXPECT_EQ(DL_CLIENT_CLEARING_THEN_IDLE, dl_client_get_state());
    EXPECT_EQ(1, dl_client_get(nullptr));
    EXPECT_TRUE(sent().empty());
    reply("clear");
    EXPECT_EQ(DL_CLIENT_CLEARING, dl_client_get_state());
    reply("clear");
    EXPECT_EQ(DL_CLIENT_IDLE, dl_client_get_state());
}

TEST_F(DiskLock, MutexClearRequestsWaitForIdleAndOnlyTheLastCounts)
{
    dl_client_enable_mutex_clear(nullptr);
    dl_client_enable_mutex_clear(nullptr); // no change, nothing sent
    EXPECT_EQ(std::vector<std::string>({"enable_mutex_clear"}), sent());
    dl_client_disable_mutex_clear(nullptr);
    EXPECT_EQ(std::vector<std::string>({"disable_mutex_clear"}), sent());
    ASSERT_EQ(0, dl_client_get(nullptr));
    dl_client_enable_mutex_clear(nullptr);
    dl_client_disable_mutex_clear(nullptr);
    EXPECT_STREQ("disable_mutex_clear", dl_client_pending_op());
    EXPECT_EQ(std::vector<std::string>({"get"}), sent());
    reply("get", "denied");
    EXPECT_EQ(std::vector<std::string>({"disable_mutex_clear"}), sent());
    EXPECT_STREQ("", dl_client_pending_op());
}

TEST_F(DiskLock, RepliesOutsideTheProtocolAreDroppedAndLateOnesIgnored)
{
    {
        hmtest::LogCapture log;
        reply("get", "granted"); // no get in flight
        reply("get", "maybe");   // not a result
        reply("frobnicate");
        EXPECT_EQ(DL_CLIENT_IDLE, dl_client_get_state());
        EXPECT_TRUE(results().empty());
        EXPECT_EQ(1, log.count("Unexpected get reply in state idle"));
        EXPECT_EQ(1, log.count("Unknown reply type frobnicate"));
    }
    ASSERT_EQ(0, dl_client_get(nullptr));
    sent();
    dl_client_stop(nullptr);
    EXPECT_EQ(1, dl_client_get(nullptr));
    hmtest::LogCapture log;
    reply("get", "granted");
    EXPECT_EQ(1, log.count("Ignored get message after shutting down"));
    EXPECT_TRUE(results().empty());
    EXPECT_TRUE(sent().empty());
}

TEST_F(DiskLock, ConfigureDropsTheMembersNetworks)
{
    yo *map = yo_unserialize("--- v1\ncluster_name: c\nmembers:\n  - node_name: a\n    lans:\n      - x\n"
                             "    ip_addresses:\n      - y\n",
                             0);
    ASSERT_NE(nullptr, map);
    dl_client_configure(7, map, nullptr);
    yo_delete(&map);
    pollfd p{daemon, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 1000));
    yo *m = cl_utd2_receive(daemon, nullptr);
    ASSERT_NE(nullptr, m);
    EXPECT_STREQ("configure", yo_get_string(m, "op"));
    EXPECT_STREQ("7", yo_get_string(m, "local_node_id"));
    yo *members = yo_get_yo(m, "config/members");
    ASSERT_NE(nullptr, members);
    ASSERT_EQ(1, yo_list_size(members));
    yo *member = yo_get_yo(members, "0");
    ASSERT_NE(nullptr, member);
    EXPECT_STREQ("a", yo_get_string(member, "node_name"));
    EXPECT_EQ(nullptr, yo_map_get(member, "lans"));
    EXPECT_EQ(nullptr, yo_map_get(member, "ip_addresses"));
    yo_delete(&m);
}

} // namespace
