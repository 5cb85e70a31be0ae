// The disk query of the real configuration daemon on node 0, asked from
// node 1, on a loop device made for the test: device numbers in the
// node's own byte order, the serial number left as sent (a loop device
// answers no SCSI inquiry), old requesters' id words, the scan-flag
// refusal, and paths that are no block device.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "config/daemon/cfgd_storage.h"
#include "config/support/loop_device.h"
#include "e2e/support/cfgd_datagram.h"
#include "e2e/support/cfgd_session.h"
#include "e2e/support/harness.h"
#include "support/text.h"
#include "utils/com/cl_com_msg.h"
#include "utils/core/hm_be.h"

using hmtest::TestCluster;
using hmtest::cfgd_request;
using hmtest::reply_word;
namespace cc = hmtest::cfgd_client;

namespace {

std::vector<uint8_t> disk_request(const std::string &host, const std::vector<std::string> &paths,
                                  uint32_t flags = 0, uint32_t version = 33)
{
    auto b = cfgd_request(DISK_QUERY_REQ, CFGD_DISK_FIXED, host, "root");
    hm_put_be32(&b[0], version);
    hm_put_be32(&b[32], uint32_t(b.size()));
    hm_put_be32(&b[36], uint32_t(paths.size()));
    hm_put_be32(&b[40], flags);
    for (size_t i = 0; i < paths.size(); i++) {
        size_t at = b.size();
        b.resize(at + CFGD_DISKD_SIZE, 0);
        hm_put_be32(&b[at], i + 1 < paths.size() ? uint32_t(at + CFGD_DISKD_SIZE) : 0);
        memcpy(&b[at + DISKD_PATH], paths[i].data(), paths[i].size());
        hm_put_be32(&b[at + DISKD_ID1], 0xCAFE0000u + uint32_t(i));
        hm_put_be32(&b[at + DISKD_ID2], 0x00000042u);
        memcpy(&b[at + DISKD_SERIAL], "as sent", 7);
        memcpy(&b[at + DISKD_HWPATH], "0/1/2", 5);
    }
    return b;
}

uint32_t host_word(const std::vector<uint8_t> &r, size_t off)
{
    uint32_t v;
    memcpy(&v, &r[off], 4);
    return v;
}

std::string text_at(const std::vector<uint8_t> &r, size_t off)
{
    return hmtest::reply_text_at(r, off);
}

TEST(CfgdDisk, LoopDevicesAndPathsThatAreNoDisk)
{
    hmtest::LoopDevice loop;
    TestCluster c(2);
    c.set_platform_var(0, "HXCFGD_LOG_LEVEL", "3");
    c.write_peerallow(0, {{c.hostname(1), "root"}});
    c.start_cfgd(0);
    const std::string h1 = c.hostname(1), to = c.addr4(0);
    auto log = [&] { return c.output_of(0, "hxcfgd"); };

    auto r = cc::ask_from(c, 1, to, disk_request(h1, {loop.path()}, 0x2));
    ASSERT_EQ(r.size(), 44u + CFGD_DISKD_SIZE) << log();
    EXPECT_EQ(reply_word(r, 4), uint32_t(DISK_QUERY_ACK));
    EXPECT_EQ(reply_word(r, 32), 44u);
    EXPECT_EQ(reply_word(r, 36), 1u);
    EXPECT_EQ(reply_word(r, 40), 0x2u);
    EXPECT_EQ(host_word(r, 44 + DISKD_MAJOR), 7u);
    EXPECT_EQ(host_word(r, 44 + DISKD_MINOR), loop.minor_number());
    EXPECT_EQ(text_at(r, 44 + DISKD_IFACE), "unknown");
    EXPECT_EQ(text_at(r, 44 + DISKD_SERIAL), "as sent");
    EXPECT_EQ(text_at(r, 44 + DISKD_HWPATH), "0/1/2");
    EXPECT_EQ(reply_word(r, 44 + DISKD_NEXT), 0u);
    EXPECT_EQ(hmtest::count_of(log(), "Could not get Device Serial number for " + loop.path()), 1u);

    // No descriptors: count 0 and word 32 = 0.
    r = cc::ask_from(c, 1, to, disk_request(h1, {}));
    ASSERT_EQ(r.size(), 44u);
    EXPECT_EQ(reply_word(r, 32), 0u);
    EXPECT_EQ(reply_word(r, 36), 0u);

    // Kernel and hardware scan at once: EIO.
    r = cc::ask_from(c, 1, to, disk_request(h1, {loop.path()}, 0x14));
    EXPECT_EQ(cc::ack_error(r, DISK_QUERY_REQ), 5);
    EXPECT_EQ(hmtest::count_of(log(), "Error: Disk query message requests both kernel and hardware scan"), 1u);

    // A version-7 requester: id words back, and their text in the string id.
    r = cc::ask_from(c, 1, to, disk_request(h1, {loop.path(), loop.path()}, 0, 7));
    ASSERT_EQ(r.size(), 44u + 2 * CFGD_DISKD_SIZE) << log();
    const size_t second = 44 + CFGD_DISKD_SIZE;
    EXPECT_EQ(reply_word(r, 44), uint32_t(second));
    EXPECT_EQ(reply_word(r, second + DISKD_ID1), 0xCAFE0001u);
    EXPECT_EQ(reply_word(r, second + DISKD_ID2), 0x42u);
    EXPECT_EQ(text_at(r, second + DISKD_STRING_ID), "cafe000100000042");

    // A FIFO, a character device and a file come back as sent, at once.
    const std::string fifo = c.node_dir(0) + "/fifo", file = c.node_dir(0) + "/file";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(file) << "data";
    auto t0 = std::chrono::steady_clock::now();
    r = cc::ask_from(c, 1, to, disk_request(h1, {fifo, "/dev/null", file}));
    ASSERT_EQ(r.size(), 44u + 3 * CFGD_DISKD_SIZE) << log();
    for (int i = 0; i < 3; i++) {
        size_t at = 44 + CFGD_DISKD_SIZE * size_t(i);
        EXPECT_EQ(host_word(r, at + DISKD_MAJOR), 0u);
        EXPECT_EQ(text_at(r, at + DISKD_SERIAL), "as sent");
        EXPECT_EQ(text_at(r, at + DISKD_IFACE), "");
    }
    for (const std::string &p : {fifo, std::string("/dev/null"), file})
        EXPECT_EQ(hmtest::count_of(log(), "Device file " + p + " is not a block device; left as sent"), 1u);
    r = cc::ask_from(c, 1, to, disk_request(h1, {loop.path()}));
    EXPECT_EQ(r.size(), 44u + CFGD_DISKD_SIZE);
    EXPECT_LT(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - t0).count(), 10);

    // A chain leaving the message: 22.
    auto bad = disk_request(h1, {loop.path(), loop.path()});
    hm_put_be32(&bad[reply_word(bad, 32)], uint32_t(bad.size() - 100));
    r = cc::ask_from(c, 1, to, bad);
    EXPECT_EQ(cc::ack_error(r, DISK_QUERY_REQ), 22);
}

} // namespace
