// Multi-node packages against a scripted command server: the parallel
// start and halt requests as sent (keys, sentinels, which nodes), how a
// reply's command, package and node answers combine into each node's
// result and the record, replies that name what was not asked, the halt's
// retry on a package in transition, the serial form for older clusters,
// and the bounded wait of a system multi-node start.
#include "cmdutils/cf_multi_pkg.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "cmdcln/cln_request.h"
#include "cmdcln/cs_msg.h"
#include "cmdcln/support/cmdsrv_peer.h"
#include "cmdcln/support/cs_wire.h"
#include "cmdutils/cf_dr_check.h"
#include "cmdutils/cf_pkg_state.h"
#include "cmdutils/support/parallel_reply.h"
#include "cmdutils/support/pkg_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo_text.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

std::vector<unsigned> slept;

constexpr uint32_t E_DOWN = CF_PACKAGE_NODE_DOWN | CF_PACKAGE_NODE_SWITCHING;
constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;

using NodeAnswer = hmtest::ParallelNodeAnswer;

// A yo reply for package name: top "cmd_error", its "pkg_error", and one
// node map per answer.
std::string yo_reply(int cmd_error, const char *name, int pkg_error, const std::vector<NodeAnswer> &nodes)
{
    return hmtest::parallel_reply(cmd_error, name, pkg_error, nodes);
}

std::string request_text(const std::string &req)
{
    return req.substr(40, hmtest::be32_at(req, 32));
}

