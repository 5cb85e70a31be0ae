// A commit is acknowledged only once every member's database file holds
// it. Three real hxcored daemons; node 3's configuration directory is a
// small file system of its own (a loop-mounted image, inside node 3's
// mount namespace). With that file system full, a program's commit on node
// 1 fails on every node with an error naming node 3, and the three files
// stay byte-identical and unchanged; once space is freed the same commit
// succeeds and reaches every file. Run without hxfiled (each hxcored
// installs its staged copy) and with it (each node's hxfiled installs the
// staged copy).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support/harness.h"
#include "e2e/support/hxcored_nodes.h"
#include "e2e/support/search_fixture.h"
#include "support/text.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;
using hmtest::HxcoredNodes;
using hmtest::TestCluster;

const int kSmall = 2; // the node whose configuration directory fills up

// The node's database file as the node's own processes see it (node 3's
// directory is a mount of its namespace only).
std::string file_of(TestCluster &c, HxcoredNodes &h, int i, const std::string &name = "hxclconfig")
{
    return hmtest::slurp("/proc/" + std::to_string(h.pid(i)) + "/root" + c.hmconf(i) + "/" + name);
}

// Puts the node's configuration directory, as it is, on an 8 MiB ext4
// file system (4 KiB blocks) of its own, mounted inside the node's mount
// namespace.
void mount_small_conf(TestCluster &c, int i)
{
    const std::string img = c.node_dir(i) + "/conf.img", stage = c.node_dir(i) + "/conf-fs",
                      conf = c.hmconf(i);
    const std::string script = "set -e; truncate -s 8M " + img + "; mkfs.ext4 -q -F -b 4096 " + img + "; mkdir -p " + stage +
                               "; mount -o loop " + img + " " + stage + "; cp -a " + conf + "/. " + stage +
                               "/; umount " + stage + "; mount -o loop " + img + " " + conf;
    hmtest::CommandResult r = c.run(i, {"sh", "-c", script}, 60s);
    ASSERT_EQ(r.status, 0) << r.output;
}

class CdbDurableCommit : public ::testing::TestWithParam<bool> {};

TEST_P(CdbDurableCommit, AFullMemberFailsTheCommitEverywhereUntilSpaceIsFreed)
{
    const bool hxfiled = GetParam();
    TestCluster c(3);
    HxcoredNodes h(c);
    h.use_hxcfgd();
    for (int i = 0; i < 3; i++) {
        h.prepare(i);
        c.set_platform_var(i, "HXCORED_CDB_LOG_LEVEL", "2");
        if (hxfiled) {
            ASSERT_EQ(0, symlink(hmtest::installed_program("hxfiled").c_str(),
                                 (c.lbin(i) + "/hxfiled").c_str()));
            c.set_platform_var(i, "HXFILED_LOG_FILE", c.logdir(i) + "/hxfiled.log");
        }
    }
    mount_small_conf(c, kSmall);
    for (int i = 0; i < 3; i++)
        h.start(i);
    for (int i = 0; i < 3; i++)
        ASSERT_TRUE(h.wait_log(i, "CDB reformation completed.\n", 90s)) << "node " << i << "\n" << h.log(i);
    const std::string client = hmtest::test_bin("cdb_client");
    auto files_equal = [&](const std::string &want) {
        for (int i = 0; i < 3; i++)
            if (file_of(c, h, i) != want)
                return false;
        return true;
    };
    // A read while the cluster still ends the transaction before it is
    // told to try again later (EBUSY): it does, within a bound.
    auto get = [&](int node) {
        hmtest::CommandResult g;
        for (int tries = 0; tries < 50; tries++) {
            g = c.run(node, {client, "get", "/durable", "/durable/more"}, 60s);
            if (g.output.find("connect failed 16\n") == std::string::npos)
                break;
            std::this_thread::sleep_for(200ms);
        }
        return g;
    };

    // A commit that fits: every file holds it once the program is answered.
    hmtest::CommandResult r = c.run(0, {client, "commit", "create:/durable=1"}, 60s);
    ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0);
    const std::string before = file_of(c, h, 0);
    ASSERT_FALSE(before.empty());
    EXPECT_TRUE(files_equal(before)) << "every member's file holds the acknowledged commit";

    // Node 3's file system fills up: large writes, then single blocks
    // (a large write is refused whole near the end).
    const std::string filler = c.hmconf(kSmall) + "/filler";
    c.run(kSmall, {"dd", "if=/dev/zero", "of=" + filler + "1", "bs=64k"}, 60s);
    c.run(kSmall, {"dd", "if=/dev/zero", "of=" + filler + "2", "bs=4k"}, 60s);
    r = c.run(kSmall, {"sh", "-c", "echo x > " + c.hmconf(kSmall) + "/probe"}, 10s);
    ASSERT_NE(r.status, 0) << "the file system is not full";

    // The change needs room the full file system does not have (a member
    // rewrites the previous file in place, so a change that fits in its
    // blocks would need none).
    const std::string big(20000, 'b');
    r = c.run(0, {client, "commit", "create:/durable/more=" + big, "update:/durable=3"}, 60s);
    EXPECT_NE(std::string::npos, r.output.find("commit -1 28\n")) << r.output << h.log(0) << h.log(kSmall);
    EXPECT_NE(std::string::npos, r.output.find("Unable to write the configuration database file " +
                                               c.hmconf(kSmall) + "/hxclconfig on node " + c.hostname(kSmall)))
        << r.output;
    EXPECT_TRUE(files_equal(before)) << "the files stay as they were";
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(file_of(c, h, i, "hxclconfig.staged"), "") << "node " << i << " keeps a staged copy";
        EXPECT_FALSE(HxcoredNodes::gone(h.pid(i))) << "node " << i << "\n" << h.log(i);
    }
    r = get(1);
    EXPECT_NE(std::string::npos, r.output.find("value /durable=1\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("missing /durable/more")) << r.output;

    // Space freed: the same change commits on every node.
    c.run(kSmall, {"rm", "-f", filler + "1", filler + "2"}, 10s);
    r = c.run(0, {client, "commit", "create:/durable/more=" + big, "update:/durable=3"}, 60s);
    ASSERT_NE(std::string::npos, r.output.find("commit 0 0\n")) << r.output << h.log(0) << h.log(kSmall);
    const std::string after = file_of(c, h, 0);
    EXPECT_NE(after, before);
    EXPECT_TRUE(files_equal(after)) << "every member's file holds the acknowledged commit";
    r = get(2);
    EXPECT_NE(std::string::npos, r.output.find("value /durable=3\n")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("value /durable/more=" + big + "\n")) << r.output;

    for (int i = 0; hxfiled && i < 3; i++)
        EXPECT_NE(std::string::npos,
                  hmtest::slurp(c.logdir(i) + "/hxfiled.log").find("Installed file " + c.hmconf(i) + "/hxclconfig.\n"))
            << "node " << i;

    c.run(kSmall, {"umount", c.hmconf(kSmall)}, 30s);
}

INSTANTIATE_TEST_SUITE_P(Writers, CdbDurableCommit, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &p) {
                             return std::string(p.param ? "ThroughHxfiled" : "ByHxcored");
                         });

} // namespace
