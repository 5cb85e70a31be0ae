// Configuration objects and object sets.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "cdb/cdb_object.h"
#include "utils/support/log_capture.h"

namespace {

TEST(CdbObject, NamesAreStoredWithTheirLengthAndPatternCharactersAreRefused)
{
    struct Case {
        const char *name;
        int rc;
    } cases[] = {
        {"/", 0},           {"/nodes/n1", 0},  {"/nodes/*", -1}, {"/a?b", -1},
        {"/a[1]", -1},      {"/a]", -1},       {"/a\\b", -1},    {"", -1},
    };
    for (const auto &c : cases) {
        cl_config_object *co = cl_config_allocate_object();
        errno = 0;
        EXPECT_EQ(cl_config_set_name(co, c.name), c.rc) << c.name;
        if (c.rc == 0) {
            EXPECT_STREQ(cl_config_get_name(co), c.name);
            EXPECT_EQ(cl_config_get_name_size(co), static_cast<int>(strlen(c.name)) + 1);
        } else {
            EXPECT_EQ(errno, EINVAL) << c.name;
            EXPECT_EQ(cl_config_get_name(co), nullptr) << "refused name must leave it unnamed";
            EXPECT_EQ(cl_config_get_name_size(co), 0);
        }
        cl_config_destroy_object(co);
    }
}

TEST(CdbObject, ValueIsReplacedWholeAndARefusedValueKeepsTheOld)
{
    cl_config_object *co = cl_config_allocate_object();
    ASSERT_EQ(cl_config_set_value(co, "abcd", 4), 0);
    errno = 0;
    EXPECT_EQ(cl_config_set_value(co, "xy", 0), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cl_config_get_value_size(co), 4);
    EXPECT_EQ(memcmp(cl_config_get_value(co), "abcd", 4), 0);
    ASSERT_EQ(cl_config_set_value(co, "xy", 2), 0);
    EXPECT_EQ(cl_config_get_value_size(co), 2);
    EXPECT_EQ(memcmp(cl_config_get_value(co), "xy", 2), 0);
    cl_config_destroy_object(co);
}

TEST(CdbObject, DuplicateCopiesDeeplyAndRefusesUnnamedObjects)
{
    hmtest::LogCapture logs;
    cl_config_object *co = cl_config_allocate_object();
    errno = 0;
    EXPECT_EQ(cl_config_duplicate_object(co, nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(logs.count("Invalid name size: 0."), 1);
    EXPECT_EQ(cl_config_duplicate_object(nullptr, nullptr), nullptr);

    ASSERT_EQ(cl_config_set_name(co, "/a"), 0);
    co->handle.handle_word = 7;
    cl_config_object *bare = cl_config_duplicate_object(co, nullptr);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->value, nullptr);
    EXPECT_EQ(bare->value_size, 0);

    ASSERT_EQ(cl_config_set_value(co, "val", 3), 0);
    cl_config_object *dup = cl_config_duplicate_object(co, nullptr);
    ASSERT_NE(dup, nullptr);
    EXPECT_EQ(dup->handle.handle_word, 7u);
    EXPECT_NE(dup->handle.path_name, co->handle.path_name);
    EXPECT_STREQ(dup->handle.path_name, "/a");
    EXPECT_NE(dup->value, co->value);
    EXPECT_EQ(memcmp(dup->value, "val", 3), 0);
    cl_config_destroy_object(co);
    cl_config_destroy_object(bare);
    cl_config_destroy_object(dup);
}

TEST(CdbObject, SetWalksInAppendOrderAndRemoveHandsTheObjectOver)
{
    cl_config_object_set *set = cl_config_allocate_object_set();
    const char *names[] = {"/a", "/b", "/c"};
    for (const char *n : names) {
        cl_config_object *co = cl_config_allocate_object();
        cl_config_set_name(co, n);
        cl_list_enqueue(set, co);
    }
    int i = 0;
    for (cl_config_object *co = cl_config_first_object(set); co; co = cl_config_next_object(co))
        EXPECT_STREQ(cl_config_get_name(co), names[i++]);
    EXPECT_EQ(i, 3);

    cl_config_object *b = cl_config_next_object(cl_config_first_object(set));
    ASSERT_EQ(cl_config_remove_object(set, b), 0);
    EXPECT_EQ(cl_config_object_count(set), 2);
    cl_config_destroy_object_set(set);
    EXPECT_STREQ(cl_config_get_name(b), "/b") << "a removed object outlives its set";
    cl_config_destroy_object(b);
}

TEST(CdbObject, NullArgumentsAreRefusedWithEinval)
{
    hmtest::LogCapture logs;
    errno = 0;
    EXPECT_EQ(cl_config_first_object(nullptr), nullptr);
    EXPECT_EQ(errno, EINVAL);
    errno = 0;
    EXPECT_EQ(cl_config_get_value_size(nullptr), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(cl_config_set_name(nullptr, "/a"), -1);
    EXPECT_EQ(cl_config_remove_object(nullptr, nullptr), -1);
    EXPECT_EQ(logs.count("Invalid object set to get first object (NULL)."), 1);
    EXPECT_EQ(logs.count("Invalid object to remove from object set (NULL)."), 1);
}

TEST(CdbObjectDeathTest, NamingTwiceIsAnAssertion)
{
    cl_config_object *co = cl_config_allocate_object();
    ASSERT_EQ(cl_config_set_name(co, "/a"), 0);
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            cl_config_set_name(co, "/b");
        },
        "NULL == co->handle.path_name");
    cl_config_destroy_object(co);
}

} // namespace