class Multi : public ::testing::Test {
  protected:
    void SetUp() override
    {
        slept.clear();
        cln_set_sleep_for_test([](unsigned s) { slept.push_back(s); });
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        // mn may run on the local node (1), n2 and n3 (whose daemon is down).
        mn = pc.add(5, "mn", PkgCluster::MULTI, CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING,
                    {{1, E_DOWN}, {2, E_DOWN}, {3, E_DOWN}});
    }
    void TearDown() override
    {
        cln_set_sleep_for_test(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    std::string n1() { return PkgCluster::local(); }
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    pkg *mn;
};

TEST_F(Multi, ParallelStartSendsTheChosenNodesAndReadsEachAnswer)
{
    const char *named[] = {"n2", "n3"};
    peer.script({yo_reply(-66, "mn", -77, {{2, 0, -88}})});
    hmtest::LogCapture cap;
    EXPECT_EQ(run_multi_pkg_parallel(peer.handle(), pc.record(), mn, named, 2, "au", nullptr), 0);
    EXPECT_EQ(cap.count("Unable to run package mn on node n3, the node is down\n"), 1);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hmtest::be32_at(sent[0], 0), uint32_t(PKG_PARALLEL_START_REQ));
    std::string text = request_text(sent[0]);
    EXPECT_NE(text.find("node_name: n2"), std::string::npos) << text;
    EXPECT_EQ(text.find("node_name: n3"), std::string::npos) << text;
    const char *keys[] = {"audit_msg", "cmd_error", "package_name", "package_id", "environment",
                          "pkg_script", "pkg_error", "node_name", "node_id", "status", "node_pkg_error"};
    size_t at = 0;
    for (const char *k : keys) {
        size_t pos = text.find(k, at);
        EXPECT_NE(pos, std::string::npos) << k << " in order in " << text;
        at = pos == std::string::npos ? at : pos;
    }
    for (const char *s : {"\"-66\"", "\"-77\"", "\"-99\"", "\"-88\""})
        EXPECT_NE(text.find(s), std::string::npos) << s << " in " << text;
    EXPECT_TRUE(pc.entry(mn, 2)->flags & CF_PACKAGE_NODE_UP);
    EXPECT_TRUE(mn->flags & CF_PACKAGE_UP);
    EXPECT_EQ(cap.count("Successfully started package mn on node n2\n"), 1);

    // Nothing qualifies: no request.
    const char *down[] = {"n3"};
    EXPECT_EQ(run_multi_pkg_parallel(peer.handle(), pc.record(), mn, down, 1, "au", nullptr), -1);
    EXPECT_EQ(peer.requests().size(), 1u);
}

TEST_F(Multi, HowCommandPackageAndNodeAnswersCombine)
{
    struct Row {
        const char *what;
        std::string reply;
        bool n1_up, n2_up;
        int rc;
        const char *line; // printed once
    } rows[] = {
        // Without named nodes the start counts when the package runs
        // somewhere; the node that failed is still reported.
        {"node answers", yo_reply(-66, "mn", -77, {{1, 0, -88}, {2, 5, 3}}), true, false, 0,
         "Unable to run package mn on node n2\n"},
        {"command error wins", yo_reply(0, "mn", -77, {{1, 5, 3}, {2, 5, 3}}), true, true, 0, nullptr},
        {"permission denied everywhere", yo_reply(1, "mn", -77, {{1, 0, -88}, {2, 0, -88}}), false, false, -1,
         "Unable to run package mn on node n2\n"},
        {"already running counts, without a success line", yo_reply(-66, "mn", 13, {{1, 0, -88}, {2, 0, -88}}), true,
         true, 0, nullptr},
        {"a node not asked for is skipped", yo_reply(-66, "mn", -77, {{4, 0, -88}}), false, false, -1, nullptr},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        for (uint32_t id : {1u, 2u})
            pc.entry(mn, id)->flags = E_DOWN;
        mn->flags = CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING;
        peer.script({r.reply});
        hmtest::LogCapture cap;
        EXPECT_EQ(run_multi_pkg_parallel(peer.handle(), pc.record(), mn, nullptr, 0, "au", nullptr), r.rc);
        EXPECT_EQ(bool(pc.entry(mn, 1)->flags & CF_PACKAGE_NODE_UP), r.n1_up);
        EXPECT_EQ(bool(pc.entry(mn, 2)->flags & CF_PACKAGE_NODE_UP), r.n2_up);
        if (r.line != nullptr) {
            EXPECT_EQ(cap.count(r.line), 1);
        }
        if (std::string(r.what).find("already") != std::string::npos) {
            EXPECT_EQ(cap.count("Successfully started package mn on node n2\n"), 0);
        }
    }
}

// A reply is the peer's text: what the request did not name is logged and
// left alone, a missing or unreadable key reads as its "not set yet"
// value, and a node asked for but not answered is not done.
TEST_F(Multi, RepliesAreJudgedOnlyForWhatWasAsked)
{
    pkg *fo = pc.add(6, "fo", PkgCluster::FAILOVER, CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING, {{1, E_DOWN}});
    struct Row {
        const char *what;
        bool run;
        const char *reply;
        int rc;
        bool n1_changed, n2_changed;
        const char *line; // logged once
    } rows[] = {
        {"no command or package error: the node statuses decide", true,
         "packages:\n  - package_name: mn\n    nodes:\n      - node_id: 1\n        status: 0\n"
         "      - node_id: 2\n        status: 0\n",
         0, true, true, nullptr},
        {"unreadable cmd_error reads as none", true,
         "cmd_error: x1\npackages:\n  - package_name: mn\n    pkg_error: \"\"\n    nodes:\n"
         "      - node_id: 1\n        status: 0\n      - node_id: 2\n        status: 0\n",
         0, true, true, nullptr},
        {"a node without status is not started", true,
         "packages:\n  - package_name: mn\n    nodes:\n      - node_id: 1\n        status: 0\n"
         "      - node_id: 2\n",
         -1, true, false, "Unable to run package mn on node n2\n"},
        {"a package not asked for", true,
         "cmd_error: 0\npackages:\n  - package_name: fo\n    nodes:\n      - node_id: 1\n", -1, false, false,
         "Reply names package fo, which was not in the request\n"},
        {"a package the record does not hold", false,
         "cmd_error: 0\npackages:\n  - package_name: zz\n    nodes:\n      - node_id: 1\n", -1, false, false,
         "Reply names package zz, which was not in the request\n"},
        {"a node not in the record", false,
         "cmd_error: 0\npackages:\n  - package_name: mn\n    nodes:\n      - node_id: 1\n      - node_id: 99\n",
         -1, true, false, "Reply for package mn names node id 99, which was not in the request\n"},
        {"a node without an id", false,
         "cmd_error: 0\npackages:\n  - package_name: mn\n    nodes:\n      - status: 0\n", -1, false, false,
         "Reply for package mn has no answer for node id 2\n"},
        {"no packages at all", false, "cmd_error: 0\n", -1, false, false,
         "Reply for package mn has no answer for node id 1\n"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        uint32_t before = r.run ? E_DOWN : E_UP;
        for (uint32_t id : {1u, 2u, 3u})
            pc.entry(mn, id)->flags = before;
        mn->flags = (r.run ? CF_PACKAGE_DOWN : CF_PACKAGE_UP) | CF_PACKAGE_SWITCHING;
        yo *nodes = nullptr;
        yo *request = cf_parallel_request_new(mn, nullptr, "au", &nodes);
        cf_parallel_request_add_node(nodes, pc.node(1));
        cf_parallel_request_add_node(nodes, pc.node(2));
        std::string text = std::string("--- v1\n") + r.reply;
        yo *reply = yo_unserialize(text.c_str(), text.size() + 1);
        ASSERT_NE(reply, nullptr);
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_eval_parallel_reply(nullptr, pc.record(), r.run, request, reply, 0, nullptr, nullptr), r.rc);
        EXPECT_EQ(pc.entry(mn, 1)->flags != before, r.n1_changed);
        EXPECT_EQ(pc.entry(mn, 2)->flags != before, r.n2_changed);
        EXPECT_EQ(pc.entry(mn, 3)->flags, before);
        EXPECT_EQ(pc.entry(fo, 1)->flags, E_DOWN);
        EXPECT_EQ(fo->flags, CF_PACKAGE_DOWN | CF_PACKAGE_SWITCHING);
        if (r.line != nullptr) {
            EXPECT_EQ(cap.count(r.line), 1);
        }
        yo_delete(&request);
        yo_delete(&reply);
    }
}

TEST_F(Multi, HaltRetriesWhileADependentIsInTransitionThenGivesUp)
{
    for (uint32_t id : {1u, 2u})
        pc.entry(mn, id)->flags = E_UP;
    mn->flags = CF_PACKAGE_UP | CF_PACKAGE_SWITCHING;
    peer.script({yo_reply(-66, "mn", 11, {{1, 0, -88}, {2, 0, -88}})});
    hmtest::LogCapture cap;
    EXPECT_EQ(halt_multi_pkg_parallel(peer.handle(), pc.record(), mn, nullptr, 0, nullptr, "au", nullptr), -1);
    EXPECT_EQ(peer.requests().size(), 10u);
    EXPECT_EQ(cap.count("Retrying halt operation on package mn due to package error \n"), 10);
    EXPECT_EQ(slept, std::vector<unsigned>(10, 5u));
    EXPECT_EQ(hmtest::be32_at(peer.requests()[0], 0), uint32_t(PKG_PARALLEL_HALT_REQ));

    // Answered: both entries and the package down.
    peer.script({yo_reply(-66, "mn", -77, {{1, 0, -88}, {2, 0, -88}})});
    EXPECT_EQ(halt_multi_pkg_parallel(peer.handle(), pc.record(), mn, nullptr, 0, nullptr, "au", nullptr), 0);
    EXPECT_TRUE(pc.entry(mn, 1)->flags & CF_PACKAGE_NODE_DOWN);
    EXPECT_TRUE(mn->flags & CF_PACKAGE_DOWN);
}

TEST_F(Multi, OlderClustersStartNodeByNode)
{
    for (uint32_t id = 1; id <= 4; id++)
        snprintf(pc.node(id)->hm_version, sizeof pc.node(id)->hm_version, "A.11.19.00");
    peer.script({hmtest::cs_wire(CsWire{.result = 0})});
    EXPECT_EQ(run_multi_pkg(peer.handle(), pc.record(), mn, nullptr, 0, "au", nullptr), 0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 2u); // the local node and n2; n3's daemon is down
    for (const std::string &s : sent)
        EXPECT_EQ(hmtest::be32_at(s, 0), uint32_t(PKG_START_REQ));
}

TEST_F(Multi, SystemMultiNodeStartWaitsOnlyItsRunTimeout)
{
    pkg *smn = pc.add(6, "smn", PkgCluster::SYSTEM_MULTI, CF_PACKAGE_DOWN, {{1, E_DOWN}, {2, E_DOWN}});
    smn->pkg.run_script_timeout = htonl(3);
    pc.record()->flags &= ~uint32_t(CF_CL_UP); // the status refresh reads it down each time
    peer.script({hmtest::cs_wire(CsWire{.result = 0})});
    errno = 0;
    EXPECT_EQ(start_system_multinode_pkg(peer.handle(), pc.record(), smn, "au", nullptr), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    ASSERT_EQ(peer.requests().size(), 1u);
    EXPECT_EQ(hmtest::be32_at(peer.requests()[0], 0), uint32_t(PKG_SW_ENABLE_REQ));
    EXPECT_EQ(slept, std::vector<unsigned>(3, 1u));
}

} // namespace
