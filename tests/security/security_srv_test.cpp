// The security module: each change of the cluster's configured security
// version puts one line in the remote log, capable from "A.3.0.0" on,
// incapable below it or without a version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "module_version/module_version.h"
#include "module_version/support/mv_world.h"
#include "security/security_srv.h"
#include "utils/core/cl_event.h"

namespace {

TEST(Security, EachChangeOfTheConfiguredVersionIsLoggedWithTheCapability)
{
    mvtest::World w;
    EXPECT_NE(nullptr, security_queue());
    EXPECT_STREQ("Unknown", module_version_get_configured(MODULE_VERSION_SECURITY_ID));
    struct Case {
        const char *version;
        const char *word;
    };
    const Case cases[] = {
        {"A.3.0.0", "capable"}, {"A.2.9.9", "incapable"}, {"A.3.1.0", "capable"},
        {"A.12.0.0", "capable"}, {"A.0.0.0", "incapable"}, {"Unknown", "incapable"},
    };
    for (const Case &c : cases) {
        w.security_lines.clear();
        w.db.store(MV_SEC, c.version);
        mvtest::pump();
        EXPECT_EQ(std::vector<std::string>{std::string("Cluster sectest ") + c.word + " of enhanced security.\n"},
                  w.security_lines)
            << c.version;
    }
    // The same version again: no change, no line.
    w.security_lines.clear();
    w.db.store(MV_SEC, "Unknown");
    mvtest::pump();
    EXPECT_TRUE(w.security_lines.empty());
    EXPECT_EQ(0, w.db.reformations);
}

TEST(Security, AnOlderNodeBelowTheSecurityVersionMakesTheClusterIncapable)
{
    mvtest::World w;
    mvtest::publish_status(1, {{1, true}, {2, true}, {3, true}}, 1);
    mvtest::pump();
    auto all = mvtest::reply_all("A.02.00", "A.02.00", "A.3.0.0");
    w.answer({{1, 0, all}, {2, 0, all}, {3, 0, mvtest::old_reply("A.2.5.0")}});
    EXPECT_EQ(std::vector<std::string>{"Cluster sectest incapable of enhanced security.\n"}, w.security_lines);
    EXPECT_EQ("A.2.5.0", w.db.value(MV_SEC));
}

} // namespace
