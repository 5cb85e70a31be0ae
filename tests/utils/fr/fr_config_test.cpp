// The recorder's configuration file: accepted files and the selection they
// give, refused ones with the line that is named, and the file as the
// daemon's recorder applies it.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "utils/fr/support/fr_env.h"
#include "utils/core/cl_log.h"
#include "utils/fr/fr.h"
#include "utils/support/log_capture.h"

namespace {

// Levels kept by default per category index (bit n = level n).
const uint8_t defaults[FR_CATEGORY_COUNT] = {0x7f, 0x1f, 0x7f, 0x0f, 0x1f, 0x03, 0x00};

TEST(RecorderConfig, AcceptedFilesAndTheSelectionTheyGive)
{
    hmtest::RecorderEnv env;
    struct Case {
        const char *file;
        int enabled;
        int category; // index whose mask differs from its default, or -1
        uint8_t mask;
    };
    const Case cases[] = {
        {"ENABLE no\n", 0, -1, 0},
        {"enable No\n", 0, -1, 0},
        {"ENABLE YES\n", 1, -1, 0},
        {"CATEGORY ERR\nLEVEL 2\n", 1, 0, 0x07},
        {"category trc\nlevel 6\n", 1, 6, 0x7f},
        {"CATEGORY INT\nLEVEL\n", 1, 3, 0x01},
        {"# a comment\n\n   \nCATEGORY PER\n  LEVEL 0   trailing\n", 1, 5, 0x01},
        {"CATEGORY XER\n", 1, -1, 0},
        {"", 1, -1, 0},
    };
    for (const Case &c : cases) {
        env.write_config(c.file);
        EXPECT_EQ(1, fr_load_config("$HMCONF/hxfrconfig")) << c.file;
        fr_selection sel;
        fr_set_config(&sel, "hxcored");
        EXPECT_EQ(c.enabled, sel.enabled) << c.file;
        for (int m : {0, 11, 37}) {
            for (int i = 0; i < FR_CATEGORY_COUNT; i++) {
                uint8_t want = i == c.category ? c.mask : defaults[i];
                EXPECT_EQ(want, sel.mask[m][i]) << c.file << " module " << m << " category " << i;
            }
        }
    }
}

TEST(RecorderConfig, RefusedFilesNameTheirLineAndLeaveTheDefaults)
{
    hmtest::RecorderEnv env;
    struct Case {
        const char *file;
        const char *message;
    };
    const Case cases[] = {
        {"# levels\nLEVEL 2\n", "Unable to find CATEGORY entry for LEVEL entry on, line 2."},
        {"CATEGORY ERR\nLEVEL 7\n", "Invalid LEVEL value, line 2. Specify a value smaller than 7."},
        {"CATEGORY ERR\n\nLEVEL 3x\n", "Invalid LEVEL value, line 3."},
        {"CATEGORY ERR\nLEVEL 99999999999999999999\n", "Out-of-range LEVEL value, line 2."},
        {"CATEGORY ERR\nLEVEL 1\nLEVEL 2\n", "Too many LEVEL entries for CATEGORY entry, line 3."},
        {"ENABLE yes\n#\nENABLE no\n", "Too many ENABLE entries, line 3. Remove extra ENABLE entries."},
        {"CATEGORY TRC\nCATEGORY ERR\nCATEGORY trc\n",
         "Too many CATEGORY TRC entries, line 3. Remove extra CATEGORY TRC entries."},
        {"\n\nBOGUS 1\n", "Invalid keyword BOGUS, line 3."},
        {"ENABLE\n", "Invalid ENABLE flag, line 1."},
        {"ENABLE maybe\n", "Invalid ENABLE flag, line 1."},
        {"CATEGORY\n", "Invalid CATEGORY name, line 1."},
        {"CATEGORY FOO\n", "Invalid CATEGORY name, line 1."},
    };
    for (const Case &c : cases) {
        env.write_config(c.file);
        hmtest::LogCapture log;
        EXPECT_EQ(-1, fr_load_config("$HMCONF/hxfrconfig")) << c.file;
        EXPECT_EQ(1, log.count(c.message)) << c.file;
        bool external = false;
        for (const auto &l : log.lines())
            external = external || (l.text.find(c.message) != std::string::npos && l.category == CL_LOG_EXTERNAL_ERROR);
        EXPECT_TRUE(external) << c.file;
        fr_selection sel;
        fr_set_config(&sel, "hxcored");
        EXPECT_EQ(1, sel.enabled);
        EXPECT_EQ(defaults[0], sel.mask[1][0]) << c.file;
        EXPECT_EQ(0, sel.mask[1][6]) << c.file;
        EXPECT_EQ(1, log.count("No configuration specified for the component hxcored.")) << c.file;
    }
}

TEST(RecorderConfig, MissingFileAndOtherComponents)
{
    hmtest::RecorderEnv env;
    hmtest::LogCapture log;
    EXPECT_EQ(0, fr_load_config("$HMCONF/hxfrconfig"));
    EXPECT_EQ(1, log.count("Unable to open Flight Recorder configuration file " + env.dir() + "/hxfrconfig"));
    EXPECT_EQ(-1, fr_load_config("$NO_SUCH_VARIABLE/hxfrconfig"));
    env.write_config("ENABLE no\n");
    EXPECT_EQ(1, fr_load_config("$HMCONF/hxfrconfig"));
    fr_selection sel;
    fr_set_config(&sel, "hxother");
    EXPECT_EQ(1, sel.enabled);
    EXPECT_EQ(1, log.count("No configuration specified for the component hxother."));
    EXPECT_EQ(22, fr_set_log(&sel, 0x10001, 38));
    EXPECT_EQ(0, fr_set_log(&sel, 0x400000, 5)); // trace, no levels given = level 0
    EXPECT_EQ(1, sel.mask[5][6]);
    EXPECT_EQ(0, sel.mask[4][6]);
    EXPECT_EQ(0x40000, fr_mnem_to_category("INT"));
    EXPECT_EQ(0, fr_mnem_to_category("int"));
    char text[] = "Category trc";
    fr_convert_to_upper(text);
    EXPECT_STREQ("CATEGORY TRC", text);
}

TEST(RecorderConfig, TheDaemonsRecorderAppliesTheFile)
{
    hmtest::RecorderEnv env;
    env.write_config("ENABLE No\n");
    {
        hmtest::LogCapture log;
        env.run([] {
            EXPECT_EQ(0, fr_log(CL_LOG_INTERNAL_ERROR, 0, 1, "kept by no one"));
            EXPECT_EQ(0, fr_cntl.region->write_offset);
            EXPECT_EQ(13, fr_manual_dump("/tmp/never", nullptr));
        });
        EXPECT_EQ(1, log.count("Flight Recorder configuration is set by configuration file."));
    }
    env.write_config("CATEGORY TRC\nLEVEL 6\nCATEGORY ERR\nLEVEL 2\n");
    env.run([] {
        EXPECT_EQ(0, fr_log(CL_LOG_INTERNAL_ERROR, 3, 1, "masked"));
        EXPECT_EQ(0, fr_cntl.region->write_offset);
        EXPECT_EQ(1, fr_log(CL_LOG_INTERNAL_ERROR, 2, 1, "kept"));
        EXPECT_EQ(0, fr_log(CL_LOG_TRACE, 6, 1, "traced"));
        EXPECT_EQ(2 * 23 + 4 + 6, fr_cntl.region->write_offset);
    });
    env.write_config("LEVEL 1\n");
    hmtest::LogCapture log;
    env.run([] {
        EXPECT_EQ(1, fr_log(CL_LOG_INTERNAL_ERROR, 6, 1, "default levels"));
    });
    EXPECT_EQ(1, log.count("Invalid Flight Recorder configuration file. Flight Recorder configuration is set to "
                           "default."));
}

} // namespace
