// Allocation functions and utilities with tracking off (the normal case).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "support/scratch_run.h"

TEST(HmAlloc, TrackingOffLeavesEverythingUntouched)
{
    // No HM_TEST_LIB among the platform variables: tracking stays off.
    {
        hmtest::ScratchRun scratch("hm_alloc_conf");
        ASSERT_TRUE(scratch.platform("HMCONF=/etc/hx\n"));
        EXPECT_EQ(hmMallocInit(get_platform_var("HM_TEST_LIB"), 0), 1);
    }
    EXPECT_EQ(hmMallocEnabledFlag, 0);
    int x;
    EXPECT_EQ(hm_malloc_set_context("f", 1), 1);
    EXPECT_EQ(hm_malloc_complete(&x, "f", 1), &x);
    EXPECT_EQ(hm_malloc_complete2(5, "f", 1), 5);
    EXPECT_EQ(hm_malloc_add(&x, 4, "f", 1), &x);
    EXPECT_EQ(hm_malloc_remove(&x), &x);
    EXPECT_EQ(HM_TRACK_CALL(&x), &x);
}

TEST(HmAlloc, StrndupCopiesAtMostNAndZeroPads)
{
    struct {
        const char *text;
        size_t n;
        const char *want; // n + 1 bytes
    } cases[] = {
        {"abc", 5, "abc\0\0"},
        {"abcdef", 3, "abc"},
        {"abc", 3, "abc"},
        {"", 2, "\0\0"},
        {"abc", 0, ""},
    };
    for (const auto &c : cases) {
        char *p = hm_strndup(c.text, c.n);
        EXPECT_EQ(memcmp(p, c.want, c.n + 1), 0) << c.text << " " << c.n;
        hm_free(p);
    }
    char *d = hm_strdup("hello");
    EXPECT_STREQ(d, "hello");
    hm_free(d);
    unsigned char *z = static_cast<unsigned char *>(hm_alloc(64));
    for (int i = 0; i < 64; i++)
        ASSERT_EQ(z[i], 0);
    hm_free(z);
    hm_free(nullptr);
}

TEST(HmAlloc, FloatsTravelInNetworkOrder)
{
    float one = 1.0f;
    float wire = htonf(one);
    unsigned char bytes[4];
    memcpy(bytes, &wire, 4);
    const unsigned char want[4] = {0x3f, 0x80, 0x00, 0x00};
    EXPECT_EQ(memcmp(bytes, want, 4), 0);
    for (float f : {0.0f, -2.5f, 3.14159f, 1e30f}) {
        float back = ntohf(htonf(f));
        EXPECT_EQ(memcmp(&back, &f, 4), 0) << f;
    }
}

TEST(HmAlloc, SourceFileTextIsThePathBelowSrcWithoutExtension)
{
    EXPECT_STREQ(hm_detail::src_name("/w/src/utils/core/cl_list.cpp").s, "utils/core/cl_list");
    EXPECT_STREQ(hm_detail::src_name("/w/src/cdb/x/y.h").s, "cdb/x/y");
    EXPECT_STREQ(hm_detail::src_name("/a/src/b/src/c.cpp").s, "c");
    EXPECT_STREQ(hm_detail::src_name("noext").s, "noext");
}

TEST(HmAlloc, TempNameLiesBesideThePathAndIgnoresTmpdir)
{
    hmtest::ScratchRun scratch("hm_alloc_test");
    ASSERT_TRUE(scratch.ok());
    const std::string dir = scratch.dir();
    setenv("TMPDIR", "/var/tmp", 1);
    std::string path = dir + "/hxclconfig";
    char *name = gen_temp_name(path.c_str());
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(getenv("TMPDIR"), nullptr);
    std::string n = name;
    EXPECT_EQ(n.rfind(dir + "/hxclc", 0), 0u) << n;
    EXPECT_GT(n.size(), path.size() - 5);
    struct stat st;
    EXPECT_NE(lstat(name, &st), 0);

    // rename_file moves a file beside its final place over the old one.
    FILE *f = fopen(name, "w");
    ASSERT_NE(f, nullptr);
    fputs("new", f);
    fclose(f);
    EXPECT_EQ(rename_file(name, path.c_str()), 0);
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(rename_file(name, path.c_str()), -1);
    hm_free(name);
}
