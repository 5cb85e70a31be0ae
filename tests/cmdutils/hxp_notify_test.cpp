// Notifications to the status proxies: the records written into every fifo
// of $HMRUN/proxies, entries that are skipped or left alone (dot names, a
// symbolic link, a plain file), and a missing directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "cmdutils/hxp_notify.h"
#include "config/model/hxcore_info.h"
#include "support/text.h"
#include "support/scratch_run.h"
#include "utils/core/platform_vars.h"
#include "utils/support/log_capture.h"

namespace {

uint32_t word(const unsigned char *p)
{
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

class Proxies : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(scratch.ok());
        ASSERT_TRUE(scratch.platform("HMRUN=" + dir + "\n"));
    }
    void TearDown() override
    {
        for (int fd : readers)
            close(fd);
    }
    // A fifo with a reader; returns the reader.
    int fifo(const std::string &path)
    {
        EXPECT_EQ(0, mkfifo(path.c_str(), 0600));
        int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        EXPECT_GE(fd, 0);
        readers.push_back(fd);
        return fd;
    }
    static std::vector<unsigned char> drain(int fd)
    {
        std::vector<unsigned char> out(256);
        ssize_t n = read(fd, out.data(), out.size());
        out.resize(n > 0 ? n : 0);
        return out;
    }
    hmtest::ScratchRun scratch{"hxproxies."};
    const std::string dir = scratch.dir(), proxies = scratch.path("proxies");
    std::vector<int> readers;
};

TEST_F(Proxies, NoDirectoryMeansNoProxies)
{
    hmtest::LogCapture log;
    hxp_notify_node_starting();
    EXPECT_EQ(1, log.count("no proxies\n"));
}

TEST_F(Proxies, EveryFifoGetsTheRecordOthersAreLeftAlone)
{
    ASSERT_EQ(0, mkdir(proxies.c_str(), 0700));
    int a = fifo(proxies + "/a"), b = fifo(proxies + "/b");
    int hidden = fifo(proxies + "/.hidden");
    int outside = fifo(dir + "/outside");
    ASSERT_EQ(0, symlink((dir + "/outside").c_str(), (proxies + "/link").c_str()));
    std::ofstream(proxies + "/plain") << "";

    hxp_notify_node_starting();
    for (int fd : {a, b}) {
        auto r = drain(fd);
        ASSERT_EQ(16u, r.size());
        EXPECT_EQ(2u, word(&r[0]));
        EXPECT_EQ(0u, word(&r[4]));
        EXPECT_EQ(0u, word(&r[8]));
        EXPECT_EQ((uint32_t)getpid(), word(&r[12]));
    }
    EXPECT_TRUE(drain(hidden).empty());
    EXPECT_TRUE(drain(outside).empty());
    EXPECT_EQ("", hmtest::slurp(proxies + "/plain"));

    struct Case {
        const char *text;
        size_t size;
        uint32_t tag_len;
    };
    for (const Case &c : {Case{"abc", 20, 4}, Case{"abcd", 24, 8}, Case{nullptr, 16, 0}}) {
        hxp_notify_config_change(c.text);
        auto r = drain(a);
        ASSERT_EQ(c.size, r.size());
        EXPECT_EQ(1u, word(&r[0]));
        EXPECT_EQ(c.text != nullptr ? 16u : 0u, word(&r[4]));
        EXPECT_EQ(c.tag_len, word(&r[8]));
        if (c.text != nullptr) {
            EXPECT_EQ(std::string(c.text), std::string(reinterpret_cast<char *>(&r[16])));
            EXPECT_EQ(0, r.back());
        }
        drain(b);
    }
}

TEST_F(Proxies, FifoWithoutReaderIsOnlyLogged)
{
    ASSERT_EQ(0, mkdir(proxies.c_str(), 0700));
    ASSERT_EQ(0, mkfifo((proxies + "/gone").c_str(), 0600));
    hmtest::LogCapture log;
    hxp_notify_node_starting();
    EXPECT_EQ(1, log.count("proxy at " + proxies + "/gone does not appear to be listening"));
}

TEST(HxcoreInfo, AnswersTheLargestClusterOnlyForItsKey)
{
    int v = 0;
    EXPECT_EQ(0, hxcore_info(HXCORE_INFO_MAX_NODES_KEY, &v));
    EXPECT_EQ(64, v);
    v = 0;
    EXPECT_EQ(-1, hxcore_info(HXCORE_INFO_MAX_NODES_KEY + 1, &v));
    EXPECT_EQ(0, v);
    EXPECT_EQ(-1, hxcore_info(HXCORE_INFO_MAX_NODES_KEY, nullptr));
}

TEST_F(Proxies, MetricsDaemonRequestsReachOnlyItsFifos)
{
    ASSERT_EQ(0, mkdir(proxies.c_str(), 0700));
    int metrics = fifo(proxies + "/hxmetricsd.4242");
    int other = fifo(proxies + "/hxrelayd.17");
    int hidden = fifo(proxies + "/.hxmetricsd.1");

    struct Case {
        const char *text;
        size_t size;
        uint32_t tag_len;
    };
    for (const Case &c : {Case{"abcde", 24, 8}, Case{"abcd", 24, 8}, Case{"", 20, 4}, Case{nullptr, 16, 0}}) {
        hxp_notify_log_req_analyticsd(c.text);
        auto r = drain(metrics);
        ASSERT_EQ(c.size, r.size());
        EXPECT_EQ(3u, word(&r[0]));
        EXPECT_EQ(c.text != nullptr ? 16u : 0u, word(&r[4]));
        EXPECT_EQ(c.tag_len, word(&r[8]));
        EXPECT_EQ(0u, word(&r[12]));
        if (c.text != nullptr) {
            EXPECT_EQ(std::string(c.text), std::string(reinterpret_cast<char *>(&r[16])));
            EXPECT_EQ(0, r.back());
        }
    }
    hxp_notify_stop_analyticsd();
    auto r = drain(metrics);
    ASSERT_EQ(16u, r.size());
    EXPECT_EQ(4u, word(&r[0]));
    EXPECT_TRUE(drain(other).empty());
    EXPECT_TRUE(drain(hidden).empty());

    // A text that would make the record longer than one atomic fifo write
    // is cut to fit.
    hxp_notify_log_req_analyticsd(std::string(5000, 'x').c_str());
    std::vector<unsigned char> big(8192);
    ssize_t n = read(metrics, big.data(), big.size());
    EXPECT_EQ(4096, n);
}

} // namespace
