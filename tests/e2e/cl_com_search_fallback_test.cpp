// The local-cluster search when a sibling stays silent: after the waves it
// asks the local networks (broadcast over the probed nodes), and the
// silent sibling ends expired while the others have answered. The named
// pass waits for the silent sibling 4 s (the test variable), not 30 s.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "e2e/support/search_fixture.h"

using hmtest::lines_with;
using hmtest::SearchTest;
using hmtest::TestCluster;

namespace {

TEST_F(SearchTest, SilentSiblingTriggersTheBroadcastFallback)
{
    TestCluster c(3);
    c.set_named_search_seconds();
    start_daemon(c, 0, {0, 1, 2});
    start_daemon(c, 1, {0, 1, 2});
    start_daemon(c, 2, {0, 1, 2}, {"--silent"});
    std::string out = run_tool(c, {"search:8", "dump"}, std::chrono::seconds(90));
    std::vector<std::string> passes = lines_with(out, "Search pass ");
    ASSERT_EQ(passes.size(), 3u) << out;
    EXPECT_NE(passes[0].find("0x39"), std::string::npos) << out;
    EXPECT_NE(passes[1].find("0x31"), std::string::npos) << out;
    EXPECT_NE(passes[2].find("0x35 (3 s)"), std::string::npos) << out;
    for (int n = 0; n < 3; n++)
        EXPECT_NE(passes[2].find(" " + c.hostname(n)), std::string::npos) << out;
    auto p = hmtest::search_tool_pnodes(out);
    EXPECT_EQ(p[c.hostname(0)]["answered"], "1") << out;
    EXPECT_EQ(p[c.hostname(1)]["answered"], "1") << out;
    EXPECT_EQ(p[c.hostname(2)]["expired"], "1") << out;
    // The silent node was asked by name and again by broadcast.
    EXPECT_GE(lines_with(daemon_log(c, 2), "req op=2 ").size(), 2u) << daemon_log(c, 2);
}

} // namespace
