// The recorder's ring and hook: record layout and cuts, wrap-around, what
// is ignored, which messages ask for a dump, the overwritten mark, and the
// daemon log reaching the hook; the wrapper's checks of its init data.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "utils/fr/support/fr_env.h"
#include "utils/core/cl_dlog.h"
#include "utils/core/cl_log.h"
#include "utils/core/cl_log_modules.h"
#include "utils/fr/fr.h"
#include "utils/support/log_capture.h"

namespace {

fr_region &region() { return *fr_cntl.region; }

std::string ring_bytes(int from, int len)
{
    return std::string(reinterpret_cast<const char *>(region().ring) + from, (size_t)len);
}

class Recorder : public ::testing::Test {
  protected:
    void TearDown() override { unsetenv("FR_DUMP_AT_OVERWRITE"); }
    hmtest::RecorderEnv env;
};

TEST_F(Recorder, RecordsHoldTheirHeaderAndTextAndLongTextsAreCut)
{
    env.run([] {
        EXPECT_EQ(0, memcmp(region().magic, "H!MF@RB#uf:\0", 12));
        EXPECT_EQ(1u, region().version);
        EXPECT_STREQ("hxcored", region().component);
        EXPECT_STREQ("node1", region().node_name);
        EXPECT_EQ(1024000u, region().ring_size);
        EXPECT_EQ(0, region().mark);

        time_t before = time(nullptr);
        EXPECT_EQ(0, fr_log(CL_LOG_EVENT, 3, CL_MOD_PKG, "%s", "hello"));
        time_t after = time(nullptr);
        EXPECT_EQ(28, region().write_offset);
        std::string rec = ring_bytes(0, 28);
        long long t = strtoll(rec.substr(0, 16).c_str(), nullptr, 16);
        EXPECT_GE(t, (long long)before);
        EXPECT_LE(t, (long long)after);
        EXPECT_EQ(std::string::npos, rec.substr(0, 16).find_first_not_of("0123456789abcdef"));
        EXPECT_EQ(std::string::npos, rec.substr(16, 2).find_first_not_of("0123456789abcdef"));
        EXPECT_EQ("02" "4" "3" "hello", rec.substr(18, 9)); // module 2, Event (index 4), level 3
        EXPECT_EQ('\0', rec[27]);

        std::string big(1500, 'a');
        big += std::string(500, 'b');
        EXPECT_EQ(0, fr_log(CL_LOG_ACTION, 0, CL_MOD_CLM, "%s", big.c_str()));
        EXPECT_EQ(28 + 1024, region().write_offset);
        std::string cut = ring_bytes(28, 1024);
        EXPECT_EQ("0130", cut.substr(18, 4));
        EXPECT_EQ(std::string(1000, 'a'), cut.substr(22, 1000));
        EXPECT_EQ(std::string(2, '\0'), cut.substr(1022, 2));
    });
}

TEST_F(Recorder, ARecordAtTheEndWrapsToTheStart)
{
    env.run([] {
        region().write_offset = FR_RING_SIZE - 10;
        EXPECT_EQ(0, fr_log(CL_LOG_ACTION, 1, CL_MOD_UTL, "wrapping text"));
        const int len = 22 + 13 + 1;
        EXPECT_EQ(len - 10, region().write_offset);
        std::string whole = ring_bytes(FR_RING_SIZE - 10, 10) + ring_bytes(0, len - 10);
        EXPECT_EQ("0b31wrapping text", whole.substr(18, 17));
        EXPECT_EQ('\0', whole[len - 1]);
    });
}

TEST_F(Recorder, WhatIsIgnoredAndWhatAsksForADump)
{
    env.run([] {
        struct Case {
            const char *what;
            int category, level, module;
            int dump;
            bool kept;
        };
        const Case cases[] = {
            {"module 38", CL_LOG_INTERNAL_ERROR, 0, 38, 0, false},
            {"level 7", CL_LOG_INTERNAL_ERROR, 7, 1, 0, false},
            {"category 0x80000", 0x80000, 0, 1, 0, false},
            {"trace, not kept by default", CL_LOG_TRACE, 0, 1, 0, false},
            {"Action level 4, not kept by default", CL_LOG_ACTION, 4, 1, 0, false},
            {"kept Action", CL_LOG_ACTION, 3, 1, 0, true},
            {"kept Internal error", CL_LOG_INTERNAL_ERROR, 6, 1, 1, true},
            {"kept External error", CL_LOG_EXTERNAL_ERROR, 4, 1, 1, true},
            {"kept Fatal internal error", CL_LOG_FATAL_ERROR, 0, 37, 1, true},
            {"External error level 5, masked", CL_LOG_EXTERNAL_ERROR, 5, 1, 0, false},
        };
        for (const Case &c : cases) {
            int before = region().write_offset;
            EXPECT_EQ(c.dump, fr_log(c.category, c.level, c.module, "x")) << c.what;
            EXPECT_EQ(c.kept, region().write_offset != before) << c.what;
        }
        // The same Internal error masked by its level: kept no more, no dump.
        fr_set_log(&fr_cntl.config, 0x10000 | 0x3, 0);
        int before = region().write_offset;
        EXPECT_EQ(0, fr_log(CL_LOG_INTERNAL_ERROR, 6, 1, "x"));
        EXPECT_EQ(before, region().write_offset);
        EXPECT_EQ(1, fr_log(CL_LOG_INTERNAL_ERROR, 1, 1, "x"));
    });
}

// Fills the ring with 1,024-byte Action records up to its end: the last
// one ends exactly there and overwrites the initial mark 0.
void fill_to_wrap(int expect_on_wrap)
{
    std::string big(1100, 'z');
    for (int i = 0; i < FR_RING_SIZE / FR_RECORD_MAX - 1; i++)
        ASSERT_EQ(0, fr_log(CL_LOG_ACTION, 0, 1, "%s", big.c_str())) << i;
    ASSERT_EQ(0, region().mark);
    EXPECT_EQ(expect_on_wrap, fr_log(CL_LOG_ACTION, 0, 1, "%s", big.c_str()));
    EXPECT_EQ(-1, region().mark);
    EXPECT_EQ(0, region().write_offset);
    // Once -1, every later wrap counts as overwriting it again.
    EXPECT_EQ(0, fr_log(CL_LOG_ACTION, 0, 1, "short"));
}

TEST_F(Recorder, TheFirstWrapOverwritesTheMarkAndAsksForADumpOnlyWhenSwitchedOn)
{
    env.run([] {
        fill_to_wrap(0);
    });
    setenv("FR_DUMP_AT_OVERWRITE", "1", 1);
    env.run([] {
        fill_to_wrap(1);
        region().write_offset = FR_RING_SIZE - 5;
        EXPECT_EQ(1, fr_log(CL_LOG_ACTION, 0, 1, "wraps again"));
    });
}

TEST_F(Recorder, TheDaemonLogReachesTheHookOnlyWhileTheRecorderRuns)
{
    cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "before the recorder\n");
    EXPECT_EQ(0, fr_log(CL_LOG_ACTION, 0, 1, "before"));
    int rc = env.run(
        [] {
        cl_log(CL_LOG_ACTION | 1, CL_MOD_PKG, "through the daemon log %d\n", 42);
        std::string rec = ring_bytes(0, region().write_offset);
        EXPECT_EQ("0231through the daemon log 42\n", rec.substr(18, 30)) << rec;
        EXPECT_EQ(std::string::npos, rec.find("before"));
        fr_terminate();
        int at = region().write_offset;
        cl_log(CL_LOG_ACTION | 0, CL_MOD_PKG, "after the end\n");
        EXPECT_EQ(0, fr_log(CL_LOG_INTERNAL_ERROR, 0, 1, "after"));
        EXPECT_EQ(at, region().write_offset);
        },
        7);
    EXPECT_EQ(7, rc); // the main function's result
    EXPECT_EQ(0, fr_log(CL_LOG_INTERNAL_ERROR, 0, 1, "after fr_main"));
}

TEST(RecorderDeathTest, BadInitDataOrASecondRecorderStops)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        fr_init_data init;
        const char *message;
    };
    const Case cases[] = {
        {{1, "", "node1", 2}, "Comonent must not be NULL string."},
        {{1, "hxcored", "", 2}, "Node name must not be NULL string."},
        {{2, "hxcored", "node1", 2}, "Specified type is not supported."},
        {{1, "hxcored", "node1", 3}, "Specified dump type is not supported."},
    };
    auto body = [](int, char **, char **) { return 0; };
    for (const Case &c : cases)
        EXPECT_DEATH(
            {
                hmtest::death_log_to_stderr();
                fr_main(&c.init, body, 0, nullptr, nullptr);
            },
            c.message);
    EXPECT_DEATH(
        {
            hmtest::death_log_to_stderr();
            fr_main(nullptr, body, 0, nullptr, nullptr);
        },
        "Initdata is NULL.");
    EXPECT_DEATH(
        {
            hmtest::RecorderEnv env;
            hmtest::death_log_to_stderr();
            env.run([&] {
                fr_init_data again{1, "hxcored", "node1", 2};
                fr_main(&again, body, 0, nullptr, nullptr);
            });
        },
        "Flight Recorder is already initialized.");
}

} // namespace
