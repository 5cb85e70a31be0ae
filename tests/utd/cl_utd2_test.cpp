// The assistant-daemon channel: frames at and beyond the size limit, frames
// a peer may send that are refused (never a stop), and an agent started on
// a channel whose answers and loss arrive as events.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "utd/cl_utd2.h"
#include "daemon/support/daemon_loop.h"
#include "utils/core/cl_event.h"
#include "utils/core/cl_select_loop.h"
#include "utils/core/cl_thread.h"
#include "utils/core/yo_text.h"
#include "utils/support/log_capture.h"

namespace {

using namespace std::chrono_literals;

const bool threaded = (hm_thread_set_threaded(1), true);

struct Pair {
    int a = -1, b = -1;
    Pair()
    {
        int sv[2];
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
        a = sv[0];
        b = sv[1];
    }
    ~Pair()
    {
        close(a);
        close(b);
    }
    void raw(uint32_t len, const std::string &body)
    {
        ASSERT_EQ(4, write(a, &len, 4));
        if (!body.empty()) {
            ASSERT_EQ((ssize_t)body.size(), write(a, body.data(), body.size()));
        }
    }
};

// A map whose yo text with its NUL is exactly `size` bytes.
yo *map_of_text_size(size_t size)
{
    yo *m = yo_map_create();
    yo_set_string(m, "op", "pad");
    yo_set_string(m, "pad", "x");
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    hm_free(t);
    yo_set_string(m, "pad", std::string(1 + size - len, 'x').c_str());
    return m;
}

TEST(Utd2Frame, LargestFrameGoesOutOneByteMoreIsRefused)
{
    Pair p;
    yo *m = map_of_text_size(9995);
    size_t len = 0;
    char *t = yo_serialize(m, &len);
    hm_free(t);
    ASSERT_EQ(9995u, len);
    ASSERT_EQ(0, cl_utd2_send(p.a, m, nullptr));
    yo *r = cl_utd2_receive(p.b, nullptr);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("pad", yo_get_string(r, "op"));
    yo_delete(&r);
    yo_delete(&m);
    m = map_of_text_size(9996);
    EXPECT_EQ(-1, cl_utd2_send(p.a, m, nullptr));
    yo_delete(&m);
}

// An agent that has gone leaves its end closed: the frame sent to it is
// a failed send, and the sender lives on where SIGPIPE is not ignored (a
// test process, an agent daemon before its signal set-up).
TEST(Utd2Frame, AFrameSentToAClosedPeerFailsAndTheSenderLives)
{
    EXPECT_EXIT(
        {
            hmtest::death_log_to_stderr();
            signal(SIGPIPE, SIG_DFL);
            Pair p;
            close(p.b);
            p.b = -1;
            yo *m = yo_map_create();
            yo_set_string(m, "op", "init");
            int r = cl_utd2_send(p.a, m, nullptr);
            yo_delete(&m);
            _exit(r == -1 ? 0 : 2);
        },
        ::testing::ExitedWithCode(0), "Short write on [0-9]+: Broken pipe");
}

TEST(Utd2Frame, UnacceptableFramesCountAsALostChannel)
{
    const std::string map_text = "--- v1\nop: init\n";
    struct Case {
        const char *what;
        uint32_t len;
        std::string body;
    };
    const Case cases[] = {
        {"length of 10000", 10000, std::string(100, 'a')},
        {"length 0", 0, ""},
        {"short text", 50, "--- v1\n"},
        {"no NUL", (uint32_t)map_text.size(), map_text},
        {"NUL inside", (uint32_t)map_text.size() + 2, map_text + std::string("\0x", 2)},
        {"not a map", 12, std::string("not yo text", 12)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Pair p;
        p.raw(c.len, c.body);
        shutdown(p.a, SHUT_WR);
        EXPECT_EQ(nullptr, cl_utd2_receive(p.b, nullptr));
    }
    Pair p;
    p.raw((uint32_t)map_text.size() + 1, map_text + std::string(1, '\0'));
    yo *r = cl_utd2_receive(p.b, nullptr);
    ASSERT_NE(nullptr, r);
    EXPECT_STREQ("init", yo_get_string(r, "op"));
    yo_delete(&r);
}

std::vector<std::pair<int, std::string>> seen; // (event type, op or path)

void record(cl_event *e)
{
    if (cl_get_event_type(e) == CL_UTD_MSG_EVENT)
        seen.push_back({CL_UTD_MSG_EVENT, yo_get_string(static_cast<yo *>(cl_get_event(e)), "op")});
    else
        seen.push_back({cl_get_event_type(e), static_cast<const char *>(cl_get_event(e))});
    cl_delete_event(e);
    cl_select_stop(nullptr, nullptr);
}

TEST(Utd2Channel, AgentAnswersThenItsLossIsOneStatusEvent)
{
    hmtest::daemon_loop_setup();
    cl_event_queue *q = cl_create_event_queue("agent", record, CL_EVENT_QUEUE_HI_PRIORITY);
    std::string tool = std::string(getenv("HM_TEST_BIN_DIR")) + "/tests/agent";
    std::string path = ::testing::TempDir() + "hxgresd_utd2_" + std::to_string(getpid());
    ASSERT_EQ(0, symlink(tool.c_str(), path.c_str()));
    for (int round = 0; round < 2; round++) { // closing the last channel lets a new one start
        seen.clear();
        char *argv[] = {const_cast<char *>(path.c_str()), nullptr};
        int fd = cl_utd2_start(path.c_str(), argv, q, nullptr);
        ASSERT_GE(fd, 0);
        pid_t pid = cl_utd2_get_pid(fd);
        ASSERT_GT(pid, 0);
        yo *init = yo_map_create();
        yo_set_string(init, "op", "init");
        ASSERT_EQ(0, cl_utd2_send(fd, init, nullptr));
        yo_delete(&init);
        hmtest::daemon_loop_run();
        ASSERT_EQ(1u, seen.size());
        EXPECT_EQ(std::make_pair(CL_UTD_MSG_EVENT, std::string("init_ack")), seen[0]);
        ASSERT_EQ(0, kill(pid, SIGKILL));
        hmtest::daemon_loop_run();
        ASSERT_EQ(2u, seen.size());
        EXPECT_EQ(std::make_pair(CL_UTD_STATUS_EVENT, path), seen[1]);
        EXPECT_EQ(pid, cl_utd2_get_pid(fd)); // still known until it is forgotten
        EXPECT_EQ(0, cl_utd2_close(fd, 0, 0, nullptr));
        EXPECT_EQ(-1, cl_utd2_get_pid(fd));
        close(fd);
        waitpid(pid, nullptr, 0);
    }
    // A program that is not there is refused, not started.
    char *argv[] = {const_cast<char *>("/nonexistent/agent"), nullptr};
    EXPECT_EQ(-1, cl_utd2_start("/nonexistent/agent", argv, q, nullptr));
    unlink((path + ".ops").c_str());
    unlink(path.c_str());
    cl_delete_event_queue(q);
    hmtest::daemon_loop_teardown();
}

} // namespace
