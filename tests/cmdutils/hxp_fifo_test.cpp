// The status proxy's own input: its notification fifo (made 0600 in a
// directory made 0700, refused in a directory others could tamper with),
// the messages read from it (malformed ones logged and drained, the proxy
// going on), and status events that cannot be applied (logged and
// dropped, the record untouched).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "support/scratch_run.h"
#include "cmdutils/cf_status.h"
#include "cmdutils/hxp_notify.h"
#include "cmdutils/hxp_private.h"
#include "cmdutils/support/status_values.h"
#include "config/model/cf_lookup.h"
#include "config/support/cf_fixture.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

void add_fd(int) {}
void remove_fd(int) {}

// A fifo record: the four header words in host order, then the tag bytes.
std::string record(uint32_t type, uint32_t offset, uint32_t tag_len, uint32_t pid, const std::string &tag = "")
{
    uint32_t w[4] = {type, offset, tag_len, pid};
    return std::string(reinterpret_cast<const char *>(w), sizeof w) + tag;
}

class ProxyFifo : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
        hxp = hxp_state{};
        hxp.name = "tester";
        hxp.callbacks.add_fd = add_fd;
        hxp.callbacks.remove_fd = remove_fd;
    }
    void TearDown() override
    {
        hxp_close_fifo();
        if (p[0] >= 0)
            close(p[0]);
        if (p[1] >= 0)
            close(p[1]);
    }
    std::string fifo_path() const { return proxies + "/tester." + std::to_string(getpid()); }
    void open_pipe()
    {
        ASSERT_EQ(0, pipe2(p, O_NONBLOCK));
    }
    void put(const std::string &bytes) { ASSERT_EQ(ssize_t(bytes.size()), write(p[1], bytes.data(), bytes.size())); }

    hmtest::ScratchRun scratch{"hxpfifo."};
    const std::string dir = scratch.dir(), proxies = scratch.path("proxies");
    int p[2] = {-1, -1};
};

