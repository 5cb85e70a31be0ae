// The relay-daemon client against a scripted hxrelayd on its root socket in
// a temporary $HMRUN, for what the real daemon never sends: the request it
// sends, replies that cannot be read or end the connection, and a daemon
// that cannot be reached even after the restart check. The ordinary
// replies come from the real hxrelayd (tests/e2e/hxrelayd_node_test.cpp).
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "hxrelay/hxrelayd.h"
#include "utils/msg/cl_msg.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"
#include "utils/support/msg_test_util.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

class RelayClient : public ::testing::Test {
  protected:
    void SetUp() override
    {
        char t[] = "/tmp/hxrelay_XXXXXX";
        dir = mkdtemp(t);
        conf = dir + "/hxcluster.conf";
        FILE *f = fopen(conf.c_str(), "w");
        fprintf(f, "HMRUN=%s\n", dir.c_str());
        fclose(f);
        platform_vars_set_file_for_test(conf.c_str());
        cl_msg_init(1, nullptr);
    }
    void TearDown() override
    {
        if (server.joinable())
            server.join();
        if (listener >= 0)
            close(listener);
        platform_vars_set_file_for_test(nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(0, system(cmd.c_str()));
    }
    // The stand-in daemon: answers one connection with reply (as one frame
    // unless close_only), keeping the request it read.
    void serve_once(const std::string &reply, bool close_only = false)
    {
        if (listener < 0) {
            listener = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un un{};
            un.sun_family = AF_UNIX;
            snprintf(un.sun_path, sizeof un.sun_path, "%s/.hxrelayd.root.socket", dir.c_str());
            ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr *>(&un), sizeof un));
            ASSERT_EQ(0, listen(listener, 4));
        }
        if (server.joinable())
            server.join();
        server = std::thread([this, reply, close_only] {
            int c = accept(listener, nullptr, nullptr);
            if (c < 0)
                return;
            request = read_frame_body(c);
            if (!close_only) {
                auto f = frame_bytes(reply);
                write_all(c, f.data(), f.size());
            }
            close(c);
        });
    }
    std::string dir, conf, request;
    int listener = -1;
    std::thread server;
};

TEST_F(RelayClient, BrokenRepliesAreRefusedAndTheRequestAsksForThePackage)
{
    struct Row {
        const char *what;
        std::string reply;
        bool close_only;
        int err;
    } rows[] = {
        {"legacy text without its NUL", std::string("0\0LEGACY\0PKG=pkg1", 17), false, EPROTO},
        {"another kind", std::string("0\0OTHER\0x\0", 10), false, EPROTO},
        {"result not a number", std::string("two\0", 4), false, EPROTO},
        {"result without its NUL", "0", false, EPROTO},
        {"modular text that is not yo", std::string("0\0UPCC\0{{{", 10), false, EPROTO},
        {"no reply", "", true, ENOLINK},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        serve_once(r.reply, r.close_only);
        int kind = -1;
        yo *map = nullptr;
        char *text = nullptr;
        errno = 0;
        int rc = hxrelayd_client_get_pkg_env("pkg1", &kind, &map, &text, nullptr);
        int err = errno;
        server.join();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(-1, kind);
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(nullptr, map);
        yo_delete(&map);
        hm_free(text);
        // The request: one yo map naming the op and the package.
        yo *req = yo_unserialize(request.c_str(), request.size());
        ASSERT_NE(nullptr, req);
        EXPECT_STREQ("get_pkg_env_yo", yo_get_string(req, "op"));
        EXPECT_STREQ("pkg1", yo_get_string(req, "package_name"));
        yo_delete(&req);
    }
}

TEST_F(RelayClient, ADaemonThatCannotBeReachedAfterTheRestartCheck)
{
    hmtest::LogCapture log;
    hxrelayd_restart_wait_secs = 1;
    int kind = -1;
    yo *map = nullptr;
    char *text = nullptr;
    errno = 0;
    EXPECT_EQ(-1, hxrelayd_client_get_pkg_env("pkg1", &kind, &map, &text, nullptr));
    EXPECT_EQ(ECOMM, errno);
    EXPECT_EQ(nullptr, map);
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(1, log.count("Sent a hxrelayd restart request using IPv4"));
    hxrelayd_restart_wait_secs = 30;
}

} // namespace
