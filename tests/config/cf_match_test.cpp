#include <gtest/gtest.h>

#include "config/cf_match.h"

namespace {

TEST(CfMatch, IgnoresCaseOnly)
{
    struct Case {
        const char *text, *key;
        int want;
    } cases[] = {
        {"NODE_NAME", "node_name", 1}, {"node_name", "node_name", 1}, {"node_name", "node_nam", 0},
        {"node", "node_name", 0},      {nullptr, "x", 0},             {"x", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(match_ignore_case(const_cast<char *>(c.text), const_cast<char *>(c.key)), c.want)
            << (c.text ? c.text : "(null)") << " / " << (c.key ? c.key : "(null)");
}

} // namespace