TEST_F(ProxyFifo, MadePrivateAndReadWhatTheWritersSend)
{
    hxp_initialize_fifo();
    ASSERT_GE(hxp.fifo_fd, 0);
    struct stat st{}, dst{};
    ASSERT_EQ(0, lstat(fifo_path().c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(0600u, st.st_mode & 07777);
    ASSERT_EQ(0, stat(proxies.c_str(), &dst));
    EXPECT_EQ(0700u, dst.st_mode & 07777);

    // The writers of this node reach it; the reader takes one record each.
    hxp_notify_config_change("txn 7");
    hxp_notify_node_starting();
    hxp_fifo_msg m;
    ASSERT_EQ(1, hxp_read_fifo_msg(hxp.fifo_fd, &m));
    EXPECT_EQ(uint32_t(HXP_NOTIFY_CONFIG_CHANGE), m.type);
    EXPECT_EQ("txn 7", m.tag);
    ASSERT_EQ(1, hxp_read_fifo_msg(hxp.fifo_fd, &m));
    EXPECT_EQ(uint32_t(HXP_NOTIFY_NODE_STARTING), m.type);
    EXPECT_EQ("", m.tag);
    EXPECT_EQ(-2, hxp_read_fifo_msg(hxp.fifo_fd, &m));
}

TEST_F(ProxyFifo, UnsafeDirectoryIsRefused)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to give the directory another owner";
    std::string elsewhere = dir + "/elsewhere";
    ASSERT_EQ(0, mkdir(elsewhere.c_str(), 0700));
    struct Case {
        const char *what;
        void (*make)(const std::string &proxies, const std::string &elsewhere);
    } cases[] = {
        {"writable by others",
         [](const std::string &d, const std::string &) {
             ASSERT_EQ(0, mkdir(d.c_str(), 0700));
             ASSERT_EQ(0, chmod(d.c_str(), 0777));
         }},
        {"writable by its group",
         [](const std::string &d, const std::string &) {
             ASSERT_EQ(0, mkdir(d.c_str(), 0700));
             ASSERT_EQ(0, chmod(d.c_str(), 0770));
         }},
        {"another user's",
         [](const std::string &d, const std::string &) {
             ASSERT_EQ(0, mkdir(d.c_str(), 0700));
             ASSERT_EQ(0, chown(d.c_str(), 1, 1));
         }},
        {"a link to a directory",
         [](const std::string &d, const std::string &e) { ASSERT_EQ(0, symlink(e.c_str(), d.c_str())); }},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        k.make(proxies, elsewhere);
        hmtest::LogCapture log;
        hxp_initialize_fifo();
        EXPECT_EQ(-1, hxp.fifo_fd);
        EXPECT_EQ(1, log.count("Refusing fifo directory " + proxies));
        struct stat st{};
        EXPECT_NE(0, lstat(fifo_path().c_str(), &st));
        EXPECT_NE(0, lstat((elsewhere + "/tester." + std::to_string(getpid())).c_str(), &st));
        ASSERT_EQ(0, system(("rm -rf " + proxies).c_str()));
    }
}

TEST_F(ProxyFifo, MalformedMessagesAreDrainedAndTheNextIsServed)
{
    open_pipe();
    const std::string good = record(HXP_NOTIFY_CONFIG_CHANGE, 16, 8, 42, std::string("txn 9\0\0\0", 8));
    // A message queued behind a malformed one goes with it, where the
    // malformed one's length can be told from its header.
    struct Case {
        const char *what;
        std::string bytes;
        bool queued;
        const char *line;
    } cases[] = {
        {"seven bytes", "garbage", false, "Failed to read 16 bytes (read 7) from fifo"},
        {"a tag offset of 8", record(1, 8, 8, 1, std::string(8, 'x')), true, "tag offset 8"},
        {"a tag longer than a record holds", record(1, 16, 4084, 1, std::string(4084, 'x')), true, "tag length 4084"},
        {"a tag longer than what arrived", record(1, 16, 32, 1, std::string(8, 'x')), false, "8 tag bytes received"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        put(k.queued ? k.bytes + good : k.bytes);
        hmtest::LogCapture log;
        hxp_fifo_msg m;
        EXPECT_EQ(-1, hxp_read_fifo_msg(p[0], &m));
        EXPECT_EQ(1, log.count(k.line));
        EXPECT_EQ(-2, hxp_read_fifo_msg(p[0], &m));
        // The next message is served.
        put(good);
        ASSERT_EQ(1, hxp_read_fifo_msg(p[0], &m));
        EXPECT_EQ(uint32_t(HXP_NOTIFY_CONFIG_CHANGE), m.type);
        EXPECT_EQ(42u, m.pid);
        EXPECT_EQ("txn 9", m.tag);
    }
    // Every writer gone: end of file.
    close(p[1]);
    p[1] = -1;
    hxp_fifo_msg m;
    EXPECT_EQ(0, hxp_read_fifo_msg(p[0], &m));
}

std::vector<std::string> pkg_events;
void on_pkg(int code, cl *, cl *, pkg *, pkg *n)
{
    pkg_events.push_back(std::string(n->pkg.pkg_name) + " " + std::to_string(code));
}
const char *release_now(cl_clogh *) { return "A.12.20.00"; }

TEST(ProxyEvents, AnEventThatCannotBeAppliedIsDropped)
{
    cf_status_set_oldest_release(release_now);
    hxp = hxp_state{};
    hxp.callbacks.add_fd = add_fd;
    hxp.callbacks.remove_fd = remove_fd;
    hxp.callbacks.pkg_change = on_pkg;
    hxp.current_state = hxp.previous_state = HXP_LISTENING_FOR_STATUS;
    hxp.events_enabled = 1;
    hxp.current_cl = fx::new_cluster(11, "cmtest");
    for (uint32_t id : {1u, 2u})
        fx::add_node(hxp.current_cl, id, ("n" + std::to_string(id)).c_str());
    pkg *p = fx::add_pkg(hxp.current_cl, 1, "pkgA");
    fx::add_pkg_node(p, 1, 1, CF_P_NODE_SWITCHING | 0x2);
    fx::add_pkg_node(p, 2, 2, CF_P_NODE_SWITCHING | 0x2);
    p->flags = CF_PKG_DOWN | CF_PKG_SWITCHING;
    pkg_events.clear();

    auto send = [](const sv::Value &v) {
        process_status_event(hxp_new_event(1, ST_PACKAGE, "pkgA", v.bytes().data(), uint32_t(v.bytes().size()), 0, 0),
                             0);
    };
    sv::Value up = sv::pkg_status(1, 3, 0x1, {{1, 0x1, 3}, {2, 0x1, 1}});
    sv::Value cut = up;
    cut.bytes().pop_back();
    {
        hmtest::LogCapture log;
        send(cut);
        EXPECT_EQ(1, log.count("Dropping status event for pkgA (type 5, "));
        EXPECT_TRUE(pkg_events.empty());
        EXPECT_EQ(uint32_t(CF_PKG_DOWN), cf_lookup_package_by_name(hxp.current_cl, "pkgA")->flags & CF_PKG_STATE_BITS);
        EXPECT_EQ(0u, hxp.pending_status_events.count);
    }
    // The proxy goes on: the next event applies and is compared.
    send(up);
    EXPECT_EQ(std::vector<std::string>{"pkgA 12"}, pkg_events);
    EXPECT_EQ(uint32_t(CF_PKG_UP), cf_lookup_package_by_name(hxp.current_cl, "pkgA")->flags & CF_PKG_STATE_BITS);

    hxp_free_event(&hxp.previous_status_event);
    fx::free_cluster(hxp.current_cl);
    if (hxp.previous_cl != nullptr)
        fx::free_cluster(hxp.previous_cl);
    hxp.current_cl = hxp.previous_cl = nullptr;
    hxp.events_enabled = 0;
    cf_status_set_oldest_release(nullptr);
}

} // namespace
