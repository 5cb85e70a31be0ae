// Entry point shared by every test executable.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <sstream>
#include <string>

#include "support/exit_report.h"
#include "utils/support/soft_deadman.h"

namespace {

// An executable may hold the tests of several files, each file's ctest
// entries choosing theirs by name. Such an entry names its file and how many
// tests the build found in it (HM_TEST_SOURCE, HM_TEST_CASES): a test the
// build's scan missed, or a name that is not the file's, fails the entry
// instead of leaving a test unrun or running another file's.
bool entry_matches_its_file()
{
    const char *source = getenv("HM_TEST_SOURCE");
    const char *cases = getenv("HM_TEST_CASES");
    if (source == nullptr)
        return true;
    std::set<std::string> in_file;
    const ::testing::UnitTest *u = ::testing::UnitTest::GetInstance();
    for (int i = 0; i < u->total_test_suite_count(); i++) {
        const ::testing::TestSuite *s = u->GetTestSuite(i);
        for (int j = 0; j < s->total_test_count(); j++) {
            const ::testing::TestInfo *t = s->GetTestInfo(j);
            if (strcmp(t->file(), source) == 0)
                in_file.insert(std::string(t->test_suite_name()) + "." + t->name());
        }
    }
    bool ok = true;
    if (cases == nullptr || std::to_string(in_file.size()) != cases) {
        fprintf(stderr, "%s holds %zu tests; the build found %s\n", source, in_file.size(),
                cases != nullptr ? cases : "no count");
        ok = false;
    }
    std::istringstream filter(GTEST_FLAG_GET(filter));
    std::string name;
    while (std::getline(filter, name, ':')) {
        if (in_file.count(name) == 0) {
            fprintf(stderr, "the test filter names %s, which is not a test of %s\n", name.c_str(), source);
            ok = false;
        }
    }
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Death tests fork; "threadsafe" re-executes the binary so that
    // threads started by earlier tests do not confuse the child.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!entry_matches_its_file())
        return 1;
    hmtest::use_process_deadman_state();
    hmtest::report_process_ends();
    // Test programs the tests start (some are GoogleTest programs too) do
    // not take this entry's choice of tests.
    unsetenv("GTEST_FILTER");
    unsetenv("HM_TEST_SOURCE");
    unsetenv("HM_TEST_CASES");
    return RUN_ALL_TESTS();
}
