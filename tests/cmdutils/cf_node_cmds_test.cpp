// The node and cluster commands' small operations against a scripted
// command server: which halt request each flag combination sends and how
// each refusal reads, the audit message's answers, the access levels of
// the command table, the super-user check and the lock device states.
#include <gtest/gtest.h>
#include <stdint.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_node_cmds.h"
#include "cmdutils/support/pkg_cluster.h"
#include "utils/support/log_capture.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

std::string reply(uint32_t result)
{
    return hmtest::cs_wire(CsWire{.result = result});
}

std::string text(const hmtest::LogCapture &cap)
{
    std::string out;
    for (const auto &l : cap.lines())
        out += l.text;
    return out;
}

} // namespace

TEST(NodeCmds, HaltRequestAndItsRefusals)
{
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    cf_node *n2 = pc.node(2);
    struct Row {
        int force, detach;
        uint32_t result;
        uint32_t code;       // the request sent
        std::string lines;   // what is printed, the hint included
        int rc;
    } rows[] = {
        {0, 0, 0, NODE_DISABLE_REQ, "", 0},
        {1, 1, 0, NODE_DISABLE_FORCE_REQ, "", 0},
        {0, 1, 0, NODE_DISABLE_DETACH_REQ, "", 0},
        {0, 1, 16, NODE_DISABLE_DETACH_REQ,
         "Unable to halt node \"n2\" with detach because a package is still in transitory state on that node.\n"
         "No packages are detached on node \"n2\".\n"
         "Check the syslog file for more detailed information.\n",
         1},
        {0, 0, 16, NODE_DISABLE_REQ,
         "Unable to halt node \"n2\" because a package is still starting on that node.\n"
         "Check the syslog file for more detailed information.\n",
         1},
        {0, 0, 17, NODE_DISABLE_REQ,
         "Node halt is already in progress on n2.\nCheck the syslog file for more detailed information.\n", 1},
        {0, 0, 70, NODE_DISABLE_REQ,
         "Unable to connect to daemon: n2\nCheck the syslog file for more detailed information.\n", 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.lines);
        peer.script({reply(r.result)});
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_private_halt_node(peer.handle(), pc.record(), n2, r.force, r.detach, "au", nullptr), r.rc);
        EXPECT_EQ(hmtest::be32_at(peer.requests().back(), 0), r.code);
        EXPECT_EQ(text(cap).find(r.lines) != std::string::npos, true) << text(cap);
        if (r.rc == 0) {
            EXPECT_EQ(cap.count("Check the syslog"), 0);
        }
    }
}

TEST(NodeCmds, AuditMessageAnswers)
{
    hmtest::CmdsrvPeer peer;
    struct Row {
        uint32_t result;
        int rc;
        const char *line; // null: nothing printed
    } rows[] = {
        {0, 0, nullptr},
        {26, 26, "Warning: reconfiguration occurred while logging of audit message, retrying...\n"},
        {6, 6, "Node alpha is not an active cluster member.\n"},
        {22, 1, "Internal Error.\n"},
        {107, 1, "Unable to connect to daemon on alpha\n"},
        {5, 0, "Unable to log audit message on node alpha.\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.result);
        peer.script({reply(r.result)});
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_log_audit_msg(peer.handle(), "alpha", "audit text", nullptr), r.rc);
        if (r.line != nullptr) {
            EXPECT_EQ(cap.count(r.line), 1) << text(cap);
        } else {
            EXPECT_EQ(text(cap).find("audit message"), std::string::npos) << text(cap);
        }
    }
    EXPECT_EQ(hmtest::be32_at(peer.requests().front(), 0), uint32_t(AUDIT_MSG_REQ));
}

TEST(NodeCmds, AccessLevelsOfTheCommandTable)
{
    const std::vector<std::pair<std::vector<int>, int>> table = {
        {{1, 2, 6, 7, 9, 17}, 10}, {{10, 11, 12, 13}, 30}, {{14, 15, 16, 18, 19, 20, 21, 22}, 20}, {{0, 3, 23, 99}, 40}};
    for (const auto &[ids, level] : table)
        for (int id : ids)
            EXPECT_EQ(cf_access_level_needed(id), level) << id;
    // Nobody's role can be read without a cluster: hxshow is refused.
    testing::internal::CaptureStderr();
    EXPECT_EQ(cf_check_access_level(nullptr, 9, "hxshow", nullptr, 1), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("hxshow: User "), std::string::npos) << err;
    EXPECT_NE(err.find(" is not authorized to execute\nthis command"), std::string::npos) << err;
}

TEST(NodeCmds, SuperUserAndLockDeviceStates)
{
    char msg[64] = "";
    ASSERT_EQ(query_is_root(msg), 0); // the tests run as root
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char m[64] = "";
        if (setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        _exit(query_is_root(m) == 1 && std::string(m) == CF_NOT_ROOT_TEXT && sizeof CF_NOT_ROOT_TEXT == 41 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    hmtest::LogCapture cap;
    EXPECT_STREQ(convert_dev_status(0), "unknown");
    EXPECT_STREQ(convert_dev_status(1), "up");
    EXPECT_STREQ(convert_dev_status(2), "down");
    EXPECT_STREQ(convert_dev_status(3), "unknown");
    EXPECT_EQ(cap.count("Lock device status not recognized (3)\n"), 1);
}
