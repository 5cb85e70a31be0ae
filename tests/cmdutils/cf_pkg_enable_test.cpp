// Switching enabled for several packages, and the online-modification
// flag cleared, against a scripted command server: which request form the
// oldest release picks, the parallel request as sent (keys, sentinels,
// priority order), how each reply is read back into the record (peer
// input included), the retry bound, and the verbosity of the lines.
#include "cmdutils/cf_pkg_enable.h"

#include <arpa/inet.h>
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
#include "cmdutils/support/pkg_cluster.h"
#include "utils/core/hm_alloc.h"
#include "utils/support/log_capture.h"
#include "utils/core/yo_text.h"

using hmtest::CsWire;
using hmtest::PkgCluster;

namespace {

std::vector<unsigned> slept;

constexpr uint32_t E_UP = CF_PACKAGE_NODE_UP | CF_PACKAGE_NODE_SWITCHING;

// A yo reply: top "cmd_error", then one package map per (name, error,
// status).
struct PkgAnswer {
    std::string name;
    int error, status;
};
std::string yo_reply(int cmd_error, const std::vector<PkgAnswer> &pkgs)
{
    yo *top = yo_map_create();
    yo_set_int(top, "cmd_error", cmd_error);
    yo *list = yo_list_create();
    for (const PkgAnswer &a : pkgs) {
        yo *m = yo_map_create();
        yo_set_string(m, "package_name", a.name.c_str());
        yo_set_int(m, "pkg_error", a.error);
        yo_set_int(m, "pkg_status", a.status);
        yo_list_append(list, m);
    }
    yo_map_set(top, "packages", list);
    size_t len = 0;
    char *text = yo_serialize(top, &len);
    std::string s(text, len);
    hm_free(text);
    yo_delete(&top);
    return hmtest::cs_wire(CsWire{.style = 1, .region = s}) + std::string(1, '\0');
}

// The yo text of a parallel request as received.
std::string request_text(const std::string &req)
{
    uint32_t len = hmtest::be32_at(req, 32);
    return req.substr(40, len);
}

class Enable : public ::testing::Test {
  protected:
    void SetUp() override
    {
        slept.clear();
        cln_set_sleep_for_test([](unsigned s) { slept.push_back(s); });
        cf_dr_set_programs_for_test("/nonexistent/farvcheck", "/nonexistent/validate");
        // Priorities: b first, then a; c has none and comes last.
        a = pc.add(1, "a", PkgCluster::FAILOVER, CF_PACKAGE_DOWN, {{1, E_UP}, {2, E_UP}});
        b = pc.add(2, "b", PkgCluster::FAILOVER, CF_PACKAGE_DOWN, {{1, E_UP}, {2, E_UP}});
        c = pc.add(3, "c", PkgCluster::FAILOVER, CF_PACKAGE_DOWN, {{1, E_UP}, {2, E_UP}});
        a->pkg.priority = htonl(5);
        b->pkg.priority = htonl(3);
        release("A.12.00.00");
    }
    void TearDown() override
    {
        cln_set_sleep_for_test(nullptr);
        cf_dr_set_programs_for_test(nullptr, nullptr);
    }
    void release(const char *r)
    {
        for (uint32_t id = 1; id <= 4; id++)
            snprintf(pc.node(id)->hm_version, sizeof pc.node(id)->hm_version, "%s", r);
    }
    hmtest::CmdsrvPeer peer;
    PkgCluster pc;
    pkg *a, *b, *c;
    const char *names[3] = {"a", "b", "c"};
};

TEST_F(Enable, ReleaseChoosesTheParallelRequestAndItIsReadBack)
{
    peer.script({yo_reply(-66, {{"b", 0, 0}, {"a", 0, 0}, {"c", 0, 0}})});
    ASSERT_EQ(cf_enable_pkgs_ver2(peer.handle(), pc.record(), names, 3, nullptr, 0, 1, "au", 0, nullptr), 0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hmtest::be32_at(sent[0], 0), uint32_t(PKG_PARALLEL_SW_ENABLE_REQ));
    std::string text = request_text(sent[0]);
    // Keys in order, sentinels, priority order b, a, c.
    size_t audit = text.find("audit_msg"), cmd = text.find("cmd_error"), rep = text.find("reply_expected");
    size_t pb = text.find("package_name: b"), pa = text.find("package_name: a"), pcn = text.find("package_name: c");
    EXPECT_TRUE(audit < cmd && cmd < rep) << text;
    EXPECT_TRUE(pb < pa && pa < pcn) << text;
    EXPECT_NE(text.find("-66"), std::string::npos) << text;
    EXPECT_NE(text.find("-77"), std::string::npos) << text;
    EXPECT_NE(text.find("-55"), std::string::npos) << text;
    for (pkg *p : {a, b, c})
        EXPECT_TRUE(p->flags & CF_PACKAGE_SWITCHING) << p->pkg.pkg_name;

    // An older node: one request per package, still in priority order.
    release("A.11.20.00");
    for (pkg *p : {a, b, c})
        p->flags &= ~uint32_t(CF_PACKAGE_SWITCHING);
    peer.script({hmtest::cs_wire(CsWire{.result = 0})});
    ASSERT_EQ(cf_enable_pkgs_ver2(peer.handle(), pc.record(), names, 3, nullptr, 0, 1, "au", 0, nullptr), 0);
    sent = peer.requests();
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(hmtest::be32_at(sent[i], 0), uint32_t(PKG_SW_ENABLE_REQ));
}

TEST_F(Enable, RepliesThatFailOrDoNotMatchTheRequest)
{
    struct Row {
        const char *what;
        std::string reply;
        int rc;
        bool a_on, b_on; // switching flags after
    } rows[] = {
        {"permission denied for every package", yo_reply(1, {{"a", 0, 0}, {"b", 0, 0}}), 1, false, false},
        {"one package failed", yo_reply(-66, {{"a", 0, 0}, {"b", 5, 5}}), 1, true, false},
        {"a package not asked for is skipped, one asked for is missing",
         yo_reply(-66, {{"a", 0, 0}, {"zz", 0, 0}}), 1, true, false},
        {"already enabled counts as done", yo_reply(-66, {{"a", 0, 17}, {"b", 17, 17}}), 0, true, true},
    };
    const char *two[] = {"a", "b"};
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        a->flags &= ~uint32_t(CF_PACKAGE_SWITCHING);
        b->flags &= ~uint32_t(CF_PACKAGE_SWITCHING);
        peer.script({r.reply});
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_enable_pkgs_yo(peer.handle(), pc.record(), two, 2, 1, "au", 0, nullptr), r.rc);
        EXPECT_EQ(bool(a->flags & CF_PACKAGE_SWITCHING), r.a_on);
        EXPECT_EQ(bool(b->flags & CF_PACKAGE_SWITCHING), r.b_on);
        if (r.rc != 0) {
            EXPECT_EQ(cap.count("Successfully enabled package b\n"), 0);
        }
    }
    EXPECT_TRUE(slept.empty());
}

