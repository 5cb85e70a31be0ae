// The package passes Debian's own checks: lintian reports no error and no
// warning (the package's overrides say why each tag it silences is
// right), and
// systemd accepts its units (systemd-analyze verify, with the package's
// /usr laid over the machine's in a mount namespace of its own, so the
// units' programs exist where they name them).
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <string>

#include "install/support/deb_package.h"
#include "support/scratch_run.h"

using namespace hmtest;

namespace {

TEST(PackageLint, LintianReportsNoErrorNorWarning)
{
    std::string why, deb = deb_path(&why);
    if (deb.empty())
        GTEST_SKIP() << why;
    // lintian leaves a file of its own in its temporary directory: one of
    // the test's, removed after.
    ScratchRun tmp("hm_lintian_", ScratchRun::swept);
    ASSERT_TRUE(tmp.ok());
    auto r = run_command({"env", "TMPDIR=" + tmp.dir(), "lintian", "--fail-on", "error,warning", "--no-tag-display-limit", deb},
                         std::chrono::seconds(240));
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char *tag : {"E: ", "W: "}) {
        EXPECT_EQ(r.output.find(std::string("\n") + tag), std::string::npos) << r.output;
        EXPECT_NE(r.output.rfind(tag, 0), 0u) << r.output;
    }
}

TEST(PackageLint, SystemdAcceptsTheUnits)
{
    std::string why, deb = deb_path(&why);
    if (deb.empty())
        GTEST_SKIP() << why;
    UnpackedDeb pkg(deb);
    std::string units = "/usr/lib/systemd/system/";
    std::string script = "set -e; mount --make-rprivate /; mount -t overlay overlay -o lowerdir=" + pkg.file("/usr") +
                         ":/usr /usr; exec systemd-analyze verify " + units + "hxcfgd.service " + units +
                         "hxrelay.service";
    auto r = run_command({"unshare", "--mount", "sh", "-c", script}, std::chrono::seconds(60));
    EXPECT_EQ(r.status, 0) << r.output;
    // Unknown keys and values are only warned about: any word from the
    // verifier is a fault.
    EXPECT_EQ(r.output, "");
}

} // namespace
