// Allocation tracking switched on with the test tracking library: loading
// rules, one load only, and the charging of blocks to call sites.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ios>
#include <string>

#include "utils/core/hm_alloc.h"
#include "utils/core/platform_vars.h"
#include "support/scratch_run.h"

namespace {

const char *tracker_path()
{
    const char *p = getenv("HM_TEST_TRACKER_LIB");
    return p != nullptr ? p : "";
}

struct block {
    const char *file;
    uint32_t line;
    uint32_t size;
};

// The tracker's record of p, read through its inspection function.
bool tracked(void *p, block *b)
{
    void *h = dlopen(tracker_path(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return false;
    auto lookup = reinterpret_cast<int (*)(void *, const char **, uint32_t *, uint32_t *)>(
        dlsym(h, "hm_test_tracker_lookup"));
    bool found = lookup(p, &b->file, &b->line, &b->size) != 0;
    dlclose(h);
    return found;
}

int init_calls()
{
    void *h = dlopen(tracker_path(), RTLD_NOW | RTLD_NOLOAD);
    if (h == nullptr)
        return 0;
    int n = reinterpret_cast<int (*)()>(dlsym(h, "hm_test_tracker_init_calls"))();
    dlclose(h);
    return n;
}

// Copies the tracker to a file with the given mode; returns its path.
std::string copy_with_mode(mode_t mode)
{
    char path[] = "/tmp/hm_tracker_copyXXXXXX";
    int out = mkstemp(path);
    int in = open(tracker_path(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while ((n = read(in, buf, sizeof buf)) > 0)
        EXPECT_EQ(write(out, buf, n), n);
    close(in);
    fchmod(out, mode);
    close(out);
    return path;
}

// Allocates inside its own bracket, as a library function would.
void *inner_alloc(size_t n)
{
    return HM_TRACK_CALL(hm_alloc(n));
}

} // namespace

// Runs first (gtest keeps declaration order): tracking can only be switched on once.
TEST(HmTracker, InitRefusesUntrustedFilesThenLoadsOnce)
{
    ASSERT_STRNE(tracker_path(), "");
    ASSERT_EQ(hmMallocEnabledFlag, 0);

    // Writable by group or others: refused before loading.
    for (mode_t mode : {0775, 0757}) {
        std::string copy = copy_with_mode(mode);
        EXPECT_EQ(hmMallocInit(copy.c_str(), 0), 1) << std::oct << mode;
        EXPECT_EQ(dlopen(copy.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
        unlink(copy.c_str());
    }
    EXPECT_EQ(hmMallocInit("/nonexistent/tracker.so", 0), 1);
    EXPECT_EQ(hmMallocEnabledFlag, 0);

    // The library refuses initialisation: tracking stays off.
    EXPECT_EQ(hmMallocInit(tracker_path(), 99), 1);
    EXPECT_EQ(hmMallocEnabledFlag, 0);
    EXPECT_EQ(init_calls(), 1);

    // As a daemon does it: the library named by the platform variable.
    {
        hmtest::ScratchRun scratch("hm_tracker_conf");
        ASSERT_TRUE(scratch.platform(std::string("HM_TEST_LIB=") + tracker_path() + "\n"));
        EXPECT_EQ(hmMallocInit(get_platform_var("HM_TEST_LIB"), 0), 0);
    }
    EXPECT_EQ(hmMallocEnabledFlag, 1);
    EXPECT_EQ(init_calls(), 2);
    // A second call does not load or initialise again.
    EXPECT_EQ(hmMallocInit(tracker_path(), 0), 0);
    EXPECT_EQ(init_calls(), 2);

    hmMallocSetIntervals(14400, 7200);
    char line[128] = "";
    EXPECT_EQ(hmMallocInfo(line, sizeof line, 2), 1);
    EXPECT_NE(strstr(line, "intervals=14400,7200"), nullptr) << line;
}

TEST(HmTracker, BlocksAreChargedToTheirSiteOrTheOutermostBracket)
{
    ASSERT_EQ(hmMallocEnabledFlag, 1);
    block b{};

    // Unbracketed: charged to the allocation function's own site.
    char *plain = hm_strndup("abc", 5);
    ASSERT_TRUE(tracked(plain, &b));
    EXPECT_STREQ(b.file, "utils/core/hm_alloc");
    EXPECT_EQ(b.size, 6u);
    EXPECT_EQ(memcmp(plain, "abc\0\0\0", 6), 0);

    // Nested brackets: the outermost site wins.
    int outer_line = __LINE__ + 1;
    void *nested = HM_TRACK_CALL(inner_alloc(40));
    ASSERT_TRUE(tracked(nested, &b));
    EXPECT_STREQ(b.file, HM_FILE);
    EXPECT_EQ(b.line, static_cast<uint32_t>(outer_line));
    EXPECT_EQ(b.size, 40u);

    // The brackets were cleared: a later plain allocation is its own again.
    void *after = hm_alloc(8);
    ASSERT_TRUE(tracked(after, &b));
    EXPECT_STREQ(b.file, "utils/core/hm_alloc");

    // Freeing reports the block gone.
    for (void *p : {static_cast<void *>(plain), nested, after}) {
        hm_free(p);
        EXPECT_FALSE(tracked(p, &b));
    }
}

TEST(HmTracker, InnerCompleteOfAnotherSiteKeepsTheOuterContext)
{
    EXPECT_EQ(hm_malloc_set_context("outer", 10), 1);
    EXPECT_EQ(hm_malloc_set_context("inner", 20), 1);
    int x;
    EXPECT_EQ(hm_malloc_complete(&x, "inner", 20), &x);
    void *p = hm_alloc(4);
    block b{};
    ASSERT_TRUE(tracked(p, &b));
    EXPECT_STREQ(b.file, "outer");
    EXPECT_EQ(b.line, 10u);
    // Equal text at another address completes the context too.
    std::string outer_copy = "outer";
    EXPECT_EQ(hm_malloc_complete2(7, outer_copy.c_str(), 10), 7);
    void *q = hm_alloc(4);
    ASSERT_TRUE(tracked(q, &b));
    EXPECT_STREQ(b.file, "utils/core/hm_alloc");
    hm_free(p);
    hm_free(q);
}

TEST(HmTracker, AddTwoReportsOnlyPositiveResultsAndReallocMoves)
{
    block b{};
    void *buf = malloc(16);
    size_t size = 16;
    EXPECT_EQ(hm_malloc_add2(0, &buf, &size, "x", 1), 0);
    EXPECT_EQ(hm_malloc_add2(-1, &buf, &size, "x", 1), -1);
    EXPECT_FALSE(tracked(buf, &b));
    EXPECT_EQ(hm_malloc_add2(3, &buf, &size, "x", 2), 3);
    ASSERT_TRUE(tracked(buf, &b));
    EXPECT_EQ(b.line, 2u);

    void *moved = hm_realloc(buf, 1 << 20);
    ASSERT_NE(moved, nullptr);
    ASSERT_TRUE(tracked(moved, &b));
    EXPECT_EQ(b.size, 1u << 20);
    if (moved != buf) {
        EXPECT_FALSE(tracked(buf, &b));
    }
    hm_free(moved);
    EXPECT_FALSE(tracked(moved, &b));
}
