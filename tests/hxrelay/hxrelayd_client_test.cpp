// The relay-daemon client against a scripted hxrelayd on its root socket in
// a temporary $HMRUN, for what the real daemon never sends: the request it
// sends, replies that cannot be read or end the connection, and a daemon
// that cannot be reached even after the restart check. The ordinary
// replies come from the real hxrelayd (tests/e2e/hxrelayd_node_test.cpp).
#include <gtest/gtest.h>

#include <errno.h>

#include <string>

#include "e2e/support/daemon_standin.h"
#include "hxrelay/hxrelayd.h"
#include "utils/core/hm_alloc.h"
#include "utils/core/hm_be.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo.h"
#include "utils/core/yo_text.h"

namespace {

class RelayClient : public ::testing::Test {
  protected:
    hmtest::DaemonStandin standin{"hxrelayd"};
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
        standin.serve_once(r.reply, r.close_only);
        int kind = -1;
        yo *map = nullptr;
        char *text = nullptr;
        errno = 0;
        int rc = hxrelayd_client_get_pkg_env("pkg1", &kind, &map, &text, nullptr);
        int err = errno;
        standin.join();
        EXPECT_EQ(-1, rc);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(-1, kind);
        EXPECT_EQ(nullptr, text);
        EXPECT_EQ(nullptr, map);
        yo_delete(&map);
        hm_free(text);
        // The request: one yo map naming the op and the package.
        yo *req = yo_unserialize(standin.request().c_str(), standin.request().size());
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
