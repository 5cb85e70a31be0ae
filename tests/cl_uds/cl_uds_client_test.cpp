// Unix-socket clients: the order of role-based sockets tried and whose
// errno a failure reports, the plain socket's settable directory, and the
// long-integer yo helpers.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <vector>
#include <sys/stat.h>

#include "cl_uds/cl_uds_client.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/platform_vars.h"
#include "utils/core/yo_long.h"
#include "support/scratch_run.h"

namespace {

const char *(*const saved_user_func)(void) = cl_uds_p_user_name_func;

const char *alice()
{
    return "alice";
}

class Uds : public ::testing::Test {
  protected:
    hmtest::ScratchRun scratch{"cl_uds_"};
    const std::string dir = scratch.dir();
    std::vector<int> listeners;
    void SetUp() override
    {
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        cl_msg_init(1, nullptr);
        cl_uds_p_user_name_func = alice;
    }
    void TearDown() override
    {
        for (int s : listeners)
            close(s);
        cl_uds_p_user_name_func = saved_user_func;
        cl_uds_client_set_socket_dir(nullptr);
    }
    void listen_on(const std::string &name)
    {
        int s = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof un.sun_path, "%s/%s", dir.c_str(), name.c_str());
        ASSERT_EQ(bind(s, (sockaddr *)&un, sizeof un), 0);
        ASSERT_EQ(listen(s, 4), 0);
        listeners.push_back(s);
    }
    // Whose socket the connection reached: the listener that has it queued.
    int accepted_by(void)
    {
        for (size_t i = 0; i < listeners.size(); i++) {
            int fl = fcntl(listeners[i], F_GETFL);
            fcntl(listeners[i], F_SETFL, fl | O_NONBLOCK);
            int c = accept(listeners[i], nullptr, nullptr);
            if (c >= 0) {
                close(c);
                return (int)i;
            }
        }
        return -1;
    }
};

TEST_F(Uds, RoleBasedSocketsFromMostToLeastPrivileged)
{
    // Every socket there: root first.
    listen_on(".hxprocd.ANY_USER.socket");
    listen_on(".hxprocd.alice.socket");
    listen_on(".hxprocd.root.socket");
    int fd = -1;
    ASSERT_EQ(cl_rba_uds_client_connect(&fd, "hxprocd"), 0);
    EXPECT_EQ(accepted_by(), 2);
    cl_msg_close(fd);

    // A user without a socket of its own gets in through ANY_USER.
    listen_on(".hxgresd.ANY_USER.socket");
    ASSERT_EQ(cl_rba_uds_client_connect(&fd, "hxgresd"), 0);
    EXPECT_EQ(accepted_by(), 3);
    cl_msg_close(fd);

    // When ANY_USER fails too, errno is the one of the user's own socket:
    // a file that is no socket refuses, a missing ANY_USER socket is ENOENT.
    FILE *f = fopen((dir + "/.hxdrilld.alice.socket").c_str(), "w");
    fclose(f);
    errno = 0;
    EXPECT_EQ(cl_rba_uds_client_connect(&fd, "hxdrilld"), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    cl_uds_p_user_name_func = [] { return (const char *)nullptr; };
    EXPECT_EQ(cl_rba_uds_client_connect(&fd, "hxdrilld"), -1);
}

TEST_F(Uds, PlainSocketPathAndDirectory)
{
    char buf[CL_UDS_PATH_MAX + 1];
    EXPECT_EQ(cl_uds_get_socket_path("hxprocd", "root", buf), 27);
    EXPECT_STREQ(buf, "$HMRUN/.hxprocd.root.socket");
    cl_rba_uds_get_socket_path("hxrelayd", "ANY_USER", buf);
    EXPECT_STREQ(buf, "$HMRUN/.hxrelayd.ANY_USER.socket");

    std::string sub = dir + "/sock";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    cl_uds_client_set_socket_dir(sub.c_str());
    cl_uds_get_socket_path("hxprocd", "root", buf);
    EXPECT_EQ(std::string(buf), sub + "/.hxprocd.root.socket");
    listen_on("sock/.hxprocd.root.socket");
    int fd = -1;
    ASSERT_EQ(cl_uds_client_connect(&fd, "hxprocd"), 0);
    cl_msg_close(fd);
    uds_set_socket_dir(nullptr);
    cl_uds_get_socket_path("hxprocd", "root", buf);
    EXPECT_STREQ(buf, "$HMRUN/.hxprocd.root.socket");
    EXPECT_EQ(cl_uds_client_connect(&fd, "hxprocd"), -1);
}

TEST(YoLong, TextsAndValues)
{
    char buf[LTOS_BUF_LEN];
    EXPECT_STREQ(ltos(-9223372036854775807L - 1, buf), "-9223372036854775808");
    yo *m = yo_map_create();
    EXPECT_EQ(yo_get_long(m, "missing"), 0);
    yo_set_string(m, "n", "-5");
    EXPECT_EQ(yo_get_long(m, "n"), -5);
    yo_set_long(m, "big", 1234567890123L);
    EXPECT_STREQ(yo_get_string(m, "big"), "1234567890123");
    EXPECT_EQ(yo_get_long(m, "big"), 1234567890123L);
    yo_delete(&m);
}

} // namespace