TEST_F(Enable, RetriesAreBoundedAndQuietBitsSilenceTheLines)
{
    // Reconfiguration on every send: ten sends, then a failure.
    peer.script({yo_reply(26, {{"a", 0, 0}})});
    const char *one[] = {"a"};
    EXPECT_EQ(cf_enable_pkgs_yo(peer.handle(), pc.record(), one, 1, 1, "au", 0, nullptr), 1);
    EXPECT_EQ(peer.requests().size(), 10u);
    EXPECT_EQ(slept, std::vector<unsigned>(10, 5u));

    peer.script({yo_reply(-66, {{"a", 0, 0}})});
    for (unsigned verbose : {0x200u, 0x1u}) {
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_enable_pkgs_yo(peer.handle(), pc.record(), one, 1, verbose, "au", 0, nullptr), 0);
        int lines = cap.count("Enabling switching for package a\n") + cap.count("Successfully enabled package a\n");
        EXPECT_EQ(lines, verbose == 0x1u ? 2 : 0) << verbose;
    }
}

TEST_F(Enable, ClearingTheOnlineModificationFlag)
{
    const char *two[] = {"a", "b"};
    {
        hmtest::LogCapture cap;
        EXPECT_EQ(cf_clear_reconfig_failed_pkgs(peer.handle(), pc.record(), two, 2, nullptr, 0, 1, "au", nullptr), 1);
        EXPECT_TRUE(peer.requests().empty());
        EXPECT_EQ(cap.count("Package a online reconfiguration failed flag is already cleared.\n"), 1);
    }
    b->online_reconfig_failed = 1;
    peer.script({yo_reply(-66, {{"b", 0, 0}})});
    hmtest::LogCapture cap;
    EXPECT_EQ(cf_clear_reconfig_failed_pkgs(peer.handle(), pc.record(), two, 2, nullptr, 0, 1, "au", nullptr), 0);
    auto sent = peer.requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(hmtest::be32_at(sent[0], 0), uint32_t(PKG_PARALLEL_RECONFIG_FAILED_CLEAR_REQ));
    EXPECT_EQ(request_text(sent[0]).find("package_name: a"), std::string::npos);
    EXPECT_NE(request_text(sent[0]).find("package_name: b"), std::string::npos);
    EXPECT_EQ(b->online_reconfig_failed, 0u);
    EXPECT_EQ(cap.count("Successfully cleared online reconfiguration failed flag for package b\n"), 1);
}

} // namespace
