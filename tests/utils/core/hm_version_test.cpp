// Release versions as tables of cases.
#include "utils/core/hm_version.h"

#include <gtest/gtest.h>
#include <string>

namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(Version, CompareTable)
{
    struct row {
        const char *a, *b;
        int levels;
        int sign;
    } rows[] = {
        {"A.11.20", "A.11.20.00", 3, 0},
        {"A.11.20.00", "A.11.19", 3, 1},
        {"", "A.11.20", 3, -1},
        {nullptr, "A.11.20", 3, -1},
        {"A.11.20", nullptr, 3, 1},
        {"", "", 3, 0},
        {nullptr, "", 3, 0},
        {"A.11.20.05", "A.11.20.00", 3, 1},
        {"A.11.20.05", "A.11.20.00", 2, 0},
        {"A.11.20", "A.11.21", 3, -1},
        {"A.11.20", "A.11.21", 2, -1},
        {"A.11.20", "A.11.21", 1, 0},
        {"B.01.00", "A.12.20", 3, 1},
        {"A.99.99", "B.01.00", 3, -1},
        {"A.12.20", "A.12.3", 3, 1},
        {"A.12.20.00.07", "A.12.20", 3, 0}, // text after the third number ignored
    };
    for (const row &r : rows) {
        SCOPED_TRACE(std::string(r.a ? r.a : "(none)") + " vs " + (r.b ? r.b : "(none)"));
        EXPECT_EQ(sign(version_ncompare(r.a, r.b, r.levels)), r.sign);
        if (r.levels == 3) {
            EXPECT_EQ(sign(version_compare(r.a, r.b)), r.sign);
        }
    }
    EXPECT_EQ(version_ncompare("A.11.20.05", "A.11.20.00", 3), 5);
    EXPECT_EQ(version_compare("", "A.11.20"), -1);
    EXPECT_DEATH(version_ncompare("A.1", "A.2", 4), "");
}

TEST(Version, FloatsAndCopies)
{
    struct row {
        float v;
        const char *text;
    } rows[] = {{9.5f, "A.9.50"}, {12.2f, "A.12.20"}, {11.2f, "A.11.20"}};
    for (const row &r : rows) {
        char *t = version_from_float(r.v);
        EXPECT_STREQ(t, r.text);
        version_free(t);
    }
    EXPECT_FLOAT_EQ(version_to_float("A.11.20"), 11.2f);
    EXPECT_FLOAT_EQ(version_to_float("A.12.20.00"), 12.2f);
    EXPECT_FLOAT_EQ(version_to_float("A"), 0.0f);
    EXPECT_FLOAT_EQ(version_to_float("A.x"), 0.0f);

    char buf[MAX_VERSION_LENGTH];
    version_copy(buf, "A.12.20.00");
    EXPECT_STREQ(buf, "A.12.20.00");
    EXPECT_EQ(version_size(buf), 11u);
    EXPECT_EQ(version_initialized(buf), 1);
    version_copy(buf, nullptr);
    EXPECT_EQ(version_initialized(buf), 0);
    EXPECT_EQ(version_initialized(nullptr), 0);
    char *c = version_clone("A.11.20");
    EXPECT_STREQ(c, "A.11.20");
    version_free(c);
    version_copy(buf, "X");
    version_clear(buf);
    EXPECT_STREQ(buf, "");

    std::string longest(38, '9'), too_long(39, '9');
    version_copy(buf, longest.c_str());
    EXPECT_EQ(version_is_valid(longest.c_str(), 100), 1);
    EXPECT_EQ(version_is_valid(too_long.c_str(), 100), 0);
    EXPECT_EQ(version_is_valid("A.12", 4), 0); // no NUL within the bytes received
    EXPECT_EQ(version_is_valid("A.12", 5), 1);
    EXPECT_DEATH(version_copy(buf, too_long.c_str()), "");
}

} // namespace
