// hxonall on three harness nodes with the real configuration daemon and an
// applied cluster (not started): the command runs on every node through
// that node's daemon, its words unread by any shell, and the exit status is
// the worst of the nodes'; a node whose daemon does not answer counts as a
// failure while the others are still done. Each node has its own /var/tmp,
// so what the command leaves there shows which nodes ran it.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/cmd_nodes.h"
#include "support/text.h"

using namespace std::chrono_literals;
using hmtest::CmdNodes;
using hmtest::CommandResult;

namespace {

bool has(const std::string &text, const std::string &needle) { return text.find(needle) != std::string::npos; }

class HxonallNodes : public ::testing::Test {
  protected:
    void SetUp() override
    {
        ASSERT_EQ("rc=0", k.apply_cluster_file(0, CmdNodes::put(k.c.node_dir(0) + "/cluster.ascii",
                                                                   k.cluster_file("onall", {0, 1, 2}))));
    }
    // The text of path in node n's own /var/tmp ("" when it is missing).
    std::string on_node(int n, const std::string &path)
    {
        CommandResult r = k.c.run(n, {"/bin/cat", path});
        return r.status == 0 ? r.output : "";
    }
    CmdNodes k{3};
};

TEST_F(HxonallNodes, TheCommandRunsOnEveryNodeAndTheWorstStatusComesBack)
{
    // One word with blanks, quotes and a command substitution: written as
    // it is, on every node, by each node's own host name.
    const std::string word = "it's $(touch /var/tmp/ran) `id`; done";
    CommandResult r = k.cmd(0, {"hxonall", "/bin/sh", "-c", "printf '%s %s' \"$(uname -n)\" \"$0\" > /var/tmp/mark",
                                word});
    EXPECT_EQ(0, r.status) << r.output;
    for (int n = 0; n < 3; n++) {
        EXPECT_EQ(k.c.hostname(n) + " " + word, on_node(n, "/var/tmp/mark")) << n;
        EXPECT_NE(0, k.c.run(n, {"/usr/bin/test", "-e", "/var/tmp/ran"}).status) << n;
    }

    // n2 exits 4, n3 exits 3: the worst is 4, every node's output shown.
    r = k.cmd(0, {"hxonall", "/bin/sh", "-c",
                  "echo \"out of $(uname -n)\"; case $(uname -n) in " + k.c.hostname(1) + ") exit 4 ;; " +
                      k.c.hostname(2) + ") exit 3 ;; esac"});
    EXPECT_EQ(4, r.status) << r.output;
    for (int n = 0; n < 3; n++)
        EXPECT_TRUE(has(r.output, "out of " + k.c.hostname(n) + "\n")) << r.output;
    EXPECT_TRUE(has(r.output, "hxonall: The command exited with 4 on node " + k.c.hostname(1) + ".")) << r.output;

    // n3's daemon stopped: 1 for it, the other nodes still done.
    k.stop_cfgd(2);
    r = k.cmd(0, {"hxonall", "/bin/rm", "-f", "/var/tmp/mark"});
    EXPECT_EQ(1, r.status) << r.output;
    EXPECT_TRUE(has(r.output, "hxonall: Unable to execute command on node " + k.c.hostname(2))) << r.output;
    EXPECT_EQ("", on_node(0, "/var/tmp/mark"));
    EXPECT_EQ("", on_node(1, "/var/tmp/mark"));
    EXPECT_NE("", on_node(2, "/var/tmp/mark"));

    // Misuse: the usage text, nothing run.
    for (const std::vector<std::string> &bad : {std::vector<std::string>{"hxonall"}, {"hxonall", "-x", "ls"}}) {
        r = k.cmd(0, bad);
        EXPECT_EQ(1, r.status) << r.output;
        EXPECT_TRUE(has(r.output, "usage: hxonall command [argument...]")) << r.output;
    }
}

} // namespace
