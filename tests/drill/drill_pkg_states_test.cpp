// The package states hxdrilld reads from package status entries are the
// ones the package manager publishes: each value of the rehearsal's own
// names equals the package manager's and is named by its text. The file
// reads both headers, as one translation unit of a unity batch may: the
// two sets of names must not collide there.
#include <gtest/gtest.h>

#include <stdint.h>

#include "drill/drill.h"
#include "pkg/pkg.h"

namespace {

TEST(DrillPackageStates, AreThePackageManagersStatesAndTheirTexts)
{
    const struct {
        uint32_t drill;
        int pkg;
        const char *text;
    } rows[] = {
        {drill::P_NOT_OWNED, P_NOT_OWNED, "P_NOT_OWNED"},
        {drill::P_STARTING, P_STARTING, "P_STARTING"},
        {drill::P_RUNNING, P_RUNNING, "P_RUNNING"},
        {drill::P_HALTING, P_HALTING, "P_HALTING"},
        {drill::P_RELOCATE_WAIT, P_RELOCATE_WAIT, "P_RELOCATE_WAIT"},
        {drill::P_HALT_WAIT, P_HALT_WAIT, "P_HALT_WAIT"},
        {drill::P_START_WAIT, P_START_WAIT, "P_START_WAIT"},
        {drill::P_FAIL_WAIT, P_FAIL_WAIT, "P_FAIL_WAIT"},
        {drill::P_FAILING, P_FAILING, "P_FAILING"},
        {drill::P_RECONFIGURE_WAIT, P_RECONFIGURE_WAIT, "P_RECONFIGURE_WAIT"},
        {drill::P_RECONFIGURING, P_RECONFIGURING, "P_RECONFIGURING"},
        {drill::P_DETACHED, P_DETACHED, "P_DETACHED"},
        {drill::P_ABORT, P_ABORT, "P_ABORT"},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.drill, static_cast<uint32_t>(r.pkg));
        EXPECT_STREQ(drill_pkg_state_text(r.drill), r.text);
    }
    // Outside the states, and the package manager's "no status".
    EXPECT_STREQ(drill_pkg_state_text(P_NO_STATUS), "DEFAULT");
    EXPECT_STREQ(drill_pkg_state_text(P_STATE_MAX + 1), "DEFAULT");
}

} // namespace
