#include <errno.h>

#include <gtest/gtest.h>

#include "config/model/cf_match.h"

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

TEST(CfMatch, StripsTheModuleQualifierBeforeComparing)
{
    struct Case {
        const char *qualified, *key;
        int want;
    } cases[] = {
        {"mod/PEV_DELAY", "pev_delay", 1},  {"a/b/Attr", "attr", 1}, {"attr", "ATTR", 1},
        {"mod/attr", "mod/attr", 0},         {"mod/", "", 1},          {"mod/attr", "att", 0},
        {nullptr, "attr", 0},                {"mod/attr", nullptr, 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(match_strip_ignore_case(const_cast<char *>(c.qualified), const_cast<char *>(c.key)),
                  c.want)
            << (c.qualified ? c.qualified : "(null)") << " / " << (c.key ? c.key : "(null)");
}

TEST(CfMatch, StrippedNameIsCutToTheBuffer)
{
    char buf[5];
    ASSERT_EQ(cf_strip_attr_qualifier("module/service_name", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "serv");
    ASSERT_EQ(cf_strip_attr_qualifier("plain", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "plai");
    errno = 0;
    EXPECT_EQ(cf_strip_attr_qualifier("a/b", buf, 0), -1);
    EXPECT_EQ(errno, EINVAL);
}

} // namespace
